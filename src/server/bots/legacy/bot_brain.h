#pragma once

// The legacy worker's brain: turns one perception frame of one bot life into at most one
// short-lived intent. Perception memory (the nearest visible enemy, last-seen contacts, delayed
// teammate sighting reports) is kept on every frame; full decisions run at the decision rate
// and walk a fixed ladder: water survival, hazard and blast retreats, damage reactions, then the
// branch the selector picks (engage, objective, investigate, sound, patrol) with class,
// fortification and patrol behaviour as the fallback. One per worker, worker thread only; all
// draws come from one seeded generator in the order the bots' frames are decided.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bots/controller/engagement.h"
#include "server/bots/controller/mode_policy.h"
#include "server/bots/legacy/brain_records.h"
#include "server/bots/legacy/worker_voxel_world.h"
#include "server/bots/runtime/bot_random.h"

namespace kelvarn::bots::legacy {

// Optional collaborators; an empty function is skipped as the tactics describe (no prefab
// table: no prefab is ever affordable).
struct BrainServices {
    std::function<std::optional<int>(std::string_view name)> prefab_block_count;
    std::function<bool(std::string_view name, std::string_view purpose)> prefab_is_suitable;
};

// The branch selector: a fixed-priority choice over four flags.
class _DecisionComposer {
  public:
    bool visible = false;
    bool contact = false;
    bool objective = false;
    bool stimulus = false;
    std::string result = "patrol";

    /// One of "engage", "objective", "investigate", "sound", "patrol".
    const std::string& choose(bool visible, bool objective, bool contact, bool stimulus = false);
};

// Everything an intent carries besides the frame's identity.
struct IntentSpec {
    MovementIntent movement;
    std::optional<LookIntent> look;
    int tool_id = -1;
    BotAction action;
    BotIntentPriority priority = BotIntentPriority::ROUTINE;
    bool secondary_fire = false;
    bool zoom = false;
    std::string debug_role;
};

class BotBrain {
  public:
    using Clock = std::function<double()>;
    using StateKey = std::pair<int, std::int64_t>;
    static constexpr int _FORTIFY_RING = 3;
    static constexpr std::size_t TEAM_REPORT_LIMIT = 256;

    /// `clock` is the worker's monotonic clock (seconds); empty: the process's.
    BotBrain(WorkerVoxelWorld& world, std::int64_t seed = 0, double decision_hz = 0.0,
             double path_requests_per_second = 24.0, Clock clock = {}, BrainServices services = {});

    /// Drops every map-scoped cache when the epoch differs from the stored one.
    void reset_for_map(std::int64_t map_epoch);
    /// The bot's intent for this frame, or none.
    std::optional<BotIntent> decide(const PerceptionFrame& frame);

    // --- decision cycle ---------------------------------------------------------------------
    void _prune_retired_states(const PerceptionFrame& frame);
    void _queue_team_report(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                            double now);
    void _deliver_team_reports(const PlayerSnapshot& observer, _BrainState& state, double now);
    std::optional<Stimulus> _best_stimulus(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer, double now) const;

    // --- the decision cycle's steps ---------------------------------------------------------
    /// The state of the observer's life: a new one for a new life or mode epoch.
    _BrainState& _life_state(const PerceptionFrame& frame, const PlayerSnapshot& observer);
    /// The nearest visible enemy, remembered as a contact and reported to the team.
    const PlayerSnapshot* _acquire_target(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer, _BrainState& state,
                                          const BotProfile& profile, double now);
    /// Whether a decision is due now; moves the cadence on when it is.
    bool _decision_due(_BrainState& state, double now) const;
    /// The mode's objective (absent once reached), the fortify site, and the objective the bot
    /// goes for (a needed crate may replace the mode's) with its role and sprint.
    void _plan_objective(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                         _BrainState& state, const std::optional<ModeBotDecision>& decision,
                         const PlayerSnapshot* target, double now,
                         std::optional<Vector3>& mode_objective,
                         std::optional<Vector3>& fortify_site, std::optional<Vector3>& objective,
                         std::string& objective_role, bool& objective_sprint);
    std::optional<BotIntent> _objective_branch(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer, _BrainState& state,
                                               double now, const Vector3& objective,
                                               const std::string& objective_role,
                                               bool objective_sprint);
    std::optional<BotIntent> _investigate_branch(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BrainState& state,
                                                 const LastSeenContact& seen, double now);
    /// A routine walk along the direction, looking ahead toward the point.
    BotIntent _walk_toward(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                           const _BrainState& state, double now, const Vector3& direction,
                           const Vector3& point, bool sprint, const std::string& role) const;
    /// Without a branch to follow: the fort's next block, a class world action, the fort's
    /// watch or a patrol.
    std::optional<BotIntent> _idle_intent(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer, _BrainState& state,
                                          const BotProfile& profile, double now,
                                          const std::optional<Vector3>& mode_objective,
                                          const std::optional<Vector3>& fortify_site,
                                          const std::string& objective_role);

