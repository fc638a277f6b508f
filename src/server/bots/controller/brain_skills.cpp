// The brain's side of the locomotion skills: a skill command becomes an ordinary intent, and a
// finished or failed skill hands the body back to navigation, which replans from where it stands.

#include <cmath>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/navigation/locomotion_skill_driver.h"
#include "server/bots/navigation/skill_command.h"
#include "server/bots/navigation/skill_request.h"

namespace kelvarn::bots {

namespace {

// Mode directives ask for a skill only this close, horizontally; farther, the bot walks first.
constexpr double SKILL_DIRECTIVE_RADIUS = 14.0;

}  // namespace

// Movement comes wholly from the command. `goal` is handed on only as debug_goal, so an empty goal
// changes nothing about how the body moves.
BotIntent SimpleBotBrain::_skill_intent(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer, const SkillCommand& command,
                                        const std::optional<Vector3>& goal) const {
    _IntentArgs args;
    args.movement.direction = command.direction;
    args.movement.jump = command.jump;
    args.movement.crouch = command.crouch;
    args.movement.sneak = command.sneak;
    args.movement.sprint = command.sprint;
    args.movement.affordance = command.affordance;
    if (command.look) args.look = LookIntent{*command.look, false, -1, 0, 0.0};
    // A negative tool_id means the skill names no tool, and the weapon is held instead; 0 counts
    // as a named tool.
    args.tool_id = command.tool_id >= 0 ? command.tool_id : _weapon_tool(observer);
    args.action = command.action;
    // The motor leaves a "water_" intent still, so a swimmer can dig or build from the water.
    args.priority = command.role.starts_with("water_") ? BotIntentPriority::SURVIVAL
                                                       : BotIntentPriority::TRAVERSAL;
    args.secondary_fire = command.secondary;
    args.debug_goal = goal;
    args.debug_path = {observer.position};
    args.debug_role = command.role;
    // The skill picked this direction itself, so crowd adjustment is switched off for it.
    args.crowd_adjust = false;
    return _intent(frame, std::move(args));
}

// Advances the skill by one step and leaves the verdict to _skill_result. An empty result means no
// skill is steering, and the caller has to find another intent.
std::optional<BotIntent> SimpleBotBrain::_continue_skill(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& observer,
                                                         _BotState& state, double now) {
    if (!skills) return std::nullopt;
    return _skill_result(frame, observer, state, skills->step(observer, frame.profile, now), now);
}

// There are three outcomes: no command leaves the state untouched, an ended skill clears the
// route, and a running one becomes an intent. The first two both return nullopt, so a caller
// cannot tell them apart from the result.
std::optional<BotIntent> SimpleBotBrain::_skill_result(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer,
                                                       _BotState& state,
                                                       const std::optional<SkillCommand>& command,
                                                       double now) {
    if (!command) return std::nullopt;
    // Every status except "running" counts as ended. The skill may have moved the body, so the old
    // route and escape goal no longer fit the place where it stands.
    if (command->status != "running") {
        _clear_route(state, now);
        state.escape_goal.reset();
        return std::nullopt;
    }
    std::optional<Vector3> goal;
    if (state.goal) goal = state.goal->position;
    return _skill_intent(frame, observer, *command, goal);
}

// Takes just the frame, so it finds the observer itself and turns down a missing or dead one. The
// frame's creation time serves as the clock. A refused request touches no route state here, unlike
// an ended skill in _skill_result.
std::optional<BotIntent> SimpleBotBrain::request_locomotion_skill(const PerceptionFrame& frame,
                                                                  const SkillRequest& request) {
    const PlayerSnapshot* observer = frame_observer(frame);
    if (observer == nullptr || !observer->alive || !skills) return std::nullopt;
    const auto command = skills->request(*observer, frame.profile, request, frame.created_at);
    if (!command || command->status != "running") return std::nullopt;
    return _skill_intent(frame, *observer, *command, request.target);
}

std::optional<BotIntent> SimpleBotBrain::_skill_directive_intent(
    const PerceptionFrame& frame, const PlayerSnapshot& observer,
    const std::optional<ModeBotDecision>& decision) {
    if (!skills || !decision || !is_skill_directive(decision->directive)) return std::nullopt;
    // The limit itself still passes: at 14.0 the skill is requested, at 14.5 the result is nullopt
    // and the bot keeps walking.
    if (_planar_distance(observer.position, decision->position) > SKILL_DIRECTIVE_RADIUS)
        return std::nullopt;
    const SkillRequest request =
        SkillRequest::from_directive(decision->directive, decision->position, observer);
    const auto command = skills->request(observer, frame.profile, request, frame.created_at);
    if (!command || command->status != "running") return std::nullopt;
    return _skill_intent(frame, observer, *command, request.target);
}

}  // namespace kelvarn::bots
