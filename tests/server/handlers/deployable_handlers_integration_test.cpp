// The block sucker and the flare block as real clients see them after a real join.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

// The tests share one way of waiting: the acting client sends its packets and then a chat line,
// "probe". Packets of one client are handled in order, so once another client hears the probe, the
// earlier packets have been dealt with and their relays have arrived. Only then can a test count
// relays or claim that none was sent.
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

    // Joins `actor` as `name` on the first team and `watcher` on the second, and stands the
    // actor on the ground at the centre of the map with 30 blocks; the actor's id.
    int join_standing(test::TestClient& actor, const std::string& name, test::TestClient& watcher) {
        const int id = join(actor, name, 2);
        join(watcher, "Watcher", 3);
        with_player(id, [](Player& player) {
            // The middle of cell 256 on both axes, so flooring the position gives 256 without
            // rounding trouble. The height is 2.25 above the ground layer because z grows
            // downward.
            player.set_position(256.5, 256.5, GROUND - 2.25);
            player.blocks = 30;
        });
        return id;
    }

    // Joins `miner` as "Miner" on the first team, holding the block sucker as a Miner, and
    // `watcher` on the second; the miner's id.
    int join_miner(test::TestClient& miner, test::TestClient& watcher) {
        const int id = join(miner, "Miner", 2);
        join(watcher, "Watcher", 3);
        with_player(id, [](Player& player) {
            player.class_id = retail::CLASS_MINER;
            player.loadout.push_back(retail::BLOCK_SUCKER_TOOL);
            player.set_tool(retail::BLOCK_SUCKER_TOOL);
        });
        return id;
    }

    static constexpr int GROUND = test::JoinedClientsMap::GROUND_Z;
};

// A report is passed on only when its state differs from the last one, and the sender receives the
// relay too.
TEST_F(LiveDeployables, BlockSuckerStatesAreRelayedToEveryoneOnceEach) {
    test::TestClient miner_client;
    test::TestClient watcher;
    const int miner = join_miner(miner_client, watcher);

    packets::BlockSuckerPacket report;
    report.shooter_id = miner;
    // Far above any tick the server reaches during the test, so a label copied into the relay
    // would be noticed.
    report.loop_count = 1000000;
    // Five reports make three relays: the second 1 and the second 0 repeat the state before them,
    // which leaves 1, 0, 2.
    for (const int state : {1, 1, 0, 0, 2}) {
        report.state = state;
        miner_client.send_packet(report);
    }
    say(miner_client, miner, "probe");
    ASSERT_TRUE(heard(watcher, miner, "probe"));
    ASSERT_TRUE(heard(miner_client, miner, "probe"));

    // The size is asserted before the elements are read, since a missing relay would otherwise
    // mean indexing past the end.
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

// The start and the shot are sent back to back with the same loop label, so hardly any warm-up has
// passed when the shot is handled. The evidence is the log line, not the map.
TEST_F(LiveDeployables, AnEarlySuckerShotIsReportedWithItsElapsedAndRequiredSeconds) {
    test::TestClient miner_client;
    test::TestClient watcher;
    const int miner = join_miner(miner_client, watcher);
    test::LogCapture logs;
    packets::BlockSuckerPacket report;
    report.shooter_id = miner;
    report.loop_count = 1000;
    report.state = 1;
    miner_client.send_packet(report);
    report.state = 2;
    report.shot = 1;
    miner_client.send_packet(report);
    say(miner_client, miner, "probe");
    ASSERT_TRUE(heard(watcher, miner, "probe"));

    // The elapsed time depends on the run, so the pattern accepts a whole number or a decimal
    // there and fixes everything else, including the first count and the required 1 second.
    const std::regex line("anticheat block_sucker_warmup player=" + std::to_string(miner) +
                          " name='Miner' count=1 elapsed=[0-9]+(\\.[0-9]+)? required=1$");
    const auto& lines = logs.lines();
    // Exactly one line must match: none would mean the early shot went unnoticed, two that it was
    // reported twice.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_search(l, line); }),
              1)
        << testing::PrintToString(lines);
}

