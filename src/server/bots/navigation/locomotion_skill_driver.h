#pragma once

// The locomotion skills of every bot one worker brain serves: a swimmer's climb onto main ground,
// a stuck body's pit climb, a bridge over the chasm that ends a dry route, and the explicit
// orders a mode asks for. One slot per bot life holds the running skill or its resumable search
// (advanced one small slice of the injected clock per decision), the failure memory with a few
// re-plans from the live body and then a back-off, the cells to avoid after a step timed out,
// stall detection and the bounds of a wet episode. Worker owner only; touches no gameplay
// object and takes no lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/bots/navigation/ascent_search.h"
#include "server/bots/navigation/locomotion_skill.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/navigation/skill_command.h"
#include "server/bots/navigation/skill_request.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots {

inline constexpr double SWIM_SECONDS_PER_CELL = 0.34;
inline constexpr double SWIM_SECONDS_BASE = 1.5;
inline constexpr double WATER_GRACE_SECONDS = 0.6;
inline constexpr double WATER_PATIENCE_SECONDS = 6.0;
inline constexpr double WET_EPISODE_DRY_SECONDS = 3.0;
inline constexpr int SKILL_REPLANS = 3;
inline constexpr double SKILL_BACKOFF_SECONDS = 8.0;
inline constexpr double SEARCH_RETRY_SECONDS = 3.0;
inline constexpr double SLOW_ESTIMATE_RETRY_SECONDS = 2.0;
inline constexpr double REQUEST_RETRY_SECONDS = 2.0;
inline constexpr double GAP_RETRY_SECONDS = 1.5;
inline constexpr double STUCK_SECONDS = 6.0;
inline constexpr double STRANDED_SECONDS = 5.0;
inline constexpr double SEARCH_SLICE_SECONDS = 0.012;
inline constexpr double SEARCH_GIVE_UP_SECONDS = 5.0;
inline constexpr int SKILL_SEARCH_EXPANSIONS = 2500;
inline constexpr int MAIN_GROUND_RADIUS = 28;
inline constexpr int TOWARD_RADIUS = 24;
inline constexpr double WADING_STALL_SECONDS = 4.0;
inline constexpr double DRY_STALL_SECONDS = 7.0;
inline constexpr double AVOID_SECONDS = 20.0;
inline constexpr std::size_t MAX_SKILL_SLOTS = 256;
inline constexpr std::size_t MAX_SKILL_EVENTS = 64;

// What a skill serves, kept so that a failed skill can be planned again from the live body.
struct SkillGoal {
    enum class Kind { MAIN, TOWARD, REQUEST, BRIDGE };
    Kind kind = Kind::MAIN;
    Vector3 target;  // TOWARD's target, BRIDGE's goal
    double radius = 0.0;
    SkillRequest request;
};

// One recorded stall or failure.
struct SkillEvent {
    double time = 0.0;
    int player_id = 0;
    std::string purpose;
    std::string reason;  // the failure reason or "stalled"
    int index = 0;
    int steps = 0;
    std::string kind;  // empty for a stall
    std::optional<SkillNode> source;
    std::optional<SkillNode> destination;
    Vector3 position;
    bool grounded = false;
    bool wading = false;
};

class LocomotionSkillDriver {
  public:
    /// Over the worker's collision world, which must outlive the driver.
    explicit LocomotionSkillDriver(const nav::SimpleVoxelWorld& world,
                                   SliceClock clock = monotonic_slice_clock());
    /// Over any world view (borrowed); null plans nothing.
    explicit LocomotionSkillDriver(const WorldReader* world,
                                   SliceClock clock = monotonic_slice_clock());

    /// Drops every slot (a new map).
    void reset();
    /// Drops one bot's slot.
    void forget(int player_id, std::int64_t generation);
    /// Whether the bot's current life has a running skill or a search in progress.
    bool active(const PlayerSnapshot& observer) const;
    /// Continues the running skill or its search; "done" is returned once.
    std::optional<SkillCommand> step(const PlayerSnapshot& observer,
                                     const std::optional<BotProfile>& profile, double now);
    /// Each decision while committed to water: maybe climb the nearest cliff instead of swimming.
    std::optional<SkillCommand> consider_water(const PlayerSnapshot& observer,
                                               const std::optional<BotProfile>& profile, double now,
                                               const std::optional<Vector3>& goal,
                                               double swim_seconds, bool recovering);
    /// Each decision out of water; without a time the wet episode ends at once.
    void left_water(const PlayerSnapshot& observer, std::optional<double> now);
    /// A grounded, dry body that has got nowhere below its goal or in a low pocket.
    std::optional<SkillCommand> consider_stuck(const PlayerSnapshot& observer,
                                               const std::optional<BotProfile>& profile, double now,
                                               const std::optional<Vector3>& goal);
    /// A dry route that stops at a chasm the wallet can bridge.
    std::optional<SkillCommand> consider_gap(const PlayerSnapshot& observer,
                                             const std::optional<BotProfile>& profile, double now,
                                             const Vector3& goal, int max_cells = 16);
    /// An explicit order; idempotent while the same order runs.
    std::optional<SkillCommand> request(const PlayerSnapshot& observer,
                                        const std::optional<BotProfile>& profile,
                                        const SkillRequest& request, double now);
    /// Drops the bot's skill, goal, request and search.
    void cancel(const PlayerSnapshot& observer);
    /// One line of the bot's skill state; empty without a slot.
    std::string describe(const PlayerSnapshot& observer) const;

