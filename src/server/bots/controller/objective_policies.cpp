/*
 * Turns one perception frame and one observing player into a single movement and combat decision,
 * with a separate policy for each game mode. A policy first picks out the objectives of its mode,
 * then walks a ladder of conditions in which the first match returns, so the order of the branches
 * is the order of priority. Bots share no messages: they split work by ranking themselves against
 * teammates in the frame, by distance with player id as tie-break, or by a team slot. An empty
 * result means the policy has nothing to propose. Almost everything is recomputed per call; the
 * exceptions are the cached strike clearance and the bomb disposal points that Occupation
 * remembers between calls.
 */
#include "server/bots/controller/objective_policies.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "server/bots/controller/team_policies.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

using Posture = ModeBotPosture;

// Fills in the fields that the policies choose between. Anything not passed here, such as the
// watch position, keeps the default of ModeBotDecision, so a caller that needs it must set it on
// the returned value, as the CTF rally does.
ModeBotDecision make(const Vector3& position, std::string role, bool sprint, double arrival,
                     Posture posture, double priority, double engagement,
                     std::string directive = {}) {
    ModeBotDecision d;
    d.position = position;
    d.role = std::move(role);
    d.sprint = sprint;
    d.arrival_radius = arrival;
    d.directive = std::move(directive);
    d.posture = posture;
    d.objective_priority = priority;
    d.engagement_radius = engagement;
    return d;
}

double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

// Ignores z, so height differences do not count. Use it where the ground distance matters, as with
// hills and the disposal point; distance() includes z.
double horizontal(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

bool alive_spawned(const PlayerSnapshot& p) {
    return p.alive && p.spawned;
}

bool hit_within(const PerceptionFrame& frame, const PlayerSnapshot& observer, double window) {
    // A time of zero or less counts as never having been hit. The lower bound on the elapsed time
    // below also rejects a hit stamped later than the frame.
    if (observer.last_damage_at <= 0.0) return false;
    const double since = frame.created_at - observer.last_damage_at;
    return since >= 0.0 && since <= window;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The % operator takes the sign of the dividend, so -1 % 3 is -1; adding n gives 2. The result
// lies in 0 to n - 1 for a positive n, which callers rely on when they turn it into a radius or
// compare it with a beat.
std::int64_t positive_mod(std::int64_t value, std::int64_t n) {
    const std::int64_t r = value % n;
    return r < 0 ? r + n : r;
}

std::vector<const ObjectiveSnapshot*> objectives_of(const PerceptionFrame& frame,
                                                    std::string_view kind) {
    // Returns pointers into the frame in frame order, so they are valid only while the frame
    // lives. The order matters to callers that take the front element or the first of equals.
    std::vector<const ObjectiveSnapshot*> out;
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == kind) out.push_back(&o);
    return out;
}

const ObjectiveSnapshot* enemy_objective(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer, std::string_view kind) {
    // Takes the first match in frame order. A team other than the observer's is enough, so an
    // objective with a neutral team would match too.
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == kind && o.team != observer.team) return &o;
    return nullptr;
}

// The nearest of the candidates by `measure`; the first in order on ties.
template <class Measure>
const ObjectiveSnapshot* nearest(const std::vector<const ObjectiveSnapshot*>& candidates,
                                 Measure measure) {
    // Only the ordering of the measure matters, so squared distances work as well as real ones.
    // The strict comparison keeps the earlier candidate on ties, and an empty list gives null,
    // which callers use as their test for having no candidate.
    const ObjectiveSnapshot* best = nullptr;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const ObjectiveSnapshot* o : candidates) {
        const double d = measure(o->position);
        if (d < best_distance) {
            best_distance = d;
            best = o;
        }
    }
    return best;
}

const ObjectiveSnapshot* nearest_to(const std::vector<const ObjectiveSnapshot*>& candidates,
                                    const Vector3& from) {
    return nearest(candidates, [&](const Vector3& p) { return _distance_squared(p, from); });
}

// The players of the observer's team that pass `keep`, other than the observer.
template <class Keep>
std::vector<const PlayerSnapshot*> teammates(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, Keep keep) {
    // Dead or unspawned players are included unless the filter rejects them. The observer is left
    // out, so a head count of the team needs one added to the size.
    std::vector<const PlayerSnapshot*> out;
    for (const PlayerSnapshot& p : frame.players)
        if (p.team == observer.team && p.player_id != observer.player_id && keep(p))
            out.push_back(&p);
    return out;
}

// How many of `others` come before the observer by (distance to `position`, player id).
template <class Keep>
int ahead_of(const PlayerSnapshot& observer, const std::vector<const PlayerSnapshot*>& others,
             const Vector3& position, Keep keep) {
    // Comparing pairs of distance and id gives a strict order even when two players are equally
    // far away. Every bot that works from the same positions therefore reaches the same ranking,
    // and testing the result against n selects the n closest without any communication. With
    // distances 5 (id 7), 5 (id 3) and 9 (id 1), id 7 has one player ahead of it.
    const auto own = std::make_pair(distance(observer.position, position), observer.player_id);
    int count = 0;
    for (const PlayerSnapshot* p : others)
        if (keep(*p) && std::make_pair(distance(p->position, position), p->player_id) < own)
            ++count;
    return count;
}

