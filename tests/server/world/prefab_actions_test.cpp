// The prefab action service on a real server over the flat map, with models written by the KV6
// fixture: validation and charging, the refusals, the per-tick budgets, commits and cancels, the
// refunds (a bot's only to the life that paid), and the Map Creator's prepared, validated and
// batched editor work. The players' connection has no peer; what clients receive is the
// integration test's.

#include "server/world/prefab_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/combat/shot_counters.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/construction_safety.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/kv6_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using Cell = std::array<int, 3>;
using test::Kv6Voxel;

using test::GROUND;
// z grows downwards, so AIR - 1 is one cell higher up and GROUND is the solid cell below.
constexpr int AIR = GROUND - 1;  // the layer resting on the ground
using test::EYE_Z;

// A flat slab of sx x sy voxels on one layer.
std::vector<Kv6Voxel> slab(int sx, int sy) {
    // All voxels sit at z offset 0, so the anchor's z is the slab's layer and sx * sy is its price
    // in blocks.
    return test::kv6_box(sx, sy, 1, 200, 100, 50);
}

// The prefab folder of every test here; written before the server exists.
struct PrefabFolder {
    // The file name without its extension is the name a request uses, so each model is reachable
    // as soon as the folder is configured.
    PrefabFolder() {
        const auto model = [&](const std::string& name, const std::vector<Kv6Voxel>& voxels) {
            test::write_kv6(dir / "prefabs" / (name + ".kv6"), voxels);
        };
        model("prefab_fort_wall", slab(4, 17));                                      // 68
        // Offsets 0, -1 and -2 rise from the anchor. An anchor on layer 2 therefore reaches layer
        // 0, which the refusal cases use.
        model("prefab_superbarrier", {{0, 0, 0, 9, 9, 9}, {0, 0, -1}, {0, 0, -2}});  // a post
        model("prefab_supertower", slab(30, 50));                                    // 1500
        model("prefab_supersmallwall", slab(20, 50));                                // 1000
        model("prefab_ultrabarrier", slab(60, 50));                                  // 3000
        // Columns of one, two and three voxels, six in all. Every voxel has its own colour, so a
        // colour read back from the world tells which voxel was written there.
        model("ugc_steps", {{0, 0, 0, 1, 2, 3},
                            {1, 0, 0, 4, 5, 6},
                            {1, 0, -1, 7, 8, 9},
                            {2, 0, 0, 10, 11, 12},
                            {2, 0, -1, 13, 14, 15},
                            {2, 0, -2, 16, 17, 18}});
        model("ugc_cube", test::kv6_box(3, 3, 3, 60, 70, 80));
    }
    ServerConfig config() const {
        ServerConfig c;
        c.prefabs_path = (dir / "prefabs").string();
        return c;
    }
    test::TempDir dir;
};

// The order of the bases matters: PrefabFolder is constructed first, so the models exist and
// config() can name their folder when FlatServerTest builds the server.
class PrefabActions : public PrefabFolder, public test::FlatServerTest {
  protected:
    // Inclusive bounds of what clear_area restores. A test that builds outside them must remove
    // its own blocks, as the editor test does at x 511.
    static constexpr int AREA_LO = 60, AREA_HI = 320, AREA_TOP = 20;

    PrefabActions() : test::FlatServerTest(test::FlatMap::shared, PrefabFolder::config()) {
        builder = add_player(0, retail::TEAM1);
        builder->spawn(100.5, 100.5, EYE_Z);
        arm(*builder);
    }
    ~PrefabActions() override {
        // A test that ends early between remove_the_map and restore_the_map leaves the real world
        // in aside_. It must be back before clear_area, or the shared map would keep the test's
        // blocks.
        if (aside_) std::swap(server.world_manager, aside_);
        clear_area();
    }

    // Everything a test may have built above the ground goes again (the world is shared).
    void clear_area() {
        // Stopping at AIR leaves the ground itself alone. Cells are read first, so only the solid
        // ones are written.
        world::WorldManager& w = world();
        for (int x = AREA_LO; x <= AREA_HI; ++x)
            for (int y = AREA_LO; y <= AREA_HI; ++y)
                for (int z = AREA_TOP; z <= AIR; ++z)
                    if (w.get_solid(x, y, z)) w.set_block(x, y, z, false);
    }

