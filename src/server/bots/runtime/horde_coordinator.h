#pragma once

// Which survivor every infected bot goes after, and in which role, so that the horde divides
// its numbers among the survivors instead of crowding below one who stands out of reach. Bots
// are spread by a distance cost that rises with the hunters a survivor already draws, with
// hysteresis between passes; an isolated survivor is besieged (diggers at the claw sites of his
// collapse cut, or climbers without one, the rest on a ring around his base); a watchdog
// escalates bots that stop closing in. Pure values in, orders out: no server object, no random
// numbers (ties go to the lower player id). Owned by the siege service; gameplay thread only.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/bots/runtime/collapse_analysis.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr double PROGRESS_STEP = 1.5;     // blocks closer than the best that count
inline constexpr double STALL_SECONDS = 7.0;     // without progress: stuck
inline constexpr double RECOVER_SECONDS = 10.0;  // at one level before progress lowers it
inline constexpr int MAX_STUCK_LEVEL = 3;
inline constexpr double PILE_RADIUS = 2.5;       // planar radius of a heap under a target
inline constexpr double PILE_DEPTH = 3.0;        // how far below the target a heap member is
inline constexpr int MAX_DIGGERS = 6;            // claw sites served at most
inline constexpr int MAX_CLIMBERS = 2;           // per isolated survivor without a cut
inline constexpr double SURROUND_RADIUS = 7.0;   // inner ring; every second slot 2.0 further
inline constexpr double TUNNEL_RANGE = 20.0;     // planar reach of tunnel and climb escalation
inline constexpr double FLANK_MAX_RANGE = 48.0;  // farthest pursuer sent to a flank point

// The role codes are an interface: they travel as the `state` of "zombie_order" objectives.
struct HordeRoleCode {
    std::string_view role;
    int code = 0;
};
inline constexpr std::array<HordeRoleCode, 6> ROLE_CODES{
    {{"hunt", 0}, {"flank", 1}, {"dig_root", 2}, {"climb", 3}, {"surround", 4}, {"tunnel", 5}}};
// Indexed by code.
inline constexpr std::array<std::string_view, 6> ROLE_NAMES{"hunt",  "flank",    "dig_root",
                                                            "climb", "surround", "tunnel"};

/// The code of `role`, or -1 for a text that is no role.
int role_code(std::string_view role);
/// The role of `code`, or empty for a code outside 0 to 5.
std::string_view role_name(int code);

// One living, spawned infected player, human or bot.
struct HordeMember {
    int player_id = 0;
    Vector3 position;
    bool is_bot = true;
    bool can_dig = true;
    bool can_build = false;
};

// One living, spawned survivor.
struct SurvivorTarget {
    int player_id = 0;
    Vector3 position;
};

// The siege service's latest analysis of where one survivor stands.
struct SiegeInfo {
    bool isolated = false;  // his floor cannot be reached on foot
    int floor_z = 0;        // the horde's floor when isolated, else his own support level
    std::optional<CollapsePlan> plan;
    double analysed_at = 0.0;  // monotonic seconds
};

struct HordeOrder {
    int zombie_id = 0;
    int target_id = 0;  // the survivor
    std::string role;   // one of ROLE_NAMES
    Vector3 goal;
    std::vector<VoxelCoordinate> cells;  // to claw
    std::optional<VoxelCoordinate> aim;
    int stuck_level = 0;

    int role_code() const { return kelvarn::bots::role_code(role); }
    bool operator==(const HordeOrder&) const = default;
};

// Counters since the last reset; `piles` holds the latest pass only.
struct HordeMetrics {
    int stuck_events = 0;
    int tunnel_orders = 0;
    int dig_orders = 0;
    int surround_orders = 0;
    int climb_orders = 0;
    int max_pile = 0;
    std::map<int, int> piles;  // survivor id -> heap size
};

class HordeCoordinator {
  public:
    HordeCoordinator() = default;

    /// Forgets previous targets and progress records and zeroes the metrics.
    void reset();
    /// Bot id -> survivor id for every bot member; humans get no entry but add load.
    std::map<int, int> assign_targets(const std::vector<HordeMember>& zombies,
                                      const std::vector<SurvivorTarget>& survivors);
    /// Bot id -> order for every bot member while a survivor exists. `sieges` maps survivor id
    /// to its analysis; `now` is monotonic seconds; without `solid` (null or empty) the
    /// geometric checks are skipped.
    std::map<int, HordeOrder> plan(const std::vector<HordeMember>& zombies,
                                   const std::vector<SurvivorTarget>& survivors,
                                   const std::map<int, SiegeInfo>& sieges, double now,
                                   const SolidProbe* solid = nullptr);

    /// Read by the siege service; counters since the last reset.
    HordeMetrics metrics;

  private:
    // Identifies an order: target, role, aim and the goal's whole x and y (none for "hunt",
    // so a moving survivor does not reset the watchdog).
    struct GoalKey {
        int target_id = 0;
        std::string role;
        std::optional<VoxelCoordinate> aim;
        std::optional<std::array<double, 2>> goal_xy;
        bool operator==(const GoalKey&) const = default;
    };
    struct Progress {
        GoalKey goal_key;
        double best_distance = 0.0;
        double progress_at = 0.0;
        int level = 0;
        double level_since = 0.0;
        Vector3 anchor;
    };

    int observe_progress(int zombie_id, const Vector3& position, const Vector3& goal,
                         const GoalKey& goal_key, double now);
    HordeOrder escalate(HordeOrder order, const HordeMember& member, const SurvivorTarget& target,
                        int level, const SolidProbe* solid) const;

    std::map<int, int> previous_targets_;
    std::map<int, Progress> progress_;
};

/// A standable point in the column of `point` within `span` levels of `floor_z` (the nearer
/// level first, the higher of two first): the column centre on that floor. Without a probe the
/// point itself; nothing outside the map or when no level serves.
std::optional<Vector3> standable_near(const SolidProbe* solid, const Vector3& point, int floor_z,
                                      int span = 3);
/// The hunters within PILE_RADIUS of `target` in the plane and at least PILE_DEPTH below it.
int pile_count(const Vector3& target, const std::vector<Vector3>& hunters);
/// Where a digger stands to claw `site`: at the horde's floor where possible and, among equal
/// levels, farthest from `away_from`, which keeps it off the cells that drop with the cut.
Vector3 dig_stand_spot(const SolidProbe* solid, const VoxelCoordinate& site, int floor_z,
                       const std::optional<Vector3>& away_from = std::nullopt);
/// The solid body cells on the straight line from `start` toward `target`, at most 8, in order
/// of discovery; nothing without a probe.
std::vector<VoxelCoordinate> tunnel_cells(const SolidProbe* solid, const Vector3& start,
                                          const Vector3& target, double length = 4.0);

}  // namespace kelvarn::bots
