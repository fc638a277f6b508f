/*
 * Keeps a slot of climbing state per player and generation and turns it into input commands, one
 * call at a time. The consider methods and step first carry on a running skill or pending search;
 * request does so when the order is unchanged, and step starts no new plan by itself. begin_search
 * and advance_search spread a search over several calls, start_skill installs the plan it finds,
 * and run drives that plan, re-plans after failures or backs off through retry_at. The z axis
 * grows downward, so a smaller z is higher. An empty result means there is no command for this
 * call.
 */
#include "server/bots/navigation/locomotion_skill_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "server/bots/navigation/ascent_goal.h"
#include "server/bots/navigation/climb_abilities.h"
#include "server/bots/navigation/skill_geometry.h"
#include "server/bots/navigation/skill_planners.h"
#include "server/bots/navigation/voxel_world_reader.h"

namespace kelvarn::bots {

namespace {

// Stands for an unbounded time: as a swim estimate it makes every finite climb estimate
// competitive in consider_water.
constexpr double INF = std::numeric_limits<double>::infinity();

// Rounds to the nearest multiple of unit, so 12.347 with unit 0.01 becomes about 12.35.
double round_to(double value, double unit) {
    return std::round(value / unit) * unit;
}

// The result also prefixes the counter names, so changing a string here renames counters such as
// pillar_up_start.
std::string purpose_for(const std::string& kind) {
    if (kind == DIRECTIVE_PILLAR_UP) return "pillar_up";
    if (kind == DIRECTIVE_STAIRCASE_UP) return "staircase";
    if (kind == DIRECTIVE_BRIDGE) return "bridge";
    return "climb";
}

std::string node_text(const SkillNode& n) {
    return "(" + std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " + std::to_string(n[2]) +
           ")";
}

}  // namespace

// Wraps the voxel world in a reader owned by the driver. world_ is read from owned_world_, so
// owned_world_ has to be declared first in the class, because members initialise in declaration
// order.
LocomotionSkillDriver::LocomotionSkillDriver(const nav::SimpleVoxelWorld& world, SliceClock clock)
    : owned_world_(std::make_unique<VoxelWorldReader>(world)),
      world_(owned_world_.get()),
      clock_(std::move(clock)) {}

// The reader is borrowed and must outlive the driver. Null is accepted: the entry points that
// begin planning test world_ first, so no skill starts without a world.
LocomotionSkillDriver::LocomotionSkillDriver(const WorldReader* world, SliceClock clock)
    : world_(world), clock_(std::move(clock)) {}

void LocomotionSkillDriver::reset() {
    slots_.clear();
    slot_order_.clear();
}

// slots_ and slot_order_ must hold the same keys. A key left behind in the order list would later
// use up an eviction in slot_for without removing a slot.
void LocomotionSkillDriver::forget(int player_id, std::int64_t generation) {
    const Key key{player_id, generation};
    if (slots_.erase(key) == 0) return;
    std::erase(slot_order_, key);
}

// Finds the slot or creates it. A new life_id replaces the whole slot, so plans, timers and
// avoided cells from the previous life don't carry over.
LocomotionSkillDriver::Slot& LocomotionSkillDriver::slot_for(const PlayerSnapshot& observer) {
    const Key key{observer.player_id, observer.generation};
    auto it = slots_.find(key);
    if (it != slots_.end()) {
        // The key stays where it is in slot_order_, so a new life doesn't make the slot any
        // younger for eviction.
        if (it->second.life_id != observer.life_id) {
            it->second = Slot{};
            it->second.life_id = observer.life_id;
        }
        return it->second;
    }
    Slot& slot = slots_[key];
    slot.life_id = observer.life_id;
    slot_order_.push_back(key);
    // Eviction goes by creation order, not by last use. The new key sits at the back, so it
    // survives as long as the limit is at least one, and the lookup below relies on that.
    while (slots_.size() > MAX_SKILL_SLOTS) {
        slots_.erase(slot_order_.front());
        slot_order_.pop_front();
    }
    return slots_.at(key);
}

// Looks up without creating, and treats a slot from another life as absent, so describe and active
// don't report a plan that belonged to the previous life.
const LocomotionSkillDriver::Slot* LocomotionSkillDriver::find_slot(
    const PlayerSnapshot& observer) const {
    const auto it = slots_.find({observer.player_id, observer.generation});
    if (it == slots_.end() || it->second.life_id != observer.life_id) return nullptr;
    return &it->second;
}

// Shares the const lookup so the life check exists once. The cast is legal because this overload
// runs on a non-const driver.
LocomotionSkillDriver::Slot* LocomotionSkillDriver::find_slot(const PlayerSnapshot& observer) {
    return const_cast<Slot*>(std::as_const(*this).find_slot(observer));
}

bool LocomotionSkillDriver::active(const PlayerSnapshot& observer) const {
    const Slot* slot = find_slot(observer);
    return slot && (slot->skill || slot->pending);
}

// In water the start is pinned to the fixed water support level instead of the cell under the
// bobbing body, so plans made on different frames begin at the same height.
SkillNode LocomotionSkillDriver::start_node(const PlayerSnapshot& observer) const {
    SkillNode start = node_of(observer.position);
    if (world_ && in_water(*world_, observer)) start[2] = SKILL_WATER_SUPPORT_Z;
    return start;
}

// Drops the work but keeps retry_at, the failure count, avoided cells and the water and stuck
// timers, so cancelling doesn't shorten a back-off.
void LocomotionSkillDriver::cancel(const PlayerSnapshot& observer) {
    Slot* slot = find_slot(observer);
    if (!slot) return;
    slot->skill.reset();
    slot->goal.reset();
    slot->request.reset();
    slot->pending.reset();
}

std::optional<SkillCommand> LocomotionSkillDriver::step(const PlayerSnapshot& observer,
                                                        const std::optional<BotProfile>& profile,
                                                        double now) {
    Slot& slot = slot_for(observer);
    if (!slot.skill) {
        if (slot.pending) return advance_search(slot, observer, profile, now);
        return std::nullopt;
    }
    return run(slot, observer, profile, now);
}

// Runs one decision of the active skill; slot.skill must be set. A running or finished command is
// returned as it is, while a failure is turned into a re-plan or a back-off before the caller sees
// anything.
std::optional<SkillCommand> LocomotionSkillDriver::run(Slot& slot, const PlayerSnapshot& observer,
                                                       const std::optional<BotProfile>& profile,
                                                       double now) {
    if (!observer.alive) {
        slot.skill.reset();
        return std::nullopt;
    }
    LocomotionSkill& skill = *slot.skill;
    const Vector3& p = observer.position;
    // Progress means a new step index, 0.75 of planar travel or 1.5 of height since the last mark.
    // Small shuffling on one step, say 0.3 back and forth, leaves the mark alone and lets the
    // stall clock run.
    if (skill.index() != slot.progress_index || !slot.progress_position ||
        planar_distance(p, *slot.progress_position) >= 0.75 ||
        std::abs(p.z - slot.progress_position->z) >= 1.5) {
        slot.progress_index = skill.index();
        slot.progress_position = p;
        slot.progress_at = now;
    }
    // Copied, because the skill that owns the string is destroyed on several paths below while the
    // name is still needed for counters and re-planning.
    const std::string purpose = skill.purpose();
    if (now - slot.progress_at > (observer.wade ? WADING_STALL_SECONDS : DRY_STALL_SECONDS)) {
        count(purpose + "_stalled");
        record_event(observer, skill, "stalled", now);
        // The request stays recorded so that the same order waits out the back-off.
        slot.skill.reset();
        slot.goal.reset();
        slot.failures = 0;
        slot.progress_position.reset();
        slot.retry_at = now + SKILL_BACKOFF_SECONDS;
        return std::nullopt;
    }
    SkillCommand command =
        skill.update(observer, *world_, now, ClimbAbilities::from_observer(observer));
    if (command.status == "running") return command;
    // Clearing the request lets the same order be judged afresh next time. Moving the anchor here
    // gives consider_stuck a full new waiting period from the finishing position.
    if (command.status == "done") {
        slot.skill.reset();
        slot.goal.reset();
        slot.request.reset();
        slot.failures = 0;
        ++slot.completed;
        slot.anchor = p;
        slot.anchor_at = now;
        slot.low_since.reset();
        count(purpose + "_done");
        return command;
    }
    ++slot.failures;
    slot.last_reason = command.reason;
    // Has to come before the reset below, since the event reads the step index and plan from the
    // skill. The blocked cell is copied out for the same reason.
    record_event(observer, skill, command.reason, now);
    count(purpose + "_fail_" + command.reason);
    const std::optional<SkillCell> blocked = skill.blocked_cell();
    slot.skill.reset();
    // The cell maps to its expiry time. begin_search passes unexpired entries to the search, so
    // the next searched route goes around the place that timed out; a repeat timeout extends the
    // expiry.
    if (blocked) slot.avoid[*blocked] = now + AVOID_SECONDS;
    std::erase_if(slot.avoid, [now](const auto& entry) { return entry.second <= now; });
    // Lifts the count past the limit so the test below gives up at once: a step that times out
    // while wading gets a back-off instead of another immediate plan.
    if (command.reason == "step_timeout" && observer.wade) {
        slot.failures = std::max(slot.failures, SKILL_REPLANS + 1);
    }
    // With a limit of N, the first N failures re-plan and the next one backs off. The count is
    // cleared on giving up, so the attempt after the back-off has its full allowance again.
    if (slot.failures > SKILL_REPLANS || !slot.goal) {
        slot.goal.reset();
        slot.retry_at = now + SKILL_BACKOFF_SECONDS;
        slot.failures = 0;
        return std::nullopt;
    }
    // A copy is needed because begin_search and start_skill write slot.goal while still reading
    // the goal passed to them.
    const SkillGoal goal = *slot.goal;
    // Requests and bridges are planned again from the current position within this call, whereas
    // the other kinds go back through the sliced search.
    if (goal.kind == SkillGoal::Kind::REQUEST || goal.kind == SkillGoal::Kind::BRIDGE) {
        std::optional<AscentPlan> plan;
        if (goal.kind == SkillGoal::Kind::REQUEST) {
            plan = plan_request(observer, goal.request);
        } else {
            plan =
                find_gap_bridge(*world_, p, goal.target, ClimbAbilities::from_observer(observer));
        }
        if (!plan) {
            slot.goal.reset();
            slot.retry_at = now + SKILL_BACKOFF_SECONDS;
            return std::nullopt;
        }
        return start_skill(slot, observer, profile, now, std::move(*plan), purpose, goal);
    }
    return begin_search(slot, observer, profile, now, purpose, goal, nullptr, std::nullopt);
}

// Builds a search for a MAIN or TOWARD goal and gives it its first slice in the same call, so an
// easy route can yield a command at once. accept may be empty, which takes any plan found.
// fallback is tried when no search can be built here, or later when this one yields no accepted
// plan.
std::optional<SkillCommand> LocomotionSkillDriver::begin_search(
    Slot& slot, const PlayerSnapshot& observer, const std::optional<BotProfile>& profile,
    double now, const std::string& purpose, const SkillGoal& goal, Acceptance accept,
    const std::optional<SkillGoal>& fallback) {
    const SkillNode start = start_node(observer);
    const ClimbAbilities abilities = ClimbAbilities::from_observer(observer);
    AscentSearchOptions options;
    options.max_expansions = SKILL_SEARCH_EXPANSIONS;
    for (const auto& [cell, until] : slot.avoid) {
        if (until > now) options.avoid.insert(cell);
    }
    std::unique_ptr<AscentSearch> search;
    if (goal.kind == SkillGoal::Kind::MAIN) {
        // When no main ground goal is available the search stays null, and control falls to the
        // fallback or the no-plan branch below.
        if (auto main = AscentGoal::main_ground(*world_, start, MAIN_GROUND_RADIUS)) {
            options.radius = MAIN_GROUND_RADIUS;
            search = std::make_unique<AscentSearch>(*world_, start, std::move(*main), abilities,
                                                    options);
        }
    } else if (goal.kind == SkillGoal::Kind::TOWARD) {
        options.radius = TOWARD_RADIUS;
        search = std::make_unique<AscentSearch>(
            *world_, start, AscentGoal::toward(goal.target, goal.radius), abilities, options);
    }
    if (!search) {
        // The nested call gets no fallback of its own, so this recursion goes at most one level
        // deep.
        if (fallback) {
            return begin_search(slot, observer, profile, now, purpose, *fallback, std::move(accept),
                                std::nullopt);
        }
        count(purpose + "_no_plan");
        slot.goal.reset();
        slot.pending.reset();
        slot.retry_at = now + SEARCH_RETRY_SECONDS;
        return std::nullopt;
    }
    // The goal is stored before any plan exists, because run needs it to re-plan after a failure.
    slot.goal = goal;
    slot.pending =
        PendingSearch{std::move(search), purpose, goal, now, std::move(accept), fallback};
    return advance_search(slot, observer, profile, now);
}

// Gives the pending search one time slice; slot.pending must be set. It returns a command only
// when a plan is found and accepted, since start_skill then runs the first decision straight away.
std::optional<SkillCommand> LocomotionSkillDriver::advance_search(
    Slot& slot, const PlayerSnapshot& observer, const std::optional<BotProfile>& profile,
    double now) {
    PendingSearch& pending = *slot.pending;
    const std::string status = pending.search->advance(SEARCH_SLICE_SECONDS, clock_);
    if (status == "pending") {
        // The limit is measured across calls from started_at, not in search time used. A fallback
        // search gets a new started_at and therefore its own full limit.
        if (now - pending.started_at > SEARCH_GIVE_UP_SECONDS) {
            count(pending.purpose + "_search_timeout");
            slot.pending.reset();
            slot.goal.reset();
            slot.retry_at = now + SEARCH_RETRY_SECONDS;
        }
        return std::nullopt;
    }
    // Moved out first because start_skill clears slot.pending and begin_search may replace it;
    // references into the slot would dangle while the purpose, goal and fallback are still being
    // used.
    PendingSearch done = std::move(*slot.pending);
    slot.pending.reset();
    // A plan that accept turns down is treated like no plan at all: the fallback is tried next,
    // and without one the slot waits for retry_at.
    if (status == "found" && (!done.accept || done.accept(*done.search->plan()))) {
        return start_skill(slot, observer, profile, now, *done.search->plan(), done.purpose,
                           done.goal);
    }
    if (done.fallback) {
        return begin_search(slot, observer, profile, now, done.purpose, *done.fallback,
                            std::move(done.accept), std::nullopt);
    }
    count(done.purpose + "_no_plan");
    slot.goal.reset();
    slot.retry_at = now + SEARCH_RETRY_SECONDS;
    return std::nullopt;
}

// Installs the plan as the slot's skill, replacing any search, and runs its first decision.
// Without a profile, skill is 0.5 and reaction 0.22 s; a profile's reaction is held within 0.05 to
// 0.6 s.
std::optional<SkillCommand> LocomotionSkillDriver::start_skill(
    Slot& slot, const PlayerSnapshot& observer, const std::optional<BotProfile>& profile,
    double now, AscentPlan plan, const std::string& purpose, const SkillGoal& goal) {
    const double level = profile ? profile->skill : 0.5;
    const double reaction = std::clamp(profile ? profile->reaction_time : 0.22, 0.05, 0.6);
    // Stable for one life, so jitter seeded from it is repeatable, yet it changes on the next
    // life. Player 3 in life 2 gives 3 * 7919 + 2 = 23759.
    const std::int64_t identity = std::int64_t(observer.player_id) * 7919 + observer.life_id;
    slot.pending.reset();
    slot.skill = std::make_unique<LocomotionSkill>(std::move(plan), purpose, now, identity, level,
                                                   reaction, now, level >= 0.45);
    slot.goal = goal;
    // A skill's index starts at 0, so -1 forces a mismatch and the first run marks progress from
    // the current position.
    slot.progress_index = -1;
    slot.progress_position.reset();
    slot.progress_at = now;
    count(purpose + "_start");
    // The first command goes through the same bookkeeping as every later one, so a skill that
    // ends at once is counted and re-planned like any other (each failure is counted, so this
    // recursion stops after the re-plan limit).
    return run(slot, observer, profile, now);
}

// Weighs climbing out of the water against swimming to shore, where swim_seconds is the expected
// swim. A cheap estimate filters first, and a full search starts only if it looks competitive; the
// accept test then judges the real plan.
std::optional<SkillCommand> LocomotionSkillDriver::consider_water(
    const PlayerSnapshot& observer, const std::optional<BotProfile>& profile, double now,
    const std::optional<Vector3>& goal, double swim_seconds, bool recovering) {
    Slot& slot = slot_for(observer);
    if (slot.skill) return run(slot, observer, profile, now);
    if (!slot.water_since) slot.water_since = now;
    slot.dry_since.reset();
    double estimate = swim_seconds;
    // A swim that has overrun its estimate by more than 8 s is no longer believed. An estimate of
    // 10 s becomes infinite after 18 s in water, and then any climb with a finite estimate is
    // worth searching for.
    if (now - *slot.water_since > swim_seconds + 8.0) estimate = INF;
    if (slot.pending) return advance_search(slot, observer, profile, now);
    if (!world_ || now < slot.retry_at) return std::nullopt;
    const double wet = now - *slot.water_since;
    // Two waits apply: the grace period holds for everyone, and the longer patience is skipped
    // when the caller reports it is recovering.
    if (wet < WATER_GRACE_SECONDS || (!recovering && wet < WATER_PATIENCE_SECONDS)) {
        return std::nullopt;
    }
    SkillNode start = node_of(observer.position);
    // Since z grows downward, max keeps the start from lying above the water support level when
    // the body bobs up, while a deeper body keeps its own depth.
    start[2] = std::max(start[2], SKILL_WATER_SUPPORT_Z);
    const double quick = quick_climb_estimate(
        *world_, start, ClimbAbilities::from_observer(observer), MAIN_GROUND_RADIUS);
    // Loose on purpose of being only a first filter: for a 10 s swim, quick estimates up to 16 s
    // still go on to the search. Failing here costs a short wait instead of a search on every
    // call.
    if (!std::isfinite(quick) || quick > estimate * 1.3 + 3.0) {
        slot.retry_at = now + SLOW_ESTIMATE_RETRY_SECONDS;
        return std::nullopt;
    }
    const Vector3 body = observer.position;
    // Stricter than the quick filter: against a 10 s swim a plan of 6 s passes (9.2) and one of 7
    // s fails (10.4). With a finite estimate, the exit may also lie at most 12 farther from the
    // goal than the body does now. Values are captured by copy because the test may run several
    // calls later.
    Acceptance accept = [estimate, goal, body](const AscentPlan& plan) {
        if (plan.seconds * 1.2 + 2.0 > estimate) return false;
        const auto destination = plan.destination();
        if (goal && destination && std::isfinite(estimate)) {
            const Vector3 column{(*destination)[0] + 0.5, (*destination)[1] + 0.5, 0.0};
            if (planar_distance(column, *goal) > planar_distance(body, *goal) + 12.0) return false;
        }
        return true;
    };
    return begin_search(slot, observer, profile, now, "climb_out", SkillGoal{}, std::move(accept),
                        std::nullopt);
}

// Ends a wet episode. With a time, the body must stay out for WET_EPISODE_DRY_SECONDS first, so a
// brief hop out doesn't restart the patience timer in consider_water; without one, the episode
// ends at once.
void LocomotionSkillDriver::left_water(const PlayerSnapshot& observer, std::optional<double> now) {
    Slot* slot = find_slot(observer);
    if (!slot || !slot->water_since) return;
    if (!now) {
        slot->water_since.reset();
        slot->dry_since.reset();
        return;
    }
    if (!slot->dry_since) slot->dry_since = *now;
    if (*now - *slot->dry_since >= WET_EPISODE_DRY_SECONDS) {
        slot->water_since.reset();
        slot->dry_since.reset();
    }
}

// Detects a body that stays in one place below its goal or in a low spot, and starts a climb. Two
// clocks feed it: the anchor, restarted by movement, and low_since, which keeps running while the
// body wanders through stranded ground.
std::optional<SkillCommand> LocomotionSkillDriver::consider_stuck(
    const PlayerSnapshot& observer, const std::optional<BotProfile>& profile, double now,
    const std::optional<Vector3>& goal) {
    Slot& slot = slot_for(observer);
    if (slot.skill) return run(slot, observer, profile, now);
    if (slot.pending) return advance_search(slot, observer, profile, now);
    const Vector3& p = observer.position;
    if (!slot.anchor || planar_distance(p, *slot.anchor) >= 2.5 ||
        std::abs(p.z - slot.anchor->z) >= 1.5) {
        slot.anchor = p;
        slot.anchor_at = now;
    }
    if (!world_ || !observer.grounded || observer.wade || !goal || now < slot.retry_at) {
        return std::nullopt;
    }
    const SkillNode node = node_of(p);
    bool stranded = false;
    bool low_pocket = false;
    const nav::NavigationAtlas* atlas = world_->atlas();
    // contains must pass before the row-major index is formed. Without a usable atlas both flags
    // stay false, and only a goal that lies above can trigger a climb.
    if (atlas && atlas->main_region_id != 0 && atlas->contains(node[0], node[1])) {
        const std::size_t index = std::size_t(node[1]) * atlas->width + node[0];
        const std::int64_t region = atlas->regions[index];
        const int primary = atlas->primary_support[index];
        const int layers = atlas->layer_count[index];
        const int gx = floor_cell(goal->x);
        const int gy = floor_cell(goal->y);
        const std::int64_t goal_region =
            atlas->contains(gx, gy)
                ? std::int64_t(atlas->regions[std::size_t(gy) * atlas->width + gx])
                : -1;
        const std::int64_t main = atlas->main_region_id;
        const bool sea_level = node[2] >= SKILL_WATER_SUPPORT_Z - 4;
        // Stranded means low ground cut off from both the main region and the goal's region, or a
        // column whose primary support is over 6 levels higher. At z 60 a primary support of 53
        // counts and 54 doesn't.
        stranded = (region != main && region != goal_region && sea_level) ||
                   (sea_level && primary < node[2] - 6);
        // Also covers a hole in main ground, where the region alone looks fine: with one layer and
        // the body at z 40, a primary support of 37 marks a pocket and 38 doesn't.
        low_pocket = stranded || (region == main && layers <= 1 && primary < node[2] - 2);
    }
    if (stranded) {
        if (!slot.low_since) slot.low_since = now;
    } else {
        slot.low_since.reset();
    }
    // At least 3 levels higher and within 40 across: from z 50, a goal support of 47 qualifies and
    // 48 doesn't.
    const bool goal_above =
        target_support(*goal) <= node[2] - 3 && planar_distance(*goal, p) <= 40.0;
    const bool due = (now - slot.anchor_at >= STUCK_SECONDS && (goal_above || low_pocket)) ||
                     (slot.low_since && now - *slot.low_since >= STRANDED_SECONDS);
    if (!due) return std::nullopt;
    count("stuck_considered");
    // Restarts the wait, so a body that stays put isn't considered again by the anchor clock until
    // another STUCK_SECONDS have passed.
    slot.anchor_at = now;
    // Turns down plans that gain no height, since a level detour wouldn't lift the body out.
    Acceptance rises = [](const AscentPlan& plan) { return plan.rise() >= 1; };
    if (goal_above) {
        SkillGoal toward{SkillGoal::Kind::TOWARD, *goal, 2.0, {}};
        std::optional<SkillGoal> fallback;
        // In a pocket, simply getting out is worth having even if the goal can't be reached, so
        // the default goal is searched next under the same height test.
        if (low_pocket) fallback = SkillGoal{};
        return begin_search(slot, observer, profile, now, "pit_climb", toward, std::move(rises),
                            fallback);
    }
    return begin_search(slot, observer, profile, now, "pit_climb", SkillGoal{}, std::move(rises),
                        std::nullopt);
}

// Plans the bridge within this call, with no sliced search. The BRIDGE kind stored with the skill
// tells run to look for a gap again from the current position after a failure.
std::optional<SkillCommand> LocomotionSkillDriver::consider_gap(
    const PlayerSnapshot& observer, const std::optional<BotProfile>& profile, double now,
    const Vector3& goal, int max_cells) {
    Slot& slot = slot_for(observer);
    if (slot.skill) return run(slot, observer, profile, now);
    if (slot.pending) return advance_search(slot, observer, profile, now);
    if (!world_ || now < slot.retry_at || !observer.grounded || observer.wade) {
        return std::nullopt;
    }
    auto plan = find_gap_bridge(*world_, observer.position, goal,
                                ClimbAbilities::from_observer(observer), max_cells);
    if (!plan) {
        slot.retry_at = now + GAP_RETRY_SECONDS;
        return std::nullopt;
    }
    return start_skill(slot, observer, profile, now, std::move(*plan), "bridge",
                       SkillGoal{SkillGoal::Kind::BRIDGE, goal, 0.0, {}});
}

// Carries out an explicit order. Repeating the same one continues its work or waits out the
// back-off; a different, unsatisfied one replaces the current skill or search at once, without
// waiting for retry_at.
std::optional<SkillCommand> LocomotionSkillDriver::request(const PlayerSnapshot& observer,
                                                           const std::optional<BotProfile>& profile,
                                                           const SkillRequest& request,
                                                           double now) {
    Slot& slot = slot_for(observer);
    const bool same = slot.request && slot.request->same_as(request);
    if (same) {
        if (slot.skill) return run(slot, observer, profile, now);
        if (slot.pending) return advance_search(slot, observer, profile, now);
        if (now < slot.retry_at) return std::nullopt;
    }
    if (!world_ || satisfied(observer, request)) return std::nullopt;
    slot.skill.reset();
    slot.pending.reset();
    // Recorded before planning, so that if planning fails the repeated order is recognised and
    // held until retry_at instead of being planned on every call.
    slot.request = request;
    if (request.kind == DIRECTIVE_CLIMB && request.target) {
        return begin_search(slot, observer, profile, now, "climb",
                            SkillGoal{SkillGoal::Kind::TOWARD, *request.target, 1.5, {}}, nullptr,
                            std::nullopt);
    }
    auto plan = plan_request(observer, request);
    if (!plan) {
        slot.retry_at = now + REQUEST_RETRY_SECONDS;
        return std::nullopt;
    }
    SkillGoal goal;
    goal.kind = SkillGoal::Kind::REQUEST;
    goal.request = request;
    return start_skill(slot, observer, profile, now, std::move(*plan), purpose_for(request.kind),
                       goal);
}

// Bridges and orders without a target can't be judged by position and always count as open.
// Pillars and staircases compare height alone and need firm footing: for a support of 50, a
// grounded body at z 50 or 49 is done. Other kinds need the column within 1.5 and may be one level
// short.
bool LocomotionSkillDriver::satisfied(const PlayerSnapshot& observer,
                                      const SkillRequest& request) const {
    if (!request.target || request.kind == DIRECTIVE_BRIDGE) return false;
    const SkillNode node = node_of(observer.position);
    const int support = target_support(*request.target);
    if (request.kind == DIRECTIVE_PILLAR_UP || request.kind == DIRECTIVE_STAIRCASE_UP) {
        return observer.grounded && node[2] <= support;
    }
    const Vector3 column{node[0] + 0.5, node[1] + 0.5, 0.0};
    return planar_distance(column, *request.target) <= 1.5 && node[2] <= support + 1;
}

// Plans from the current position, so a re-plan after partial progress covers just what is left
// when the order has a target.
std::optional<AscentPlan> LocomotionSkillDriver::plan_request(const PlayerSnapshot& observer,
                                                              const SkillRequest& request) const {
    if (!world_) return std::nullopt;
    const SkillNode start = start_node(observer);
    const ClimbAbilities abilities = ClimbAbilities::from_observer(observer);
    if (request.kind == DIRECTIVE_PILLAR_UP) {
        // Height still to gain: from z 60 to a support of 55 is 5 levels. The clamp below turns
        // zero or negative results into a single level.
        const int levels =
            request.target ? start[2] - target_support(*request.target) : request.levels;
        return plan_pillar_up(*world_, start, std::max(1, levels), abilities);
    }
    if (request.kind == DIRECTIVE_STAIRCASE_UP || request.kind == DIRECTIVE_BRIDGE) {
        // An explicit direction wins, then the horizontal line to the target, then the way the
        // body faces.
        Vector3 direction = observer.orientation;
        if (request.direction) {
            direction = *request.direction;
        } else if (request.target) {
            direction = {request.target->x - observer.position.x,
                         request.target->y - observer.position.y, 0.0};
        }
        if (request.kind == DIRECTIVE_STAIRCASE_UP) {
            return plan_staircase_up(*world_, start, direction, std::max(1, request.levels),
                                     abilities);
        }
        return plan_fast_bridge(*world_, start, direction, std::max(1, request.length), abilities);
    }
    if (!request.target) return std::nullopt;
    AscentSearchOptions options;
    options.radius = TOWARD_RADIUS;
    options.max_expansions = SKILL_SEARCH_EXPANSIONS;
    return plan_ascent(*world_, start, AscentGoal::toward(*request.target, 1.5), abilities, options,
                       0.02, clock_);
}

// Needs the skill alive, since purpose, index and plan come from it. Step details are left out for
// a stall; the oldest events are dropped once MAX_SKILL_EVENTS is passed.
void LocomotionSkillDriver::record_event(const PlayerSnapshot& observer,
                                         const LocomotionSkill& skill, const std::string& reason,
                                         double now) {
    SkillEvent event;
    event.time = round_to(now, 0.01);
    event.player_id = observer.player_id;
    event.purpose = skill.purpose();
    event.reason = reason;
    event.index = skill.index();
    event.steps = static_cast<int>(skill.plan().steps.size());
    if (reason != "stalled") {
        if (const ClimbStep* current = skill.current()) {
            event.kind = std::string(to_string(current->kind));
            event.source = current->source;
            event.destination = current->destination;
        }
    }
    const Vector3& p = observer.position;
    event.position = {round_to(p.x, 0.01), round_to(p.y, 0.01), round_to(p.z, 0.01)};
    event.grounded = observer.grounded;
    event.wading = observer.wade;
    events_.push_back(std::move(event));
    while (events_.size() > MAX_SKILL_EVENTS) events_.pop_front();
}

// Gives a one-line state for display, empty when this life has no slot. An idle slot still shows
// the last failure reason and any search under way.
std::string LocomotionSkillDriver::describe(const PlayerSnapshot& observer) const {
    const Slot* slot = find_slot(observer);
    if (!slot) return {};
    if (!slot->skill) {
        std::string text = "idle(last=" + slot->last_reason + ")";
        if (slot->pending) text += " searching=" + slot->pending->purpose;
        return text;
    }
    const LocomotionSkill& skill = *slot->skill;
    std::ostringstream out;
    out << skill.purpose() << ":" << skill.index() << "/" << skill.plan().steps.size();
    if (const ClimbStep* current = skill.current()) {
        out << " " << to_string(current->kind) << " " << node_text(current->source) << "->"
            << node_text(current->destination) << " dig=" << current->dig_cells.size()
            << " build=" << current->build_cells.size();
    }
    out << " last=" << slot->last_reason;
    return out.str();
}

// Estimates the swim from the atlas's water route. Infinity covers a missing atlas or route, a
// shore that can't be climbed and a shore outside the main region; passed to consider_water, it
// lets any finite climb compete.
double LocomotionSkillDriver::swim_seconds_to_shore(const WorldReader& world,
                                                    const PlayerSnapshot& observer,
                                                    const std::optional<Vector3>&) {
    const nav::NavigationAtlas* atlas = world.atlas();
    if (!atlas) return INF;
    const auto route =
        atlas->water_route(floor_cell(observer.position.x), floor_cell(observer.position.y));
    if (!route || !route->climbable) return INF;
    if (!atlas->contains(route->goal_x, route->goal_y)) return INF;
    const std::size_t goal = std::size_t(route->goal_y) * atlas->width + route->goal_x;
    if (atlas->main_region_id == 0 || atlas->regions[goal] != atlas->main_region_id) return INF;
    return route->distance * SWIM_SECONDS_PER_CELL + SWIM_SECONDS_BASE;
}

// The temporary reader lives until the call returns, and the result is a plain number, so nothing
// refers to the reader afterwards.
double LocomotionSkillDriver::swim_seconds_to_shore(const nav::SimpleVoxelWorld& world,
                                                    const PlayerSnapshot& observer,
                                                    const std::optional<Vector3>& goal) {
    return swim_seconds_to_shore(VoxelWorldReader(world), observer, goal);
}

}  // namespace kelvarn::bots