// Used with ahead_of when the list has already been filtered, and with teammates when even dead
// players should count.
const auto ANYONE = [](const PlayerSnapshot&) { return true; };

std::optional<ModeBotDecision> patrol(const PerceptionFrame& frame,
                                      const PlayerSnapshot& observer) {
    return fallback_policy().decide(frame, observer);
}

}  // namespace

// --- capture the flag -------------------------------------------------------------------------

bool CTFBotPolicy::_visible_drop(bool classic, const PlayerSnapshot& observer,
                                 const Vector3& position) {
    // Outside classic mode a dropped intel is known at any range. In classic mode the bot must be
    // within CLASSIC_DROP_SIGHT; this is a pure distance test, with no line of sight involved.
    return !classic || distance(observer.position, position) <= CLASSIC_DROP_SIGHT;
}

// Limits recovery to the two closest candidates. Teammates who are dead or already carrying
// something are not counted, so they cannot take up a place and leave the intel unattended.
bool CTFBotPolicy::_is_recoverer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 const ObjectiveSnapshot& intel) {
    const auto free = [](const PlayerSnapshot& p) {
        return alive_spawned(p) && p.carried_entity_id < 0;
    };
    return ahead_of(observer, teammates(frame, observer, free), intel.position, ANYONE) < 2;
}

// Decides whether a lone attacker in midfield should wait for support. Progress is the observer's
// position projected on the line from base to goal, 0 at the base and 1 at the goal. With 200
// units between them, a bot at 100 has progress 0.5 and waits if an ally follows at 60 (0.3), but
// not if one is ahead at 130 (0.65).
bool CTFBotPolicy::_should_rally(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 const ObjectiveSnapshot& base, const ObjectiveSnapshot& goal) {
    const double ax = goal.position.x - base.position.x;
    const double ay = goal.position.y - base.position.y;
    const double s = ax * ax + ay * ay;
    // This is 160 squared: on shorter routes no rally takes place. The early return also keeps s
    // away from zero, which progress divides by.
    if (s < 25600.0) return false;
    const auto progress = [&](const Vector3& p) {
        return ((p.x - base.position.x) * ax + (p.y - base.position.y) * ay) / s;
    };
    const double own = progress(observer.position);
    // Waiting is confined to the middle stretch of the route, and a hit in the last 4 seconds
    // cancels it so that the bot does not stand still under fire.
    if (own < 0.38 || own > 0.58 || hit_within(frame, observer, 4.0)) return false;
    const auto allies = teammates(frame, observer, alive_spawned);
    // Support within 18 units means the group has already formed, and an ally clearly further
    // along should be followed instead. One such ally is enough to rule out waiting, so this loop
    // must finish over all allies before the next one may accept.
    for (const PlayerSnapshot* ally : allies)
        if (distance(ally->position, observer.position) <= 18.0 ||
            progress(ally->position) > own + 0.04)
            return false;
    for (const PlayerSnapshot* ally : allies) {
        const double p = progress(ally->position);
        // The ally must have left the base area (0.12), be behind the observer and be within 70
        // units; otherwise the bot would be waiting for someone who is not coming up the same
        // route.
        if (p >= 0.12 && p < own && distance(ally->position, observer.position) <= 70.0)
            return true;
    }
    return false;
}

bool CTFBotPolicy::_is_defender(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                const ObjectiveSnapshot& base) {
    const auto others = teammates(frame, observer, alive_spawned);
    const std::size_t team = others.size() + 1;
    // Teams of one or two living players keep no defender, three to six keep one, and larger teams
    // keep two. The return on zero also protects the index wanted - 1 further down.
    const std::size_t wanted = team < 3 ? 0 : team <= 6 ? 1 : 2;
    if (wanted == 0) return false;
    std::vector<double> distances;
    for (const PlayerSnapshot* p : others)
        distances.push_back(distance(p->position, base.position));
    std::sort(distances.begin(), distances.end());
    if (distances.size() < wanted) return true;
    const double own = distance(observer.position, base.position);
    // The margin of 6 units stops the role from flipping between two bots at nearly equal range,
    // at the price that more than the wanted number may qualify. With one defender wanted and the
    // closest teammate at 10, an observer at 15 still defends. Beyond 90 units the bot is too far
    // out to be called back.
    return own <= distances[wanted - 1] + 6.0 && own <= 90.0;
}

