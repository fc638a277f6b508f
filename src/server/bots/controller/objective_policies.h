#pragma once

// The policies of the objective modes: capture the flag ("ctf", and the classic variant
// "cctf"), VIP ("vip"), Multi-Hill ("mh"), Demolition ("dem"), Territory Control ("tc"),
// Diamond Mine ("dia") and Occupation ("oc"). Each reads the frame's objective snapshots of its
// mode, the frame's players and the observer; every role carries its mode's prefix, so the
// policy memory keeps their roles and anchors steady. All are stateless except Occupation,
// which remembers each defender's bomb disposal point for the length of a carry. Worker owner
// thread only.

#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/bots/controller/mode_policy.h"

namespace kelvarn::bots {

class CTFBotPolicy : public ModeBotPolicy {
  public:
    static constexpr double CLASSIC_DROP_SIGHT = 160.0;

    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;

    /// Whether a classic bot knows of a dropped intel at `position`; always outside classic.
    static bool _visible_drop(bool classic, const PlayerSnapshot& observer,
                              const Vector3& position);
    /// Whether the observer is among the two free teammates nearest the dropped intel.
    static bool _is_recoverer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                              const ObjectiveSnapshot& intel);
    /// Whether the observer, halfway across, should hold for a trailing teammate.
    static bool _should_rally(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                              const ObjectiveSnapshot& base, const ObjectiveSnapshot& goal);
    /// Whether the observer is one of the base's defenders by team size and distance.
    static bool _is_defender(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             const ObjectiveSnapshot& base);
    /// The defender's post of the current 16-second beat.
    static Vector3 _guard_point(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                const ObjectiveSnapshot& base,
                                const ObjectiveSnapshot* enemy_intel);
};

class VIPBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
    /// `retained_role`: the strike role the policy memory keeps; it cancels guard duty.
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer,
                                          std::string_view retained_role) const;
};

/// The sweep of the enemy side once no enemy VIP stands.
ModeBotDecision _vip_mop_up(const ObjectiveSnapshot& enemy_anchor);

class MultiHillBotPolicy : public ModeBotPolicy {
  public:
    static constexpr double LEAVE_SECONDS = 7.0;
    static constexpr double SKIP_SECONDS = 14.0;
    /// Clear of the airstrike that hits a hill rotating out: 5 + its blast radius + 5.
    static double strike_clearance();

    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
    static bool _is_guard(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                          const ObjectiveSnapshot& hill);
};

class DemolitionBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
    static bool _is_repairer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                             const ObjectiveSnapshot& base);
};

class TerritoryControlBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
};

class DiamondMineBotPolicy : public ModeBotPolicy {
  public:
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
};

class OccupationBotPolicy : public ModeBotPolicy {
  public:
    static constexpr double DISPOSE_EXTRA = 26.0;
    static constexpr double DISPOSE_MIN = 44.0;
    static constexpr double INTERCEPT_RADIUS = 36.0;
    static constexpr double DENY_RADIUS = 24.0;
    static constexpr std::size_t DISPOSE_LIMIT = 128;

    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer) const override;
    /// Whether fewer than `count` free allies (not the observer, not `exclude`) are nearer to
    /// `position` than the observer, ties by player id.
    static bool _nearest_few(const PlayerSnapshot& observer,
                             const std::vector<const PlayerSnapshot*>& allies,
                             const Vector3& position, int count, int exclude = -1);
    std::size_t disposal_points() const { return _dispose.size(); }

  private:
    // (player id, generation, life id) of a carrying defender to the point it runs to. Only
    // the worker's owner thread decides, so the shared instance needs no lock.
    mutable std::map<std::tuple<int, std::int64_t, std::int64_t>, Vector3> _dispose;
};

}  // namespace kelvarn::bots
