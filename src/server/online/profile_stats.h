#pragma once

// The authoritative count of the retail profile statistics of each human player of a normal
// match. It only accumulates counts and score sums in memory on the player; the community
// bridge turns them into per-round deltas and the anti-cheat report reads the kill counters.
// Everything here runs on the gameplay thread.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {

class KelvarnServer;
class Player;

namespace profile_stats {

using Vec3 = std::array<double, 3>;

// Retail statistic ids used by the callers.
inline constexpr int KILL_SCORE_REASON = 1;
inline constexpr int SUICIDE_SCORE_REASON = 2;
inline constexpr int KILL_SCORE_HEADSHOT_REASON = 3;
inline constexpr int KILL_SCORE_MELEE_REASON = 4;
inline constexpr int KILL_SCORE_TEAMKILL_REASON = 6;
inline constexpr int DIA_STEAL_TOTAL = 47;
inline constexpr int DIA_FINDANDCASHIN_TOTAL = 48;
inline constexpr int DEM_REPAIR_TOTAL = 73;
inline constexpr int DEM_DAMAGE_TOTAL = 74;
inline constexpr int ZOMBIE_HUMANS_KILLED_TOTAL = 85;
inline constexpr int ZOMBIE_HANDS_KILLS_TOTAL = 89;
inline constexpr int COMBAT_5INAROW_TOTAL = 139;
inline constexpr int COMBAT_10INAROW_TOTAL = 140;
inline constexpr int COMBAT_15INAROW_TOTAL = 141;
inline constexpr int COMBAT_DISTANCE_RAN_TOTAL = 142;
inline constexpr int COMBAT_TEABAG_TOTAL = 152;
inline constexpr int COMBAT_TEABAG_CLASSIC_TOTAL = 153;
inline constexpr int MAP_SINGLEBLOCKS_ADDED_TOTAL = 156;
inline constexpr int MAP_PREFAB_ADDED_TOTAL = 157;
inline constexpr int MAP_BLOCKS_DESTROYED_TOTAL = 158;
inline constexpr int DEATH_SCORE_REASON = 220;
inline constexpr int KICKED_SCORE_REASON = 224;

inline constexpr int STATS_MAX_WEAPONS = 66;
inline constexpr int SHOTS_BASE = 1000;
inline constexpr int HITS_BASE = 2000;
inline constexpr int POINTS_BASE = 3000;

// Seconds without movement or aim change after which a player counts as away.
inline constexpr double IDLE_AFK_SECONDS = 60.0;

/// One statistic: how many times it happened and the score it earned (both unbounded, >= 0).
struct StatPair {
    std::int64_t count = 0;
    std::int64_t score = 0;
    bool operator==(const StatPair&) const = default;
};

/// One human player's profile counters and participation clocks, created on first use.
struct ProfileStats {
    std::map<int, StatPair> values;
    std::map<int, double> remainder;
    std::int64_t shot_serial = 0;
    std::int64_t hit_serial = -1;
    std::int64_t last_score = 0;
    double connected_seconds = 0;
    double active_seconds = 0;
    double idle_seconds = 0;
    double afk_seconds = 0;
    bool activity_seen = false;
    int human_opponents = 0;
    int bot_opponents = 0;
    double opponent_sample_seconds = 0;
    std::optional<Vec3> last_position;
    std::optional<Vec3> last_orientation;

    /// Checks and accumulates one pair; std::invalid_argument for an id outside the retail id
    /// space or a negative count or score (nothing is booked then).
    void add(int stat, std::int64_t count = 1, std::int64_t score = 0);
    /// Accumulates a real amount and counts its whole units.
    void fractional(int stat, double amount);
};

/// Whether `stat` lies in the retail id space (0..250 and the three per-tool ranges).
bool valid_stat(int stat);

/// The player's record, created on first use; null for bots, on the tutorial and Map Creator
/// hosts and while the active mode has ended.
ProfileStats* tracker(Player* player);

/// Adds to one statistic of a tracked player; nothing when both amounts are 0.
void add(Player* player, int stat, std::int64_t count = 1, std::int64_t score = 0);
/// One shot of the player's current tool.
void shot(Player* player);
/// At most one enemy hit per counted shot; call only when the target's health went down.
void hit(Player* player, const Player* target);
/// One death and, for the killer, its kill statistics; call after the killer's kill streak rose.
void death(Player* victim, Player* killer, int kill_type);
/// Books the rise of the player's score since the last call under `reason`.
void score_changed(Player* player, int reason);
/// Participation clocks, opponents, distance and per-map time for one step of `dt` seconds.
void tick(Player* player, const KelvarnServer* server, double dt);
/// The commendation aggregates (202..219) whose member lists hold `stat`.
const std::vector<int>& aggregates_of(int stat);
/// Adds `count` to `stat` and to every commendation aggregate listing it.
void record_profile_total(Player* player, int stat, std::int64_t count = 1);
/// A copy of the player's counters; empty without a record. Never creates one.
std::map<int, StatPair> snapshot(const Player* player);

/// The class-by-tool kill statistic the retail table names for a killer class and a credited
/// tool, if any.
std::optional<int> class_tool_kill_stat(int class_id, int tool);
/// The tool credited for a kill of `kill_type` by a player holding `held_tool`, if any.
std::optional<int> credited_tool(int kill_type, int held_tool);
/// The per-map play-time statistic of a map name, if the retail table has one.
std::optional<int> map_time_stat(std::string_view map_name);
/// The class word of a killer class (empty when none) and the weapon word of a tool.
std::string_view class_prefix(int class_id);
std::string_view tool_label(int tool);

}  // namespace profile_stats
}  // namespace kelvarn
