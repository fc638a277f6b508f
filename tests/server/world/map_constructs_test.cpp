// Map constructs: the `[lobby] map_prefabs` check (directly and through the configuration
// loader on a real file), the built-in defaults, the registry filter over real KV6 files, and
// which requested constructs class selection keeps.

#include "server/world/map_constructs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/host/config_loader.h"
#include "server/base/server_config.h"
#include "server/players/class_selection.h"
#include "server/world/prefabs.h"
#include "shared/errors.h"
#include "shared/retail_enums.h"
#include "support/kv6_fixture.h"
#include "support/temp_dir.h"

namespace kelvarn::map_constructs {
namespace {

using Names = std::vector<std::string>;

// Serves as input and as expected value, so comparing with it checks the order and spelling of
// names as well as their presence.
ConfigValue names(const Names& list) {
    ConfigArray array;
    for (const auto& name : list) array.emplace_back(name);
    return ConfigValue(std::move(array));
}

// The refusal of normalising `table`, or "(accepted)".
std::string refusal(const ConfigTable& table) {
    // Only ValueError is caught; any other exception escapes and fails the test. The accepted text
    // cannot be mistaken for a refusal, as no expected message equals it.
    try {
        normalize_table(table);
    } catch (const ValueError& error) {
        return error.what();
    }
    return "(accepted)";
}

// One name more than a map may list; dropping the last gives the longest accepted list.
Names nine_names() {
    Names out;
    for (int i = 1; i <= 9; ++i) out.push_back("prefab_" + std::to_string(i));
    return out;
}

TEST(MapConstructTable, NamesAreCheckedAndDuplicatesDropped) {
    // Names are folded to lower case and the first of each spelling keeps its place, while the map
    // key stays as written. A map with an empty list keeps its entry.
    const ConfigTable normalised =
        normalize_table({{"London", names({"prefab_london_taxi", "Prefab_London_Taxi", "duck"})},
                         {"Empty", names({})}});
    EXPECT_EQ(*find_value(normalised, "London"), names({"prefab_london_taxi", "duck"}));
    EXPECT_EQ(*find_value(normalised, "Empty"), names({}));

    Names eight = nine_names();
    eight.pop_back();
    EXPECT_EQ(refusal({{"Moon", names(eight)}}), "(accepted)");
    // Nine spellings of eight names are eight names.
    Names spelled = eight;
    spelled.push_back("PREFAB_1");
    EXPECT_EQ(refusal({{"Moon", names(spelled)}}), "(accepted)");

    struct Case {
        ConfigTable table;
        std::string message;
    };
    // Each message names the map and the offending value, and strings are quoted while the number
    // 7 is not. Letters, digits and underscores are allowed; a space, a hyphen or an empty name is
    // not.
    const std::vector<Case> cases{
        {{{"Moon", names(nine_names())}}, "lobby.map_prefabs.Moon lists more than 8 names"},
        {{{"Moon", names({"lunar cargo"})}},
         "lobby.map_prefabs.Moon: 'lunar cargo' is not a construct name"},
        {{{"Moon", names({"lunar-cargo"})}},
         "lobby.map_prefabs.Moon: 'lunar-cargo' is not a construct name"},
        {{{"Moon", names({""})}}, "lobby.map_prefabs.Moon: '' is not a construct name"},
        {{{"Moon", names({std::string(65, 'a')})}},
         "lobby.map_prefabs.Moon: '" + std::string(65, 'a') + "' is not a construct name"},
        {{{"Moon", ConfigValue(ConfigArray{ConfigValue(7)})}},
         "lobby.map_prefabs.Moon: 7 is not a construct name"},
        {{{"Moon", ConfigValue("prefab_lunarcargo")}},
         "lobby.map_prefabs.Moon must be an array of names"},
        {{{"Moon", ConfigValue(ConfigTable{})}},
         "lobby.map_prefabs.Moon must be an array of names"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.table), c.message);
    // 64 characters is the longest valid name; the 65 in the case above is one too many.
    EXPECT_TRUE(valid_name(std::string(64, 'Z')));
    EXPECT_TRUE(valid_name("prefab_2_b"));
}

TEST(MapConstructTable, TheLoaderRefusesAnOverfullMap) {
    test::TempDir dir;
    std::string toml = "[lobby.map_prefabs]\nLondon = [";
    // The list ends in a trailing comma, which TOML allows in arrays, so the refusal is about the
    // count and not the syntax.
    for (const auto& name : nine_names()) toml += "'" + name + "', ";
    toml += "]\n";
    try {
        load_config(dir.write("config.toml", toml));
        // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
        FAIL() << "loaded a map with nine constructs";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "lobby.map_prefabs.London lists more than 8 names");
    }
    // Writes over the same config.toml, now with three entries that fold to two names.
    const ServerConfig loaded = load_config(dir.write(
        "config.toml", "[lobby.map_prefabs]\nLondon = ['prefab_a', 'PREFAB_A', 'prefab_b']\n"));
    ASSERT_TRUE(loaded.map_prefabs.has_value());
    EXPECT_EQ(*find_value(*loaded.map_prefabs, "London"), names({"prefab_a", "prefab_b"}));
}

// A prefab folder holding some of the default constructs, as the process-wide registry.
class MapConstructs : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"prefab_london_taxi", "Prefab_London_Duck", "prefab_lunarcargo",
                                 "prefab_lunarsteps", "prefab_custom"}) {
            // Each file holds a real 1x1x1 model, because a construct is offered only if its model
            // loads. The duck's mixed-case file name must still match the lower-case default.
            test::write_kv6(dir / (std::string(name) + ".kv6"), test::kv6_box(1, 1, 1));
        }
        // The registry is shared by the process, so each test points it at its own folder before
        // asking for constructs.
        prefabs::configure_prefab_search_dirs({dir.path()});
        // Stands in for the map whenever map_prefabs is called without a map name.
        config.default_map = "London";
    }

    test::TempDir dir;
    ServerConfig config;
};

