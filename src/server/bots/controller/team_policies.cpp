#include "server/bots/controller/team_policies.h"

#include <limits>

namespace kelvarn::bots {

namespace {

struct Temper {
    double caution = 0.5;
    double teamwork = 0.5;
    double aggression = 0.6;
};

Temper temper_of(const PerceptionFrame& frame) {
    if (!frame.profile) return {};
    return {frame.profile->caution, frame.profile->teamwork, frame.profile->aggression};
}

const ObjectiveSnapshot* enemy_anchor(const PerceptionFrame& frame,
                                      const PlayerSnapshot& observer) {
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == "team_anchor" && o.team != observer.team) return &o;
    return nullptr;
}

bool recently_wounded(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    if (observer.last_damage_at <= 0.0) return false;
    const double since = frame.created_at - observer.last_damage_at;
    return since >= 0.0 && since <= 8.0;
}

// The nearest of the observer's teammates that pass `keep`; first in frame order on ties.
template <class Keep>
const PlayerSnapshot* nearest_teammate(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       Keep keep) {
    const PlayerSnapshot* best = nullptr;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const PlayerSnapshot& p : frame.players) {
        if (p.player_id == observer.player_id || p.team != observer.team || !keep(p)) continue;
        const double d = _distance_squared(p.position, observer.position);
        if (d < best_distance) {
            best_distance = d;
            best = &p;
        }
    }
    return best;
}

// Arena has no respawns: once the enemies have left their side, no living one stands within this
// of their anchor (horizontally), and a push there would search an empty spawn for the rest of
// the round.
constexpr double ARENA_EMPTY_SIDE_RADIUS = 40.0;

double horizontal_distance_squared(const Vector3& a, const Vector3& b) {
    return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
}

// The nearest living, spawned enemy when none of them is on its own side; null otherwise.
const PlayerSnapshot* enemy_off_its_side(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer,
                                         const ObjectiveSnapshot& anchor) {
    const PlayerSnapshot* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const PlayerSnapshot& p : frame.players) {
        if (p.team == observer.team || p.team != anchor.team || !p.alive || !p.spawned) continue;
        if (horizontal_distance_squared(p.position, anchor.position) <=
            ARENA_EMPTY_SIDE_RADIUS * ARENA_EMPTY_SIDE_RADIUS)
            return nullptr;
        const double d = _distance_squared(p.position, observer.position);
        if (d < best) {
            best = d;
            nearest = &p;
        }
    }
    return nearest;
}

Vector3 patrol_point(const ObjectiveSnapshot& anchor, const PlayerSnapshot& observer) {
    return _formation_point(anchor.position,
                            static_cast<double>(observer.player_id + observer.team * 31),
                            8.0 + 3.0 * (observer.player_id % 3));
}

}  // namespace

std::optional<ModeBotDecision> PatrolCombatPolicy::decide(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer) const {
    const ObjectiveSnapshot* anchor = enemy_anchor(frame, observer);
    if (anchor == nullptr) return std::nullopt;
    ModeBotDecision decision;
    decision.position = patrol_point(*anchor, observer);
    decision.role = "team_assault_enemy_side";
    decision.sprint = true;
    decision.arrival_radius = 5.0;
    decision.posture = ModeBotPosture::BALANCED;
    decision.objective_priority = 0.45;
    return decision;
}