Vector3 CTFBotPolicy::_guard_point(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   const ObjectiveSnapshot& base,
                                   const ObjectiveSnapshot* enemy_intel) {
    // The beat advances every 16 seconds, shifted by 4.1 seconds per player id so that guards do
    // not all move at once. Player 2 at time 40 gives 48.2 / 16, so beat 3.
    const auto beat =
        static_cast<std::int64_t>(std::floor((frame.created_at + observer.player_id * 4.1) / 16.0));
    // On every third beat the guard steps 26, 30 or 34 units towards the enemy intel, depending on
    // its id. This is skipped while that intel is being carried, since its position then follows
    // the carrier.
    if (positive_mod(beat, 3) == 2 && enemy_intel != nullptr && enemy_intel->carrier_id < 0)
        return _toward(base.position, enemy_intel->position,
                       26.0 + 4.0 * positive_mod(observer.player_id, 3));
    // The other beats circle the base at a radius of 7, 11 or 15. For player 2 on beat 3 the
    // formation index is 2 + 15 = 17 and the radius is 7 + 4 * 2 = 15.
    return _formation_point(base.position, static_cast<double>(observer.player_id + beat * 5),
                            7.0 + 4.0 * positive_mod(beat + observer.player_id, 3));
}

// Carrying comes first, then chasing a thief, escorting, recovering, defending and attacking.
// Classic mode runs through the same ladder with prefixed role names, but it does not chase the
// carrier of its own intel and it needs dropped intel to be in sight.
std::optional<ModeBotDecision> CTFBotPolicy::decide(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer) const {
    const bool classic = canonical_mode_id(frame.mode_id) == "cctf";
    const std::string p = classic ? "classic_" : "";
    const ObjectiveSnapshot* base = _objective(frame, "ctf_base", observer.team);
    const ObjectiveSnapshot* own_intel = _objective(frame, "ctf_intel", observer.team);
    const ObjectiveSnapshot* enemy_intel = enemy_objective(frame, observer, "ctf_intel");

    // Any carried entity triggers the run home, whatever it is. Without a known base the bot falls
    // through to the later branches.
    if (observer.carried_entity_id >= 0 && base != nullptr)
        return make(base->position, p + "ctf_capture", true, 4.0, Posture::EVASIVE, 0.98, 8.0);
    if (!classic && own_intel != nullptr && own_intel->carrier_id >= 0)
        return make(own_intel->position, "ctf_intercept_carrier", true, 2.5, Posture::ASSAULT, 0.94,
                    160.0);
    if (enemy_intel != nullptr && enemy_intel->carrier_id >= 0 &&
        enemy_intel->carrier_id != observer.player_id) {
        // A carrier who is not found as a friendly player leaves nobody to escort. The later
        // attack branch also requires an uncarried intel, so such a bot can still recover or
        // defend but does not attack.
        if (const PlayerSnapshot* carrier =
                _friendly_player(frame, observer, enemy_intel->carrier_id))
            return make(_formation_point(carrier->position, observer.player_id, 4.5),
                        p + "ctf_escort", true, 2.5, Posture::ESCORT, 0.88, 32.0);
    }
    if (own_intel != nullptr && own_intel->carrier_id < 0 && own_intel->state == 1 &&
        _visible_drop(classic, observer, own_intel->position) &&
        _is_recoverer(frame, observer, *own_intel))
        return make(own_intel->position, p + "ctf_recover_intel", true, 1.5, Posture::ASSAULT, 0.9,
                    60.0);
    if (base != nullptr && _is_defender(frame, observer, *base))
        return make(_guard_point(frame, observer, *base, enemy_intel), p + "ctf_defend", false, 3.0,
                    Posture::DEFEND, 0.74, 38.0);
    // Intel in state 0 is a valid target at any distance in both modes. Only in classic mode does
    // another state require the bot to be close enough to see it.
    if (enemy_intel != nullptr && enemy_intel->carrier_id < 0 &&
        (enemy_intel->state == 0 || !classic ||
         _visible_drop(classic, observer, enemy_intel->position))) {
        if (base != nullptr && _should_rally(frame, observer, *base, *enemy_intel)) {
            ModeBotDecision rally =
                make(observer.position, p + "ctf_rally", false, 4.0, Posture::DEFEND, 0.8, 60.0);
            // The bot holds its own position during a rally, so the watch point is what directs
            // its attention to the enemy side.
            rally.watch_position = enemy_intel->position;
            return rally;
        }
        return make(enemy_intel->position, p + "ctf_attack_intel", true, 2.0, Posture::ASSAULT,
                    0.82, 90.0);
    }
    return std::nullopt;
}

// --- VIP --------------------------------------------------------------------------------------

ModeBotDecision _vip_mop_up(const ObjectiveSnapshot& enemy_anchor) {
    // Shared by a VIP without teammates and by ordinary attackers, for the moment when the enemy
    // VIP is gone from the frame but the enemy anchor remains.
    return make(enemy_anchor.position, "vip_mop_up", false, 7.0, Posture::ASSAULT, 0.72, 160.0);
}

std::optional<ModeBotDecision> VIPBotPolicy::decide(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer) const {
    return decide(frame, observer, {});
}

