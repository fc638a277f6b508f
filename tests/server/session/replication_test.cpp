// ReplicationService on a real server object with peerless connections: the snapshot builder,
// the broadcast cadence, the observer spacing and ordered-part barrier, the owner-row policy and
// the delivery forms. What each broadcast hands to the connections shows in the server's world
// counters (replication counts every packet it sends) and in the delivery state it keeps on
// each connection.

#include "server/session/replication_service.h"

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using packets::Bytes;

// Length of a part with 23 player rows: a 7-byte header, 56 bytes a row and a 4-byte tail without
// entities, 1299 bytes in all. The byte counters below are checked against sums of this shape.
constexpr std::uint64_t FIRST_PART_23 = 7 + 23 * 56 + 4;
// One row in the same layout: 7 + 56 + 4.
constexpr std::uint64_t OWNER_PACKET = 67;

// Each test gets its own server, so the counters start at zero and the totals below cover that
// test alone. Time moves only through at(), and player state changes only where a test or the
// broadcast writes it.
class Replication : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<KelvarnServer>(io.get_executor(), ServerConfig{});
    }

    // A human on an in-game connection without a peer, alive, that applied input label
    // `applied` (none: it applied nothing yet).
    PlayerPtr human(int id, std::optional<std::int64_t> applied = 100) {
        // The player gets a raw pointer only, so the connection outlives this function through its
        // entry in server->connections.
        auto connection = std::make_shared<Connection>(*server, nullptr);
        auto player = std::make_shared<Player>(id, "human" + std::to_string(id), retail::TEAM1,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        connection->in_game = true;
        server->connections.add(connection);
        server->players.add(player);
        player->spawn(100.0 + id, 100.0, 50.0);
        player->last_applied_input_loop = applied;
        return player;
    }

    // A bot has no connection: it receives nothing and only adds a row to what the others observe.
    PlayerPtr bot(int id) {
        auto player = std::make_shared<Player>(id, "bot" + std::to_string(id), retail::TEAM2,
                                               retail::RIFLE_TOOL, nullptr);
        player->is_bot = true;
        server->players.add(player);
        player->spawn(200.0 + id, 100.0, 50.0);
        return player;
    }

    // Sets the loop and runs the broadcast step alone, without the rest of a server tick. Loops
    // may therefore be skipped, as from 2 to 132, or started over.
    void at(std::int64_t loop) {
        server->loop_count = loop;
        server->_broadcast_world_updates();
    }

    ReplicationService& service() { return *server->replication; }
    RuntimeMetrics& metrics() { return *server->metrics; }
    std::uint64_t sends() const { return server->metrics->world_sends; }
    // Counts snapshots built, not packets: one snapshot cut into two observer parts and an owner
    // row is one serialization and three sends.
    std::uint64_t serializations() const { return server->metrics->world_serializations; }

    // Declared before the server so that it is destroyed after it, since the server is built on
    // its executor.
    asio::io_context io;
    std::unique_ptr<KelvarnServer> server;
};

std::vector<int> row_ids(const packets::WorldUpdate& packet) {
    std::vector<int> ids;
    for (const auto& row : packet.players) ids.push_back(row.player_id);
    return ids;
}

// --- the builder ----------------------------------------------------------------------------

