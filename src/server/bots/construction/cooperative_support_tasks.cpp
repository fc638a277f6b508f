// Team tasks that keep a bot and its mates going: healing, resupply at a crate and shooting an
// enemy device. Bot worker owner only.

#include "server/bots/construction/cooperative_behavior.h"

#include <algorithm>
#include <cmath>
#include <set>
#include "server/bots/construction/cooperative_helpers.h"
#include "server/bots/construction/points.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

using schematics::Cell;
using schematics::SchematicSite;

// Ranks the hurt candidates and returns a heal task for the first one this bot can serve. Either
// the bot is hurt itself and walks to a friendly pack lying near it (`use_pack`), or it has a pack
// in stock and goes to the patient to place it (`prepare`). The chosen patient is claimed in
// `patients`, and `_advance_heal` takes the task on from there.
std::optional<CooperativeBehavior::Task> CooperativeBehavior::_medical_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const std::vector<const PlayerSnapshot*>& candidates) {
    const double now = frame.created_at;
    std::vector<const EntitySnapshot*> packs;
    // Only a count of exactly 0 marks a pack as spent, so a negative one still passes.
    // `_advance_heal` repeats this test and must agree with it.
    for (const EntitySnapshot& e : frame.entities)
        if (e.alive && e.tool_id == retail::MEDPACK_TOOL && e.team == bot.team &&
            e.uses_remaining != 0)
            packs.push_back(&e);
    std::vector<const PlayerSnapshot*> hurt;
    for (const PlayerSnapshot* p : candidates)
        if (p->health < 80 && distance(p->position, bot.position) < 24.0) hurt.push_back(p);
    // Lower sorts first, and one cell of distance weighs as much as two points of health. Health
    // 50 at 2 cells gives 54 and goes ahead of health 40 at 10 cells, which gives 60. The player
    // id settles ties, so the result does not depend on the order of the candidates.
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
        // The first pack in frame order within 8 cells is taken, which need not be the nearest.
        for (const EntitySnapshot* e : packs)
            if (distance(e->position, patient->position) < 8.0) {
                pack = e;
                break;
            }
        // An unexpired claim by another life keeps this bot away from the patient. A bot that is
        // its own patient with a pack close by is exempt: it needs no medic, so a mate's claim
        // must not stop it.
        auto claim = patients.find(who);
        if (claim != patients.end() && claim->second.first != life.key &&
            claim->second.second > now && !(pack != nullptr && self))
            continue;
        Vector3 goal;
        std::string phase;
        if (pack != nullptr) {
            // A patient with a pack in range has to fetch it in person, so no medic is sent to
            // place another.
            if (!self) continue;
            goal = pack->position;
            phase = "use_pack";
        } else {
            if (!coop::has_tool(bot, retail::MEDPACK_TOOL) ||
                coop::stock_of(bot.deployable_stock, retail::MEDPACK_TOOL) <= 0)
                continue;
            goal = patient->position;
            phase = "prepare";
        }
        if (life.memory.penalty("heal", goal, now) >= 0.7) continue;
        // Replaces any earlier claim. `_advance_heal` later overwrites it with a shorter term of 3
        // s that it keeps renewing.
        patients[who] = {life.key, now + 10.0};
        Task task;
        // Frame and player are packed into one number: frame 10 and player 3 give 2563. Ids stay
        // distinct as long as player ids lie between 0 and 255.
        task.task_id = frame.frame_id * 256 + bot.player_id;
        task.kind = "heal";
        task.goal = task.lane = goal;
        task.started_at = task.progress_at = now;
        task.expires_at = now + 12.0;
        task.score = 0.95;
        task.patient = who;
        // The baseline for success: `_advance_heal` ends the task once the patient's health is
        // above this value.
        task.patient_health = patient->health;
        task.phase = phase;
        task.best_distance = coop::INF;
        return task;
    }
    return std::nullopt;
}