// Separates three situations: the round is not active yet, the observer is the VIP, or the
// observer protects the VIP or attacks. The retained role is the one the bot already had; it keeps
// an attacker from being turned into a guard midway.
std::optional<ModeBotDecision> VIPBotPolicy::decide(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer,
                                                    std::string_view retained_role) const {
    const ObjectiveSnapshot* own_vip = _objective(frame, "vip", observer.team);
    const ObjectiveSnapshot* own_anchor = _objective(frame, "team_anchor", observer.team);
    const ObjectiveSnapshot* enemy_vip = enemy_objective(frame, observer, "vip");
    const ObjectiveSnapshot* enemy_anchor = enemy_objective(frame, observer, "team_anchor");

    // Until the round is active everyone gathers around the team anchor, or around the VIP if
    // there is no anchor. The comparison ignores case.
    if (lower(frame.mode_phase) != "active") {
        const ObjectiveSnapshot* center = own_anchor != nullptr ? own_anchor : own_vip;
        if (center == nullptr) return std::nullopt;
        return make(_formation_point(center->position, observer.player_id, 7.0), "vip_form_up",
                    false, 4.0, Posture::DEFEND, 0.9, 24.0);
    }

    // The carrier id of the vip objective is the player id of the VIP.
    if (own_vip != nullptr && own_vip->carrier_id == observer.player_id) {
        // Dead teammates count as company here because the filter accepts anyone. The VIP goes
        // hunting only when the frame holds no other member of its team.
        const bool alone = teammates(frame, observer, ANYONE).empty();
        if (alone && enemy_vip != nullptr)
            return make(enemy_vip->position, "vip_lone_hunt", true, 1.0, Posture::ASSAULT, 0.95,
                        100.0);
        if (alone && enemy_anchor != nullptr) return _vip_mop_up(*enemy_anchor);
        const bool hurt = hit_within(frame, observer, 6.0);
        // The starting point is the anchor or the VIP's own objective. It stays in use when the
        // VIP was hit but the source is unknown, or when no suitable teammate is found.
        Vector3 point = own_anchor != nullptr ? own_anchor->position : own_vip->position;
        if (hurt && observer.last_damage_source_position) {
            // Run straight away from whoever is shooting.
            point = _away_from(observer.position, *observer.last_damage_source_position, 14.0);
        } else if (!hurt) {
            // Looks for the closest living teammate to shelter with, within 40 units (1600
            // squared). Teammates nearer to the enemy VIP than the observer are skipped, so that
            // seeking shelter does not lead forward. Equal distances are settled by the lower id,
            // which keeps the choice independent of frame order.
            const PlayerSnapshot* best = nullptr;
            double best_distance = std::numeric_limits<double>::infinity();
            const double own_to_enemy =
                enemy_vip ? _distance_squared(observer.position, enemy_vip->position) : 0.0;
            for (const PlayerSnapshot* friend_ : teammates(frame, observer, alive_spawned)) {
                const double d = _distance_squared(friend_->position, observer.position);
                if (d > 1600.0) continue;
                if (enemy_vip &&
                    _distance_squared(friend_->position, enemy_vip->position) < own_to_enemy)
                    continue;
                if (d < best_distance ||
                    (d == best_distance && friend_->player_id < best->player_id)) {
                    best_distance = d;
                    best = friend_;
                }
            }
            if (best != nullptr) point = best->position;
        }
        if (hurt) return make(point, "vip_retreat", true, 6.0, Posture::EVASIVE, 1.0, 8.0);
        return make(point, "vip_rally", false, 6.0, Posture::DEFEND, 1.0, 20.0, "vip_shelter");
    }

    // Only living bots other than the VIP can become the guard; humans are not counted on. After
    // sorting, the lowest id is the guard, so all bots agree on one. With ids 3, 5 and 8, player 3
    // guards and the others attack.
    std::vector<int> eligible;
    const int own_vip_id = own_vip != nullptr ? own_vip->carrier_id : -1;
    for (const PlayerSnapshot& p : frame.players)
        if (p.team == observer.team && p.is_bot && alive_spawned(p) && p.player_id != own_vip_id)
            eligible.push_back(p.player_id);
    std::sort(eligible.begin(), eligible.end());
    eligible.erase(std::unique(eligible.begin(), eligible.end()), eligible.end());
    // If player 3 dies, player 5 becomes the lowest id. When it is already attacking it carries on
    // rather than running back across the map. At least two eligible bots are needed for a guard,
    // so a single bot attacks.
    const bool striking = retained_role == "vip_mop_up" || retained_role == "vip_flank_attack";
    if (!striking && eligible.size() >= 2 && eligible.front() == observer.player_id &&
        own_vip != nullptr)
        return make(own_vip->position, "vip_guard_formation", true, 6.0, Posture::ESCORT, 0.94,
                    36.0);
    if (enemy_vip != nullptr) {
        // Without a VIP of its own the team has nobody to protect, and the assault is made without
        // sprinting.
        if (own_vip != nullptr)
            return make(enemy_vip->position, "vip_flank_attack", true, 1.0, Posture::ASSAULT, 0.95,
                        100.0);
        return make(enemy_vip->position, "vip_sudden_death_assault", false, 1.0, Posture::ASSAULT,
                    0.95, 100.0);
    }
    if (enemy_anchor != nullptr) return _vip_mop_up(*enemy_anchor);
    return std::nullopt;
}

