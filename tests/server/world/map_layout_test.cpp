/*
 * Writes small layout files to a temporary folder, loads them through load_map_metadata and checks
 * the zones, entities and sources that come out. The layout sits beside the .vxl under the same
 * stem, as .json, .txt or .ugc, so it has to be written before the load. The .vxl itself holds
 * just "x", as these checks depend on its path and not on voxels. The mode passed in decides which
 * rows apply, and the same layout is often loaded under several modes to show the difference.
 */
#include "server/world/map_layout.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn::world {
namespace {

class MapLayoutTest : public ::testing::Test {
  protected:
    // Each call overwrites L.json, so a test can change the document and load it again. The text
    // helper uses another stem, which keeps the two formats apart.
    MapMetadata load(const nlohmann::json& doc, const std::string& mode) {
        dir.write("L.json", doc.dump());
        return load_map_metadata(dir.write("L.vxl", "x"), mode);
    }
    // Text layouts are assignments with Python-style tuples and lists; several may share a line,
    // split by semicolons.
    MapMetadata load_text(const std::string& text, const std::string& mode) {
        dir.write("T.txt", text);
        return load_map_metadata(dir.write("T.vxl", "x"), mode);
    }
    test::TempDir dir;
};

TEST_F(MapLayoutTest, SpawnAreaReachesTheBottomLayer) {
    // The string 'bad' is not a centre and size pair. It is skipped, and the good row beside it
    // still loads.
    const auto md =
        load_text("team_two_spawn_area = [((100, 50, 222), (10, 6, 20)), 'bad']", "tdm");
    ASSERT_EQ(md.zones("spawn", TEAM2).size(), 1u);
    const MapZone& z = md.zones("spawn", TEAM2)[0];
    // A size of (10, 6, 20) is halved to 5, 3 and 10 around the centre. Downward the zone is
    // stretched from 10 to 17, since 222 + 17 = 239, the bottom layer; upward it ends at 222 - 10
    // = 212.
    EXPECT_EQ(z.extents, (std::array<double, 6>{-5, 5, -3, 3, -10, 17}));
    EXPECT_EQ(z.item, "team_two_spawn_area");
    EXPECT_EQ(z.kind, "spawn");
    EXPECT_EQ(z.xy_bounds(), (std::array<int, 4>{95, 105, 47, 53}));
    EXPECT_TRUE(z.contains_surface_z(212));
    EXPECT_TRUE(z.contains_surface_z(239));
    EXPECT_FALSE(z.contains_surface_z(211.9));
    // Source keys join the kind and the team number, and TEAM2 is 3.
    EXPECT_EQ(md.layout_sources.at("spawn3"), "team_two_spawn_area");
}

TEST_F(MapLayoutTest, DropPointsBasesAndMinimums) {
    const auto md = load_text(
        "ammo_crate_drop_points = [(1, 2, 3), (1, 2)]\n"
        "block_crate_drop_points = [(4, 5, 6)]\n"
        "team_one_base_point = (10, 20, 30); team_one_base_w_h_d = (2, 4, 6)\n"
        "team_two_base_point = (10, 20, 30); team_two_base_w_h_d = (2, 0, 6)\n"
        "team_one_min_destruction = 12.9; team_two_min_destruction = -4\n"
        "team_one_spawn = [(1, 1, 1), 'x']\n"
        "occupation_base_point = (5, 5, 5); occupation_base_w_h_d = (1, 1, 1)\n"
        "occupation_bomb_points = [(7, 7, 7)]\n",
        "tdm");
    // The pair (1, 2) lacks a coordinate and is dropped, leaving one ammo drop followed by one
    // block drop.
    ASSERT_EQ(md.entities.size(), 2u);
    EXPECT_EQ(md.entities[0].item, "legacy_ammo_drop");
    EXPECT_EQ(md.entities[0].entity_type, 3);
    EXPECT_EQ(md.entities[1].kind, "block");
    ASSERT_EQ(md.zones("base", TEAM1).size(), 1u);
    // Unlike a spawn area, a base keeps its halved depth and is not stretched to the bottom layer.
    EXPECT_EQ(md.zones("base", TEAM1)[0].extents, (std::array<double, 6>{-1, 1, -2, 2, -3, 3}));
    // One zero in the size leaves the team without a base instead of giving it a flat one.
    EXPECT_TRUE(md.zones("base", TEAM2).empty());
    // Fractions are cut off, so 12.9 becomes 12, and negative values are raised to 0.
    EXPECT_EQ(md.base_min_destruction.at(TEAM1), 12);
    EXPECT_EQ(md.base_min_destruction.at(TEAM2), 0);
    EXPECT_EQ(md.spawn_points.at(TEAM1).size(), 1u);
    ASSERT_TRUE(md.occupation_base_zone);
    EXPECT_EQ(md.occupation_base_zone->team, TEAM2);
    EXPECT_EQ(md.occupation_bomb_points.size(), 1u);
    EXPECT_EQ(md.layout_sources.at("occupation"), "occupation_base_point");
}

TEST_F(MapLayoutTest, CtfBasesNeedTwoValidRows) {
    // The second ctf size has a zero width, so one usable row remains. A lone ctf base would serve
    // one side only, so both teams keep their own base points.
    nlohmann::json doc{{"team_one_base_point", {1, 1, 1}},
                       {"team_one_base_w_h_d", {2, 2, 2}},
                       {"team_two_base_point", {9, 9, 9}},
                       {"team_two_base_w_h_d", {2, 2, 2}},
                       {"ctf_base_points", {{50, 50, 50}, {60, 60, 60}}},
                       {"ctf_base_w_h_d", {{4, 4, 4}, {0, 4, 4}}}};
    auto md = load(doc, "ctf");
    EXPECT_EQ(md.zones("base", TEAM1).at(0).item, "team_one_base_point");
    EXPECT_EQ(md.zones("base", TEAM2).at(0).item, "team_two_base_point");
    // With both rows valid, the first goes to TEAM1 and the second to TEAM2. The third size has no
    // matching point and is ignored.
    doc["ctf_base_w_h_d"] = {{4, 4, 4}, {6, 6, 6}, {8, 8, 8}};
    for (const char* mode : {"ctf", "classic_ctf"}) {
        md = load(doc, mode);
        ASSERT_EQ(md.zones("base", TEAM1).size(), 1u);
        EXPECT_EQ(md.zones("base", TEAM1)[0].item, "ctf_base_points[0]");
        EXPECT_EQ(md.zones("base", TEAM2)[0].item, "ctf_base_points[1]");
        EXPECT_EQ(md.zones("base", TEAM2)[0].team, TEAM2);
        EXPECT_EQ(md.layout_sources.at("base3"), "ctf_base_points");
    }
    // The same document in another mode still uses the team base points.
    EXPECT_EQ(load(doc, "tdm").zones("base", TEAM1).at(0).item, "team_one_base_point");
}

TEST_F(MapLayoutTest, ModeReplacements) {
    nlohmann::json doc{{"team_one_spawn_area", {{{10, 10, 200}, {4, 4, 4}}}},
                       {"team_two_spawn_area", {{{20, 20, 200}, {4, 4, 4}}}},
                       {"zombie_spawn_area", {{{30, 30, 230}, {4, 4, 4}}}},
                       {"survivor_spawn_area", {{{40, 40, 200}, {4, 4, 4}}}},
                       {"oc_team_one_spawn_area", {{{50, 50, 200}, {4, 4, 4}}}},
                       {"mh_base_points", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}},
                       {"mh_base_w_h_d", {{1, 1, 1}, {1, 1, 1}}},
                       {"tc_base_points", {{5, 5, 5}}},
                       {"tc_base_w_h_d", {{1, 1, 1}}}};
    auto md = load(doc, "zombie");
    // Zombie mode puts zombie_spawn_area first and keeps the ordinary TEAM1 area after it, and the
    // source joins both names with "+". For TEAM2 the survivor area replaces the ordinary one.
    ASSERT_EQ(md.zones("spawn", TEAM1).size(), 2u);
    EXPECT_EQ(md.zones("spawn", TEAM1)[0].item, "zombie_spawn_area");
    EXPECT_EQ(md.zones("spawn", TEAM1)[1].item, "team_one_spawn_area");
    EXPECT_EQ(md.layout_sources.at("spawn2"), "zombie_spawn_area+team_one_spawn_area");
    EXPECT_EQ(md.zones("spawn", TEAM2).at(0).item, "survivor_spawn_area");
    EXPECT_EQ(md.layout_sources.at("spawn3"), "survivor_spawn_area");

