/*
 * Sets up the vocabulary of the bot decision step: tuning numbers, the memory kept for one bot
 * life, the values handed from step to step, and the class whose methods pass them along. A frame
 * enters through decide, and the observer's _BotState, looked up by ObserverKey, then travels by
 * reference through the steps, so what one step writes a later step or decision reads. A step
 * returning std::optional<BotIntent> may decline and let the next one try, while a step returning
 * a plain BotIntent must produce something. Planning steps fill the route, its index and the
 * exclusion maps, and the steering steps consume them. The world is borrowed by reference, and the
 * resets and pruning are what remove a bot's memory again.
 */
#pragma once

// The bot controller: one brain serves every bot of a worker. For each perception frame it
// returns at most one intent, walking a fixed ownership order (flight, water survival, combat,
// goal navigation, ...); the first owner that produces an intent wins. Navigation plans bounded
// route segments on the worker's collision world under its shared planning budget, steers the
// current edge, excludes edges the body fails to pass and finds short ways out when stuck.
// Worker owner thread only: nothing here is shared with the gameplay thread, so no locks.

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bots/controller/engagement.h"
#include "server/bots/controller/mode_policy.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

// Forward declarations are enough here because these types appear only behind shared_ptr, by
// reference, or inside a reference to std::optional, which does not instantiate the optional. Code
// that builds, copies or reads one needs the full definition, and so would a by-value member added
// to the brain.
class LocomotionSkillDriver;
class CooperativeBehavior;
struct SkillCommand;
struct SkillRequest;
struct TacticalOrder;

using ObserverKey = nav::ObserverKey;
using NodeKey = nav::Node;
using EdgeKey = nav::Edge;

// Start value of the best-distance fields below. Every finite measurement is smaller than
// infinity, so the first one after a reset counts as an improvement without a separate "not
// measured yet" flag.
inline constexpr double INF = std::numeric_limits<double>::infinity();

// The distances in this block are in the units of Vector3 positions and the spans in seconds.
// inline constexpr gives all translation units that include the header one shared definition.
inline constexpr double _VISUAL_RANGE = 160.0;
inline constexpr double _CONTACT_SECONDS = 4.0;
inline constexpr double _WATER_ESCAPE_PROGRESS_DISTANCE = 4.0;
// Read with the distance above, this is an average pace: 4.0 units in 4.5 s is about 0.89 units
// per second. Changing only one of the two changes how slow a swimmer may be before it counts as
// not getting away.
inline constexpr double _WATER_ESCAPE_PROGRESS_SECONDS = 4.5;
inline constexpr double _WATER_GOAL_RELEASE_RADIUS = 4.0;
inline constexpr double _TEAM_ORIENTED_SPACING_SECONDS = 1.0;
inline constexpr double _COMBAT_PROGRESS_DISTANCE = 0.4;
inline constexpr double _COMBAT_STRAFE_STALL_SECONDS = 1.0;
// The margins noted beside the two melee reaches imply full ranges of 3.6 + 0.4 = 4.0 here and
// 2.85 + 0.15 = 3.0 for _DEMOLISH_REACH. Both are plain literals, so a change to either weapon
// range has to be carried over by hand.
inline constexpr double _MINE_REACH = 3.6;  // melee world range less 0.4
inline constexpr double _MINE_SPAWN_CLEARANCE = 12.0;
inline constexpr double _MINE_SITE_STEP = 6.0;
inline constexpr double _MINE_SITE_SECONDS = 12.0;
inline constexpr double _DEMOLISH_REACH = 2.85;  // melee range less 0.15
inline constexpr double _REPAIR_REACH = 4.5;
// Patience and skip time belong together: after 4 s of work on one cell without success, a 20 s
// skip keeps the bot from picking the same cell again at the next decision.
inline constexpr double _BLOCK_WORK_PATIENCE = 4.0;
inline constexpr double _BLOCK_WORK_SKIP_SECONDS = 20.0;

// At the default 8 decisions per second the interval is 0.125 s, so an intent of this lifetime
// spans three further decisions (0.375 s) with a little to spare. At rates under 2.5 per second
// the interval exceeds 0.4 s, and an intent would run out before its successor arrives.
inline constexpr double _INTENT_TTL_SECONDS = 0.4;
inline constexpr double _WAYPOINT_RADIUS = 0.9;
// The three stall spans rise from local to global: 1.75 s for a waypoint, 3.0 s for a stuck
// replan, 6.0 s for the goal. Keeping that order lets the cheaper, more local reaction come first;
// at 8 decisions per second 1.75 s is 14 decisions.
inline constexpr double _WAYPOINT_STALL_SECONDS = 1.75;
inline constexpr double _GOAL_STALL_SECONDS = 6.0;
inline constexpr double _STUCK_REPLAN_SECONDS = 3.0;
inline constexpr double _CONTACT_GAZE_SECONDS = 2.0;
inline constexpr int _CORRIDOR_WINDOW = 16;
inline constexpr double _NAVIGATION_PROGRESS_SECONDS = 2.5;
inline constexpr double _NAVIGATION_PROGRESS_DISTANCE = 0.5;
// The longer window asks for more pace than the short one: 4.0 units in 5.0 s is 0.8 per second,
// against 0.5 in 2.5 s, or 0.2 per second. A bot that paces back and forth over one unit meets the
// short test but not this one.
inline constexpr double _NAVIGATION_WINDOW_SECONDS = 5.0;
inline constexpr double _NAVIGATION_WINDOW_DISTANCE = 4.0;
inline constexpr double _NAVIGATION_REVISIT_SECONDS = 8.0;
// Upper size for navigation_visited, which is a plain vector and has no bound of its own. As that
// list is ordered from least recent to most recent, the front holds the entry that is cheapest to
// forget.
inline constexpr std::size_t _NAVIGATION_VISITED_CELLS = 128;
// Default lifetime in _remember_blocked_edge. The more specific spans below are shorter, 12 s for
// jumps and 20 s for water or crowds, so an edge that failed for a passing reason comes back into
// planning sooner.
inline constexpr double _BLOCKED_EDGE_SECONDS = 60.0;
inline constexpr double _JUMP_BLOCKED_EDGE_SECONDS = 12.0;
inline constexpr double _WATER_BLOCKED_EDGE_SECONDS = 20.0;
inline constexpr double _DRY_BANK_RELEASE_VERTICAL = 1.5;
inline constexpr std::size_t _MAX_BLOCKED_EDGES = 8;
inline constexpr double _CROWD_PERSONAL_SPACE = 1.5;
inline constexpr double _CROWD_VERTICAL_TOLERANCE = 2.25;
inline constexpr double _CROWD_REPULSION_WEIGHT = 3.0;
inline constexpr double _CROWD_DETOUR_RADIUS = 7.0;
inline constexpr std::size_t _CROWD_DETOUR_BOTS = 4;
inline constexpr double _CROWD_DETOUR_SECONDS = 3.0;
inline constexpr double _CROWD_DETOUR_PROGRESS = 1.5;
inline constexpr double _CROWD_DETOUR_MIN_GOAL_DISTANCE = 40.0;
inline constexpr double _CROWD_BLOCKED_EDGE_SECONDS = 20.0;
inline constexpr double _CROWD_DETOUR_ROUTE_SECONDS = 20.0;
inline constexpr double _BREACH_RESERVATION_RADIUS = 2.25;
inline constexpr double _BREACH_QUEUE_SPACING = 1.15;
inline constexpr double _BREACH_YIELD_REPLAN_SECONDS = 1.25;
inline constexpr double _TEAM_LANE_SPACING = 8.0;
// With lanes 8 units apart, two lanes from the centre is 16 and a third would be 24, so a cap of
// 20 cuts in between the second and the third lane.
inline constexpr double _TEAM_LANE_MAX_OFFSET = 20.0;
inline constexpr double _TEAM_LANE_MIN_GOAL_DISTANCE = 96.0;
// Shorter than the minimum goal distance of 96, so a lane segment of this length still leaves at
// least 40 units in which the bot can return from its lane to the real goal.
inline constexpr double _TEAM_LANE_SEGMENT_DISTANCE = 56.0;
inline constexpr double _DRY_DETOUR_DISTANCE = 36.0;
inline constexpr double _DRY_DETOUR_SECONDS = 12.0;
// Three detours that each use their full 12 s take 36 s, which is about how long a bot may look
// for a dry way round before swimming is considered.
inline constexpr int _DRY_DETOURS_BEFORE_SWIM = 3;
inline constexpr double _BRIDGE_BUILD_INTERVAL = 0.8;
inline constexpr double _ERRAND_COMMITMENT_SECONDS = 3.0;
inline constexpr double _COAST_DIVISOR = 0.086;
// A std::map grows without limit, and players who leave would otherwise keep their entry. This
// count and the retire time below bound the memory of _states.
inline constexpr std::size_t _MAX_STATES = 128;
inline constexpr double _STATE_RETIRE_SECONDS = 15.0;
// The memo is a vector searched by equality, since _PlanKey defines neither an order nor a hash. A
// small cap keeps both that scan and the number of stored route plans low.
inline constexpr std::size_t _MAX_PLANNING_RESULTS = 4;
inline constexpr std::size_t _MAX_FAILED_SHORES = 4;