    // Fulfils the tool conditions of a competitive placement: the prefab tool is both in the
    // loadout and in hand. It also resets the stock to 100, so a test that needs another amount
    // sets it after this call.
    static void arm(Player& p) {
        p.set_class_id(retail::CLASS_SOLDIER);
        p.loadout = {retail::BLOCK_TOOL, retail::PREFAB_TOOL};
        p.set_tool(retail::PREFAB_TOOL, true);
        p.blocks = 100;
    }

    PlayerPtr add_bot(int id) {
        PlayerPtr bot = add_player(id, retail::TEAM1, "bot" + std::to_string(id));
        bot->is_bot = true;
        bot->bot_generation = 1;
        bot->spawn(100.5, 120.5, EYE_Z);
        arm(*bot);
        return bot;
    }

    // Switches the whole server to the editor runtime, not just this player. The models must be in
    // the player's selection, and the stock of 50 is there to show that editor builds leave it
    // unchanged.
    PlayerPtr add_editor(int id) {
        server.config.ugc_runtime = true;
        PlayerPtr editor = add_player(id, retail::TEAM1, "editor" + std::to_string(id));
        editor->spawn(100.5, 140.5, EYE_Z);
        editor->set_class_id(retail::CLASS_UGCBUILDER);
        editor->loadout = {retail::BLOCK_TOOL, retail::UGC_PREFAB_TOOL};
        editor->set_tool(retail::UGC_PREFAB_TOOL, true);
        editor->prefabs = {"ugc_steps", "ugc_cube"};
        editor->blocks = 50;
        return editor;
    }

    PrefabActionService& service() { return *server.prefab_actions; }

    // Bypasses the packet layer and returns whether the request was accepted and queued. Blocks
    // appear in the world only with a later tick().
    bool place(Player& p, const std::string& name, Cell anchor,
               std::optional<prefabs::PrefabColor> colour = prefabs::PrefabColor{10, 20, 30}) {
        return service().place(
            p, name, std::array<double, 3>{double(anchor[0]), double(anchor[1]), double(anchor[2])},
            0, 0, 0, colour);
    }

    // The cells of a slab of sx x sy at `anchor`.
    static std::vector<Cell> slab_cells(Cell anchor, int sx, int sy) {
        // Same x-then-y order throughout, so the first entries are the cells of the lowest x
        // column. The cost test relies on this to make the first few cells solid.
        std::vector<Cell> cells;
        for (int x = 0; x < sx; ++x)
            for (int y = 0; y < sy; ++y) cells.push_back({anchor[0] + x, anchor[1] + y, anchor[2]});
        return cells;
    }
    std::size_t solid_count(const std::vector<Cell>& cells) const {
        std::size_t n = 0;
        for (const Cell& c : cells) n += solid(c) ? 1 : 0;
        return n;
    }