TEST_F(Replication, BuildsLivePlayersInRosterOrder) {
    // A braced list is evaluated left to right, so 3 enters the roster before 5. Both need the
    // rifle in the loadout as well as in hand, or their tool would go out as 255.
    for (const PlayerPtr& armed : {human(3), bot(5)}) {
        armed->loadout = {retail::RIFLE_TOOL};
        armed->tool = retail::RIFLE_TOOL;
    }
    // Two ways to have no row: player 1 has spawned and died, player 7 is in the roster but never
    // spawned.
    bot(1)->die();
    auto unspawned =
        std::make_shared<Player>(7, "late", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    server->players.add(unspawned);
    server->loop_count = 40;

    const auto all = server->build_world_update_packet();
    EXPECT_EQ(all.loop_count, 40);
    EXPECT_EQ(row_ids(all), (std::vector<int>{3, 5}));
    EXPECT_EQ(all.players[0].tool, retail::RIFLE_TOOL);
    EXPECT_TRUE(all.entities.empty());
    EXPECT_TRUE(all.rocket_turrets.empty());
    // The first argument leaves one player out, the second replaces the loop in the header, with
    // negative values raised to 0.
    EXPECT_EQ(row_ids(server->build_world_update_packet(5)), (std::vector<int>{3}));
    EXPECT_EQ(server->build_world_update_packet(std::nullopt, 77).loop_count, 77);
    EXPECT_EQ(server->build_world_update_packet(std::nullopt, -5).loop_count, 0);

    // The third argument names the player whose tool is blanked to 255. The row stays in, and the
    // other rows keep their tools.
    const auto local = server->build_world_update_packet(std::nullopt, std::nullopt, 3);
    EXPECT_EQ(local.players[0].tool, 255);
    EXPECT_EQ(local.players[1].tool, retail::RIFLE_TOOL);

    // The bytes are the packet's.
    EXPECT_EQ(server->build_world_update_data(5), server->build_world_update_packet(5).generate());
}

TEST_F(Replication, RowValuesComeFromThePlayer) {
    PlayerPtr p = human(2);
    // The row's pong is this stored stamp, not the player's applied label, which is 100 here.
    p->wu_ack_loop = 321;
    p->health = 64;
    p->input.up = true;
    p->input.sprint = true;
    p->pickup_id = 4;
    const auto row = server->build_world_update_packet().players.at(0);
    EXPECT_EQ(row.player_id, 2);
    EXPECT_FLOAT_EQ(row.position[0], static_cast<float>(p->x));
    EXPECT_FLOAT_EQ(row.position[2], static_cast<float>(p->z));
    EXPECT_EQ(row.pong, 321);
    EXPECT_EQ(row.health, 64);
    // Forward is bit 1 and sprint is bit 128, so the byte is 129.
    EXPECT_EQ(row.input_flags, 1 | 128);
    EXPECT_EQ(row.pickup_id, 4);
    EXPECT_EQ(row.ping, 0);  // no peer, no measurement
    EXPECT_FLOAT_EQ(row.trailing, 0.0f);
}

TEST_F(Replication, ToolOutsideTheLoadoutIsHiddenWithItsWeaponBits) {
    PlayerPtr p = human(1);
    p->loadout = {retail::RIFLE_TOOL};
    // Every source of an action flag is switched on, so the first row must show all eight bits and
    // the second shows which of them depend on the tool.
    p->input.primary_fire = true;
    p->input.secondary_fire = true;
    p->input.can_display_weapon = true;
    p->input.zoom = true;
    p->input.is_weapon_deployed = true;
    p->jetpack_active = true;
    p->jetpack_id = 67;  // the second pack adds bit 8
    p->on_fire = true;

    p->tool = retail::RIFLE_TOOL;
    const auto held = server->build_world_update_packet().players.at(0);
    EXPECT_EQ(held.tool, retail::RIFLE_TOOL);
    EXPECT_EQ(held.action_flags, 255);

    p->tool = retail::SMG_TOOL;
    const auto foreign = server->build_world_update_packet().players.at(0);
    EXPECT_EQ(foreign.tool, 255);
    // 44 is left of 255. The five bits that fell, 211 together, belong to the two fire buttons,
    // weapon display, zoom and deployment.
    EXPECT_EQ(foreign.action_flags, 4 | 8 | 32);  // jetpack, second pack, on fire

    // A machine gun the player is not proven to be mounted on counts as foreign too.
    p->tool = retail::MG_TOOL;
    // With the gun in the loadout, the loadout check alone would let it through, so the 255 below
    // comes from the mount rule.
    p->loadout.push_back(retail::MG_TOOL);
    const auto gun = server->build_world_update_packet().players.at(0);
    EXPECT_EQ(gun.tool, 255);
}

// The ids arrive out of order and include both ends, 0 and 255. Iteration must still be ascending,
// and removing one id must not disturb the value found under another.
TEST(OwnerRowIdMap, KeepsEveryIdApartWhateverTheOrderOfArrivalAndDeparture) {
    PlayerIdMap<std::int64_t> map;
    const int ids[] = {7, 0, 200, 3, 255, 1};
    for (const int id : ids) map[id] = id * 10;
    map[3] = 31;  // a second write replaces
    ASSERT_EQ(map.size(), 6u);
    std::vector<int> order;
    for (const auto& [id, value] : map) order.push_back(id);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 7, 200, 255}));
    EXPECT_EQ(map.erase(7), 1u);
    EXPECT_EQ(map.erase(7), 0u);
    EXPECT_EQ(map.erase(42), 0u);
    // Each remaining id is looked up after 7 has gone, by contains, at and find, which must agree.
    // The removed id must fail in all three, with at() throwing.
    for (const int id : ids) {
        SCOPED_TRACE(id);
        if (id == 7) {
            EXPECT_FALSE(map.contains(id));
            EXPECT_EQ(map.find(id), map.end());
            EXPECT_THROW(static_cast<void>(map.at(id)), std::out_of_range);
            continue;
        }
        ASSERT_TRUE(map.contains(id));
        EXPECT_EQ(map.at(id), id == 3 ? 31 : id * 10);
        EXPECT_EQ(map.find(id)->second, map.at(id));
    }
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(ReplicationPing, BotsKeepOneDriftingPingAndHumansShowTheirRoundTrip) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    for (int id = 0; id < 40; ++id) {
        Player bot(id, "bot" + std::to_string(id), retail::TEAM1, retail::RIFLE_TOOL, nullptr);
        bot.is_bot = true;
        std::set<int> seen;
        // 3600 ticks cover 30 buckets of 120. A step of 7 lands at varying offsets inside them, so
        // a ping that moved within a bucket would show.
        for (std::int64_t loop = 0; loop < 120 * 30; loop += 7) {
            const int ping = bot_ping_ms(bot, loop);
            // Fixed for the 120 ticks of one bucket.
            EXPECT_EQ(ping, bot_ping_ms(bot, (loop / 120) * 120)) << id << " " << loop;
            EXPECT_GE(ping, 21);
            EXPECT_LE(ping, 75);
            seen.insert(ping);
        }
        // The range of 21 to 75 holds for the bots together; a single bot may wander by at most 6
        // ms over the whole run.
        EXPECT_LE(*seen.rbegin() - *seen.begin(), 6) << id;
        EXPECT_EQ(wire_ping_ms(bot, 500), bot_ping_ms(bot, 500));
        // Loops below zero give the ping of loop 0.
        EXPECT_EQ(bot_ping_ms(bot, -50), bot_ping_ms(bot, 0));
    }

    struct Case {
        std::uint32_t rtt;
        int ping;
    };
    // The round trip passes through unchanged up to 999 and is capped there, so 1500 shows as 999.
    for (const Case c : {Case{0, 0}, Case{1500, 999}, Case{999, 999}, Case{37, 37}}) {
        ENetPeer peer{};  // a peer that was never connected: it refuses every send
        peer.roundTripTime = c.rtt;
        Connection connection(server, &peer);
        Player human(1, "human", retail::TEAM1, retail::RIFLE_TOOL, &connection);
        EXPECT_EQ(human_ping_ms(human), c.ping) << c.rtt;
        EXPECT_EQ(wire_ping_ms(human, 0), c.ping);
    }
    Player lone(2, "lone", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    // Without a connection there is nothing to measure, and the ping is 0 instead of a failure.
    EXPECT_EQ(human_ping_ms(lone), 0);
}

