#include "server/bots/construction/cooperative_behavior.h"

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

namespace {

using schematics::Cell;
using schematics::SchematicSite;

constexpr double INF = std::numeric_limits<double>::infinity();

bool has_tool(const PlayerSnapshot& bot, int tool) {
    return std::find(bot.loadout.begin(), bot.loadout.end(), tool) != bot.loadout.end();
}

int stock_of(const ToolCounts& counts, int tool) {
    for (const auto& [id, count] : counts)
        if (id == tool) return count;
    return 0;
}

std::int64_t total_stock(const ToolCounts& counts) {
    std::int64_t total = 0;
    for (const auto& [id, count] : counts) total += count;
    return total;
}

int ammunition(const PlayerSnapshot& bot) {
    if (!bot.weapon_ammo.empty()) {
        int total = 0;
        for (const auto& entry : bot.weapon_ammo) total += entry[1] + entry[2];
        return total;
    }
    return bot.ammo_clip + bot.ammo_reserve;
}

bool can_stop_for_supplies(const ModeBotDecision* decision) {
    if (decision == nullptr) return true;
    const std::string& role = decision->role;
    if (role.ends_with("_passive")) return false;
    for (const char* blocked :
         {"vip_retreat", "occupation_dispose_bomb", "multihill_evade_airstrike",
          "demolition_escape_airstrike", "zombie_last_survivor_escape"})
        if (role == blocked) return false;
    return true;
}

bool supports_objective(const CooperativeBehavior::Task& task, const PlayerSnapshot& bot,
                        const ModeBotDecision* decision, double now) {
    if (decision == nullptr) return false;
    if (task.kind != "heal" && task.kind != "resupply") return false;
    if (!(now - task.started_at < 4.0)) return false;
    const double d = distance(bot.position, task.goal);
    const double detour =
        d + distance(task.goal, decision->position) - distance(bot.position, decision->position);
    return d <= 6.0 && detour <= 3.0 && can_stop_for_supplies(decision);
}

const PlayerSnapshot* find_life(const std::vector<const PlayerSnapshot*>& players,
                                const Identity& who) {
    for (const PlayerSnapshot* p : players)
        if (identity(*p) == who) return p;
    return nullptr;
}

// The body of a bot covers these cells.
bool body_in(const Vector3& body, const std::vector<Cell>& cells) {
    for (const Cell& c : cells) {
        if (c[0] < static_cast<int>(std::floor(body.x - 0.45)) ||
            c[0] > static_cast<int>(std::floor(body.x + 0.45)))
            continue;
        if (c[1] < static_cast<int>(std::floor(body.y - 0.45)) ||
            c[1] > static_cast<int>(std::floor(body.y + 0.45)))
            continue;
        const int top = static_cast<int>(std::floor(body.z));
        if (c[2] >= top && c[2] <= top + 2) return true;
    }
    return false;
}

Vector3 ahead_of(const SchematicSite& site, double distance_ahead, double z) {
    const auto [fx, fy] = site.plan.placement.forward();
    const Vector3 centre = site.centre();
    return {centre.x + fx * distance_ahead, centre.y + fy * distance_ahead, z};
}

std::pair<double, double> facing_to(const Vector3& origin, const Vector3& target) {
    const double dx = target.x - origin.x;
    const double dy = target.y - origin.y;
    const double length = std::hypot(dx, dy);
    if (!(length >= 1e-6)) return {1.0, 0.0};
    return {dx / length, dy / length};
}

// An order without an action.
TacticalOrder make_order(std::int64_t task_id, std::string role, const Vector3& goal,
                         std::optional<Vector3> look, double radius = 1.5, bool hold = false,
                         int tool_id = -1) {
    TacticalOrder order;
    order.task_id = task_id;
    order.role = std::move(role);
    order.goal = goal;
    order.look = look;
    order.arrival_radius = radius;
    order.hold = hold;
    order.tool_id = tool_id;
    return order;
}

}  // namespace

double cooperative_mix(const std::vector<long long>& values) {
    return schematics::hash_fraction(2166136261u, 997u, values);
}

std::string palette_argument(const std::string& token) {
    const auto rgb = schematics::palette_rgb(token);
    if (!rgb) return "";
    char text[16];
    std::snprintf(text, sizeof text, "rgb:%06x", static_cast<unsigned>(*rgb & 0xFFFFFFu));
    return text;
}

CooperativeBehavior::CooperativeBehavior(const nav::SimpleVoxelWorld& world_) : world(world_) {}

schematics::SolidFn CooperativeBehavior::solid_fn() const {
    const nav::SimpleVoxelWorld* w = &world;
    return [w](int x, int y, int z) { return w->solid(x, y, z); };
}

void CooperativeBehavior::reset() {
    lives.clear();
    patients.clear();
    teams = TeamTasks{};
    if (epoch != std::pair<std::int64_t, std::int64_t>{-1, -1})
        sites = schematics::SchematicSites{};
}

void CooperativeBehavior::forget(int player_id, std::int64_t generation) {
    const BotKey key{player_id, generation};
    sites.forget(key);
    auto it = lives.find(key);
    if (it == lives.end()) return;
    const Identity who = it->second.key;
    if (it->second.task) teams.projects.erase(it->second.task->task_id);
    lives.erase(it);
    std::erase_if(patients, [&](const auto& entry) {
        return entry.first == who || entry.second.first == who;
    });
}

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
    std::vector<BotKey> stale;
    for (const auto& [key, life] : lives) {
        auto seen = observed.find(key);
        if (now - life.last_seen > LIFE_UNSEEN_SECONDS ||
            (seen != observed.end() &&
             (!seen->second.first || seen->second.second != life.key.life_id)))
            stale.push_back(key);
    }
    for (const BotKey& key : stale) forget(key.player_id, key.generation);
    while (lives.size() > MAX_COOPERATIVE_LIVES) {
        auto oldest = std::min_element(
            lives.begin(), lives.end(),
            [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        forget(oldest->first.player_id, oldest->first.generation);
    }
    std::erase_if(patients, [&](const auto& entry) { return !(entry.second.second > now); });
}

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
    double range = 10.0;
    for (int tool : candidates) {
        if (!has_tool(bot, tool)) continue;
        const auto& profiles = weapons::WEAPON_PROFILES();
        const bool gun = std::any_of(profiles.begin(), profiles.end(),
                                     [&](const auto& row) { return row.tool_id == tool; });
        if (!gun) continue;
        if (weapon_reach) range = std::max(10.0, weapon_reach(tool));
        break;
    }
    return distance(bot.eye, visible->eye) <= range;
}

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

std::set<Cell> CooperativeBehavior::_reserved_cells(int team, std::int64_t excluded) const {
    std::set<Cell> cells = sites.reserved_cells(team);
    for (const auto& [id, project] : teams.projects)
        if (project.team == team && id != excluded)
            cells.insert(project.cells.begin(), project.cells.end());
    return cells;
}

void CooperativeBehavior::_assign(Life& life, Task task, double now) {
    teams.event("tasks_started", task.task_id, task.kind, now);
    life.task = std::move(task);
}