/// Distance in x and y only.
inline double _planar_distance(const Vector3& a, const Vector3& b) {
    // Height is left out on purpose of the measure: (0, 0, 0) and (3, 4, 50) are 5 apart, and two
    // bodies stacked in one column are 0 apart. A caller that cares about floors or ledges must
    // compare z as well.
    return std::hypot(a.x - b.x, a.y - b.y);
}

bool _is_hunt_role(const std::string& role);
bool _is_casual_errand(const std::string& role);

// The single movement owner of a bot. The key names the owner and target; equal keys are the
// same errand.
struct _Goal {
    // Compared element by element, so {"a", "b"} and {"ab"} stay different where a joined string
    // would not. Position takes no part in identity, which lets a moving target keep its goal, and
    // the progress recorded for it, while its coordinates change.
    std::vector<std::string> key;
    Vector3 position;
    std::string role;
    // Much wider than _WAYPOINT_RADIUS (0.9): being near the goal is enough to arrive, whereas
    // route steps have to be met closely for the next edge to start from the right place.
    double arrival_radius = 3.0;
    bool sprint = false;
    // Where to look while going to position, for goals whose point of interest is not their
    // destination. Without a value the gaze has to come from somewhere else.
    std::optional<Vector3> watch_position;
};

enum class _TraversalStyle { DRY, SWIM, BRIDGE };
// Returns a view and not a string, so the text behind it must outlive the call, as string literals
// do. A new enumerator needs a name here too.
std::string_view to_string(_TraversalStyle style);

// Worked out by _traversal_personality from the frame and observer, without access to _BotState.
// Nothing here is remembered, so a bot keeps its style over time only as far as those inputs give
// the same answer.
struct _TraversalPersonality {
    _TraversalStyle style = _TraversalStyle::DRY;
    int detour_sign = 1;
    double forward_bias = 0.0;
};

// What one plan request asked for; equal keys give the memoised plan.
struct _PlanKey {
    Vector3 start;
    Vector3 destination;
    // An ordered set, so two sets with the same members compare equal whatever order the abilities
    // were added in. A vector would make equal requests miss the memo.
    std::set<MovementAffordance> abilities;
    // Absent means no digging and is different from tool 0, which is a valid value of the int.
    std::optional<int> dig_tool;
    bool dig_secondary = false;
    bool allow_water = false;
    // Part of the key because the same start and destination can have a different answer once an
    // edge is excluded. Without it the memo could hand back the very route that was just found
    // impassable.
    nav::EdgeSet blocked_edges;
    bool prefer_existing_path = true;
    // The defaulted comparison covers each member, so a field added above joins it automatically.
    // A planner option that affects the route but has no field here would let two different
    // requests share one plan.
    bool operator==(const _PlanKey&) const = default;
};

// The inputs of one planning attempt; a change empties the memo.
struct _PlanningContext {
    Vector3 position;
    // _PlanKey carries no terrain version, so a memoised plan holds only within one context. This
    // field is what makes a change of terrain count as a change of context and discard plans made
    // on the old ground.
    std::int64_t topology_version = 0;
    Vector3 goal;
    Vector3 planning_goal;
    // Optional, so starting or dropping an escape is a change of context in itself, even if the
    // bot has not moved. The same holds for the dry detour goal below.
    std::optional<Vector3> escape_goal;
    std::optional<Vector3> dry_goal;
    double dry_until = 0.0;
    int dry_failures = 0;
    bool wading = false;
    _TraversalStyle style = _TraversalStyle::DRY;
    std::set<MovementAffordance> abilities;
    std::optional<int> dig_tool;
    nav::EdgeSet blocked_edges;
    // Any field that differs breaks equality, dry_failures and the style included, so a bot that
    // changes its mind about water does not keep reusing plans made under the earlier attitude.
    bool operator==(const _PlanningContext&) const = default;
};

// One attempt to leave a stuck position: a target together with the liberties granted for it. An
// absent dig_profile means the attempt may not dig; the exclusions are stored by value, so edges
// blocked later do not alter a query already queued.
struct _EscapeQuery {
    Vector3 target;
    bool allow_water = false;
    std::optional<dig::DigProfile> dig_profile;
    nav::EdgeSet exclusions;
};

