#pragma once

// What a body can do to the terrain right now: its best digging tool and its block wallet.
// Rebuilt from every frame's snapshot, so plans and skills always price the live loadout.

#include <optional>

#include "server/bots/runtime/records.h"
#include "server/data/dig_profiles.h"

namespace kelvarn::bots {

struct ClimbAbilities {
    std::optional<dig::DigProfile> dig;
    int blocks = 0;
    bool can_build = false;

    /// The abilities of the snapshot's loadout, tools and wallet.
    static ClimbAbilities from_observer(const PlayerSnapshot& snapshot);

    /// The tool breaks a map voxel in at most one swing.
    bool instant_dig() const { return dig && dig->swings_per_block() <= 1; }
    /// Planning price of one block: instant diggers prefer digging, others building.
    double block_penalty() const { return instant_dig() ? 1.2 : 0.15; }
};

}  // namespace kelvarn::bots