std::optional<TacticalOrder> CooperativeBehavior::decide(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& player,
                                                         const PlayerSnapshot* visible,
                                                         const ModeBotDecision* strategic) {
    const double now = frame.created_at;
    // 1. Epoch.
    const std::pair<std::int64_t, std::int64_t> frame_epoch{frame.map_epoch, frame.mode_epoch};
    if (frame_epoch != epoch) {
        reset();
        epoch = frame_epoch;
    }
    // 2. Life.
    const BotKey key{player.player_id, player.generation};
    auto found = lives.find(key);
    if (found == lives.end() || found->second.key != identity(player) ||
        found->second.loadout != player.loadout || found->second.prefabs != player.prefabs) {
        forget(key.player_id, key.generation);
        Life fresh;
        fresh.key = identity(player);
        fresh.loadout = player.loadout;
        fresh.prefabs = player.prefabs;
        found = lives.insert_or_assign(key, std::move(fresh)).first;
    }
    found->second.last_seen = now;
    found->second.memory.observe(frame, player, visible);
    _expire(frame, now);
    found = lives.find(key);
    if (found == lives.end()) return std::nullopt;
    Life& life = found->second;

    // 3. Airborne or wading: no task moves while off the ground.
    if (!player.grounded || player.wade) {
        if (!player.wade && life.task && life.task->kind == "schematic" && life.climb_order &&
            life.climb_order->task_id == life.task->task_id)
            return life.climb_order;
        return std::nullopt;
    }
    life.climb_order.reset();

    // 4. Situation.
    std::vector<const PlayerSnapshot*> allies;
    for (const PlayerSnapshot& p : frame.players)
        if (p.alive && p.spawned && p.team == player.team) allies.push_back(&p);
    const bool fortifying = strategic != nullptr && strategic->directive == "fortify";
    std::optional<ModeBotDecision> decision_copy;
    if (strategic != nullptr) decision_copy = *strategic;
    const bool critical =
        player.carried_entity_id >= 0 || (mode_objective_committed(decision_copy) && !fortifying);
    const bool relevant = _combat_relevant(frame, player, visible);
    const PlayerSnapshot* enemy = relevant ? visible : nullptr;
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
        if (life.task->kind == "schematic")
            return allowed || life.task->pending.has_value() || _site_finished(*life.task);
        return supports_objective(*life.task, player, strategic, now);
    };

    // 5. Fire on a builder.
    if (life.task && life.task->kind == "schematic" && !life.task->pending &&
        player.last_damage_at > 0.0 && now - player.last_damage_at >= 0.0 &&
        now - player.last_damage_at <= 1.0) {
        if (SchematicSite* site = sites.find(life.task->schematic_id)) sites.under_fire(*site, now);
        _finish(life, now, false, "under_fire");
        life.next_project = now + 6.0;
    }
    // 6. Interrupts.
    if (life.task && ((critical && !objective_support()) || (danger && life.task->kind != "heal") ||
                      combat_interrupt() || hazard)) {
        _finish(life, now, false, combat_interrupt() ? "combat_contact" : "urgent_interrupt");
    }
    // 7. Ammunition.
    if (life.task && ammunition(player) <= 0) {
        const std::string& kind = life.task->kind;
        if (kind == "cover" || kind == "outpost" || kind == "sabotage" || kind == "strongpoint")
            _finish(life, now, false, "ammo_exhausted");
    }
    // 8. Critical bot.
    if (critical) {
        life.partner.reset();
        life.partner_anchor.reset();
        life.partner_holding = false;
        life.partner_until = 0.0;
        if (life.task) {
            auto order = _advance(frame, player, enemy, life, allies);
            if (order || life.task) return order;
        }
        if (allowed && enemy == nullptr && !hazard) {
            if (auto sheltered = _vip_shelter_hold(frame, player, strategic)) return sheltered;
            if (now >= life.next_project) {
                if (auto task =
                        _schematic_task(frame, player, life, strategic, true, std::nullopt)) {
                    _assign(life, std::move(*task), now);
                    return _advance(frame, player, enemy, life, allies);
                }
                life.next_project = now + 4.0;
            }
        }
        if (strategic != nullptr && can_stop_for_supplies(strategic) && enemy == nullptr &&
            now >= life.next_evaluate && !hazard &&
            (player.health < 55 || ammunition(player) == 0)) {
            life.next_evaluate = now + 0.75;
            auto task = _medical_task(frame, player, life, {&player});
            if (!task) task = _supply_task(frame, player, life);
            if (task) {
                if (supports_objective(*task, player, strategic, now)) {
                    task->expires_at = std::min(task->expires_at, now + 4.0);
                    _assign(life, std::move(*task), now);
                    return _advance(frame, player, enemy, life, allies);
                }
                if (task->kind == "heal" && task->patient) {
                    auto claim = patients.find(*task->patient);
                    if (claim != patients.end() && claim->second.first == life.key)
                        patients.erase(claim);
                }
            }
        }
        return std::nullopt;
    }
    // 9. Task running.
    if (life.task) {
        auto order = _advance(frame, player, enemy, life, allies);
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
                if (o.kind == "team_anchor" && o.team != player.team) {
                    threat = o.position;
                    break;
                }
        lane = strategic->position;
        if (threat && horizontal(*threat, player.position) >= 1e-6) {
            const auto [fx, fy] = facing_to(player.position, *threat);
            lane = Vector3{player.position.x + 12.0 * fx, player.position.y + 12.0 * fy,
                           player.position.z};
        }
    }
    // 14. Candidates.
    const std::int64_t task_id = frame.frame_id * 256 + player.player_id;
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    std::vector<Task> candidates;
    if (auto task = _supply_task(frame, player, life)) candidates.push_back(std::move(*task));
    if (auto task = _sabotage_task(frame, player, life)) candidates.push_back(std::move(*task));
    if (lane && now >= life.next_project && player.health >= 45)
        if (auto task = _project_candidate(frame, player, life, *lane, fortifying, allies))
            candidates.push_back(std::move(*task));
    if (visible == nullptr && contact && contact->expires_at - now >= 2.0 &&
        distance(player.position, contact->position) > 4.0) {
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
            task.best_distance = INF;
            candidates.push_back(std::move(task));
        }
    }
    if (visible == nullptr && now >= life.next_project && player.health >= 45 && !fortifying) {
        if (auto task = _schematic_task(frame, player, life, strategic, false, lane))
            candidates.push_back(std::move(*task));
    }
    // 15. Choice among the first four.
    std::optional<std::size_t> best;
    double best_score = -INF;
    for (std::size_t i = 0; i < candidates.size() && i < 4; ++i) {
        const Task& c = candidates[i];
        const double score =
            c.score + static_cast<double>(
                          (c.task_id * 17 + 31 * static_cast<std::int64_t>(c.kind.size())) % 19) *
                          0.001;
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    if (best) {
        Task& chosen = candidates[*best];
        bool reserved = true;
        if (chosen.site) {
            TeamProject project;
            project.project_id = chosen.task_id;
            project.team = player.team;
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
        if (reserved) {
            life.next_project = now + 3.0;
            _assign(life, std::move(chosen), now);
            return _advance(frame, player, enemy, life, allies);
        }
    }
    // 16. Teammate support, then partner following.
    if (auto support = _support_project(frame, player, enemy)) return support;
    if (auto partner = _partner_order(frame, player, life, allies, enemy)) return partner;
    // 17. Mischief.
    return _mischief(frame, player, life, visible, allies);
}

std::optional<CooperativeBehavior::Task> CooperativeBehavior::_medical_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const std::vector<const PlayerSnapshot*>& candidates) {
    const double now = frame.created_at;
    std::vector<const EntitySnapshot*> packs;
    for (const EntitySnapshot& e : frame.entities)
        if (e.alive && e.tool_id == retail::MEDPACK_TOOL && e.team == bot.team &&
            e.uses_remaining != 0)
            packs.push_back(&e);
    std::vector<const PlayerSnapshot*> hurt;
    for (const PlayerSnapshot* p : candidates)
        if (p->health < 80 && distance(p->position, bot.position) < 24.0) hurt.push_back(p);
    std::stable_sort(hurt.begin(), hurt.end(), [&](const auto* a, const auto* b) {
        const double ka = a->health + 2.0 * distance(a->position, bot.position);
        const double kb = b->health + 2.0 * distance(b->position, bot.position);
        if (ka != kb) return ka < kb;
        return a->player_id < b->player_id;
    });
    if (hurt.size() > 4) hurt.resize(4);
    for (const PlayerSnapshot* patient : hurt) {
        const Identity who = identity(*patient);
        const bool self = patient->player_id == bot.player_id;
        const EntitySnapshot* pack = nullptr;
        for (const EntitySnapshot* e : packs)
            if (distance(e->position, patient->position) < 8.0) {
                pack = e;
                break;
            }
        auto claim = patients.find(who);
        if (claim != patients.end() && claim->second.first != life.key &&
            claim->second.second > now && !(pack != nullptr && self))
            continue;
        Vector3 goal;
        std::string phase;
        if (pack != nullptr) {
            if (!self) continue;
            goal = pack->position;
            phase = "use_pack";
        } else {
            if (!has_tool(bot, retail::MEDPACK_TOOL) ||
                stock_of(bot.deployable_stock, retail::MEDPACK_TOOL) <= 0)
                continue;
            goal = patient->position;
            phase = "prepare";
        }
        if (life.memory.penalty("heal", goal, now) >= 0.7) continue;
        patients[who] = {life.key, now + 10.0};
        Task task;
        task.task_id = frame.frame_id * 256 + bot.player_id;
        task.kind = "heal";
        task.goal = task.lane = goal;
        task.started_at = task.progress_at = now;
        task.expires_at = now + 12.0;
        task.score = 0.95;
        task.patient = who;
        task.patient_health = patient->health;
        task.phase = phase;
        task.best_distance = INF;
        return task;
    }
    return std::nullopt;
}

std::optional<CooperativeBehavior::Task> CooperativeBehavior::_supply_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const Life& life) {
    const double now = frame.created_at;
    std::set<int> wanted;
    if (bot.health < 55) wanted.insert(retail::ENTITY::HEALTH_CRATE);
    if (bot.blocks < 12) wanted.insert(retail::ENTITY::BLOCK_CRATE);
    if (ammunition(bot) < 6 || (has_tool(bot, retail::MEDPACK_TOOL) &&
                                stock_of(bot.deployable_stock, retail::MEDPACK_TOOL) <= 0))
        wanted.insert(retail::ENTITY::AMMO_CRATE);
    if (wanted.empty()) return std::nullopt;
    std::vector<const EntitySnapshot*> sources;
    for (std::size_t i = 0; i < frame.entities.size() && i < 96; ++i) {
        const EntitySnapshot& e = frame.entities[i];
        if (!e.alive || !wanted.contains(e.entity_type)) continue;
        if (!(distance(e.position, bot.position) < 32.0)) continue;
        if (life.memory.penalty("resupply", e.position, now) >= 0.7) continue;
        sources.push_back(&e);
    }
    std::stable_sort(sources.begin(), sources.end(), [&](const auto* a, const auto* b) {
        return distance(a->position, bot.position) < distance(b->position, bot.position);
    });
    for (std::size_t i = 0; i < sources.size() && i < 3; ++i) {
        if (!world.has_line_of_sight(bot.eye, sources[i]->position)) continue;
        Task task;
        task.task_id = frame.frame_id * 256 + bot.player_id;
        task.kind = "resupply";
        task.goal = task.lane = sources[i]->position;
        task.started_at = task.progress_at = now;
        task.expires_at = now + 12.0;
        task.score = 0.88;
        task.source_entity_id = sources[i]->entity_id;
        task.starting_supplies = {bot.health, bot.blocks, bot.ammo_clip + bot.ammo_reserve,
                                  total_stock(bot.deployable_stock)};
        task.best_distance = INF;
        return task;
    }
    return std::nullopt;
}

