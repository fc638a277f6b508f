// Goo whose due actions wait for later ticks, against goo that takes them all at once: two
// servers on their own flat maps with two in-game humans on real loopback peers run the same
// splashes tick by tick, and a peer of each must receive the same packets in the same order.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/entities/chemical_goo.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/loopback_peers.h"

namespace kelvarn {
namespace {

constexpr int GROUND = world::FLAT_MAP_GROUND_Z;
constexpr int PEERS = 2;
constexpr double START = 1000.0;
// Budget 0 leaves the floor: eight Damage broadcasts' worth a tick.
constexpr std::size_t CARRIED = 0;
constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();

using Packets = std::vector<std::vector<std::uint8_t>>;

struct Room {
    test::LoopbackPeers network{PEERS};
    asio::io_context io;
    KelvarnServer server{io.get_executor(), ServerConfig{}};
    std::vector<PlayerPtr> players;

    explicit Room(std::size_t sends_per_tick) {
        server.world_manager->load_map("goo-budget-missing-map");  // a private flat map
        for (int id = 0; id < PEERS; ++id) {
            auto connection = std::make_shared<Connection>(server, network.peers[id]);
            auto player = std::make_shared<Player>(id, "p" + std::to_string(id),
                                                   id % 2 ? retail::TEAM2 : retail::TEAM1,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            connection->in_game = true;
            server.connections.add(connection);
            server.players.add(player);
            player->spawn(20.5 + 4.0 * id, 20.5, GROUND - 2.25);  // far from every splash
            players.push_back(player);
        }
        goo().set_sends_per_tick(sends_per_tick);
    }
    ~Room() { server.connections.clear(); }

    ChemicalGooController& goo() { return *server.goo_controller; }

    // One goo stage at `tick` ticks of 60 Hz after START; what the first peer received by it.
    Packets tick(int tick) {
        goo().update(START + tick / 60.0);
        return deliver();
    }

    Packets deliver() {
        for (const auto& connection : server.connections) connection->pump_outbox();
        enet_host_flush(network.server);
        Packets received;
        ENetEvent event;
        while (enet_host_service(network.clients[0], &event, 0) > 0) {
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            received.emplace_back(event.packet->data,
                                  event.packet->data + event.packet->dataLength);
            enet_packet_destroy(event.packet);
        }
        network.drain();
        return received;
    }

    // Whether each voxel of the two splash areas is solid, row by row.
    std::vector<bool> terrain() const {
        std::vector<bool> solid;
        for (int x = 250; x < 280; ++x)
            for (int y = 250; y < 263; ++y)
                for (int z = GROUND - 6; z < GROUND + 4; ++z)
                    solid.push_back(server.world_manager->get_solid(x, y, z));
        return solid;
    }
};

// Where two packet streams first differ, as "index: id a / id b", or empty when equal.
std::string first_difference(const Packets& a, const Packets& b) {
    const auto id_at = [](const Packets& packets, std::size_t i) {
        return i < packets.size() && packets[i].size() > 1 ? std::to_string(packets[i][1])
                                                           : std::string("-");
    };
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
        return std::to_string(i) + ": " + id_at(a, i) + " / " + id_at(b, i) + " of " +
               std::to_string(a.size()) + " / " + std::to_string(b.size());
    }
    return {};
}

void append(Packets& into, Packets more) {
    into.insert(into.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
}

// Two splashes a few ticks apart, the second against a wall, through the whole life of both
// (damage waves, the dissolve that moves each patch down, the expiry): the carried room spreads
// each wave over ticks yet sends exactly what the other sends, in the same order, and leaves
// the same terrain and no work behind.
TEST(GooBudgetIntegrationTest, CarriedActionsSendWhatAnUnboundedTickSendsInItsOrder) {
    Room all(ALL);
    Room carried(CARRIED);
    for (Room* room : {&all, &carried}) {
        for (int z = GROUND - 6; z < GROUND; ++z)
            for (int y = 250; y < 262; ++y) room->server.world_manager->set_block(275, y, z, true);
        room->goo().splash(256.5, 256.5, GROUND - 0.5, room->players[0].get(), START);
    }
    Packets from_all = all.deliver();
    Packets from_carried = carried.deliver();
    std::size_t most_all = 0, most_carried = 0;
    bool waited = false;
    for (int tick = 1; tick <= 5 * 60; ++tick) {
        if (tick == 5) {
            for (Room* room : {&all, &carried}) {
                room->goo().splash(274.5, 255.5, GROUND - 1.5, room->players[0].get(),
                                   START + (tick - 1) / 60.0);
            }
            append(from_all, all.deliver());
            append(from_carried, carried.deliver());
        }
        Packets a = all.tick(tick);
        Packets c = carried.tick(tick);
        most_all = std::max(most_all, a.size());
        most_carried = std::max(most_carried, c.size());
        waited = waited || carried.goo().waiting_actions() > 0;
        append(from_all, std::move(a));
        append(from_carried, std::move(c));
    }
    ASSERT_GT(from_all.size(), 500u);
    EXPECT_TRUE(waited);
    EXPECT_GT(most_all, 40u);
    // Eight Damage broadcasts' worth, and the last action's overshoot (a move down sends two).
    EXPECT_LE(most_carried, 10u);
    EXPECT_EQ(first_difference(from_carried, from_all), "");
    EXPECT_TRUE(carried.terrain() == all.terrain());
    EXPECT_TRUE(carried.goo().goo().empty());
    EXPECT_EQ(carried.goo().waiting_actions(), 0u);
}

// A map change mid-wave (the round reset clears goo and the registry) drops the old map's
// waiting actions: nothing of them is sent later, and the next splash's waves start from its
// first patch as an unbounded tick's would.
TEST(GooBudgetIntegrationTest, ARoundResetDropsWaitingActions) {
    Room all(ALL);
    Room carried(CARRIED);
    for (Room* room : {&all, &carried}) {
        room->goo().splash(256.5, 256.5, GROUND - 0.5, room->players[0].get(), START);
        room->deliver();
    }
    const int first_wave = 24;  // 0.4 s
    Packets carried_part = carried.tick(first_wave);
    const Packets whole = all.tick(first_wave);
    ASSERT_GT(carried.goo().waiting_actions(), 0u);
    ASSERT_LT(carried_part.size(), whole.size());
    EXPECT_TRUE(std::equal(carried_part.begin(), carried_part.end(), whole.begin()));

    Packets from_all, from_carried;
    for (Room* room : {&all, &carried}) {
        room->goo().clear();
        room->server.entity_registry.clear();
        room->goo().splash(266.5, 256.5, GROUND - 0.5, room->players[0].get(),
                           START + first_wave / 60.0);
    }
    EXPECT_EQ(carried.goo().waiting_actions(), 0u);
    for (int tick = first_wave + 1; tick <= first_wave + 5 * 60; ++tick) {
        append(from_all, all.tick(tick));
        append(from_carried, carried.tick(tick));
    }
    ASSERT_FALSE(from_all.empty());
    EXPECT_EQ(first_difference(from_carried, from_all), "");
    EXPECT_TRUE(carried.goo().goo().empty());
}

}  // namespace
}  // namespace kelvarn