// --- cadence --------------------------------------------------------------------------------

TEST_F(Replication, BroadcastsOnEvenLoopsAndTheFirstWaitsForOne) {
    human(0);
    at(3);
    // With no bucket recorded yet, an odd loop does not start the cadence; the first broadcast
    // waits for a multiple of the interval.
    EXPECT_EQ(serializations(), 0u);
    EXPECT_FALSE(service()._last_broadcast_bucket);
    for (std::int64_t loop = 4; loop <= 9; ++loop) at(loop);
    EXPECT_EQ(serializations(), 3u);  // 4, 6, 8
    // The bucket is the loop divided by the interval: 8 / 2 and 9 / 2 are both 4, so 9 sends
    // nothing more.
    EXPECT_EQ(service()._last_broadcast_bucket, 4);

    // A skipped bucket broadcasts at the next loop past it, even or not.
    at(11);
    // Loop 10 never ran, so 11 serves bucket 5 in its place. Loop 12 opens bucket 6 and is due at
    // once, only one tick later.
    EXPECT_EQ(serializations(), 4u);
    at(12);
    EXPECT_EQ(serializations(), 5u);
}

TEST_F(Replication, IntervalIsReadAtEveryBroadcast) {
    human(0);
    server->config.worldupdate_broadcast_interval = 3;
    for (std::int64_t loop = 1; loop <= 12; ++loop) at(loop);
    EXPECT_EQ(serializations(), 4u);                    // 3, 6, 9, 12
    server->config.worldupdate_broadcast_interval = 0;  // at least 1
    // At interval 1 each loop is its own bucket, so 13 and 14 both broadcast.
    at(13);
    at(14);
    EXPECT_EQ(serializations(), 6u);
}

