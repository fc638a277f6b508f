#pragma once

// The policies of modes whose only objective is the enemy team, and of the isolated hosts where
// bots must not play: patrol (the fallback, and the assault step other policies borrow), team
// deathmatch ("tdm", "nor"), passive ("tut", "ugc") and arena ("arena"). They read only the
// frame's "team_anchor" objectives, its players, the observer's health and damage times and
// the profile, and keep no state.

#include "server/bots/controller/mode_policy.h"

namespace kelvarn::bots {

class PatrolCombatPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
};

class TeamDeathmatchBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
};

class PassiveIsolatedModePolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
};

class ArenaBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
};

}  // namespace kelvarn::bots
