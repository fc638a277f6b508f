// A lethal grenade among in-game players on real loopback ENet peers: what each client receives,
// in order. The blast's own Damage goes first; each player it reaches is then hurt in roster
// order, its SetHP to its own client only, and each death's KillAction and corpse burst to
// everyone before the next player is reached.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/loopback_peers.h"

namespace kelvarn {
namespace {

using packets::Bytes;

constexpr double CX = 200.5, CY = 200.5;
using test::EYE_Z;

// Collects every client's packet bodies until each has the marker chat line, which was queued
// last on the same reliable channel; at most 10 s.
std::vector<std::vector<Bytes>> receive_until_marker(test::LoopbackPeers& network) {
    return network.receive_bodies([](std::size_t, const std::vector<Bytes>& got) {
        return std::any_of(got.begin(), got.end(), [](const Bytes& body) {
            return !body.empty() && body[0] == packets::ChatMessage::id;
        });
    });
}

template <class Packet>
Packet decoded(const Bytes& body) {
    packets::ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
    return packets::read_packet<Packet>(reader);
}

struct Spot {
    int team;
    double reach;  // from the blast centre, 0 for a spot far away
};

TEST(BlastAmongPeers, EveryClientSeesTheBlastsEffectsInRosterOrder) {
    // The thrower and a teammate stand away; four enemies stand near, two of them close enough
    // to die, with survivors between them in the roster.
    const std::vector<Spot> spots = {{retail::TEAM1, 0.0}, {retail::TEAM2, 0.8},
                                     {retail::TEAM2, 3.2}, {retail::TEAM2, 1.0},
                                     {retail::TEAM2, 3.4}, {retail::TEAM1, 0.0}};
    test::LoopbackPeers network(static_cast<int>(spots.size()));
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("test-missing-map");  // the flat map
    std::vector<PlayerPtr> players;
    for (int id = 0; id < static_cast<int>(spots.size()); ++id) {
        auto connection = std::make_shared<Connection>(server, network.peers[id]);
        auto player = std::make_shared<Player>(id, "player" + std::to_string(id), spots[id].team,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        connection->in_game = true;
        server.connections.add(connection);
        server.players.add(player);
        const double angle = 1.3 * id;
        const double reach = spots[id].reach;
        if (reach > 0.0) {
            player->spawn(CX + reach * std::cos(angle), CY + reach * std::sin(angle), EYE_Z);
        } else {
            player->spawn(300.5 + 3.0 * id, 300.5, EYE_Z);
        }
        player->spawned_at = monotonic_seconds() - 60.0;  // past any spawn protection
        players.push_back(player);
    }
    enet_host_flush(network.server);
    network.drain();

    BlastOptions options;
    options.terrain_damage_type = retail::GRENADE_DAMAGE;
    server._apply_blast(CX, CY, world::FLAT_MAP_GROUND_Z - 0.5, 230.0, 4.0, retail::GRENADE_KILL,
                        players[0], options);
    packets::ChatMessage marker;
    marker.value = "end";
    server.broadcast(marker.generate());
    const auto got = receive_until_marker(network);
    server.connections.clear();

    std::vector<int> victims, hurt;
    for (const auto& player : players) {
        if (!player->alive) victims.push_back(player->id);
        if (player->alive && player->health < 100) hurt.push_back(player->id);
    }
    ASSERT_EQ(victims, (std::vector<int>{1, 3}));
    ASSERT_EQ(hurt, (std::vector<int>{2, 4}));

    // Everything but SetHP went to every client alike.
    const auto shared_part = [](const std::vector<Bytes>& bodies) {
        std::vector<Bytes> out;
        for (const Bytes& body : bodies)
            if (body.at(0) != packets::SetHP::id) out.push_back(body);
        return out;
    };
    const std::vector<Bytes> common = shared_part(got[0]);
    for (std::size_t i = 1; i < got.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(shared_part(got[i]), common);
    }
    ASSERT_FALSE(common.empty());
    ASSERT_EQ(common.front().at(0), packets::Damage::id);
    const auto blast = decoded<packets::Damage>(common.front());
    EXPECT_EQ(blast.type, retail::GRENADE_DAMAGE);
    EXPECT_FLOAT_EQ(blast.position[0], static_cast<float>(CX));

    // Where each KillAction falls in the common stream, by victim.
    std::vector<int> killed;
    for (const Bytes& body : common) {
        if (body.at(0) == packets::KillAction::id)
            killed.push_back(decoded<packets::KillAction>(body).player_id);
    }
    EXPECT_EQ(killed, victims);

    // Each hurt or killed player's own client has one SetHP, after the deaths of the players
    // before it in the roster and before its own or any later death.
    for (int id = 0; id < static_cast<int>(players.size()); ++id) {
        SCOPED_TRACE("player " + std::to_string(id));
        const bool reached = id >= 1 && id <= 4;
        std::vector<int> deaths_before;
        int set_hp = 0;
        for (const Bytes& body : got[id]) {
            if (body.at(0) == packets::KillAction::id && set_hp == 0)
                deaths_before.push_back(decoded<packets::KillAction>(body).player_id);
            if (body.at(0) == packets::SetHP::id) {
                ++set_hp;
                EXPECT_EQ(decoded<packets::SetHP>(body).hp, std::max(0, players[id]->health));
            }
        }
        EXPECT_EQ(set_hp, reached ? 1 : 0);
        if (!reached) continue;
        std::vector<int> earlier;
        for (const int victim : victims)
            if (victim < id) earlier.push_back(victim);
        EXPECT_EQ(deaths_before, earlier);
    }
}

}  // namespace
}  // namespace kelvarn
