#pragma once

// How every bot plays the running mode: for each perception frame a mode policy gives at most
// one decision (where to go or hold, the job's role label, posture, urgency, how far an enemy
// may be before it may interrupt the job, where to watch). This holds the shared vocabulary,
// the registry from mode codes to policies, the commitment and combat gates and the per-brain
// memory that keeps roles and anchors from flapping. Worker thread only; the policies read
// nothing but the frame and the observer's snapshot.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

enum class ModeBotPosture { ASSAULT, BALANCED, DEFEND, ESCORT, EVASIVE, SURVIVE, BUILD, MINE };

std::string_view to_string(ModeBotPosture posture);

struct ModeBotStrategy {
    std::string code;
    std::string objective;
    ModeBotPosture default_posture = ModeBotPosture::BALANCED;
};

struct ModeBotDecision {
    Vector3 position;
    std::string role;
    bool sprint = true;
    double arrival_radius = 3.0;
    std::string directive;
    ModeBotPosture posture = ModeBotPosture::BALANCED;
    double objective_priority = 0.5;
    double engagement_radius = 160.0;
    std::optional<Vector3> watch_position;
    bool operator==(const ModeBotDecision&) const = default;
};

class ModeBotPolicy {
  public:
    virtual ~ModeBotPolicy() = default;
    /// The observer's job in this frame, or none (no mode job).
    virtual std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer) const = 0;
};

/// The policy code of a mode name: trimmed, lower case, "-" and runs of blanks as "_", then
/// the alias table ("Team Deathmatch" -> "tdm").
std::string canonical_mode_id(std::string_view mode_id);
/// The declared strategy of the canonical code, that of "nor" for an unknown one.
const ModeBotStrategy& mode_strategy_for(std::string_view mode_id);
/// The registered policy of a code, or null (the fallback then plays).
const ModeBotPolicy* registered_policy(std::string_view code);
/// std::logic_error "bot policy and strategy registries must cover exactly the same modes"
/// unless both registries hold the same codes, a code missing from either side included.
void _require_same_modes(const std::set<std::string, std::less<>>& policy_codes,
                         const std::set<std::string, std::less<>>& strategy_codes);
/// The fallback: the patrol policy.
const ModeBotPolicy& fallback_policy();
/// The observer's decision after the watch approach, or none. Keeps no state.
std::optional<ModeBotDecision> objective_decision_for(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer);
/// The position of that decision, or none.
std::optional<Vector3> objective_goal_for(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer);
/// Whether the job binds the bot: a "mine" directive, priority 0.9 or more, or a mode role.
bool mode_objective_committed(const std::optional<ModeBotDecision>& decision);
/// The combat gate: whether the bot may engage `target` under the decision at frame time `now`.
bool mode_decision_allows_combat(const std::optional<ModeBotDecision>& decision,
                                 const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                 double now);

// Keeps each bot's role and goal point steady across frames; at most 64 commitments, the
// least recently seen evicted. One per brain.
class ModePolicyMemory {
  public:
    static constexpr std::size_t CAPACITY = 64;

    void reset();
    void forget(int player_id, std::int64_t generation);
    std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer);
    std::size_t size() const { return states_.size(); }

  private:
    using Signature = std::vector<std::string>;
    struct Commitment {
        Signature signature;
        ModeBotDecision decision;
        double role_since = 0.0;
        double anchor_since = 0.0;
        double last_seen = 0.0;
        std::uint64_t inserted = 0;
    };

    std::pair<std::int64_t, std::int64_t> epoch_{-1, -1};
    std::map<std::pair<int, std::int64_t>, Commitment> states_;
    std::uint64_t insertions_ = 0;
};

// Helpers shared by the policies.
const ObjectiveSnapshot* _objective(const PerceptionFrame& frame, std::string_view kind, int team);
const PlayerSnapshot* _friendly_player(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       int player_id);
std::size_t _team_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer);
std::size_t _team_bot_count(const PerceptionFrame& frame, const PlayerSnapshot& observer);
bool _passive_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer, int n);
Vector3 _formation_point(const Vector3& position, double key, double radius);
Vector3 _guard_beat(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                    const Vector3& center, double radius);
VoxelCoordinate _nearest_cell(const Vector3& position, const std::vector<VoxelCoordinate>& cells);
Vector3 _standing_on(int x, int y, int support_z);
Vector3 _away_from(const Vector3& position, const Vector3& threat, double distance);
Vector3 _toward(const Vector3& position, const Vector3& target, double distance);
double _distance_squared(const Vector3& a, const Vector3& b);

}  // namespace kelvarn::bots