// --- Multi-Hill -------------------------------------------------------------------------------

double MultiHillBotPolicy::strike_clearance() {
    // Worked out once, on the first call, and then reused. If the radius cannot be read, 6 is
    // used, which gives 5 + 6 + 5 = 16 units.
    static const double clearance = [] {
        double radius = 6.0;
        try {
            radius = retail::AIRSTRIKE_EXPLOSION_RADIUS();
        } catch (const std::exception&) {
        }
        return 5.0 + radius + 5.0;
    }();
    return clearance;
}

// One guard per hill while the team has fewer than five living players, two from five upwards,
// chosen by closeness to the hill.
bool MultiHillBotPolicy::_is_guard(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   const ObjectiveSnapshot& hill) {
    const auto others = teammates(frame, observer, alive_spawned);
    const int wanted = others.size() + 1 < 5 ? 1 : 2;
    return ahead_of(observer, others, hill.position, ANYONE) < wanted;
}

std::optional<ModeBotDecision> MultiHillBotPolicy::decide(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer) const {
    const auto hills = objectives_of(frame, "mh_hill");
    if (hills.empty()) return patrol(frame, observer);
    const auto flat = [&](const Vector3& p) { return horizontal(p, observer.position); };
    // A negative expires_in means that no countdown applies, so such a hill is never avoided and
    // always stays in the live list.
    const auto rotating_within = [](const ObjectiveSnapshot* h, double seconds) {
        return h->expires_in >= 0.0 && h->expires_in <= seconds;
    };
    // The two lists answer different questions: doomed holds hills about to rotate that the bot is
    // standing near, live holds hills that last long enough to be worth walking to.
    std::vector<const ObjectiveSnapshot*> doomed, live;
    for (const ObjectiveSnapshot* h : hills) {
        if (rotating_within(h, LEAVE_SECONDS) && flat(h->position) <= strike_clearance())
            doomed.push_back(h);
        if (!rotating_within(h, SKIP_SECONDS)) live.push_back(h);
    }
    // Escaping comes before any scoring. With a clearance of 16 and the bot 10 units from the
    // hill, the gap is 16 + 8 - 10 = 14, which aims 8 units beyond the edge of the danger zone.
    if (const ObjectiveSnapshot* hill = nearest(doomed, flat)) {
        const double gap = strike_clearance() + 8.0 - flat(hill->position);
        return make(_away_from(observer.position, hill->position, gap), "multihill_evade_airstrike",
                    true, 3.0, Posture::SURVIVE, 1.0, 8.0);
    }
    if (live.empty())
        return make(observer.position, "multihill_await_rotation", false, 3.0, Posture::BALANCED,
                    0.5, 90.0);
    std::vector<const ObjectiveSnapshot*> owned, targets;
    // A hill held by the team but not in state 0 goes to the targets, so it draws attackers
    // instead of being treated as secure.
    for (const ObjectiveSnapshot* h : live)
        (h->team == observer.team && h->state == 0 ? owned : targets).push_back(h);
    const ObjectiveSnapshot* guarded = nearest(owned, flat);
    // With no targets left everyone defends, whatever their rank. This is also why the target
    // below cannot be null: live is not empty, so if nothing is owned there must be a target.
    if (guarded != nullptr && (targets.empty() || _is_guard(frame, observer, *guarded)))
        return make(_formation_point(guarded->position, observer.player_id, 4.0),
                    "multihill_defend", false, 2.5, Posture::DEFEND, 0.9, 34.0,
                    observer.player_id % 3 == 0 ? "fortify" : "");
    const ObjectiveSnapshot* target = nearest(targets, flat);
    return make(target->position, target->state == 1 ? "multihill_contest" : "multihill_claim",
                true, 2.0, Posture::ASSAULT, 0.92, 72.0);
}

// --- Demolition -------------------------------------------------------------------------------

bool DemolitionBotPolicy::_is_repairer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       const ObjectiveSnapshot& base) {
    // Every fourth team slot repairs regardless of distance. The others are added by closeness, in
    // proportion to the damage.
    if (_team_slot(frame, observer) % 4 == 0) return true;
    const auto others = teammates(
        frame, observer, [](const PlayerSnapshot& p) { return p.is_bot && alive_spawned(p); });
    const std::int64_t team = static_cast<std::int64_t>(others.size()) + 1;
    const std::int64_t damage = std::clamp(base.state, 0, 100);
    // At least one and at most half of the bots are wanted. With 8 bots, damage 50 gives min(4, 4)
    // = 4, damage 10 gives 0 and is raised to 1, and damage 100 is held at 4.
    const std::int64_t wanted = std::max<std::int64_t>(1, std::min(team / 2, team * damage / 100));
    return ahead_of(observer, others, base.position, ANYONE) < wanted;
}

