// What each recipient of a split WorldUpdate broadcast receives over real loopback ENet peers,
// byte for byte, against the plain per-recipient cut: the recipient's observer rows sliced from
// the one serialised snapshot, its tail filtered, cut at its own part size limit, then its owner
// row. Parts that several recipients share are built once by the service; none of that may show
// on the wire.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/entities/rocket_turrets.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/world_update_parts.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/loopback_peers.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects `expected[i]` packet bodies at client i; at most 10 s.
std::vector<std::vector<Bytes>> receive(test::LoopbackPeers& network,
                                        const std::vector<std::size_t>& expected) {
    return network.receive_bodies(
        [&](std::size_t i, const std::vector<Bytes>& got) { return got.size() >= expected[i]; });
}

// The plain cut of one recipient's packets from the snapshot the broadcast serialised.
std::vector<Bytes> plain_cut(const Bytes& data, const Player& own, Connection& connection,
                             const std::vector<SnapshotRowKey>& held) {
    const auto snapshot = packets::parse_world_update(data);
    if (!snapshot) throw std::runtime_error("snapshot does not parse");
    const auto rows = observer_rows(*snapshot, own.id, held);
    const std::vector<int> entities = held_entity_ids(held);
    const Bytes tail = entities.empty() ? Bytes(snapshot->tail.begin(), snapshot->tail.end())
                                        : filter_world_update_tail(snapshot->tail, entities);
    auto packets =
        cut_world_update_parts(snapshot->prefix, rows, tail, connection.snapshot_payload_limit());
    if (const auto* row = snapshot->find(own.id))
        packets.push_back(world_update_owner_packet(snapshot->loop_count, row->bytes));
    return packets;
}

struct PartsCase {
    const char* name;
    std::vector<int> humans;  // player ids on the loopback peers
    int bots;                 // further rows, ids after the humans'
    std::optional<int> held;  // a player row the second human may not see yet
    enet_uint32 mtu;          // of the server's peers; 0 keeps ENet's default
    // The first human's jetpack turns on: its owner row is flushed at once, in the middle of
    // the broadcast, with parts that later recipients share already queued.
    bool first_transition = false;
    std::vector<int> turrets;  // rocket turret entity ids, in the tail
    // Rows every recipient but the first may not see yet, as during a join wave.
    std::vector<SnapshotRowKey> held_by_others;
    // Entity rows the second human may not see yet.
    std::vector<int> held_entities;
};

