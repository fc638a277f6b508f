// Reload announcements of a player reach real ENet clients on 127.0.0.1.

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/tool_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using test::TestClient;
using Bodies = std::vector<std::vector<std::uint8_t>>;

ServerConfig flat_config() {
    ServerConfig config;
    config.default_map = "no-such-map";  // the flat map
    return config;
}

// The WeaponReload bodies `client` (connection `index`) was sent, unframed: those before a
// marker sent after them, as reliable delivery keeps order; however late a busy machine sends
// them, none is still on its way.
Bodies reloads_received(test::LiveServer& live, TestClient& client, std::size_t index) {
    live.call([&] {
        live.server().connections.snapshot().at(index)->send(packets::MapEnded{}.generate());
    });
    const auto marked = [&] {
        for (const auto& packet : client.packets())
            if (packet.id() == packets::MapEnded::id) return true;
        return false;
    };
    // A timeout after 20 seconds records a failure but does not stop the helper, which then
    // returns whatever reloads have arrived.
    EXPECT_TRUE(client.wait_until(marked, std::chrono::seconds(20))) << "marker " << index;
    Bodies bodies;
    for (const auto& packet : client.take_packets()) {
        if (packet.id() == packets::MapEnded::id) break;
        if (packet.id() == packets::WeaponReload::id) bodies.push_back(packet.body);
    }
    return bodies;
}

// Builds the expected body with the packet's own `generate`, so a comparison covers all its bytes.
std::vector<std::uint8_t> reload_bytes(int player_id, int tool, int is_done) {
    packets::WeaponReload packet;
    packet.player_id = player_id;
    packet.tool_id = tool;
    packet.is_done = is_done;
    return packet.generate();
}

// GoogleTest makes a new fixture for each test, so connection positions start again from 0.
class ArmouryLiveTest : public ::testing::Test {
  protected:
    void SetUp() override { live.start(); }

    // Clients must join in the order of their ids, starting from 0, because `id` doubles as the
    // index into the connection snapshot.
    std::shared_ptr<Player> join(TestClient& client, int id, bool in_game) {
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live.port())));
        // The client may see its connection before the server lists it, so this polls until `id` +
        // 1 connections exist, which is 3 for id 2.
        EXPECT_TRUE(test::eventually([&] {
            return live.call([&] { return live.server().connections.size(); }) >= 1u + id;
        }));
        return live.call([&] {
            auto connection = live.server().connections.snapshot().at(id);
            auto player = std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            connection->in_game = in_game;
            live.server().players.add(player);
            return player;
        });
    }

    test::LiveServer live{flat_config()};
};

TEST_F(ArmouryLiveTest, ReloadStartAndCompletionGoToEveryClientInTheGame) {
    TestClient reloader_client, watcher, loading;
    auto reloader = join(reloader_client, 0, true);
    join(watcher, 1, true);
    join(loading, 2, false);
    live.call([&] {
        reloader->apply_class_selection(ClassSelection(retail::CLASS_SOLDIER, {2, 6}));
        reloader->spawn(10.5, 10.5, 59.75);
        // Times far ahead of the loop's own clock, so only these calls move the reload.
        const double start = monotonic_seconds() + 1000.0;
        // Ten shots, one a second, empty the rifle, and the 2.5 s reload then runs from start + 10
        // to start + 12.5. A failed ASSERT here leaves the lambda only; the checks after it still
        // run.
        for (int shot = 0; shot < 10; ++shot) ASSERT_TRUE(reloader->consume_shot(start + shot));
        ASSERT_TRUE(reloader->start_reload(start + 10.0));
        // The start is announced by this call and not by `start_reload`, so a single start packet
        // is expected.
        reloader->_broadcast_reload_state(false);
        // At 12.4 the reload is still running, at 12.5 it completes and is announced, and at 12.6
        // nothing is left to announce: one completion in all.
        reloader->_advance_reload_and_announce(start + 12.4);
        reloader->_advance_reload_and_announce(start + 12.5);
        reloader->_advance_reload_and_announce(start + 12.6);
    });
    const Bodies expected{reload_bytes(0, retail::RIFLE_TOOL, 0),
                          reload_bytes(0, retail::RIFLE_TOOL, 1)};
    EXPECT_EQ(reloads_received(live, reloader_client, 0), expected);
    EXPECT_EQ(reloads_received(live, watcher, 1), expected);
    // The marker reached this client too, so an empty list means that no reload was sent to it,
    // not that its link failed.
    EXPECT_TRUE(reloads_received(live, loading, 2).empty());
}

}  // namespace
}  // namespace kelvarn
