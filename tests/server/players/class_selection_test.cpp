/*
 * Checks how a requested class, tools, constructs and editor items become a ClassSelection, and
 * how a player carries that value from choice to use. The first tests are plain calls on tables of
 * input: normalisation fills the tool slots of the class, the server variant adds the rules and
 * map creator limits, and the record refuses malformed values. The player tests then stage a
 * selection, commit it and ask the authorisation functions about the result. Those answer for the
 * committed class and loadout, so a staged selection grants nothing until its commit.
 */
#include "server/players/class_selection.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using Tools = std::vector<int>;
using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Normalisation

TEST(NormalizeClassSelection, BuildsTheLoadoutOfEachRequest) {
    struct Case {
        const char* what;
        int class_id;
        Tools requested;
        std::optional<int> fallback;
        Tools disabled;
        int expected_class;
        Tools expected;
    };
    // Expected loadouts follow the slot order of the class, not the order of the request. For the
    // soldier asking for {60, 32, 1}, tool 1 replaces the default 2, 60 replaces 8 and 32 replaces
    // 11, which gives 5, 1, 60, 12, 32. Classes that have tool 22 get it with an empty request or
    // when it is named, so that row lacks it. A slot whose only tool is disabled, as 7 for class
    // 2, is left out.
    const Case cases[] = {
        {"soldier, empty request", 0, {}, {}, {}, 0, {5, 2, 8, 12, 11, 23, 30, 25, 26, 22}},
        {"soldier asks for 60, 32 and 1",
         0,
         {60, 32, 1},
         {},
         {},
         0,
         {5, 1, 60, 12, 32, 23, 30, 25, 26}},
        {"zombie, empty request", 4, {}, {}, {}, 4, {24, 28, 23}},
        {"classic soldier without classic shotgun and SMG",
         5,
         {},
         {},
         {37, 38},
         5,
         {5, 4, 6, 31, 25, 26, 30, 23}},
        {"classic soldier, nothing disabled", 5, {38}, {}, {}, 5, {5, 4, 38, 31, 25, 26, 30, 23}},
        {"flare block named without the block tool",
         0,
         {22},
         {},
         {},
         0,
         {5, 2, 8, 12, 11, 23, 30, 25, 26, 22}},
        {"two tools of one slot: the one listed first wins",
         0,
         {60, 8},
         {},
         {},
         0,
         {5, 2, 8, 12, 11, 23, 30, 25, 26}},
        {"a tool of another class is never taken",
         0,
         {18},
         {},
         {},
         0,
         {5, 2, 8, 12, 11, 23, 30, 25, 26}},
        {"duplicates in the request count once",
         3,
         {10, 10, 59},
         {},
         {},
         3,
         {5, 3, 10, 14, 59, 23, 30, 25, 26}},
        {"only option of a slot disabled", 2, {}, {}, {7}, 2, {5, 2, 16, 67, 23, 30, 25, 26, 22}},
        {"block tool disabled", 0, {}, {}, {5}, 0, {2, 8, 12, 11, 23, 30, 25, 26, 22}},
        {"prefab tool disabled", 0, {}, {}, {23}, 0, {5, 2, 8, 12, 11, 30, 25, 26, 22}},
        {"class 18 without fallback", 18, {}, {}, {}, 5, {5, 4, 6, 31, 25, 26, 30, 23}},
        {"negative class without fallback", -1, {}, {}, {}, 5, {5, 4, 6, 31, 25, 26, 30, 23}},
        {"unknown class takes the fallback",
         40,
         {},
         17,
         {},
         17,
         {5, 0, 61, 52, 51, 23, 30, 25, 26, 22}},
        {"an unknown fallback is passed over", 40, {}, 99, {}, 5, {5, 4, 6, 31, 25, 26, 30, 23}},
        {"a known class ignores the fallback",
         12,
         {},
         3,
         {},
         12,
         {5, 0, 7, 16, 68, 23, 30, 25, 26, 22}},
    };
    for (const Case& c : cases) {
        const ClassSelection selection =
            normalize_class_selection(c.class_id, c.requested, {}, {}, c.fallback, c.disabled);
        EXPECT_EQ(selection.class_id(), c.expected_class) << c.what;
        EXPECT_EQ(selection.loadout(), c.expected) << c.what;
        // complete_client_loadout takes no fallback class, so only rows without one can be
        // compared; there both functions must agree.
        if (!c.fallback)
            EXPECT_EQ(complete_client_loadout(c.class_id, c.requested, c.disabled), c.expected)
                << c.what;
    }
    EXPECT_EQ(complete_client_loadout(0, std::nullopt, {}),
              complete_client_loadout(0, Tools{}, {}));
}