TacticalOrder CooperativeBehavior::_move(const Task& task, const Vector3& goal,
                                         const std::string& role, double radius) const {
    return make_order(task.task_id, role, goal, task.lane, radius);
}

TacticalOrder CooperativeBehavior::_action(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                           Task& task, BotAction action,
                                           std::optional<std::vector<Cell>> cells) {
    const double now = frame.created_at;
    action.request_id = task.task_id * 16 + task.next_action;
    ++task.next_action;
    task.pending = action;
    task.action_cells = std::move(cells);
    task.sent_at = now;
    task.stage = TaskStage::CONFIRM;
    if (task.action_cells && !task.action_cells->empty())
        teams.record_mutation(bot.team, now, static_cast<int>(task.action_cells->size()));
    teams.event("actions_requested", task.task_id, std::string(to_string(action.kind)), now);
    TacticalOrder order =
        make_order(task.task_id, task.kind + "_execute", bot.position, action.position, 1.5, true);
    order.action = action;
    order.urgent = task.kind == "heal";
    return order;
}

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
    life.task.reset();
    life.next_project = now + (success ? 8.0 : 12.0);
    life.next_evaluate = now + 0.6;
}

std::optional<TacticalOrder> CooperativeBehavior::_advance(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
    Life& life, const std::vector<const PlayerSnapshot*>& allies) {
    if (!life.task) return std::nullopt;
    const double now = frame.created_at;
    Task& task = *life.task;
    // 1. Lease.
    if (now >= task.expires_at) {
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
        bool seen = false;
        if (task.action_cells && !task.action_cells->empty()) {
            seen = std::all_of(task.action_cells->begin(), task.action_cells->end(),
                               [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); });
        } else if (task.pending->position) {
            seen = std::any_of(frame.entities.begin(), frame.entities.end(), [&](const auto& e) {
                return e.alive && e.owner_id == bot.player_id &&
                       e.tool_id == task.pending->tool_id &&
                       distance(e.position, *task.pending->position) < 4.0;
            });
        }
        if (!(seen && answered && bot.last_task_accepted)) {
            if (task.kind == "schematic") {
                if (now - task.sent_at > PLACEMENT_CONFIRMATION_SECONDS) {
                    _schematic_step_result(bot, life, false, "confirmation_timeout", now);
                    return std::nullopt;
                }
                TacticalOrder order =
                    make_order(task.task_id, "schematic_confirm", bot.position,
                               task.pending->position, 1.5, true, retail::BLOCK_TOOL);
                // Sending the request again is safe: the runtime runs a request id at most once.
                if (!answered) order.action = *task.pending;
                return order;
            }
            if (now - task.sent_at > CONFIRMATION_SECONDS) {
                _finish(life, now, false, "confirmation_timeout");
                return std::nullopt;
            }
            return make_order(
                task.task_id, task.kind + "_confirm", bot.position, task.lane, 1.5, true,
                task.pending->kind == BotActionKind::PLACE_PREFAB ? task.pending->tool_id : -1);
        }
        // Confirmed.
        task.pending.reset();
        if (task.action_cells)
            task.built_cells.insert(task.built_cells.end(), task.action_cells->begin(),
                                    task.action_cells->end());
        task.progress_at = now;
        teams.event("actions_confirmed", task.task_id, task.kind, now);
        if (task.kind == "schematic") {
            _schematic_step_result(bot, life, true, "placed", now);
            return std::nullopt;
        }
        if (task.kind == "rampart") {
            _finish(life, now, true, "rampart_built");
            life.next_project = now + 2.5;
            return std::nullopt;
        }
        if (task.kind == "heal") {
            task.phase = "use_pack";
        } else if (task.kind == "outpost") {
            task.phase = task.phase == "cover" ? "security" : "occupy";
        } else if (task.kind == "strongpoint" && task.phase == "prepare") {
            task.phase = "security";
        } else {
            task.phase = "occupy";
        }
        task.stage = TaskStage::USE;
    }
    // 4. Schematic tasks.
    if (task.kind == "schematic") return _advance_schematic(frame, bot, life);
    // 5. The step of the kind.
    if (task.kind == "heal") {
        const PlayerSnapshot* patient = task.patient ? find_life(allies, *task.patient) : nullptr;
        if (patient == nullptr) {
            _finish(life, now, false, "patient_unavailable");
            return std::nullopt;
        }
        if (patient->health > task.patient_health) {
            _finish(life, now, true, "patient_healed");
            return std::nullopt;
        }
        patients[*task.patient] = {life.key, now + 3.0};
        if (task.phase != "use_pack") task.goal = patient->position;
        if (task.phase == "use_pack") {
            const bool pack =
                std::any_of(frame.entities.begin(), frame.entities.end(), [&](const auto& e) {
                    return e.alive && e.tool_id == retail::MEDPACK_TOOL && e.team == bot.team &&
                           e.uses_remaining != 0 && distance(e.position, task.goal) < 4.0;
                });
            if (!pack) {
                _finish(life, now, false, "pack_unavailable");
                return std::nullopt;
            }
            if (patient->player_id != bot.player_id) return std::nullopt;
            return _move(task, task.goal, "use_medpack", 1.0);
        }
        if (distance(bot.position, patient->position) > 3.25)
            return _move(task, patient->position, "medic_approach", 2.5);
        const auto support = world.surface(static_cast<int>(std::floor(patient->position.x)),
                                           static_cast<int>(std::floor(patient->position.y)),
                                           patient->position.z, 2, 3);
        if (!support) {
            _finish(life, now, false, "unsupported_patient");
            return std::nullopt;
        }
        task.goal = {support->x + 0.5, support->y + 0.5, static_cast<double>(support->support_z)};
        BotAction deploy;
        deploy.kind = BotActionKind::DEPLOY;
        deploy.tool_id = retail::MEDPACK_TOOL;
        deploy.position = task.goal;
        deploy.face = 4;
        return _action(frame, bot, task, deploy);
    }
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
    if (task.kind == "sabotage") {
        const EntitySnapshot* target = nullptr;
        for (const EntitySnapshot& e : frame.entities)
            if (e.entity_id == task.source_entity_id && e.alive && e.team != bot.team) target = &e;
        if (visible != nullptr || target == nullptr ||
            !world.has_line_of_sight(bot.eye, task.lane)) {
            _finish(life, now, false, "device_contact_lost");
            return std::nullopt;
        }
        for (const PlayerSnapshot* ally : allies)
            if (distance(ally->position, task.lane) < 6.0) {
                _finish(life, now, false, "friendly_near_device");
                return std::nullopt;
            }
        const int weapon = bot.weapon_tool >= 0 ? bot.weapon_tool : bot.tool;
        const double reaction = frame.profile ? frame.profile->reaction_time : 0.3;
        BotAction action;
        if (now - task.started_at < reaction || bot.reloading) {
            // the empty action while the bot reacts or reloads
        } else if (bot.ammo_clip > 0) {
            action.kind = BotActionKind::FIRE;
            action.tool_id = weapon;
            action.position = task.lane;
            action.burst = 3;
            action.burst_pause = 0.3;
        } else if (bot.ammo_reserve > 0) {
            action.kind = BotActionKind::RELOAD;
            action.tool_id = weapon;
        } else {
            _finish(life, now, false, "ammo_exhausted");
            return std::nullopt;
        }
        TacticalOrder order =
            make_order(task.task_id, "sabotage_device", bot.position, task.lane, 1.5, true);
        order.action = action;
        return order;
    }
    if (task.site) return _advance_project(frame, bot, visible, life, allies);
    if (task.kind == "resupply") {
        const std::vector<std::int64_t> now_supplies{bot.health, bot.blocks,
                                                     bot.ammo_clip + bot.ammo_reserve,
                                                     total_stock(bot.deployable_stock)};
        for (std::size_t i = 0; i < now_supplies.size() && i < task.starting_supplies.size(); ++i)
            if (now_supplies[i] > task.starting_supplies[i]) {
                _finish(life, now, true, "supplies_restored");
                return std::nullopt;
            }
        const bool there = std::any_of(
            frame.entities.begin(), frame.entities.end(),
            [&](const auto& e) { return e.alive && e.entity_id == task.source_entity_id; });
        if (!there) {
            _finish(life, now, false, "supply_unavailable");
            return std::nullopt;
        }
        return _move(task, task.goal, "resupply", 1.0);
    }
    return std::nullopt;
}

bool CooperativeBehavior::_site_finished(const Task& task) {
    const SchematicSite* site = sites.find(task.schematic_id);
    return site != nullptr && site->completed_at != 0.0;
}

bool CooperativeBehavior::_schematic_allowed(const PerceptionFrame& frame,
                                             const PlayerSnapshot& bot,
                                             const ModeBotDecision* decision, const Task* task) {
    if (bot.carried_entity_id >= 0 || !has_tool(bot, retail::BLOCK_TOOL) || bot.blocks < 2 ||
        !bot.grounded || bot.wade)
        return false;
    if (sites.site_for(bot.team, bot.player_id, bot.position, true) != nullptr) return true;
    if (decision == nullptr) return false;
    const std::string phase = text::to_lower(frame.mode_phase);
    if (canonical_mode_id(frame.mode_id) == "vip" && (phase.empty() || phase == "active")) {
        if (decision->role == "vip_rally") return true;
        if (decision->role == "vip_guard_formation") {
            for (const ObjectiveSnapshot& o : frame.objectives)
                if (o.kind == "vip" && o.team == bot.team)
                    return distance(o.position, bot.position) <= 24.0;
            return false;
        }
    }
    if (decision->posture == ModeBotPosture::DEFEND && decision->directive != "fortify" &&
        frame.profile && frame.profile->creativity >= 0.45) {
        if (distance(bot.position, decision->position) <= decision->arrival_radius + 3.0)
            return true;
        if (task != nullptr && task->kind == "schematic") {
            const SchematicSite* site = sites.find(task->schematic_id);
            return site != nullptr && site->active() &&
                   distance(site->centre(), decision->position) <= decision->arrival_radius + 8.0;
        }
    }
    return false;
}

