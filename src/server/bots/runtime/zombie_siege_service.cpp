/*
 * Turns one view of a Zombie round into orders for the infected bots. objectives() lends the
 * world's probe to the service for the length of one call and runs _pass(), which drops state left
 * from another mode, map or phase, moves the footing analysis on and hands the stored results to
 * the coordinator. At most one job exists at a time: _next_job() takes it from a queue of survivor
 * ids and _finish() stores its result, where a finding of isolation leads on to a search for a
 * collapse plan. A std::exception on the way ends in a reset, so the next rebuild starts afresh.
 */
#include "server/bots/runtime/zombie_siege_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/weapons.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

// Height counts as much as planar distance, both for the analysis range and for the move
// tolerance: a hunter 30 away on the plane and 40 below is 50 away, outside the range of 48.
double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int BUILD_TOOLS[] = {retail::BLOCK_TOOL, retail::ZOMBIE_PREFAB_TOOL};

}  // namespace

bool loadout_can_dig(const std::vector<int>& loadout) {
    const std::vector<int>& melee = weapons::SPADE_TOOL_IDS();
    return std::any_of(loadout.begin(), loadout.end(), [&](int tool) {
        return std::find(melee.begin(), melee.end(), tool) != melee.end();
    });
}

bool loadout_can_build(const std::vector<int>& loadout) {
    return std::any_of(loadout.begin(), loadout.end(), [](int tool) {
        return std::find(std::begin(BUILD_TOOLS), std::end(BUILD_TOOLS), tool) !=
               std::end(BUILD_TOOLS);
    });
}

int piles_now(const std::vector<Vector3>& targets, const std::vector<Vector3>& hunters) {
    int most = 0;
    for (const Vector3& target : targets) most = std::max(most, pile_count(target, hunters));
    return most;
}

// An empty std::function tests false and selects the default. The two clocks stay apart: `clock_`
// dates the analyses and the failure log, `budget_clock_` only measures time spent in a call, so a
// caller may pass its own `now` without touching the allowance.
ZombieSiegeService::ZombieSiegeService(double budget_seconds, SecondsClock clock,
                                       SecondsClock budget_clock)
    : budget_seconds_(budget_seconds),
      clock_(clock ? std::move(clock) : SecondsClock(monotonic_seconds)),
      budget_clock_(budget_clock ? std::move(budget_clock) : SecondsClock(steady_seconds)) {}

std::vector<ObjectiveSnapshot> ZombieSiegeService::objectives(const std::optional<SiegeView>& view,
                                                              std::optional<double> now) {
    // Without a view the call returns before any state is touched, so the analyses and last orders
    // stay as they stood.
    const double at = now ? *now : clock_();
    if (!view) return {};
    probe_ = view->probe;
    std::vector<ObjectiveSnapshot> out;
    try {
        out = _pass(*view, at);
    } catch (const std::exception& error) {
        _contain(error, at);
    }
    // Reached after a contained failure too, so the probe does not stay behind once the call has
    // ended.
    probe_ = {};
    return out;
}

// The lambda looks up `probe_` at each read instead of holding a copy, so a carried-over job sees
// the world of the call that steps it. Stepping a job while `probe_` is empty would throw
// std::bad_function_call.
SolidProbe ZombieSiegeService::_current_probe() {
    return [this](int x, int y, int z) { return probe_(x, y, z); };
}

// Only the log line is throttled, the reset follows each failure. With failures at 100, 130 and
// 160 s, the first and last are logged; the initial minus infinity lets the very first one
// through.
void ZombieSiegeService::_contain(const std::exception& error, double now) {
    if (now - failure_logged_at_ >= SIEGE_FAILURE_LOG_SECONDS) {
        log().exception(error, "zombie siege planning failed; horde falls back to hunting");
        failure_logged_at_ = now;
    }
    reset();
}

// The totals in `stats_`, the epoch and the time of the last logged failure are left alone, so
// counts run on across rounds and a repeated failure stays throttled.
void ZombieSiegeService::reset() {
    coordinator_.reset();
    analyses_.clear();
    job_.reset();
    queue_.clear();
    last_orders_.clear();
}

// The pointer leads into the stored entry, so it must not be kept across a later objectives() or
// reset(), which may rewrite or erase that entry.
const SiegeInfo* ZombieSiegeService::analysis(int survivor_id) const {
    const auto found = analyses_.find(survivor_id);
    return found == analyses_.end() ? nullptr : &found->second.info;
}

