/*
 * Chooses one goal for a bot in the zombie mode by testing situations in a fixed order and
 * returning the first that fits: preparation, a horde order, a hunt for the last survivor, the
 * nearest prey, an escape, the refuge, and last a team anchor. The order of the tests is the
 * priority, so moving a branch changes behaviour. Class decides whether a bot acts as infected,
 * while team decides who is an enemy. Everything is worked out from the frame and the observer,
 * with no state kept between calls.
 */
#include "server/bots/controller/zombie_policy.h"

#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

using Posture = ModeBotPosture;

// A true distance, since callers compare it with cell ranges and add margins, which squared values
// would not allow.
double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

bool alive_spawned(const PlayerSnapshot& p) {
    return p.alive && p.spawned;
}

const ObjectiveSnapshot* first_of(const PerceptionFrame& frame, std::string_view kind) {
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == kind) return &o;
    return nullptr;
}

// Takes the first anchor in frame order that belongs to any other team.
const ObjectiveSnapshot* enemy_anchor_of(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer) {
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == "team_anchor" && o.team != observer.team) return &o;
    return nullptr;
}

// One row per horde role code; the target stands in for the position where `to_target`.
struct OrderRow {
    std::string_view role;
    bool to_target;
    double arrival;
    std::string_view directive;
    double priority;
    double engagement;
    // When set, the target is also passed on as the point to watch, even if the bot walks to the
    // order's position instead.
    bool watch;
};

// The row index is the order's state, so rows must not be reordered. State 2, for example, sends
// the bot to the order's own position with arrival radius 1.5 and has it watch the target.
constexpr std::array<OrderRow, 6> ORDERS{{
    {"zombie_hunt_survivor", true, 1.25, "", 0.98, 160.0, false},
    {"zombie_hunt_flank", false, 2.5, "", 0.97, 14.0, true},
    {"zombie_siege_dig", false, 1.5, "siege", 0.99, 4.5, true},
    {"zombie_siege_climb", true, 1.5, "climb", 0.98, 4.5, true},
    {"zombie_siege_surround", false, 2.0, "", 0.96, 4.5, true},
    {"zombie_hunt_tunnel", false, 1.5, "siege", 0.99, 4.5, true},
}};
// Must stay the index of the zombie_siege_surround row.
constexpr int SURROUND_CODE = 4;
// A surrounding bot sprints at 13 cells from its place and walks from 12 inwards; the other orders
// sprint at any distance.
constexpr double SURROUND_SPRINT_DISTANCE = 12.0;
constexpr double LAST_SURVIVOR_REFUGE_RANGE = 48.0;
constexpr double LAST_SURVIVOR_REFUGE_MARGIN = 4.0;
constexpr double ESCAPE_DISTANCE = 22.0;

}  // namespace

bool is_infected_class(int class_id) {
    return class_id == retail::CLASS_ZOMBIE || class_id == retail::CLASS_FAST_ZOMBIE ||
           class_id == retail::CLASS_JUMP_ZOMBIE;
}

// Compares squared distances, which give the same order without a root. On a tie the first player
// in the frame wins. The result points into the frame's players, so it must not outlive the frame.
const PlayerSnapshot* ZombieBotPolicy::_nearest_enemy(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer) {
    const PlayerSnapshot* best = nullptr;
    double best_d = 0.0;
    for (const PlayerSnapshot& p : frame.players) {
        if (p.team == observer.team || !alive_spawned(p)) continue;
        const double d = _distance_squared(p.position, observer.position);
        if (best == nullptr || d < best_d) {
            best = &p;
            best_d = d;
        }
    }
    return best;
}