// The circumstances an escape search was started under. Unlike _PlanningContext it has no
// operator==, so a check whether the search still applies must compare the fields it cares about,
// and a field added here has no effect until that check reads it.
struct _EscapeContext {
    Vector3 position;
    std::vector<std::string> goal_key;
    Vector3 goal;
    std::int64_t topology_version = 0;
    std::set<MovementAffordance> abilities;
    std::optional<int> dig_tool;
    bool wade = false;
    nav::EdgeSet exclusions;
};

// A search that can be spread over several decisions, since _BotState keeps it between them. next
// is an index into queries: with three queries and next == 1, the first has been dealt with and
// two remain; next == queries.size() means none is left.
struct _EscapeSearch {
    _EscapeContext context;
    std::vector<_EscapeQuery> queries;
    std::size_t next = 0;
};

// Identifies one digging job. Tool and fire mode belong to the identity, so switching either on
// the same cell gives a different key, and time spent with the old tool is not charged to the new
// one.
struct _BreachKey {
    // Value-initialised to a defined cell, which is still a real coordinate. "No breach" is
    // expressed by the empty optional around the key in _BotState and not by this default.
    nav::CellTriple cell{};
    int tool_id = 0;
    bool secondary = false;
    bool operator==(const _BreachKey&) const = default;
};

// Identifies a water step by whole cell coordinates, so comparison is exact and needs no tolerance
// while the body drifts. The support height is included because two banks in one column at
// different heights are different climbs.
struct _WaterStepKey {
    int x = 0;
    int y = 0;
    int support_z = 0;
    std::string affordance;
    bool operator==(const _WaterStepKey&) const = default;
};

// Everything the brain remembers about one bot life. Absent means no value.
struct _BotState {
    // identity and cadence
    std::int64_t map_epoch = 0;
    // Epochs and life id tie the record to one situation. When one of them no longer matches the
    // frame, the positions, routes and timers below describe a world or a body that is gone.
    std::int64_t mode_epoch = 0;
    std::int64_t life_id = 0;
    // Starts at -1 and not at 0, so an entity whose id is 0 cannot be confused with the start
    // value.
    int carried_entity_id = -1;
    bool can_shoot = true;
    // At the default rate a decision made at 10.000 puts the next at 10.125. The initial 0.0 makes
    // a new bot due at once on any clock that has passed zero.
    double next_decision_at = 0.0;

    // goal and route
    std::optional<_Goal> goal;
    double goal_since = 0.0;
    std::vector<nav::RouteStep> route;
    // Index of the current step in route. It equals route.size() when the route is used up, which
    // for an empty route is already true at 0, so compare it with the size before reading
    // route[route_index]. Replacing the route without resetting it would skip steps or point past
    // the end.
    std::size_t route_index = 0;
    // Starts at -1, unlike the versions in the contexts above, which start at 0, so a fresh record
    // does not look as if it already held a route for version 0.
    std::int64_t route_topology_version = -1;
    // The best value and its time form a stall clock: only beating the best restarts it. With
    // distances 5.0, 4.2, 4.6 the best stays 4.2 and the clock runs on from the second reading, so
    // swaying to and fro does not pass for progress.
    double waypoint_best_distance = INF;
    double waypoint_progress_at = 0.0;
    double goal_best_distance = INF;
    double goal_progress_at = 0.0;
    double next_extension_at = 0.0;
    // Must be compared with the present inputs before planning_results is used, as the stored
    // plans hold only under this context.
    std::optional<_PlanningContext> planning_context;
    std::vector<std::pair<_PlanKey, nav::RoutePlan>> planning_results;
    // Optional because 0.0 would be a possible time. Having a value means the bot is waiting for
    // planning budget, and _credit_planning_wait needs the moment to know how long that lasted.
    std::optional<double> planning_wait_at;
    bool dead_end = false;
    int short_plans = 0;
    double short_plan_at = 0.0;
    double dead_end_retry_at = 0.0;
    bool lookahead_active = false;
    double lookahead_off_until = 0.0;
    std::optional<Vector3> lookahead_target;
    std::string step_note;
    std::optional<Vector3> travel_heading;
    std::optional<Vector3> travel_gaze;
    double travel_gaze_at = 0.0;

    // progress watchdogs and local exclusions
    std::map<EdgeKey, double> blocked_edges;
    // Parallel to blocked_edges and keyed the same way. Removing an edge from only one of the two
    // maps leaves a start time without an exclusion, or an exclusion without its start.
    std::map<EdgeKey, double> blocked_edge_since;
    std::optional<Vector3> navigation_progress_position;
    double navigation_progress_at = 0.0;
    // A second anchor beside navigation_progress_position, because the two watchdogs run over
    // different spans. One shared anchor would be moved by the short test before the 5 s window
    // could see that the bot is circling.
    std::optional<Vector3> navigation_window_position;
    double navigation_window_at = 0.0;
    std::optional<Vector3> navigation_previous_position;
    // Least recently visited first.
    std::vector<std::pair<NodeKey, double>> navigation_visited;
    double navigation_coverage_at = 0.0;
    double navigation_coverage_last_at = 0.0;
    // Holds a goal key in the form of _Goal::key, which ties coverage to the errand and not to
    // coordinates. No value means no errand has been tracked yet, which differs from a key with no
    // elements.
    std::optional<std::vector<std::string>> navigation_coverage_goal;
    std::optional<Vector3> navigation_coverage_target;
    double navigation_coverage_best = INF;
    int escape_attempts = 0;
    // Present while an escape search is under way, so the next decision can go on from its next
    // query in place of starting over.
    std::optional<_EscapeSearch> escape_search;
    std::optional<Vector3> escape_goal;
    bool escape_allow_water = false;
    double escape_until = 0.0;
    double escape_retry_at = 0.0;

    // corridor, crowd and detours
    std::shared_ptr<nav::BudgetedCorridorSearch> corridor_search;
    std::vector<Vector3> corridor;
    // Index into corridor, under the same rule as route_index: it has to be reset when the
    // corridor is replaced, or a shorter one leaves it past the end.
    std::size_t corridor_index = 0;
    double corridor_reach = 8.0;
    std::size_t corridor_join_index = 0;
    bool corridor_yield_local = false;
    double corridor_retry_at = 0.0;
    std::optional<Vector3> corridor_rejected_goal;
    double corridor_rejected_until = 0.0;
    std::optional<Vector3> corridor_failed_goal;
    std::optional<Vector3> crowd_anchor;
    double crowd_progress_at = 0.0;
    std::optional<Vector3> crowd_detour_goal;
    double crowd_detour_until = 0.0;
    std::optional<Vector3> dry_detour_goal;
    double dry_detour_until = 0.0;
    int dry_route_failures = 0;

