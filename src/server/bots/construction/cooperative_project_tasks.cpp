// Construction projects of one bot: a rampart, an outpost, a bridge, a breach, prefab cover or
// a strongpoint, and the odd decorative block. Bot worker owner only.

#include "server/bots/construction/cooperative_behavior.h"

#include <algorithm>
#include <cmath>
#include "server/bots/construction/cooperative_helpers.h"
#include "server/bots/construction/points.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

using schematics::Cell;
using schematics::SchematicSite;

// Looks for one site worth building on and wraps it in a fresh Task, or returns nothing. The kind
// follows from the bot's tools in a fixed order, the site comes from the matching finder, and the
// score decides whether it is worth starting. The world and the team's state are left unchanged
// here; the caller decides whether to take the task on.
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
    if (fortifying && coop::has_tool(bot, retail::BLOCK_TOOL)) {
        for (const ObjectiveSnapshot& o : frame.objectives) {
            // A negative objective team matches bots of either side.
            if (o.kind != "zombie_refuge" || (o.team >= 0 && o.team != bot.team) ||
                distance(o.position, bot.position) > 14.0)
                continue;
            site = find_rampart_segment(world, bot, o.position, friends, reserved);
            kind = "rampart";
            // Only the first matching refuge is tried. If it has no free segment, site stays empty
            // and the choice falls through to the other kinds, which overwrite kind.
            break;
        }
    }
    if (!site) {
        // The branches exclude each other by tool, not by result: a sniper more than 18.0 from the
        // lane who finds no outpost gets no bridge or prefab cover instead. Only the superspade
        // branch has a second try, a breach when no bridge fits.
        if ((coop::has_tool(bot, retail::SNIPER_TOOL) ||
             coop::has_tool(bot, retail::SNIPER2_TOOL)) &&
            distance(bot.position, lane) > 18.0) {
            site = find_sniper_outpost(world, bot, lane, friends, reserved);
            kind = "outpost";
        } else if (coop::has_tool(bot, retail::SUPERSPADE_TOOL)) {
            site = find_bridge_project(world, bot, lane, reserved);
            kind = "bridge";
            if (!site) {
                site = find_breach_project(world, bot, lane, reserved);
                kind = "breach";
            }
        } else if (bot.blocks >= 6 && (creativity > 0.35 || fortifying)) {
            site = find_prefab_cover(world, bot, lane, nullptr, false, friends, reserved);
            kind = coop::has_tool(bot, retail::ROCKET_TURRET_TOOL) ? "strongpoint" : "cover";
        }
    }
    if (!site) return std::nullopt;
    // Ramparts are exempt because they are picked for being near an objective; other kinds must
    // stay out of its surroundings.
    if (kind != "rampart" && _near_objective(frame, site->position, 10.0)) return std::nullopt;
    const double penalty = life.memory.penalty(kind, site->position, now);
    // With creativity and teamwork at 0.5 a rampart scores 0.85 and the other kinds 0.66 + 0.09 +
    // 0.04 = 0.79. A penalty of 0.44 or more for the same kind of work near there therefore drops
    // an ordinary project, while a rampart bears just under 0.5.
    const double score =
        (kind == "rampart" ? 0.8 + 0.1 * teamwork : 0.66 + 0.18 * creativity + 0.08 * teamwork) -
        penalty;
    if (!(score > 0.35)) return std::nullopt;
    Task task;
    // Distinct for each bot and frame as long as player ids stay within 0 to 255; a larger id
    // would run into the next frame's numbers.
    task.task_id = frame.frame_id * 256 + bot.player_id;
    task.kind = kind;
    task.goal = site->approach;
    task.lane = lane;
    task.started_at = task.progress_at = now;
    // A cautious sniper is given longer: caution 0.5 allows 24 + 24 = 48, against 25 for the other
    // kinds.
    task.expires_at = now + (kind == "outpost" ? 24.0 + 48.0 * caution : 25.0);
    task.score = score;
    // The site is moved away here, so the reads of site above must come first.
    task.site = std::move(site);
    task.best_distance = coop::INF;
    return task;
}

// Turns a prefab site into a placement order, asking the team's budget for as many cells as the
// prefab fills. The site is a parameter because an outpost places a rear cover that differs from
// the task's own site. A refused budget finishes the whole task, so callers return the result
// directly.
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

