// Terrain and shot packets from real clients after a real join: BlockLiberate off the Map
// Creator is a protocol violation, a dead player's block and shot packets never get past their
// handler, a living builder's line is built and ends its disguise, and the Map Creator owner's
// edits past the editor's pace are counted and repaired.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/packets/tool_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

class LiveTerrain : public test::JoinedClientsTest {
  protected:
    // The terrain, shot, deployable and chat handlers; chat lines serve as probes.
    void start_live(const std::function<void(ServerConfig&)>& adjust = {}) {
        start(adjust, [] {
            register_combat_handlers();
            register_block_handlers();
            register_deployable_handlers();
            register_social_handlers();
        });
    }

    bool solid(int x, int y, int z) {
        return live->call([&] { return live->server().world_manager->get_solid(x, y, z); });
    }

    // The top solid cell of column (256, 256) as the server holds the map.
    int ground() {
        return live->call([&] {
            int z = 0;
            while (z < 239 && !live->server().world_manager->get_solid(256, 256, z)) ++z;
            return z;
        });
    }

    packets::BlockLiberate liberate_ground() {
        packets::BlockLiberate packet;
        packet.x = 256;
        packet.y = 256;
        packet.z = ground();
        return packet;
    }
};

TEST_F(LiveTerrain, BlockLiberateKicksWithTheHackingReason) {
    start_live();
    test::TestClient client;
    const int id = join(client, "Digger");
    auto packet = liberate_ground();
    packet.player_id = id;
    ASSERT_TRUE(solid(256, 256, packet.z));
    client.send_packet(packet);
    ASSERT_TRUE(client.wait_disconnected(milliseconds(5000)));
    EXPECT_EQ(client.disconnect_reason(), retail::ERROR_KICK_HACKING);
    EXPECT_EQ(checks("protocol:block_liberate"), 1u);
    EXPECT_TRUE(solid(256, 256, packet.z));
}

TEST_F(LiveTerrain, BlockLiberateIsOnlyCountedWhenKicksAreOff) {
    start_live([](ServerConfig& config) { config.anticheat.kick_on_protocol_violation = false; });
    test::TestClient client;
    const int id = join(client, "Digger");

    const auto packet = liberate_ground();
    client.send_packet(packet);
    client.send_packet(packet);
    say(client, id, "still here");
    ASSERT_TRUE(heard(client, id, "still here"));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(checks("protocol:block_liberate"), 2u);
    EXPECT_TRUE(solid(256, 256, packet.z));
}

TEST_F(LiveTerrain, ADeadPlayersBlockAndShotPacketsNeverReachAnAuthority) {
    start_live();
    // A capture stops at its first read: one per phase.
    std::optional<test::LogCapture> logs;
    test::TestClient client;
    test::TestClient watcher;
    const int id = join(client, "Ghost");
    join(watcher, "Watcher", 3);
    const int top = ground();
    with_player(id, [](Player& player) {
        player.die();
        player.set_tool(player.weapon);
        player.ammo_clip = 1;  // a reload would otherwise start
    });

    packets::BlockBuild build;
    build.player_id = id;
    build.x = 256;
    build.y = 256;
    build.z = top - 1;
    packets::BlockLine line;
    line.player_id = id;
    line.x1 = line.x2 = 256;
    line.y1 = line.y2 = 257;
    line.z1 = line.z2 = top - 1;
    packets::ShootPacket shot;
    shot.shooter_id = id;
    shot.ori_x = 1.0f;
    packets::WeaponReload reload;
    reload.player_id = id;
    const auto send_all = [&](const std::string& probe) {
        client.send_packet(build);
        client.send_packet(line);
        client.send_packet(shot);
        client.send_packet(reload);
        // The same connection's packets are handled in order: the probe's echo comes after.
        say(client, id, probe);
        ASSERT_TRUE(heard(client, id, probe));
        ASSERT_TRUE(heard(watcher, id, probe));
    };

    logs.emplace();
    send_all("dead");
    EXPECT_EQ(logs->count("shot dropped"), 0u);
    EXPECT_EQ(logs->count("Error handling packet"), 0u);
    EXPECT_EQ(watcher.wait_for_packet(packets::WeaponReload::id, milliseconds(0)), nullptr);
    EXPECT_FALSE(live->call([&] { return live->server().players.get(id)->reloading; }));

    with_player(id, [top](Player& player) {
        player.spawn(256.5, 256.5, top - 3);
        player.set_tool(player.weapon);
        player.ammo_clip = 1;
    });
    logs.emplace();
    send_all("alive");
    // The combat authority refuses a shot claimed from far off its eye.
    EXPECT_TRUE(logs->contains("reason=shot_origin_far"));
    // The reload needs only the player: it starts and every in-game client hears of it.
    const test::ServerPacket* relayed = watcher.wait_for_packet(packets::WeaponReload::id);
    ASSERT_NE(relayed, nullptr);
    const auto state = test::decode<packets::WeaponReload>(*relayed);
    EXPECT_EQ(state.player_id, id);
    EXPECT_EQ(state.is_done, 0);
    EXPECT_NE(client.wait_for_packet(packets::WeaponReload::id), nullptr);
    // The combat authority drops a build from a player holding a gun.
    EXPECT_FALSE(solid(256, 256, top - 1));
}