SchematicSite* CooperativeBehavior::_start_site(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const std::vector<std::string>& names,
    const Vector3& centre, std::pair<double, double> facing, const std::string& purpose, bool exact,
    bool optional, const std::optional<Vector3>& ring, bool occupant) {
    const double now = frame.created_at;
    if (!sites.can_start(bot.team, now, optional, centre)) return nullptr;
    schematics::SiteSearch search;
    search.exact = exact;
    search.seed = bot.player_id;
    search.reserved = _reserved_cells(bot.team);
    if (occupant) search.occupant_body = bot.position;
    for (std::size_t i = 0; i < frame.players.size() && i < 48; ++i) {
        const PlayerSnapshot& p = frame.players[i];
        if (p.alive && p.spawned && distance(p.position, centre) < 20.0)
            search.bodies.push_back(p.position);
    }
    int kept = 0;
    for (std::size_t i = 0; i < frame.objectives.size() && kept < 16; ++i, ++kept) {
        const ObjectiveSnapshot& o = frame.objectives[i];
        if (o.kind == "vip" || o.kind == "zombie_order" || o.kind == "last_survivor" ||
            o.kind == "zombie_refuge")
            continue;
        double radius = o.kind == "team_anchor" ? 9.0 : 6.5;
        if (ring && distance(o.position, *ring) < 2.0) radius = 3.0;
        search.keep_away.push_back({o.position, radius});
    }
    if (!names.empty()) {
        const auto shift = static_cast<std::size_t>(
            (static_cast<long long>(bot.player_id) + static_cast<long long>(now / 7.0)) %
            static_cast<long long>(names.size()));
        for (std::size_t k = 0; k < names.size() && k < 2; ++k) {
            const std::string& name = names[(shift + k) % names.size()];
            const schematics::SchematicPtr schematic = schematics::get(name);
            if (!schematic || schematic->block_count() > 2 * bot.blocks + 40) continue;
            auto choice =
                schematics::find_schematic_site(solid_fn(), schematic, centre, facing, search);
            if (!choice) continue;
            schematics::CreateOptions options;
            options.optional = optional;
            if (occupant) options.occupant = identity(bot);
            SchematicSite* site =
                sites.create(bot.team, choice->plan, purpose, identity(bot), now, options);
            if (site == nullptr) continue;
            teams.event("schematic_sites_started", site->site_id, site->name(), now);
            return site;
        }
    }
    if (optional) sites.team_ready[bot.team] = std::max(sites.team_ready[bot.team], now + 6.0);
    return nullptr;
}

std::optional<CooperativeBehavior::Task> CooperativeBehavior::_schematic_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const ModeBotDecision* decision, bool critical, const std::optional<Vector3>& lane) {
    const double now = frame.created_at;
    if (!has_tool(bot, retail::BLOCK_TOOL) || bot.blocks < 2) return std::nullopt;
    const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    SchematicSite* site = sites.site_for(bot.team, bot.player_id, bot.position, true);
    double score = 0.92;
    const std::string role = decision != nullptr ? decision->role : "";
    // Toward the watch point, the enemy anchor, the last attacker, or along the orientation.
    auto threat_facing = [&]() -> std::pair<double, double> {
        if (decision != nullptr && decision->watch_position)
            return facing_to(bot.position, *decision->watch_position);
        for (const ObjectiveSnapshot& o : frame.objectives)
            if (o.kind == "team_anchor" && o.team != bot.team)
                return facing_to(bot.position, o.position);
        if (bot.last_damage_source_position)
            return facing_to(bot.position, *bot.last_damage_source_position);
        if (bot.orientation.x == 0.0 && bot.orientation.y == 0.0) return {1.0, 0.0};
        return {bot.orientation.x, bot.orientation.y};
    };
    if (site == nullptr && canonical_mode_id(frame.mode_id) == "vip" &&
        (role == "vip_rally" || role == "vip_guard_formation")) {
        SchematicSite* shelter = nullptr;
        for (SchematicSite* active : sites.active_sites(bot.team))
            if (active->purpose == "vip_shelter") {
                shelter = active;
                break;
            }
        if (role == "vip_rally") {
            const bool calm = bot.last_damage_at <= 0.0 || now - bot.last_damage_at > 6.0;
            bool can_shelter = true;
            for (const ObjectiveSnapshot& o : frame.objectives)
                if (o.kind == "team_anchor" && distance(o.position, bot.position) < 9.0)
                    can_shelter = false;
            const bool company = std::any_of(
                frame.players.begin(), frame.players.end(), [&](const PlayerSnapshot& p) {
                    return p.player_id != bot.player_id && p.alive && p.spawned &&
                           p.team == bot.team && distance(p.position, bot.position) <= 14.0;
                });
            if (shelter == nullptr && calm && bot.blocks >= 12 && can_shelter && company) {
                shelter = _start_site(frame, bot, {"vip_shelter"}, bot.position, threat_facing(),
                                      "vip_shelter", true, false, std::nullopt, true);
            }
            site = shelter != nullptr && distance(shelter->centre(), bot.position) <= 6.0 ? shelter
                                                                                          : nullptr;
        } else {
            site = shelter;
            if (site == nullptr) {
                const SchematicSite* done = nullptr;
                int barriers = 0;
                for (const auto& [id, other] : sites.sites) {
                    if (other.team != bot.team) continue;
                    if (other.purpose == "vip_barrier") ++barriers;
                    if (done == nullptr && other.purpose == "vip_shelter" &&
                        other.completed_at != 0.0)
                        done = &other;
                }
                if (done != nullptr && barriers < 2 &&
                    distance(done->centre(), bot.position) <= 16.0) {
                    const auto [fx, fy] = done->plan.placement.forward();
                    const int barrier_side = barriers == 0 ? 1 : -1;
                    const Vector3 c = done->centre();
                    const Vector3 centre{c.x + 5 * fx - 3 * barrier_side * fy,
                                         c.y + 5 * fy + 3 * barrier_side * fx, c.z};
                    site = _start_site(frame, bot, {"sandbag_wall", "corner_cover"}, centre,
                                       {static_cast<double>(fx), static_cast<double>(fy)},
                                       "vip_barrier", false, false, std::nullopt);
                }
            }
        }
        score = 0.95;
    }
    if (site == nullptr && decision != nullptr && critical &&
        decision->posture == ModeBotPosture::DEFEND) {
        site = sites.site_for(bot.team, bot.player_id, bot.position);
        if (site == nullptr && creativity >= 0.45 && bot.blocks >= 20) {
            const std::pair<double, double> facing = threat_facing();
            const ObjectiveSnapshot* objective = nullptr;
            for (const ObjectiveSnapshot& o : frame.objectives)
                if (o.team == bot.team &&
                    (o.kind == "oc_target" || o.kind == "mh_hill" || o.kind == "ctf_intel" ||
                     o.kind == "tc_territory") &&
                    distance(o.position, decision->position) < 4.0) {
                    objective = &o;
                    break;
                }
            if (objective != nullptr &&
                (bot.player_id + static_cast<long long>(now / 30.0)) % 2 == 0)
                site = _start_site(frame, bot, {"objective_ring"}, objective->position, facing,
                                   "objective", true, true, objective->position);
            if (site == nullptr) {
                const Vector3 ahead{bot.position.x + 3.0 * facing.first,
                                    bot.position.y + 3.0 * facing.second, bot.position.z};
                site = _start_site(
                    frame, bot, {"sandbag_wall", "cover_wall", "corner_cover", "pillbox", "bunker"},
                    ahead, facing, "defend", false, true, std::nullopt);
            }
        }
        score = 0.9;
    }
    if (site == nullptr && !critical) {
        if (teamwork >= 0.4) {
            site = sites.site_for(bot.team, bot.player_id, bot.position);
            score = 0.78 + 0.1 * teamwork;
        }
        const bool holding = decision == nullptr || distance(bot.position, decision->position) <=
                                                        decision->arrival_radius + 4.0;
        const bool threat = life.memory.contact(bot.position, now).has_value() ||
                            (bot.last_damage_at > 0.0 && now - bot.last_damage_at < 30.0);
        if (site == nullptr && lane && creativity > 0.55 && bot.blocks >= 30 && holding && threat &&
            sites.optional_started(bot.team) < 6 && frame.local_safety_complete &&
            life.memory.pressure < 0.1 &&
            cooperative_mix({bot.player_id, static_cast<long long>(now / 20.0)}) < 0.3) {
            const auto facing = facing_to(bot.position, *lane);
            const bool sniper =
                has_tool(bot, retail::SNIPER_TOOL) || has_tool(bot, retail::SNIPER2_TOOL);
            const Vector3 ahead{bot.position.x + 3.0 * facing.first,
                                bot.position.y + 3.0 * facing.second, bot.position.z};
            if (!_near_objective(frame, ahead, 10.0)) {
                const std::vector<std::string> names =
                    sniper ? std::vector<std::string>{"sniper_nest", "watchtower"}
                           : std::vector<std::string>{"cover_wall", "sandbag_wall", "small_hut",
                                                      "corner_cover"};
                site = _start_site(frame, bot, names, ahead, facing, sniper ? "overwatch" : "cover",
                                   false, true, std::nullopt);
            }
            score = 0.9;
        }
    }
    if (site == nullptr || !site->active()) return std::nullopt;
    Task task;
    task.task_id = frame.frame_id * 256 + bot.player_id;
    task.kind = "schematic";
    task.goal = site->centre();
    task.lane = lane ? *lane : ahead_of(*site, 10.0, bot.eye.z);
    task.started_at = task.progress_at = now;
    task.expires_at = now + 30.0;
    task.score = score;
    task.schematic_id = site->site_id;
    task.best_distance = INF;
    site->builders[identity(bot)] = now;
    return task;
}