std::vector<ObjectiveSnapshot> ZombieSiegeService::_pass(const SiegeView& view, double now) {
    const std::pair<const void*, std::string> epoch{view.mode, view.map_name};
    // An unset epoch compares unequal to any pair, so the first pass counts as a change.
    const bool changed = epoch_ != epoch;
    if (changed || view.phase != ZombiePhase::ACTIVE) {
        if (changed || !analyses_.empty() || !last_orders_.empty()) reset();
        epoch_ = epoch;
        if (view.phase != ZombiePhase::ACTIVE) return {};
    }
    const bool any_bot = std::any_of(view.members.begin(), view.members.end(),
                                     [](const HordeMember& m) { return m.is_bot; });
    // Only the orders go here; the analyses and a running job are kept and resume once a bot and a
    // survivor are back.
    if (view.survivors.empty() || !any_bot) {
        last_orders_.clear();
        return {};
    }
    // Without a probe no analysis moves on, but results stored earlier still reach the coordinator
    // below.
    if (view.probe) _advance_analysis(view, now);
    std::map<int, SiegeInfo> sieges;
    for (const SurvivorTarget& s : view.survivors) {
        const auto found = analyses_.find(s.player_id);
        if (found != analyses_.end()) sieges.emplace(s.player_id, found->second.info);
    }
    // Taken after any reset in this pass, so the differences below cover this one plan() call and
    // can be added to the running totals.
    const HordeMetrics before = coordinator_.metrics;
    last_orders_ = coordinator_.plan(view.members, view.survivors, sieges, now,
                                     view.probe ? &view.probe : nullptr);
    // Dig orders can live for less than a second; the counts keep them for whoever looks later.
    stats_["dig_orders"] += coordinator_.metrics.dig_orders - before.dig_orders;
    stats_["tunnel_orders"] += coordinator_.metrics.tunnel_orders - before.tunnel_orders;
    stats_["orders"] = static_cast<int>(last_orders_.size());
    stats_["max_pile"] = std::max(stats_["max_pile"], coordinator_.metrics.max_pile);

    std::vector<ObjectiveSnapshot> out;
    // The order travels in general snapshot fields: the carrier is the zombie, the attacker its
    // target, the state its role code and the progress its stuck level.
    for (const auto& [bot, order] : last_orders_) {
        ObjectiveSnapshot o;
        o.kind = ZOMBIE_ORDER_KIND;
        o.team = ZombieMode::ZOMBIE_TEAM;
        o.position = order.goal;
        o.carrier_id = order.zombie_id;
        o.state = order.role_code();
        o.cells = order.cells;
        o.progress = static_cast<double>(order.stuck_level);
        o.attacker = order.target_id;
        out.push_back(std::move(o));
    }
    return out;
}

void ZombieSiegeService::_advance_analysis(const SiegeView& view, double now) {
    const auto living = [&view](int id) {
        return std::any_of(view.survivors.begin(), view.survivors.end(),
                           [id](const SurvivorTarget& s) { return s.player_id == id; });
    };
    std::erase_if(analyses_, [&](const auto& entry) { return !living(entry.first); });
    // A dead survivor's job must go before the next one is chosen, since a new job is picked only
    // when none is held.
    if (job_ != nullptr && !living(job_->survivor_id)) job_.reset();
    std::vector<Vector3> hunters;
    for (const HordeMember& m : view.members) hunters.push_back(m.position);
    if (job_ == nullptr) job_ = _next_job(view, hunters, now);
    // The allowance is checked after a step, so each call with a job makes at least one step, even
    // with a zero budget, and can overrun by the length of that step. With 0.001 s, a job
    // unfinished at 0.0004 s steps again; at 0.0011 s it stays in `job_` for the next call.
    const double deadline = budget_clock_() + budget_seconds_;
    while (job_ != nullptr) {
        const bool finished = std::visit([](auto& job) { return job.step(); }, job_->job);
        if (!finished) {
            if (budget_clock_() >= deadline) return;
            continue;
        }
        // _finish() works on a reference into `job_`, so the job may be replaced only afterwards.
        _finish(*job_, hunters, view, now);
        job_ = _next_job(view, hunters, now);
        if (budget_clock_() >= deadline) return;
    }
}

std::unique_ptr<ZombieSiegeService::_Job> ZombieSiegeService::_next_job(
    const SiegeView& view, const std::vector<Vector3>& hunters, double now) {
    if (queue_.empty())
        for (const SurvivorTarget& s : view.survivors) queue_.push_back(s.player_id);
    // The starting size bounds the search to one look at each queued id. Ids not reached stay
    // queued, and the queue is refilled only once empty, so survivors late in the list get their
    // turn before early ones come round again.
    for (std::size_t n = queue_.size(); n > 0 && !queue_.empty(); --n) {
        const int id = queue_.front();
        queue_.pop_front();
        const auto survivor =
            std::find_if(view.survivors.begin(), view.survivors.end(),
                         [id](const SurvivorTarget& s) { return s.player_id == id; });
        if (survivor == view.survivors.end()) continue;
        const Vector3& position = survivor->position;
        if (std::none_of(hunters.begin(), hunters.end(), [&](const Vector3& h) {
                return distance(h, position) <= ANALYSIS_RANGE;
            })) {
            // Out of every hunter's range, the survivor loses his stored analysis, so the
            // coordinator gets no siege entry for him.
            analyses_.erase(id);
            continue;
        }
        const auto found = analyses_.find(id);
        // Isolation comes before planning: a plan is searched only from a result younger than 2.5
        // s and made within 2 units of where the survivor now stands.
        if (found == analyses_.end() ||
            distance(found->second.position, position) > PLAN_MOVE_TOLERANCE ||
            now - found->second.isolation_at >= ISOLATION_TTL) {
            return std::make_unique<_Job>(_Job{
                id, position, "isolation", IsolationJob(_current_probe(), position, hunters), 0});
        }
        if (found->second.info.isolated && now - found->second.plan_at >= PLAN_TTL)
            return _plan_job(view, id, position, found->second.info.floor_z);
    }
    return nullptr;
}

