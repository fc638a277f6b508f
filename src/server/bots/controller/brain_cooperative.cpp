// The brain's side of the team tasks: the coordinator's order for this decision becomes an
// intent, its action first, then a tool to hold, then holding ground, then travel to its goal.

#include "server/bots/construction/cooperative_behavior.h"
#include "server/bots/construction/team_tasks.h"
#include "server/bots/controller/simple_bot_brain.h"

namespace kelvarn::bots {

// Hands the decision back with nullopt when no coordinator is set, when the frame does not ask for
// the cooperative behaviour, or when the coordinator has no order. The mode decision goes in as a
// pointer, null when there is none.
std::optional<BotIntent> SimpleBotBrain::_cooperative_owner(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
    const PlayerSnapshot* visible, const std::optional<ModeBotDecision>& decision, double now) {
    if (!cooperative || frame.behavior_version != "cooperative") return std::nullopt;
    const auto order =
        cooperative->decide(frame, observer, visible, decision ? &*decision : nullptr);
    if (!order) return std::nullopt;
    return _cooperative_intent(frame, observer, state, visible, *order, now);
}

// The first matching branch returns, so an order that carries both an action and a goal acts now
// and does not travel in this decision.
BotIntent SimpleBotBrain::_cooperative_intent(const PerceptionFrame& frame,
                                              const PlayerSnapshot& observer, _BotState& state,
                                              const PlayerSnapshot* visible,
                                              const TacticalOrder& order, double now) {
    std::optional<LookIntent> look;
    // Stays empty when the order names no look point. The combat and travel branches below are not
    // given it.
    if (order.look) look = LookIntent{*order.look, false, -1, 0, 0.0};
    const auto stand = [&](int tool, BotAction action, BotIntentPriority priority) {
        _IntentArgs args;
        args.look = look;
        args.tool_id = tool;
        args.action = std::move(action);
        args.priority = priority;
        args.debug_goal = order.goal;
        args.debug_role = order.role;
        return _intent(frame, std::move(args));
    };
    // The tool comes from the action itself here, not from the order's own tool id.
    if (order.action.kind != BotActionKind::NONE)
        return stand(order.action.tool_id, order.action,
                     order.urgent ? BotIntentPriority::SURVIVAL : BotIntentPriority::TRAVERSAL);
    // Tool id 0 counts as a request; a negative id falls through to holding or travelling.
    if (order.tool_id >= 0) return stand(order.tool_id, BotAction{}, BotIntentPriority::ROUTINE);
    if (order.hold && visible != nullptr) {
        // Fight from the post: shots and reloads keep the place, anything else passes through.
        ModeBotDecision post;
        post.position = order.goal;
        post.role = order.role;
        post.sprint = false;
        post.posture = ModeBotPosture::DEFEND;
        post.arrival_radius = order.arrival_radius;
        const BotProfile profile =
            frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
        {
            std::optional<BotIntent> combat =
                _combat_intent(frame, observer, *visible, state, profile, now, post);
            const BotActionKind kind = combat->action.kind;
            if (kind != BotActionKind::NONE && kind != BotActionKind::FIRE &&
                kind != BotActionKind::RELOAD)
                return *combat;
            const bool crouch = combat->movement.crouch;
            // Replacing the whole movement drops the travel that combat chose, so the bot stays at
            // its post; the crouch is carried over.
            combat->movement = MovementIntent{};
            combat->movement.crouch = crouch;
            combat->debug_role = order.role;
            combat->debug_goal = order.goal;
            return *combat;
        }
    }
    if (order.hold) return stand(_weapon_tool(observer), BotAction{}, BotIntentPriority::ROUTINE);
    _Goal goal;
    // Task id and role form the key, so a new task or role restarts the errand clock in
    // _commit_navigation_goal, while a shifted position alone does not.
    goal.key = {"cooperative", std::to_string(order.task_id), order.role};
    goal.position = order.goal;
    goal.role = order.role;
    goal.arrival_radius = order.arrival_radius;
    goal.sprint = false;
    return _navigation_intent(frame, observer, state, goal, now);
}

}  // namespace kelvarn::bots