// Turns each shortage into a wanted crate type and returns a task for the nearest visible crate of
// such a type. Range and remembered penalties thin the list before the sort, so at most three
// line-of-sight checks are made. A bot that lacks nothing gets no task.
std::optional<CooperativeBehavior::Task> CooperativeBehavior::_supply_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const Life& life) {
    const double now = frame.created_at;
    std::set<int> wanted;
    if (bot.health < 55) wanted.insert(retail::ENTITY::HEALTH_CRATE);
    if (bot.blocks < 12) wanted.insert(retail::ENTITY::BLOCK_CRATE);
    // The ammo crate is also wanted by a bot that carries the medpack tool but has no pack left,
    // however much ammunition it has.
    if (coop::ammunition(bot) < 6 ||
        (coop::has_tool(bot, retail::MEDPACK_TOOL) &&
         coop::stock_of(bot.deployable_stock, retail::MEDPACK_TOOL) <= 0))
        wanted.insert(retail::ENTITY::AMMO_CRATE);
    if (wanted.empty()) return std::nullopt;
    std::vector<const EntitySnapshot*> sources;
    for (std::size_t i = 0; i < frame.entities.size() && i < 96; ++i) {
        const EntitySnapshot& e = frame.entities[i];
        if (!e.alive || !wanted.contains(e.entity_type)) continue;
        // Written as a negation so that a distance that is not a number is turned away as well.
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
        // The order health, blocks, ammunition, deployable stock must match the list in
        // `_advance_resupply`, which compares the two by index.
        task.starting_supplies = {bot.health, bot.blocks, bot.ammo_clip + bot.ammo_reserve,
                                  coop::total_stock(bot.deployable_stock)};
        task.best_distance = coop::INF;
        return task;
    }
    return std::nullopt;
}

// Looks for an enemy rocket turret or radar station that the bot can shoot from where it stands.
// Among the three nearest, the first with a visible aim point, no friend close by and no strong
// penalty becomes the task.
std::optional<CooperativeBehavior::Task> CooperativeBehavior::_sabotage_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const Life& life) {
    const double now = frame.created_at;
    // A negative `weapon_tool` means none is set, and the tool in hand is used.
    // `_advance_sabotage` picks the weapon by the same rule.
    const int weapon = bot.weapon_tool >= 0 ? bot.weapon_tool : bot.tool;
    if (bot.ammo_clip + bot.ammo_reserve <= 0 || !coop::has_tool(bot, weapon)) return std::nullopt;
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
        // The hit point is tried first, then a point 0.65 radii above it, z growing downward. With
        // z 100 and radius 2 the second point lies at z 98.7.
        for (const Vector3& point :
             {*device.hit_position, Vector3{device.hit_position->x, device.hit_position->y,
                                            device.hit_position->z - 0.65 * device.hit_radius}})
            if (world.has_line_of_sight(bot.eye, point)) {
                aim = point;
                break;
            }
        if (!aim) continue;
        // The bot counts as a friend here too, so it does not fire at a device less than 6 cells
        // from itself.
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
        // The goal is the bot's own place because this task involves no walking; `lane` holds the
        // aim point instead.
        task.goal = bot.position;
        task.lane = *aim;
        task.started_at = task.progress_at = now;
        task.expires_at = now + 6.0;
        // Without a profile the aggression of 0.5 gives 0.775, below the fixed scores of healing
        // and resupply.
        task.score = 0.7 + 0.15 * aggression;
        task.source_entity_id = device.entity_id;
        task.best_distance = coop::INF;
        return task;
    }
    return std::nullopt;
}