TEST_F(Replication, NothingWithoutConnectionsOrWhenSwitchedOff) {
    // A lone bot leaves nobody to send to, and the cadence does not start: no bucket is recorded,
    // although loop 2 would be due.
    bot(1);
    at(2);
    EXPECT_FALSE(server->replication && service()._last_broadcast_bucket);

    PlayerPtr p = human(0);
    server->config.broadcast_world_updates = false;
    p->jetpack_active = true;  // not even the urgent row goes
    for (std::int64_t loop = 2; loop <= 5; ++loop) at(loop);
    EXPECT_EQ(serializations(), 0u);
    EXPECT_EQ(sends(), 0u);
}

TEST_F(Replication, BroadcastStampsEveryPlayersPong) {
    PlayerPtr moving = human(0, 50);
    PlayerPtr idle = human(1, std::nullopt);
    PlayerPtr b = bot(2);
    idle->wu_ack_loop = 9;
    server->config.worldupdate_loop_offset = 3;
    at(20);
    // The stamp is the applied label plus the offset, 50 + 3. A bot has no label and takes the
    // loop itself, 20, without the offset.
    EXPECT_EQ(moving->wu_ack_loop, 53);
    EXPECT_EQ(idle->wu_ack_loop, 9);  // kept without an applied frame
    EXPECT_EQ(b->wu_ack_loop, 20);
    server->config.worldupdate_loop_offset = -100;
    at(22);
    // 50 - 100 would be negative, and the stamp stops at 0.
    EXPECT_EQ(moving->wu_ack_loop, 0);
    // Between broadcasts nothing is stamped.
    moving->last_applied_input_loop = 60;
    at(23);
    EXPECT_EQ(moving->wu_ack_loop, 0);
}

// --- split delivery ---------------------------------------------------------------------

TEST_F(Replication, ObserverOfThirtyGetsTwoPartsAndItsOwnerRow) {
    PlayerPtr observer = human(0);
    for (int id = 1; id <= 30; ++id) bot(id);
    at(2);
    EXPECT_EQ(serializations(), 1u);
    // The thirty rows, without the observer's own, are cut as 23 and 7, and the owner row makes
    // the third packet.
    EXPECT_EQ(sends(), 3u);
    // 1299 + 403 + 67 = 1769 bytes.
    EXPECT_EQ(metrics().world_bytes, FIRST_PART_23 + (7 + 7 * 56 + 4) + OWNER_PACKET);
    EXPECT_EQ(observer->connection->_wu_observer_loop, 2);
    EXPECT_FALSE(observer->connection->_wu_observer_sequenced);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 2);
    // Sending an owner row also records an anchor on the player: the label stamped into the row
    // and the tick at which it was queued.
    ASSERT_FALSE(observer->_owner_anchor_history.empty());
    EXPECT_EQ(observer->_owner_anchor_history.back().stamp, 100);
    EXPECT_EQ(observer->_owner_anchor_history.back().queued_server_tick, 2);
}

TEST_F(Replication, HeldPlayerRowsStayOutUntilTheHoldLapses) {
    PlayerPtr observer = human(0, std::nullopt);  // no owner row: only observer parts count
    for (int id = 1; id <= 30; ++id) bot(id);
    Connection& c = *observer->connection;
    // The CreatePlayer of player 5 is not acknowledged yet; its hold lapses after tick 130.
    c.hold_snapshot_row(SnapshotRowKey::player_row(5), 1, 130);
    at(2);
    // With row 5 out, 29 rows remain, cut as 23 and 6: 1299 + 347 bytes.
    EXPECT_EQ(metrics().world_bytes, FIRST_PART_23 + (7 + 6 * 56 + 4));
    // Tick 132 is past 130, so all thirty rows go out again, and the broadcast also removes the
    // lapsed hold from the connection.
    at(132);
    EXPECT_EQ(metrics().world_bytes, 2 * FIRST_PART_23 + (7 + 6 * 56 + 4) + (7 + 7 * 56 + 4));
    EXPECT_TRUE(c.snapshot_row_holds.empty());
}

