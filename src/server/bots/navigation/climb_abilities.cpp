/*
 * Turns one player snapshot into the digging tool and block wallet that climbing moves are priced
 * with.
 */
#include "server/bots/navigation/climb_abilities.h"

#include <algorithm>
#include <limits>

#include "shared/retail_enums.h"

namespace kelvarn::bots {

ClimbAbilities ClimbAbilities::from_observer(const PlayerSnapshot& snapshot) {
    ClimbAbilities out;
    if (snapshot.can_shoot) {
        out.dig = dig::best_navigation_dig_profile(snapshot.loadout);
        // The negated test also drops a tool whose damage is NaN.
        if (out.dig && !(out.dig->block_damage > 0.0)) out.dig.reset();
    }
    out.can_build = std::find(snapshot.loadout.begin(), snapshot.loadout.end(),
                              retail::BLOCK_TOOL) != snapshot.loadout.end();
    // Without the block tool the wallet stays 0, whatever the snapshot counts.
    if (out.can_build) {
        out.blocks = static_cast<int>(
            std::clamp<std::int64_t>(snapshot.blocks, 0, std::numeric_limits<int>::max()));
    }
    return out;
}

}  // namespace kelvarn::bots