// Follows one shot through all its effects: the relay, the damage packet that removes the block,
// the cell in the server's map and the block paid to the miner.
TEST_F(LiveDeployables, AWarmSuckerShotRemovesTheBlockItAimsAtAndPaysOneBlock) {
    test::TestClient miner_client;
    test::TestClient watcher;
    const int miner = join_standing(miner_client, "Miner", watcher);
    // Takes the target from the player's real eye. Looking straight down keeps x and y, so the
    // cell is the eye's own column at GROUND, the first solid layer below.
    const std::array<int, 3> cell = with_player(miner, [](Player& player) {
        player.class_id = retail::CLASS_MINER;
        player.loadout.push_back(retail::BLOCK_SUCKER_TOOL);
        player.set_tool(retail::BLOCK_SUCKER_TOOL);
        player.set_orientation_vector(0.0, 0.0, 1.0);  // straight down
        // Replaces the 30 blocks given on joining, so that the one block earned shows as 6 at the
        // end.
        player.blocks = 5;
        const auto eye = player.eye();
        return std::array<int, 3>{static_cast<int>(std::floor(eye[0])),
                                  static_cast<int>(std::floor(eye[1])), GROUND};
    });
    // The cell must be solid beforehand, or finding it empty after the shot would prove nothing.
    ASSERT_TRUE(live->call(
        [&] { return live->server().world_manager->get_solid(cell[0], cell[1], cell[2]); }));

    packets::BlockSuckerPacket report;
    report.shooter_id = miner;
    report.state = 1;
    report.loop_count = 1000;
    miner_client.send_packet(report);
    // The warm-up starts when the server handles this report, which its relay shows; a report
    // handled late would otherwise share a drain with the shot and leave no wall time between.
    ASSERT_TRUE(watcher.wait_until([&] {
        for (const auto& relay : relays(watcher))
            if (relay.state == 1) return true;
        return false;
    }));
    // Warmed up by the client's frames: 58 labels on and a quarter second of wall time.
    std::this_thread::sleep_for(milliseconds(300));
    report.state = 2;
    report.shot = 1;
    // 58 labels after the report that began the warm-up at 1000. The labels and the pause above
    // are both needed: neither the client's count nor the wall time is enough alone.
    report.loop_count = 1058;
    miner_client.send_packet(report);
    say(miner_client, miner, "probe");
    ASSERT_TRUE(heard(watcher, miner, "probe"));

    const auto shots = relays(watcher);
    ASSERT_FALSE(shots.empty());
    EXPECT_EQ(shots.back().shot, 1);
    std::vector<packets::Damage> removals;
    // Other damage may reach the watcher as well, so only packets of the block sucker's own type
    // are kept before they are counted.
    for (const auto& damage : collected<packets::Damage>(watcher)) {
        if (damage.type == retail::BLOCK_SUCKER_DAMAGE) removals.push_back(damage);
    }
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].player_id, miner);
    EXPECT_EQ(removals[0].causer_id, miner);
    // The packet carries a position inside the block; flooring each axis turns it back into the
    // cell aimed at.
    for (std::size_t axis = 0; axis < 3; ++axis)
        EXPECT_EQ(static_cast<int>(std::floor(removals[0].position[axis])), cell[axis]);
    EXPECT_FALSE(live->call(
        [&] { return live->server().world_manager->get_solid(cell[0], cell[1], cell[2]); }));
    EXPECT_EQ(with_player(miner, [](Player& player) { return player.blocks; }), 6);
}

TEST_F(LiveDeployables, FlareBlocksNeedAPathToTerrainAndAreAnnouncedToEveryone) {
    test::TestClient placer_client;
    test::TestClient watcher;
    const int placer = join_standing(placer_client, "Flarer", watcher);
    with_player(placer, [](Player& player) {
        player.loadout.push_back(retail::FLAREBLOCK_TOOL);
        player.set_tool(retail::FLAREBLOCK_TOOL);
        // Three distinct bytes, so the check on the announced colour also catches a swapped order:
        // 0x123456 must arrive as 0x12, 0x34, 0x56.
        player.block_color = 0x123456;
    });

    struct FlareCase {
        const char* label;
        std::array<int, 3> cell;
        bool placed;
    };
    // The order of the rows matters. The third flare, at GROUND - 2, has only the first one below
    // it, and the fourth repeats the first one's cell; moved ahead of the first row, each would
    // get a different answer.
    const FlareCase cases[] = {
        {"on the ground", {259, 256, GROUND - 1}, true},
        {"floating in the air", {259, 252, GROUND - 8}, false},
        {"held up by the first flare", {259, 256, GROUND - 2}, true},
        {"on a cell a flare already holds", {259, 256, GROUND - 1}, false},
    };
    std::int32_t loop = 2000;
    for (const auto& c : cases) {
        packets::PlaceFlareBlock packet;
        // The label is raised before it is assigned, so the packets carry 2030, 2060, 2090 and
        // 2120.
        packet.loop_count = loop += 30;
        packet.x = c.cell[0];
        packet.y = c.cell[1];
        packet.z = c.cell[2];
        placer_client.send_packet(packet);
    }
    say(placer_client, placer, "probe");
    ASSERT_TRUE(heard(watcher, placer, "probe"));
    ASSERT_TRUE(heard(placer_client, placer, "probe"));

    for (const auto* client : {&watcher, &placer_client}) {
        std::vector<packets::Entity> flares;
        for (const auto& create : collected<packets::CreateEntity>(*client)) {
            if (create.entity.type == retail::FLARE_BLOCK) flares.push_back(create.entity);
        }
        // Counts the accepted rows only, which pairs them with the announcements in sending order:
        // the first flare belongs to row one and the second to row three.
        std::size_t seen = 0;
        for (const auto& c : cases) {
            if (!c.placed) continue;
            ASSERT_LT(seen, flares.size()) << c.label;
            const packets::Entity& flare = flares[seen++];
            EXPECT_EQ(flare.pos_x, c.cell[0]) << c.label;
            EXPECT_EQ(flare.pos_y, c.cell[1]) << c.label;
            EXPECT_EQ(flare.pos_z, c.cell[2]) << c.label;
            EXPECT_EQ(flare.player_id, placer) << c.label;
            EXPECT_EQ(flare.state, 2) << c.label;  // the placer's wire team
            EXPECT_EQ(flare.color, (std::array<std::uint8_t, 3>{0x12, 0x34, 0x56})) << c.label;
        }
        // Both accepted flares have been matched by now, so a larger list would mean that a
        // refused one was announced too.
        EXPECT_EQ(flares.size(), seen);
    }
    // Ten blocks for each flare placed; the terrain itself is untouched.
    EXPECT_EQ(with_player(placer, [](Player& player) { return player.blocks; }), 10);
    // A flare holds its cell and supports another flare, yet the map does not count the cell as
    // solid.
    EXPECT_FALSE(
        live->call([&] { return live->server().world_manager->get_solid(259, 256, GROUND - 1); }));
}

// The soldier reports under his own id but was given neither the Miner class nor the block sucker,
// and the report goes no further, not even back to him. Hearing the probe first shows that the
// watcher's empty list is a refusal and not a relay still on its way.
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