std::optional<ModeBotDecision> DemolitionBotPolicy::decide(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer) const {
    const ObjectiveSnapshot* own = _objective(frame, "dem_base", observer.team);
    const ObjectiveSnapshot* enemy = enemy_objective(frame, observer, "dem_base");
    const std::string phase = lower(frame.mode_phase);
    // Before the fight everyone builds around their own base; without one there is nothing to do.
    if (phase == "waiting" || phase == "building") {
        if (own == nullptr) return std::nullopt;
        return make(_formation_point(own->position, observer.player_id, 5.0),
                    "demolition_build_defences", false, 3.0, Posture::BUILD, 0.98, 18.0, "fortify");
    }
    if (phase == "airstrike") {
        // Picks the base that the strike concerns: the first at state 100 or more, otherwise the
        // one with the highest state, the earlier one on ties. Either team's base can be chosen,
        // and all bots move away from it.
        const ObjectiveSnapshot* doomed = nullptr;
        for (const ObjectiveSnapshot* b : objectives_of(frame, "dem_base")) {
            if (b->state >= 100) {
                doomed = b;
                break;
            }
            if (doomed == nullptr || b->state > doomed->state) doomed = b;
        }
        if (doomed != nullptr)
            return make(_away_from(observer.position, doomed->position, 28.0),
                        "demolition_escape_airstrike", true, 5.0, Posture::SURVIVE, 1.0, 6.0);
    }
    // Repairing needs both blocks in stock and the block tool in the loadout. A bot lacking either
    // moves on to defend or attack instead of being sent to a cell it cannot fill.
    const bool can_build =
        observer.blocks > 0 && std::find(observer.loadout.begin(), observer.loadout.end(),
                                         retail::BLOCK_TOOL) != observer.loadout.end();
    if (own != nullptr && !own->repair_cells.empty() && can_build &&
        _is_repairer(frame, observer, *own)) {
        const VoxelCoordinate cell = _nearest_cell(observer.position, own->repair_cells);
        return make(_standing_on(cell.x, cell.y, cell.z + 1), "demolition_repair_base", true, 3.0,
                    Posture::BUILD, 0.9, 40.0, "repair");
    }
    if (own != nullptr && _passive_slot(frame, observer, 4))
        return make(_guard_beat(frame, observer, own->position, 6.0), "demolition_defend_base",
                    false, 3.0, Posture::DEFEND, 0.86, 40.0, own->state > 0 ? "fortify" : "");
    if (enemy != nullptr) {
        // The base centre is only the fallback. When cells are listed, the nearest one is used, so
        // attackers arriving from different sides work on different parts.
        Vector3 target = enemy->position;
        if (!enemy->cells.empty()) {
            const VoxelCoordinate cell = _nearest_cell(observer.position, enemy->cells);
            target = _standing_on(cell.x, cell.y, cell.z);
        }
        // Within 10 units of the target the engagement radius falls from 90 to 12, so enemies
        // further away no longer draw the bot off the demolition.
        return make(target, "demolition_assault_base", true, 2.0, Posture::ASSAULT, 0.9,
                    distance(observer.position, target) <= 10.0 ? 12.0 : 90.0, "demolish");
    }
    return std::nullopt;
}

// --- Territory Control ------------------------------------------------------------------------

std::optional<ModeBotDecision> TerritoryControlBotPolicy::decide(
    const PerceptionFrame& frame, const PlayerSnapshot& observer) const {
    const auto territories = objectives_of(frame, "tc_territory");
    if (territories.empty()) return patrol(frame, observer);
    std::vector<const ObjectiveSnapshot*> hostile, friendly, besieged;
    for (const ObjectiveSnapshot* t : territories) {
        // Any territory not held by the observer's team is hostile, including one whose team is
        // neutral.
        if (t->team != observer.team) {
            hostile.push_back(t);
            continue;
        }
        friendly.push_back(t);
        // A negative attacker means that nobody is attacking.
        if (t->attacker >= 0 && t->attacker != observer.team) besieged.push_back(t);
    }
    // Splits the team so that a siege does not pull everyone back. Slot 0 always answers, slot 1
    // only if some besieged territory is within 90 units, and slots 2 and 3 carry on with their
    // own work.
    const std::size_t slot = _team_slot(frame, observer) % 4;
    if (!besieged.empty()) {
        const bool near = std::any_of(besieged.begin(), besieged.end(), [&](const auto* t) {
            return distance(t->position, observer.position) <= 90.0;
        });
        if (slot == 0 || (slot == 1 && near))
            return make(nearest_to(besieged, observer.position)->position,
                        "territory_relieve_siege", true, 2.0, Posture::ASSAULT, 0.95, 72.0);
    }
    if (!friendly.empty() && _passive_slot(frame, observer, 4)) {
        const ObjectiveSnapshot* post = nearest_to(friendly, observer.position);
        return make(_guard_beat(frame, observer, post->position, 4.0), "territory_defend", false,
                    2.5, Posture::DEFEND, 0.86, 34.0, post->state == 1 ? "" : "fortify");
    }
    // Every territory went into one of the two lists and the empty case has already returned, so
    // there is a target even when the team holds everything.
    const ObjectiveSnapshot* target =
        nearest_to(hostile.empty() ? friendly : hostile, observer.position);
    return make(target->position, target->state == 1 ? "territory_contest" : "territory_capture",
                true, 2.0, Posture::ASSAULT, 0.92, 72.0);
}

