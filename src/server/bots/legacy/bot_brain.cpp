/*
 * Each call of decide first brings the bot's memory up to date, then passes a cadence gate, then
 * tries steps in a fixed order until one returns an intent. Per-life state sits in _states, while
 * sighting reports sit in one queue that all bots of a team read, so one bot's frame feeds a
 * teammate's later frame. Map reset and pruning erase entries of _states, so they run before
 * decide takes its reference to the bot's state. The random draws share one generator, so adding,
 * skipping or reordering a draw changes the later ones.
 */
#include "server/bots/legacy/bot_brain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/base/clock.h"
#include "server/bots/legacy/brain_util.h"

namespace kelvarn::bots::legacy {

using namespace util;

bool has_tool(const PlayerSnapshot& player, int tool) {
    return contains(player.loadout, tool);
}

// Id and generation must both match, so an entry with the same id from another generation gives
// null. The pointer leads into frame.players and is valid no longer than that vector.
const PlayerSnapshot* find_player(const PerceptionFrame& frame, int id, std::int64_t generation) {
    for (const auto& p : frame.players)
        if (p.player_id == id && p.generation == generation) return &p;
    return nullptr;
}

// The flags and the result stay in the members, and the returned reference is overwritten by the
// next call, so decide copies it. With objective and contact both set the result is "objective".
const std::string& _DecisionComposer::choose(bool visible_, bool objective_, bool contact_,
                                             bool stimulus_) {
    visible = visible_;
    objective = objective_;
    contact = contact_;
    stimulus = stimulus_;
    if (visible)
        result = "engage";
    else if (objective)
        result = "objective";
    else if (contact)
        result = "investigate";
    else if (stimulus)
        result = "sound";
    else
        result = "patrol";
    return result;
}

// A positive decision rate below 1 counts as 1: 0.5 gives an interval of 1.0 s, 10 gives 0.1 s.
// Zero or less gives interval 0, with which _decision_due never moves the schedule. The path
// budget starts full, and _path_tokens reads _path_rate, so _path_rate must stay declared before
// it.
BotBrain::BotBrain(WorkerVoxelWorld& world_, std::int64_t seed, double decision_hz,
                   double path_requests_per_second, Clock clock, BrainServices services)
    : world(world_),
      _rng(seed),
      _decision_interval(decision_hz > 0.0 ? 1.0 / std::max(1.0, decision_hz) : 0.0),
      _path_rate(std::max(1.0, path_requests_per_second)),
      _path_tokens(_path_rate),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      services_(std::move(services)) {
    // Set in the body because clock_ is declared after this member and is not yet constructed when
    // the earlier members are initialised.
    _path_refill_at = clock_();
}

std::optional<int> BotBrain::prefab_blocks(std::string_view name) const {
    // Calling an empty std::function would throw, so a missing table is answered here with no
    // count.
    if (!services_.prefab_block_count) return std::nullopt;
    return services_.prefab_block_count(name);
}

// An unchanged epoch returns at once, so decide can call this freely. The random generator is not
// reseeded, and the path budget is full again afterwards.
void BotBrain::reset_for_map(std::int64_t map_epoch) {
    if (map_epoch == _map_epoch) return;
    _map_epoch = map_epoch;
    _states.clear();
    _fortify_sites.clear();
    _team_reports.clear();
    _last_team_report.clear();
    _team_oriented_ready_at.clear();
    _path_tokens = _path_rate;
    _path_refill_at = clock_();
}

// A state survives only while its exact id and generation appear in the frame. Dead players still
// listed keep theirs; a player left out of the frame loses it.
void BotBrain::_prune_retired_states(const PerceptionFrame& frame) {
    std::set<StateKey> active;
    std::set<int> ids;
    for (const auto& p : frame.players) {
        active.insert({p.player_id, p.generation});
        ids.insert(p.player_id);
    }
    for (auto it = _states.begin(); it != _states.end();) {
        if (active.count(it->first)) {
            ++it;
            continue;
        }
        // Navigation is reset by player id alone, so dropping state (7, 1) while (7, 2) is in the
        // frame also restarts navigation for player 7.
        world.reset_agent_navigation(it->first.first);
        it = _states.erase(it);
    }
    // Keys here are observer and target ids without generations; an entry goes as soon as either
    // player has left, which keeps the map from growing.
    std::erase_if(_last_team_report, [&](const auto& entry) {
        return !ids.count(entry.first.first) || !ids.count(entry.first.second);
    });
}

// Stores the target as seen now, to be delivered 0.4 to 1.0 s later. A sighting at 10.0 with a
// delay of 0.6 is delivered at 10.6 and expires _CONTACT_LIFETIME after that.
void BotBrain::_queue_team_report(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                  double now) {
    const std::pair<int, int> key{observer.player_id, target.player_id};
    // One report per second for each observer and target pair. The check comes before the random
    // draw, so a suppressed report leaves the generator untouched.
    if (auto it = _last_team_report.find(key); it != _last_team_report.end())
        if (now - it->second < 1.0) return;
    _last_team_report[key] = now;
    const double delay = _rng.uniform(0.4, 1.0);
    _TeamReport report;
    report.team = observer.team;
    report.reporter_id = observer.player_id;
    report.target_id = target.player_id;
    report.target_generation = target.generation;
    report.position = target.position;
    report.velocity = target.velocity;
    report.deliver_at = now + delay;
    report.expires_at = now + delay + _CONTACT_LIFETIME;
    _team_reports.push_back(report);
    // Over the limit the entries queued first go, whatever their delivery time: at 257 reports one
    // is dropped.
    if (_team_reports.size() > TEAM_REPORT_LIMIT)
        _team_reports.erase(_team_reports.begin(),
                            _team_reports.begin() + static_cast<std::ptrdiff_t>(
                                                        _team_reports.size() - TEAM_REPORT_LIMIT));
}

// Delivered reports stay in the queue until they expire, because each teammate copies them into
// its own contacts on its own frame. The reporter skips its own reports.
void BotBrain::_deliver_team_reports(const PlayerSnapshot& observer, _BrainState& state,
                                     double now) {
    std::erase_if(_team_reports, [&](const _TeamReport& r) { return r.expires_at <= now; });
    for (const auto& r : _team_reports) {
        if (r.team != observer.team || r.reporter_id == observer.player_id || r.deliver_at > now)
            continue;
        // A contact as recent as the delivery wins. This also stops the same report from being
        // applied again on later frames, since the contact it made carries the same time.
        if (const LastSeenContact* known = state.contacts.find(r.target_id))
            if (known->seen_at >= r.deliver_at) continue;
        LastSeenContact contact;
        contact.player_id = r.target_id;
        contact.generation = r.target_generation;
        contact.position = r.position;
        contact.velocity = r.velocity;
        contact.seen_at = r.deliver_at;
        // Grows by 3 per second since delivery, with a floor of 1: 0.2 s late gives 1.0, 0.5 s
        // late gives 1.5.
        contact.uncertainty = std::max(1.0, 3.0 * (now - r.deliver_at));
        state.contacts.put(contact);
    }
}

// Picks the nearest live stimulus the observer did not cause, with no distance limit; at equal
// distance the newer one wins. The result is a copy, so it does not depend on the frame.
std::optional<Stimulus> BotBrain::_best_stimulus(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, double now) const {
    const Stimulus* best = nullptr;
    double best_d = 0.0;
    for (const auto& s : frame.stimuli) {
        if (!(s.expires_at > now) || s.source_id == observer.player_id) continue;
        const double d = _distance_squared(s.position, observer.position);
        if (!best || d < best_d || (d == best_d && s.created_at > best->created_at)) {
            best = &s;
            best_d = d;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<BotIntent> BotBrain::decide(const PerceptionFrame& frame) {
    // 1. The observer of the right generation, alive and spawned.
    const PlayerSnapshot* found = find_player(frame, frame.observer_id, frame.observer_generation);
    // Returns before any memory is touched, so frames of a dead or unspawned bot neither reset the
    // map caches nor prune states.
    if (!found || !found->alive || !found->spawned) return std::nullopt;
    const PlayerSnapshot& observer = *found;
    if (_map_epoch != frame.map_epoch) reset_for_map(frame.map_epoch);
    _prune_retired_states(frame);

    // Deadlines in this cycle use the frame's creation time, not clock_, so a frame that waited is
    // judged by when it was made.
    const double now = frame.created_at;
    _BrainState& state = _life_state(frame, observer);
    const BotProfile profile =
        frame.profile ? *frame.profile : _fallback_profile(observer.player_id);

    _consume_action_feedback(observer, state, now);
    // Progress is checked on every living frame, not just when a decision is due; a true result
    // discards the agent's current navigation.
    if (_record_progress(state, observer.position, now, observer.life_id))
        world.reset_agent_navigation(observer.player_id);
    // Placed ahead of the cadence gate, so the bot can react to water on any frame. An intent here
    // also skips the contact update and leaves the decision schedule where it was.
    if (auto intent = _water_recovery(frame, observer, state, now)) return intent;

    // Reports go in first and the bot's own sighting last, so what it sees on this frame
    // overwrites what a teammate told it about the same target.
    _deliver_team_reports(observer, state, now);
    _expire_contacts(state, now);
    const PlayerSnapshot* target = _acquire_target(frame, observer, state, profile, now);

    // 12. The decision rate: a fixed cadence, re-anchored after a gap.
    if (!_decision_due(state, now)) return std::nullopt;

    if (auto intent = _active_hazard_retreat(frame, observer, state, now)) return intent;
    if (auto intent = _blast_retreat(frame, observer, state, now)) return intent;
    // The target is still the unfiltered one here: a visible enemy suppresses the damage reaction
    // even if the mode forbids fighting it a moment later.
    if (!target)
        if (auto intent = _damage_reaction(frame, observer, state, now)) return intent;

    const std::optional<ModeBotDecision> decision = _objective_decision(frame, observer);
    // A forbidden target is dropped only from the engage branch. It was already stored as a
    // contact, so it may still be investigated.
    if (target && !mode_decision_allows_combat(decision, observer, *target, now)) target = nullptr;
    const double objective_priority = decision ? decision->objective_priority : 0.0;
    LastSeenContact* contact = _best_contact(observer, state, now);
    // From priority 0.7 the mode outweighs old sightings, and _plan_objective skips resources at
    // the same threshold. Keep the two values in step.
    if (decision && objective_priority >= 0.7) contact = nullptr;

    std::optional<Vector3> mode_objective, fortify_site, objective;
    std::string objective_role;
    bool objective_sprint = false;
    _plan_objective(frame, observer, state, decision, target, now, mode_objective, fortify_site,
                    objective, objective_role, objective_sprint);

    const std::optional<Stimulus> stimulus = _best_stimulus(frame, observer, now);
    // The branch name vouches for the pointers and optionals used below: "engage" means target is
    // set, "objective" that objective has a value, and likewise for contact and stimulus. Changing
    // any of them after this call would break those dereferences.
    const std::string branch = _composer.choose(target != nullptr, objective.has_value(),
                                                contact != nullptr, stimulus.has_value());

    if (branch == "engage") {
        if (is_zombie(observer))
            if (auto intent = _stuck_recovery(frame, observer, state, now)) return intent;
        return _engage(frame, observer, *target, state, profile, now);
    }
    if (auto intent = _maintenance_intent(frame, observer, now)) return intent;
    if (!target && decision && decision->directive == "mine")
        if (auto intent = _diamond_mine_intent(frame, observer, state, now)) return intent;
    // Branches that travel get stuck recovery. A pending escape gets it too, so one already begun
    // is carried on even if the branch has turned to patrol.
    if (branch == "sound" || branch == "objective" || branch == "investigate" ||
        state.escape_build_cell || state.route_escape_goal)
        if (auto intent = _stuck_recovery(frame, observer, state, now)) return intent;
    if (auto intent = _medic_support_intent(frame, observer, state, now)) return intent;

    if (branch == "objective")
        return _objective_branch(frame, observer, state, now, *objective, objective_role,
                                 objective_sprint);
    if (branch == "investigate") return _investigate_branch(frame, observer, state, *contact, now);
    if (branch == "sound") {
        const Vector3 direction = _path_for(observer, stimulus->position, state, now);
        return _walk_toward(frame, observer, state, now, direction, stimulus->position, false, "");
    }
    return _idle_intent(frame, observer, state, profile, now, mode_objective, fortify_site,
                        objective_role);
}

_BrainState& BotBrain::_life_state(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
    const StateKey key{observer.player_id, observer.generation};
    auto it = _states.find(key);
    // A negative stored life id matches any life, so only a known life id or a new mode epoch
    // forces a fresh state for an existing key.
    const bool scope_changed =
        it != _states.end() &&
        (it->second.mode_epoch != frame.mode_epoch ||
         (it->second.life_id >= 0 && it->second.life_id != observer.life_id));
    if (it == _states.end() || scope_changed) {
        if (scope_changed) world.reset_agent_navigation(observer.player_id);
        _BrainState fresh;
        fresh.mode_epoch = frame.mode_epoch;
        fresh.life_id = observer.life_id;
        // Replaces the value in place or adds a node; references to other bots' states stay valid.
        it = _states.insert_or_assign(key, std::move(fresh)).first;
    }
    return it->second;
}

// Takes the nearest visible enemy, the first on ties. With none visible, state.target_id is left
// alone here, so seeing the same enemy again does not restart acquisition.
const PlayerSnapshot* BotBrain::_acquire_target(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BrainState& state,
                                                const BotProfile& profile, double now) {
    const auto visible = _visible_enemies(observer, frame.players, state);
    const PlayerSnapshot* target = nullptr;
    for (const PlayerSnapshot* enemy : visible)
        if (!target || _distance_squared(enemy->position, observer.position) <
                           _distance_squared(target->position, observer.position))
            target = enemy;
    if (target) {
        if (state.target_id != target->player_id) {
            state.target_id = target->player_id;
            state.acquired_at = now;
            // Drawn once per new target and then held. The chance is 0.04 at skill 0, 0.11 at 0.5
            // and 0.18 at 1.
            state.aim_head = _rng.random() < std::min(0.18, 0.04 + 0.14 * profile.skill);
            // At skill 0.5 there is a 17.5% chance of an extra 0.15 to 0.4; at skill 1 there is
            // none. The second draw happens only when the first succeeds.
            state.reaction_bonus =
                _rng.random() < 0.35 * (1.0 - profile.skill) ? _rng.uniform(0.15, 0.4) : 0.0;
        }
        // Read before put replaces the contact, so the velocity kept for aiming lags behind the
        // current one. A contact from another generation is ignored.
        const LastSeenContact* previous = state.contacts.find(target->player_id);
        state.delayed_target_velocity =
            previous && previous->generation == target->generation ? previous->velocity : Vector3{};
        LastSeenContact contact;
        contact.player_id = target->player_id;
        contact.generation = target->generation;
        contact.position = target->position;
        contact.velocity = target->velocity;
        contact.seen_at = now;
        state.contacts.put(contact);
        _queue_team_report(observer, *target, now);
    }
    return target;
}

bool BotBrain::_decision_due(_BrainState& state, double now) const {
    if (now + 1e-9 < state.next_decision_at) return false;
    if (_decision_interval > 0.0) {
        if (state.next_decision_at <= 0.0 ||
            now > state.next_decision_at + 4.0 * _decision_interval)
            state.next_decision_at = now + _decision_interval;
        else
            state.next_decision_at += _decision_interval;
    }
    return true;
}

// mode_objective and fortify_site are written only in some cases, so the caller must pass them in
// empty. An empty objective on return lets the branch fall through to contacts, sounds or idling.
void BotBrain::_plan_objective(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                               _BrainState& state, const std::optional<ModeBotDecision>& decision,
                               const PlayerSnapshot* target, double now,
                               std::optional<Vector3>& mode_objective,
                               std::optional<Vector3>& fortify_site,
                               std::optional<Vector3>& objective, std::string& objective_role,
                               bool& objective_sprint) {
    const double objective_priority = decision ? decision->objective_priority : 0.0;
    const std::string decision_role = decision ? decision->role : std::string();
    if (decision) mode_objective = decision->position;
    // Arrival clears the objective, except for the "zombie_hunt_" roles, which keep pressing
    // toward their prey at any distance.
    if (mode_objective && !decision_role.starts_with("zombie_hunt_") &&
        distance3(observer.position, *mode_objective) <= decision->arrival_radius)
        mode_objective.reset();

    if (decision && decision->directive == "fortify") {
        // With a site found, the bot heads for its own station near it instead of the mode's
        // point. Being 2.0 away and 1.0 off in height counts as there and clears the objective,
        // which opens the way to building and holding.
        fortify_site = _fortify_site(frame, observer, now);
        if (fortify_site) {
            const Vector3 station = _formation_point(*fortify_site, observer.player_id, 3.5);
            if (planar_distance(observer.position, station) > 2.5 ||
                std::abs(observer.position.z - station.z) > 3.0)
                mode_objective = station;
            else
                mode_objective.reset();
        }
    } else if (mode_objective &&
               contains(_TACTICAL_REFINE_ROLES, std::string_view(decision_role))) {
        // If no better spot is found, the mode's own position stands.
        if (auto refined = _tactical_goal(observer, state, *decision, now))
            mode_objective = refined;
    }

    std::optional<Vector3> resource;
    if (!decision_role.starts_with("zombie_hunt_") && !target &&
        !(decision && objective_priority >= 0.7))
        resource = _resource_goal(frame, observer, &state, now);

    objective = mode_objective;
    objective_role = decision_role;
    objective_sprint = decision ? decision->sprint : false;
    // A bot carrying an entity never turns aside for a resource. mode_objective is kept as it was;
    // only the objective, role and sprint change.
    if (observer.carried_entity_id < 0 && resource) {
        objective = resource;
        objective_role = "resource";
        objective_sprint = false;
    }
}

std::optional<BotIntent> BotBrain::_objective_branch(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BrainState& state, double now,
    const Vector3& objective, const std::string& objective_role, bool objective_sprint) {
    Vector3 direction = _path_for(observer, objective, state, now);
    // A direction this short means the path gave nothing to follow, so a local route is tried
    // before the breach checks, which need a direction.
    if (planar_length(direction) <= 0.1)
        direction = _local_objective_route(frame, observer, state, objective);
    auto breach = _proactive_breach(frame, observer, state, now, direction);
    if (!breach && objective_role.starts_with("zombie_hunt_"))
        breach = _zombie_hunt_breach(frame, observer, state, objective, now);
    if (breach) return breach;
    return _walk_toward(frame, observer, state, now, direction, objective, objective_sprint,
                        objective_role);
}

// Demolition is tried before a breach, and walking is the fallback, so this branch always yields
// an intent. Unlike the sound branch, it sprints.
std::optional<BotIntent> BotBrain::_investigate_branch(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer,
                                                       _BrainState& state,
                                                       const LastSeenContact& seen, double now) {
    const Vector3 direction = _path_for(observer, seen.position, state, now);
    if (auto intent = _miner_demolition(frame, observer, state, seen, now, direction))
        return intent;
    if (auto intent = _proactive_breach(frame, observer, state, now, direction)) return intent;
    return _walk_toward(frame, observer, state, now, direction, seen.position, true, "");
}

// The state is const and last_affordance is copied as it stands, so path finding and breach checks
// must be done before this call.
BotIntent BotBrain::_walk_toward(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 const _BrainState& state, double now, const Vector3& direction,
                                 const Vector3& point, bool sprint, const std::string& role) const {
    return _intent(frame, now,
                   spec({direction, false, false, false, sprint, state.last_affordance},
                        look_at(_navigation_look(observer, direction, point)), -1, {},
                        BotIntentPriority::ROUTINE, role));
}

// Building comes before class actions and holding after them, because the hold always returns an
// intent and would otherwise shut out the class actions.
std::optional<BotIntent> BotBrain::_idle_intent(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BrainState& state,
                                                const BotProfile& profile, double now,
                                                const std::optional<Vector3>& mode_objective,
                                                const std::optional<Vector3>& fortify_site,
                                                const std::string& objective_role) {
    if (fortify_site && !mode_objective)
        if (auto intent = _fortify_build_intent(frame, observer, state, *fortify_site, now))
            return intent;
    if (auto intent = _class_world_action(frame, observer, state, profile, now, objective_role))
        return intent;
    if (fortify_site && !mode_objective)
        return _fortify_hold_intent(frame, observer, *fortify_site, now);
    return _patrol(frame, observer, state, now);
}

// decide treats an empty result as priority 0 with no role, so contacts and resources stay open to
// the bot.
std::optional<ModeBotDecision> BotBrain::_objective_decision(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer) const {
    return objective_decision_for(frame, observer);
}

}  // namespace kelvarn::bots::legacy
