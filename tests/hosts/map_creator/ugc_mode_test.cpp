/*
 * Runs the Map Creator's game mode inside a server that is built in memory and never given a real
 * peer. The fixture prepares a configuration, and start() builds the server and the mode from it,
 * so settings must be in place before that call; later changes go through server->config. The
 * tests then follow an editing session: loading a map and counting its capacity, joining, electing
 * the editor, changing the project and writing the sidecar. Asynchronous steps run on the
 * fixture's own io_context, and the checkpoint test replaces the mode's clock.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "hosts/map_creator/ugc_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::ugc {
namespace {

// Each call builds a new project, so edits made in one test cannot show up in another.
std::shared_ptr<UGCProject> project() {
    UGCProjectFields f;
    f.title = "Castle";
    f.description = "d";
    f.author = "a";
    f.baseplate = "grassland";
    return std::make_shared<UGCProject>(f);
}

class UGCModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config.ugc_runtime = true;
        config.ugc_project = project();
        config.ugc_prefabs = {"Tree", "Rock", "Hut", "Wall", "Gate", "Tower"};
        config.maps_path = maps.path().string();
    }
    // A map whose ground starts at `top_z` everywhere.
    void write_map(const std::string& name, int top_z) {
        // Rows are counted downwards, so ground from `top_z` to the floor is 240 - top_z rows
        // deep: 64 rows for 176, 40 for 200. The corner column then loses its top cell and starts
        // one row lower.
        test::VxlWriter writer(512, 240);
        writer.heightmap([=](int, int) { return top_z; }, 0xFF447733u);
        writer.remove(0, 0, top_z);
        writer.write(maps / (name + ".vxl"));
    }
    // The server owns the mode, and `mode` is only a plain pointer to it. A second call replaces
    // the server and destroys the earlier mode, so references from the first call must not be used
    // afterwards.
    UGCMode& start() {
        server = std::make_unique<KelvarnServer>(io.get_executor(), config);
        auto made = std::make_unique<UGCMode>(*server);
        mode = made.get();
        server->mode = std::move(made);
        return *mode;
    }

    test::TempDir maps;
    asio::io_context io;
    ServerConfig config;
    // Members are destroyed in reverse order, so the server goes before the io_context whose
    // executor it was given.
    std::unique_ptr<KelvarnServer> server;
    UGCMode* mode = nullptr;
};

TEST_F(UGCModeTest, TheModeRunsOnlyInTheMapCreatorWithAProject) {
    // Two conditions are tested apart: first a server without the Map Creator flag, then one that
    // has the flag but no project.
    ServerConfig plain;
    KelvarnServer ordinary(io.get_executor(), plain);
    try {
        UGCMode refused(ordinary);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UGCMode is isolated; launch it with KelvarnMapCreator");
    }
    ServerConfig bare;
    bare.ugc_runtime = true;
    KelvarnServer no_project(io.get_executor(), bare);
    // The braces matter: with parentheses the statement would declare a new variable called
    // no_project instead of building a mode from the server.
    EXPECT_THROW(UGCMode{no_project}, std::runtime_error);
}

TEST_F(UGCModeTest, CapacityIsFullOnlyOnAFullMapOfTheMapCreator) {
    // Full needs both limits passed. The 64 rows make 4 layers of 32 x 32 chunks, 4096 in all. The
    // roomy map's 40 rows touch 3 layers, so it stays at 3072 chunks and has space, although its
    // cells alone are far beyond the solid limit.
    write_map("full", 176);   // 64 rows: every chunk of four layers holds cells
    write_map("roomy", 200);  // three layers: 3,072 chunks
    config.default_map = "full";
    UGCMode& full = start();
    ASSERT_TRUE(server->world_manager->load_map("full"));
    // The map is loaded first because the capacity model describes the map that is present when
    // the mode starts.
    test::run_awaitable(io, full.on_mode_start());
    ASSERT_NE(full.capacity(), nullptr);
    EXPECT_EQ(full.capacity()->chunk_count(), 4096);
    EXPECT_TRUE(ugc_capacity_full(*server));
    server->config.ugc_runtime = false;
    EXPECT_FALSE(ugc_capacity_full(*server));
    server->config.ugc_runtime = true;
    // The feed keeps the counters: a dug cell is one solid fewer.
    const auto before = full.capacity()->solid_count();
    // Row 176 is the surface here, so the cell is solid and removing it has to lower the count by
    // exactly one.
    server->world_manager->set_block(100, 100, 176, false);
    EXPECT_EQ(full.capacity()->solid_count(), before - 1);
    // The mode is shut down while its server still exists; the next start() destroys both.
    test::run_awaitable(io, full.deactivate());

    UGCMode& roomy = start();
    ASSERT_TRUE(server->world_manager->load_map("roomy"));
    test::run_awaitable(io, roomy.on_mode_start());
    EXPECT_FALSE(ugc_capacity_full(*server));
    test::run_awaitable(io, roomy.deactivate());
}

TEST_F(UGCModeTest, JoinSelectionSharesFiveBackpackSlots) {
    UGCMode& ugc = start();
    // Prefabs take their slots before tools do. Four prefabs leave one slot, so of the tools 0, 1
    // and 2 only 0 remains; the longer list below fills all five slots and tool 3 is dropped.
    const auto four = ugc.prepare_join_selection(
        retail::TEAM1,
        ClassSelection(retail::CLASS_UGCBUILDER, {}, {"Tree", "Rock", "Hut", "Wall"}, {0, 1, 2}));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->prefabs().size(), 4u);
    EXPECT_EQ(four->ugc_tools(), (std::vector<int>{0}));
    const auto seven = ugc.prepare_join_selection(
        retail::TEAM1,
        ClassSelection(retail::CLASS_UGCBUILDER, {},
                       {"Tree", "Rock", "Hut", "Wall", "Gate", "Tower", "Missing"}, {3}));
    EXPECT_EQ(seven->prefabs().size(), 5u);
    EXPECT_TRUE(seven->ugc_tools().empty());
    // Editors all play on one side, so a request for the second team is answered with the first.
    EXPECT_EQ(ugc.prepare_join_team(retail::TEAM2), retail::TEAM1);

    Player player(1, "p", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    // This check accepts or refuses a selection as a whole instead of trimming it. Prefab names
    // match in any case, but one unknown name, tool 19 or another class is enough for a refusal.
    EXPECT_EQ(ugc.allows_class_selection(
                  player, ClassSelection(retail::CLASS_UGCBUILDER, {}, {"tree"}, {18})),
              true);
    EXPECT_EQ(ugc.allows_class_selection(
                  player, ClassSelection(retail::CLASS_UGCBUILDER, {}, {"Unknown"}, {})),
              false);
    EXPECT_EQ(
        ugc.allows_class_selection(player, ClassSelection(retail::CLASS_UGCBUILDER, {}, {}, {19})),
        false);
    EXPECT_EQ(ugc.allows_class_selection(player, ClassSelection(retail::CLASS_SOLDIER, {})), false);

    // Only a tool of the committed loadout may be held: not even a mounted machine gun.
    player.loadout = {retail::BLOCK_TOOL, retail::UGC_TOOL};
    EXPECT_EQ(ugc.allows_equipped_tool(player, retail::UGC_TOOL), true);
    EXPECT_EQ(ugc.allows_equipped_tool(player, retail::MG_TOOL), false);
    EXPECT_EQ(ugc.allows_equipped_tool(player, retail::RIFLE_TOOL), false);
}

TEST_F(UGCModeTest, NobodyWithoutTheEditorChangesTheProject) {
    UGCMode& ugc = start();
    // The guest has no connection and no editor has been elected. Each edit must report failure
    // and also leave the project and its dirty flag untouched, which the checks after the calls
    // confirm.
    Player guest(1, "guest", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_EQ(ugc.is_host(guest), false);
    EXPECT_FALSE(ugc.place_object(guest, 1, 1, 1, 0, true));
    EXPECT_FALSE(ugc.set_target_mode(guest, 6));
    EXPECT_EQ(ugc.set_title(guest, "New"), false);
    EXPECT_FALSE(ugc.set_skybox(guest, "Sky.txt"));
    EXPECT_FALSE(ugc.set_ground_colors(guest, {{1, 2, 3, 4}}));
    EXPECT_FALSE(ugc.request_save(guest));
    EXPECT_TRUE(ugc.project().placements.empty());
    EXPECT_EQ(ugc.project().title, "Castle");
    EXPECT_FALSE(ugc.metadata_dirty());
    // Asking for a checkpoint directly needs no editor; it only marks the metadata as unsaved.
    ugc.request_checkpoint();
    EXPECT_TRUE(ugc.metadata_dirty());
}

TEST_F(UGCModeTest, TheFirstEditorOwnsTheProjectUntilItLeaves) {
    UGCMode& ugc = start();
    auto first = std::make_shared<Connection>(*server, nullptr);
    auto second = std::make_shared<Connection>(*server, nullptr);
    server->connections.add(first);
    packets::InitialInfo info;
    // Preparing the InitialInfo is what elects the editor. The second connection goes through the
    // same call and does not displace the first.
    ugc.configure_initial_info_for(*first, info);
    EXPECT_EQ(info.map_is_ugc, retail::MAP_IS_UGC_CLIENT);
    ugc.configure_initial_info_for(*second, info);
    EXPECT_TRUE(ugc.is_host_connection(first.get()));
    EXPECT_FALSE(ugc.is_host_connection(second.get()));
    // Gone from the server: the next InitialInfo elects again.
    server->connections.clear();
    server->connections.add(second);
    ugc.configure_initial_info_for(*second, info);
    EXPECT_TRUE(ugc.is_host_connection(second.get()));
    // An owner account configured: a connection alone owns nothing, even the first; only a
    // player bound to that account owns the editor.
    server->config.ugc_owner_legacy_id = "123";
    EXPECT_FALSE(ugc.is_host_connection(second.get()));
    auto stranger =
        std::make_shared<Player>(1, "stranger", retail::TEAM1, retail::RIFLE_TOOL, second.get());
    second->player = stranger;
    EXPECT_EQ(ugc.is_host(*stranger), false);
    // The id has to match in full: "1234" merely begins with the configured "123".
    stranger->account_legacy_id = "1234";
    EXPECT_EQ(ugc.is_host(*stranger), false);
    auto owner =
        std::make_shared<Player>(2, "owner", retail::TEAM1, retail::RIFLE_TOOL, first.get());
    // `first` was taken off the server's list earlier and still wins, because with an owner
    // account set the player's id decides and not the election.
    first->player = owner;
    owner->account_legacy_id = "123";
    EXPECT_EQ(ugc.is_host(*owner), true);
    EXPECT_FALSE(ugc.is_host_connection(second.get()));
}

TEST_F(UGCModeTest, TheOwnersEditsAndTheirLimits) {
    UGCMode& ugc = start();
    auto connection = std::make_shared<Connection>(*server, nullptr);
    server->connections.add(connection);
    packets::InitialInfo info;
    // Without this election the owner below would be refused like the guest in the earlier test.
    ugc.configure_initial_info_for(*connection, info);
    Player owner(1, "owner", retail::TEAM1, retail::RIFLE_TOOL, connection.get());
    ASSERT_EQ(ugc.is_host(owner), true);

    // Clients send the mode as a number: 8 selects ctf and 6 selects tdm, while 0 and 12 are
    // refused. The order leaves tdm selected, which the placement check further down relies on.
    EXPECT_TRUE(ugc.set_target_mode(owner, 8));
    EXPECT_EQ(ugc.project().target_mode, "ctf");
    EXPECT_TRUE(ugc.set_target_mode(owner, 6));
    EXPECT_EQ(ugc.project().target_mode, "tdm");
    EXPECT_FALSE(ugc.set_target_mode(owner, 0));
    EXPECT_FALSE(ugc.set_target_mode(owner, 12));

    // Trimming the outer spaces still leaves 80 letters, which is over the limit. A line break
    // inside or nothing but spaces is refused too, while " Keep " is stored trimmed.
    EXPECT_EQ(ugc.set_title(owner, " " + std::string(80, 'a') + " "), false);
    EXPECT_EQ(ugc.set_title(owner, "a\nb"), false);
    EXPECT_EQ(ugc.set_title(owner, "   "), false);
    EXPECT_EQ(ugc.set_title(owner, " Keep "), true);
    EXPECT_EQ(ugc.project().title, "Keep");

    // A skybox has to be a bare file name ending in .txt, so a folder part or another extension is
    // turned down.
    EXPECT_FALSE(ugc.set_skybox(owner, "dir/Sky.txt"));
    EXPECT_FALSE(ugc.set_skybox(owner, "Sky.png"));
    EXPECT_TRUE(ugc.set_skybox(owner, "NoFogEntry.txt"));
    EXPECT_EQ(ugc.project().skybox_name, "NoFogEntry.txt");

    // 33 colours are one more than the 32 allowed. In the next list a single component of 256 is
    // enough to refuse all ten colours.
    EXPECT_FALSE(ugc.set_ground_colors(owner, std::vector<std::array<int, 4>>(33, {1, 2, 3, 4})));
    auto ten = std::vector<std::array<int, 4>>(10, {1, 2, 3, 4});
    ten[4][1] = 256;
    EXPECT_FALSE(ugc.set_ground_colors(owner, ten));
    EXPECT_TRUE(ugc.set_ground_colors(owner, {{1, 2, 3, 4}}));

    // The last argument chooses between placing and removing. The same item on the same cell is
    // refused the second time, and the new object takes the project's current target mode.
    EXPECT_TRUE(ugc.place_object(owner, 10, 10, 10, 7, true));
    EXPECT_FALSE(ugc.place_object(owner, 10, 10, 10, 7, true));
    EXPECT_EQ(ugc.project().placements.front().mode, "tdm");
    // A removal next to the object with another item still finds it.
    EXPECT_TRUE(ugc.place_object(owner, 10, 10, 11, 4, false));
    EXPECT_TRUE(ugc.project().placements.empty());
    // The previous call already removed the only object, so there is nothing left nearby to find.
    EXPECT_FALSE(ugc.place_object(owner, 10, 10, 11, 4, false));
    EXPECT_TRUE(ugc.metadata_dirty());
}

TEST_F(UGCModeTest, PaintCuesAndSidecarCheckpointsArePacedByTheClock) {
    config.ugc_sidecar_path = (maps / "Castle.ugc").string();
    UGCMode& ugc = start();
    double now = 100.0;
    // The mode reads `now` through the reference, so the test moves time forward without sleeping.
    // File writes still take real time, which is why written() waits for them.
    ugc.clock = [&] { return now; };

    // One cue per editor per tenth of a second.
    Player first(1, "first", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    Player second(2, "second", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_EQ(ugc.on_single_paint(first, 1, 2, 3), true);
    // The refused cue does not restart the wait: at 100.05 the first editor is refused, and at
    // 100.10 it is allowed again, a tenth after its last accepted cue. The second editor has its
    // own count.
    now += 0.05;
    EXPECT_EQ(ugc.on_single_paint(first, 1, 2, 3), false);
    EXPECT_EQ(ugc.on_single_paint(second, 1, 2, 3), true);
    now += 0.05;
    EXPECT_EQ(ugc.on_single_paint(first, 1, 2, 3), true);

    // A burst of changes within a second is written once at the first tick and once more a
    // second later, not once per change.
    auto sidecar_title = [&] {
        const std::string text = test::read_file(maps / "Castle.ugc");
        return nlohmann::json::parse(text).value("title", std::string());
    };
    auto written = [&](const std::string& title) {
        // The wait lasts at most 500 rounds of 20 ms, about ten seconds. The existence test comes
        // first so that a missing file is not read.
        for (int i = 0;
             i < 500 && !(std::filesystem::exists(maps / "Castle.ugc") && sidecar_title() == title);
             ++i) {
            // An io_context that has run out of work stays stopped, and run_for would return at
            // once without this restart.
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return sidecar_title() == title;
    };
    ugc.project().title = "First";
    ugc.request_checkpoint();
    test::run_awaitable(io, ugc.on_tick(1));
    ASSERT_TRUE(written("First"));
    int begun = 0;  // a checkpoint takes its snapshot at once and clears the dirty flag
    // A hundred steps of 0.009 add up to 0.9 seconds since the first write, just inside the
    // one-second pause, so no tick may begin another.
    for (int change = 0; change < 100; ++change) {
        ugc.project().title = "Change " + std::to_string(change);
        ugc.request_checkpoint();
        now += 0.009;
        test::run_awaitable(io, ugc.on_tick(2 + change));
        io.restart();
        io.poll();
        // A cleared dirty flag means that this tick took a snapshot, so the sum counts the
        // checkpoints begun during the burst.
        begun += !ugc.metadata_dirty();
    }
    EXPECT_EQ(begun, 0);
    EXPECT_EQ(sidecar_title(), "First");
    // The clock is now 1.1 seconds past the first write, so the next tick may write again, and it
    // stores only the latest title.
    now += 0.2;
    test::run_awaitable(io, ugc.on_tick(200));
    EXPECT_TRUE(written("Change 99"));
    EXPECT_FALSE(ugc.metadata_dirty());
    test::run_awaitable(io, ugc.deactivate());
}

}  // namespace
}  // namespace kelvarn::ugc