// --- Diamond Mine -----------------------------------------------------------------------------

std::optional<ModeBotDecision> DiamondMineBotPolicy::decide(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer) const {
    std::vector<const ObjectiveSnapshot*> usable, carried, loose;
    // A drop-off counts if it is neutral or belongs to the team and its state is above zero.
    for (const ObjectiveSnapshot* o : objectives_of(frame, "dia_dropoff"))
        if ((o->team == retail::TEAM_NEUTRAL || o->team == observer.team) && o->state > 0)
            usable.push_back(o);
    for (const ObjectiveSnapshot* o : objectives_of(frame, "dia_diamond")) {
        // Carried diamonds are kept only when a teammate other than the observer has them. Those
        // held by the enemy end up in neither list and so attract nobody.
        if (o->carrier_id < 0)
            loose.push_back(o);
        else if (o->team == observer.team && o->carrier_id != observer.player_id)
            carried.push_back(o);
    }
    const Vector3& at = observer.position;
    // A carrier without a usable drop-off does not stop; it falls through and may escort, collect
    // or mine in the meantime.
    if (observer.carried_entity_id == retail::DIAMOND_PICKUP && !usable.empty())
        return make(nearest_to(usable, at)->position, "diamond_cash_in", true, 2.0,
                    Posture::EVASIVE, 1.0, 7.0);
    if (!carried.empty() && _passive_slot(frame, observer, 3))
        return make(_formation_point(nearest_to(carried, at)->position, observer.player_id, 4.0),
                    "diamond_escort", true, 2.5, Posture::ESCORT, 0.92, 32.0);
    if (!loose.empty())
        return make(nearest_to(loose, at)->position, "diamond_collect", true, 1.75,
                    Posture::BALANCED, 0.9, 24.0);
    if (!usable.empty() && _passive_slot(frame, observer, 4))
        return make(_guard_beat(frame, observer, nearest_to(usable, at)->position, 5.0),
                    "diamond_guard_dropoff", false, 3.0, Posture::DEFEND, 0.82, 34.0, "fortify");
    // The last resort is to mine on the spot, so this policy always returns a decision.
    return make(at, "diamond_mine_blocks", false, 0.5, Posture::MINE, 0.88, 14.0, "mine");
}

// --- Occupation -------------------------------------------------------------------------------

bool OccupationBotPolicy::_nearest_few(const PlayerSnapshot& observer,
                                       const std::vector<const PlayerSnapshot*>& allies,
                                       const Vector3& position, int count, int exclude) {
    // The excluded id is the player being escorted, who would otherwise rank first at distance
    // zero. Allies who already carry something do not take up a place either.
    const auto free = [&](const PlayerSnapshot& p) {
        return p.player_id != exclude && p.carried_entity_id < 0;
    };
    std::vector<const PlayerSnapshot*> others;
    for (const PlayerSnapshot* p : allies)
        if (p->player_id != observer.player_id) others.push_back(p);
    return ahead_of(observer, others, position, free) < count;
}