TEST_F(MapConstructs, DefaultsApplyWithoutATableAndOnlyLoadableModelsAreOffered) {
    // prefab_custom loads too but is not a default for London, so it stays out. Map names match in
    // any case, as "LUNARBASE" shows.
    EXPECT_EQ(map_prefabs(&config), (Names{"prefab_london_taxi", "prefab_london_duck"}));
    EXPECT_EQ(map_prefabs(&config, "LUNARBASE"), (Names{"prefab_lunarcargo", "prefab_lunarsteps"}));
    EXPECT_TRUE(map_prefabs(&config, "DarudOduvov").empty());
    EXPECT_TRUE(map_prefabs(nullptr).empty());
    config.ugc_runtime = true;
    EXPECT_TRUE(map_prefabs(&config).empty()) << "the Map Creator offers none";
}

TEST_F(MapConstructs, APresentTableReplacesTheDefaults) {
    // The key "london" serves the default map "London". prefab_missing passes the name check but
    // has no model file, so it is left out when the list is asked for.
    config.map_prefabs = normalize_table({{"london", names({"prefab_custom", "prefab_missing"})}});
    EXPECT_EQ(map_prefabs(&config), (Names{"prefab_custom"}));
    // A map absent from the table gets nothing; it does not fall back to its built-in defaults.
    EXPECT_TRUE(map_prefabs(&config, "LunarBase").empty());
    config.map_prefabs = ConfigTable{};
    EXPECT_TRUE(map_prefabs(&config).empty()) << "an empty table offers nothing anywhere";
}

TEST_F(MapConstructs, ClassesThatCarryMapConstructsKeepTheRequestedOnes) {
    EXPECT_EQ(selected_map_prefabs(&config, retail::CLASS_SOLDIER, {"prefab_london_taxi"}),
              (Names{"prefab_london_taxi"}));
    EXPECT_TRUE(
        selected_map_prefabs(&config, retail::CLASS_ZOMBIE, {"prefab_london_taxi"}).empty());
    EXPECT_TRUE(selected_map_prefabs(&config, retail::CLASS_CLASSIC_SOLDIER, {"prefab_london_taxi"})
                    .empty());
    EXPECT_TRUE(selected_map_prefabs(&config, 99, {"prefab_london_taxi"}).empty());
    // Four requests give two results: the two taxi spellings are one construct, and
    // prefab_fort_wall is not a construct of this map. Request order is kept.
    EXPECT_EQ(selected_map_prefabs(&config, retail::CLASS_MEDIC,
                                   {"PREFAB_LONDON_TAXI", "prefab_london_taxi", "prefab_fort_wall",
                                    "Prefab_London_Duck"}),
              (Names{"prefab_london_taxi", "prefab_london_duck"}));

    // Class selection keeps them beside the class's own, in request order.
    const ClassSelection soldier = normalize_server_selection(
        config, retail::CLASS_SOLDIER, {},
        {"Prefab_Fort_Wall", "PREFAB_LONDON_TAXI", "prefab_fort_wall", "prefab_london_postbox"});
    // The class's own prefab keeps the spelling of the first request, while the map construct
    // comes back in lower case. The second fort wall is a duplicate, and the postbox has no model
    // in the folder.
    EXPECT_EQ(soldier.prefabs(), (Names{"Prefab_Fort_Wall", "prefab_london_taxi"}));
    const ClassSelection zombie =
        normalize_server_selection(config, retail::CLASS_ZOMBIE, {}, {"prefab_london_taxi"});
    EXPECT_TRUE(zombie.prefabs().empty());
}

}  // namespace
}  // namespace kelvarn::map_constructs