    // contact and combat
    int contact_id = -1;
    // Only id and generation together name a contact. When a player id is used again, the
    // generation differs, and without it the bot would carry its memory of the old opponent over
    // to the new one.
    std::int64_t contact_generation = -1;
    std::optional<Vector3> contact_position;
    double contact_until = 0.0;
    double acquired_at = 0.0;
    std::optional<Vector3> combat_progress_position;
    double combat_progress_at = 0.0;
    double combat_last_at = 0.0;
    int combat_stall_stage = 0;
    bool combat_wants_movement = true;
    double next_oriented_at = 0.0;
    double next_support_at = 0.0;
    double next_hop_at = 0.0;
    double last_hop_damage_at = 0.0;
    double next_combat_hop_at = 0.0;
    CombatFootwork footwork;
    Engagement engagement;

    // flight
    std::optional<nav::RouteStep> flight_step;
    std::optional<Vector3> flight_source;
    double flight_started_at = 0.0;
    // Tells take-off from landing. A body standing on the ground looks the same before it leaves
    // and after it arrives, so ground contact can end a flight only once this is set.
    bool flight_departed = false;
    std::optional<Vector3> flight_watch;
    double next_flight_at = 0.0;

    // breach, block work and deployables
    std::optional<_BreachKey> breach_key;
    // Has meaning only for the job named in breach_key; when the key changes, the time has to
    // start again with it.
    double breach_started_at = 0.0;
    double next_breach_at = 0.0;
    std::optional<EdgeKey> yielded_breach_edge;
    double yielded_breach_started_at = 0.0;
    std::optional<nav::CellTriple> block_work_cell;
    double block_work_since = 0.0;
    // Cells set aside, each with a time. _mine_cell and _demolish_cell receive this map but
    // neither the frame nor now, so they cannot judge age themselves; outdated entries have to be
    // gone before those calls, or a cell stays shunned for longer than intended.
    std::map<nav::CellTriple, double> block_work_skip;
    double next_block_work_at = 0.0;
    std::optional<Vector3> mine_site;
    double mine_site_until = 0.0;
    int mine_site_index = 0;
    double next_deploy_at = 0.0;
    double next_cover_at = 0.0;

    // water survival
    bool water_committed = false;
    // Start of the present dry spell; no value means there is none. Because it is optional, a
    // short hop out of the water can be told from a lasting exit by comparing its age, not just
    // its presence.
    std::optional<double> water_dry_since;
    std::optional<Vector3> water_escape_position;
    double water_escape_at = 0.0;
    bool water_recovery = false;
    bool water_goal_reached = false;
    std::optional<nav::CellTriple> water_breach_target;
    std::optional<_WaterStepKey> water_step_key;
    std::optional<nav::RouteStep> water_landing_step;
    double water_best_distance = INF;
    double water_progress_at = 0.0;
    std::optional<Vector3> water_search_heading;
    double water_search_until = 0.0;
    std::optional<Vector3> water_search_origin;
    // A time and a whole set of edges per failed shore, since a bank can be approached over
    // several edges and excluding just one would lead back to it by its neighbour. A deque lets
    // the oldest shore leave at the front when _MAX_FAILED_SHORES (4) is reached.
    std::deque<std::pair<double, nav::EdgeSet>> water_failed_shores;
    // Time and position sit in one optional, so there is no state in which a bank is known but its
    // age is not.
    std::optional<std::pair<double, Vector3>> water_last_bank;
    double next_water_build_at = 0.0;

    // team support, search patrol, guard rotation and flank
    double support_retry_at = 0.0;
    std::optional<Vector3> support_rejected_goal;
    std::optional<Vector3> support_progress_anchor;
    double support_best_distance = INF;
    // A sum of elapsed time, not a point in time like the fields ending in _at. It grows by the
    // gaps between decisions, so time spent under another owner need not count against the support
    // goal.
    double support_no_progress_time = 0.0;
    // Needed to measure the gap that is added to support_no_progress_time. On the first decision
    // there is no earlier one and so no gap; a 0.0 here would add the whole clock value at once.
    std::optional<double> support_last_decision_at;
    std::optional<Vector3> support_failed_goal;
    double support_failure_at = 0.0;
    bool support_escape_attempted = false;
    int patrol_index = 0;
    std::optional<Vector3> patrol_position;
    // The decision position the search point was chosen around.
    std::optional<Vector3> patrol_centre;
    // Absent until the bot has reached the patrol point, which keeps "still on the way" apart from
    // "arrived at time 0".
    std::optional<double> patrol_arrived_at;
    double patrol_started_at = 0.0;
    double guard_retry_at = 0.0;
    std::optional<Vector3> guard_target;
    double guard_best_distance = INF;
    double guard_progress_at = 0.0;
    // Separates "not considered yet" from "considered and declined". An empty flank_point alone
    // cannot tell the two apart, and the choice would be made afresh at each decision.
    bool flank_decided = false;
    std::optional<Vector3> flank_point;
    bool flank_started = false;
    double flank_until = 0.0;
};

// One combat step as it is decided: what the bot has and where the target is, then the action,
// the feet and the tool, and the pursuit when the feet follow a route.
struct _CombatTurn {
    // Borrowed pointer to an optional, so there are two levels to test: the pointer may be null
    // and the optional may be empty. It must not outlive the decision that owns the optional, so a
    // turn is not something to store in _BotState.
    const std::optional<ModeBotDecision>* mode_decision = nullptr;
    double distance = 0.0;
    Vector3 toward;
    // Absence is written in two ways in this struct: the gun and the tool start at -1, while melee
    // uses an empty optional because 0 and up are ordinary tool ids. Test each in its own way.
    int gun = -1;
    int clip = 0;
    int reserve = 0;
    std::optional<int> melee;
    bool zombie = false;
    EngagementEnvelope envelope;
    bool guarded = false;
    _Goal pursuit_goal;
    BotAction action;
    Vector3 direction;
    MovementAffordance affordance = MovementAffordance::WALK;
    bool crouch = false;
    bool sprint = true;
    int tool = -1;
    bool reloading = false;
    std::optional<double> oriented_offset;
    // A complete intent from route following. When it is present, the feet belong to that route,
    // and its movement has to be kept if the fight adds its own action and tool; replacing it
    // would pull the body off a planned edge.
    std::optional<BotIntent> pursuit;
};

