#pragma once

// In-game humans for the replication benchmarks: one player per ENet peer, each with its own
// connection, spawned on a grid and walked a step per broadcast as moving clients are.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn::bench {

struct WalkingPlayers {
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<PlayerPtr> players;

    // One rifleman per peer, in game, on alternate teams.
    WalkingPlayers(KelvarnServer& server, const std::vector<_ENetPeer*>& peers) {
        for (int id = 0; id < static_cast<int>(peers.size()); ++id) {
            auto connection = std::make_shared<Connection>(server, peers[id]);
            auto player = std::make_shared<Player>(id, "runner" + std::to_string(id),
                                                   id % 2 ? retail::TEAM2 : retail::TEAM1,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            connection->in_game = true;
            server.connections.add(connection);
            server.players.add(player);
            player->spawn(200.5 + 6.0 * (id % 8), 200.5 + 6.0 * (id / 8), 60.0);
            player->loadout = {retail::RIFLE_TOOL};
            player->tool = retail::RIFLE_TOOL;
            connections.push_back(std::move(connection));
            players.push_back(player);
        }
    }

    // Every body moves a little and acknowledges `label`.
    void step(std::int64_t label) {
        for (const auto& player : players) {
            const double heading = 0.05 * static_cast<double>(label) + player->id;
            player->x += 0.1 * std::cos(heading);
            player->y += 0.1 * std::sin(heading);
            player->last_applied_input_loop = label;
        }
    }
};

}  // namespace kelvarn::bench