TacticalOrder CooperativeBehavior::_schematic_hold(const PlayerSnapshot& bot, const Task& task,
                                                   const SchematicSite& site) const {
    const Vector3 look = ahead_of(site, 6.0, bot.eye.z);
    const auto& placement = site.plan.placement;
    if (site.occupant && *site.occupant == identity(bot) && placement.occupant) {
        const Vector3 spot{(*placement.occupant)[0], (*placement.occupant)[1],
                           (*placement.occupant)[2]};
        const auto interior = schematics::interior_columns(placement);
        const schematics::Column column{static_cast<int>(std::floor(bot.position.x)),
                                        static_cast<int>(std::floor(bot.position.y))};
        if (!interior.contains(column) && distance(bot.position, spot) > 0.8) {
            return make_order(task.task_id, "schematic_occupy", spot, look, 0.5);
        }
    }
    return make_order(task.task_id, "schematic_wait", bot.position, look, 1.5, true,
                      retail::BLOCK_TOOL);
}

std::optional<TacticalOrder> CooperativeBehavior::_advance_schematic(const PerceptionFrame& frame,
                                                                     const PlayerSnapshot& bot,
                                                                     Life& life) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const Identity me = life.key;
    SchematicSite* site = sites.find(task.schematic_id);
    // 1. Gone or abandoned.
    if (site == nullptr || !site->abandoned.empty()) {
        _finish(life, now, false, site == nullptr ? "site_missing" : "site_" + site->abandoned);
        return std::nullopt;
    }
    // 2. Completed: the first builder of an overwatch post climbs to it and holds it a while.
    const auto& placement = site->plan.placement;
    if (site->completed_at != 0.0 && site->purpose == "overwatch" && placement.occupant &&
        (!site->occupant || *site->occupant == me) && now - site->completed_at < 25.0) {
        if (!site->occupant) {
            site->occupant = me;
            task.best_distance = INF;
            task.progress_at = now;
        }
        const Vector3 spot{(*placement.occupant)[0], (*placement.occupant)[1],
                           (*placement.occupant)[2]};
        if (distance(bot.position, spot) <= 0.9) {
            task.progress_at = now;
            return make_order(task.task_id, "schematic_overwatch", spot, task.lane, 1.5, true);
        }
        const schematics::SolidFn solid = solid_fn();
        double measure = distance(bot.position, spot) + 50.0;
        Vector3 goal = spot;
        const auto from = schematics::node_for_position(solid, bot.position);
        const auto to = schematics::node_for_position(solid, spot);
        if (from && to && site->region) {
            const auto path = schematics::walk_path(solid, *site->region, *from, *to);
            if (!path.empty()) {
                measure = static_cast<double>(path.size());
                const int ground = placement.ground_z();
                std::size_t next = 0;
                auto above = std::find_if(path.begin(), path.end(),
                                          [&](const schematics::Node& n) { return n[2] < ground; });
                const auto above_index = static_cast<std::size_t>(above - path.begin());
                if ((*from)[2] >= ground && above != path.end() && above_index >= 1) {
                    next = above_index - 1;
                    if (path[next][0] == (*from)[0] && path[next][1] == (*from)[1])
                        next = above_index;
                } else if (path.size() >= 2 && path[1][2] == path[0][2] &&
                           path[0][2] == (*from)[2]) {
                    next = 1;
                }
                goal = schematics::node_position(path[next]);
            }
        }
        if (measure < task.best_distance - 0.5) {
            task.best_distance = measure;
            task.progress_at = now;
        }
        if (now - task.progress_at > 14.0) {
            _finish(life, now, false, "occupy_stalled");
            return std::nullopt;
        }
        life.climb_order = make_order(task.task_id, "schematic_climb", goal, task.lane, 0.4);
        return life.climb_order;
    }
    if (site->completed_at != 0.0) {
        _finish(life, now, true, "schematic_complete");
        life.next_project = now + 4.0;
        return std::nullopt;
    }
    // 3. Register; drop a claimed step that has nothing left.
    site->builders[me] = now;
    const schematics::SolidFn solid = solid_fn();
    if (task.step_index >= 0) {
        const auto& step = site->plan.steps[static_cast<std::size_t>(task.step_index)];
        if (site->done.contains(task.step_index) ||
            schematics::step_remaining(solid, step).empty()) {
            sites.release(*site, task.step_index, me);
            task.step_index = -1;
            task.stand.reset();
        }
    }
    // 4. Claim a step.
    if (task.step_index < 0) {
        if (now < task.ready_at) return _schematic_hold(bot, task, *site);
        std::vector<Vector3> others;
        for (std::size_t i = 0; i < frame.players.size() && i < 48; ++i) {
            const PlayerSnapshot& p = frame.players[i];
            if (p.alive && p.spawned && p.player_id != bot.player_id &&
                distance(p.position, site->centre()) < 24.0)
                others.push_back(p.position);
        }
        const bool occupant = site->occupant && *site->occupant == me;
        auto claimed = sites.claim(*site, me, bot.position, solid, now, others, occupant,
                                   static_cast<int>(bot.player_id * 31 + task.next_action));
        if (!claimed) {
            if (task.waiting_since == 0.0) task.waiting_since = now;
            if (now - task.waiting_since > (occupant ? 12.0 : 6.0)) {
                _finish(life, now, false, "no_open_step");
                life.next_project = now + 5.0;
                return std::nullopt;
            }
            return _schematic_hold(bot, task, *site);
        }
        task.waiting_since = 0.0;
        task.step_index = claimed->step.index;
        task.stand = schematics::node_position(claimed->stand);
        task.best_distance = INF;
        task.progress_at = now;
        task.expires_at = std::max(task.expires_at, now + 20.0);
    }
    const schematics::BuildStep& step = site->plan.steps[static_cast<std::size_t>(task.step_index)];
    // 5. Approach.
    const Vector3 stand = *task.stand;
    const double flat = horizontal(bot.position, stand);
    const double dist = distance(bot.position, stand);
    if (dist < task.best_distance - 0.3) {
        task.best_distance = dist;
        task.progress_at = now;
    }
    const std::vector<Cell> left = schematics::step_remaining(solid, step);
    const bool near = flat <= 0.75 && std::abs(bot.position.z - stand.z) <= 0.7;
    const std::set<Cell> own(step.cells.begin(), step.cells.end());
    const Vector3 start_centre = schematics::cell_centre(step.start());
    const bool usable =
        near && !body_in(bot.position, left) &&
        distance(bot.eye, start_centre) <= schematics::PLAN_REACH + 0.75 &&
        distance(bot.eye, schematics::cell_centre(step.end())) <= schematics::PLAN_REACH + 0.75 &&
        schematics::ray_clear(solid, bot.eye, step.start(), &own);
    if (!usable) {
        if (near && now - task.progress_at > 3.0) {
            _schematic_step_result(bot, life, false, "stand_blocked", now);
            return std::nullopt;
        }
        if (now - task.progress_at > 8.0) {
            _schematic_step_result(bot, life, false, "approach_stalled", now);
            return std::nullopt;
        }
        life.climb_order = make_order(task.task_id, "schematic_approach", stand, start_centre,
                                      flat <= 0.6 ? 0.3 : 0.35);
        return life.climb_order;
    }
    // 7. Build.
    sites.extend_claim(*site, task.step_index, me, now);
    const double reaction = frame.profile ? frame.profile->reaction_time : 0.3;
    if (bot.tool != retail::BLOCK_TOOL && !(task.ready_at > now - 3.0))
        task.ready_at = now + 0.22 + 0.3 * reaction +
                        0.25 * cooperative_mix({bot.player_id, task.next_action, 7});
    if (now < task.ready_at) {
        return make_order(task.task_id, "schematic_ready", bot.position, start_centre, 1.5, true,
                          retail::BLOCK_TOOL);
    }
    // 8. Budget.
    if (!teams.allow_mutation(bot.team, now, static_cast<int>(left.size()))) {
        return make_order(task.task_id, "schematic_budget_wait", bot.position, start_centre, 1.5,
                          true, retail::BLOCK_TOOL);
    }
    // 9. Request the placement.
    const Vector3 aim{step.start()[0] + 0.49, step.start()[1] + 0.49, step.start()[2] + 0.49};
    BotAction action;
    action.tool_id = retail::BLOCK_TOOL;
    action.position = aim;
    action.argument = palette_argument(step.color);
    if (step.is_line()) {
        action.kind = BotActionKind::BUILD_LINE;
        action.end_position =
            Vector3{step.end()[0] + 0.49, step.end()[1] + 0.49, step.end()[2] + 0.49};
    } else {
        action.kind = BotActionKind::BUILD;
    }
    TacticalOrder order = _action(frame, bot, task, action, left);
    order.role = "schematic_execute";
    order.urgent = false;
    return order;
}

