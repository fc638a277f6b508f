#pragma once

// The policies of modes whose only objective is the enemy team, and of the isolated hosts where
// bots must not play: patrol (the fallback, and the assault step other policies borrow), team
// deathmatch ("tdm", "nor"), passive ("tut", "ugc") and arena ("arena"). They read only the
// frame's "team_anchor" objectives, its players, the observer's health and damage times and
// the profile, and keep no state. An arena push never reads an enemy's position: once the enemies
// have left their side it goes where the bot heard or was hit by one, else sweeps the lane.

#include <vector>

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

/// The 8 search points of a sweep along the lane from `from` to `to` (fractions 0.5, 0.25, 0,
/// 0.25, 0.5, 0.75, 1, 0.75), offset 24 cells to one side, none or the other by player id, kept 8
/// cells inside the map.
std::vector<Vector3> _arena_search_points(const Vector3& from, const Vector3& to, int player_id);
/// Where an arena bot hunts enemies who left their side: the freshest enemy sound in the frame,
/// else the source of a hit within 15 s, else the search point of the 15 s slot on the lane
/// swept from the lower team's anchor, the same for both teams.
Vector3 _arena_hunt_point(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                          const ObjectiveSnapshot& enemy_anchor);

}  // namespace kelvarn::bots