TEST(NormalizeClassSelection, KeepsOnlyTheConstructsAndEditorItemsOfTheClass) {
    const Names requested{"prefab_fort_wall", "PREFAB_FORT_WALL", "prefab_fort_wall",
                          "prefab_caltrop", "no_such_construct"};
    const ClassSelection soldier = normalize_class_selection(0, {}, requested, {10, 12});
    // Spelling is kept as sent; the exact duplicate goes; the Scout construct is foreign.
    EXPECT_EQ(soldier.prefabs(), (Names{"prefab_fort_wall", "PREFAB_FORT_WALL"}));
    EXPECT_TRUE(soldier.ugc_tools().empty());

    const int first_item = retail::UGC_ITEM_HEALTH_DROP_POINT;
    // Editor items keep the order sent. The repeated first_item + 1 and the unknown 99 are
    // dropped, which leaves two of the four.
    const ClassSelection builder = normalize_class_selection(
        retail::CLASS_UGCBUILDER, {}, {}, {first_item + 1, first_item, first_item + 1, 99});
    EXPECT_EQ(builder.ugc_tools(), (Tools{first_item + 1, first_item}));
}

TEST(NormalizeServerSelection, AppliesTheRulesAndTheMapCreatorLimits) {
    ServerConfig config;  // the server's default rules disable the classic shotgun and SMG
    // Same result as the table row that disables 37 and 38 by hand: here the rules supply those
    // two, and the slot falls through to tool 6.
    EXPECT_EQ(normalize_server_selection(config, 5).loadout(),
              (Tools{5, 4, 6, 31, 25, 26, 30, 23}));
    // Tools the caller disables on top of the rules.
    EXPECT_EQ(normalize_server_selection(config, 0, {}, {}, {}, std::nullopt, {8}).loadout(),
              (Tools{5, 2, 60, 12, 11, 23, 30, 25, 26, 22}));
    // With the rule off, asking for tool 8 by name does not bring it back; its slot gets 60, as
    // when the caller disabled 8. Tool 22 is missing because this request is not empty and does
    // not name it.
    config.game_rules.apply({{"RULE_ENABLE_WEAPON_MINIGUN", false}});
    EXPECT_EQ(normalize_server_selection(config, 0, {8}).loadout(),
              (Tools{5, 2, 60, 12, 11, 23, 30, 25, 26}));

    const int builder = retail::CLASS_UGCBUILDER;
    // The builder class is normalised on both sides of the ugc_runtime switch. While it is off the
    // loadout has tool 23; once it is on, 23 goes and the construct list comes back empty.
    const ClassSelection outside = normalize_server_selection(config, builder);
    EXPECT_NE(std::find(outside.loadout().begin(), outside.loadout().end(), 23),
              outside.loadout().end());
    config.ugc_runtime = true;
    const ClassSelection inside = normalize_server_selection(config, builder, {}, {"anything"});
    EXPECT_EQ(std::find(inside.loadout().begin(), inside.loadout().end(), 23),
              inside.loadout().end());
    EXPECT_TRUE(inside.prefabs().empty());
}

