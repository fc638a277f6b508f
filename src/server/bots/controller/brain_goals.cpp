// What a bot fights and where it goes when nothing more urgent owns it: the target choice, the
// one movement goal, the once-per-life wide flank, the fallback for an unreachable squad-support
// point and the search of enemy ground after arrival. Reads only the frame, the bot's state and
// the worker's terrain copy. Worker owner thread only.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/bots/controller/simple_bot_brain.h"

namespace kelvarn::bots {

namespace {

double distance3(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

// With own set this finds the team's anchor, otherwise the first listed anchor that belongs to
// another team. Null when the frame lists no such anchor, which callers have to test.
const ObjectiveSnapshot* anchor_of(const PerceptionFrame& frame, int team, bool own) {
    for (const ObjectiveSnapshot& objective : frame.objectives)
        if (objective.kind == "team_anchor" && (objective.team == team) == own) return &objective;
    return nullptr;
}

// A damage time of zero or less counts as no hit, and a time later than now is refused. Just the
// latest source is known, so a newer hit by someone else hides an older one. A hit at 10.0 seen at
// 11.5 passes a window of 2.0 but not one of 1.0.
bool damaged_by(const PlayerSnapshot& observer, const PlayerSnapshot& other, double now,
                double within) {
    const double ago = now - observer.last_damage_at;
    return observer.last_damage_source_id == other.player_id && observer.last_damage_at > 0.0 &&
           ago >= 0.0 && ago <= within;
}

// Goals with these roles go through the flank and the search around the point in _select_goal,
// instead of ending at the point itself.
bool is_search_role(const std::string& role) {
    return role == "vip_mop_up" || role == "arena_elimination_push" ||
           role == "team_assault_enemy_side";
}

}  // namespace

// Filters the players into candidates, then picks by rank: the tracked contact if urgent, the
// nearest urgent one, the nearest objective carrier, the tracked contact, and last the nearest.
// The result points into the frame's player list and is valid as long as that list. A null return
// leaves the remembered contact as it was.
const PlayerSnapshot* SimpleBotBrain::_visible_target(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
    const std::optional<ModeBotDecision>& mode_decision) {
    if (!observer.can_shoot) return nullptr;
    const double now = frame.created_at;
    // Id and generation must both match, so the same id with another generation is a new contact
    // and restarts the acquisition time.
    const auto tracked = [&](const PlayerSnapshot& other) {
        return other.player_id == state.contact_id && other.generation == state.contact_generation;
    };
    std::vector<const PlayerSnapshot*> candidates;
    for (const PlayerSnapshot& other : frame.players) {
        if (other.team == observer.team || !other.alive || !other.spawned || other.spawn_protected)
            continue;
        const double eye_distance = distance3(observer.eye, other.eye);
        if (eye_distance > _VISUAL_RANGE) continue;
        if (!mode_decision_allows_combat(mode_decision, observer, other, now)) continue;
        const double dx = other.eye.x - observer.eye.x, dy = other.eye.y - observer.eye.y;
        const double flat = std::hypot(dx, dy);
        // Beyond 20 units an enemy behind the bot is ignored unless it hit the bot in the last two
        // seconds or is already tracked. The facing value is a dot product, and for a level unit
        // orientation -0.2 lies about 102 degrees off the view. The flat test keeps the division
        // away from an enemy straight above or below.
        if (eye_distance > 20.0 && flat > 1e-6) {
            const double facing =
                (observer.orientation.x * dx + observer.orientation.y * dy) / flat;
            if (facing < -0.2 && !damaged_by(observer, other, now, 2.0) && !tracked(other))
                continue;
        }
        if (!world.has_line_of_sight(observer.eye, other.eye)) continue;
        candidates.push_back(&other);
    }
    if (candidates.empty()) return nullptr;

    // Ranking measures between body positions, whereas the visual range above is measured from eye
    // to eye.
    const auto range = [&](const PlayerSnapshot* other) {
        return distance3(observer.position, other->position);
    };
    // The nearest of those passing `keep`; ties to the first listed.
    const auto nearest = [&](auto keep) -> const PlayerSnapshot* {
        const PlayerSnapshot* best = nullptr;
        for (const PlayerSnapshot* other : candidates)
            if (keep(*other) && (best == nullptr || range(other) < range(best))) best = other;
        return best;
    };
    const PlayerSnapshot* contact = nullptr;
    for (const PlayerSnapshot* other : candidates)
        if (tracked(*other)) contact = other;

    const auto urgent = [&](const PlayerSnapshot& other) {
        return range(&other) <= 4.5 || damaged_by(observer, other, now, 1.0);
    };
    const PlayerSnapshot* target = nullptr;
    // An urgent contact is kept even when another urgent enemy is closer, which stops the aim from
    // flipping between two enemies at similar range.
    if (contact != nullptr && urgent(*contact)) target = contact;
    if (target == nullptr) target = nearest(urgent);
    if (target == nullptr) {
        const std::string mode = canonical_mode_id(frame.mode_id);
        // Marks the enemy side's VIP, or an enemy carrying the observer's own intel. In the intel
        // case the objective's team is the observer's, because the flag that was taken is the one
        // to win back.
        const auto marked = [&](const PlayerSnapshot& other) {
            for (const ObjectiveSnapshot& objective : frame.objectives) {
                if (objective.carrier_id != other.player_id) continue;
                if (mode == "vip" && objective.kind == "vip" && objective.team != observer.team)
                    return true;
                if ((mode == "ctf" || mode == "cctf") && objective.kind == "ctf_intel" &&
                    objective.team == observer.team)
                    return true;
            }
            return false;
        };
        target = nearest(marked);
    }
    if (target == nullptr) target = contact;
    if (target == nullptr) {
        // Equal ranges go to the lower player id, so list order does not decide. The candidate
        // list is not empty here, so a target is set after this loop.
        for (const PlayerSnapshot* other : candidates) {
            if (target == nullptr || range(other) < range(target) ||
                (range(other) == range(target) && other->player_id < target->player_id))
                target = other;
        }
    }

    // Restarting the time only on a change of target lets acquired_at tell how long the present
    // target has been held.
    if (target->player_id != state.contact_id || target->generation != state.contact_generation)
        state.acquired_at = now;
    state.contact_id = target->player_id;
    state.contact_generation = target->generation;
    // _select_goal chases this position after sight is lost, until contact_until passes, and a
    // running flank is given up while the contact is fresh.
    state.contact_position = target->position;
    state.contact_until = now + _CONTACT_SECONDS;
    return target;
}

// A committed objective, or one of priority 0.7 or more, outranks chasing a lost contact, and the
// chase outranks the remaining objectives. Without a decision from the caller the mode policy is
// asked. Nullopt means there was neither an objective nor a fresh contact.
std::optional<_Goal> SimpleBotBrain::_select_goal(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  double now,
                                                  std::optional<ModeBotDecision> decision) {
    if (!decision) decision = mode_policy.decide(frame, observer);
    const auto search_or_goal = [&](const ModeBotDecision& d) -> _Goal {
        if (is_search_role(d.role)) {
            if (auto flank = _flank_approach_goal(frame, observer, state, now)) return *flank;
            return _assault_search_goal(observer, state, d, now);
        }
        return _goal_from_mode_decision(d);
    };
    if (decision && (mode_objective_committed(decision) || decision->objective_priority >= 0.7)) {
        if (decision->role == "ctf_attack_intel" || decision->role == "classic_ctf_attack_intel") {
            if (auto flank = _flank_approach_goal(frame, observer, state, now)) return flank;
            return _goal_from_mode_decision(*decision);
        }
        return search_or_goal(*decision);
    }
    if (state.contact_position && now < state.contact_until) {
        _Goal chase;
        // The position is not part of the key, so the chase can follow a newer sighting without
        // counting as another errand.
        chase.key = {"contact", std::to_string(state.contact_id),
                     std::to_string(state.contact_generation)};
        chase.position = *state.contact_position;
        chase.role = "chase_last_seen";
        chase.arrival_radius = 1.75;
        chase.sprint = true;
        return chase;
    }
    if (!decision) return std::nullopt;
    // The support fallback may swap in an assault role here, and that role then takes the flank or
    // search path like a decision that came with it.
    return search_or_goal(_optional_support_decision(frame, observer, state, *decision, now));
}

_Goal SimpleBotBrain::_goal_from_mode_decision(const ModeBotDecision& decision) {
    _Goal goal;
    goal.key = {"objective", decision.role};
    goal.position = decision.position;
    goal.role = decision.role;
    // The floor gives even a zero radius a reachable size: 0 becomes 0.75, while 2 stays 2.
    goal.arrival_radius = std::max(0.75, decision.arrival_radius);
    goal.sprint = decision.sprint;
    goal.watch_position = decision.watch_position;
    return goal;
}

// Runs as a small state machine. Undecided means the choice is still open, decided with a point
// means the flank is waiting or under way, and decided without a point means it was refused or has
// ended, so later calls return at once.
std::optional<_Goal> SimpleBotBrain::_flank_approach_goal(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer,
                                                          _BotState& state, double now) {
    if (state.flank_decided && !state.flank_point) return std::nullopt;
    const ObjectiveSnapshot* own = anchor_of(frame, observer.team, true);
    const ObjectiveSnapshot* enemy = anchor_of(frame, observer.team, false);
    // Returns without settling the choice, so the flank can still be taken once both anchors
    // appear in the frame.
    if (own == nullptr || enemy == nullptr) return std::nullopt;
    const double lane_x = enemy->position.x - own->position.x;
    const double lane_y = enemy->position.y - own->position.y;
    const double lane = std::hypot(lane_x, lane_y);
    if (lane < 140.0) {
        state.flank_decided = true;
        state.flank_point.reset();
        return std::nullopt;
    }
    const double ux = lane_x / lane, uy = lane_y / lane;
    const Vector3& body = observer.position;
    // Share of the lane already covered, from 0 at the own anchor to 1 at the enemy's, negative
    // behind the own one. On a lane of 200 units, 60 units forward gives 0.3.
    const double along = ((body.x - own->position.x) * ux + (body.y - own->position.y) * uy) / lane;
    const int id = observer.player_id;
    const std::int64_t life = observer.life_id;

    if (!state.flank_decided) {
        state.flank_decided = true;
        const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(id);
        // With creativity, caution and aggression all at 0.5 this is 0.3 + 0.175 + 0.1 - 0.125 =
        // 0.45, so a draw of up to 0.45 takes the flank. Aggression lowers it, the other two raise
        // it.
        const double appetite =
            0.3 + 0.35 * profile.creativity + 0.2 * profile.caution - 0.25 * profile.aggression;
        if (along > 0.3 || mix(id, life, 41) > appetite) return std::nullopt;
        double side = mix(id, life, 43) < 0.5 ? 1.0 : -1.0;
        // Up to three points are tried, changing sides after each. A point outside the margins or
        // without a surface is skipped, and if none fits the flank stays refused because
        // flank_decided is already set.
        for (int attempt = 0; attempt < 3; ++attempt, side = -side) {
            const double lateral = side * (34.0 + 46.0 * mix(id, life, 47 + attempt));
            const double stage = 0.42 + 0.16 * mix(id, life, 53 + attempt);
            // The pair (-uy, ux) is the lane's perpendicular. With anchors at (100, 200) and (300,
            // 200), both draws at 0.5 and side 1, the stage is 0.5 and the lateral 57, which gives
            // the point (200, 257).
            const double px = own->position.x + lane_x * stage - uy * lateral;
            const double py = own->position.y + lane_y * stage + ux * lateral;
            if (px < 16.0 || px > 495.0 || py < 16.0 || py > 495.0) continue;
            const auto surface =
                world.surface(static_cast<int>(px), static_cast<int>(py), body.z, 48);
            if (!surface) continue;
            state.flank_point = surface->position();
            state.flank_until = now + 75.0;
            break;
        }
        if (!state.flank_point) return std::nullopt;
    }
    // Before a tenth of the lane is covered the bot follows its ordinary goal, and the time limit
    // is pushed on so that the way out of the base does not use it up.
    if (!state.flank_started && along < 0.1) {
        state.flank_until = now + 75.0;
        return std::nullopt;
    }
    state.flank_started = true;
    // Clearing the point is final, since flank_decided stays set. The flank ends past 55 percent
    // of the lane, on timeout, on a fresh contact or within 10 units of the point.
    if (along >= 0.55 || now >= state.flank_until ||
        (state.contact_position && now < state.contact_until) ||
        _planar_distance(body, *state.flank_point) <= 10.0) {
        state.flank_point.reset();
        return std::nullopt;
    }
    _Goal goal;
    goal.key = {"flank", std::to_string(life)};
    goal.position = *state.flank_point;
    goal.role = "tdm_flank_approach";
    goal.arrival_radius = 10.0;
    goal.sprint = true;
    return goal;
}

// Passes other roles through untouched. For squad support it measures the approach to the point
// and, once that has failed, answers with an assault on the enemy anchor for 30 seconds, or until
// the support point moves 8 units or more from the rejected one.
ModeBotDecision SimpleBotBrain::_optional_support_decision(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer,
                                                           _BotState& state,
                                                           const ModeBotDecision& decision,
                                                           double now) {
    if (decision.role != "tdm_squad_support") return decision;
    const Vector3& body = observer.position;
    const auto clear_progress = [&] {
        state.support_progress_anchor.reset();
        state.support_best_distance = INF;
        state.support_no_progress_time = 0.0;
        state.support_failed_goal.reset();
        state.support_escape_attempted = false;
    };
    // Arrival wipes the progress record, the rejection and the failed corridor, so a later move to
    // the point starts with a full allowance of time.
    if (!observer.wade && _planar_distance(body, decision.position) <= decision.arrival_radius &&
        std::abs(body.z - decision.position.z) <= 3.0) {
        state.corridor_failed_goal.reset();
        state.support_retry_at = 0.0;
        state.support_rejected_goal.reset();
        clear_progress();
        state.support_last_decision_at.reset();
        return decision;
    }
    if (state.support_rejected_goal &&
        distance3(*state.support_rejected_goal, decision.position) >= 8.0) {
        state.support_retry_at = 0.0;
        state.support_rejected_goal.reset();
    }
    if (now >= state.support_retry_at) {
        const double distance = distance3(body, decision.position);
        // A point that moved 16 units or more from the one being measured is a new task, so
        // distance and time start over. Smaller shifts keep the record.
        if (!state.support_progress_anchor ||
            distance3(*state.support_progress_anchor, decision.position) >= 16.0) {
            state.support_progress_anchor = decision.position;
            state.support_best_distance = distance;
            state.support_no_progress_time = 0.0;
            state.support_failed_goal.reset();
            state.support_escape_attempted = false;
        } else if (distance <= state.support_best_distance - 4.0) {
            // Progress counts in steps of 4 units: from a best of 40, reaching 36 resets the clock
            // and reaching 37 does not.
            state.support_best_distance = distance;
            state.support_no_progress_time = 0.0;
            state.support_failed_goal.reset();
            state.support_escape_attempted = false;
        } else if (state.support_last_decision_at) {
            const double step = now - *state.support_last_decision_at;
            const bool digging =
                state.route_index < state.route.size() &&
                state.route[state.route_index].affordance == MovementAffordance::BREACH;
            // Gaps of more than a second between decisions are left out, so time when support was
            // not being asked about does not count as failure. Digging through a breach does not
            // count either.
            if (step >= 0.0 && step <= 1.0 && !digging) state.support_no_progress_time += step;
        }
    }
    state.support_last_decision_at = now;
    // _corridor_segment_goal notes the failed goal and its time when no corridor search can begin.
    // The note holds for 30 seconds and for points within 3 units.
    const bool corridor_failed = state.support_failed_goal &&
                                 now - state.support_failure_at <= 30.0 &&
                                 distance3(*state.support_failed_goal, decision.position) <= 3.0;
    const bool failed =
        state.support_no_progress_time >= 15.0 || state.support_escape_attempted || corridor_failed;
    // During the 30-second pause the assault goes on even though the failure marks were cleared
    // when the pause began.
    if (!failed && now >= state.support_retry_at) return decision;
    const ObjectiveSnapshot* enemy = anchor_of(frame, observer.team, false);
    if (enemy == nullptr) return decision;
    if (failed && now >= state.support_retry_at) {
        // The progress record is cleared with the rejection, so the point gets a fresh 15 seconds
        // when the pause ends.
        state.support_rejected_goal = decision.position;
        state.support_retry_at = now + 30.0;
        clear_progress();
    }
    ModeBotDecision assault;
    assault.position = enemy->position;
    assault.role = "team_assault_enemy_side";
    assault.sprint = true;
    assault.arrival_radius = 5.0;
    assault.posture = ModeBotPosture::ASSAULT;
    assault.objective_priority = 0.6;
    return assault;
}

// Leads first to the centre. After 3 seconds there it hands out points on a ring around the
// centre, each kept until the bot has waited 3 seconds at it or 45 seconds have passed since it
// was chosen.
_Goal SimpleBotBrain::_assault_search_goal(const PlayerSnapshot& observer, _BotState& state,
                                           const ModeBotDecision& decision, double now) const {
    // A search point belongs to the centre it was chosen around. The arena's sweep moves its
    // hunt point every 15 s (and to every fresh sound): the bot makes for each new centre and
    // searches around it, rather than keeping a ring point of a centre long gone.
    if (state.patrol_position && state.patrol_centre &&
        _planar_distance(*state.patrol_centre, decision.position) > decision.arrival_radius) {
        state.patrol_position.reset();
        state.patrol_centre.reset();
        state.patrol_arrived_at.reset();
    }
    const Vector3 reference = state.patrol_position ? *state.patrol_position : decision.position;
    const Vector3& body = observer.position;
    // The height limit keeps a bot on another floor above or below the point from counting as
    // arrived.
    const bool arrived = _planar_distance(body, reference) <= decision.arrival_radius &&
                         std::abs(body.z - reference.z) <= 3.0;
    if (!arrived)
        state.patrol_arrived_at.reset();
    else if (!state.patrol_arrived_at)
        state.patrol_arrived_at = now;
    const bool waited = state.patrol_arrived_at && now - *state.patrol_arrived_at >= 3.0;
    const bool stale = state.patrol_position && now - state.patrol_started_at >= 45.0;
    if (waited || stale) {
        // The index and start time move on even when no ring point has a surface. The old point
        // then remains, and the next try comes after another wait or another 45 seconds.
        ++state.patrol_index;
        state.patrol_started_at = now;
        state.patrol_arrived_at.reset();
        // Ids 0, 1 and 2 search at 20, 26 and 32 units, and the pattern repeats for higher ids.
        const double radius = 20.0 + (observer.player_id % 3) * 6.0;
        for (int offset = 0; offset < 8; ++offset) {
            // Angles go in eighths of a turn, and consecutive ids start three eighths apart. Id 1
            // with index 1 starts at 4 eighths, the side facing negative x, and takes the first of
            // eight directions that has a surface.
            const double angle =
                (state.patrol_index + observer.player_id * 3 + offset) * std::numbers::pi / 4;
            const int x = std::clamp(
                static_cast<int>(std::trunc(decision.position.x + radius * std::cos(angle))), 1,
                510);
            const int y = std::clamp(
                static_cast<int>(std::trunc(decision.position.y + radius * std::sin(angle))), 1,
                510);
            if (const auto surface = world.surface(x, y, decision.position.z, 12, 3)) {
                state.patrol_position = surface->position();
                state.patrol_centre = decision.position;
                break;
            }
        }
    }
    if (!state.patrol_position) return _goal_from_mode_decision(decision);
    _Goal goal;
    // The index in the key makes a new ring point a new goal, while repeated calls for the same
    // point keep one key.
    goal.key = {"assault_search", std::to_string(state.patrol_index)};
    goal.position = *state.patrol_position;
    goal.role = "team_assault_search";
    goal.arrival_radius = decision.arrival_radius;
    goal.sprint = true;
    return goal;
}

}  // namespace kelvarn::bots