TEST_F(Replication, ConnectionsStillLoadingGetNothing) {
    PlayerPtr loading = human(0);
    loading->connection->in_game = false;
    bot(1);
    at(2);
    // The snapshot is built whether or not a connection can take it; in_game decides only the
    // sending. No observer loop is recorded, so the first part after loading has no earlier one to
    // be spaced from.
    EXPECT_EQ(serializations(), 1u);
    EXPECT_EQ(sends(), 0u);
    EXPECT_FALSE(loading->connection->_wu_observer_loop);
}

TEST_F(Replication, ReorderedInputWidensTheObserverSpacing) {
    PlayerPtr p = human(0, std::nullopt);
    bot(1);
    Connection& c = *p->connection;
    p->_input_reorder_events.push_back({0, 2});  // a frame two labels late
    std::vector<std::int64_t> observed;
    for (std::int64_t loop = 2; loop <= 14; loop += 2) {
        at(loop);
        // _wu_observer_loop keeps the loop of the last observer part, so it equals the current
        // loop only if one was sent now. The spread of 2 doubles the spacing from 2 ticks to 4.
        if (c._wu_observer_loop == loop) observed.push_back(loop);
    }
    EXPECT_EQ(observed, (std::vector<std::int64_t>{2, 6, 10, 14}));
    EXPECT_FALSE(c._wu_observer_sequenced);

    server->config.worldupdate_reorder_guard = false;
    // With the guard off, the recorded reorder event no longer counts, and 16 follows 14 at the
    // plain interval.
    at(16);
    EXPECT_EQ(c._wu_observer_loop, 16);
}

TEST_F(Replication, OrderedPartsWaitForOlderReliablePacketsBeforeUnsequencedResume) {
    PlayerPtr p = human(0, std::nullopt);
    bot(1);
    Connection& c = *p->connection;
    at(2);
    ASSERT_EQ(c._wu_observer_loop, 2);

    // A spread of 6 frames: ordered parts, the first 7 ticks after the previous part.
    p->_input_reorder_events.push_back({2, 6});
    c.reliable_send_index = 5;
    // This entry must stay outstanding through loop 16, because the wait checked there rests on
    // it.
    c._reliable_unacked.insert(5, 2 + RELIABLE_TRACK_TIMEOUT_TICKS);
    // These loops are 2, 4 and 6 ticks after the part of loop 2, short of the 7 required. Loop 10
    // is the first broadcast far enough away, at 8 ticks.
    for (std::int64_t loop : {4, 6, 8}) {
        at(loop);
        EXPECT_EQ(c._wu_observer_loop, 2) << loop;
    }
    at(10);
    EXPECT_EQ(c._wu_observer_loop, 10);
    EXPECT_TRUE(c._wu_observer_sequenced);
    // The barrier is the number of the newest reliable packet sent when the ordered part went out.
    // Only numbers up to it can delay that part.
    EXPECT_EQ(c._wu_ordered_barrier, 5);
    at(12);  // once ordered, at every broadcast
    EXPECT_EQ(c._wu_observer_loop, 12);

    // The spread falls: no unsequenced part while packet 5 may hold the ordered one back, and
    // a later reliable packet (number 6) does not count.
    p->_input_reorder_events.clear();
    c._reliable_unacked.insert(6, 14 + RELIABLE_TRACK_TIMEOUT_TICKS);
    c.reliable_send_index = 6;
    at(14);
    at(16);
    EXPECT_EQ(c._wu_observer_loop, 12);
    EXPECT_TRUE(c._wu_observer_sequenced);
    // Packet 6 is still outstanding here, yet 18 goes out unsequenced, since 6 is above the
    // barrier of 5.
    c._reliable_unacked.erase(5);  // acknowledged
    at(18);
    EXPECT_EQ(c._wu_observer_loop, 18);
    EXPECT_FALSE(c._wu_observer_sequenced);
}

// --- owner rows -----------------------------------------------------------------------------

TEST_F(Replication, OwnerRowNeedsARealAppliedFrame) {
    PlayerPtr fresh = human(0, std::nullopt);
    PlayerPtr refilled = human(1, 40);
    // Player 1 has a label, but it comes from a synthesized frame, which an ordinary owner row
    // refuses just like a missing one.
    refilled->last_applied_input_synthesized = true;
    at(2);
    // Each observes the other: two parts, no owner row.
    EXPECT_EQ(sends(), 2u);
    EXPECT_TRUE(service().owner_rows._last_self_row_loop.empty());
    EXPECT_FALSE(fresh->connection->_wu_observer_sequenced);

    refilled->last_applied_input_synthesized = false;
    at(4);
    // Two observer parts again, plus the owner row of player 1: 2 + 3 = 5.
    EXPECT_EQ(sends(), 5u);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(1), 4);
}

