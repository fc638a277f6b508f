#pragma once

// The legacy brain's shared constants, geometry helpers, fallback profile and per-bot memory.
// Times are seconds of the frame clock (the perception frames' `created_at`); coordinates are
// map cells with z growing downward. Worker thread only.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bots/controller/mode_policy.h"
#include "server/bots/runtime/records.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots::legacy {

inline constexpr std::array<std::string_view, 4> _TACTICAL_REFINE_ROLES{
    "ctf_defend", "classic_ctf_defend", "vip_guard_formation", "team_assault_enemy_side"};
inline constexpr double _VISUAL_RANGE = 160.0;
inline const double _UNALERTED_FOV_COS = std::cos(60.0 * std::numbers::pi / 180.0);
// The floating-point cosine of a right angle: a tiny positive number, so a target exactly
// square to the facing stays unseen.
inline const double _ALERTED_FOV_COS = std::cos(90.0 * std::numbers::pi / 180.0);
inline constexpr double _CONTACT_LIFETIME = 5.0;
inline constexpr double _STUCK_TRIGGER_SECONDS = 0.6;
inline constexpr double _STUCK_RETRY_SECONDS = 0.6;
inline constexpr double _ROUTE_ESCAPE_STALL_SECONDS = 1.0;
inline constexpr double _REGIONAL_PROGRESS_DISTANCE = 4.0;
inline constexpr double _REGIONAL_STALL_SECONDS = 6.0;
inline constexpr double _INTENT_TTL_SECONDS = 0.4;
inline constexpr double _TEAM_ORIENTED_SPACING_SECONDS = 1.25;

inline constexpr std::array<int, 8> _DEPLOYABLE_TOOLS{
    retail::DYNAMITE_TOOL,      retail::LANDMINE_TOOL, retail::C4_TOOL,
    retail::RADAR_STATION_TOOL, retail::MEDPACK_TOOL,  retail::MG_TOOL,
    retail::ROCKET_TURRET_TOOL, retail::DISGUISE_TOOL};
inline constexpr std::array<int, 2> _GENERIC_DEPLOYABLE_EXCLUSIONS{retail::DYNAMITE_TOOL,
                                                                   retail::C4_TOOL};
inline constexpr std::array<int, 3> _ZOMBIE_CLASSES{
    retail::CLASS::ZOMBIE, retail::CLASS::FAST_ZOMBIE, retail::CLASS::JUMP_ZOMBIE};
inline constexpr std::array<int, 2> _SNIPER_TOOLS{retail::SNIPER_TOOL, retail::SNIPER2_TOOL};
inline constexpr std::array<std::string_view, 4> _TRAVERSAL_PREFAB_TOKENS{"bridge", "platform",
                                                                          "corridor", "tube"};
inline constexpr std::array<std::string_view, 5> _CLIMB_PREFAB_TOKENS{"ladder", "steps", "stair",
                                                                      "platform", "tower"};
inline constexpr std::array<std::string_view, 10> _COVER_PREFAB_TOKENS{
    "barricade", "wall", "barrier", "bunker",    "shield",
    "caltrop",   "dome", "tower",   "crowsnest", "plug"};

/// Tools thrown or fired along a chosen orientation: every projectile tool but the three
/// placed charges.
bool is_oriented_tool(int tool);

template <class Range>
bool contains(const Range& range, const typename Range::value_type& value) {
    for (const auto& item : range)
        if (item == value) return true;
    return false;
}

/// (dx, dy, 0) / L; zero when L is at most 1e-6.
Vector3 _normalized_xy(double dx, double dy);
double planar_length(const Vector3& v);
double planar_distance(const Vector3& a, const Vector3& b);
double distance3(const Vector3& a, const Vector3& b);

/// The profile of a bot whose frame carries none.
BotProfile _fallback_profile(int player_id);