TEST(SelectUgcPrefabs, MatchesByFullCaseFoldingInRequestOrderUpToFive) {
    // "Tower" and "tower" both hit the configured "tower", which is taken once and in its
    // configured spelling. "STRASSE" matches "Straße" because full folding turns ß into ss. "zz"
    // matches nothing, and a, b and c bring the list to five, so "d" is cut.
    const Names configured{"tower", "Straße", "a", "b", "c", "d", "e"};
    EXPECT_EQ(
        select_ugc_prefabs({"Tower", "tower", "STRASSE", "zz", "a", "b", "c", "d"}, configured),
        (Names{"tower", "Straße", "a", "b", "c"}));
    EXPECT_TRUE(select_ugc_prefabs({"towers"}, configured).empty());
}

// ---------------------------------------------------------------------------------------------
// The record

TEST(ClassSelectionRecord, RefusesWhatIsNoSelection) {
    struct Case {
        const char* what;
        int class_id;
        Tools loadout;
        Names prefabs;
        Tools ugc_tools;
    };
    // Normalisation drops duplicates and replaces unknown classes, but the constructor throws on
    // them. Code that builds a ClassSelection by hand must pass unique entries and a class that
    // has a table.
    const Case refused[] = {
        {"class without a table", 18, {5}, {}, {}},
        {"negative class", -3, {5}, {}, {}},
        {"a tool twice", 0, {5, 2, 5}, {}, {}},
        {"a construct twice", 0, {5}, {"prefab_fort_wall", "prefab_fort_wall"}, {}},
        {"an editor item twice", 13, {5}, {}, {1, 1}},
    };
    for (const Case& c : refused) {
        try {
            ClassSelection(c.class_id, c.loadout, c.prefabs, c.ugc_tools);
            ADD_FAILURE() << c.what;
        } catch (const SelectionTypeError& error) {
            EXPECT_STREQ(error.what(), "selection must be a ClassSelection") << c.what;
        }
    }
    // Compared by value; the order of the tools is part of the value.
    EXPECT_EQ(ClassSelection(3, {5, 3}, {"prefab_superpole"}),
              ClassSelection(3, {5, 3}, {"prefab_superpole"}));
    EXPECT_NE(ClassSelection(3, {5, 3}), ClassSelection(3, {3, 5}));
}

// ---------------------------------------------------------------------------------------------
// Staging, commit and authorisation on a player

class ClassSelectionPlayerTest : public ::testing::Test {
  protected:
    // make_config reads maps and the server takes its executor from io, so both must stay declared
    // before server: members are constructed in the order of declaration.
    ClassSelectionPlayerTest() : server(io.get_executor(), make_config()) {}

    ServerConfig make_config() {
        ServerConfig config;
        config.maps_path = maps.path().string();
        config.default_map = "no-such-map";
        return config;
    }

    // A living player; with `server_side` it reaches the server through a peerless connection.
    std::shared_ptr<Player> living(int class_id, bool server_side = false) {
        Connection* link = nullptr;
        if (server_side) {
            connections.push_back(std::make_shared<Connection>(server, nullptr));
            // The player gets a bare pointer; the connections vector holds the owning reference,
            // so the link stays valid while the fixture lives.
            link = connections.back().get();
        }
        auto player = std::make_shared<Player>(1, "alice", retail::TEAM1, 6, link);
        // Committed before the spawn, so the life starts with the default loadout of the class.
        // Without a link there is no server whose rules could apply.
        player->apply_class_selection(normalize_class_selection(class_id));
        player->spawn(10.5, 10.5, 59.75);
        return player;
    }

    test::TempDir maps;
    asio::io_context io;
    KelvarnServer server;
    std::vector<std::shared_ptr<Connection>> connections;
};