void CooperativeBehavior::_schematic_step_result(const PlayerSnapshot& bot, Life& life,
                                                 bool success, const std::string& reason,
                                                 double now) {
    Task& task = *life.task;
    const int placed = task.action_cells ? static_cast<int>(task.action_cells->size()) : 0;
    SchematicSite* site = sites.find(task.schematic_id);
    if (site != nullptr && task.step_index >= 0) {
        if (success) {
            sites.step_built(*site, task.step_index, life.key, placed, now);
        } else {
            sites.step_failed(*site, task.step_index, life.key, reason, now);
        }
    }
    teams.event(success ? "schematic_steps_built" : "schematic_steps_failed", task.task_id, reason,
                now);
    task.pending.reset();
    task.action_cells.reset();
    task.step_index = -1;
    task.stand.reset();
    task.stage = TaskStage::APPROACH;
    task.progress_at = now;
    task.expires_at = std::max(task.expires_at, now + 25.0);
    const double j = cooperative_mix(
        {bot.player_id, task.next_action, static_cast<long long>(std::floor(now * 10.0))});
    task.ready_at = success ? now + 0.18 + 0.3 * j : now + 0.8 + 0.4 * j;
    if (!success) {
        task.remaining_cells = std::max(0, task.remaining_cells) + 1;
        if (task.remaining_cells >= 3) {
            _finish(life, now, false, "schematic_" + reason);
            life.next_project = now + 6.0;
        }
    }
}

bool CooperativeBehavior::_reached_landing(const PlayerSnapshot& bot, const Vector3& landing) {
    return bot.grounded && !bot.wade && std::floor(bot.position.x) == std::floor(landing.x) &&
           std::floor(bot.position.y) == std::floor(landing.y) &&
           std::abs(bot.position.z - landing.z) < 1.0;
}

std::optional<CooperativeBehavior::Task> CooperativeBehavior::_sabotage_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const Life& life) {
    const double now = frame.created_at;
    const int weapon = bot.weapon_tool >= 0 ? bot.weapon_tool : bot.tool;
    if (bot.ammo_clip + bot.ammo_reserve <= 0 || !has_tool(bot, weapon)) return std::nullopt;
    std::vector<const EntitySnapshot*> targets;
    for (std::size_t i = 0; i < frame.entities.size() && i < 96; ++i) {
        const EntitySnapshot& e = frame.entities[i];
        if (!e.alive || e.team < 0 || e.team == bot.team) continue;
        if (e.tool_id != retail::ROCKET_TURRET_TOOL && e.tool_id != retail::RADAR_STATION_TOOL)
            continue;
        if (distance(e.position, bot.eye) < 40.0) targets.push_back(&e);
    }
    std::stable_sort(targets.begin(), targets.end(), [&](const auto* a, const auto* b) {
        return distance(a->position, bot.eye) < distance(b->position, bot.eye);
    });
    for (std::size_t i = 0; i < targets.size() && i < 3; ++i) {
        const EntitySnapshot& device = *targets[i];
        if (!device.hit_position || device.hit_radius <= 0.0) continue;
        std::optional<Vector3> aim;
        for (const Vector3& point :
             {*device.hit_position, Vector3{device.hit_position->x, device.hit_position->y,
                                            device.hit_position->z - 0.65 * device.hit_radius}})
            if (world.has_line_of_sight(bot.eye, point)) {
                aim = point;
                break;
            }
        if (!aim) continue;
        bool friendly = distance(bot.position, device.position) < 6.0;
        for (const PlayerSnapshot& p : frame.players)
            if (p.alive && p.spawned && p.team == bot.team &&
                distance(p.position, device.position) < 6.0)
                friendly = true;
        if (friendly || life.memory.penalty("sabotage", *aim, now) >= 0.7) continue;
        const double aggression = frame.profile ? frame.profile->aggression : 0.5;
        Task task;
        task.task_id = frame.frame_id * 256 + bot.player_id;
        task.kind = "sabotage";
        task.goal = bot.position;
        task.lane = *aim;
        task.started_at = task.progress_at = now;
        task.expires_at = now + 6.0;
        task.score = 0.7 + 0.15 * aggression;
        task.source_entity_id = device.entity_id;
        task.best_distance = INF;
        return task;
    }
    return std::nullopt;
}

std::optional<CooperativeBehavior::Task> CooperativeBehavior::_project_candidate(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const Life& life, const Vector3& lane,
    bool fortifying, const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    Positions friends;
    for (const PlayerSnapshot* ally : allies)
        if (ally->player_id != bot.player_id) friends.push_back(ally->position);
    const std::set<Cell> reserved = _reserved_cells(bot.team);
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
    const double caution = frame.profile ? frame.profile->caution : 0.5;
    std::optional<ProjectSite> site;
    std::string kind;
    if (fortifying && has_tool(bot, retail::BLOCK_TOOL)) {
        for (const ObjectiveSnapshot& o : frame.objectives) {
            if (o.kind != "zombie_refuge" || (o.team >= 0 && o.team != bot.team) ||
                distance(o.position, bot.position) > 14.0)
                continue;
            site = find_rampart_segment(world, bot, o.position, friends, reserved);
            kind = "rampart";
            break;
        }
    }
    if (!site) {
        if ((has_tool(bot, retail::SNIPER_TOOL) || has_tool(bot, retail::SNIPER2_TOOL)) &&
            distance(bot.position, lane) > 18.0) {
            site = find_sniper_outpost(world, bot, lane, friends, reserved);
            kind = "outpost";
        } else if (has_tool(bot, retail::SUPERSPADE_TOOL)) {
            site = find_bridge_project(world, bot, lane, reserved);
            kind = "bridge";
            if (!site) {
                site = find_breach_project(world, bot, lane, reserved);
                kind = "breach";
            }
        } else if (bot.blocks >= 6 && (creativity > 0.35 || fortifying)) {
            site = find_prefab_cover(world, bot, lane, nullptr, false, friends, reserved);
            kind = has_tool(bot, retail::ROCKET_TURRET_TOOL) ? "strongpoint" : "cover";
        }
    }
    if (!site) return std::nullopt;
    if (kind != "rampart" && _near_objective(frame, site->position, 10.0)) return std::nullopt;
    const double penalty = life.memory.penalty(kind, site->position, now);
    const double score =
        (kind == "rampart" ? 0.8 + 0.1 * teamwork : 0.66 + 0.18 * creativity + 0.08 * teamwork) -
        penalty;
    if (!(score > 0.35)) return std::nullopt;
    Task task;
    task.task_id = frame.frame_id * 256 + bot.player_id;
    task.kind = kind;
    task.goal = site->approach;
    task.lane = lane;
    task.started_at = task.progress_at = now;
    task.expires_at = now + (kind == "outpost" ? 24.0 + 48.0 * caution : 25.0);
    task.score = score;
    task.site = std::move(site);
    task.best_distance = INF;
    return task;
}

std::optional<TacticalOrder> CooperativeBehavior::_prefab(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& bot, Life& life,
                                                          const ProjectSite& site) {
    const double now = frame.created_at;
    if (!teams.allow_mutation(bot.team, now, static_cast<int>(site.cells.size()))) {
        _finish(life, now, false, "construction_budget");
        return std::nullopt;
    }
    BotAction action;
    action.kind = BotActionKind::PLACE_PREFAB;
    action.tool_id = retail::PREFAB_TOOL;
    action.position = site.position;
    action.argument = site.prefab_name;
    action.yaw = site.yaw;
    return _action(frame, bot, *life.task, action, site.cells);
}