    // Ticks until every queue is empty (the editor's preparation runs on its worker); the
    // cells each tick committed, ticks that committed nothing left out.
    std::vector<std::int64_t> drive() {
        // A tick returns 0 while the worker is still preparing. Leaving those out makes the list
        // depend on the batches and not on thread timing.
        std::vector<std::int64_t> committed;
        // Bounds the wait, so a queue that never empties fails the check after the loop instead of
        // hanging the test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (service().pending_count() > 0 && std::chrono::steady_clock::now() < deadline) {
            if (const std::int64_t n = service().tick(); n > 0) committed.push_back(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(service().pending_count(), 0u);
        return committed;
    }

    // The request colour differs from every model colour, so a build that mixed it in would show
    // in the colours read back.
    packets::BuildPrefabAction editor_build(const std::string& name, Cell anchor) {
        packets::BuildPrefabAction packet;
        packet.prefab_name = name;
        packet.position = {float(anchor[0]), float(anchor[1]), float(anchor[2])};
        packet.color = {250, 250, 250};
        packet.loop_count = 3;
        return packet;
    }

    // Puts a world manager without a map in place of the real one until the test ends.
    void remove_the_map() {
        // The new manager has the same config but no map loaded. After the swap aside_ owns the
        // real world, and server.world_manager the empty one.
        aside_ = std::make_unique<world::WorldManager>(server.config);
        std::swap(server.world_manager, aside_);
    }
    void restore_the_map() {
        std::swap(server.world_manager, aside_);
        // Destroys the empty manager and leaves aside_ null, which tells the destructor that there
        // is nothing to swap back.
        aside_.reset();
    }

    PlayerPtr builder;

  private:
    // Null except between remove_the_map and restore_the_map, when it owns the real world.
    std::unique_ptr<world::WorldManager> aside_;
};

TEST_F(PrefabActions, ACompetitivePrefabCostsOneBlockPerVoxel) {
    // Covers x 103 to 106 and y 95 to 111, so the builder at 100.5 stands close by without
    // touching the footprint.
    const Cell anchor{103, 95, AIR};
    const std::vector<Cell> cells = slab_cells(anchor, 4, 17);
    struct Case {
        const char* what;
        std::int64_t stock;
        bool infinite;
        int replaced;  // cells of the footprint solid beforehand
        bool accepted;
        std::int64_t left;
    };
    // The second case fixes the price: 70 - 68 = 2, although five cells are already solid.
    // Charging only for the new cells would leave 70 - 63 = 7.
    const std::vector<Case> cases{
        {"exactly the voxel count", 68, false, 0, true, 0},
        {"replaced solids cost too", 70, false, 5, true, 2},
        {"one block short", 67, false, 0, false, 67},
        {"infinite blocks", 5, true, 0, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one world, so the wall of an accepted case would otherwise count as
        // solid cells in the next one.
        clear_area();
        for (int i = 0; i < c.replaced; ++i)
            world().set_block(cells[i][0], cells[i][1], cells[i][2], true, 0x010203);
        server.teams.at(retail::TEAM1).infinite_blocks = c.infinite;
        builder->blocks = c.stock;
        // Payment is taken on acceptance and the cells are written by tick(), so the stock is
        // compared before and after the tick to show that it isn't charged twice.
        EXPECT_EQ(place(*builder, "prefab_fort_wall", anchor), c.accepted);
        EXPECT_EQ(builder->blocks, c.left) << "charged at once";
        EXPECT_EQ(service().tick(), c.accepted ? 68 : 0);
        EXPECT_EQ(builder->blocks, c.left);
        EXPECT_EQ(service().pending_count(), 0u);
        EXPECT_EQ(solid_count(cells), c.accepted ? 68u : std::size_t(c.replaced));
        // With the request at (10, 20, 30) and the voxel at (200, 100, 50), the channel means are
        // 105, 60 and 40, or 0x693C28. The mask drops the byte above the colour.
        if (c.accepted) {
            // Half the request's colour, half the voxel's; recorded at prefab health.
            EXPECT_EQ(world().get_color(cells[0][0], cells[0][1], cells[0][2]) & 0xFFFFFFu,
                      0x693C28u);
            // find() gives a null pointer for a cell without a record, so it must be checked
            // before the value is read.
            const double* health = world().block_health().find({cells[0][0], cells[0][1], AIR});
            ASSERT_NE(health, nullptr);
            EXPECT_EQ(*health, 9.0);
        }
    }
    server.teams.at(retail::TEAM1).infinite_blocks = false;
}

// Each case disturbs a builder that could otherwise place, then shows that no block was taken, no
// request queued and no reservation left behind.
TEST_F(PrefabActions, RefusedRequestsChargeAndQueueNothing) {
    struct Case {
        const char* what;
        std::string name;
        Cell anchor;
        std::function<void(Player&)> setup;
    };
    const auto nothing = [](Player&) {};
    // The first case puts the name into the player's selection so that it passes the permission
    // check and fails for want of a model. At x 509 the wall would need column 512, one past the
    // last column, 511.
    const std::vector<Case> cases{
        {"a name without a model",
         "prefab_no_model",
         {103, 95, AIR},
         [](Player& p) { p.prefabs = {"prefab_no_model"}; }},
        {"another tool held",
         "prefab_fort_wall",
         {103, 95, AIR},
         [](Player& p) { p.set_tool(retail::BLOCK_TOOL, true); }},
        {"the tool is not in the loadout",
         "prefab_fort_wall",
         {103, 95, AIR},
         [](Player& p) { p.loadout = {retail::BLOCK_TOOL}; }},
        {"the class does not carry it", "prefab_zombiehand", {103, 95, AIR}, nothing},
        {"a dead builder", "prefab_fort_wall", {103, 95, AIR}, [](Player& p) { p.alive = false; }},
        {"a voxel outside the map", "prefab_fort_wall", {509, 95, AIR}, nothing},
        {"a voxel on layer 239", "prefab_superbarrier", {103, 100, 239}, nothing},
        {"a voxel on layer 0", "prefab_superbarrier", {103, 100, 2}, nothing},
        {"no contact with the world", "prefab_fort_wall", {103, 95, AIR - 5}, nothing},
        {"out of reach", "prefab_fort_wall", {140, 95, AIR}, nothing},
        {"occluded by a wall",
         "prefab_fort_wall",
         {103, 95, AIR},
         [this](Player&) {
             // The wall stands at x 102, between the builder and the footprint at x 103, and is
             // wider in y than the footprint's 95 to 111.
             for (int y = 85; y <= 120; ++y)
                 for (int z = 40; z <= AIR; ++z) world().set_block(102, y, z, true, 0x808080);
         }},
        {"a body in the footprint",
         "prefab_fort_wall",
         {103, 95, AIR},
         [this](Player&) { add_player(7, retail::TEAM2)->spawn(104.5, 100.5, EYE_Z); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_area();
        arm(*builder);
        // arm() touches neither the life state nor the selection, so what earlier cases did to
        // them is undone here.
        builder->alive = true;
        builder->prefabs.clear();
        c.setup(*builder);
        EXPECT_FALSE(place(*builder, c.name, c.anchor));
        EXPECT_EQ(builder->blocks, 100);
        EXPECT_EQ(service().pending_count(), 0u);
        EXPECT_EQ(server.construction->active_count(), 0u);
        EXPECT_EQ(service().tick(), 0);
        // Only the last case adds player 7, so remove() usually finds nobody. The player is taken
        // off the team as well, so that neither list keeps an entry for it.
        if (PlayerPtr other = server.players.remove(7))
            server.teams.at(retail::TEAM2).remove_player(other.get());
    }
    // One case out of all of them counts here: the other refusals must not be recorded as
    // occlusion.
    EXPECT_EQ(combat::anticheat_stats(*builder).rejected["prefab_occluded"], 1);
    // A missing position and a NaN coordinate must be refused before any cell is computed, since
    // converting NaN to an integer is undefined.
    EXPECT_FALSE(service().place(*builder, "prefab_fort_wall", std::nullopt));
    EXPECT_FALSE(service().place(*builder, "prefab_fort_wall",
                                 std::array<double, 3>{103.0, std::nan(""), AIR}));
    EXPECT_EQ(builder->blocks, 100);
}

TEST_F(PrefabActions, AFifthQueuedPrefabOfOnePlayerIsRefused) {
    // Four posts on different rows fill the player's share of the queue without overlapping each
    // other's cells.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(place(*builder, "prefab_superbarrier", {103, 96 + i, AIR}));
    EXPECT_FALSE(place(*builder, "prefab_superbarrier", {103, 101, AIR}));
    // The refused fifth post costs nothing: 100 - 4 * 3 = 88.
    EXPECT_EQ(builder->blocks, 100 - 4 * 3);
    EXPECT_EQ(service().pending_count(), 4u);
    EXPECT_EQ(service().tick(), 12);
    // The limit counts queued prefabs, not those already built, so the tick that committed four
    // makes room again.
    EXPECT_TRUE(place(*builder, "prefab_superbarrier", {103, 101, AIR}));
}

TEST_F(PrefabActions, WholePrefabsShareTheTickBudgetAndAreNeverSplit) {
    PlayerPtr bot = add_bot(1);
    bot->blocks = 10000;
    bot->prefabs = {"prefab_supertower"};  // another class's prefab, chosen with the class
    // The bot stands 49.5 cells from the slab, further than the 39.5 at which the builder is
    // refused as out of reach, and is still accepted.
    ASSERT_TRUE(place(*bot, "prefab_supertower", {150, 60, AIR}));
    ASSERT_TRUE(place(*bot, "prefab_supersmallwall", {150, 120, AIR}));
    // The second slab doesn't fit into what the first leaves of the budget. It waits as a whole
    // for the next tick, which the empty count below confirms.
    EXPECT_EQ(service().tick(), 1500);
    EXPECT_EQ(solid_count(slab_cells({150, 120, AIR}, 20, 50)), 0u);
    EXPECT_EQ(service().tick(), 1000);
    EXPECT_EQ(service().tick(), 0);

    // Reservations hold at most 2048 cells; without the construction service a single prefab
    // over the budget still commits whole in one tick.
    server.construction.reset();
    ASSERT_TRUE(place(*bot, "prefab_ultrabarrier", {190, 200, AIR}));
    EXPECT_EQ(service().tick(), 3000);
    EXPECT_EQ(solid_count(slab_cells({190, 200, AIR}, 60, 50)), 3000u);
    // All three were paid in full: 1500 + 1000 + 3000 = 5500.
    EXPECT_EQ(bot->blocks, 10000 - 5500);
}

TEST_F(PrefabActions, ABotThatDiesLosesItsPrefabAndItsNextLifeGetsNoRefund) {
    PlayerPtr bot = add_bot(1);
    bot->blocks = 10;
    ASSERT_TRUE(place(*bot, "prefab_superbarrier", {103, 120, AIR}));
    EXPECT_EQ(bot->blocks, 7);
    // Death and respawn both happen before the tick, so the bot is alive again when the commit
    // looks at it. The service has to tell the lives apart; checking for a living bot would not be
    // enough.
    bot->die();
    bot->spawn(100.5, 120.5, EYE_Z);
    arm(*bot);
    // Set after arm(), which resets the stock to 100. A refund to the wrong life would show as 4 +
    // 3 = 7.
    bot->blocks = 4;
    EXPECT_EQ(service().tick(), 0);
    EXPECT_EQ(service().pending_count(), 0u);
    EXPECT_EQ(bot->blocks, 4);
    EXPECT_EQ(solid_count({{103, 120, AIR}, {103, 120, AIR - 1}}), 0u);

    // A bot still in the life that paid builds.
    ASSERT_TRUE(place(*bot, "prefab_superbarrier", {103, 121, AIR}));
    EXPECT_EQ(service().tick(), 3);
    EXPECT_EQ(bot->blocks, 1);
}

TEST_F(PrefabActions, ABodyInTheFootprintAtCommitCancelsWithAFullRefund) {
    test::LogCapture logs;
    // The footprint is free when the request is accepted; the body arrives only before the tick.
    // The commit must therefore repeat the check made at placement.
    ASSERT_TRUE(place(*builder, "prefab_fort_wall", {103, 95, AIR}));
    EXPECT_EQ(builder->blocks, 32);
    // The queued prefab holds one reservation, which the cancel has to release along with the
    // refund, as the count of 0 after the tick shows.
    EXPECT_EQ(server.construction->active_count(), 1u);
    add_player(7, retail::TEAM2)->spawn(104.5, 100.5, EYE_Z);
    EXPECT_EQ(service().tick(), 0);
    EXPECT_EQ(builder->blocks, 100);
    EXPECT_EQ(solid_count(slab_cells({103, 95, AIR}, 4, 17)), 0u);
    EXPECT_EQ(server.construction->active_count(), 0u);
    // The text contains the anchor's layer, 61, which is AIR on this map. A flat map with another
    // ground height would change the expected line.
    EXPECT_TRUE(
        logs.contains("PREFAB build prefab_fort_wall by p0 at (103, 95, 61) yaw=0: "
                      "changed 0/68 blocks"));
}

TEST_F(PrefabActions, CellsTheCommitCouldNotWriteAreRefunded) {
    ASSERT_TRUE(place(*builder, "prefab_fort_wall", {103, 95, AIR}));
    EXPECT_EQ(builder->blocks, 32);
    remove_the_map();
    // tick() returns the cells it processed, not those that changed: 68 here although none could
    // be written. The refund is what reflects the failed writes.
    EXPECT_EQ(service().tick(), 68);
    // The map must be back before the cells are checked, because solid() has to look at the real
    // world.
    restore_the_map();
    EXPECT_EQ(builder->blocks, 100);
    EXPECT_EQ(solid_count(slab_cells({103, 95, AIR}, 4, 17)), 0u);
    EXPECT_EQ(server.construction->active_count(), 0u);
}

TEST_F(PrefabActions, CancellingRefundsAndReleases) {
    ASSERT_TRUE(place(*builder, "prefab_superbarrier", {103, 96, AIR}));
    ASSERT_TRUE(place(*builder, "prefab_superbarrier", {103, 97, AIR}));
    // A second owner shows that cancel_owner goes by player: two requests of the builder end, and
    // this player's one stays queued.
    PlayerPtr other = add_player(2, retail::TEAM1);
    other->spawn(100.5, 90.5, EYE_Z);
    arm(*other);
    ASSERT_TRUE(place(*other, "prefab_superbarrier", {103, 90, AIR}));
    EXPECT_EQ(server.construction->active_count(), 3u);

    EXPECT_EQ(service().cancel_owner(builder->id), 2);
    // Both posts come back in full: 94 + 2 * 3 = 100.
    EXPECT_EQ(builder->blocks, 100);
    EXPECT_EQ(service().pending_count(), 1u);
    service().cancel_all();
    EXPECT_EQ(other->blocks, 100);
    EXPECT_EQ(service().pending_count(), 0u);
    EXPECT_EQ(server.construction->active_count(), 0u);
    EXPECT_EQ(service().tick(), 0);
    EXPECT_EQ(solid_count({{103, 96, AIR}, {103, 97, AIR}, {103, 90, AIR}}), 0u);
}

TEST_F(PrefabActions, TheEditorPreparesValidatesAndCommitsInBatches) {
    PlayerPtr editor = add_editor(3);
    // Six voxels in batches of two give the three commits expected below. Unlike a competitive
    // prefab, an editor build may be split over several ticks.
    server.config.prefab_cell_batch_limit = 2;
    const Cell anchor{150, 150, AIR};
    // True means only that the request was queued. Its cells are validated later, so a build that
    // turns out to be impossible also starts with true and shows up as an empty result of drive().
    ASSERT_TRUE(service().place_packet(*editor, editor_build("ugc_steps", anchor)));
    EXPECT_EQ(service().pending_count(), 1u);
    EXPECT_EQ(drive(), (std::vector<std::int64_t>{2, 2, 2}));
    // The model's own colours; nothing charged, nothing recorded as a user block.
    EXPECT_EQ(world().get_color(152, 150, AIR - 2) & 0xFFFFFFu, 0x101112u);
    EXPECT_EQ(world().get_color(150, 150, AIR) & 0xFFFFFFu, 0x010203u);
    EXPECT_EQ(solid_count({{150, 150, AIR},
                           {151, 150, AIR},
                           {151, 150, AIR - 1},
                           {152, 150, AIR},
                           {152, 150, AIR - 1},
                           {152, 150, AIR - 2}}),
              6u);
    // Also compare the record lookup below with the cost test, where a competitive build leaves a
    // health of 9.0 for the same kind of cell.
    EXPECT_EQ(editor->blocks, 50);
    EXPECT_EQ(world().block_health().find({150, 150, AIR}), nullptr);

    // Cells outside the map are left out; a voxel on layer 0 refuses the whole build.
    ASSERT_TRUE(service().place_packet(*editor, editor_build("ugc_steps", {511, 300, AIR})));
    EXPECT_EQ(drive(), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(solid({511, 300, AIR}));
    ASSERT_TRUE(service().place_packet(*editor, editor_build("ugc_steps", {200, 200, 0})));
    EXPECT_TRUE(drive().empty());
    // x 511 is outside the area that clear_area sweeps, so the block would stay in the shared
    // world for later tests.
    world().set_block(511, 300, AIR, false);
}

TEST_F(PrefabActions, AnEditorBuildWithoutContactIsDroppedAndLogged) {
    PlayerPtr editor = add_editor(3);
    test::LogCapture logs;
    // Layer 30 is far above the ground at 62, so no voxel has a solid neighbour.
    ASSERT_TRUE(service().place_packet(*editor, editor_build("ugc_steps", {150, 150, 30})));
    EXPECT_TRUE(drive().empty());
    EXPECT_EQ(editor->blocks, 50);
    EXPECT_FALSE(solid({150, 150, 30}));
    EXPECT_TRUE(logs.contains(
        "UGC prefab rejected without live world contact: ugc_steps at (150, 150, 30)"));
}

TEST_F(PrefabActions, APlayerInsideAnEditorBuildIsLiftedStraightUp) {
    PlayerPtr editor = add_editor(3);
    PlayerPtr inside = add_player(4, retail::TEAM2);
    // The player stands in the middle column of the cube, which spans 149 to 151 in x and y. A
    // competitive placement would be refused here; the editor moves the body instead.
    inside->spawn(150.5, 150.5, 58.75);
    ASSERT_TRUE(service().place_packet(*editor, editor_build("ugc_cube", {149, 149, AIR - 2})));
    // With the batch limit left at its default, the 27 voxels go in as 16 and then 11.
    EXPECT_EQ(drive(), (std::vector<std::int64_t>{16, 11}));
    EXPECT_TRUE(solid({150, 150, AIR - 2}));
    EXPECT_EQ(inside->x, 150.5);
    EXPECT_EQ(inside->y, 150.5);
    // Smaller z is higher: the player moves from 58.75 to 55.75, three cells up.
    EXPECT_EQ(inside->z, 55.75);
}

TEST_F(PrefabActions, TheEditorErasesSolidFootprintCells) {
    PlayerPtr editor = add_editor(3);
    // Fills only the lowest voxel of each step. The other three footprint cells are air, and the
    // erase has to cope with that mix.
    for (int x = 150; x <= 152; ++x) world().set_block(x, 150, AIR, true, 0x445566);
    packets::ErasePrefabAction erase;
    erase.prefab_name = "ugc_steps";
    erase.position = {150.f, 150.f, float(AIR)};
    ASSERT_TRUE(service().erase_packet(*editor, erase));
    drive();
    for (int x = 150; x <= 152; ++x) EXPECT_FALSE(solid({x, 150, AIR})) << x;
    EXPECT_TRUE(solid({150, 150, GROUND})) << "only footprint cells go";
    // The editor runtime is on for the server, so the refusal comes from the builder himself and
    // not from the mode.
    EXPECT_FALSE(service().erase_packet(*builder, erase)) << "erasing is editor work";
}

TEST_F(PrefabActions, ClosingDropsPreparedWorkAndRefusesNewRequests) {
    PlayerPtr editor = add_editor(3);
    ASSERT_TRUE(service().place_packet(*editor, editor_build("ugc_steps", {150, 150, AIR})));
    // Closes while the build may still be in preparation. The queue must be empty at once, without
    // a tick to clear it.
    service().close();
    EXPECT_EQ(service().pending_count(), 0u);
    EXPECT_EQ(service().tick(), 0);
    EXPECT_FALSE(solid({150, 150, AIR}));
    // After closing, both entry points refuse: the editor's packet route and the direct placement.
    EXPECT_FALSE(service().place_packet(*editor, editor_build("ugc_steps", {150, 150, AIR})));
    EXPECT_FALSE(place(*builder, "prefab_superbarrier", {103, 96, AIR}));
}

TEST_F(PrefabActions, StopClosesTheRuntimeOnlyAfterTheConnectionTasksEnded) {
    // A connection task still places on its way out; the runtime must still take it.
    std::optional<bool> placed_while_cancelled;
    // The coroutine uses the lambda's captures through the closure object, so the lambda is kept
    // in a local that outlives the task instead of being called as a temporary.
    auto task = [&]() -> asio::awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
            // The wait never ends by itself within the test. Cancelling the task makes it throw,
            // and that brings the code into the handler.
            co_await forever.async_wait(asio::use_awaitable);
        } catch (const std::exception&) {
            placed_while_cancelled = place(*builder, "prefab_superbarrier", {103, 96, AIR});
        }
    };
    // Registered among the connection tasks so that stop() cancels it and waits for it like a real
    // connection.
    server._connection_tasks.spawn("departing connection", task());
    asio::co_spawn(io, server.stop(), asio::detached);
    // Returns as soon as no work is left; the 30 seconds only bound a stop that hangs.
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(server._stopped);
    // An empty optional means that the handler was never reached, which is a different failure
    // from a refused placement and must be ruled out before the value is read.
    ASSERT_TRUE(placed_while_cancelled.has_value());
    EXPECT_TRUE(*placed_while_cancelled);
    EXPECT_EQ(service().pending_count(), 0u);  // the close then cancelled it
}

}  // namespace
}  // namespace kelvarn