// Moves the bot's project one step for this frame and returns the order for it, or nothing once
// the task has been finished. Checks that can end the task come first, then the work that belongs
// to the kind and phase, and last the watch from the finished post. Both life.task and its site
// must be set, since they are dereferenced unchecked.
std::optional<TacticalOrder> CooperativeBehavior::_advance_project(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const PlayerSnapshot* visible,
    Life& life, const std::vector<const PlayerSnapshot*>& allies) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const ProjectSite& site = *task.site;
    auto solid = [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); };
    // The references task and site point into life.task, so each use of fail returns at once
    // instead of reading on after _finish.
    auto fail = [&](const std::string& reason) -> std::optional<TacticalOrder> {
        _finish(life, now, false, reason);
        return std::nullopt;
    };
    // 1. Terrain that changed under the project.
    if (!std::all_of(site.support_cells.begin(), site.support_cells.end(), solid))
        return fail("support_changed");
    if (!std::all_of(task.built_cells.begin(), task.built_cells.end(), solid))
        return fail("construction_destroyed");
    // 2. Mine approach.
    if (task.phase == "mine_approach" && task.mine_site)
        return _advance_mine(frame, bot, task, allies);
    // 3. Progress toward the destination.
    const bool crossing = task.kind == "breach" || task.kind == "bridge";
    // A route is measured to its far landing, other projects to the place the bot builds from.
    const Vector3 destination = crossing && site.landing ? *site.landing : site.approach;
    const double to_destination = distance(bot.position, destination);
    // Only a gain of more than 0.5 over the best distance so far resets the stall timer: from a
    // best of 10.0, reaching 9.6 does nothing and 9.4 counts. Pacing back and forth thus still
    // runs into the 8.0 limit.
    if (to_destination < task.best_distance - 0.5) {
        task.best_distance = to_destination;
        task.progress_at = now;
    }
    // 4. Breach and 5. crossing a finished bridge.
    if (task.kind == "breach" || (task.kind == "bridge" && task.phase == "occupy"))
        return _advance_crossing(frame, bot, life, destination);
    BotAction line;
    line.kind = BotActionKind::BUILD_LINE;
    line.tool_id = retail::BLOCK_TOOL;
    // The line runs from the first cell to the last, so the finder's order of cells matters. The
    // guard keeps front and back from being called on an empty list.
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
        // One solid cell in the planned run means the ground is no longer as it was searched. The
        // wait is set after _finish so that this short value of 1.0 is the one that stands, and
        // the bot can soon look for a new segment.
        if (std::any_of(site.cells.begin(), site.cells.end(), solid)) {
            _finish(life, now, false, "run_changed");
            life.next_project = now + 1.0;
            return std::nullopt;
        }
        if (distance(bot.position, site.approach) > 1.25) {
            if (now - task.progress_at > 8.0) return fail("approach_stalled");
            return _move(task, site.approach, "rampart_approach", 1.0);
        }
        // The budget is asked only when the bot is in reach, so a long walk does not draw on it.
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
        // An outpost goes through its phases here: prepare looks for cover at the rear, and the
        // phase changes to cover before the prefab is ordered, so the search is not repeated.
        // Without such a site it goes straight on to security in the same frame.
        if (task.kind == "outpost" && task.phase == "prepare") {
            if (auto rear =
                    find_prefab_cover(world, bot, task.lane, nullptr, true, friends, reserved)) {
                task.phase = "cover";
                return _prefab(frame, bot, life, *rear);
            }
            task.phase = "security";
        }
        if (task.phase == "security") {
            if (auto order = _secure_post(frame, bot, task, friends, reserved)) return order;
            // _secure_post may have set a new phase and still returned no order. Only an untouched
            // phase means that there was nothing to deploy, and the post is then occupied as it
            // is.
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
    // A holder the mine trip (or a shove) left off its post walks back before it watches: only
    // at the approach does it count as an occupying defender that a contact does not interrupt.
    if (task.phase == "occupy" && task.kind != "mischief" &&
        distance(bot.position, site.approach) > 1.5) {
        if (now - task.progress_at > 8.0) return fail("approach_stalled");
        return _move(task, site.approach, task.kind + "_approach", 1.25);
    }
    // 10. Hold.
    return _hold_post(frame, visible, life);
}

