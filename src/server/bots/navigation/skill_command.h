#pragma once

// One frame of input from a locomotion skill. The controller turns a "running" command into the
// bot's intent; "done" and "failed" end the skill.

#include <optional>
#include <string>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

struct SkillCommand {
    std::string status;  // "running", "done" or "failed"
    std::string role;    // the intent's debug role
    Vector3 direction;   // horizontal unit vector or zero
    bool jump = false;
    bool crouch = false;
    bool sneak = false;
    bool sprint = false;
    MovementAffordance affordance = MovementAffordance::WALK;
    std::optional<Vector3> look;
    int tool_id = -1;  // -1: the controller's choice
    BotAction action;
    bool secondary = false;
    std::string reason;  // why a "failed" skill failed
};

}  // namespace kelvarn::bots