    md = load(doc, "oc");
    // The document has an oc row for team one alone, so team two falls back to its ordinary area.
    EXPECT_EQ(md.zones("spawn", TEAM1).at(0).item, "oc_team_one_spawn_area");
    EXPECT_EQ(md.zones("spawn", TEAM2).at(0).item, "team_two_spawn_area");

    md = load(doc, "tdm");
    ASSERT_EQ(md.neutral_base_zones.size(), 2u);  // paired up to the shorter array
    EXPECT_EQ(md.neutral_base_zones[1].item, "mh_base_points[1]");
    EXPECT_EQ(md.layout_sources.at("neutral"), "mh_base_points");

    // Here the tc rows take the place of the mh rows that the tdm load used.
    md = load(doc, "territory_control");
    ASSERT_EQ(md.neutral_base_zones.size(), 1u);
    EXPECT_EQ(md.neutral_base_zones[0].item, "tc_base_points[0]");
    EXPECT_EQ(md.layout_sources.at("neutral"), "tc_base_points");
}

TEST_F(MapLayoutTest, DiamondRows) {
    nlohmann::json doc{{"diamond_base_points", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}},
                       {"diamond_base_w_h_d", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
                       {"diamond_base_teams", {7, "3"}},
                       {"diamond_base_capacity", {0, 4}}};
    const auto md = load(doc, "dia");
    ASSERT_EQ(md.diamond_base_zones.size(), 3u);
    // 7 is not a team and the third row has no entry, so both become neutral, while the string "3"
    // is read as TEAM2.
    EXPECT_EQ(md.diamond_base_zones[0].team, TEAM_NEUTRAL);
    EXPECT_EQ(md.diamond_base_zones[1].team, TEAM2);
    EXPECT_EQ(md.diamond_base_zones[2].team, TEAM_NEUTRAL);
    // A capacity of 0 is raised to 1, and a missing one counts as 1.
    EXPECT_EQ(md.diamond_base_capacities, (std::vector<int>{1, 4, 1}));
    EXPECT_EQ(md.diamond_base_zones[2].item, "diamond_base_points[2]");
}

