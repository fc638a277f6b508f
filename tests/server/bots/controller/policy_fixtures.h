#pragma once

// Small frame pieces the policy tests share.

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

}  // namespace kelvarn::bots::fixtures
