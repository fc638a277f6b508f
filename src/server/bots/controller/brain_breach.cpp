// Digging through a wall cell of a route, and keeping teammates off one excavation face.

#include <algorithm>
#include <cmath>

#include "server/bots/controller/simple_bot_brain.h"

namespace kelvarn::bots {

namespace {

using MA = MovementAffordance;

// True for a swing at most 0.8 seconds old and not later than `now`. It also proves that
// last_action_position is set, so callers may dereference it after a true result.
bool fresh_melee(const PlayerSnapshot& p, double now) {
    return p.last_action_kind == "melee" && p.last_action_position && p.last_action_at <= now &&
           now - p.last_action_at <= 0.8;
}

// The walk away from `point` to a slot `slot` cells from it: a direction (none once far
// enough) and the slot point.
std::pair<Vector3, Vector3> slot_walk(const Vector3& body, const Vector3& point, double slot,
                                      const Vector3& fallback) {
    // A length under 0.5 means body and point nearly coincide and give no direction, so the
    // fallback supplies one.
    Vector3 away = SimpleBotBrain::_normalized_xy(body.x - point.x, body.y - point.y);
    if (std::hypot(away.x, away.y) < 0.5) away = fallback;
    // The 0.2 margin prevents shuffling at the edge of a slot. For a slot of 2.0, a bot at 1.7
    // walks, while one at 1.85 stays.
    const bool walk = _planar_distance(body, point) + 0.2 < slot;
    const Vector3 slot_point{point.x + away.x * slot, point.y + away.y * slot, body.z};
    return {walk ? away : Vector3{}, walk ? slot_point : point};
}

}  // namespace

// Lists the bots competing for one breach target, lowest id first; the front one owns the dig. The
// pointers refer into the frame and the observer, so the list must not outlive them.
std::vector<const PlayerSnapshot*> SimpleBotBrain::_breach_queue(const PerceptionFrame& frame,
                                                                 const PlayerSnapshot& observer,
                                                                 const Vector3& target) {
    std::vector<const PlayerSnapshot*> out;
    bool self = false;
    for (const PlayerSnapshot& p : frame.players) {
        if (!p.alive || !p.spawned || p.team != observer.team) continue;
        if (std::abs(p.position.z - observer.position.z) > _CROWD_VERTICAL_TOLERANCE ||
            _planar_distance(p.position, observer.position) > _BREACH_RESERVATION_RADIUS)
            continue;
        const bool is_self = p.player_id == observer.player_id;
        // A teammate counts as digging here if its latest swing landed near this target, even when
        // it aimed at a different cell of the same face.
        const bool digging = fresh_melee(p, frame.created_at) &&
                             _planar_distance(*p.last_action_position, target) <= 3.25 &&
                             std::abs(p.last_action_position->z - target.z) <= 2.0;
        // Other players join only as bots that are already digging, while the observer joins
        // regardless. Human teammates never take ownership from a bot.
        if (!is_self && !(p.is_bot && digging)) continue;
        out.push_back(&p);
        self = self || is_self;
    }
    // The observer is added even if the filters dropped it or the frame lacks it. The list is
    // therefore never empty, and the caller can take front() without a test.
    if (!self) out.push_back(&observer);
    // Ordering by id lets bots that see the same diggers agree on an owner without exchanging
    // messages.
    std::sort(out.begin(), out.end(),
              [](const auto* a, const auto* b) { return a->player_id < b->player_id; });
    return out;
}

// Finds a teammate bot whose fresh swing was accepted within 5 blocks of the observer, measured in
// the plane. With several, the lowest id wins whatever the order in the frame; with none, the
// result is null.
const PlayerSnapshot* SimpleBotBrain::_active_breach_digger(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer,
                                                            double now) {
    const PlayerSnapshot* best = nullptr;
    for (const PlayerSnapshot& p : frame.players) {
        if (!p.is_bot || !p.alive || !p.spawned || p.team != observer.team ||
            p.player_id == observer.player_id)
            continue;
        if (!fresh_melee(p, now) || !p.last_action_accepted ||
            _planar_distance(*p.last_action_position, observer.position) > 5.0)
            continue;
        if (best == nullptr || p.player_id < best->player_id) best = &p;
    }
    return best;
}

BotIntent SimpleBotBrain::_breach_assist_queue_intent(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer,
                                                      const _Goal& goal,
                                                      const PlayerSnapshot& digger) {
    // The digger must have a last action position; one returned by _active_breach_digger does.
    const Vector3 point = *digger.last_action_position;
    std::vector<int> followers;
    for (const PlayerSnapshot& p : frame.players)
        if (p.is_bot && p.alive && p.spawned && p.team == observer.team &&
            p.player_id != digger.player_id && _planar_distance(p.position, point) <= 6.0)
            followers.push_back(p.player_id);
    std::sort(followers.begin(), followers.end());
    const auto it = std::find(followers.begin(), followers.end(), observer.player_id);
    // The rank is the observer's place by id among teammate bots within 6 blocks of the dig. A bot
    // outside that circle is not in the list and takes rank 0.
    const int rank = it == followers.end() ? 0 : static_cast<int>(it - followers.begin());
    // Slots start 2 blocks from the dig and grow by one spacing per rank. The rank stops at 3, so
    // later bots share the last distance and the queue does not stretch without end.
    const double slot = 2.0 + _BREACH_QUEUE_SPACING * std::min(3, rank);
    const Vector3& body = observer.position;
    const Vector3 away = SimpleBotBrain::_normalized_xy(body.x - point.x, body.y - point.y);
    // When the observer stands almost on the dig point, the pair of ids supplies the direction, so
    // it still has a way to step off.
    const Vector3 axis = std::hypot(away.x, away.y) < 0.5
                             ? _deterministic_pair_axis(observer.player_id, digger.player_id)
                             : away;
    const bool walk = _planar_distance(body, point) + 0.2 < slot;
    _IntentArgs args;
    if (walk) args.movement.direction = axis;
    args.look = LookIntent{point, false, -1, 0, 0.0};
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::TRAVERSAL;
    args.debug_goal = goal.position;
    args.debug_path = {body, {point.x + axis.x * slot, point.y + axis.y * slot, body.z}, point};
    args.debug_role = goal.role + ":breach_assist_queue";
    args.crowd_adjust = false;
    return _intent(frame, std::move(args));
}

// Runs one route breach from call to call. The lowest id in the queue swings, the others wait at a
// distance, and both sides give up on the edge after a time limit so that a stuck wall cannot hold
// the route.
BotIntent SimpleBotBrain::_breach_intent(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer, _BotState& state,
                                         const _Goal& goal, const nav::RouteStep& step,
                                         double now) {
    const Vector3& body = observer.position;
    const auto stand = [&](const std::string& suffix, bool crowd) {
        _IntentArgs args;
        args.tool_id = _weapon_tool(observer);
        args.priority = BotIntentPriority::TRAVERSAL;
        args.debug_goal = goal.position;
        args.debug_role = goal.role + suffix;
        args.crowd_adjust = crowd;
        return _intent(frame, std::move(args));
    };
    // A cell that is no longer solid ends the breach here as well: the route is cleared, and a new
    // one can use the opening.
    if (!observer.can_shoot || !step.breach ||
        !world.solid(step.breach->target_cell[0], step.breach->target_cell[1],
                     step.breach->target_cell[2])) {
        _clear_route(state, now);
        return stand(":breach_replan", true);
    }
    const nav::BreachPlan& plan = *step.breach;
    const Vector3 target = plan.target();
    const EdgeKey edge{plan.source, plan.destination};
    const std::vector<const PlayerSnapshot*> queue = _breach_queue(frame, observer, target);
    const PlayerSnapshot& owner = *queue.front();

    if (owner.player_id != observer.player_id) {
        _reset_breach(state, now);
        // The waiting time belongs to one edge, so meeting another breach starts it afresh. Once
        // it runs out, the edge is remembered as blocked before the route is cleared; otherwise
        // the next plan could lead straight back to the same queue.
        if (state.yielded_breach_edge != edge) {
            state.yielded_breach_edge = edge;
            state.yielded_breach_started_at = now;
        } else if (now - state.yielded_breach_started_at >= _BREACH_YIELD_REPLAN_SECONDS) {
            _remember_blocked_edge(state, edge, now);
            _clear_route(state, now);
            state.yielded_breach_edge.reset();
            return stand(":breach_detour", false);
        }
        // The owner holds index 0, so a waiting bot has rank 1 or more and stands at least one
        // spacing beyond the base distance of 1.0.
        int rank = 0;
        for (std::size_t i = 0; i < queue.size(); ++i)
            if (queue[i]->player_id == observer.player_id) rank = static_cast<int>(i);
        const double slot = 1.0 + _BREACH_QUEUE_SPACING * std::min(3, rank);
        const auto [direction, point] = slot_walk(
            body, target, slot, _deterministic_pair_axis(observer.player_id, owner.player_id));
        _IntentArgs args;
        args.movement.direction = direction;
        args.look = LookIntent{target, false, -1, 0, 0.0};
        args.tool_id = plan.tool_id;
        args.priority = BotIntentPriority::TRAVERSAL;
        args.debug_goal = goal.position;
        args.debug_path = {body, point, target};
        args.debug_role = goal.role + ":breach_yield";
        args.crowd_adjust = false;
        return _intent(frame, std::move(args));
    }

    state.yielded_breach_edge.reset();
    state.yielded_breach_started_at = now;
    const _BreachKey key{plan.target_cell, plan.tool_id, plan.secondary};
    if (state.breach_key != key) {
        // With the same tool and fire mode, the pending swing delay carries over to the next cell.
        // If the next swing is due at 10.4 and the target changes at 10.1, it stays at 10.4. A
        // different tool or mode may swing at once.
        const bool same_tool = state.breach_key && state.breach_key->tool_id == key.tool_id &&
                               state.breach_key->secondary == key.secondary;
        state.breach_key = key;
        state.breach_started_at = now;
        state.next_breach_at = same_tool ? std::max(state.next_breach_at, now) : now;
    }
    // Allows three times the estimated digging time plus 1.5 seconds, and at least 3. Four swings
    // at 0.5 seconds give 7.5; one swing at 0.3 gives 2.4 and is raised to 3.
    const double timeout = std::max(3.0, plan.estimated_swings * plan.fire_interval * 3.0 + 1.5);
    if (now - state.breach_started_at > timeout) {
        _remember_blocked_edge(state, edge, now);
        _clear_route(state, now);
        return stand(":breach_failed", true);
    }
    _IntentArgs args;
    if (now + 1e-9 >= state.next_breach_at) {
        args.action.kind = BotActionKind::MELEE;
        args.action.tool_id = plan.tool_id;
        args.action.position = target;
        // The lower bound of 0.05 seconds keeps a plan with a zero interval from swinging on every
        // call.
        state.next_breach_at = now + std::max(0.05, plan.fire_interval);
    }
    // z grows downwards, so this crouches for targets level with the body or below it and stands
    // for higher ones.
    args.movement.crouch = target.z >= body.z;
    args.movement.affordance = MA::BREACH;
    args.look = LookIntent{target, false, -1, 0, 0.0};
    args.tool_id = plan.tool_id;
    args.priority = BotIntentPriority::TRAVERSAL;
    args.secondary_fire = plan.secondary;
    args.debug_goal = goal.position;
    args.debug_path = {body, target, step.waypoint};
    args.debug_role = goal.role + ":route_breach";
    return _intent(frame, std::move(args));
}

}  // namespace kelvarn::bots