std::optional<TacticalOrder> CooperativeBehavior::_advance_project(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
    Life& life, const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const ProjectSite& site = *task.site;
    auto solid = [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); };
    auto fail = [&](const std::string& reason) -> std::optional<TacticalOrder> {
        _finish(life, now, false, reason);
        return std::nullopt;
    };
    // 1. Terrain that changed under the project.
    if (!std::all_of(site.support_cells.begin(), site.support_cells.end(), solid))
        return fail("support_changed");
    if (!std::all_of(task.built_cells.begin(), task.built_cells.end(), solid))
        return fail("construction_destroyed");
    auto near_other_ally = [&](const Vector3& point) {
        return std::any_of(allies.begin(), allies.end(), [&](const PlayerSnapshot* a) {
            return a->player_id != bot.player_id && distance(a->position, point) < 6.0;
        });
    };
    // 2. Mine approach.
    if (task.phase == "mine_approach" && task.mine_site) {
        const ProjectSite mine = *task.mine_site;
        const bool stocked = stock_of(bot.deployable_stock, retail::LANDMINE_TOOL) > 0;
        const bool firm = std::all_of(mine.support_cells.begin(), mine.support_cells.end(), solid);
        if (!stocked || !firm || near_other_ally(mine.position)) {
            task.phase = "occupy";
            task.mine_site.reset();
            return _move(task, site.approach, "outpost_return", 1.25);
        }
        if (distance(bot.position, mine.approach) > 1.5)
            return _move(task, mine.approach, "secure_outpost_approach", 1.0);
        BotAction deploy;
        deploy.kind = BotActionKind::DEPLOY;
        deploy.tool_id = retail::LANDMINE_TOOL;
        deploy.position = mine.position;
        return _action(frame, bot, task, deploy, mine.cells);
    }
    // 3. Progress toward the destination.
    const bool crossing = task.kind == "breach" || task.kind == "bridge";
    const Vector3 destination = crossing && site.landing ? *site.landing : site.approach;
    const double to_destination = distance(bot.position, destination);
    if (to_destination < task.best_distance - 0.5) {
        task.best_distance = to_destination;
        task.progress_at = now;
    }
    auto project = teams.projects.find(task.task_id);
    auto open_route = [&] {
        task.stage = TaskStage::USE;
        if (project != teams.projects.end() && site.landing) {
            project->second.stage = TaskStage::USE;
            project->second.position = *site.landing;
        }
    };
    // 4. Breach.
    if (task.kind == "breach") {
        const int left =
            static_cast<int>(std::count_if(site.cells.begin(), site.cells.end(), solid));
        if (task.remaining_cells < 0 || left < task.remaining_cells) {
            task.remaining_cells = left;
            task.progress_at = now;
        }
        if (left == 0) {
            open_route();
            if (site.landing && _reached_landing(bot, *site.landing)) {
                _finish(life, now, true, "breach_used");
                return std::nullopt;
            }
        }
        if (now - task.progress_at > 8.0) return fail("no_excavation_progress");
        return _move(task, destination, "squad_breach", 0.35);
    }
    // 5. Crossing a finished bridge.
    if (task.kind == "bridge" && task.phase == "occupy") {
        open_route();
        if (site.landing && _reached_landing(bot, *site.landing)) {
            _finish(life, now, true, "bridge_used");
            return std::nullopt;
        }
        if (now - task.progress_at > 8.0) return fail("crossing_stalled");
        return _move(task, destination, "cross_bridge", 0.35);
    }
    BotAction line;
    line.kind = BotActionKind::BUILD_LINE;
    line.tool_id = retail::BLOCK_TOOL;
    if (!site.cells.empty()) {
        line.position = Vector3{static_cast<double>(site.cells.front()[0]),
                                static_cast<double>(site.cells.front()[1]),
                                static_cast<double>(site.cells.front()[2])};
        line.end_position = Vector3{static_cast<double>(site.cells.back()[0]),
                                    static_cast<double>(site.cells.back()[1]),
                                    static_cast<double>(site.cells.back()[2])};
    }
    // 6. Rampart.
    if (task.kind == "rampart") {
        if (std::any_of(site.cells.begin(), site.cells.end(), solid)) {
            _finish(life, now, false, "run_changed");
            life.next_project = now + 1.0;
            return std::nullopt;
        }
        if (distance(bot.position, site.approach) > 1.25) {
            if (now - task.progress_at > 8.0) return fail("approach_stalled");
            return _move(task, site.approach, "rampart_approach", 1.0);
        }
        if (!teams.allow_mutation(bot.team, now, static_cast<int>(site.cells.size())))
            return fail("construction_budget");
        return _action(frame, bot, task, line, site.cells);
    }
    // 7. Bridge: built from where the bot stands.
    if (task.kind == "bridge" && task.phase == "prepare") {
        if (!teams.allow_mutation(bot.team, now, static_cast<int>(site.cells.size())))
            return fail("construction_budget");
        return _action(frame, bot, task, line, site.cells);
    }
    if (task.phase == "prepare" || task.phase == "cover" || task.phase == "security" ||
        task.phase == "deploy_security") {
        // 8. Approach.
        if (distance(bot.position, site.approach) > 1.5) {
            if (now - task.progress_at > 8.0) return fail("approach_stalled");
            return _move(task, site.approach, task.kind + "_approach", 1.25);
        }
        // 9. At the approach.
        Positions friends;
        for (const PlayerSnapshot* ally : allies)
            if (ally->player_id != bot.player_id) friends.push_back(ally->position);
        const std::set<Cell> reserved = _reserved_cells(bot.team, task.task_id);
        if (task.kind == "outpost" && task.phase == "prepare") {
            if (auto rear =
                    find_prefab_cover(world, bot, task.lane, nullptr, true, friends, reserved)) {
                task.phase = "cover";
                return _prefab(frame, bot, life, *rear);
            }
            task.phase = "security";
        }
        if (task.phase == "security") {
            if (has_tool(bot, retail::LANDMINE_TOOL)) {
                auto mine = find_mine_approach(world, bot, task.lane, friends, reserved);
                if (mine && !_near_objective(frame, mine->position, 12.0)) {
                    task.mine_site = std::move(mine);
                    task.phase = "mine_approach";
                    if (distance(bot.position, task.mine_site->approach) > 1.5)
                        return _move(task, task.mine_site->approach, "secure_outpost_approach",
                                     1.0);
                    BotAction deploy;
                    deploy.kind = BotActionKind::DEPLOY;
                    deploy.tool_id = retail::LANDMINE_TOOL;
                    deploy.position = task.mine_site->position;
                    return _action(frame, bot, task, deploy);
                }
            } else {
                const int device = task.kind == "strongpoint" ? retail::ROCKET_TURRET_TOOL
                                                              : retail::RADAR_STATION_TOOL;
                const auto support = world.surface(static_cast<int>(std::floor(bot.position.x)),
                                                   static_cast<int>(std::floor(bot.position.y)),
                                                   bot.position.z, 1, 3);
                const bool nearby = std::any_of(
                    frame.entities.begin(), frame.entities.end(), [&](const EntitySnapshot& e) {
                        return e.alive && e.tool_id == device && e.team == bot.team &&
                               distance(e.position, bot.position) < 15.0;
                    });
                if (stock_of(bot.deployable_stock, device) > 0 && support && !nearby) {
                    task.phase = "deploy_security";
                    BotAction deploy;
                    deploy.kind = BotActionKind::DEPLOY;
                    deploy.tool_id = device;
                    deploy.position = Vector3{support->x + 0.5, support->y + 0.5,
                                              static_cast<double>(support->support_z)};
                    deploy.yaw =
                        std::atan2(task.lane.y - bot.position.y, task.lane.x - bot.position.x);
                    return _action(frame, bot, task, deploy);
                }
            }
            if (task.phase == "security") task.phase = "occupy";
        }
        if ((task.kind == "cover" || task.kind == "strongpoint") && task.phase == "prepare")
            return _prefab(frame, bot, life, site);
        if (task.kind == "mischief" && task.phase == "prepare") {
            BotAction block;
            block.kind = BotActionKind::BUILD;
            block.tool_id = retail::BLOCK_TOOL;
            block.position = site.position;
            return _action(frame, bot, task, block, site.cells);
        }
    }
    // 10. Hold.
    task.stage = TaskStage::USE;
    if (task.kind == "mischief") {
        _finish(life, now, true, "decoration_added");
        return std::nullopt;
    }
    if (visible != nullptr) {
        task.lane = visible->eye;
        task.progress_at = now;
    }
    const double caution = frame.profile ? frame.profile->caution : 0.5;
    if (task.kind == "outpost" && now - task.progress_at > 8.0 + 12.0 * caution) {
        _finish(life, now, true, "quiet_lane_relocate");
        return std::nullopt;
    }
    if (task.kind != "outpost" && now - task.progress_at > 5.0) {
        _finish(life, now, true, "cover_used");
        return std::nullopt;
    }
    return make_order(task.task_id, task.kind + "_watch", site.approach, task.lane, 1.5, true);
}

std::optional<TacticalOrder> CooperativeBehavior::_vip_shelter_hold(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const ModeBotDecision* decision) {
    if (decision == nullptr || decision->role != "vip_rally") return {};
    for (const auto& [id, site] : sites.sites) {
        const auto& placement = site.plan.placement;
        if (site.team != bot.team || site.purpose != "vip_shelter" || site.completed_at == 0.0 ||
            !placement.occupant)
            continue;
        const Vector3 spot{(*placement.occupant)[0], (*placement.occupant)[1],
                           (*placement.occupant)[2]};
        if (distance(spot, bot.position) > 4.0) continue;
        int standing = 0;
        for (const auto& [cell, token] : placement.cells)
            if (world.solid(cell[0], cell[1], cell[2])) ++standing;
        if (standing < 0.7 * static_cast<double>(placement.cells.size())) return {};
        std::optional<Vector3> look = decision->watch_position;
        if (!look)
            for (const ObjectiveSnapshot& o : frame.objectives)
                if (o.kind == "team_anchor" && o.team != bot.team) {
                    look = o.position;
                    break;
                }
        if (!look) {
            const auto [fx, fy] = placement.forward();
            look = Vector3{spot.x + 8.0 * fx, spot.y + 8.0 * fy, bot.eye.z};
        }
        look->z = bot.eye.z;
        const schematics::Column column{static_cast<int>(std::floor(bot.position.x)),
                                        static_cast<int>(std::floor(bot.position.y))};
        return make_order(0, "vip_sheltered", spot, look, 0.6,
                          schematics::interior_columns(placement).contains(column) ||
                              horizontal(bot.position, spot) < 0.8);
    }
    return {};
}

