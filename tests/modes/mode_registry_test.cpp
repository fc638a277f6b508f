/*
 * Checks how mode names are resolved: get_mode_class turns a spelling into a ModeClass pointer,
 * canonical_mode_code turns it into the short code, and registered_mode_codes lists the spellings
 * held. The registry is shared state, and nothing here takes an entry out again. The last test
 * adds names, so the tests that expect "tut" to be unknown and the list to be exact stand before
 * it.
 */
#include "modes/mode_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/text.h"

namespace kelvarn::modes {
namespace {

TEST(ModeRegistry, LooksUpNamesStrippedAndCaseBlind) {
    const ModeClass* tdm = get_mode_class("tdm");
    ASSERT_NE(tdm, nullptr);
    EXPECT_EQ(tdm->name, "TDMMode");
    // Pointers are compared, so different spellings must lead to one shared ModeClass and not to
    // equal copies.
    EXPECT_EQ(get_mode_class(" TDM "), tdm);
    EXPECT_EQ(get_mode_class("\tClassic-CTF\n"), get_mode_class("cctf"));
    EXPECT_EQ(get_mode_class("xyz"), nullptr);
    EXPECT_EQ(get_mode_class(""), nullptr);
}

TEST(ModeRegistry, CanonicalCodes) {
    struct Case {
        const char* name;
        // Empty stands for a name the registry does not hold, which keeps it apart from a real
        // code.
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"Zombie", "zom"},          {"multi-hill", "mh"},    {" TDM ", "tdm"},
        {"arena", "arena"},         {"classic_ctf", "cctf"}, {"territory-control", "tc"},
        {"diamond_mine", "dia"},    {"demolition", "dem"},   {"occupation", "oc"},
        {"tutorial", std::nullopt}, {"tut", std::nullopt},   {"nor", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_mode_code(c.name), c.code) << c.name;
    }
}

TEST(ModeRegistry, ListsEveryNameSorted) {
    EXPECT_EQ(text::join(registered_mode_codes(), ", "),
              "arena, cctf, classic-ctf, classic_ctf, ctf, dem, demolition, dia, diamond, "
              "diamond_mine, mh, multi-hill, multihill, oc, occupation, tc, tdm, "
              "territory-control, territory_control, vip, zom, zombie");
}

// The hosts register their own modes; this test owns the names it adds.
TEST(ModeRegistry, RegisteredModesAreFoundInAnyCase) {
    // The registry hands back these very addresses, as the pointer checks below show, so the
    // objects are static and outlive the test body.
    static const ModeClass tutorial{"TutorialMode"};
    static const ModeClass upper{"UpperMode"};
    register_mode("tut", tutorial);
    register_mode("ZZUpper", upper);

    EXPECT_EQ(get_mode_class("TUT"), &tutorial);
    EXPECT_EQ(canonical_mode_code("tut"), "tut");
    // The wire data knows "tutorial" as "tut", but the registry does not hold "tutorial".
    EXPECT_EQ(canonical_mode_code("tutorial"), std::nullopt);
    EXPECT_EQ(get_mode_class("zzupper"), &upper);
    // The name went in as "ZZUpper" and its code comes out in lower case.
    EXPECT_EQ(canonical_mode_code("ZZUPPER"), "zzupper");

    auto names = registered_mode_codes();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "tut"), names.end());

    // Replacing an entry keeps one name.
    register_mode("tut", upper);
    EXPECT_EQ(get_mode_class("tut"), &upper);
    EXPECT_EQ(std::count(names.begin(), names.end(), "tut"), 1);
}

}  // namespace
}  // namespace kelvarn::modes
