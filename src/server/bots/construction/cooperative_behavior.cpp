/*
 * Picks at most one cooperative task per bot life, such as healing, resupplying, sabotage,
 * building or checking a contact, and turns it into a TacticalOrder each frame. Control enters at
 * decide, which fetches the life record through _life_of, drops a task that danger or an objective
 * overrides, and then lets _advance run the current task or _take_best start a new one. A
 * placement passes from _action, which stores it as pending, to _await_confirmation and
 * _take_confirmation before the task moves on. Bots share the team projects, patient claims and
 * schematic sites, so a task that ends must go through _finish or forget to give its claims back.
 * Times are compared with the frame's created_at, not with a clock read here.
 */
#include "server/bots/construction/cooperative_behavior.h"

#include "server/bots/construction/cooperative_helpers.h"
#include "server/bots/construction/points.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "server/bots/construction/build_planner.h"
#include "server/bots/construction/schematic_library.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/data/weapons.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

using schematics::Cell;
using schematics::SchematicSite;

// Gives a repeatable value in [0, 1) in steps of 1/997: equal inputs give equal results, so
// behaviour can vary without a random generator and still be replayed.
double cooperative_mix(const std::vector<long long>& values) {
    return schematics::hash_fraction(2166136261u, 997u, values);
}

// An unknown token gives an empty string, which callers must be ready for. Otherwise the colour is
// written as six lower-case hex digits, so 0x00FF80 becomes "rgb:00ff80".
std::string palette_argument(const std::string& token) {
    const auto rgb = schematics::palette_rgb(token);
    if (!rgb) return "";
    char text[16];
    // The mask keeps the output at six digits, so the text is ten characters plus the terminator
    // and fits the buffer; without it a set high byte would lengthen the number.
    std::snprintf(text, sizeof text, "rgb:%06x", static_cast<unsigned>(*rgb & 0xFFFFFFu));
    return text;
}

CooperativeBehavior::CooperativeBehavior(const nav::SimpleVoxelWorld& world_) : world(world_) {}

// The query captures a pointer to the world and not this object, so it may outlive the behaviour
// but not the world. It reads the world live, so a block placed after the query was made is seen.
schematics::SolidFn CooperativeBehavior::solid_fn() const {
    const nav::SimpleVoxelWorld* w = &world;
    return [w](int x, int y, int z) { return w->solid(x, y, z); };
}

// Runs while epoch still holds the old value. If that is {-1, -1}, sites is left alone, so sites
// registered before the first frame survive the first change of epoch; any later change empties
// them too.
void CooperativeBehavior::reset() {
    lives.clear();
    patients.clear();
    teams = TeamTasks{};
    if (epoch != std::pair<std::int64_t, std::int64_t>{-1, -1})
        sites = schematics::SchematicSites{};
}

// Drops a bot without booking a result: unlike _finish it records no memory and raises no task
// event. The site claims are released even if no life record exists, so it can be called for an
// unknown key.
void CooperativeBehavior::forget(int player_id, std::int64_t generation) {
    const BotKey key{player_id, generation};
    sites.forget(key);
    auto it = lives.find(key);
    if (it == lives.end()) return;
    // Copied before the erase below, because the record it comes from is gone by the time the
    // patient claims are filtered.
    const Identity who = it->second.key;
    if (it->second.task) teams.projects.erase(it->second.task->task_id);
    lives.erase(it);
    // Claims go in both directions: those on this bot as a patient and those it holds on others. A
    // claim left behind would keep a patient taken until it ran out.
    std::erase_if(patients, [&](const auto& entry) {
        return entry.first == who || entry.second.first == who;
    });
}

