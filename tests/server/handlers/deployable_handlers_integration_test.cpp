// The block sucker's state relay as real clients see it after a real join.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

class LiveDeployables : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start({}, [] {
            register_combat_handlers();
            register_block_handlers();
            register_deployable_handlers();
            register_social_handlers();
        });
    }

    static std::vector<packets::BlockSuckerPacket> relays(const test::TestClient& client) {
        return collected<packets::BlockSuckerPacket>(client);
    }
};

TEST_F(LiveDeployables, BlockSuckerStatesAreRelayedToEveryoneOnceEach) {
    test::TestClient miner_client;
    test::TestClient watcher;
    const int miner = join(miner_client, "Miner", 2);
    join(watcher, "Watcher", 3);
    with_player(miner, [](Player& player) {
        player.class_id = retail::CLASS_MINER;
        player.loadout.push_back(retail::BLOCK_SUCKER_TOOL);
        player.set_tool(retail::BLOCK_SUCKER_TOOL);
    });

    packets::BlockSuckerPacket report;
    report.shooter_id = miner;
    report.loop_count = 1000000;
    for (const int state : {1, 1, 0, 0, 2}) {
        report.state = state;
        miner_client.send_packet(report);
    }
    say(miner_client, miner, "probe");
    ASSERT_TRUE(heard(watcher, miner, "probe"));
    ASSERT_TRUE(heard(miner_client, miner, "probe"));

    for (const auto* client : {&watcher, &miner_client}) {
        const auto seen = relays(*client);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].state, 1);
        EXPECT_EQ(seen[1].state, 0);
        EXPECT_EQ(seen[2].state, 2);
        for (const auto& relay : seen) {
            EXPECT_EQ(relay.shooter_id, miner);
            EXPECT_EQ(relay.shot, 0);
            EXPECT_GT(relay.loop_count, 0);  // the server's tick, not the client's label
            EXPECT_NE(relay.loop_count, 1000000);
        }
    }
}

TEST_F(LiveDeployables, OnlyAnAuthorisedMinerIsRelayed) {
    test::TestClient soldier_client;
    test::TestClient watcher;
    const int soldier = join(soldier_client, "Soldier", 2);
    join(watcher, "Watcher", 3);

    packets::BlockSuckerPacket report;
    report.shooter_id = soldier;
    report.state = 1;
    soldier_client.send_packet(report);
    say(soldier_client, soldier, "probe");
    ASSERT_TRUE(heard(watcher, soldier, "probe"));
    EXPECT_TRUE(relays(watcher).empty());
    EXPECT_TRUE(relays(soldier_client).empty());
}

}  // namespace
}  // namespace kelvarn