struct LastSeenContact {
    int player_id = 0;
    std::int64_t generation = 0;
    Vector3 position;
    Vector3 velocity;
    double seen_at = 0.0;
    double uncertainty = 0.0;

    double age(double now) const { return std::max(0.0, now - seen_at); }
};

struct _TeamReport {
    int team = 0;
    int reporter_id = 0;
    int target_id = 0;
    std::int64_t target_generation = 0;
    Vector3 position;
    Vector3 velocity;
    double deliver_at = 0.0;
    double expires_at = 0.0;
};

// Contacts in insertion order (ties in the contact choice go to the earliest).
class ContactMemory {
  public:
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    LastSeenContact* find(int player_id);
    const LastSeenContact* find(int player_id) const;
    /// Replaces the player's contact (keeping its place) or appends it.
    void put(const LastSeenContact& contact);
    void erase(int player_id);
    void clear() { order_.clear(); }
    auto begin() { return order_.begin(); }
    auto end() { return order_.end(); }
    auto begin() const { return order_.begin(); }
    auto end() const { return order_.end(); }

  private:
    std::vector<LastSeenContact> order_;
};

using ResourceKey = std::pair<int, std::array<double, 3>>;

// One bot life's memory; field order and initial values as the brain's tactics expect.
struct _BrainState {
    std::int64_t mode_epoch = -1;
    std::int64_t life_id = -1;
    ContactMemory contacts;
    std::optional<int> target_id;
    double acquired_at = 0.0;
    std::optional<Vector3> path_goal;
    std::int64_t path_topology_version = -1;
    double next_path_request_at = 0.0;
    double patrol_heading = 0.0;
    double next_patrol_turn = 0.0;
    double next_decision_at = 0.0;
    double next_world_action_at = 0.0;
    double next_traversal_prefab_at = 0.0;
    std::map<int, double> last_world_action;
    Vector3 last_path_direction;
    std::optional<Vector3> last_position;
    double last_progress_at = 0.0;
    double next_stuck_recovery_at = 0.0;
    int stuck_attempts = 0;
    double strategic_progress_at = 0.0;
    std::optional<double> strategic_goal_distance;
    std::optional<Vector3> regional_progress_anchor;
    double regional_progress_at = 0.0;
    bool aim_head = false;
    Vector3 delayed_target_velocity;
    double next_oriented_at = 0.0;
    MovementAffordance last_affordance = MovementAffordance::WALK;
    double next_combat_jump_at = 0.0;
    double next_strafe_switch_at = 0.0;
    double strafe_sign = 1.0;
    double next_cover_build_at = 0.0;
    double next_breach_at = 0.0;
    // The cell of the last Diamond Mine swing, aimed at until the next one is due.
    std::optional<VoxelCoordinate> mine_cell;
    double next_zombie_build_at = 0.0;
    double next_reposition_at = 0.0;
    double reposition_until = 0.0;
    double next_medic_support_at = 0.0;
    double next_dynamite_at = 0.0;
    std::optional<Vector3> retreat_from;
    double retreat_until = 0.0;
    double next_fortify_build_at = 0.0;
    std::optional<Vector3> tactical_goal;
    double tactical_goal_until = 0.0;
    double reaction_bonus = 0.0;
    double peek_until = 0.0;
    double hold_until = 0.0;
    std::int64_t last_action_feedback_frame = -1;
    std::optional<VoxelCoordinate> escape_build_cell;
    double escape_build_until = 0.0;
    Vector3 escape_direction;
    std::optional<Vector3> route_escape_goal;
    double route_escape_until = 0.0;
    double route_escape_started_at = 0.0;
    int route_escape_failures = 0;
    std::optional<ResourceKey> resource_target;
    double resource_target_since = 0.0;
    // The nearest the bot has come to that crate; the 3 s run from the last cell of progress.
    double resource_target_best = 0.0;
    std::set<ResourceKey> ignored_resources;
};

}  // namespace kelvarn::bots::legacy
