#pragma once

// The Zombie mode ("zom"): before a round starts survivors gather on their team's refuge (or
// fortify near their anchor), infected bots fortify near theirs; during the round each infected
// bot follows its own horde order, else hunts the last survivor or the nearest survivor, while
// survivors hold the refuge the director elected, and the last survivor runs for the refuge or
// away from the nearest enemy. Stateless; every role begins with "zombie_". Worker owner thread.

#include <optional>
#include <string>

#include "server/bots/controller/mode_policy.h"

namespace kelvarn::bots {

class ZombieBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;

    /// The decision of the horde order addressed to the observer, or none (no order, or a
    /// role code outside 0 to 5).
    static std::optional<ModeBotDecision> _horde_order_decision(const PerceptionFrame& frame,
                                                                const PlayerSnapshot& observer);
    /// The nearest living, spawned player of another team; the first in frame order on ties.
    static const PlayerSnapshot* _nearest_enemy(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer);
    /// The observer's spot on the refuge, fortifying and watching the nearest enemy.
    static ModeBotDecision _refuge_decision(const PerceptionFrame& frame,
                                            const PlayerSnapshot& observer,
                                            const ObjectiveSnapshot& refuge,
                                            const ObjectiveSnapshot* enemy_anchor,
                                            std::string role);
};

/// Whether the class is one of the three infected classes.
bool is_infected_class(int class_id);

}  // namespace kelvarn::bots