// Looks up the order addressed to this bot, whose player id is in carrier_id, and turns it into a
// decision through the table. Gives none without such an order, and decide then goes on to its
// later branches.
std::optional<ModeBotDecision> ZombieBotPolicy::_horde_order_decision(
    const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    const ObjectiveSnapshot* order = nullptr;
    for (const ObjectiveSnapshot& o : frame.objectives) {
        if (o.kind == "zombie_order" && o.carrier_id == observer.player_id) {
            order = &o;
            break;
        }
    }
    // Keeps the table index in range: with six rows, states 0 to 5 pass, and a negative or larger
    // one counts as no order.
    if (order == nullptr || order->state < 0 || order->state >= static_cast<int>(ORDERS.size()))
        return std::nullopt;
    // The order's position serves as the target unless the attacker it names is found alive and
    // spawned, in which case that player's current position replaces it.
    Vector3 target = order->position;
    for (const PlayerSnapshot& p : frame.players) {
        if (p.player_id == order->attacker && alive_spawned(p)) {
            target = p.position;
            break;
        }
    }
    const OrderRow& row = ORDERS[static_cast<std::size_t>(order->state)];
    // Every horde decision assaults.
    const bool sprint = order->state != SURROUND_CODE ||
                        distance(observer.position, order->position) > SURROUND_SPRINT_DISTANCE;
    // The values are positional, here and in the other decisions below, so they must follow the
    // field order of ModeBotDecision.
    return ModeBotDecision{row.to_target ? target : order->position,
                           std::string(row.role),
                           sprint,
                           row.arrival,
                           std::string(row.directive),
                           Posture::ASSAULT,
                           row.priority,
                           row.engagement,
                           row.watch ? std::optional(target) : std::nullopt};
}

ModeBotDecision ZombieBotPolicy::_refuge_decision(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer,
                                                  const ObjectiveSnapshot& refuge,
                                                  const ObjectiveSnapshot* enemy_anchor,
                                                  std::string role) {
    // The last argument varies by player id so that defenders do not share one spot: ids 3, 4 and
    // 5 give 1.0, 1.75 and 2.5.
    const Vector3 spot = _formation_point(refuge.position, observer.player_id,
                                          1.0 + 0.75 * (observer.player_id % 3));
    // Watches the nearest living enemy, else the enemy anchor, and stays empty when there is
    // neither.
    std::optional<Vector3> watch;
    if (const PlayerSnapshot* enemy = _nearest_enemy(frame, observer))
        watch = enemy->position;
    else if (enemy_anchor != nullptr)
        watch = enemy_anchor->position;
    return ModeBotDecision{spot, std::move(role), true, 2.0, "fortify", Posture::BUILD, 0.86, 28.0,
                           watch};
}