    // --- progress and recovery --------------------------------------------------------------
    bool _record_progress(_BrainState& state, const Vector3& position, double now,
                          std::optional<std::int64_t> life_id = std::nullopt);
    void _consume_action_feedback(const PlayerSnapshot& observer, _BrainState& state, double now);
    std::optional<BotIntent> _water_recovery(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BrainState& state,
                                             double now);
    std::optional<BotIntent> _stuck_recovery(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BrainState& state,
                                             double now);
    // Steps of `_stuck_recovery`.
    /// The pending jump-and-build: the launch, the placement near the top of the jump, or
    /// none once it is over.
    std::optional<BotIntent> _escape_build_step(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BrainState& state,
                                                double now, bool has_blocks);
    /// Whether progress has stalled long enough for the next recovery attempt.
    bool _recovery_stalled(const _BrainState& state, double now) const;
    /// Out of a pit: break the ceiling, jump, jump and build, or a climbing prefab.
    std::optional<BotIntent> _pit_recovery(
        const PerceptionFrame& frame, const PlayerSnapshot& observer, _BrainState& state,
        double now, Vector3& direction, const std::optional<VoxelCoordinate>& ceiling,
        const std::optional<std::pair<Vector3, int>>& hole, const std::optional<int>& melee,
        int attempts, bool has_blocks, const std::optional<std::string>& climb_prefab);
    /// Dig the body cell that blocks the way.
    std::optional<BotIntent> _side_breach(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer, double now,
                                          const Vector3& direction, const std::optional<int>& melee,
                                          int attempts);
    /// Bridge water or a one-cell gap with a block line, a block or a prefab.
    std::optional<BotIntent> _gap_recovery(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer, _BrainState& state,
                                           double now, const Vector3& direction, int attempts,
                                           bool has_blocks,
                                           const std::optional<std::string>& bridge_prefab);
    /// A zombie's climbing prefab.
    std::optional<BotIntent> _zombie_climb(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer, _BrainState& state,
                                           double now, const Vector3& direction, int attempts);
    std::optional<BotIntent> _active_route_escape(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer,
                                                  _BrainState& state, double now);
    std::optional<BotIntent> _begin_route_escape(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BrainState& state,
                                                 double now, const Vector3& failed_direction);
    bool _escape_step_has_braking_room(const VoxelActionPlanner& planner, const Vector3& position,
                                       const VoxelActionStep& step) const;
    Vector3 _local_objective_route(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   _BrainState& state, const Vector3& objective);

    // --- fortification and high ground ------------------------------------------------------
    std::optional<Vector3> _fortify_site(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer, double now);
    bool _fortify_reachable(const Vector3& from, const Vector3& site, int site_support) const;
    static std::vector<std::pair<int, int>> _wall_segment_cells(int x, int y, double bearing);
    std::vector<double> _open_approaches(const StandingNode& site) const;
    static std::vector<double> _sealable_approaches(const std::vector<double>& open,
                                                    bool keep_door);
    std::optional<int> _fortify_floor(int wx, int wy, int site_support) const;
    static bool _column_occupied(const PerceptionFrame& frame, int wx, int wy);
    std::optional<BotIntent> _fortify_build_intent(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& observer,
                                                   _BrainState& state, const Vector3& site,
                                                   double now);
    BotIntent _fortify_hold_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   const Vector3& site, double now);
    std::optional<Vector3> _tactical_goal(const PlayerSnapshot& observer, _BrainState& state,
                                          const ModeBotDecision& decision, double now);
    static std::vector<double> _FORTIFY_BEARINGS();

