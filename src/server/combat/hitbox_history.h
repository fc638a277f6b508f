#pragma once

// The recent hitbox states of one player, kept on the Player so that a shot can be tested
// against where its targets stood on the shooter's screen. The operations are in
// lag_compensation.h.

#include <array>
#include <cstdint>
#include <optional>

namespace kelvarn::lag_compensation {

inline constexpr std::size_t HISTORY_TICKS = 128;

struct HitboxSample {
    std::int64_t tick = 0;  // server tick label
    double x = 0.0, y = 0.0, z = 0.0;
    double aim_x = 0.0, aim_y = 0.0, aim_z = 0.0;
    bool crouched = false;  // false whenever the sample is not live
    bool live = false;      // alive and spawned
    std::int64_t life = 0;  // the player's replication_generation
    std::int64_t epoch = 0;
};

struct TargetHistory {
    // The slot of label t is t & 127.
    std::array<std::optional<HitboxSample>, HISTORY_TICKS> ring{};
    std::optional<HitboxSample> last;
    std::int64_t epoch = 0;  // raised at each teleport-sized jump

    /// The sample of `label`, or null when its slot holds another label.
    const HitboxSample* get(std::int64_t label) const {
        const auto& slot = ring[static_cast<std::size_t>(label) & (HISTORY_TICKS - 1)];
        return slot && slot->tick == label ? &*slot : nullptr;
    }
};

}  // namespace kelvarn::lag_compensation
