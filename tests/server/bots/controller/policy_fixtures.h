#pragma once

// Small frame pieces the policy tests share.

#include <string>
#include <utility>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots::fixtures {

// A living, spawned player of full health in its first life.
inline PlayerSnapshot player(int id, int team, Vector3 position, bool bot = true) {
    PlayerSnapshot p;
    p.player_id = id;
    p.generation = 1;
    p.life_id = 1;
    p.team = team;
    p.position = position;
    p.alive = true;
    p.spawned = true;
    p.health = 100;
    p.is_bot = bot;
    return p;
}

// An objective snapshot of the fields the policies read.
inline ObjectiveSnapshot objective(std::string kind, int team, Vector3 position, int carrier = -1,
                                   int state = 0, int attacker = -1) {
    ObjectiveSnapshot o;
    o.kind = std::move(kind);
    o.team = team;
    o.position = position;
    o.carrier_id = carrier;
    o.state = state;
    o.attacker = attacker;
    return o;
}

// A frame at time 100 of map and mode epoch 1.
inline PerceptionFrame frame(std::string mode, std::vector<PlayerSnapshot> players,
                             std::vector<ObjectiveSnapshot> objectives, std::string phase = {}) {
    PerceptionFrame f;
    f.mode_id = std::move(mode);
    f.mode_phase = std::move(phase);
    f.players = std::move(players);
    f.objectives = std::move(objectives);
    f.created_at = 100.0;
    f.map_epoch = 1;
    f.mode_epoch = 1;
    return f;
}

}  // namespace kelvarn::bots::fixtures
