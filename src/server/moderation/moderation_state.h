#pragma once

// What moderation keeps on the server (admin-login failures, the room-host claim) and on each
// player for as long as it plays (anti-cheat counts, conduct clocks, the room-host flag).

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelvarn {

class Player;

// Admin-login failures and the room-host claim, kept for the whole process of one server.
struct AdminLoginState {
    // Login key to (failures inside the window, monotonic time of the last one).
    std::map<std::string, std::pair<int, double>> failures;
    bool creator_claimed = false;
};

// Team-grief points of one player; times are monotonic seconds.
struct GriefState {
    double points = 0.0;  // decayed lazily, when touched
    std::optional<double> stamp;
    bool warned = false;
    double incident_until = 0.0;
    double incident_points = 0.0;
    bool kick_pending = false;  // carried out by the next conduct tick
    std::int64_t team_kills = 0;
    std::int64_t team_damage = 0;  // hit points
};

// The idle clock of one player.
struct AfkState {
    double idle_seconds = 0.0;
    bool warned = false;
    std::optional<std::array<bool, 8>> last_flags;
    std::optional<std::array<bool, 4>> last_actions;
    std::optional<std::array<double, 3>> last_orientation;
    bool kicked = false;
};

// One aim snap, as the suspicion report quotes it.
struct SnapExample {
    double deg = 0.0;  // swing, degrees
    std::int64_t frames = 0;
    double head_err_deg = 0.0;
    double dist = 0.0;  // to the head, blocks
    int target = 0;     // player id
};

// Aim observations of one human's accepted hitscan shots.
struct AimStats {
    std::int64_t shots = 0;
    std::int64_t engaged = 0;
    std::int64_t on_head = 0;
    std::int64_t snaps = 0;
    std::deque<SnapExample> snap_examples;   // the last 5
    std::deque<double> acquisition_ms;       // the last 200
    std::map<int, double> engagement_times;  // target id -> monotonic seconds; at most 64
};

// The suspicion report's tracking of one server: who has been seen since when, and the weapon
// accuracies of players who left (the population a player is judged against).
struct AnticheatReportState {
    struct Track {
        double first_seen = 0.0;
        std::shared_ptr<Player> player;
    };
    struct Archived {
        std::string key;
        int tool = 0;
        double accuracy = 0.0;
    };
    std::map<std::string, Track> tracks;
    std::deque<Archived> archive;  // the last 500
    std::optional<double> last_summary;
};

// What moderation keeps on one player for as long as it plays.
struct PlayerModeration {
    // Failed checks by counter key, and when each key was last logged (monotonic seconds).
    std::map<std::string, std::int64_t, std::less<>> anticheat_counts;
    std::map<std::string, double, std::less<>> anticheat_logged_at;
    bool room_host = false;
    // Conduct clocks, made on first use.
    std::optional<GriefState> grief;
    std::optional<AfkState> afk;
    std::optional<AimStats> anticheat_aim;
};

}  // namespace kelvarn