// Clears out what the frame shows to be over: team projects, site claims, life records and patient
// claims. A player listed as dead or with another life id loses its record at once, while one
// absent from the frame keeps it until LIFE_UNSEEN_SECONDS have passed.
void CooperativeBehavior::_expire(const PerceptionFrame& frame, double now) {
    ObservedLives observed;
    std::map<BotKey, std::int64_t> alive;
    for (const PlayerSnapshot& p : frame.players) {
        const bool live = p.alive && p.spawned;
        observed[{p.player_id, p.generation}] = {live, p.life_id};
        if (live) alive[{p.player_id, p.generation}] = p.life_id;
    }
    teams.expire(now, observed);
    sites.refresh(solid_fn(), now, &alive);
    // Keys are gathered first and forgotten afterwards, since forget erases from lives and would
    // invalidate the iterator of a running loop.
    std::vector<BotKey> stale;
    for (const auto& [key, life] : lives) {
        auto seen = observed.find(key);
        if (now - life.last_seen > LIFE_UNSEEN_SECONDS ||
            (seen != observed.end() &&
             (!seen->second.first || seen->second.second != life.key.life_id)))
            stale.push_back(key);
    }
    for (const BotKey& key : stale) forget(key.player_id, key.generation);
    // Above the cap, the records seen longest ago go first, through forget, so that their projects
    // and claims go with them.
    while (lives.size() > MAX_COOPERATIVE_LIVES) {
        auto oldest = std::min_element(
            lives.begin(), lives.end(),
            [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        forget(oldest->first.player_id, oldest->first.generation);
    }
    std::erase_if(patients, [&](const auto& entry) { return !(entry.second.second > now); });
}

// Tells whether the visible enemy is worth breaking off for. One who hurt the bot within the last
// two seconds counts at any distance; otherwise he must be within the range of the bot's gun,
// measured eye to eye.
bool CooperativeBehavior::_combat_relevant(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                           const PlayerSnapshot* visible) const {
    if (visible == nullptr) return false;
    const double now = frame.created_at;
    if (bot.last_damage_source_id == visible->player_id && bot.last_damage_at > 0.0 &&
        now - bot.last_damage_at <= 2.0)
        return true;
    std::vector<int> candidates{bot.weapon_tool, bot.tool};
    for (std::size_t i = 0; i < bot.loadout.size() && i < 16; ++i)
        candidates.push_back(bot.loadout[i]);
    // Ten is the floor as well as the default. The first candidate that the bot has and that is a
    // gun sets the range: a reach of 60 gives 60, a reach of 6 still gives 10. With no gun, or no
    // weapon_reach callback, it stays 10.
    double range = 10.0;
    for (int tool : candidates) {
        if (!coop::has_tool(bot, tool)) continue;
        const auto& profiles = weapons::WEAPON_PROFILES();
        const bool gun = std::any_of(profiles.begin(), profiles.end(),
                                     [&](const auto& row) { return row.tool_id == tool; });
        if (!gun) continue;
        if (weapon_reach) range = std::max(10.0, weapon_reach(tool));
        break;
    }
    return distance(bot.eye, visible->eye) <= range;
}

// Looks at the first 64 entities only. Hazards of the bot's own team count whatever their kind,
// those of other teams only if they are projectiles. The margin is three beyond the blast, so a
// radius of 5 is a hazard at distances below 8.
bool CooperativeBehavior::_live_hazard(const PerceptionFrame& frame,
                                       const PlayerSnapshot& bot) const {
    for (std::size_t i = 0; i < frame.entities.size() && i < 64; ++i) {
        const EntitySnapshot& e = frame.entities[i];
        if (!e.alive || !e.hazardous) continue;
        if (e.team != bot.team && e.kind != "projectile") continue;
        if (distance(e.position, bot.position) < e.blast_radius + 3.0) return true;
    }
    return false;
}

bool CooperativeBehavior::_near_objective(const PerceptionFrame& frame, const Vector3& position,
                                          double radius) const {
    return std::any_of(frame.objectives.begin(), frame.objectives.end(), [&](const auto& o) {
        return o.kind != "zombie_refuge" && distance(o.position, position) < radius;
    });
}

// Joins the cells held by schematic sites with those of the team's projects. The excluded id lets
// a running task leave out its own project, whose cells would otherwise block it.
std::set<Cell> CooperativeBehavior::_reserved_cells(int team, std::int64_t excluded) const {
    std::set<Cell> cells = sites.reserved_cells(team);
    for (const auto& [id, project] : teams.projects)
        if (project.team == team && id != excluded)
            cells.insert(project.cells.begin(), project.cells.end());
    return cells;
}

void CooperativeBehavior::_assign(Life& life, Task task, double now) {
    // The event has to come first: the move on the next line empties the task's strings.
    teams.event("tasks_started", task.task_id, task.kind, now);
    life.task = std::move(task);
}

// The steps are ordered by priority and each may end the call. Interrupts come before the running
// task so that a bot in danger does not act once more, and a critical bot never reaches the free
// choice of tasks further down. No result means this behaviour has no order for the bot in this
// frame.
std::optional<TacticalOrder> CooperativeBehavior::decide(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& player,
                                                         const PlayerSnapshot* visible,
                                                         const ModeBotDecision* strategic) {
    const double now = frame.created_at;
    // 1. Epoch and 2. life.
    Life* record = _life_of(frame, player, visible);
    if (record == nullptr) return std::nullopt;
    Life& life = *record;

    // 3. Airborne or wading: no task moves while off the ground.
    if (!player.grounded || player.wade) {
        // The exception is a jump that belongs to the build: the climb order is repeated in the
        // air as long as it was issued for the task still running. Wading cancels even that.
        if (!player.wade && life.task && life.task->kind == "schematic" && life.climb_order &&
            life.climb_order->task_id == life.task->task_id)
            return life.climb_order;
        return std::nullopt;
    }
    // A climb order lasts only until the bot is next seen on the ground, so an old jump target
    // cannot come back during a later fall.
    life.climb_order.reset();

    // 4. Situation.
    std::vector<const PlayerSnapshot*> allies;
    // The bot itself is not filtered out, so the list holds it too whenever the frame does.
    for (const PlayerSnapshot& p : frame.players)
        if (p.alive && p.spawned && p.team == player.team) allies.push_back(&p);
    const bool fortifying = strategic != nullptr && strategic->directive == "fortify";
    std::optional<ModeBotDecision> decision_copy;
    if (strategic != nullptr) decision_copy = *strategic;
    // Entity id 0 counts as carried; only a negative id means empty hands. Fortifying is taken out
    // of the commitment because it leaves the bot free to build.
    const bool critical =
        player.carried_entity_id >= 0 || (mode_objective_committed(decision_copy) && !fortifying);
    const bool relevant = _combat_relevant(frame, player, visible);
    const PlayerSnapshot* enemy = relevant ? visible : nullptr;
    // Danger ignores weapons and damage: any visible enemy closer than ten counts, even where
    // _combat_relevant would let him pass.
    const bool danger = visible != nullptr && distance(visible->position, player.position) < 10.0;
    const bool hazard = _live_hazard(frame, player);
    // A holder that stands at its post keeps watching a distant enemy instead of dropping the
    // task: seeing him is what the watch is for.
    auto occupying_defender = [&] {
        if (!life.task || !life.task->site) return false;
        const Task& task = *life.task;
        return (task.kind == "cover" || task.kind == "outpost" || task.kind == "strongpoint") &&
               task.phase == "occupy" && task.stage == TaskStage::USE &&
               distance(player.position, task.site->approach) <= 1.5;
    };
    auto combat_interrupt = [&] {
        return enemy != nullptr && life.task && life.task->kind != "heal" && !occupying_defender();
    };
    const bool allowed =
        _schematic_allowed(frame, player, strategic, life.task ? &*life.task : nullptr);
    auto objective_support = [&] {
        if (!critical || !life.task) return false;
        // A schematic task is also kept while a placement is unanswered or its site is finished,
        // even if building is no longer allowed, so that the last step can still be booked.
        if (life.task->kind == "schematic")
            return allowed || life.task->pending.has_value() || _site_finished(*life.task);
        return coop::supports_objective(*life.task, player, strategic, now);
    };

    // 5. Fire on a builder.
    if (life.task && life.task->kind == "schematic" && !life.task->pending &&
        player.last_damage_at > 0.0 && now - player.last_damage_at >= 0.0 &&
        now - player.last_damage_at <= 1.0) {
        // The site is told before _finish, because _finish destroys the task that holds the
        // schematic id.
        if (SchematicSite* site = sites.find(life.task->schematic_id)) sites.under_fire(*site, now);
        _finish(life, now, false, "under_fire");
        // Has to follow _finish, which sets a wait of twelve seconds after a failure. A builder
        // hit at 100.0 and handled at 100.8 may start a project again at 106.8 instead of 112.8.
        life.next_project = now + 6.0;
    }
    // 6. Interrupts.
    if (life.task && ((critical && !objective_support()) || (danger && life.task->kind != "heal") ||
                      combat_interrupt() || hazard)) {
        // The reason is worked out before _finish runs, which matters because combat_interrupt
        // reads the task that _finish removes.
        _finish(life, now, false, combat_interrupt() ? "combat_contact" : "urgent_interrupt");
    }
    // 7. Ammunition.
    if (life.task && coop::ammunition(player) <= 0) {
        // This reference points into the task, so it must not be read after _finish has reset it.
        const std::string& kind = life.task->kind;
        if (kind == "cover" || kind == "outpost" || kind == "sabotage" || kind == "strongpoint")
            _finish(life, now, false, "ammo_exhausted");
    }
    // 8. Critical bot.
    if (critical)
        return _critical_order(frame, player, life, enemy, allies, strategic, allowed, hazard);
    // 9. Task running.
    if (life.task) {
        auto order = _advance(frame, player, enemy, life, allies);
        // No order can mean that the task ended just now. _finish then has moved next_evaluate 0.6
        // ahead, so the check below sends the bot to support or partner orders and not straight
        // into a new choice.
        if (order) return order;
    }
    // 10. Between evaluations.
    if (now < life.next_evaluate) {
        if (life.task) return std::nullopt;
        if (auto support = _support_project(frame, player, enemy)) return support;
        return _partner_order(frame, player, life, allies, enemy);
    }
    // 11. Evaluate.
    life.next_evaluate = now + 0.5 + (player.player_id % 7) * 0.027;
    // The player id spreads the evaluations so that bots do not all search in the same frame: id 5
    // waits 0.5 + 5 * 0.027 = 0.635 seconds. Healing is tried first and skips both the scoring and
    // the site reservation.
    if (!life.task) {
        if (auto task = _medical_task(frame, player, life, allies)) {
            _assign(life, std::move(*task), now);
            return _advance(frame, player, enemy, life, allies);
        }
    }
    // 12.
    if (life.task || enemy != nullptr || hazard) return std::nullopt;
    // 13. Lane.
    const auto contact = life.memory.contact(player.position, now);
    const std::optional<Vector3> lane =
        _task_lane(frame, player, visible, strategic, fortifying, contact);
    // 14. Candidates.
    std::vector<Task> candidates =
        _candidates(frame, player, life, visible, strategic, lane, contact, fortifying, allies);
    // 15. Choice among the first four.
    if (_take_best(player, life, candidates, now))
        return _advance(frame, player, enemy, life, allies);
    // 16. Teammate support, then partner following.
    if (auto support = _support_project(frame, player, enemy)) return support;
    if (auto partner = _partner_order(frame, player, life, allies, enemy)) return partner;
    // 17. Mischief.
    return _mischief(frame, player, life, visible, allies);
}

// The record of this life of the bot, fresh after a map or mode change or a new life; null when
// the sweep of stale records removed it.
CooperativeBehavior::Life* CooperativeBehavior::_life_of(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& bot,
                                                         const PlayerSnapshot* visible) {
    const double now = frame.created_at;
    // 1. Epoch.
    const std::pair<std::int64_t, std::int64_t> frame_epoch{frame.map_epoch, frame.mode_epoch};
    if (frame_epoch != epoch) {
        // Must precede the assignment of epoch, since reset looks at the old value to decide about
        // the sites.
        reset();
        epoch = frame_epoch;
    }
    // 2. Life.
    const BotKey key{bot.player_id, bot.generation};
    auto found = lives.find(key);
    // A changed loadout or prefab list is handled like a new life: the running task was chosen for
    // the old equipment and is dropped with the record.
    if (found == lives.end() || found->second.key != identity(bot) ||
        found->second.loadout != bot.loadout || found->second.prefabs != bot.prefabs) {
        forget(key.player_id, key.generation);
        Life fresh;
        fresh.key = identity(bot);
        fresh.loadout = bot.loadout;
        fresh.prefabs = bot.prefabs;
        found = lives.insert_or_assign(key, std::move(fresh)).first;
    }
    // Stamped before the sweep, or a bot that comes back after a long gap would be removed as
    // unseen in the very frame that shows it.
    found->second.last_seen = now;
    found->second.memory.observe(frame, bot, visible);
    _expire(frame, now);
    // Looked up again because the sweep may have erased this record, for example when the frame
    // lists the bot as dead; the old iterator would then be invalid.
    found = lives.find(key);
    if (found == lives.end()) return nullptr;
    return &found->second;
}

// A bot carrying an objective or committed to one takes only the tasks that serve it.
std::optional<TacticalOrder> CooperativeBehavior::_critical_order(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const PlayerSnapshot* enemy, const std::vector<const PlayerSnapshot*>& allies,
    const ModeBotDecision* strategic, bool allowed, bool hazard) {
    const double now = frame.created_at;
    // Partner following is cancelled completely, so the bot does not drift back to its partner on
    // old state once the objective is done.
    life.partner.reset();
    life.partner_anchor.reset();
    life.partner_holding = false;
    life.partner_until = 0.0;
    if (life.task) {
        auto order = _advance(frame, bot, enemy, life, allies);
        // A task that is still alive without an order also ends the call. Only when it has just
        // ended does the search below go on.
        if (order || life.task) return order;
    }
    if (allowed && enemy == nullptr && !hazard) {
        if (auto sheltered = _vip_shelter_hold(frame, bot, strategic)) return sheltered;
        if (now >= life.next_project) {
            if (auto task = _schematic_task(frame, bot, life, strategic, true, std::nullopt)) {
                _assign(life, std::move(*task), now);
                return _advance(frame, bot, enemy, life, allies);
            }
            // When no schematic task is found, the next search waits four seconds, which spares a
            // critical bot the same search each frame.
            life.next_project = now + 4.0;
        }
    }
    if (strategic != nullptr && coop::can_stop_for_supplies(strategic) && enemy == nullptr &&
        now >= life.next_evaluate && !hazard && (bot.health < 55 || coop::ammunition(bot) == 0)) {
        life.next_evaluate = now + 0.75;
        // Only the bot itself is passed as an ally, so that a critical bot does not leave its
        // objective to treat someone else.
        auto task = _medical_task(frame, bot, life, {&bot});
        if (!task) task = _supply_task(frame, bot, life);
        if (task) {
            if (coop::supports_objective(*task, bot, strategic, now)) {
                // Caps the detour at four seconds, however long the task's own lease is.
                task->expires_at = std::min(task->expires_at, now + 4.0);
                _assign(life, std::move(*task), now);
                return _advance(frame, bot, enemy, life, allies);
            }
            // The heal task was turned down, so a claim this bot holds on the patient is given
            // back; otherwise the patient would stay taken until it expired. The owner check
            // leaves another bot's claim in place.
            if (task->kind == "heal" && task->patient) {
                auto claim = patients.find(*task->patient);
                if (claim != patients.end() && claim->second.first == life.key)
                    patients.erase(claim);
            }
        }
    }
    return std::nullopt;
}

// Where a new task should face: the enemy in sight, the last contact, the strategic position, or
// when fortifying twelve ahead toward the threat.
std::optional<Vector3> CooperativeBehavior::_task_lane(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
    const ModeBotDecision* strategic, bool fortifying,
    const std::optional<Contact>& contact) const {
    std::optional<Vector3> lane;
    if (visible != nullptr) {
        lane = visible->eye;
    } else if (contact) {
        lane = contact->position;
    } else if (strategic != nullptr) {
        lane = strategic->position;
    }
    if (fortifying && visible == nullptr && !contact) {
        // Twelve ahead toward the threat, at the bot's height.
        std::optional<Vector3> threat = strategic->watch_position;
        if (!threat)
            for (const ObjectiveSnapshot& o : frame.objectives)
                if (o.kind == "team_anchor" && o.team != bot.team) {
                    threat = o.position;
                    break;
                }
        lane = strategic->position;
        // A threat right above or below the bot gives no horizontal direction, so the lane then
        // stays at the strategic position. With a facing of (1, 0), a bot at x = 100 gets a lane
        // at x = 112.
        if (threat && horizontal(*threat, bot.position) >= 1e-6) {
            const auto [fx, fy] = coop::facing_to(bot.position, *threat);
            lane = Vector3{bot.position.x + 12.0 * fx, bot.position.y + 12.0 * fy, bot.position.z};
        }
    }
    return lane;
}

// The order of the checks matters: up to five tasks can be gathered but _take_best scores only the
// first four. The schematic task comes last and is passed over when the other four are all
// present.
std::vector<CooperativeBehavior::Task> CooperativeBehavior::_candidates(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const PlayerSnapshot* visible, const ModeBotDecision* strategic,
    const std::optional<Vector3>& lane, const std::optional<Contact>& contact, bool fortifying,
    const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    // Frame and player are packed into one number, unique for player ids below 256: frame 10 and
    // player 3 give 2563.
    const std::int64_t task_id = frame.frame_id * 256 + bot.player_id;
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    std::vector<Task> candidates;
    if (auto task = _supply_task(frame, bot, life)) candidates.push_back(std::move(*task));
    if (auto task = _sabotage_task(frame, bot, life)) candidates.push_back(std::move(*task));
    if (lane && now >= life.next_project && bot.health >= 45)
        if (auto task = _project_candidate(frame, bot, life, *lane, fortifying, allies))
            candidates.push_back(std::move(*task));
    if (visible == nullptr && contact && contact->expires_at - now >= 2.0 &&
        distance(bot.position, contact->position) > 4.0) {
        // With creativity 0.5 the score starts at 0.45, so a penalty of 0.25 or more from earlier
        // attempts near this contact rules the task out.
        const double score =
            0.4 + 0.1 * creativity - life.memory.penalty("investigate", contact->position, now);
        if (score > 0.2) {
            Task task;
            task.task_id = task_id;
            task.kind = "investigate";
            task.goal = task.lane = contact->position;
            task.started_at = task.progress_at = now;
            task.expires_at = std::min(contact->expires_at, now + 6.0);
            task.score = score;
            task.best_distance = coop::INF;
            candidates.push_back(std::move(task));
        }
    }
    if (visible == nullptr && now >= life.next_project && bot.health >= 45 && !fortifying) {
        if (auto task = _schematic_task(frame, bot, life, strategic, false, lane))
            candidates.push_back(std::move(*task));
    }
    return candidates;
}

// The best of the first four candidates, assigned when its site could be reserved for the team.
bool CooperativeBehavior::_take_best(const PlayerSnapshot& bot, Life& life,
                                     std::vector<Task>& candidates, double now) {
    std::optional<std::size_t> best;
    double best_score = -coop::INF;
    for (std::size_t i = 0; i < candidates.size() && i < 4; ++i) {
        const Task& c = candidates[i];
        // Adds a repeatable offset of 0 to 0.018 that only decides near ties. Task 2563 of kind
        // "investigate" (11 letters) gives (43571 + 341) % 19 = 3, so 0.003 is added.
        const double score =
            c.score + static_cast<double>(
                          (c.task_id * 17 + 31 * static_cast<std::int64_t>(c.kind.size())) % 19) *
                          0.001;
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    if (!best) return false;
    Task& chosen = candidates[*best];
    bool reserved = true;
    if (chosen.site) {
        TeamProject project;
        project.project_id = chosen.task_id;
        project.team = bot.team;
        project.kind = chosen.kind;
        project.owner = life.key;
        project.position = chosen.site->approach;
        project.lane = chosen.lane;
        project.created_at = now;
        project.expires_at = chosen.expires_at;
        project.cells = chosen.site->cells;
        project.last_progress_at = now;
        reserved = teams.reserve(project);
    }
    // A refused reservation ends the choice: the second best is not tried, and next_project stays
    // as it was, so the next evaluation may try again.
    if (!reserved) return false;
    life.next_project = now + 3.0;
    _assign(life, std::move(chosen), now);
    return true;
}

TacticalOrder CooperativeBehavior::_move(const Task& task, const Vector3& goal,
                                         const std::string& role, double radius) const {
    return coop::make_order(task.task_id, role, goal, task.lane, radius);
}

// Turns an action into a pending request and an order to carry it out on the spot. From here
// _advance treats the task as waiting, until _await_confirmation sees an answer and proof in the
// world or gives up.
TacticalOrder CooperativeBehavior::_action(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                           Task& task, BotAction action,
                                           std::optional<std::vector<Cell>> cells) {
    const double now = frame.created_at;
    // Leaves room for sixteen requests per task: the third action of task 2563, with next_action
    // at 2, gets 2563 * 16 + 2 = 41010. The runtime's answer is matched by this id, so it must not
    // repeat.
    action.request_id = task.task_id * 16 + task.next_action;
    ++task.next_action;
    task.pending = action;
    task.action_cells = std::move(cells);
    task.sent_at = now;
    task.stage = TaskStage::CONFIRM;
    if (task.action_cells && !task.action_cells->empty())
        teams.record_mutation(bot.team, now, static_cast<int>(task.action_cells->size()));
    teams.event("actions_requested", task.task_id, std::string(to_string(action.kind)), now);
    TacticalOrder order = coop::make_order(task.task_id, task.kind + "_execute", bot.position,
                                           action.position, 1.5, true);
    order.action = action;
    order.urgent = task.kind == "heal";
    return order;
}

// The one regular way to end a task: it books the result, returns the claims and sets the waits.
// Callers that want another wait must set it afterwards. Calling it without a task does nothing.
void CooperativeBehavior::_finish(Life& life, double now, bool success, const std::string& reason) {
    if (!life.task) return;
    Task& task = *life.task;
    life.memory.record(task.kind, task.goal, now, success);
    teams.event(success ? "tasks_completed" : "tasks_failed", task.task_id, reason, now);
    if (task.kind == "schematic") {
        if (SchematicSite* site = sites.find(task.schematic_id)) {
            if (task.step_index >= 0) sites.release(*site, task.step_index, life.key);
            site->builders.erase(life.key);
        }
    }
    auto project = teams.projects.find(task.task_id);
    // A finished breach or bridge keeps its project for twelve more seconds, moved to the landing,
    // so teammates can still use the passage. Its cells stay reserved for that time. Other
    // projects are erased here.
    if (success && (task.kind == "breach" || task.kind == "bridge") && task.site &&
        task.site->landing && project != teams.projects.end()) {
        project->second.stage = TaskStage::USE;
        project->second.position = *task.site->landing;
        project->second.expires_at = now + 12.0;
    } else if (project != teams.projects.end()) {
        teams.projects.erase(project);
    }
    if (task.patient) {
        auto claim = patients.find(*task.patient);
        if (claim != patients.end() && claim->second.first == life.key) patients.erase(claim);
    }
    // Everything that reads `task` has to stand above this line, as the reference is dead
    // afterwards.
    life.task.reset();
    life.next_project = now + (success ? 8.0 : 12.0);
    life.next_evaluate = now + 0.6;
}

// Moves the running task on by one step. The lease is checked before anything else, so it also
// ends a task whose placement is still unanswered.
std::optional<TacticalOrder> CooperativeBehavior::_advance(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
    Life& life, const std::vector<const PlayerSnapshot*>& allies) {
    if (!life.task) return std::nullopt;
    const double now = frame.created_at;
    Task& task = *life.task;
    // 1. Lease.
    if (now >= task.expires_at) {
        // A watch that lasts to the end of its lease at the post is a success, which gives the
        // place a good record and a shorter wait: 8 seconds instead of 12.
        const bool held =
            (task.kind == "cover" || task.kind == "outpost" || task.kind == "strongpoint") &&
            task.stage == TaskStage::USE && distance(bot.position, task.goal) < 2.0;
        _finish(life, now, held, "lease_expired");
        return std::nullopt;
    }
    // 2. Mirror the stage.
    if (auto project = teams.projects.find(task.task_id); project != teams.projects.end())
        project->second.stage = task.stage;
    // 3. Pending request.
    if (task.pending) {
        bool confirmed = false;
        auto waiting = _await_confirmation(frame, bot, life, confirmed);
        if (!confirmed) return waiting;
        // On false the task may already be gone, so `task` must not be touched again and the call
        // has to return.
        if (!_take_confirmation(bot, life, now)) return std::nullopt;
    }
    // 4. Schematic tasks.
    if (task.kind == "schematic") return _advance_schematic(frame, bot, life);
    // 5. The step of the kind.
    if (task.kind == "heal") return _advance_heal(frame, bot, life, allies);
    if (task.kind == "investigate") {
        if (visible != nullptr) {
            _finish(life, now, true, "contact_acquired");
            return std::nullopt;
        }
        if (distance(bot.position, task.goal) < 4.0) {
            _finish(life, now, true, "evidence_checked");
            return std::nullopt;
        }
        return _move(task, task.goal, "investigate_sound", 3.0);
    }
    if (task.kind == "sabotage") return _advance_sabotage(frame, bot, visible, life, allies);
    if (task.site) return _advance_project(frame, bot, visible, life, allies);
    if (task.kind == "resupply") return _advance_resupply(frame, bot, life);
    // A kind without a step of its own gives no order, and its task stays until the lease runs out
    // or an interrupt ends it.
    return std::nullopt;
}

// The order while a placement waits for the runtime's answer and the world's evidence; sets
// `confirmed` once both are in and the task may take its next step.
std::optional<TacticalOrder> CooperativeBehavior::_await_confirmation(const PerceptionFrame& frame,
                                                                      const PlayerSnapshot& bot,
                                                                      Life& life, bool& confirmed) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const std::int64_t r = task.pending->request_id;
    const bool answered = bot.last_action_request_id == r;
    if (answered && !bot.last_task_accepted) {
        const std::string reason =
            bot.last_action_reason.empty() ? "rejected" : bot.last_action_reason;
        if (task.kind == "schematic") {
            _schematic_step_result(bot, life, false, reason, now);
            return std::nullopt;
        }
        _finish(life, now, false, reason);
        return std::nullopt;
    }
    // Stays false for a request with neither cells nor a position, which can therefore only end by
    // a refusal, the timeout or the lease.
    bool seen = false;
    if (task.action_cells && !task.action_cells->empty()) {
        // One missing cell is enough to keep waiting, so a half-built line does not count as
        // placed.
        seen = std::all_of(task.action_cells->begin(), task.action_cells->end(),
                           [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); });
    } else if (task.pending->position) {
        seen = std::any_of(frame.entities.begin(), frame.entities.end(), [&](const auto& e) {
            return e.alive && e.owner_id == bot.player_id && e.tool_id == task.pending->tool_id &&
                   distance(e.position, *task.pending->position) < 4.0;
        });
    }
    // Both proofs are needed. The runtime's yes may arrive before the world shows the blocks, and
    // solid cells alone may be someone else's work.
    if (!(seen && answered && bot.last_task_accepted)) {
        if (task.kind == "schematic") {
            if (now - task.sent_at > PLACEMENT_CONFIRMATION_SECONDS) {
                _schematic_step_result(bot, life, false, "confirmation_timeout", now);
                return std::nullopt;
            }
            TacticalOrder order =
                coop::make_order(task.task_id, "schematic_confirm", bot.position,
                                 task.pending->position, 1.5, true, retail::BLOCK_TOOL);
            // Sending the request again is safe: the runtime runs a request id at most once.
            if (!answered) order.action = *task.pending;
            return order;
        }
        if (now - task.sent_at > CONFIRMATION_SECONDS) {
            _finish(life, now, false, "confirmation_timeout");
            return std::nullopt;
        }
        // Unlike the schematic case, this order does not carry the action again; it only holds the
        // bot in place, with the prefab tool in hand if a prefab was requested.
        return coop::make_order(
            task.task_id, task.kind + "_confirm", bot.position, task.lane, 1.5, true,
            task.pending->kind == BotActionKind::PLACE_PREFAB ? task.pending->tool_id : -1);
    }
    confirmed = true;
    return std::nullopt;
}

// Books a confirmed placement and moves the task on; false when that ended the step's turn.
bool CooperativeBehavior::_take_confirmation(const PlayerSnapshot& bot, Life& life, double now) {
    Task& task = *life.task;
    // Cleared first, or the next _advance would wait for the same request again.
    task.pending.reset();
    if (task.action_cells)
        task.built_cells.insert(task.built_cells.end(), task.action_cells->begin(),
                                task.action_cells->end());
    task.progress_at = now;
    teams.event("actions_confirmed", task.task_id, task.kind, now);
    if (task.kind == "schematic") {
        _schematic_step_result(bot, life, true, "placed", now);
        return false;
    }
    if (task.kind == "rampart") {
        _finish(life, now, true, "rampart_built");
        // Replaces the eight seconds that _finish sets after a success, so the next rampart can
        // follow soon.
        life.next_project = now + 2.5;
        return false;
    }
    if (task.kind == "heal") {
        task.phase = "use_pack";
    } else if (task.kind == "outpost") {
        // An outpost is built in two placements: the first confirmation turns "cover" into
        // "security", the second turns that into "occupy". A strongpoint goes from "prepare"
        // through "security" in the same way.
        task.phase = task.phase == "cover" ? "security" : "occupy";
    } else if (task.kind == "strongpoint" && task.phase == "prepare") {
        task.phase = "security";
    } else {
        task.phase = "occupy";
    }
    task.stage = TaskStage::USE;
    return true;
}

// Builds a fresh record from current state and changes nothing. The containers are created as an
// explicit object or array, so with no data they appear as {} or [] and not as null.
nlohmann::ordered_json CooperativeBehavior::metrics_snapshot() const {
    nlohmann::ordered_json record;
    nlohmann::ordered_json counters = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : teams.metrics) counters[kind] = count;
    record["counters"] = counters;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const TaskEvent& e : teams.events) {
        nlohmann::ordered_json entry;
        entry["kind"] = e.kind;
        entry["task_id"] = e.task_id;
        entry["reason"] = e.reason;
        entry["at"] = e.at;
        events.push_back(std::move(entry));
    }
    record["events"] = events;
    record["active_projects"] = teams.projects.size();
    nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
    for (const auto& [id, project] : teams.projects) {
        // The count must start at 0: reading a missing key would insert a null, and get<int>()
        // throws on null.
        if (!kinds.contains(project.kind)) kinds[project.kind] = 0;
        kinds[project.kind] = kinds[project.kind].get<int>() + 1;
    }
    record["project_kinds"] = kinds;
    record["active_lives"] = lives.size();
    return record;
}

}  // namespace kelvarn::bots