TEST(ReplicationParts, EveryRecipientGetsThePlainPerRecipientBytes) {
    const std::vector<PartsCase> cases = {
        {"two humans", {0, 1}, 0, std::nullopt, 0},
        // The humans' own rows fall in the first part, the second, and past both cuts.
        {"crowd in two parts", {0, 12, 23, 30}, 27, std::nullopt, 0},
        {"held row", {0, 12, 23, 30}, 27, 5, 0},
        {"held row of another recipient", {0, 12, 23, 30}, 27, 23, 0},
        // A small path MTU cuts the same rows into more parts.
        {"small parts", {0, 12, 23, 30}, 27, std::nullopt, 576},
        {"three recipients, many parts", {0, 40, 63}, 61, 9, 576},
        {"flush after the first recipient", {0, 12, 23, 30}, 27, std::nullopt, 0, true},
        {"flush after the first of many parts", {0, 40, 63}, 61, std::nullopt, 576, true},
        // The tail's turret rows take room from the first part.
        {"turrets in the tail", {0, 12, 23, 30}, 27, std::nullopt, 0, false, {40000, 7, 9}},
        {"held turret filtered from one tail",
         {0, 12, 23, 30},
         27,
         std::nullopt,
         0,
         false,
         {40000, 7, 9},
         {},
         {-25536}},
        // Holds of entities the tail does not carry, and of every turret it does.
        {"held entity not in the tail", {0, 12}, 20, 5, 0, false, {7}, {}, {300}},
        {"every turret held", {0, 12, 23}, 27, std::nullopt, 576, false, {7, 9}, {}, {7, 9}},
        // Joiners' rows held at every recipient but the first, one of them a recipient's own.
        {"join wave holds",
         {0, 12, 23, 30, 44},
         40,
         std::nullopt,
         0,
         false,
         {7},
         {SnapshotRowKey::player_row(3), SnapshotRowKey::player_row(23),
          SnapshotRowKey::player_row(24), SnapshotRowKey::entity_row(7)}},
        {"join wave holds, small parts",
         {0, 12, 23, 30, 44},
         40,
         5,
         576,
         true,
         {},
         {SnapshotRowKey::player_row(0), SnapshotRowKey::player_row(22),
          SnapshotRowKey::player_row(46), SnapshotRowKey::player_row(200)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.humans.size());
        test::LoopbackPeers network(count);
        asio::io_context io;
        ServerConfig config;
        config.max_players = 255;
        KelvarnServer server(io.get_executor(), config);
        std::vector<PlayerPtr> humans;
        std::vector<std::shared_ptr<Connection>> connections;
        std::set<int> taken(c.humans.begin(), c.humans.end());
        for (int i = 0; i < count; ++i) {
            ENetPeer* peer = network.peers[static_cast<std::size_t>(i)];
            if (c.mtu != 0) peer->mtu = c.mtu;
            auto connection = std::make_shared<Connection>(server, peer);
            const int id = c.humans[static_cast<std::size_t>(i)];
            auto player = std::make_shared<Player>(id, "human" + std::to_string(id), retail::TEAM1,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            connection->in_game = true;
            server.connections.add(connection);
            player->spawn(100.0 + id, 120.0 - id, 50.0);
            player->loadout = {retail::RIFLE_TOOL};
            player->tool = retail::RIFLE_TOOL;
            player->last_applied_input_loop = 40 + id;
            humans.push_back(player);
            connections.push_back(connection);
        }
        // Roster order interleaves humans and bots by id, as joins and fills do.
        const int rows = count + c.bots;
        for (int id = 0, added = 0; added < rows; ++id) {
            if (taken.contains(id)) {
                for (const auto& human : humans)
                    if (human->id == id) server.players.add(human);
            } else {
                auto bot = std::make_shared<Player>(id, "bot" + std::to_string(id), retail::TEAM2,
                                                    retail::RIFLE_TOOL, nullptr);
                bot->is_bot = true;
                server.players.add(bot);
                bot->spawn(200.0 + id, 80.0 + 0.5 * id, 50.0);
            }
            ++added;
        }
        if (c.first_transition) humans[0]->jetpack_active = true;
        if (c.held && count > 1)
            connections[1]->hold_snapshot_row(SnapshotRowKey::player_row(*c.held), 1, 1000);
        for (const int entity : c.held_entities)
            connections[1]->hold_snapshot_row(SnapshotRowKey::entity_row(entity), 2, 1000);
        for (std::size_t i = 1; i < connections.size(); ++i) {
            for (const SnapshotRowKey& key : c.held_by_others)
                connections[i]->hold_snapshot_row(key, 3, 1000);
        }
        for (const int entity : c.turrets) {
            auto turret = std::make_shared<RocketTurret>();
            turret->entity_id = entity;
            turret->yaw = 0.25 * entity;
            turret->pitch = -0.5;
            server.rocket_turrets[entity] = turret;
        }

        server.loop_count = 2;
        server._broadcast_world_updates();
        // The snapshot as the broadcast serialised it (nothing moved since).
        const Bytes data = server.build_world_update_data();
        std::vector<std::vector<Bytes>> expected;
        std::vector<std::size_t> counts;
        for (int i = 0; i < count; ++i) {
            const auto& connection = connections[static_cast<std::size_t>(i)];
            expected.push_back(plain_cut(data, *humans[static_cast<std::size_t>(i)], *connection,
                                         connection->held_snapshot_rows()));
            counts.push_back(expected.back().size());
        }
        auto got = receive(network, counts);
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("recipient " + std::to_string(c.humans[static_cast<std::size_t>(i)]));
            const auto& want = expected[static_cast<std::size_t>(i)];
            auto& have = got[static_cast<std::size_t>(i)];
            // Unsequenced parts and the sequenced owner row need not arrive in send order.
            for (const Bytes& packet : want) {
                const auto found = std::find(have.begin(), have.end(), packet);
                EXPECT_NE(found, have.end()) << "a packet of " << packet.size() << " bytes differs";
                if (found != have.end()) have.erase(found);
            }
            EXPECT_TRUE(have.empty()) << have.size() << " packet(s) beyond the plain cut";
        }
        connections.clear();
        server.connections.clear();
    }
}

}  // namespace
}  // namespace kelvarn