// Carries a heal task one step further; `life.task` must be set. The patient is looked up in
// `allies` even when the bot treats itself, so that list has to include the bot. After `_finish`
// the method returns at once and does not touch `task` again.
std::optional<TacticalOrder> CooperativeBehavior::_advance_heal(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const PlayerSnapshot* patient = task.patient ? coop::find_life(allies, *task.patient) : nullptr;
    if (patient == nullptr) {
        _finish(life, now, false, "patient_unavailable");
        return std::nullopt;
    }
    // A rise of a single point over the baseline is enough, whoever or whatever caused it.
    if (patient->health > task.patient_health) {
        _finish(life, now, true, "patient_healed");
        return std::nullopt;
    }
    patients[*task.patient] = {life.key, now + 3.0};
    // A medic follows a patient who moves, while a `use_pack` goal has to stay on the pack.
    if (task.phase != "use_pack") task.goal = patient->position;
    if (task.phase == "use_pack") {
        // The pack may have been used up or removed since the task was made, so it is looked for
        // again around the stored goal.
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
    const auto support =
        world.surface(static_cast<int>(std::floor(patient->position.x)),
                      static_cast<int>(std::floor(patient->position.y)), patient->position.z, 2, 3);
    if (!support) {
        _finish(life, now, false, "unsupported_patient");
        return std::nullopt;
    }
    // The middle of the supporting cell at its upper face: support at (10, 20, 60) gives (10.5,
    // 20.5, 60.0).
    task.goal = {support->x + 0.5, support->y + 0.5, static_cast<double>(support->support_z)};
    BotAction deploy;
    deploy.kind = BotActionKind::DEPLOY;
    deploy.tool_id = retail::MEDPACK_TOOL;
    deploy.position = task.goal;
    deploy.face = 4;
    return _action(frame, bot, task, deploy);
}

// Keeps the bot in place and shooting at the stored aim point until contact is lost, a friend
// comes near or the ammunition runs out. A visible enemy player ends the task at once.
std::optional<TacticalOrder> CooperativeBehavior::_advance_sabotage(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
    Life& life, const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const EntitySnapshot* target = nullptr;
    for (const EntitySnapshot& e : frame.entities)
        if (e.entity_id == task.source_entity_id && e.alive && e.team != bot.team) target = &e;
    // Dead entities do not match above, so a destroyed device ends the task through this branch
    // too.
    if (visible != nullptr || target == nullptr || !world.has_line_of_sight(bot.eye, task.lane)) {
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
    // The reaction time counts from the start of the task. The order still goes out during the
    // wait, but with an empty action.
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
        coop::make_order(task.task_id, "sabotage_device", bot.position, task.lane, 1.5, true);
    order.action = action;
    return order;
}

// Watches the supplies recorded by `_supply_task` and walks to the crate until one of them rises.
std::optional<TacticalOrder> CooperativeBehavior::_advance_resupply(const PerceptionFrame& frame,
                                                                    const PlayerSnapshot& bot,
                                                                    Life& life) {
    const double now = frame.created_at;
    Task& task = *life.task;
    // Clip and reserve are added together, so a reload, which only moves rounds between them, does
    // not look like a delivery.
    const std::vector<std::int64_t> now_supplies{bot.health, bot.blocks,
                                                 bot.ammo_clip + bot.ammo_reserve,
                                                 coop::total_stock(bot.deployable_stock)};
    // Gains are checked before the crate is looked for, so a crate that vanishes on pickup still
    // ends the task as a success. A rise in one value suffices, even if it was not the one that
    // ran short.
    for (std::size_t i = 0; i < now_supplies.size() && i < task.starting_supplies.size(); ++i)
        if (now_supplies[i] > task.starting_supplies[i]) {
            _finish(life, now, true, "supplies_restored");
            return std::nullopt;
        }
    const bool there =
        std::any_of(frame.entities.begin(), frame.entities.end(),
                    [&](const auto& e) { return e.alive && e.entity_id == task.source_entity_id; });
    if (!there) {
        _finish(life, now, false, "supply_unavailable");
        return std::nullopt;
    }
    return _move(task, task.goal, "resupply", 1.0);
}

}  // namespace kelvarn::bots