// TEAM1 attacks by bringing a bomb to the target, and the other side keeps bombs away from it.
// Disposal is settled before the lists are built, because a defender holding a bomb has no other
// task.
std::optional<ModeBotDecision> OccupationBotPolicy::decide(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer) const {
    const auto targets = objectives_of(frame, "oc_target");
    const ObjectiveSnapshot* target = targets.empty() ? nullptr : targets.front();
    const bool attacker = observer.team == retail::TEAM1;
    // Generation and life id are part of the key so that a point chosen in an earlier life, or for
    // an earlier holder of the same player id, is not reused.
    const auto key = std::make_tuple(observer.player_id, observer.generation, observer.life_id);
    const bool carrying = observer.carried_entity_id == retail::BOMB_PICKUP;

    if (carrying && attacker && target != nullptr)
        return make(target->position, "occupation_deliver_bomb", true, 2.0, Posture::EVASIVE, 1.0,
                    7.0);
    if (carrying && observer.team == retail::TEAM2 && target != nullptr) {
        auto found = _dispose.find(key);
        // The point is chosen once and remembered. Recomputing it on each call would measure from
        // the bot's new position and push the goal ahead of it, so it would never arrive.
        if (found == _dispose.end()) {
            // Bounds the memory by dropping all entries at once. Other carriers then get a new
            // point, measured from where they stand at their next decision.
            if (_dispose.size() >= DISPOSE_LIMIT) _dispose.clear();
            const double h = horizontal(observer.position, target->position);
            // Near the target the distance makes up what is missing to DISPOSE_MIN; a bot already
            // far out still moves on by at least DISPOSE_EXTRA.
            const Vector3 point = _away_from(observer.position, target->position,
                                             std::max(DISPOSE_EXTRA, DISPOSE_MIN - h));
            found = _dispose.emplace(key, point).first;
        }
        return make(found->second, "occupation_dispose_bomb", true, 4.0, Posture::SURVIVE, 1.0,
                    6.0);
    }
    // Reaching this line means that no disposal is under way, so the point is forgotten and a bomb
    // picked up later in the same life gets a fresh one.
    _dispose.erase(key);

    // Only living, spawned players are sorted in. The observer is among the allies, which is why
    // _nearest_few removes it before ranking.
    std::vector<const PlayerSnapshot*> enemies, allies;
    for (const PlayerSnapshot& p : frame.players) {
        if (!alive_spawned(p)) continue;
        (p.team == observer.team ? allies : enemies).push_back(&p);
    }
    std::vector<const ObjectiveSnapshot*> loose;
    const ObjectiveSnapshot* own_carried = nullptr;
    const ObjectiveSnapshot* hostile_carried = nullptr;
    for (const ObjectiveSnapshot* bomb : objectives_of(frame, "oc_bomb")) {
        if (bomb->carrier_id < 0) {
            loose.push_back(bomb);
        } else if (bomb->team == observer.team) {
            // A bomb that the observer carries itself is skipped, so it cannot become its own
            // escort.
            if (own_carried == nullptr && bomb->carrier_id != observer.player_id)
                own_carried = bomb;
        } else if (hostile_carried == nullptr) {
            hostile_carried = bomb;
        }
    }
    const Vector3& at = observer.position;

    if (attacker) {
        // At most the two closest free allies escort; the rest go on to fetch loose bombs.
        if (own_carried != nullptr &&
            _nearest_few(observer, allies, own_carried->position, 2, own_carried->carrier_id))
            return make(_formation_point(own_carried->position, observer.player_id, 4.5),
                        "occupation_escort_carrier", true, 2.5, Posture::ESCORT, 0.92, 36.0);
        if (!loose.empty())
            return make(nearest_to(loose, at)->position, "occupation_retrieve_bomb", true, 1.75,
                        Posture::ASSAULT, 0.96, 56.0);
        if (hostile_carried != nullptr)
            return make(hostile_carried->position, "occupation_hunt_carrier", true, 2.5,
                        Posture::ASSAULT, 0.92, 100.0);
    } else {
        if (target != nullptr) {
            // A loose bomb in a state other than 0 and close to the target is the most urgent case
            // for a defender, so it comes before hunting carriers. There is no limit here on how
            // many respond.
            std::vector<const ObjectiveSnapshot*> live;
            for (const ObjectiveSnapshot* bomb : loose)
                if (bomb->state != 0 &&
                    distance(bomb->position, target->position) <= INTERCEPT_RADIUS)
                    live.push_back(bomb);
            if (!live.empty())
                return make(nearest_to(live, at)->position, "occupation_intercept_live_bomb", true,
                            1.75, Posture::SURVIVE, 0.96, 10.0);
        }
        // Two of every three slots hunt, and only within 140 units, so that part of the team stays
        // with the base.
        if (hostile_carried != nullptr && _team_slot(frame, observer) % 3 != 0 &&
            distance(hostile_carried->position, at) <= 140.0)
            return make(hostile_carried->position, "occupation_hunt_carrier", true, 2.5,
                        Posture::ASSAULT, 0.94, 100.0);
        std::vector<const ObjectiveSnapshot*> contested;
        for (const ObjectiveSnapshot* bomb : loose) {
            if (bomb->state != 0) continue;
            // A resting bomb matters only if an enemy is within DENY_RADIUS of it, and then only
            // the closest free defender goes.
            const bool pressed = std::any_of(enemies.begin(), enemies.end(), [&](const auto* e) {
                return distance(e->position, bomb->position) <= DENY_RADIUS;
            });
            if (pressed && _nearest_few(observer, allies, bomb->position, 1))
                contested.push_back(bomb);
        }
        if (!contested.empty())
            return make(nearest_to(contested, at)->position, "occupation_deny_bomb", true, 1.75,
                        Posture::ASSAULT, 0.94, 56.0);
        if (target != nullptr)
            return make(_formation_point(target->position, observer.player_id, 6.0),
                        "occupation_defend_base", false, 3.0, Posture::DEFEND, 0.9, 40.0,
                        observer.player_id % 3 == 0 ? "fortify" : "");
    }
    // Reached by attackers with no bomb in play and by defenders without a target. The general
    // patrol supplies the place and the arrival radius, while role, posture and priority are
    // replaced with those of this mode.
    const std::optional<ModeBotDecision> pressure = patrol(frame, observer);
    if (!pressure) return std::nullopt;
    return make(pressure->position, "occupation_pressure_enemy_side", true,
                pressure->arrival_radius, Posture::ASSAULT, 0.62, 120.0);
}

}  // namespace kelvarn::bots