// The named arguments of the intent builder.
struct _IntentArgs {
    // Since each field has a default or may be empty, a caller can use designated initialisers and
    // name only what differs. C++ requires these in declaration order, so reordering the fields
    // breaks such callers at compile time.
    MovementIntent movement;
    std::optional<LookIntent> look;
    int tool_id = -1;
    BotAction action;
    BotIntentPriority priority = BotIntentPriority::ROUTINE;
    bool secondary_fire = false;
    bool zoom = false;
    std::optional<Vector3> debug_goal;
    std::vector<Vector3> debug_path;
    std::string debug_role;
    // On by default, so ordinary walking makes room for nearby bodies. Movement that must follow
    // an exact line has to switch it off, as a sideways push could take the body off its edge.
    bool crowd_adjust = true;
};

class SimpleBotBrain {
  public:
    /// The world must outlive the brain; decisions of one bot are 1 / max(1, hz) s apart.
    explicit SimpleBotBrain(nav::SimpleVoxelWorld& world, double decision_hz = 8.0);
    // Virtual because decide is: a derived brain deleted through a base pointer must run its own
    // destructor.
    virtual ~SimpleBotBrain();
    // A copy would share the cooperative behaviour, the skill driver and running corridor searches
    // through their shared pointers, so two brains would drive one set of memories. Declaring
    // these as deleted also suppresses the implicit moves.
    SimpleBotBrain(const SimpleBotBrain&) = delete;
    SimpleBotBrain& operator=(const SimpleBotBrain&) = delete;

    /// The intent for the frame's observer, or none; failures propagate to the caller.
    virtual std::optional<BotIntent> decide(const PerceptionFrame& frame);
    /// Discards one bot's controller state and its memories elsewhere in the brain.
    void reset_bot(int player_id, std::int64_t generation);
    /// Discards every bot's state when the epoch differs from the last one seen.
    void reset_for_map(std::int64_t map_epoch);

    // A non-const reference: it cannot be pointed at another world later, and planning through it
    // can change the world's own bookkeeping, such as the shared budget.
    nav::SimpleVoxelWorld& world;
    ModePolicyMemory mode_policy;
    // Both live over `world`; shared pointers keep the classes out of this header. A null one
    // (a brain a test built without it) skips every call to it.
    std::shared_ptr<CooperativeBehavior> cooperative;
    std::shared_ptr<LocomotionSkillDriver> skills;
    // The construction layer's prefab policy (suitability for a purpose, authored block count);
    // without it no prefab cover is placed.
    std::function<bool(std::string_view name, std::string_view purpose)> prefab_suitable;
    // Either std::function may be empty, and calling an empty one throws std::bad_function_call,
    // so test it first. The optional result lets a prefab without a known block count differ from
    // one with zero blocks.
    std::function<std::optional<int>(std::string_view name)> prefab_block_count;

