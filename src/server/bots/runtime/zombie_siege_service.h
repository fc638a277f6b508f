#pragma once

// The horde's plan in the Zombie mode, once per objective rebuild: every living survivor's
// footing is analysed (is he isolated, where does the horde stand, which cells would drop him)
// by small incremental jobs under a per-call time allowance, so one long analysis spreads over
// several rebuilds; the horde coordinator then gives every infected bot an order, published as a
// "zombie_order" objective. Nothing of it is addressed to survivors. A failure costs the orders
// of that rebuild only. Owned by the bot director; gameplay thread only.

#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "modes/zombie_mode.h"
#include "server/bots/runtime/collapse_analysis.h"
#include "server/bots/runtime/horde_coordinator.h"
#include "server/bots/runtime/records.h"
#include "server/bots/runtime/zombie_refuge.h"

namespace kelvarn {
class BaseMode;
namespace world {
class WorldManager;
}
}  // namespace kelvarn

namespace kelvarn::bots {

inline constexpr const char* ZOMBIE_ORDER_KIND = "zombie_order";
inline constexpr double SIEGE_BUDGET_SECONDS = 0.001;
inline constexpr double ISOLATION_TTL = 2.5;
inline constexpr double ANALYSIS_RANGE = 48.0;
inline constexpr double PLAN_TTL = 6.0;
inline constexpr double PLAN_MOVE_TOLERANCE = 2.0;
inline constexpr double SIEGE_FAILURE_LOG_SECONDS = 60.0;

// What one pass knows of the round: taken from the Zombie mode and the world by the director's
// call, or built by hand.
struct SiegeView {
    const void* mode = nullptr;  // identity of the mode object
    std::string map_name;
    ZombiePhase phase = ZombiePhase::WAITING;
    std::vector<SurvivorTarget> survivors;  // living survivors, ascending id
    std::vector<HordeMember> members;       // living, spawned infected players
    SolidProbe probe;                       // empty when the world offers none
};

/// The view of a Zombie mode and its world; none for any other mode.
std::optional<SiegeView> siege_view(const BaseMode& mode, const world::WorldManager* world);

/// Whether a loadout can dig (any melee tool) and build (block or zombie prefab tool).
bool loadout_can_dig(const std::vector<int>& loadout);
bool loadout_can_build(const std::vector<int>& loadout);

/// The largest heap under any of the targets; 0 without targets.
int piles_now(const std::vector<Vector3>& targets, const std::vector<Vector3>& hunters);

class ZombieSiegeService {
  public:
    /// `clock` gives the service's monotonic seconds (default: the monotonic clock);
    /// `budget_clock` measures the analysis allowance of one call (default: a steady clock).
    explicit ZombieSiegeService(double budget_seconds = SIEGE_BUDGET_SECONDS,
                                SecondsClock clock = {}, SecondsClock budget_clock = {});
    // Its jobs refer back to the service.
    ZombieSiegeService(const ZombieSiegeService&) = delete;
    ZombieSiegeService& operator=(const ZombieSiegeService&) = delete;

    /// The "zombie_order" snapshots of this rebuild, in ascending bot id; `now` defaults to the
    /// clock. Never raises: a failure is logged at most once a minute and resets the service.
    std::vector<ObjectiveSnapshot> objectives(const BaseMode& mode,
                                              const world::WorldManager* world,
                                              std::optional<double> now = std::nullopt);
    /// The same for a prepared view (none: not the Zombie mode).
    std::vector<ObjectiveSnapshot> objectives(const std::optional<SiegeView>& view,
                                              std::optional<double> now = std::nullopt);
    /// Forgets the coordinator's state, the analyses, the job, the queue and the last orders.
    void reset();
    /// One row per order of the latest pass: zombie, target, role, cells, stuck.
    std::vector<std::map<std::string, std::string>> debug_rows() const;

    const std::map<int, HordeOrder>& last_orders() const { return last_orders_; }
    const std::map<std::string, int>& stats() const { return stats_; }
    /// The stored analysis of a survivor, if any.
    const SiegeInfo* analysis(int survivor_id) const;
    /// Whether a job is carried over to the next call.
    bool job_pending() const { return job_ != nullptr; }

  private:
    struct _Analysis {
        Vector3 position;
        SiegeInfo info;
        double isolation_at = 0.0;
        double plan_at = -std::numeric_limits<double>::infinity();
    };
    struct _Job {
        int survivor_id = 0;
        Vector3 position;
        std::string stage;  // "isolation" or "plan"
        std::variant<IsolationJob, CollapseJob> job;
        int floor_z = 0;
    };

    std::vector<ObjectiveSnapshot> _pass(const SiegeView& view, double now);
    void _advance_analysis(const SiegeView& view, double now);
    std::unique_ptr<_Job> _next_job(const SiegeView& view, const std::vector<Vector3>& hunters,
                                    double now);
    std::unique_ptr<_Job> _plan_job(const SiegeView& view, int survivor_id, const Vector3& position,
                                    int floor_z);
    void _finish(_Job& job, const std::vector<Vector3>& hunters, const SiegeView& view, double now);
    void _contain(const std::exception& error, double now);
    // A job outlives the call that made it, the world's probe does not: jobs read the probe
    // of the call that steps them.
    SolidProbe _current_probe();

    HordeCoordinator coordinator_;
    SolidProbe probe_;  // the current call's; empty between calls
    double budget_seconds_;
    SecondsClock clock_;
    SecondsClock budget_clock_;
    std::optional<std::pair<const void*, std::string>> epoch_;
    std::map<int, _Analysis> analyses_;
    std::unique_ptr<_Job> job_;
    std::deque<int> queue_;
    double failure_logged_at_ = -std::numeric_limits<double>::infinity();
    std::map<int, HordeOrder> last_orders_;
    std::map<std::string, int> stats_{{"analyses", 0},   {"plans", 0},        {"plans_found", 0},
                                      {"isolated", 0},   {"max_pile", 0},     {"orders", 0},
                                      {"dig_orders", 0}, {"tunnel_orders", 0}};
};

}  // namespace kelvarn::bots
