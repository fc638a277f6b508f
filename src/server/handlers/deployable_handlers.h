#pragma once

// The decisions the deployable handlers make themselves: where a placement packet points, and
// the block sucker's warm-up, shot cadence and relay. Event-loop thread only; times are
// monotonic seconds.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kelvarn {

class Player;

// Reach of a placement packet's cell from the player's position, by default.
inline constexpr double DEPLOY_MAX_DISTANCE = 15.0;
// Larger coordinates are not a cell of any map.
inline constexpr double DEPLOY_MAX_COORDINATE = 1'000'000.0;

// A full-power report is early by wall time only below the warm-up delay minus this slack.
inline constexpr double BLOCK_SUCKER_WARMUP_JITTER_SLACK = 0.35;
// Least wall time before the client's frame labels alone may prove the warm-up.
inline constexpr double BLOCK_SUCKER_WARMUP_MIN_WALL = 0.25;

/// The packet's cell as a point when every coordinate is finite, at most 1,000,000 in
/// magnitude, and the point lies within `max_distance` of the player's position.
std::optional<std::array<double, 3>> _deploy_pos(const Player& player, double x, double y, double z,
                                                 double max_distance = DEPLOY_MAX_DISTANCE);

// When the current warm-up began: the life (the player's `deaths`), the time and the client
// frame label.
struct BlockSuckerWarmup {
    std::int64_t life = 0;
    double started_at = 0.0;
    std::int64_t loop = 0;
};

// One player's block sucker, kept for its current life.
struct BlockSuckerState {
    std::optional<BlockSuckerWarmup> _block_sucker_warm;
    double _block_sucker_next_shot = 0.0;
    // (life, state) last relayed to the clients.
    std::optional<std::pair<std::int64_t, int>> _block_sucker_relayed_state;
};

// What one report leads to.
struct BlockSuckerOutcome {
    bool relay = false;  // a BlockSuckerPacket goes to every in-game client
    bool shot = false;   // the shot was accepted
    // A shot claimed before the warm-up was done: the seconds since the warm-up began.
    std::optional<double> early_shot_elapsed;
};

/// Applies one report (`sucker_state` 0, 1 or 2, whether it claims a shot, its frame label) of
/// life `life` at `now` to `state`: the warm-up test, the shot cadence (one per
/// BLOCK_SUCKER_SHOOT_INTERVAL) and whether the (life, state) pair must be relayed.
BlockSuckerOutcome advance_block_sucker(BlockSuckerState& state, std::int64_t life,
                                        int sucker_state, bool shot, std::int64_t loop, double now);

}  // namespace kelvarn