std::optional<ModeBotDecision> TeamDeathmatchBotPolicy::decide(
    const PerceptionFrame& frame, const PlayerSnapshot& observer) const {
    const ObjectiveSnapshot* own = _objective(frame, "team_anchor", observer.team);
    const ObjectiveSnapshot* enemy = enemy_anchor(frame, observer);
    if (enemy == nullptr) return std::nullopt;
    const Temper temper = temper_of(frame);
    const auto living = [](const PlayerSnapshot& p) { return p.alive && p.spawned; };
    const PlayerSnapshot* mate = nearest_teammate(frame, observer, living);
    ModeBotDecision decision;
    decision.sprint = true;
    if (observer.health <= 45 && mate != nullptr && recently_wounded(frame, observer)) {
        decision.position = mate->position;
        decision.role = "tdm_regroup_wounded";
        decision.arrival_radius = 4.0;
        decision.posture = ModeBotPosture::SURVIVE;
        decision.objective_priority = 0.78;
        decision.engagement_radius = 10.0;
        return decision;
    }
    if (temper.teamwork >= 0.7 && mate != nullptr && observer.player_id % 3 == 0) {
        const Vector3 ahead = _toward(mate->position, enemy->position, 18.0);
        decision.position = _formation_point(ahead, observer.player_id, 4.0);
        decision.role = "tdm_squad_support";
        decision.arrival_radius = 3.0;
        decision.posture = ModeBotPosture::ESCORT;
        decision.objective_priority = 0.58;
        decision.engagement_radius = 34.0;
        return decision;
    }
    if (own != nullptr && temper.caution > 0.75 && temper.aggression < 0.55 &&
        observer.player_id % 4 == 0) {
        const Vector3 lane = _toward(own->position, enemy->position, 72.0);
        decision.position = _formation_point(lane, observer.player_id, 8.0);
        decision.role = "tdm_overwatch_lane";
        decision.sprint = false;
        decision.arrival_radius = 5.0;
        decision.posture = ModeBotPosture::DEFEND;
        decision.objective_priority = 0.52;
        decision.engagement_radius = 48.0;
        return decision;
    }
    decision.position = patrol_point(*enemy, observer);
    decision.role = "team_assault_enemy_side";
    decision.arrival_radius = 5.0;
    decision.posture = ModeBotPosture::ASSAULT;
    decision.objective_priority = 0.5 + std::min(0.2, 0.2 * temper.aggression);
    decision.engagement_radius = 160.0;
    return decision;
}

std::optional<ModeBotDecision> PassiveIsolatedModePolicy::decide(
    const PerceptionFrame& frame, const PlayerSnapshot& observer) const {
    ModeBotDecision decision;
    decision.position = observer.position;
    decision.role = canonical_mode_id(frame.mode_id) + "_passive";
    decision.sprint = false;
    decision.arrival_radius = 1.0;
    decision.posture = ModeBotPosture::SURVIVE;
    decision.objective_priority = 1.0;
    decision.engagement_radius = 0.0;
    return decision;
}

std::optional<ModeBotDecision> ArenaBotPolicy::decide(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer) const {
    const bool wounded = recently_wounded(frame, observer);
    if (observer.health >= 55 || !wounded) {
        const std::optional<ModeBotDecision> patrol = PatrolCombatPolicy().decide(frame, observer);
        if (!patrol) return std::nullopt;
        ModeBotDecision decision;
        decision.position = patrol->position;
        if (const ObjectiveSnapshot* anchor = enemy_anchor(frame, observer)) {
            if (const PlayerSnapshot* enemy = enemy_off_its_side(frame, observer, *anchor))
                decision.position = enemy->position;
        }
        decision.role = "arena_elimination_push";
        decision.sprint = true;
        decision.arrival_radius = patrol->arrival_radius;
        decision.posture = ModeBotPosture::ASSAULT;
        decision.objective_priority = 0.62;
        decision.engagement_radius = 120.0;
        return decision;
    }
    const PlayerSnapshot* mate =
        nearest_teammate(frame, observer, [](const PlayerSnapshot& p) { return p.alive; });
    if (mate == nullptr) return std::nullopt;
    ModeBotDecision decision;
    decision.position = mate->position;
    decision.role = "arena_regroup";
    decision.sprint = false;
    decision.arrival_radius = 3.0;
    decision.posture = ModeBotPosture::SURVIVE;
    decision.objective_priority = 0.86;
    decision.engagement_radius = 12.0;
    return decision;
}

}  // namespace kelvarn::bots