    /// Seconds to swim to a real exit onto main ground; infinity when none is known.
    static double swim_seconds_to_shore(const WorldReader& world, const PlayerSnapshot& observer,
                                        const std::optional<Vector3>& goal = std::nullopt);
    static double swim_seconds_to_shore(const nav::SimpleVoxelWorld& world,
                                        const PlayerSnapshot& observer,
                                        const std::optional<Vector3>& goal = std::nullopt);

    /// Counters by name: purpose + "_start", "_done", "_stalled", "_no_plan",
    /// "_search_timeout", "_fail_" + reason, and "stuck_considered".
    const std::map<std::string, std::int64_t>& metrics() const { return metrics_; }
    /// The last stalls and failures, oldest first.
    const std::deque<SkillEvent>& events() const { return events_; }
    std::size_t slot_count() const { return slots_.size(); }

  private:
    using Key = std::pair<int, std::int64_t>;
    using Acceptance = std::function<bool(const AscentPlan&)>;
    struct PendingSearch {
        std::unique_ptr<AscentSearch> search;
        std::string purpose;
        SkillGoal goal;
        double started_at = 0.0;
        Acceptance accept;
        std::optional<SkillGoal> fallback;
    };
    struct Slot {
        std::int64_t life_id = 0;
        std::unique_ptr<LocomotionSkill> skill;
        std::optional<SkillGoal> goal;
        std::optional<SkillRequest> request;
        std::optional<PendingSearch> pending;
        int failures = 0;
        double retry_at = 0.0;
        std::optional<double> water_since;
        std::optional<double> dry_since;
        std::optional<Vector3> anchor;
        double anchor_at = 0.0;
        std::optional<double> low_since;
        int completed = 0;
        std::string last_reason;
        std::map<SkillCell, double> avoid;
        int progress_index = -1;
        std::optional<Vector3> progress_position;
        double progress_at = 0.0;
    };

    Slot& slot_for(const PlayerSnapshot& observer);
    const Slot* find_slot(const PlayerSnapshot& observer) const;
    Slot* find_slot(const PlayerSnapshot& observer);
    SkillNode start_node(const PlayerSnapshot& observer) const;
    std::optional<SkillCommand> run(Slot& slot, const PlayerSnapshot& observer,
                                    const std::optional<BotProfile>& profile, double now);
    std::optional<SkillCommand> begin_search(Slot& slot, const PlayerSnapshot& observer,
                                             const std::optional<BotProfile>& profile, double now,
                                             const std::string& purpose, const SkillGoal& goal,
                                             Acceptance accept,
                                             const std::optional<SkillGoal>& fallback);
    std::optional<SkillCommand> advance_search(Slot& slot, const PlayerSnapshot& observer,
                                               const std::optional<BotProfile>& profile,
                                               double now);
    std::optional<SkillCommand> start_skill(Slot& slot, const PlayerSnapshot& observer,
                                            const std::optional<BotProfile>& profile, double now,
                                            AscentPlan plan, const std::string& purpose,
                                            const SkillGoal& goal);
    std::optional<AscentPlan> plan_request(const PlayerSnapshot& observer,
                                           const SkillRequest& request) const;
    bool satisfied(const PlayerSnapshot& observer, const SkillRequest& request) const;
    void record_event(const PlayerSnapshot& observer, const LocomotionSkill& skill,
                      const std::string& reason, double now);
    void count(const std::string& name) { ++metrics_[name]; }

    std::unique_ptr<WorldReader> owned_world_;
    const WorldReader* world_;
    SliceClock clock_;
    std::map<Key, Slot> slots_;
    std::deque<Key> slot_order_;
    std::map<std::string, std::int64_t> metrics_;
    std::deque<SkillEvent> events_;
};

}  // namespace kelvarn::bots