TEST_F(LiveTerrain, ALivingBuildersLineIsBuiltAndEndsItsDisguise) {
    start_live();
    live->call([] { register_movement_handlers(); });
    test::TestClient client;
    const int id = join(client, "Mason");
    const int top = ground();
    const auto arm = [&] {
        with_player(id, [top](Player& player) {
            player.set_position(256.5, 256.5, top - 2.25);
            player.set_tool(retail::BLOCK_TOOL, true);
            player.blocks = 10;
            player.disguised = true;
        });
    };
    // A frame the server simulates, so that the line's label is reached and it commits.
    const auto send_line = [&](std::int32_t label, int y) {
        packets::ClientData frame;
        frame.loop_count = label;
        frame.player_id = id;
        frame.tool_id = retail::BLOCK_TOOL;
        frame.o_x = 1.0f;
        client.send_packet(frame);
        packets::BlockLine line;
        line.loop_count = label;
        line.player_id = id;
        line.x1 = 258;
        line.x2 = 260;
        line.y1 = line.y2 = y;
        line.z1 = line.z2 = top - 1;
        client.send_packet(line);
    };

    with_player(id, [](Player& player) { player.die(); });
    arm();
    send_line(5, 256);
    say(client, id, "dead");
    ASSERT_TRUE(heard(client, id, "dead"));
    EXPECT_FALSE(solid(258, 256, top - 1));
    EXPECT_TRUE(with_player(id, [](Player& player) { return player.disguised; }));

    with_player(id, [top](Player& player) { player.spawn(256.5, 256.5, top - 3); });
    arm();
    send_line(6, 257);
    ASSERT_NE(client.wait_for_packet(packets::BlockLine::id), nullptr);
    EXPECT_TRUE(solid(258, 257, top - 1));
    EXPECT_TRUE(solid(260, 257, top - 1));
    EXPECT_FALSE(with_player(id, [](Player& player) { return player.disguised; }));
    EXPECT_EQ(with_player(id, [](Player& player) { return player.blocks; }), 7);
}

// The buckets' clock, standing still through a flood.
double standing_clock() {
    return 7000.0;
}

// The Map Creator's owner edits at most a build and a removal a frame; past that pace its builds
// are refused before any work, counted under rate:editor_block, and each refused cell is repaired
// on its screen, where the editor already shows it. Cells out of reach are dropped without a
// repair when their rate admits them, so every repair seen is a rate refusal's.
TEST_F(LiveTerrain, AMapCreatorOwnersEditsPastTheEditorsPaceAreCountedAndRepaired) {
    start_live();
    test::TestClient client;
    const int id = join(client, "Editor");
    live->call([] { set_rate_limit_clock(&standing_clock); });
    struct ClockGuard {
        test::LiveServer* live;
        ~ClockGuard() {
            live->call([] { set_rate_limit_clock(nullptr); });
        }
    } guard{live.get()};
    const int top = ground();
    with_player(id, [top](Player& player) {
        player.set_position(256.5, 256.5, top - 2.25);
        player.set_tool(retail::BLOCK_TOOL, true);
        player.blocks = 1000;
    });
    // The Map Creator runtime from here on; with no editor mode every player is its owner.
    live->call([&] { live->server().config.ugc_runtime = true; });
    client.take_packets();
    // A flood in one instant of the buckets' clock: its refill comes from the ticks alone. It
    // stays within what one tick hands one connection (256 packets), so that it meets the
    // bucket in one tick.
    constexpr int FLOOD = 240;
    packets::ClientData frame;
    frame.loop_count = 10;
    frame.player_id = id;
    frame.tool_id = retail::BLOCK_TOOL;
    client.send_packet(frame);
    std::set<std::array<int, 3>> sent;
    for (int i = 0; i < FLOOD; ++i) {
        packets::BlockBuild build;
        build.loop_count = 10;
        build.player_id = id;
        build.x = 400 + i % 16;
        build.y = 100 + i / 16;
        build.z = top - 1;
        sent.insert({build.x, build.y, build.z});
        client.send_packet(build, {.flush = false});
        if (i % 32 == 31) client.pump(milliseconds(1));
    }
    client.flush();
    say(client, id, "flooded");
    ASSERT_TRUE(heard(client, id, "flooded"));
    // Two frames' edits for each frame of the frame bucket's burst pass at once.
    const std::uint64_t refused = checks("rate:editor_block");
    EXPECT_GT(refused, 0u);
    EXPECT_LE(refused, static_cast<std::uint64_t>(FLOOD - EDITOR_EDIT_BURST));
    const auto repaired = [&] {
        std::set<std::array<int, 3>> cells;
        for (const auto& packet : client.packets()) {
            if (packet.id() != packets::Damage::id) continue;
            const auto damage = test::decode<packets::Damage>(packet);
            const std::array<int, 3> cell{static_cast<int>(damage.position[0]),
                                          static_cast<int>(damage.position[1]),
                                          static_cast<int>(damage.position[2])};
            if (sent.contains(cell)) cells.insert(cell);
        }
        return cells;
    };
    EXPECT_TRUE(
        client.wait_until([&] { return repaired().size() >= refused; }, milliseconds(10000)));
    client.pump(milliseconds(200));
    EXPECT_EQ(repaired().size(), refused);
    for (const auto& cell : sent) EXPECT_FALSE(solid(cell[0], cell[1], cell[2]));
}

}  // namespace
}  // namespace kelvarn