// Opening a breach or crossing a finished bridge, and telling the team the route is open.
std::optional<TacticalOrder> CooperativeBehavior::_advance_crossing(const PerceptionFrame& frame,
                                                                    const PlayerSnapshot& bot,
                                                                    Life& life,
                                                                    const Vector3& destination) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const ProjectSite& site = *task.site;
    auto solid = [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); };
    auto fail = [&](const std::string& reason) -> std::optional<TacticalOrder> {
        _finish(life, now, false, reason);
        return std::nullopt;
    };
    // Once the way is open the team hears of it, and the bot is done when it stands on the landing.
    auto cross = [&](bool open, const char* used, const char* stalled,
                     const char* role) -> std::optional<TacticalOrder> {
        // The team's project entry takes over the landing as its position, and its stage becomes
        // USE. _support_project reads both: it then sends partners to the landing instead of to a
        // covering place.
        if (open) {
            task.stage = TaskStage::USE;
            auto project = teams.projects.find(task.task_id);
            if (project != teams.projects.end() && site.landing) {
                project->second.stage = TaskStage::USE;
                project->second.position = *site.landing;
            }
            // Arrival is tested before the stall timer, so a bot that gets there late still
            // finishes with success.
            if (site.landing && _reached_landing(bot, *site.landing)) {
                _finish(life, now, true, used);
                return std::nullopt;
            }
        }
        if (now - task.progress_at > 8.0) return fail(stalled);
        // The tight radius of 0.35 fits _reached_landing, which wants the bot in the very column
        // of the landing.
        return _move(task, destination, role, 0.35);
    };
    // 4. Breach.
    if (task.kind == "breach") {
        const int left =
            static_cast<int>(std::count_if(site.cells.begin(), site.cells.end(), solid));
        // A negative count means the cells have not been counted yet. After that only a new lowest
        // count is progress: going from 6 solid cells to 4 resets the timer, while a refill to 5
        // does not, and neither does digging that back to 4.
        if (task.remaining_cells < 0 || left < task.remaining_cells) {
            task.remaining_cells = left;
            task.progress_at = now;
        }
        // While cells remain, the bot is still sent toward the landing under the breach role; the
        // route opens for others only when none is solid.
        return cross(left == 0, "breach_used", "no_excavation_progress", "squad_breach");
    }
    // 5. Crossing a finished bridge.
    return cross(true, "bridge_used", "crossing_stalled", "cross_bridge");
}

// Laying a mine on the approach to an outpost; back to the post when that can no longer be done.
TacticalOrder CooperativeBehavior::_advance_mine(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& bot, Task& task,
                                                 const std::vector<const PlayerSnapshot*>& allies) {
    const ProjectSite& site = *task.site;
    auto solid = [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); };
    auto near_other_ally = [&](const Vector3& point) {
        return std::any_of(allies.begin(), allies.end(), [&](const PlayerSnapshot* a) {
            return a->player_id != bot.player_id && distance(a->position, point) < 6.0;
        });
    };
    // A copy, because the reset below destroys the object that task.mine_site holds.
    const ProjectSite mine = *task.mine_site;
    const bool stocked = coop::stock_of(bot.deployable_stock, retail::LANDMINE_TOOL) > 0;
    const bool firm = std::all_of(mine.support_cells.begin(), mine.support_cells.end(), solid);
    // The trip ends when no mine is left in stock, the ground under the spot has changed, or
    // another ally is within 6.0 of it. Going back to occupy and dropping the site together keep
    // the mine branch of _advance_project from being entered again.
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

// Security for a post: a mine on its approach or a device beside it; none when neither is to be
// had, and the post is then occupied as it stands.
std::optional<TacticalOrder> CooperativeBehavior::_secure_post(const PerceptionFrame& frame,
                                                               const PlayerSnapshot& bot,
                                                               Task& task, const Positions& friends,
                                                               const std::set<Cell>& reserved) {
    // The tool decides the branch for good: a bot with the landmine tool that finds no fitting
    // approach gets no device instead.
    if (coop::has_tool(bot, retail::LANDMINE_TOOL)) {
        auto mine = find_mine_approach(world, bot, task.lane, friends, reserved);
        if (mine && !_near_objective(frame, mine->position, 12.0)) {
            // The local mine is moved from here, so everything below reads task.mine_site. The
            // phase is set before the order is made, and later frames then go to _advance_mine.
            task.mine_site = std::move(mine);
            task.phase = "mine_approach";
            if (distance(bot.position, task.mine_site->approach) > 1.5)
                return _move(task, task.mine_site->approach, "secure_outpost_approach", 1.0);
            BotAction deploy;
            deploy.kind = BotActionKind::DEPLOY;
            deploy.tool_id = retail::LANDMINE_TOOL;
            deploy.position = task.mine_site->position;
            return _action(frame, bot, task, deploy);
        }
    } else {
        const int device =
            task.kind == "strongpoint" ? retail::ROCKET_TURRET_TOOL : retail::RADAR_STATION_TOOL;
        const auto support =
            world.surface(static_cast<int>(std::floor(bot.position.x)),
                          static_cast<int>(std::floor(bot.position.y)), bot.position.z, 1, 3);
        // A living device of the same kind and team within 15.0 makes a second one needless.
        const bool nearby =
            std::any_of(frame.entities.begin(), frame.entities.end(), [&](const EntitySnapshot& e) {
                return e.alive && e.tool_id == device && e.team == bot.team &&
                       distance(e.position, bot.position) < 15.0;
            });
        if (coop::stock_of(bot.deployable_stock, device) > 0 && support && !nearby) {
            task.phase = "deploy_security";
            BotAction deploy;
            deploy.kind = BotActionKind::DEPLOY;
            deploy.tool_id = device;
            // The half added to x and y puts the device in the middle of the column: support at x
            // 12 gives 12.5.
            deploy.position = Vector3{support->x + 0.5, support->y + 0.5,
                                      static_cast<double>(support->support_z)};
            // The device faces the lane: a lane straight along +y from the bot gives a quarter
            // turn, pi / 2.
            deploy.yaw = std::atan2(task.lane.y - bot.position.y, task.lane.x - bot.position.x);
            return _action(frame, bot, task, deploy);
        }
    }
    return std::nullopt;
}

