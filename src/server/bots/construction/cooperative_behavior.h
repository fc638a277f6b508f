#pragma once

// The cooperative layer over the bot controller: small, bounded team tasks (healing, fetching
// supplies, investigating a remembered contact, building authored schematics together) that a
// bot takes between its own combat and movement. Every change it wants is an ordinary bot action
// with a request id that the server's authority may refuse; a task goes on only after a later
// perception frame reports the request accepted and the collision copy shows the result. It plans
// no routes (movement goals go back to the brain's navigation) and reads nothing beyond the
// frame, the worker's collision copy and its own records.
//
// One instance per worker brain serves every bot of the worker, of both teams. Bot worker owner
// only, one bot decision at a time, no locks.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/bots/construction/behavior_memory.h"
#include "server/bots/construction/identity.h"
#include "server/bots/construction/project_sites.h"
#include "server/bots/construction/schematic_sites.h"
#include "server/bots/construction/team_tasks.h"
#include "server/bots/controller/mode_policy.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

namespace nav {
class SimpleVoxelWorld;
}

inline constexpr std::size_t MAX_COOPERATIVE_LIVES = 128;
inline constexpr double LIFE_UNSEEN_SECONDS = 15.0;
inline constexpr double CONFIRMATION_SECONDS = 8.0;
inline constexpr double PLACEMENT_CONFIRMATION_SECONDS = 3.5;

/// The coordinator's jitter in [0, 1): a hash of the values only.
double cooperative_mix(const std::vector<long long>& values);
/// The colour argument of a block of that palette token: "rgb:" and six lower-case hex digits,
/// or empty for a team-coloured token.
std::string palette_argument(const std::string& token);

class CooperativeBehavior {
  public:
    // One running task of one life.
    struct Task {
        std::int64_t task_id = 0;
        std::string kind;
        Vector3 goal;
        Vector3 lane;
        double started_at = 0.0;
        double expires_at = 0.0;
        double score = 0.0;
        TaskStage stage = TaskStage::APPROACH;
        std::string phase = "prepare";
        std::optional<ProjectSite> site;
        std::optional<ProjectSite> mine_site;  // the landmine spot of an outpost or strongpoint
        std::optional<Identity> patient;
        int patient_health = 100;
        std::optional<BotAction> pending;
        double sent_at = 0.0;
        std::optional<std::vector<schematics::Cell>> action_cells;  // the action site's cells
        double progress_at = 0.0;
        double best_distance = 0.0;
        int remaining_cells = -1;
        std::int64_t next_action = 1;
        std::vector<schematics::Cell> built_cells;
        int source_entity_id = -1;
        std::vector<std::int64_t> starting_supplies;
        int schematic_id = -1;
        int step_index = -1;
        std::optional<Vector3> stand;
        double ready_at = 0.0;
        double waiting_since = 0.0;
    };

    // What the coordinator remembers of one bot life.
    struct Life {
        Identity key;
        std::vector<int> loadout;
        std::vector<std::string> prefabs;
        BehaviorMemory memory;
        std::optional<Task> task;
        double next_evaluate = 0.0;
        double last_seen = 0.0;
        double next_project = 0.0;
        std::optional<Identity> partner;
        double partner_until = 0.0;
        double partner_progress_at = 0.0;
        double partner_best_distance = std::numeric_limits<double>::infinity();
        double next_partner_at = 0.0;
        std::optional<Vector3> partner_anchor;
        std::pair<double, double> partner_heading{1.0, 0.0};
        bool partner_holding = false;
        std::optional<TacticalOrder> climb_order;
    };

    /// The brain constructs one over its collision world, which must outlive it.
    explicit CooperativeBehavior(const nav::SimpleVoxelWorld& world);

