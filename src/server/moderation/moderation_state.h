#pragma once

// What moderation keeps on the server (admin-login failures, the room-host claim) and on each
// player for as long as it plays (anti-cheat counts, the room-host flag).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace kelvarn {

// Admin-login failures and the room-host claim, kept for the whole process of one server.
struct AdminLoginState {
    // Login key to (failures inside the window, monotonic time of the last one).
    std::map<std::string, std::pair<int, double>> failures;
    bool creator_claimed = false;
};

// What moderation keeps on one player for as long as it plays.
struct PlayerModeration {
    // Failed checks by counter key, and when each key was last logged (monotonic seconds).
    std::map<std::string, std::int64_t, std::less<>> anticheat_counts;
    std::map<std::string, double, std::less<>> anticheat_logged_at;
    bool room_host = false;
};

}  // namespace kelvarn