    // --- locomotion skills and team orders (brain_skills.cpp, brain_cooperative.cpp) ----------
    /// Runs one explicit locomotion primitive for the frame's observer at once; for tools.
    std::optional<BotIntent> request_locomotion_skill(const PerceptionFrame& frame,
                                                      const SkillRequest& request);
    /// One skill input frame as an intent.
    BotIntent _skill_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                            const SkillCommand& command, const std::optional<Vector3>& goal) const;
    std::optional<BotIntent> _continue_skill(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BotState& state,
                                             double now);
    /// A running command as an intent; a finished or failed one drops the route and gives none.
    std::optional<BotIntent> _skill_result(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer, _BotState& state,
                                           const std::optional<SkillCommand>& command, double now);
    /// The skill a mode directive asks for when its position is near enough.
    std::optional<BotIntent> _skill_directive_intent(
        const PerceptionFrame& frame, const PlayerSnapshot& observer,
        const std::optional<ModeBotDecision>& decision);
    /// The team task's order as an intent, in the cooperative behaviour only.
    std::optional<BotIntent> _cooperative_owner(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BotState& state,
                                                const PlayerSnapshot* visible,
                                                const std::optional<ModeBotDecision>& decision,
                                                double now);
    // Takes the order by reference and returns a plain intent, so whether there is an order at all
    // has to be settled by the caller. visible is a pointer and may be null when no enemy is in
    // sight.
    BotIntent _cooperative_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                  _BotState& state, const PlayerSnapshot* visible,
                                  const TacticalOrder& order, double now);

    // 1 / max(1, hz): 8 gives 0.125 s, while 0.5, 0 and negative rates all give 1.0 s. The
    // interval therefore does not grow beyond one second, and a zero rate cannot divide by zero.
    double decision_interval() const { return decision_interval_; }
    std::int64_t map_epoch() const { return map_epoch_; }
    // Read-only view of live data, not a snapshot: the next decision or reset changes it. Copying
    // a _BotState out of it still shares the corridor_search object with the original.
    const std::map<ObserverKey, _BotState>& states() const { return _states; }
    // Points into the map. Adding other bots leaves it valid, because std::map does not move its
    // nodes, but erasing this bot's entry by a reset or by pruning leaves it dangling, so look it
    // up again after those.
    _BotState* state_of(const ObserverKey& key);

    // --- pure helpers (weapon choice, body abilities, route-step tests) -----------------------
    static int _weapon_tool(const PlayerSnapshot& observer,
                            std::optional<double> distance = std::nullopt);
    static std::pair<int, int> _weapon_wallet(const PlayerSnapshot& observer, int tool_id);
    static std::optional<int> _melee_tool(const PlayerSnapshot& observer);
    // Takes an optional so that the result of _melee_tool can be passed straight in, including the
    // case of no melee tool.
    static double _melee_swing_interval(std::optional<int> tool_id);
    static std::optional<dig::DigProfile> _dig_profile(const PlayerSnapshot& observer);
    /// Fuel a pack keeps for one flight, from the retail jetpack table; -1 for one that does not
    /// fly.
    static double _jetpack_fuel_reserve(int jetpack_id);
    // Feeds the ability sets of the plan key and the planning context. Losing an ability therefore
    // changes both, and a route that depended on it is planned anew.
    static std::set<MovementAffordance> _movement_abilities(const PlayerSnapshot& observer);
    static Vector3 _normalized_xy(double dx, double dy);
    static bool _same_traversal_step(const std::optional<nav::RouteStep>& previous,
                                     const std::optional<nav::RouteStep>& current);
    // The start is a separate argument because the steps describe where each edge leads; the first
    // edge needs to know where it begins. Chaining n steps from it gives at most n distinct edges.
    static nav::EdgeSet _route_edges(const Vector3& start,
                                     const std::vector<nav::RouteStep>& steps);
    static bool _plan_can_advance(const nav::RoutePlan& plan, const Vector3& position);
    static bool _requires_traversal_entry(const std::vector<nav::RouteStep>& steps,
                                          std::size_t index);
    // The optional previous position makes it possible to test the path between two decisions and
    // not only its end. With a radius of 0.9 and 0.125 s between decisions, a body at 16 units per
    // second covers 2.0 units and can step right over the 1.8 wide circle.
    static bool _route_step_reached(const nav::RouteStep& step, const Vector3& position,
                                    bool wading,
                                    const std::optional<Vector3>& previous = std::nullopt,
                                    bool final_step = true, bool current_cell = false);
    // Depends on the two ids alone. Two bodies at the same x and y have a zero difference vector
    // and thus no direction to part along; an axis from the ids gives them one that stays the same
    // from one decision to the next.
    static Vector3 _deterministic_pair_axis(int a, int b);
    static BotProfile _fallback_profile(int player_id);

    // --- traversal personality, dry detours and team lanes ------------------------------------
    static _TraversalPersonality _traversal_personality(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer);
    // attempt is passed in by the caller, as the function is static and has no record of earlier
    // tries. It allows a repeated detour to differ from the one that failed.
    static Vector3 _dry_detour_segment_goal(const PlayerSnapshot& observer,
                                            const Vector3& strategic_goal,
                                            const _TraversalPersonality& personality, int attempt);
    static Vector3 _team_lane_segment_goal(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer,
                                           const Vector3& strategic_goal);

    // --- goal ownership and edge exclusion -----------------------------------------------------
    static void _set_goal(_BotState& state, const std::optional<_Goal>& goal,
                          const Vector3& position, double now);
    // The position is needed because the edge being left starts at the body, not at a stored step.
    // With no lifetime given, the method chooses one itself, as jump, water and ordinary edges
    // have different spans.
    void _invalidate_current_edge(_BotState& state, const Vector3& position, double now,
                                  std::optional<double> lifetime = std::nullopt);
    // The lifetime counts from now: at 100 s the default excludes the edge until 160 s, and
    // _JUMP_BLOCKED_EDGE_SECONDS until 112 s. Being static, it can change only the state passed in
    // and not what the world knows of the edge.
    static void _remember_blocked_edge(_BotState& state, const EdgeKey& edge, double now,
                                       double lifetime = _BLOCKED_EDGE_SECONDS);
    static void _reset_breach(_BotState& state, double now);
    static void _clear_route(_BotState& state, double now);
    // Run this before _current_exclusions, which is given no time and so cannot tell an expired
    // edge from a live one by itself.
    static void _prune_blocked_edges(_BotState& state, double now);
    // Takes the frame and works on the whole map, so it may erase the records of other bots. A
    // reference to a record must not be held across this call unless that record is known to
    // remain.
    void _prune_state(const PerceptionFrame& frame);

    // --- intent emission ----------------------------------------------------------------------
    BotIntent _intent(const PerceptionFrame& frame, _IntentArgs args) const;
    // Returns a new movement and leaves the one passed in alone. It works from the frame only, so
    // it makes way for the bodies seen there and does not know the route;
    // _IntentArgs::crowd_adjust decides whether it applies.
    static MovementIntent _crowd_adjusted_movement(const PerceptionFrame& frame,
                                                   const MovementIntent& movement,
                                                   const BotAction& action);
    static std::vector<std::pair<std::string, DebugValue>> _navigation_diagnostics(
        const _BotState& state, double now);
    // Takes the state as mutable because heading, gaze and its time carry over between decisions,
    // which lets the view turn gradually and not jump with each new step.
    static std::optional<Vector3> _travel_gaze(_BotState& state, const PlayerSnapshot& observer,
                                               double now);

    // --- navigation ---------------------------------------------------------------------------
    BotIntent _navigation_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 _BotState& state, const _Goal& goal, double now,
                                 std::optional<bool> water_context = std::nullopt);
    // Go on with the returned goal, not with the offered one: a recently started errand may be
    // kept for _ERRAND_COMMITMENT_SECONDS. Mixing the two would steer to one goal while measuring
    // progress to the other.
    _Goal _commit_navigation_goal(_BotState& state, const _Goal& offered, const Vector3& body,
                                  double now);
    // Keeps time spent waiting for the planner from counting as a stall. If the last progress was
    // at 10.0 and the plan arrives at 12.0, the 1.75 s waypoint limit would already have passed
    // though the bot had no route to follow.
    static void _credit_planning_wait(_BotState& state, double now);
    static void _move_navigation_anchors(_BotState& state, const Vector3& body, double now);
    static void _renew_navigation_anchors(_BotState& state, const Vector3& body, double now);
    BotIntent _physical_edge_blocked(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     _BotState& state, const _Goal& goal, double now);
    std::optional<BotIntent> _arrival_intent(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BotState& state,
                                             const _Goal& goal, double goal_distance, bool wading,
                                             int tool);
    std::optional<BotIntent> _route_cycle_intent(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BotState& state,
                                                 const _Goal& goal, bool circling, double now);
    // previous_step is an output: it keeps the step that was current before the route is dropped.
    // _same_traversal_step can then recognise the same step in the new route, so a replan in
    // mid-edge need not restart it.
    bool _terrain_needs_replan(const PerceptionFrame& frame, _BotState& state, const Vector3& body,
                               double now, std::optional<nav::RouteStep>& previous_step);
    void _pass_reached_steps(_BotState& state, const Vector3& body, bool wading,
                             const std::optional<Vector3>& previous_position, double now);
    // Deals with a route whose steps are used up. It has to come before _follow_route_step, which
    // returns a plain intent and has no way to report that there is no current step.
    std::optional<BotIntent> _route_end_intent(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer, _BotState& state,
                                               const _Goal& goal, int tool, double now);
    BotIntent _follow_route_step(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 _BotState& state, const _Goal& goal, bool wading, int tool,
                                 double now);
    // Records the visit as well as answering, which is why the state is mutable. Calling it twice
    // in one decision would count the same position twice.
    bool _navigation_revisits(_BotState& state, const Vector3& position, const _Goal& goal,
                              double now);
    void _catch_up_walk_route(_BotState& state, const Vector3& position);
    std::optional<BotIntent> _flight_intent(const PerceptionFrame& frame,
                                            const PlayerSnapshot& observer, _BotState& state,
                                            double now);
    BotIntent _planning_wait_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    _BotState& state, const _Goal& goal, double now);
    // const covers only the brain; the state is still passed as mutable and may be written.
    MovementIntent _coast(const PlayerSnapshot& observer, _BotState& state, const _Goal& goal,
                          double now) const;
    // Returns nothing: its outcome is what it leaves in the state, such as an escape goal or a
    // search to resume, for planning to pick up.
    void _escape_empty_route(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             _BotState& state, double now);
    // No value means there is no corridor point to aim for, and planning has to work from the goal
    // itself. The result is passed on as corridor_goal.
    std::optional<Vector3> _corridor_segment_goal(_BotState& state, const PlayerSnapshot& observer,
                                                  const _Goal& goal, double now);
    static std::optional<Vector3> _corridor_point_ahead(_BotState& state, const Vector3& position);
    static bool _corridor_is_absurd(const std::vector<Vector3>& corridor, const Vector3& position,
                                    const Vector3& goal);
    std::optional<BotIntent> _crowd_detour_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  const _Goal& goal, double goal_distance,
                                                  double now);
    void _extend_route(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                       _BotState& state, const _Goal& goal, double now);
    BotIntent _breach_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             _BotState& state, const _Goal& goal, const nav::RouteStep& step,
                             double now);
    // The pointers refer to players inside the frame, so they are valid only while the frame lives
    // and must not be kept in _BotState.
    static std::vector<const PlayerSnapshot*> _breach_queue(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer,
                                                            const Vector3& target);
    static const PlayerSnapshot* _active_breach_digger(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer, double now);
    // Takes the digger by reference, so the null result of _active_breach_digger has to be ruled
    // out before the call.
    BotIntent _breach_assist_queue_intent(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer, const _Goal& goal,
                                          const PlayerSnapshot& digger);
    static bool _route_allows_sprint(const _BotState& state, const PlayerSnapshot& observer);
    static Vector3 _navigation_look_target(const PlayerSnapshot& observer,
                                           const Vector3& direction);

    // --- water --------------------------------------------------------------------------------
    bool _water_contact(const PlayerSnapshot& observer) const;
    // Not the opposite of _water_contact: a body in the air above the water has neither contact
    // nor a landing. Treating "no contact" as landed would end the water handling in the middle of
    // a jump.
    bool _landed_on_dry_surface(const PlayerSnapshot& observer) const;
    // Has both a mutable state and now, so unlike _current_exclusions it can drop failed shores
    // that have expired while it gathers the edges.
    static nav::EdgeSet _water_exclusions(_BotState& state, double now);
    std::optional<BotIntent> _water_bridge_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  const _Goal& goal, double now);
    BotIntent _water_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                            const std::optional<nav::RouteStep>& step, double now,
                            bool force_block_edge);
    BotIntent _water_survival_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     const Vector3& goal, const std::string& role);
    void _start_water_search(const PlayerSnapshot& observer, _BotState& state,
                             const std::optional<nav::RouteStep>& step,
                             const std::optional<Vector3>& failed_heading, double now);
    BotIntent _water_no_step_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    _BotState& state, const std::optional<Vector3>& preferred,
                                    const std::optional<Vector3>& failed_heading, bool forced,
                                    double now);
    BotIntent _water_bank_exit(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                               _BotState& state, const nav::RouteStep& found,
                               const std::optional<Vector3>& preferred, double now);
    BotIntent _water_step_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 _BotState& state, const nav::RouteStep& route_step, bool forced,
                                 double now);

    // --- evasion, cover reload and combat (brain_combat.cpp) ---------------------------------
    std::optional<BotIntent> _evasion_intent(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BotState& state,
                                             const BotProfile& profile, double now);
    std::optional<BotIntent> _cover_reload_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  double now);
    BotIntent _combat_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             const PlayerSnapshot& target, _BotState& state,
                             const BotProfile& profile, double now,
                             const std::optional<ModeBotDecision>& mode_decision);
    static bool _combat_guarded(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                const EngagementEnvelope& envelope,
                                const std::optional<ModeBotDecision>& mode_decision, bool zombie);
    static _Goal _combat_pursuit_goal(const PlayerSnapshot& target,
                                      const std::optional<ModeBotDecision>& mode_decision,
                                      bool guarded, bool zombie);
    // Works on the shared _CombatTurn, as do the choice, cover, unstall and finish steps. Each
    // sees what the earlier ones decided, so their order matters: a later step can overwrite the
    // feet, tool or action of an earlier one.
    void _combat_pursue(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                        _BotState& state, double now, _CombatTurn& turn);
    void _combat_choice(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                        const PlayerSnapshot& target, _BotState& state, const BotProfile& profile,
                        double now, _CombatTurn& turn);
    void _combat_cover_or_pursuit(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                  const PlayerSnapshot& target, _BotState& state,
                                  const BotProfile& profile, double now, _CombatTurn& turn);
    void _combat_unstall(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                         const PlayerSnapshot& target, _BotState& state, const BotProfile& profile,
                         double now, _CombatTurn& turn);
    BotIntent _combat_finish(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             const PlayerSnapshot& target, _BotState& state,
                             const BotProfile& profile, double now, _CombatTurn& turn);
    static void _update_combat_progress(_BotState& state, const Vector3& position, double now);
    std::optional<std::pair<int, double>> _oriented_attack_choice(
        const PerceptionFrame& frame, const PlayerSnapshot& observer, const PlayerSnapshot& target,
        _BotState& state, const BotProfile& profile, double now);
    static double _projectile_aim_offset(int tool, double distance);
    static bool _friendly_launch_lane_clear(const PerceptionFrame& frame,
                                            const PlayerSnapshot& observer, const Vector3& point);
    // ignore_observer leaves the bot itself out of the check, for cases where its own distance has
    // been dealt with separately. Passing true elsewhere hides the risk of the bot hurting itself.
    static bool _explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       const Vector3& position, int tool, bool ignore_observer);
    std::optional<BotIntent> _medic_support_intent(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& observer, _BotState& state,
                                                   double now);
    std::optional<BotIntent> _combat_jetpack_hop(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer,
                                                 const PlayerSnapshot& target, _BotState& state,
                                                 const BotProfile& profile, double now);
    std::optional<Vector3> _high_ground_perch(const PlayerSnapshot& observer,
                                              const PlayerSnapshot& target) const;
    bool _safe_tactical_hop(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                            _BotState& state, const MovementIntent& movement, double now) const;

    // --- target and goals (brain_goals.cpp) ---------------------------------------------------
    const PlayerSnapshot* _visible_target(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer, _BotState& state,
                                          const std::optional<ModeBotDecision>& mode_decision);
    // The decision comes by value, so any change made here stays local. _mode_work_intent and
    // _hold_diamond_guard take it by reference instead, and their changes are seen by the steps
    // after them.
    std::optional<_Goal> _select_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                      _BotState& state, double now,
                                      std::optional<ModeBotDecision> decision);
    std::optional<_Goal> _flank_approach_goal(const PerceptionFrame& frame,
                                              const PlayerSnapshot& observer, _BotState& state,
                                              double now);
    static ModeBotDecision _optional_support_decision(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer,
                                                      _BotState& state,
                                                      const ModeBotDecision& decision, double now);
    _Goal _assault_search_goal(const PlayerSnapshot& observer, _BotState& state,
                               const ModeBotDecision& decision, double now) const;
    static _Goal _goal_from_mode_decision(const ModeBotDecision& decision);

    // --- cover, deployables and block work (brain_block_work.cpp) -----------------------------
    std::optional<BotIntent> _prefab_cover_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  const Vector3& towards, double now);
    std::optional<BotIntent> _strategic_deploy_intent(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer,
                                                      _BotState& state, double now,
                                                      std::optional<ModeBotDecision> decision);
    std::optional<BotIntent> _objective_mine_intent(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer,
                                                    _BotState& state, double now);
    // The site is kept in the state together with an end time, so the bot walks to one place for
    // up to _MINE_SITE_SECONDS instead of choosing a new one at each decision.
    static Vector3 _mine_site(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                              _BotState& state, double now);
    static bool _near_own_spawn(const PerceptionFrame& frame, const PlayerSnapshot& observer);
    std::optional<nav::CellTriple> _mine_cell(const PlayerSnapshot& observer, const Vector3& eye,
                                              const std::map<nav::CellTriple, double>& skip) const;
    // Static, so it has no access to the world and judges by the observer and the cell alone.
    // Whether the cell is solid or in reach must be established by the caller.
    static bool _mine_cell_is_safe(const PlayerSnapshot& observer, const nav::CellTriple& cell);
    std::optional<std::pair<nav::CellTriple, double>> _first_solid_hit(const Vector3& origin,
                                                                       const Vector3& target,
                                                                       double limit) const;
    std::optional<BotIntent> _objective_block_work_intent(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer,
                                                          _BotState& state, double now,
                                                          const ModeBotDecision& decision);
    std::optional<nav::CellTriple> _demolish_cell(
        const Vector3& eye, const ObjectiveSnapshot& base,
        const std::map<nav::CellTriple, double>& skip) const;
    std::optional<nav::CellTriple> _repair_cell(
        const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& eye,
        const ObjectiveSnapshot& base, const std::map<nav::CellTriple, double>& skip) const;
    // Gives the cell without the number that _first_solid_hit returns beside it, for callers that
    // only need to know what is struck first.
    std::optional<nav::CellTriple> _first_solid_on_ray(const Vector3& origin, const Vector3& target,
                                                       double limit) const;
    static bool _deployable_near(const PerceptionFrame& frame, int tool, const Vector3& position,
                                 double radius);

  private:
    // The result of segment planning: the decision goes on, or ends with this intent.
    struct _Replan {
        std::optional<BotIntent> intent;
    };
    std::optional<BotIntent> _decide(const PerceptionFrame& frame);
    bool _decision_due(const PerceptionFrame& frame, const PlayerSnapshot& observer, double now);
    void _track_water_commitment(const PlayerSnapshot& observer, _BotState& state, double now);
    void _forget_water_once_dry(_BotState& state, double now);
    std::optional<BotIntent> _water_committed_intent(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer,
                                                     _BotState& state, double now);
    void _hold_diamond_guard(const PlayerSnapshot& observer, _BotState& state,
                             std::optional<ModeBotDecision>& decision, double now);
    std::optional<BotIntent> _mode_work_intent(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer, _BotState& state,
                                               std::optional<ModeBotDecision>& decision,
                                               bool cooperative_mode, double now);
    // An empty result means the decision goes on with the route now in the state; an intent ends
    // it. Previous position and step are passed in because planning may replace the route they
    // came from.
    std::optional<BotIntent> _replan(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     _BotState& state, const _Goal& goal, double now, bool wading,
                                     double goal_distance,
                                     const std::optional<Vector3>& corridor_goal,
                                     const std::optional<Vector3>& previous_position,
                                     const std::optional<nav::RouteStep>& previous_step);
    Vector3 _planning_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                           _BotState& state, const _Goal& goal,
                           const std::optional<Vector3>& corridor_goal, bool crowd_active,
                           double now);
    // plan is an output, to be used only when no intent is returned. wait is a callable so that
    // the waiting intent, which touches the state, is built only if the search really has to wait.
    std::optional<BotIntent> _search_route(
        const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
        const _Goal& goal, const Vector3& planning_goal, const nav::PlanOptions& options,
        const _TraversalPersonality& personality, bool crowd_active, bool wading,
        const std::function<BotIntent()>& wait, nav::RoutePlan& plan, double now);
    // Takes the plan as non-const and may move its steps into the state, so anything still needed
    // from the plan should be read before this call.
    void _adopt_plan(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                     nav::RoutePlan& plan, double now);
    static void _track_short_plans(_BotState& state, const nav::RoutePlan& plan,
                                   const Vector3& body, double goal_distance,
                                   const std::optional<Vector3>& corridor_goal,
                                   const Vector3& planning_goal, double now);
    void _skip_reached_route_start(_BotState& state, const Vector3& body, bool wading,
                                   const std::optional<Vector3>& previous_position);
    // Looks in planning_results before asking the world. The memo must already have been matched
    // against the current _PlanningContext, because the key alone does not notice changed terrain.
    nav::RoutePlan _plan_request(_BotState& state, const Vector3& start, const Vector3& destination,
                                 const nav::PlanOptions& options);
    BotIntent _steer(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                     const _Goal& goal, double now, const nav::RouteStep& step, bool wading);
    BotIntent _stand(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                     const _Goal& goal, BotIntentPriority priority, const std::string& role) const;
    std::optional<BotIntent> _water_search_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  double now);
    void _block_water_step(_BotState& state, const PlayerSnapshot& observer,
                           const nav::RouteStep& step, double now);
    // Builds a fresh set from a const state, so it cannot remove anything, and it gets no time. It
    // relies on _prune_blocked_edges having been run for the current moment.
    nav::EdgeSet _current_exclusions(const _BotState& state) const;

    std::map<ObserverKey, _BotState> _states;
    // Shared by all bots of a team, which is why it is not in _BotState: with a spacing of 1.0 s,
    // a shot by one bot at 30.0 holds back its teammates until 31.0.
    std::map<int, double> _team_oriented_at;
    double decision_interval_;
    // Starts at -1, so the first real epoch, 0 included, counts as different and goes through the
    // reset path.
    std::int64_t map_epoch_ = -1;
};

/// The observer of a frame: the player with the frame's observer id and generation, or null.
const PlayerSnapshot* frame_observer(const PerceptionFrame& frame);

}  // namespace kelvarn::bots