TEST_F(Replication, OwnerCadenceOnTheGroundAndInTheAir) {
    PlayerPtr retail_client = human(0);
    PlayerPtr capable = human(1);
    capable->connection->flight_profile_capable = true;
    auto rows_at = [&](int id) {
        std::vector<std::int64_t> loops;
        for (std::int64_t loop = 2; loop <= 14; loop += 2) {
            at(loop);
            // A row counts for the loop only if the policy stamped that loop. The contains check
            // comes first because at() throws for a player without an entry.
            auto& last = service().owner_rows._last_self_row_loop;
            if (last.contains(id) && last.at(id) == loop) loops.push_back(loop);
        }
        return loops;
    };
    EXPECT_EQ(rows_at(1), (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12, 14}));

    // Forgetting both players makes their next row due at once. The loop and the bucket are set
    // back too, so that loops 2 to 14 can run a second time, now in the air.
    service().owner_rows.forget_player(0);
    service().owner_rows.forget_player(1);
    retail_client->airborne = true;
    capable->airborne = true;
    server->loop_count = 0;
    service()._last_broadcast_bucket.reset();
    std::vector<std::int64_t> capable_rows;
    std::vector<std::int64_t> retail_rows;
    for (std::int64_t loop = 2; loop <= 14; loop += 2) {
        at(loop);
        const auto& last = service().owner_rows._last_self_row_loop;
        if (last.at(1) == loop) capable_rows.push_back(loop);
        if (last.at(0) == loop) retail_rows.push_back(loop);
    }
    // In the air a capable client gets a row every 6 ticks, while the retail client stays at each
    // broadcast. No launch label is set, so no jump hold plays a part.
    EXPECT_EQ(capable_rows, (std::vector<std::int64_t>{2, 8, 14}));
    EXPECT_EQ(retail_rows, (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12, 14}));

    // The ground interval never drops below the broadcast interval.
    server->config.worldupdate_self_row_interval = 4;
    retail_client->airborne = false;
    at(16);
    // Only 2 ticks have passed since the row of 14, and the interval is now 4. Loop 18 reaches it,
    // and 20 is again too early.
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 14);
    at(18);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 18);
    at(20);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 18);
}

TEST_F(Replication, RetailJumpHoldsTheNextRowsForItsWindow) {
    PlayerPtr p = human(0, 100);
    p->airborne = true;
    p->last_retail_jump_loop = 100;
    // The row of the launch itself goes out and opens the window; only the rows after it are held.
    at(2);
    // No round trip measured: through = 100 + 0 + 3, expiry = 2 + max(15, 6).
    EXPECT_EQ(service().owner_rows._retail_jump_recovery.at(0), (RetailJumpRecovery{100, 103, 17}));
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 2);

    p->last_applied_input_loop = 102;
    // Labels 102 and 103 lie inside the window, whose end of 103 is included. The expiry of 17 is
    // still ahead at loop 8, so it is label 104 that ends the hold.
    at(4);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 2);  // held
    p->last_applied_input_loop = 103;
    at(6);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 2);
    p->last_applied_input_loop = 104;  // past the window: the airborne cadence resumes
    at(8);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 8);
    // The same launch is handled once.
    EXPECT_EQ(service().owner_rows._retail_jump_recovery.at(0), (RetailJumpRecovery{100, 103, 17}));

    // A later launch opens a window that its expiry ends even while labels stay inside it.
    p->last_retail_jump_loop = 104;
    p->last_applied_input_loop = 104;
    // A buffered frame raises the newest known label above the applied 104, which moves the end of
    // the window to 110 + 3. The 9 in the expiry is the distance from launch to that end, 113 -
    // 104.
    p->input_history[110] = BufferedInputFrame{};
    at(10);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 10);
    // newest = 110: through 113, expiry 10 + min(120, max(15, 2 * 9)) = 28.
    EXPECT_EQ(service().owner_rows._retail_jump_recovery.at(0), (RetailJumpRecovery{104, 113, 28}));
    p->last_applied_input_loop = 105;
    // Label 105 is inside the window and 26 is before 28, so the row is held. At 28 the expiry
    // itself has been reached and the row goes, with the label unchanged.
    at(26);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 10);
    at(28);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 28);
}