// Watching the lane from a finished post until it has been quiet for long enough.
std::optional<TacticalOrder> CooperativeBehavior::_hold_post(const PerceptionFrame& frame,
                                                             const PlayerSnapshot* visible,
                                                             Life& life) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const ProjectSite& site = *task.site;
    task.stage = TaskStage::USE;
    // A decoration has nothing to watch over, so getting this far completes it.
    if (task.kind == "mischief") {
        _finish(life, now, true, "decoration_added");
        return std::nullopt;
    }
    // A visible player becomes the new lane to watch and restarts the quiet time, so the post is
    // not left during a contact.
    if (visible != nullptr) {
        task.lane = visible->eye;
        task.progress_at = now;
    }
    const double caution = frame.profile ? frame.profile->caution : 0.5;
    // Quiet is counted from the last progress. With caution 0.5 an outpost is kept for 8 + 6 = 14
    // before the bot moves on; other posts are given up after 5.0.
    if (task.kind == "outpost" && now - task.progress_at > 8.0 + 12.0 * caution) {
        _finish(life, now, true, "quiet_lane_relocate");
        return std::nullopt;
    }
    if (task.kind != "outpost" && now - task.progress_at > 5.0) {
        _finish(life, now, true, "cover_used");
        return std::nullopt;
    }
    return coop::make_order(task.task_id, task.kind + "_watch", site.approach, task.lane, 1.5,
                            true);
}

// The bot must stand on the ground, out of the water, in the same column as the landing and less
// than 1.0 from its height. For a landing at x 12.5 a bot at 12.9 is there and one at 13.0 is not.
// Flooring instead of truncating keeps the columns on both sides of zero apart.
bool CooperativeBehavior::_reached_landing(const PlayerSnapshot& bot, const Vector3& landing) {
    return bot.grounded && !bot.wade && std::floor(bot.position.x) == std::floor(landing.x) &&
           std::floor(bot.position.y) == std::floor(landing.y) &&
           std::abs(bot.position.z - landing.z) < 1.0;
}

// Now and then lets an idle bot in company place a single decorative block. A row of tests turns
// the call away without side effects; only after the site search come the budget, the team's
// waiting time and the new task, which is advanced in the same call.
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
    // A team without an entry has not decorated yet and counts as ready from time 0.
    auto ready = teams.mischief_ready.find(bot.team);
    if (now < (ready == teams.mischief_ready.end() ? 0.0 : ready->second)) return {};
    // Opens a window 1.0 wide every 47, shifted by player id so that bots do not all try together.
    // Id 3 adds 39, so it passes from 8.0 up to 9.0, when the sum floors to 47; id 4 adds 52 and
    // passes from 42.0 to 43.0.
    if (static_cast<long long>(std::floor(now + 13.0 * bot.player_id)) % 47 != 0) return {};
    if (_near_objective(frame, bot.position, 24.0)) return {};
    Positions friends;
    for (const PlayerSnapshot* ally : allies)
        if (ally->player_id != bot.player_id) friends.push_back(ally->position);
    auto site = find_decorative_site(world, bot, friends, _reserved_cells(bot.team));
    // The budget comes second in the test, so it is not asked when there is no site.
    if (!site || !teams.allow_mutation(bot.team, now, 1)) return {};
    // The wait is shared by the team and starts before the block is placed, so teammates hold back
    // even if this attempt fails.
    teams.mischief_ready[bot.team] = now + 90.0;
    Task task;
    task.task_id = frame.frame_id * 256 + bot.player_id;
    task.kind = "mischief";
    task.goal = site->approach;
    // The lane is the block's own position, as there is no approach to guard.
    task.lane = site->position;
    task.started_at = task.progress_at = now;
    task.expires_at = now + 8.0;
    task.score = 0.1;
    task.site = std::move(site);
    // With an infinite best distance the first measurement in _advance_project counts as progress.
    task.best_distance = coop::INF;
    _assign(life, std::move(task), now);
    return _advance(frame, bot, visible, life, allies);
}

}  // namespace kelvarn::bots
