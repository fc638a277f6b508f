/*
 * Spot-checks the mode, audio and prefab tables, then the value type they are built from. Each
 * table is reached by name, and its maps are searched with find(), which gives null for an absent
 * key; the tests rely on that to pin gaps as well as contents. Many checks compare plain_text(),
 * which fixes the order, nesting and number kind of a whole value in one string. The last two
 * tests cover that text form and the key comparison themselves, so a failure there can also
 * explain failures further up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/retail_audio_tables.h"
#include "shared/retail_mode_tables.h"
#include "shared/retail_prefab_catalogue.h"
#include "shared/retail_value.h"

namespace kelvarn::retail {
namespace {

// The map itself must exist, since at() throws for an unknown name, while an unknown key only
// gives null. Callers dereference the result directly only for keys that are expected to be there.
// Texts and whole numbers convert to the key type at the call.
const RetailValue* lookup(const RetailTable& table, const char* map, const RetailValue& key) {
    return table.at(map).find(key);
}

TEST(RetailModeTables, CodesAndIds) {
    const RetailTable& t = retail_mode_tables();
    // The two maps are not inverses: the code cctf gives 8, but 8 gives back ctf, so a round trip
    // through the number loses the classic variant.
    EXPECT_EQ(lookup(t, "MODE_MODE_IDS", "cctf")->as_int(), 8);
    EXPECT_EQ(lookup(t, "MODE_IDS_MODE", 8)->as_text(), "ctf");
    // Number 11 is a gap in both directions: no code maps to it and it has no code.
    for (const auto& [code, id] : t.at("MODE_MODE_IDS").entries()) EXPECT_NE(id.as_int(), 11);
    EXPECT_EQ(lookup(t, "MODE_IDS_MODE", 11), nullptr);
    // The code nor has a number, 0, but neither title nor description, so a valid mode can still
    // give null in these maps.
    EXPECT_EQ(lookup(t, "MODE_MODE_IDS", "nor")->as_int(), 0);
    EXPECT_EQ(lookup(t, "MODE_MAP_TITLES", "nor"), nullptr);
    EXPECT_EQ(lookup(t, "MODE_DESCRIPTIONS", "nor"), nullptr);
    EXPECT_EQ(lookup(t, "MODE_MAP_TITLES", "cctf")->as_text(), "CLASSIC_CTF_TITLE");
    EXPECT_EQ(lookup(t, "MODE_DESCRIPTIONS", "cctf")->as_text(), "CTF_DESCRIPTION");
    EXPECT_EQ(lookup(t, "MODE_MAP_TITLES", "ugc")->as_text(), "MAP_CREATOR");
    EXPECT_EQ(t.int_or("MODE_UGC", -1), 12);
    EXPECT_EQ(t.int_or("ZONE_ICON_TERRITORY_J", -1), 16);
    EXPECT_EQ(t.int_or("ZONE_ICON_SPAWN", -1), 17);
}

TEST(RetailModeTables, ModeNumbers) {
    const RetailTable& t = retail_mode_tables();
    EXPECT_EQ(t.at("GENERIC_SCORE_SUICIDE").as_int(), -100);
    // Comparing text also pins the kind: a whole number would print as 600, so the .0 shows that a
    // real is stored.
    EXPECT_EQ(t.at("ZOM_ROUND_TIME").plain_text(), "600.0");
    EXPECT_EQ(t.at("DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION").as_int(), 15);
    EXPECT_EQ(t.at("TC_DEFAULT_BASE_COUNT_TO_USE").as_int(), 5);
    EXPECT_EQ(t.at("VIP_SELECTION_DELAY").as_double(), 10.0);
    EXPECT_FALSE(t.at("DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE").as_bool());
    EXPECT_EQ(t.at("DIA_LOWEST_DIAMOND_CHANCE").as_double(), 0.002);
    EXPECT_EQ(t.at("TC_CAPTURE_RATE").plain_text(),
              "[(0, 0.0), (1, 1.0), (5, 4.0), (10, 7.0), (15, 9.0)]");
    EXPECT_EQ(t.at("TC_BASENAMES").items().size(), 10u);
    EXPECT_EQ(lookup(t, "DEFAULT_MODE_GAME_LENGTH", "zom")->plain_text(), "600.0");
    // A present key with a null value and an absent key are different results: 0 gives a pointer
    // to a Null value, 11 gives no pointer.
    EXPECT_EQ(lookup(t, "MODE_TITLE", 0)->kind(), RetailValue::Kind::Null);
    EXPECT_EQ(lookup(t, "MODE_TITLE", 11), nullptr);
}

TEST(RetailModeTables, MapCreatorObjectives) {
    const RetailTable& t = retail_mode_tables();
    const RetailValue* oc = lookup(t, "UGC_OBJECTIVES", "oc");
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->plain_text(),
              "['UGC_OBJECTIVE_TEAM1_SPAWN_POINTS', 'UGC_OBJECTIVE_TEAM2_SPAWN_POINTS', "
              "'UGC_OBJECTIVE_TEAM2_ZONE', 'UGC_OBJECTIVE_BOMB_SPAWNS']");
    // These codes have no objectives entry at all, which is not the same as an empty list.
    for (const char* code : {"nor", "cctf", "tut", "ugc"}) {
        EXPECT_EQ(lookup(t, "UGC_OBJECTIVES", code), nullptr) << code;
    }
    EXPECT_EQ(lookup(t, "UGC_OBJECTIVES", "COMMON")->items().size(), 3u);
    const RetailValue* dia = lookup(t, "UGC_OBJECTIVES_TYPES", "UGC_OBJECTIVE_DIA_NEUTRAL_ZONES");
    ASSERT_NE(dia, nullptr);
    EXPECT_EQ(dia->plain_text(), "{'min': 2, 'max': 5, 'priority': 3, 'entity_ids': [16, 17, 18]}");
    // The block count row keeps its entity_ids key with an empty list, so a reader finds the key
    // and then nothing in it.
    EXPECT_TRUE(lookup(t, "UGC_OBJECTIVES_TYPES", "UGC_OBJECTIVE_BLOCKCOUNT")
                    ->find("entity_ids")
                    ->items()
                    .empty());
    // Cross-checks the two maps: each objective a mode lists must have a row in
    // UGC_OBJECTIVES_TYPES, or its limits could not be looked up. UGC_OBJECTIVE_BLOCKCOUNT has a
    // row but may stand in no list.
    for (const auto& [key, objectives] : t.at("UGC_OBJECTIVES").entries()) {
        for (const RetailValue& name : objectives.items()) {
            EXPECT_NE(t.at("UGC_OBJECTIVES_TYPES").find(name), nullptr) << name.plain_text();
            EXPECT_NE(name.as_text(), "UGC_OBJECTIVE_BLOCKCOUNT");
        }
    }
}

TEST(RetailAudioTables, SoundIdsAndRows) {
    const RetailTable& t = retail_audio_tables();
    EXPECT_EQ(t.int_or("SNOWCAN_IMPACT_SOUND_ID", -1), 0);
    EXPECT_EQ(t.int_or("PAINT_PRIMARY_SOUND_ID", -1), 47);
    const RetailValue& sounds = t.at("SOUND_MAP");
    EXPECT_EQ(sounds.find(21)->plain_text(), "['dynamite_place', -1, 100, -0.8, 0.8]");
    EXPECT_EQ(sounds.find(44)->at(0)->as_text(), "hitwater_zomb");
    EXPECT_EQ(sounds.find(47)->at(0)->as_text(), "ugc_colour_singleblock_001-003");
    // Row 47 is the last one with a sound id name, while row 54 below can be reached by number
    // only.
    EXPECT_EQ(sounds.find(54)->at(0)->as_text(), "hitground_riotshield_damage");
    // The numbering has holes, so a loop over ids must expect null between valid rows.
    for (int id : {49, 50, 51, 55}) EXPECT_EQ(sounds.find(id), nullptr) << id;
    // No sound id name stands for 48 or above.
    for (const std::string& name : t.names_ending_with("_SOUND_ID")) {
        EXPECT_LT(t.at(name).as_int(), 48) << name;
    }
#if !defined(__APPLE__)
    // The extension is checked only on platforms other than Apple's; there the test makes no claim
    // about it.
    EXPECT_EQ(t.at("AUDIO_FORMAT_EXTENSION").as_text(), "ogg");
#endif
    EXPECT_EQ(t.at("REVERB_GAINHF").as_double(), 0.89);
}

TEST(RetailPrefabCatalogue, Entries) {
    const RetailTable& t = retail_prefab_catalogue();
    const RetailValue& catalogue = t.at("PREFABS_NAMES_WITH_TAGS");
    EXPECT_EQ(catalogue.entries().size(), 448u);
    EXPECT_EQ(catalogue.find("ugc_prefab_tokyobridgeleft")->plain_text(), "[10, 5, 4, 2, 15]");
    EXPECT_EQ(catalogue.find("UGC_Prefab_Desert_landscape_27")->plain_text(), "[6, 1, 2, 16]");
    EXPECT_EQ(catalogue.find("UGC_prefab_mountain29")->plain_text(), "[6, 2, 3, 4, 5, 14]");
    auto on_terrain = [&catalogue](int terrain) {
        std::vector<std::string> names;
        for (const auto& [name, tags] : catalogue.entries()) {
            // Starts at 1 because the first tag is left out of the terrain match: in the rows
            // above it is 10 or 6, both found in PREFAB_TAB_TAGS. For [6, 1, 2, 16] the tags
            // compared are 1, 2 and 16. A name would be added twice if its terrain tag were
            // repeated, which would raise the counts.
            for (std::size_t i = 1; i < tags.items().size(); ++i) {
                if (tags.items()[i].as_int() == terrain) names.push_back(name.as_text());
            }
        }
        return names;
    };
    EXPECT_EQ(on_terrain(LUNAR_BASE_PLATE).size(), 57u);
    const auto grassland = on_terrain(GRASSLAND_BASE_PLATE);
    const auto mountain = on_terrain(MOUNTAIN_BASE_PLATE);
    auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Neighbouring numbers in a name series can lie on different terrain: landscape_33 is on
    // grassland and not on mountain, while 34 is on mountain.
    EXPECT_TRUE(has(grassland, "UGC_Prefab_Desert_landscape_33"));
    EXPECT_FALSE(has(mountain, "UGC_Prefab_Desert_landscape_33"));
    EXPECT_TRUE(has(mountain, "UGC_Prefab_Desert_landscape_34"));
    EXPECT_TRUE(has(on_terrain(LUNAR_BASE_PLATE), "ugc_prefab_rocket"));
    EXPECT_EQ(t.at("PREFAB_TAB_TAGS").plain_text(), "[7, 6, 8, 9, 10, 11]");
    EXPECT_EQ(t.at("PREFAB_TAG_TO_STRING").find(16)->as_text(), "UGC_PREFAB_SIZE_LARGEST");
}

TEST(RetailPrefabCatalogue, SizeCategory) {
    struct Case {
        const char* prefab;
        std::int64_t blocks;
        int expected;
    };
    // For a name without a category of its own the block count decides, and each limit belongs to
    // the upper class: 199 is smallest and 200 small, 49999 large and 50000 largest. A listed name
    // ignores the count, so ugc_prefab_tokyobridgeleft stays large with 1 block or 9000000.
    const Case cases[] = {
        {"unknown", 0, CAT_SMALLEST},
        {"unknown", 199, CAT_SMALLEST},
        {"unknown", 200, CAT_SMALL},
        {"unknown", 49999, CAT_LARGE},
        {"unknown", 50000, CAT_LARGEST},
        {"unknown", 5000000, CAT_LARGEST},
        {"ugc_prefab_tokyobridgeleft", 1, CAT_LARGE},
        {"ugc_prefab_tokyobridgeleft", 9000000, CAT_LARGE},
        // The name must match exactly here.
        {"UGC_PREFAB_TOKYOBRIDGELEFT", 1, CAT_SMALLEST},
        {"UGC_prefab_urban_31", 100000, CAT_SMALL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_prefab_size_category(c.prefab, c.blocks), c.expected)
            << c.prefab << " " << c.blocks;
    }
}

TEST(RetailValueText, PlainTextForms) {
    struct Case {
        RetailValue value;
        const char* text;
    };
    // Covers where the form changes: 0.0001 is written out but 1e-05 takes an exponent, and a
    // whole real keeps its .0. Text is bare on its own and quoted inside a container, with double
    // quotes when it holds an apostrophe. A tuple of one keeps its comma.
    const Case cases[] = {
        {RetailValue(31), "31"},
        {RetailValue(10.0), "10.0"},
        {RetailValue(0.1), "0.1"},
        {RetailValue(1e-05), "1e-05"},
        {RetailValue(0.0001), "0.0001"},
        {RetailValue(1e16), "1e+16"},
        {RetailValue(123456789012345.0), "123456789012345.0"},
        {RetailValue(-0.6599999999999999), "-0.6599999999999999"},
        {RetailValue(true), "True"},
        {RetailValue(), "None"},
        {RetailValue("plain"), "plain"},
        {RetailValue::list({RetailValue("it's"), RetailValue("a")}), "[\"it's\", 'a']"},
        {RetailValue::tuple({RetailValue(1)}), "(1,)"},
        {RetailValue::map({{RetailValue(0), RetailValue("a")}}), "{0: 'a'}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.plain_text(), c.text);
}

TEST(RetailValueText, KeysCompareByValue) {
    const RetailValue map = RetailValue::map(
        {{RetailValue(2), RetailValue("int")}, {RetailValue("2"), RetailValue("text")}});
    // Numbers match across kinds, so the real 2.0 finds the whole-number key 2, while the text "2"
    // remains a separate key.
    EXPECT_EQ(map.find(RetailValue(2.0))->as_text(), "int");
    EXPECT_EQ(map.find(RetailValue("2"))->as_text(), "text");
    EXPECT_EQ(map.find(RetailValue(3)), nullptr);
    // Reading a value as the wrong kind throws instead of converting; the cast only discards the
    // unused result.
    EXPECT_THROW((void)RetailValue("x").as_int(), std::runtime_error);
}

}  // namespace
}  // namespace kelvarn::retail