std::optional<TacticalOrder> CooperativeBehavior::_support_project(const PerceptionFrame& frame,
                                                                   const PlayerSnapshot& bot,
                                                                   const PlayerSnapshot* visible) {
    const double now = frame.created_at;
    if (visible != nullptr || (frame.profile && frame.profile->teamwork < 0.4)) return {};
    auto found = lives.find({bot.player_id, bot.generation});
    if (found == lives.end()) return {};
    const Identity me = found->second.key;
    const int side = bot.player_id % 2 != 0 ? 1 : -1;
    std::vector<std::int64_t> order;
    for (const auto& [id, project] : teams.projects) order.push_back(id);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return distance(teams.projects.at(a).position, bot.position) <
               distance(teams.projects.at(b).position, bot.position);
    });
    for (const std::int64_t id : order) {
        auto it = teams.projects.find(id);
        if (it == teams.projects.end()) continue;
        TeamProject& project = it->second;
        const bool route = project.stage == TaskStage::USE &&
                           (project.kind == "breach" || project.kind == "bridge");
        if (route) {
            const auto solid = [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); };
            const bool broken =
                project.kind == "bridge"
                    ? !std::all_of(project.cells.begin(), project.cells.end(), solid)
                    : std::any_of(project.cells.begin(), project.cells.end(), solid);
            if (broken) {
                teams.event("projects_invalidated", id, "route_changed", now);
                teams.projects.erase(it);
                continue;
            }
        }
        if (project.team != bot.team || project.owner == me) continue;
        if (std::find(project.used_by.begin(), project.used_by.end(), me) != project.used_by.end())
            continue;
        if (distance(project.position, bot.position) > 24.0) continue;
        if (project.participants.size() >= 3 && !project.participants.contains(me)) continue;
        const bool elsewhere =
            std::any_of(teams.projects.begin(), teams.projects.end(), [&](const auto& other) {
                return other.first != id && other.second.participants.contains(me);
            });
        if (elsewhere) continue;
        project.participants[me] = now + 2.0;
        TacticalOrder result;
        result.task_id = id;
        result.look = project.lane;
        if (route) {
            if (_reached_landing(bot, project.position)) {
                project.participants.erase(me);
                project.used_by.push_back(me);
                teams.event("routes_used_by_partner", id, project.kind, now);
                return {};
            }
            result.role = "squad_advance";
            result.goal = project.position;
            result.arrival_radius = 0.35;
            return result;
        }
        const double dx = project.lane.x - project.position.x;
        const double dy = project.lane.y - project.position.y;
        const double length = std::max(1.0, std::hypot(dx, dy));
        const Vector3 cover{project.position.x - 4.0 * dx / length - 3.0 * side * dy / length,
                            project.position.y - 4.0 * dy / length + 3.0 * side * dx / length,
                            project.position.z};
        result.role = "cover_teammate";
        result.goal = cover;
        result.arrival_radius = 2.0;
        result.hold = distance(bot.position, cover) < 2.0;
        return result;
    }
    return {};
}

std::optional<TacticalOrder> CooperativeBehavior::_partner_order(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const std::vector<const PlayerSnapshot*>& allies, const PlayerSnapshot* visible) {
    const double now = frame.created_at;
    const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
    if (visible != nullptr || life.task || teamwork < 0.4) return {};
    const PlayerSnapshot* partner = life.partner ? find_life(allies, *life.partner) : nullptr;
    if (life.partner &&
        (partner == nullptr || now > life.partner_until || now - life.partner_progress_at > 7.0)) {
        life.partner.reset();
        life.partner_anchor.reset();
        life.partner_holding = false;
        life.next_partner_at = now + 10.0;
        partner = nullptr;
    }
    auto followers = [&](const Identity& leader) {
        int count = 0;
        for (const auto& [key, other] : lives)
            if (other.partner && *other.partner == leader && other.partner_until >= now) ++count;
        return count;
    };
    if (!life.partner) {
        if (now < life.next_partner_at) return {};
        if (followers(life.key) > 0) return {};
    }
    if (partner == nullptr || now > life.partner_until ||
        distance(partner->position, bot.position) > 24.0) {
        const bool medic = has_tool(bot, retail::MEDPACK_TOOL);
        const PlayerSnapshot* chosen = nullptr;
        double chosen_distance = INF;
        for (const PlayerSnapshot* ally : allies) {
            if (ally->player_id == bot.player_id) continue;
            const double d = distance(ally->position, bot.position);
            if (!(d < 18.0)) continue;
            if (ally->is_bot) {
                if (ally->player_id >= bot.player_id) continue;
                if (!medic || !has_tool(*ally, retail::MEDPACK_TOOL)) continue;
            }
            auto record = lives.find({ally->player_id, ally->generation});
            if (record != lives.end() && record->second.partner) continue;
            const int limit = ally->is_bot && medic ? 1 : 3;
            if (followers(identity(*ally)) >= limit) continue;
            if (d < chosen_distance) {
                chosen_distance = d;
                chosen = ally;
            }
        }
        // A partner who strayed beyond 24 is not followed on when no one nearer can be.
        if (chosen == nullptr) return {};
        partner = chosen;
        life.partner = identity(*chosen);
        life.partner_until = now + 12.0 + 16.0 * teamwork;
        life.partner_progress_at = now;
        life.partner_best_distance = INF;
        life.partner_anchor = chosen->position;
        const double hx = chosen->orientation.x;
        const double hy = chosen->orientation.y;
        const double length = std::hypot(hx, hy);
        life.partner_heading =
            length < 0.01 ? std::pair{1.0, 0.0} : std::pair{hx / length, hy / length};
        life.partner_holding = false;
    }
    if (life.partner_anchor && horizontal(partner->position, *life.partner_anchor) >= 2.0) {
        const double dx = partner->position.x - life.partner_anchor->x;
        const double dy = partner->position.y - life.partner_anchor->y;
        const double length = std::hypot(dx, dy);
        life.partner_heading = {dx / length, dy / length};
        life.partner_anchor = partner->position;
    }
    const int side = bot.player_id % 2 != 0 ? 1 : -1;
    const auto [hx, hy] = life.partner_heading;
    const Vector3 place{partner->position.x - 4.0 * hx - 2.0 * side * hy,
                        partner->position.y - 4.0 * hy + 2.0 * side * hx, partner->position.z};
    const double d = distance(bot.position, place);
    if (d < life.partner_best_distance - 0.5) {
        life.partner_best_distance = d;
        life.partner_progress_at = now;
    }
    if (life.partner_holding && d > 3.0) {
        life.partner_holding = false;
        life.partner_best_distance = d;
        life.partner_progress_at = now;
    } else if (d < 2.0) {
        life.partner_holding = true;
    }
    if (life.partner_holding) life.partner_progress_at = now;
    TacticalOrder result;
    result.role = has_tool(bot, retail::MEDPACK_TOOL) ? "medic_partner" : "join_player_push";
    result.goal = place;
    result.look = partner->eye;
    result.arrival_radius = 2.0;
    result.hold = life.partner_holding;
    return result;
}

std::optional<TacticalOrder> CooperativeBehavior::_mischief(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const PlayerSnapshot* visible, const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    if (!frame.friendly_mischief || !frame.local_safety_complete || visible != nullptr) return {};
    if (life.memory.contact(bot.position, now) || life.memory.pressure >= 0.1) return {};
    if (bot.blocks < 30 || !(creativity > 0.6)) return {};
    const bool company = std::any_of(allies.begin(), allies.end(), [&](const PlayerSnapshot* a) {
        return a->player_id != bot.player_id && distance(a->position, bot.position) < 18.0;
    });
    if (!company) return {};
    auto ready = teams.mischief_ready.find(bot.team);
    if (now < (ready == teams.mischief_ready.end() ? 0.0 : ready->second)) return {};
    if (static_cast<long long>(std::floor(now + 13.0 * bot.player_id)) % 47 != 0) return {};
    if (_near_objective(frame, bot.position, 24.0)) return {};
    Positions friends;
    for (const PlayerSnapshot* ally : allies)
        if (ally->player_id != bot.player_id) friends.push_back(ally->position);
    auto site = find_decorative_site(world, bot, friends, _reserved_cells(bot.team));
    if (!site || !teams.allow_mutation(bot.team, now, 1)) return {};
    teams.mischief_ready[bot.team] = now + 90.0;
    Task task;
    task.task_id = frame.frame_id * 256 + bot.player_id;
    task.kind = "mischief";
    task.goal = site->approach;
    task.lane = site->position;
    task.started_at = task.progress_at = now;
    task.expires_at = now + 8.0;
    task.score = 0.1;
    task.site = std::move(site);
    task.best_distance = INF;
    _assign(life, std::move(task), now);
    return _advance(frame, bot, visible, life, allies);
}

schematics::SchematicSite* CooperativeBehavior::request_schematic(
    int team, const schematics::SchematicSource& schematic, const Vector3& anchor, double now,
    const schematics::RequestOptions& options) {
    schematics::RequestOptions request = options;
    if (request.requester.empty()) request.requester = "strategy";
    return sites.request(solid_fn(), team, schematic, anchor, now, request);
}

void CooperativeBehavior::cancel_schematic(int site_id) {
    sites.cancel(site_id);
}

std::optional<schematics::StatusMap> CooperativeBehavior::schematic_status(int site_id) const {
    auto it = sites.sites.find(site_id);
    if (it == sites.sites.end()) return std::nullopt;
    const schematics::SolidFn solid = solid_fn();
    return it->second.status(&solid);
}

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
        if (!kinds.contains(project.kind)) kinds[project.kind] = 0;
        kinds[project.kind] = kinds[project.kind].get<int>() + 1;
    }
    record["project_kinds"] = kinds;
    record["active_lives"] = lives.size();
    return record;
}

}  // namespace kelvarn::bots