    /// Clears lives, claims and team state; the sites go too once a frame has been seen. The
    /// brain calls it when the map epoch of its frames changes.
    void reset();
    /// Drops one bot's life record, its step claims, its task's project and its patient claims.
    /// The brain calls it when that bot's decision failed.
    void forget(int player_id, std::int64_t generation);
    /// The team task's order for this decision of a live, spawned bot of the cooperative
    /// behaviour version, or none. `visible` is the brain's visible target (or null) and
    /// `strategic` the mode policy's decision (or null).
    std::optional<TacticalOrder> decide(const PerceptionFrame& frame, const PlayerSnapshot& player,
                                        const PlayerSnapshot* visible,
                                        const ModeBotDecision* strategic);

    /// Orders a structure for a team; null when nothing fits or the registry has no room.
    schematics::SchematicSite* request_schematic(int team,
                                                 const schematics::SchematicSource& schematic,
                                                 const Vector3& anchor, double now,
                                                 const schematics::RequestOptions& options = {});
    void cancel_schematic(int site_id);
    /// The site's status with its remaining cells, or none for an unknown id.
    std::optional<schematics::StatusMap> schematic_status(int site_id) const;

    /// The behaviour metrics record: "counters", "events", "active_projects", "project_kinds"
    /// and "active_lives".
    nlohmann::ordered_json metrics_snapshot() const;

    /// How far a tool's shots reach (its envelope's hard range), used for the combat-relevance
    /// range: an enemy the bot can shoot at ends its errand. The brain sets it from its combat
    /// helpers. Null: the minimum range alone.
    std::function<double(int tool_id)> weapon_reach;

    const nav::SimpleVoxelWorld& world;
    std::pair<std::int64_t, std::int64_t> epoch{-1, -1};
    std::map<BotKey, Life> lives;
    TeamTasks teams;
    std::map<Identity, std::pair<Identity, double>> patients;
    schematics::SchematicSites sites;

    // --- internals, public for the brain's diagnostics and the tests --------------------------
    std::optional<TacticalOrder> _advance(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                          const PlayerSnapshot* visible, Life& life,
                                          const std::vector<const PlayerSnapshot*>& allies);
    void _finish(Life& life, double now, bool success, const std::string& reason);
    TacticalOrder _action(const PerceptionFrame& frame, const PlayerSnapshot& bot, Task& task,
                          BotAction action,
                          std::optional<std::vector<schematics::Cell>> cells = std::nullopt);
    TacticalOrder _move(const Task& task, const Vector3& goal, const std::string& role,
                        double radius) const;
    void _assign(Life& life, Task task, double now);
    std::optional<Task> _medical_task(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                      Life& life,
                                      const std::vector<const PlayerSnapshot*>& candidates);
    std::optional<Task> _supply_task(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                     const Life& life);
    bool _schematic_allowed(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                            const ModeBotDecision* decision, const Task* task);
    std::optional<Task> _schematic_task(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                        Life& life, const ModeBotDecision* decision, bool critical,
                                        const std::optional<Vector3>& lane);
    std::optional<TacticalOrder> _advance_schematic(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& bot, Life& life);
    void _schematic_step_result(const PlayerSnapshot& bot, Life& life, bool success,
                                const std::string& reason, double now);
    bool _site_finished(const Task& task);
    std::optional<Task> _sabotage_task(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                       const Life& life);
    std::optional<Task> _project_candidate(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                           const Life& life, const Vector3& lane, bool fortifying,
                                           const std::vector<const PlayerSnapshot*>& allies);
    std::optional<TacticalOrder> _advance_project(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& bot,
                                                  const PlayerSnapshot* visible, Life& life,
                                                  const std::vector<const PlayerSnapshot*>& allies);
    std::optional<TacticalOrder> _prefab(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                         Life& life, const ProjectSite& site);
    std::optional<TacticalOrder> _mischief(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                           Life& life, const PlayerSnapshot* visible,
                                           const std::vector<const PlayerSnapshot*>& allies);
    std::optional<TacticalOrder> _support_project(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& bot,
                                                  const PlayerSnapshot* visible);
    std::optional<TacticalOrder> _partner_order(const PerceptionFrame& frame,
                                                const PlayerSnapshot& bot, Life& life,
                                                const std::vector<const PlayerSnapshot*>& allies,
                                                const PlayerSnapshot* visible);
    std::optional<TacticalOrder> _vip_shelter_hold(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& bot,
                                                   const ModeBotDecision* decision);
    static bool _reached_landing(const PlayerSnapshot& bot, const Vector3& landing);
    bool _combat_relevant(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                          const PlayerSnapshot* visible) const;
    bool _live_hazard(const PerceptionFrame& frame, const PlayerSnapshot& bot) const;
    bool _near_objective(const PerceptionFrame& frame, const Vector3& position,
                         double radius) const;
    std::set<schematics::Cell> _reserved_cells(int team, std::int64_t excluded = -1) const;