TEST_F(ClassSelectionPlayerTest, ASelectionIsCommittedOnlyAtTheLifeBoundary) {
    auto player = living(retail::CLASS_SOLDIER);
    player->set_tool(8, true);
    const ClassSelection miner = normalize_class_selection(retail::CLASS_MINER, {10});
    player->stage_class_selection(miner);

    // The current life keeps its class and tools; the staged fields follow the selection.
    EXPECT_EQ(player->class_id, retail::CLASS_SOLDIER);
    EXPECT_EQ(player->pending_selection, miner);
    EXPECT_EQ(player->pending_class_id, retail::CLASS_MINER);
    EXPECT_EQ(player->pending_loadout, miner.loadout());
    // Tool 8 of the soldier still counts and tool 10 of the staged miner does not. After the
    // commit below the two answers swap.
    EXPECT_TRUE(equipped_tool_authorized(*player, 8));
    EXPECT_FALSE(equipped_tool_authorized(*player, 10));
    // Shots and tool changes leave the staged selection alone.
    EXPECT_TRUE(player->consume_shot(100.0));
    player->set_tool(2, true);
    EXPECT_EQ(player->pending_selection, miner);

    // Returns true because something was staged, and clears all three pending fields. The second
    // call at the end finds nothing staged and returns false.
    EXPECT_TRUE(player->apply_pending_selection());
    EXPECT_EQ(player->class_id, retail::CLASS_MINER);
    EXPECT_EQ(player->loadout, miner.loadout());
    EXPECT_FALSE(player->pending_selection || player->pending_class_id || player->pending_loadout);
    EXPECT_TRUE(equipped_tool_authorized(*player, 10));
    EXPECT_FALSE(equipped_tool_authorized(*player, 8));
    EXPECT_FALSE(player->apply_pending_selection());
}

TEST_F(ClassSelectionPlayerTest, AStagedClassAndLoadoutAreNormalisedAtCommit) {
    auto player = living(retail::CLASS_SOLDIER);
    player->prefabs = {"prefab_superdome", "prefab_fort_wall"};
    // Staged field by field, without a ClassSelection, so the values are unchecked until the
    // commit. It drops 60, lets 9 fill its slot and gives the unnamed slots 5, 3 and 14. The
    // player's constructs are filtered for the new class too, which removes prefab_fort_wall.
    player->pending_class_id = retail::CLASS_MINER;
    player->pending_loadout = Tools{9, 59, 60};
    EXPECT_TRUE(player->apply_pending_selection());
    EXPECT_EQ(player->class_id, retail::CLASS_MINER);
    EXPECT_EQ(player->loadout, (Tools{5, 3, 9, 14, 59, 23, 30, 25, 26}));
    EXPECT_EQ(player->prefabs, (Names{"prefab_superdome"}));
    EXPECT_FALSE(player->pending_class_id || player->pending_loadout);

    // An unknown staged class falls back to the committed one.
    player->pending_class_id = 40;
    EXPECT_TRUE(player->apply_pending_selection());
    EXPECT_EQ(player->class_id, retail::CLASS_MINER);
}

TEST_F(ClassSelectionPlayerTest, CommitWithAServerKeepsOnlyWhatTheRulesEnable) {
    server.config.game_rules.apply(
        {{"RULE_ENABLE_WEAPON_MINIGUN", false}, {"RULE_ENABLE_PREFABS", false}});
    // Built directly, so it skips normalisation. The commit on a player with a server only
    // removes: 8 goes with the minigun rule and 23 with the prefab rule, and 8 is not replaced by
    // 60 as normalisation would do.
    const ClassSelection soldier = ClassSelection(0, {5, 2, 8, 12, 23}, {"prefab_fort_wall"}, {});
    auto with_server = living(retail::CLASS_MEDIC, true);
    with_server->apply_class_selection(soldier);
    EXPECT_EQ(with_server->class_id, 0);
    EXPECT_EQ(with_server->loadout, (Tools{5, 2, 12}));
    EXPECT_TRUE(with_server->prefabs.empty());

    auto without = living(retail::CLASS_MEDIC);
    without->apply_class_selection(soldier);
    EXPECT_EQ(without->loadout, soldier.loadout());
    EXPECT_EQ(without->prefabs, soldier.prefabs());
}

