#pragma once

// The shot counters and the shot-log window of one player, kept on the Player. The anti-cheat
// report reads the counters; the operations that write them are in shot_counters.h.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvarn::combat {

struct WeaponShotCounts {
    std::int64_t shots = 0;
    std::int64_t hits = 0;
    std::int64_t headshots = 0;
};

struct AnticheatStats {
    std::int64_t shots = 0;                   // accepted trigger pulls, melee swings included
    std::int64_t hits = 0;                    // pulls in which some player lost health
    std::int64_t headshots = 0;               // pulls with a health-taking head hit
    std::int64_t pellet_hits = 0;             // health-taking pellet and swing hits
    std::map<int, WeaponShotCounts> weapons;  // tool id
    std::map<std::string, std::int64_t> origin_error;  // bucket label -> count
    std::map<std::string, std::int64_t> origin_error_fallback;
    std::map<std::string, std::int64_t> aim_angle;
    std::map<std::string, std::int64_t> aim_angle_fallback;
    std::map<int, std::int64_t> pellet_seeds;      // 0..255 -> count
    std::vector<int> pellet_seed_order;            // the seeds above in the order first seen
    std::int64_t pellet_seed_shots = 0;            // the sum of pellet_seeds
    std::int64_t pellet_seed_top = 0;              // the largest count in pellet_seeds
    std::map<std::string, std::int64_t> rejected;  // anti-cheat kind -> refused actions
};

// The per-player rate limit of shot-log lines.
struct ShotLogWindow {
    double started_at = 0.0;  // high-resolution monotonic seconds
    std::int64_t written = 0;
    std::int64_t suppressed = 0;
    // What the previous window suppressed, until the first line of this one reports it.
    std::int64_t suppressed_before = 0;
};

}  // namespace kelvarn::combat