std::unique_ptr<ZombieSiegeService::_Job> ZombieSiegeService::_plan_job(const SiegeView& view,
                                                                        int survivor_id,
                                                                        const Vector3& position,
                                                                        int floor_z) {
    std::vector<VoxelCoordinate> support = support_cells(view.probe, position);
    if (support.empty()) return nullptr;
    // The job keeps the floor it searched with, so _finish() stores the plan beside that same
    // height.
    return std::make_unique<_Job>(_Job{survivor_id, position, "plan",
                                       CollapseJob(_current_probe(), std::move(support), floor_z),
                                       floor_z});
}

void ZombieSiegeService::_finish(_Job& job, const std::vector<Vector3>& hunters,
                                 const SiegeView& view, double now) {
    const int id = job.survivor_id;
    if (job.stage == "isolation") {
        ++stats_["analyses"];
        const Isolation& result = std::get<IsolationJob>(job.job).result();
        if (!result.isolated) {
            analyses_[id] = {job.position, SiegeInfo{false, result.support_z, std::nullopt, now},
                             now, now};
            return;
        }
        ++stats_["isolated"];
        const int floor = horde_floor(view.probe, job.position, hunters);
        // A found plan counts as standing while at least one cell of its cut is solid: with two of
        // three cells gone it is kept, with all three gone the entry is made anew and a new search
        // falls due.
        const auto old = analyses_.find(id);
        // A plan still standing carries over; so does a search that found no cut, so the
        // horde keeps climbing instead of searching again until the plan is due.
        if (old != analyses_.end() && old->second.info.isolated &&
            distance(old->second.position, job.position) <= PLAN_MOVE_TOLERANCE &&
            now - old->second.plan_at < PLAN_TTL &&
            (!old->second.info.plan ||
             std::any_of(old->second.info.plan->cut.begin(), old->second.info.plan->cut.end(),
                         [&](const VoxelCoordinate& c) { return view.probe(c.x, c.y, c.z); }))) {
            old->second.info.floor_z = floor;
            // The stored position and `plan_at` stay as they were. Small moves therefore add up:
            // two of 1.5 in one direction make 3.0, beyond the tolerance of 2, and the plan is not
            // carried over again.
            old->second.isolation_at = now;
            return;
        }
        // Minus infinity makes the plan due at once, whatever `now` is.
        analyses_[id] = {job.position, SiegeInfo{true, floor, std::nullopt, now}, now,
                         -std::numeric_limits<double>::infinity()};
        // Going to the front lets the plan search start before other survivors' turns. Without
        // support cells _plan_job() would give no job, which would end the analysis loop for this
        // call.
        if (!support_cells(view.probe, job.position).empty()) queue_.push_front(id);
        return;
    }
    ++stats_["plans"];
    const auto found = analyses_.find(id);
    if (found == analyses_.end()) return;
    const std::optional<CollapsePlan>& plan = std::get<CollapseJob>(job.job).result();
    if (plan) {
        ++stats_["plans_found"];
        log().info("Zombie siege: survivor %d collapse cut %d voxels (%d claw sites, cost %d)", id,
                   static_cast<int>(plan->cut.size()), static_cast<int>(plan->sites.size()),
                   plan->cost);
    }
    // A search without a result is stored as well; its fresh `plan_at` holds off the next search
    // for 6 s.
    found->second.info = SiegeInfo{true, job.floor_z, plan, now};
    found->second.plan_at = now;
}

// Reads the stored orders without planning, so there are no rows after a reset or after a pass
// that found no survivors or no bots.
std::vector<std::map<std::string, std::string>> ZombieSiegeService::debug_rows() const {
    std::vector<std::map<std::string, std::string>> rows;
    for (const auto& [bot, order] : last_orders_)
        rows.push_back({{"zombie", std::to_string(order.zombie_id)},
                        {"target", std::to_string(order.target_id)},
                        {"role", order.role},
                        {"cells", std::to_string(order.cells.size())},
                        {"stuck", std::to_string(order.stuck_level)}});
    return rows;
}

}  // namespace kelvarn::bots
