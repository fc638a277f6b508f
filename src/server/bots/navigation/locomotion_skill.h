#pragma once

// Carries out one AscentPlan through a player's inputs, one command per decision: walk, swim,
// dig the corridor, place floors, jump-and-place pillar blocks and lay bridge lines from the edge.
// Every decision re-reads the world and the body; the plan's cells are only the starting list.
// What the step cannot resolve fails the skill with a reason so the caller plans again. Worker
// owner only; only the skill's own timers and counters change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/bots/navigation/ascent_plan.h"
#include "server/bots/navigation/climb_abilities.h"
#include "server/bots/navigation/skill_command.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots {

class LocomotionSkill {
  public:
    /// `identity` seeds the deterministic jitter; `reaction` is in seconds.
    LocomotionSkill(AscentPlan plan, std::string purpose, double started_at,
                    std::int64_t identity = 0, double skill = 0.5, double reaction = 0.2,
                    double step_started_at = 0.0, bool backwards = true);

    /// The next input for this frame's snapshot; `abilities` come from the same snapshot.
    SkillCommand update(const PlayerSnapshot& snapshot, const WorldReader& world, double now,
                        const ClimbAbilities& abilities);

    bool done() const { return index_ >= static_cast<int>(plan_.steps.size()); }
    const ClimbStep* current() const { return done() ? nullptr : &plan_.steps[index_]; }
    int index() const { return index_; }
    const AscentPlan& plan() const { return plan_; }
    const std::string& purpose() const { return purpose_; }
    double started_at() const { return started_at_; }
    /// The destination of the step that timed out, for the caller to avoid.
    const std::optional<SkillCell>& blocked_cell() const { return blocked_cell_; }

  private:
    struct Frame;  // the per-decision reads

    double jitter(int salt) const;
    bool arrived(const Frame& f, const ClimbStep& step) const;
    void catch_up(const Frame& f);
    double step_timeout(const ClimbStep& step, const ClimbAbilities& abilities) const;
    SkillCommand running(const std::string& role) const;
    SkillCommand finished(const std::string& status, const std::string& reason = {}) const;
    SkillCommand steer(const Frame& f, const Vector3& target, const std::string& role,
                       double tolerance = 0.25, bool sneak = false) const;
    SkillCommand dig(const Frame& f, const ClimbStep& step, const std::vector<SkillCell>& cells,
                     const std::string& base);
    std::optional<SkillCell> visible_aim(const Frame& f, const std::vector<SkillCell>& remaining,
                                         const std::vector<SkillCell>& protected_cells,
                                         const dig::DigProfile& profile) const;
    SkillCommand lay_floor(const Frame& f, const ClimbStep& step, const std::string& base);
    std::optional<SkillCell> support_for(const Frame& f, const ClimbStep& step,
                                         const SkillCell& floor) const;
    void note_build_feedback(const PlayerSnapshot& snapshot);
    SkillCommand bridge(const Frame& f, const ClimbStep& step, const SkillCell& floor,
                        const std::string& base);
    int line_length(const ClimbAbilities& abilities) const;
    Vector3 bridge_look(const Frame& f, const SkillCell& cell, const Vector3& travel) const;
    SkillCommand pillar(const Frame& f, const ClimbStep& step, const std::string& base);
    SkillCommand walk(const Frame& f, const ClimbStep& step, const std::string& base);
    MovementAffordance affordance(const ClimbStep& step, bool wading) const;
    Vector3 gaze(const Frame& f, const ClimbStep& step) const;

    AscentPlan plan_;
    std::string purpose_;
    double started_at_;
    std::int64_t identity_;
    double skill_;
    double reaction_;
    int index_ = 0;
    double step_started_at_;
    double next_swing_at_ = 0.0;
    double next_build_at_ = 0.0;
    double pause_until_ = 0.0;
    double jumped_at_ = 0.0;
    std::map<SkillCell, int> attempts_;
    int build_attempts_ = 0;
    std::int64_t swings_ = 0;
    std::int64_t builds_ = 0;
    bool backwards_;
    double feedback_at_ = 0.0;
    std::optional<SkillCell> blocked_cell_;
};

}  // namespace kelvarn::bots