  private:
    void _expire(const PerceptionFrame& frame, double now);
    Life* _life_of(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                   const PlayerSnapshot* visible);
    std::optional<TacticalOrder> _critical_order(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& bot, Life& life,
                                                 const PlayerSnapshot* enemy,
                                                 const std::vector<const PlayerSnapshot*>& allies,
                                                 const ModeBotDecision* strategic, bool allowed,
                                                 bool hazard);
    std::optional<Vector3> _task_lane(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                      const PlayerSnapshot* visible,
                                      const ModeBotDecision* strategic, bool fortifying,
                                      const std::optional<Contact>& contact) const;
    std::vector<Task> _candidates(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                  Life& life, const PlayerSnapshot* visible,
                                  const ModeBotDecision* strategic,
                                  const std::optional<Vector3>& lane,
                                  const std::optional<Contact>& contact, bool fortifying,
                                  const std::vector<const PlayerSnapshot*>& allies);
    bool _take_best(const PlayerSnapshot& bot, Life& life, std::vector<Task>& candidates,
                    double now);
    std::optional<TacticalOrder> _await_confirmation(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& bot, Life& life,
                                                     bool& confirmed);
    bool _take_confirmation(const PlayerSnapshot& bot, Life& life, double now);
    std::optional<TacticalOrder> _advance_heal(const PerceptionFrame& frame,
                                               const PlayerSnapshot& bot, Life& life,
                                               const std::vector<const PlayerSnapshot*>& allies);
    std::optional<TacticalOrder> _advance_sabotage(
        const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
        Life& life, const std::vector<const PlayerSnapshot*>& allies);
    std::optional<TacticalOrder> _advance_crossing(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& bot, Life& life,
                                                   const Vector3& destination);
    TacticalOrder _advance_mine(const PerceptionFrame& frame, const PlayerSnapshot& bot, Task& task,
                                const std::vector<const PlayerSnapshot*>& allies);
    std::optional<TacticalOrder> _secure_post(const PerceptionFrame& frame,
                                              const PlayerSnapshot& bot, Task& task,
                                              const Positions& friends,
                                              const std::set<schematics::Cell>& reserved);
    std::optional<TacticalOrder> _hold_post(const PerceptionFrame& frame,
                                            const PlayerSnapshot* visible, Life& life);
    std::optional<TacticalOrder> _occupy_overwatch(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& bot, Life& life,
                                                   schematics::SchematicSite& site);
    TacticalOrder _build_step(const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
                              schematics::SchematicSite& site, const schematics::BuildStep& step,
                              const std::vector<schematics::Cell>& left,
                              const Vector3& start_centre);
    schematics::SchematicSite* _vip_site(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                         const ModeBotDecision* decision);
    schematics::SchematicSite* _defend_site(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                            const ModeBotDecision& decision);
    std::optional<TacticalOrder> _advance_resupply(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& bot, Life& life);
    schematics::SchematicSite* _start_site(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                           const std::vector<std::string>& names,
                                           const Vector3& centre, std::pair<double, double> facing,
                                           const std::string& purpose, bool exact, bool optional,
                                           const std::optional<Vector3>& ring,
                                           bool occupant = false);
    TacticalOrder _schematic_hold(const PlayerSnapshot& bot, const Task& task,
                                  const schematics::SchematicSite& site) const;
    schematics::SolidFn solid_fn() const;
};

}  // namespace kelvarn::bots
