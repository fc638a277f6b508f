#include "server/bots/controller/team_policies.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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

// True when no living, spawned enemy of the anchor's team is still on its own side.
bool enemy_side_empty(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                      const ObjectiveSnapshot& anchor) {
    bool any = false;
    for (const PlayerSnapshot& p : frame.players) {
        if (p.team == observer.team || p.team != anchor.team || !p.alive || !p.spawned) continue;
        if (horizontal_distance_squared(p.position, anchor.position) <=
            ARENA_EMPTY_SIDE_RADIUS * ARENA_EMPTY_SIDE_RADIUS)
            return false;
        any = true;
    }
    return any;
}

// Where a bot hunts the enemies who left their side. It never reads their positions: the
// freshest enemy sound it heard (already blurred with distance), else where the last hit on it
// came from, else the search points of a sweep along the lane between the anchors. Enemies who
// left their side are out on that lane or pushing toward ours, and they sweep it too; each point
// is held for a while, and the line is offset to one side or the other by player id, so a team
// spreads out across it.
constexpr double ARENA_CONTACT_MEMORY = 15.0;
constexpr double ARENA_SEARCH_DWELL = 15.0;
constexpr double ARENA_SEARCH_SPREAD = 24.0;
constexpr double ARENA_MAP_EXTENT = 512.0;
constexpr double ARENA_SEARCH_MARGIN = 8.0;
// Fractions of the way along the lane: from the centre to its start, then out to its end and
// back.
constexpr std::array<double, 8> ARENA_SWEEP{0.5, 0.25, 0.0, 0.25, 0.5, 0.75, 1.0, 0.75};

}  // namespace

std::vector<Vector3> _arena_search_points(const Vector3& from, const Vector3& to, int player_id) {
    const double dx = to.x - from.x, dy = to.y - from.y;
    const double length = std::hypot(dx, dy);
    // Across the lane: one of three lines, by player id.
    const double side = ARENA_SEARCH_SPREAD * static_cast<double>(((player_id % 3) + 3) % 3 - 1);
    const double px = length > 1e-6 ? -dy / length : 0.0, py = length > 1e-6 ? dx / length : 1.0;
    const auto clamp = [](double v) {
        return std::clamp(v, ARENA_SEARCH_MARGIN, ARENA_MAP_EXTENT - ARENA_SEARCH_MARGIN);
    };
    std::vector<Vector3> points;
    for (const double t : ARENA_SWEEP)
        points.push_back(
            {clamp(from.x + t * dx + side * px), clamp(from.y + t * dy + side * py), to.z});
    return points;
}

Vector3 _arena_hunt_point(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                          const ObjectiveSnapshot& enemy_anchor) {
    const Stimulus* heard = nullptr;
    for (const Stimulus& s : frame.stimuli) {
        if (s.team < 0 || s.team == observer.team || s.source_id == observer.player_id) continue;
        if (heard == nullptr || s.created_at > heard->created_at) heard = &s;
    }
    if (heard != nullptr) return heard->position;
    if (observer.last_damage_source_position && observer.last_damage_at > 0.0 &&
        frame.created_at - observer.last_damage_at <= ARENA_CONTACT_MEMORY)
        return *observer.last_damage_source_position;
    const ObjectiveSnapshot* own = _objective(frame, "team_anchor", observer.team);
    // Without an own anchor the enemy's is mirrored through the middle of the map.
    const Vector3 own_position =
        own != nullptr
            ? own->position
            : Vector3{ARENA_MAP_EXTENT - enemy_anchor.position.x,
                      ARENA_MAP_EXTENT - enemy_anchor.position.y, enemy_anchor.position.z};
    // Both sides sweep the same lane the same way round, from the lower team's anchor, in step
    // on the shared clock: hunters of the two teams head for the same stretch at the same time.
    const bool from_own = observer.team < enemy_anchor.team;
    const std::vector<Vector3> points =
        from_own ? _arena_search_points(own_position, enemy_anchor.position, observer.player_id)
                 : _arena_search_points(enemy_anchor.position, own_position, observer.player_id);
    const auto slot = static_cast<std::int64_t>(std::floor(frame.created_at / ARENA_SEARCH_DWELL));
    const std::int64_t size = static_cast<std::int64_t>(points.size());
    return points[static_cast<std::size_t>((slot % size + size) % size)];
}

namespace {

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
            if (enemy_side_empty(frame, observer, *anchor))
                decision.position = _arena_hunt_point(frame, observer, *anchor);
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