    // --- hazards ----------------------------------------------------------------------------
    std::optional<BotIntent> _active_hazard_retreat(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer,
                                                    _BrainState& state, double now);
    std::optional<BotIntent> _blast_retreat(const PerceptionFrame& frame,
                                            const PlayerSnapshot& observer, _BrainState& state,
                                            double now);
    std::optional<BotIntent> _damage_reaction(const PerceptionFrame& frame,
                                              const PlayerSnapshot& observer, _BrainState& state,
                                              double now);
    static bool _explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       const Vector3& position, int tool_id, bool ignore_observer);
    static bool _friendly_launch_lane_clear(const PerceptionFrame& frame,
                                            const PlayerSnapshot& observer, const Vector3& target);
    static double _oriented_attack_utility(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer,
                                           const PlayerSnapshot& target, int tool_id);

    // --- class, support and objective actions -----------------------------------------------
    std::optional<BotIntent> _maintenance_intent(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, double now);
    std::optional<BotIntent> _medic_support_intent(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& observer,
                                                   _BrainState& state, double now);
    std::optional<BotIntent> _miner_demolition(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer, _BrainState& state,
                                               const LastSeenContact& contact, double now,
                                               const Vector3& direction);
    std::optional<BotIntent> _proactive_breach(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer, _BrainState& state,
                                               double now, const Vector3& direction);
    std::optional<BotIntent> _zombie_hunt_breach(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BrainState& state,
                                                 const Vector3& objective, double now);
    std::optional<BotIntent> _diamond_mine_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer,
                                                  _BrainState& state, double now);
    std::optional<BotIntent> _traversal_prefab_intent(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer,
                                                      _BrainState& state, double now,
                                                      const Vector3& direction,
                                                      const std::optional<std::string>& prefab,
                                                      const std::string& role);
    std::optional<BotIntent> _class_world_action(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BrainState& state,
                                                 const BotProfile& profile, double now,
                                                 const std::string& role = {});
    std::optional<ModeBotDecision> _objective_decision(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer) const;
    std::optional<Vector3> _resource_goal(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer,
                                          _BrainState* state = nullptr,
                                          std::optional<double> now = std::nullopt) const;

    // --- combat -----------------------------------------------------------------------------
    BotIntent _engage(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                      const PlayerSnapshot& target, _BrainState& state, const BotProfile& profile,
                      double now);
    BotIntent _engage_zombie(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             const PlayerSnapshot& target, _BrainState& state, double now);
    std::optional<BotIntent> _combat_cover_intent(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer,
                                                  const PlayerSnapshot& target, _BrainState& state,
                                                  const BotProfile& profile, double now);
    bool _combat_jump_due(const PlayerSnapshot& observer, _BrainState& state,
                          const BotProfile& profile, double now, double distance,
                          bool seeking_cover);
    bool _zombie_jump_due(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                          _BrainState& state, double now, double distance);

    // --- movement and perception ------------------------------------------------------------
    std::vector<const PlayerSnapshot*> _visible_enemies(const PlayerSnapshot& observer,
                                                        const std::vector<PlayerSnapshot>& players,
                                                        const _BrainState& state) const;
    static void _expire_contacts(_BrainState& state, double now);
    static LastSeenContact* _best_contact(const PlayerSnapshot& observer, _BrainState& state,
                                          double now);
    Vector3 _path_direction(const Vector3& start, const Vector3& goal, _BrainState& state,
                            double now, int agent_id, const Vector3& velocity,
                            const Abilities& abilities);
    /// `_path_direction` with the observer as agent.
    Vector3 _path_for(const PlayerSnapshot& observer, const Vector3& goal, _BrainState& state,
                      double now);
    static Abilities _movement_abilities(const PlayerSnapshot& observer);
    static Vector3 _navigation_look(const PlayerSnapshot& observer, const Vector3& direction,
                                    const Vector3& goal);
    BotIntent _patrol(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                      _BrainState& state, double now);
    static std::optional<int> _preferred_melee_tool(const PlayerSnapshot& observer);
    std::optional<std::string> _select_prefab(const std::vector<std::string>& prefabs,
                                              std::string_view purpose, std::int64_t selector = 0,
                                              std::optional<std::int64_t> block_budget = {}) const;
    BotIntent _intent(const PerceptionFrame& frame, double now, IntentSpec spec) const;

    // --- state, read by tests ---------------------------------------------------------------
    WorkerVoxelWorld& world;
    BotRandom _rng;
    std::map<StateKey, _BrainState> _states;
    std::int64_t _map_epoch = -1;
    std::map<std::pair<std::int64_t, int>, std::pair<Vector3, double>> _fortify_sites;
    double _decision_interval = 0.0;
    double _path_rate = 24.0;
    double _path_tokens = 24.0;
    double _path_refill_at = 0.0;
    _DecisionComposer _composer;
    std::vector<_TeamReport> _team_reports;
    std::map<std::pair<int, int>, double> _last_team_report;
    std::map<int, double> _team_oriented_ready_at;

  private:
    std::optional<int> prefab_blocks(std::string_view name) const;

    Clock clock_;
    BrainServices services_;
};

/// Whether the loadout holds the tool.
bool has_tool(const PlayerSnapshot& player, int tool);
/// The player of the frame with that id and generation, or null.
const PlayerSnapshot* find_player(const PerceptionFrame& frame, int id, std::int64_t generation);

}  // namespace kelvarn::bots::legacy