TEST_F(MapLayoutTest, MapCreatorRows) {
    nlohmann::json rows = nlohmann::json::array({
        {{"item", "ugc_spawnblue_small"}, {"position", {100, 100, 50}}, {"mode", "ctf"}},
        {{"item", "UGC_SPAWNGREEN_MED"}, {"position", {200, 200, 50}}, {"mode", "all"}},
        {{"item", "ugc_base_med"}, {"position", {300, 300, 50}}},
        {{"item", "ugc_basegreen_large"}, {"position", {10, 10, 10}}},
        {{"item", "ugc_ammo_drop"}, {"position", {1, 2, 3}}, {"mode", "classic_ctf"}},
        {{"item", "flare_block"}, {"position", {4, 5, 6}}},
        {{"item", "glowblock"}, {"position", {4, 5, 6}}, {"color", {255, 0, 0}}},
        {{"item", "ugc_bomb_drop"}, {"position", {7, 8, 9}}},
        {{"item", "ugc_health_drop"}, {"position", {1, 2}}},
        {{"item", "mystery"}, {"position", {1, 2, 3}}},
        "not a row",
    });
    dir.write("U.ugc", nlohmann::json{{"ugc_entities", rows}}.dump());
    const auto vxl = dir.write("U.vxl", "x");

    auto md = load_map_metadata(vxl, "tdm");
    // The blue spawn is marked for ctf and does not load in tdm. The green one, marked "all",
    // does, and its upper-case item name still matches.
    EXPECT_TRUE(md.zones("spawn", TEAM1).empty());
    ASSERT_EQ(md.zones("spawn", TEAM2).size(), 1u);
    EXPECT_EQ(md.zones("spawn", TEAM2)[0].extents,
              (std::array<double, 6>{-12, 12, -12, 12, -21, 3}));
    EXPECT_EQ(md.neutral_base_zones.size(), 1u);
    EXPECT_TRUE(md.diamond_base_zones.empty());
    // One entity is left: the ammo drop belongs to another mode, the flare block has no color, the
    // health drop has two coordinates, and the unknown item and the bare string are skipped.
    ASSERT_EQ(md.entities.size(), 1u);
    EXPECT_EQ(md.entities[0].kind, "static_flare");
    EXPECT_EQ(md.entities[0].color, (Rgb{255, 0, 0}));
    // The bomb drop becomes a bomb point instead of an entity, even outside the oc mode.
    EXPECT_EQ(md.occupation_bomb_points.size(), 1u);
    EXPECT_FALSE(md.occupation_base_zone);

    // "cctf" selects rows marked "classic_ctf", so the ammo drop joins in, ahead of the glow block
    // because its row comes first.
    md = load_map_metadata(vxl, "cctf");
    EXPECT_EQ(md.entities.size(), 2u);
    EXPECT_EQ(md.entities[0].item, "ugc_ammo_drop");

    md = load_map_metadata(vxl, "dia");
    ASSERT_EQ(md.diamond_base_zones.size(), 1u);
    // These rows carry no capacity, so the zone gets 1.
    EXPECT_EQ(md.diamond_base_capacities, (std::vector<int>{1}));

    md = load_map_metadata(vxl, "oc");
    ASSERT_TRUE(md.occupation_base_zone);
    EXPECT_EQ(md.occupation_base_zone->item, "ugc_basegreen_large");
}

TEST_F(MapLayoutTest, MalformedRowsEndTheLoad) {
    dir.write("M.ugc", R"({"ugc_entities": {"item": "x"}, "gravity": 2})");
    // The capture has to exist before the load, or the warning would be missed.
    test::LogCapture logs;
    const auto md = load_map_metadata(dir.write("M.vxl", "x"), "tdm");
    // ugc_entities is an object where a list is expected. Gravity is still applied, but the load
    // stops before its closing "Loaded map metadata" message.
    EXPECT_DOUBLE_EQ(md.gravity, 2.0);
    EXPECT_TRUE(logs.contains("Ignoring malformed ugc_entities in " + (dir / "M.ugc").string()));
    EXPECT_FALSE(logs.contains("Loaded map metadata"));
}

}  // namespace
}  // namespace kelvarn::world