TEST_F(ClassSelectionPlayerTest, EveryToolIsAuthorisedAgainstTheCommittedLife) {
    auto soldier = living(retail::CLASS_SOLDIER, true);
    struct Case {
        const char* what;
        int tool;
        bool expected;
    };
    const Case cases[] = {
        {"loadout tool", 8, true},         {"block tool", 5, true},
        {"other class's tool", 18, false}, {"machine gun, not mounted", 15, false},
        {"below the range", -1, false},    {"no-jetpack id", 65, false},
        {"jetpack id", 67, false},         {"parachute id", 72, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equipped_tool_authorized(*soldier, c.tool), c.expected) << c.what;
    }
    // A rule switched off after the commit refuses a loadout tool.
    server.config.game_rules.apply({{"RULE_ENABLE_WEAPON_MINIGUN", false}});
    // The committed loadout still lists 8, so the refusal shows that the rules are read at the
    // check and not only at the commit.
    EXPECT_FALSE(equipped_tool_authorized(*soldier, 8));
    // A dead player holds nothing.
    soldier->alive = false;
    soldier->spawned = false;
    EXPECT_FALSE(equipped_tool_authorized(*soldier, 5));
}

TEST_F(ClassSelectionPlayerTest, AMachineGunOfAnotherPlayerDoesNotAuthorise) {
    auto soldier = living(retail::CLASS_SOLDIER, true);
    EntityPlacement placement;
    placement.player_id = 7;  // someone else's gun
    placement.behavior = std::make_shared<EntityBehavior>();
    // The gun stands beside the soldier's spawn at (10.5, 10.5, 59.75), but it belongs to player 7
    // and the soldier is player 1.
    const auto gun = server.entity_registry.place(retail::MACHINE_GUN, 10, 10, 60, placement);
    // Set by hand, so the id is a mere claim of a mount; the check must look up the entity and its
    // owner. An id without an entity and a null server are refused as well.
    soldier->mounted_entity_id = gun->entity_id;
    EXPECT_FALSE(equipped_tool_authorized(*soldier, retail::MG_TOOL));
    EXPECT_FALSE(_mounted_machine_gun_authorized(*soldier, &server));
    soldier->mounted_entity_id = 4242;  // no such entity
    EXPECT_FALSE(_mounted_machine_gun_authorized(*soldier, &server));
    EXPECT_FALSE(_mounted_machine_gun_authorized(*soldier, nullptr));
}

TEST_F(ClassSelectionPlayerTest, DeployablesFollowTheCommittedClassAndTheHeldTool) {
    struct Case {
        const char* what;
        int class_id;
        Tools loadout;
        int held;
        int tool;
        bool expected;
    };
    // The class must be allowed the deployable, and the tool must be in hand. Tool 51 passes for
    // class 17 and fails for class 3; with {51, 2} and tool 2 in hand it fails for class 17 too.
    const Case cases[] = {
        {"medic places a medpack", 17, {51}, 51, 51, true},
        {"miner holding a medpack", 3, {51}, 51, 51, false},
        {"medic holding dynamite", 17, {21}, 21, 21, false},
        {"miner places dynamite", 3, {21}, 21, 21, true},
        {"medpack in the loadout, not held", 17, {51, 2}, 2, 51, false},
        {"rocket turret for a rocketeer", 2, {16}, 16, 16, true},
        {"rocket turret for an engineer", 12, {16}, 16, 16, true},
        {"rocket turret for a scout", 1, {16}, 16, 16, false},
        {"a rifle is no deployable", 5, {6}, 6, 6, false},
    };
    for (const Case& c : cases) {
        auto player = living(c.class_id);
        // Neither normalised nor filtered by a server, so the miner really gets the foreign tool
        // 51. Only then does the row test the class and not a missing tool.
        player->apply_class_selection(ClassSelection(c.class_id, c.loadout));
        player->set_tool(c.held, true);
        EXPECT_EQ(deployable_authorized(*player, c.tool), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kelvarn