std::optional<ModeBotDecision> ZombieBotPolicy::decide(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer) const {
    std::string phase = frame.mode_phase;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : phase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool infected = is_infected_class(observer.class_id);
    const ObjectiveSnapshot* own_anchor = _objective(frame, "team_anchor", observer.team);
    const ObjectiveSnapshot* refuge = _objective(frame, "zombie_refuge", observer.team);
    const ObjectiveSnapshot* enemy_anchor = enemy_anchor_of(frame, observer);
    const ObjectiveSnapshot* last = first_of(frame, "last_survivor");

    // An empty phase counts as preparation. Infected bots take this branch too, but skip the
    // refuge and fortify around their own anchor.
    if (phase.empty() || phase == "waiting" || phase == "countdown") {
        if (!infected && refuge != nullptr)
            return _refuge_decision(frame, observer, *refuge, enemy_anchor,
                                    "zombie_prepare_refuge");
        if (own_anchor == nullptr) return std::nullopt;
        // Player id 6 gives 10 + 3 * 2 = 16; the four possible values are 10, 13, 16 and 19.
        return ModeBotDecision{_formation_point(own_anchor->position, observer.player_id,
                                                10.0 + 3.0 * (observer.player_id % 4)),
                               "zombie_prepare_fortify",
                               false,
                               5.0,
                               "fortify",
                               Posture::BUILD,
                               0.92,
                               18.0,
                               std::nullopt};
    }
    // Orders count only in the active phase; in any other, or without a usable order, an infected
    // bot hunts by the rules below.
    if (infected && phase == "active")
        if (auto order = _horde_order_decision(frame, observer)) return order;
    // Tests the team and not the class, and comes before the prey search, so the marked survivor
    // is chosen even when another enemy is nearer.
    if (last != nullptr && last->team != observer.team)
        return ModeBotDecision{last->position,
                               "zombie_hunt_last_survivor",
                               true,
                               1.5,
                               "",
                               Posture::ASSAULT,
                               1.0,
                               160.0,
                               std::nullopt};
    if (infected) {
        const PlayerSnapshot* prey = nullptr;
        double best = 0.0;
        // Differs from _nearest_enemy in also skipping infected classes, so an infected player on
        // another team is never prey.
        for (const PlayerSnapshot& p : frame.players) {
            if (p.team == observer.team || !alive_spawned(p) || is_infected_class(p.class_id))
                continue;
            const double d = _distance_squared(p.position, observer.position);
            if (prey == nullptr || d < best) {
                prey = &p;
                best = d;
            }
        }
        if (prey != nullptr)
            return ModeBotDecision{prey->position,
                                   "zombie_hunt_survivor",
                                   true,
                                   1.25,
                                   "",
                                   Posture::ASSAULT,
                                   0.98,
                                   160.0,
                                   std::nullopt};
    }
    // A last survivor of another team has already returned above, so here the marker is on the
    // observer's own team, and this checks that it names the observer.
    if (last != nullptr && last->carrier_id == observer.player_id) {
        const PlayerSnapshot* threat = _nearest_enemy(frame, observer);
        // The refuge is chosen only within 48 cells and only if the threat is more than 4 cells
        // farther from it than from the bot. With the threat 10 cells from the bot, a refuge 15
        // from the threat is taken and one 13 from it is not. Without a threat the range alone
        // decides.
        if (refuge != nullptr &&
            distance(observer.position, refuge->position) < LAST_SURVIVOR_REFUGE_RANGE &&
            (threat == nullptr ||
             distance(threat->position, refuge->position) >
                 distance(threat->position, observer.position) + LAST_SURVIVOR_REFUGE_MARGIN))
            return ModeBotDecision{refuge->position,
                                   "zombie_last_survivor_escape",
                                   true,
                                   1.5,
                                   "",
                                   Posture::EVASIVE,
                                   1.0,
                                   7.0,
                                   std::nullopt};
        // Picks what to run from: the threat, else the enemy anchor, else a fixed point at the
        // bot's own height, so that an escape can be computed without either.
        const Vector3 from = threat != nullptr         ? threat->position
                             : enemy_anchor != nullptr ? enemy_anchor->position
                                                       : Vector3{256.0, 256.0, observer.position.z};
        return ModeBotDecision{_away_from(observer.position, from, ESCAPE_DISTANCE),
                               "zombie_last_survivor_escape",
                               true,
                               4.0,
                               "",
                               Posture::EVASIVE,
                               1.0,
                               7.0,
                               std::nullopt};
    }
    if (!infected && refuge != nullptr)
        return _refuge_decision(frame, observer, *refuge, enemy_anchor, "zombie_survivor_refuge");
    // Infected bots head for the enemy anchor and fall back to their own if there is none;
    // survivors use only their own.
    const ObjectiveSnapshot* anchor =
        infected && enemy_anchor != nullptr ? enemy_anchor : own_anchor;
    if (anchor == nullptr) return std::nullopt;
    const Vector3 point = _formation_point(anchor->position, observer.player_id, 12.0);
    // Infected bots get this far only when the frame shows no living, spawned survivor on another
    // team.
    if (infected)
        return ModeBotDecision{point,       "zombie_infected_breach", true, 5.0,
                               "",          Posture::ASSAULT,         0.86, 160.0,
                               std::nullopt};
    // Reached by survivors whose team has no refuge.
    return ModeBotDecision{
        point,       "zombie_survivor_regroup", false, 5.0, "fortify", Posture::BUILD, 0.86, 28.0,
        std::nullopt};
}

}  // namespace kelvarn::bots