TEST_F(Replication, JumpHoldOnlyForRetailClientsWithoutPackOrCanopy) {
    PlayerPtr p = human(0, 100);
    p->airborne = true;
    p->last_retail_jump_loop = 100;
    // Each condition is switched alone and put back before the next, so each refusal has exactly
    // one cause.
    EXPECT_TRUE(OwnerRowPolicy::jump_hold_allowed(*p));
    p->connection->flight_profile_capable = true;
    EXPECT_FALSE(OwnerRowPolicy::jump_hold_allowed(*p));
    p->connection->flight_profile_capable = false;
    p->_jetpack_exhaustion_tail_remaining = 2;
    EXPECT_FALSE(OwnerRowPolicy::jump_hold_allowed(*p));
    p->_jetpack_exhaustion_tail_remaining = 0;
    p->_parachute_deploy_pending = true;
    EXPECT_FALSE(OwnerRowPolicy::jump_hold_allowed(*p));
    p->_parachute_deploy_pending = false;
    PlayerPtr b = bot(1);
    EXPECT_FALSE(OwnerRowPolicy::jump_hold_allowed(*b));

    // A capable client's row drops the entry and is never held.
    p->connection->flight_profile_capable = true;
    at(2);
    EXPECT_FALSE(service().owner_rows._retail_jump_recovery.contains(0));
    // On the ground a launch is only remembered: (launch, stamp - 1, loop).
    p->connection->flight_profile_capable = false;
    p->airborne = false;
    at(4);
    // This window is closed from the start: it ends at 99, below the current label 100. The entry
    // still marks launch 100 as handled.
    EXPECT_EQ(service().owner_rows._retail_jump_recovery.at(0), (RetailJumpRecovery{100, 99, 4}));
}

TEST_F(Replication, JetpackTransitionGoesAtOnceReliablyAndOnce) {
    PlayerPtr p = human(0);
    bot(1);
    at(2);  // first spawn, jetpack off: an ordinary row
    EXPECT_FALSE(p->last_jetpack_transition_debug);
    const std::uint64_t before = sends();

    p->jetpack_active = true;
    p->last_applied_input_loop = 104;
    p->last_applied_input_synthesized = true;  // the urgent row does not refuse a refill
    // Loop 3 shares its bucket with 2, so no broadcast is due and the one extra packet is the
    // urgent row. It stamps the pong itself, which otherwise happens at broadcasts.
    at(3);
    EXPECT_EQ(sends(), before + 1);
    EXPECT_EQ(p->wu_ack_loop, 104);
    ASSERT_TRUE(p->last_jetpack_transition_debug);
    EXPECT_TRUE(p->last_jetpack_transition_debug->active);
    EXPECT_EQ(p->last_jetpack_transition_debug->stamp, 104);
    EXPECT_TRUE(service().owner_rows._last_advertised_jetpack_active.at(0));
    EXPECT_EQ(serializations(), 2u);  // one per urgent row as well

    // Nothing changed since: the broadcast of 4 has only the observer part (the refill refuses
    // the ordinary owner row) and 5 sends nothing.
    at(4);
    at(5);
    EXPECT_EQ(sends(), before + 2);

    // At a broadcast the transition is that broadcast's owner row.
    p->last_applied_input_synthesized = false;
    p->jetpack_active = false;
    // Cleared so that the record found below can only come from loop 6.
    p->last_jetpack_transition_debug.reset();
    at(6);
    ASSERT_TRUE(p->last_jetpack_transition_debug);
    EXPECT_FALSE(p->last_jetpack_transition_debug->active);
    EXPECT_FALSE(service().owner_rows._last_advertised_jetpack_active.at(0));
}

TEST_F(Replication, UrgentRowForAnOwnerWithoutARowOnlySettlesIt) {
    PlayerPtr p = human(0);
    bot(1);
    p->jetpack_active = true;
    at(2);  // the broadcast's owner row is the transition row
    EXPECT_TRUE(service().owner_rows._last_advertised_jetpack_active.at(0));
    // Death turns the jetpack off, so the state differs from the one last advertised, but a dead
    // player has no row to carry the change.
    p->die();
    ASSERT_FALSE(p->jetpack_active);
    const std::uint64_t before = sends();
    at(3);
    EXPECT_EQ(sends(), before);
    // The policy records the new state and the loop as if the row had gone out, so the same change
    // is not due again at the next loop.
    EXPECT_FALSE(service().owner_rows._last_advertised_jetpack_active.at(0));
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 3);
}

TEST_F(Replication, NoOwnerOrTransitionRowsWithoutIncludeSelf) {
    PlayerPtr p = human(0);
    bot(1);
    server->config.worldupdate_include_self = false;
    at(2);
    p->parachute_active = true;
    // Neither the canopy opening between broadcasts nor the broadcast after it yields a row for
    // the owner.
    at(3);
    at(4);
    EXPECT_EQ(sends(), 2u);  // the observer parts of 2 and 4
    EXPECT_TRUE(service().owner_rows._last_self_row_loop.empty());
    EXPECT_FALSE(p->last_jetpack_transition_debug);
}

TEST_F(Replication, DeadOwnerIsSettledAndItsCadenceRestarts) {
    PlayerPtr p = human(0);
    bot(1);
    at(2);
    p->jetpack_active = true;
    p->die();
    // Set again after death cleared it, so that the live flag differs from the advertised one
    // while the player has no row.
    p->jetpack_active = true;  // whatever death left, the owner is settled to it
    const std::size_t anchors = p->_owner_anchor_history.size();
    at(4);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 4);
    EXPECT_TRUE(service().owner_rows._last_advertised_jetpack_active.at(0));
    // Settling touches only the policy's own records. No packet carried a row, so no anchor and no
    // transition record may appear.
    EXPECT_EQ(p->_owner_anchor_history.size(), anchors);
    EXPECT_FALSE(p->last_jetpack_transition_debug);

    // These records are keyed by player id, so they must go with the player, or whoever takes id 0
    // next would inherit the cadence and the advertised states.
    service().forget_player(0);
    EXPECT_FALSE(service().owner_rows._last_self_row_loop.contains(0));
    EXPECT_FALSE(service().owner_rows._last_advertised_jetpack_active.contains(0));
    EXPECT_FALSE(service().owner_rows._last_advertised_parachute_active.contains(0));
    EXPECT_TRUE(server->_self_world_update_is_safe(*p));
}

// --- grouped delivery ---------------------------------------------------------------------

TEST_F(Replication, SequencedDeliveryGroupsByOwnerRowAndExcludedPlayer) {
    server->config.worldupdate_delivery = "sequenced";
    PlayerPtr a = human(0);
    PlayerPtr b = human(1);
    // Without an applied label this player is due no owner row, so its group gets a snapshot that
    // leaves it out.
    human(2, std::nullopt);
    // A connection in the game but without a player still receives snapshots, with nobody to
    // exclude.
    auto empty = std::make_shared<Connection>(*server, nullptr);
    empty->in_game = true;
    server->connections.add(empty);

    at(2);
    // {0, 1} get the whole snapshot with their own tool blanked; 2 one without its row; the
    // connection without a player one that excludes nothing.
    EXPECT_EQ(serializations(), 3u);
    // Each of the four connections gets one packet, and players 0 and 1 share a single
    // serialization.
    EXPECT_EQ(sends(), 4u);
    const std::uint64_t whole = server->build_world_update_data().size();
    const std::uint64_t without_one = server->build_world_update_data(2).size();
    // Blanking a tool changes a byte but not the length, so players 0 and 1 and the connection
    // without a player each count as a whole snapshot.
    EXPECT_EQ(metrics().world_bytes, 3 * whole + without_one);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(0), 2);
    EXPECT_EQ(service().owner_rows._last_self_row_loop.at(1), 2);
    EXPECT_FALSE(service().owner_rows._last_self_row_loop.contains(2));
    // This delivery form leaves the observer spacing state alone, as no separate observer part is
    // sent.
    EXPECT_FALSE(a->connection->_wu_observer_loop);

    a->jetpack_active = true;
    at(4);
    // The transition takes player 0 out of the group it shared with player 1, so this broadcast
    // builds four snapshots, 3 + 4 = 7, while the sends still grow by one per connection.
    EXPECT_EQ(serializations(), 7u);  // transition {0}, self {1}, without 2, without nobody
    EXPECT_EQ(sends(), 8u);
    ASSERT_TRUE(a->last_jetpack_transition_debug);
    EXPECT_FALSE(b->last_jetpack_transition_debug);
}

}  // namespace
}  // namespace kelvarn
