// Schematic tasks: choosing, starting and building authored structures together with the
// team's other builders, and the shelter a VIP holds. Bot worker owner only.

#include "server/bots/construction/cooperative_behavior.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "server/bots/construction/build_planner.h"
#include "server/bots/construction/cooperative_helpers.h"
#include "server/bots/construction/points.h"
#include "server/bots/construction/schematic_library.h"
#include "server/bots/construction/schematic_sites.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

using schematics::Cell;
using schematics::SchematicSite;

namespace {

// Whether a body at `body` reaches into any of `cells`.
bool body_in(const Vector3& body, const std::vector<Cell>& cells) {
    // The test is a set overlap between the cells the body reaches and the wanted ones, so an
    // empty cell list gives false.
    const std::set<Cell> wanted(cells.begin(), cells.end());
    const std::vector<Cell> reach = schematics::body_reach(body);
    return std::any_of(reach.begin(), reach.end(),
                       [&](const Cell& c) { return wanted.contains(c); });
}

// Whether a living body other than the bot's reaches into `cells`.
bool other_body_in(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                   const std::vector<Cell>& cells) {
    // Only the first 48 players are examined. Team is not tested, so an enemy standing in the
    // cells counts as much as a teammate does.
    for (std::size_t i = 0; i < frame.players.size() && i < 48; ++i) {
        const PlayerSnapshot& p = frame.players[i];
        if (p.alive && p.spawned && p.player_id != bot.player_id && body_in(p.position, cells))
            return true;
    }
    return false;
}

// Where a bot waiting at the site stands off every unbuilt cell of it: the nearest stand within
// two columns with no such cell in its column or the eight around it, so a body off its centre
// by less than half a column still keeps off them. None when the body already keeps off them or
// no such stand is near.
std::optional<Vector3> clear_spot(const schematics::SolidFn& solid, const SchematicSite& site,
                                  const Vector3& body) {
    // Unbuilt is judged from the world as it is now, not from the site's record of done steps: a
    // planned cell that is already solid is no longer something to keep clear of.
    std::vector<Cell> unbuilt;
    for (const auto& [cell, token] : site.plan.placement.cells)
        if (!solid(cell[0], cell[1], cell[2])) unbuilt.push_back(cell);
    // An empty result covers two cases, a body with nothing to avoid and, at the end, a body with
    // nowhere near to go. The caller treats both alike and lets the bot stay where it is.
    if (!finite(body) || !body_in(body, unbuilt)) return std::nullopt;
    const int x = static_cast<int>(std::floor(body.x));
    const int y = static_cast<int>(std::floor(body.y));
    for (const auto& [dx, dy] : schematics::_spiral(2)) {
        // Each candidate is probed at its column's middle, at the body's own height. A column
        // where nothing can stand gives no node and is skipped.
        const auto node =
            schematics::node_for_position(solid, Vector3{x + dx + 0.5, y + dy + 0.5, body.z});
        if (!node) continue;
        // Smaller z is higher, so this window is the three cells directly above the node. For a
        // node at z 60 it rejects unbuilt cells at 57 to 59 in its own column and the eight
        // neighbours.
        const bool near_work = std::any_of(unbuilt.begin(), unbuilt.end(), [&](const Cell& c) {
            return std::abs(c[0] - (*node)[0]) <= 1 && std::abs(c[1] - (*node)[1]) <= 1 &&
                   c[2] >= (*node)[2] - 3 && c[2] <= (*node)[2] - 1;
        });
        if (!near_work) return schematics::node_position(*node);
    }
    return std::nullopt;
}

// The point lies on the line from the site's centre along its forward direction, with the height
// chosen by the caller. With centre (100, 100), forward (0, 1) and a distance of 6 it is (100,
// 106).
Vector3 ahead_of(const SchematicSite& site, double distance_ahead, double z) {
    const auto [fx, fy] = site.plan.placement.forward();
    const Vector3 centre = site.centre();
    return {centre.x + fx * distance_ahead, centre.y + fy * distance_ahead, z};
}

// Toward the watch point, the enemy anchor, the last attacker, or along the orientation.
std::pair<double, double> threat_facing(const PerceptionFrame& frame, const PlayerSnapshot& bot,
                                        const ModeBotDecision* decision) {
    // The sources are tried in order and the first one present wins, so a watch point overrides
    // even a fresh attacker.
    if (decision != nullptr && decision->watch_position)
        return coop::facing_to(bot.position, *decision->watch_position);
    for (const ObjectiveSnapshot& o : frame.objectives)
        if (o.kind == "team_anchor" && o.team != bot.team)
            return coop::facing_to(bot.position, o.position);
    if (bot.last_damage_source_position)
        return coop::facing_to(bot.position, *bot.last_damage_source_position);
    // Looking straight up or down leaves no horizontal direction, so positive x stands in for it.
    if (bot.orientation.x == 0.0 && bot.orientation.y == 0.0) return {1.0, 0.0};
    return {bot.orientation.x, bot.orientation.y};
}

}  // namespace

// A completed_at of 0.0 means not completed. A site that no longer exists also counts as
// unfinished.
bool CooperativeBehavior::_site_finished(const Task& task) {
    const SchematicSite* site = sites.find(task.schematic_id);
    return site != nullptr && site->completed_at != 0.0;
}

// The checks on the bot's own state come first and overrule everything else. After them a site
// found for the bot is enough even without a decision, while the remaining grounds all depend on
// the decision.
bool CooperativeBehavior::_schematic_allowed(const PerceptionFrame& frame,
                                             const PlayerSnapshot& bot,
                                             const ModeBotDecision* decision, const Task* task) {
    if (bot.carried_entity_id >= 0 || !coop::has_tool(bot, retail::BLOCK_TOOL) || bot.blocks < 2 ||
        !bot.grounded || bot.wade)
        return false;
    if (sites.site_for(bot.team, bot.player_id, bot.position, true) != nullptr) return true;
    if (decision == nullptr) return false;
    // An empty phase is accepted as active, so a mode that reports no phase does not block the
    // VIP's shelter.
    const std::string phase = text::to_lower(frame.mode_phase);
    if (canonical_mode_id(frame.mode_id) == "vip" && (phase.empty() || phase == "active")) {
        if (decision->role == "vip_rally") return true;
        // A guard is judged by the first VIP of its own team in the objective list. When there is
        // none the answer is no, without falling through to the defend rule below.
        if (decision->role == "vip_guard_formation") {
            for (const ObjectiveSnapshot& o : frame.objectives)
                if (o.kind == "vip" && o.team == bot.team)
                    return distance(o.position, bot.position) <= 24.0;
            return false;
        }
    }
    // A missing profile refuses here, unlike in the task and site choosers, which assume a
    // creativity of 0.5.
    if (decision->posture == ModeBotPosture::DEFEND && decision->directive != "fortify" &&
        frame.profile && frame.profile->creativity >= 0.45) {
        if (distance(bot.position, decision->position) <= decision->arrival_radius + 3.0)
            return true;
        // A bot already on a schematic is measured by its site's centre with a wider margin, so
        // walking around the structure does not cost it the task. With an arrival radius of 4, a
        // bot 9 away fails the first test (7), but a site centred 10 away still passes this one
        // (12).
        if (task != nullptr && task->kind == "schematic") {
            const SchematicSite* site = sites.find(task->schematic_id);
            return site != nullptr && site->active() &&
                   distance(site->centre(), decision->position) <= decision->arrival_radius + 8.0;
        }
    }
    return false;
}

// Starts a site for the first listed schematic that can be afforded, placed and created. Null is
// an ordinary result, and callers either try another choice or go without a site.
SchematicSite* CooperativeBehavior::_start_site(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const std::vector<std::string>& names,
    const Vector3& centre, std::pair<double, double> facing, const std::string& purpose, bool exact,
    bool optional, const std::optional<Vector3>& ring, bool occupant) {
    const double now = frame.created_at;
    // This comes before the search is filled in, so a refused team pays nothing for gathering
    // bodies and objectives.
    if (!sites.can_start(bot.team, now, optional, centre)) return nullptr;
    schematics::SiteSearch search;
    search.exact = exact;
    search.seed = bot.player_id;
    search.reserved = _reserved_cells(bot.team);
    if (occupant) search.occupant_body = bot.position;
    // Bodies of both teams are collected, and the bot's own is not left out. Those 20 or more
    // units from the wanted centre are ignored.
    for (std::size_t i = 0; i < frame.players.size() && i < 48; ++i) {
        const PlayerSnapshot& p = frame.players[i];
        if (p.alive && p.spawned && distance(p.position, centre) < 20.0)
            search.bodies.push_back(p.position);
    }
    int kept = 0;
    // Both counters advance on every pass, skipped kinds included, so at most the first 16
    // objectives are looked at.
    for (std::size_t i = 0; i < frame.objectives.size() && kept < 16; ++i, ++kept) {
        const ObjectiveSnapshot& o = frame.objectives[i];
        if (o.kind == "vip" || o.kind == "zombie_order" || o.kind == "last_survivor" ||
            o.kind == "zombie_refuge")
            continue;
        double radius = o.kind == "team_anchor" ? 9.0 : 6.5;
        // The objective a ring is meant to surround gets a small keep-away radius. With the usual
        // 6.5 or 9 a structure centred on it would be ruled out by its own target.
        if (ring && distance(o.position, *ring) < 2.0) radius = 3.0;
        search.keep_away.push_back({o.position, radius});
    }
    if (!names.empty()) {
        // The starting name rotates with the player and with every 7 seconds, so bots do not all
        // open with the same structure. Player 5 at time 70 with four names gives (5 + 10) % 4 =
        // 3, so names 3 and then 0 are tried.
        const auto shift = static_cast<std::size_t>(
            (static_cast<long long>(bot.player_id) + static_cast<long long>(now / 7.0)) %
            static_cast<long long>(names.size()));
        // At most two names are tried per call, which bounds the site search. A single-name list
        // is tried once.
        for (std::size_t k = 0; k < names.size() && k < 2; ++k) {
            const std::string& name = names[(shift + k) % names.size()];
            const schematics::SchematicPtr schematic = schematics::get(name);
            // The size limit is deliberately above what the bot carries, since others can join in:
            // 20 blocks allow a schematic of up to 80.
            if (!schematic || schematic->block_count() > 2 * bot.blocks + 40) continue;
            auto choice =
                schematics::find_schematic_site(solid_fn(), schematic, centre, facing, search);
            if (!choice) continue;
            schematics::CreateOptions options;
            options.optional = optional;
            // The occupant is recorded at creation, so later claims and hold orders treat this bot
            // as the one who belongs inside.
            if (occupant) options.occupant = identity(bot);
            SchematicSite* site =
                sites.create(bot.team, choice->plan, purpose, identity(bot), now, options);
            if (site == nullptr) continue;
            teams.event("schematic_sites_started", site->site_id, site->name(), now);
            return site;
        }
    }
    // A fruitless optional attempt moves the team's ready time to at least 6 seconds from now. The
    // max keeps a later time already set from being shortened.
    if (optional) sites.team_ready[bot.team] = std::max(sites.team_ready[bot.team], now + 6.0);
    return nullptr;
}

// Finds a site in order of priority: one already found for this bot, then the VIP's, then a
// defender's when the situation is critical, and otherwise a team site to join or optional cover.
// Each stage runs only while no site has been found.
std::optional<CooperativeBehavior::Task> CooperativeBehavior::_schematic_task(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const ModeBotDecision* decision, bool critical, const std::optional<Vector3>& lane) {
    const double now = frame.created_at;
    if (!coop::has_tool(bot, retail::BLOCK_TOOL) || bot.blocks < 2) return std::nullopt;
    const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    // The score is overwritten by each stage that runs, even one that finds nothing. That does no
    // harm, because without a site no task is returned and with one the last value written belongs
    // to its stage.
    SchematicSite* site = sites.site_for(bot.team, bot.player_id, bot.position, true);
    double score = 0.92;
    const std::string role = decision != nullptr ? decision->role : "";
    if (site == nullptr && canonical_mode_id(frame.mode_id) == "vip" &&
        (role == "vip_rally" || role == "vip_guard_formation")) {
        site = _vip_site(frame, bot, decision);
        score = 0.95;
    }
    if (site == nullptr && decision != nullptr && critical &&
        decision->posture == ModeBotPosture::DEFEND) {
        site = _defend_site(frame, bot, *decision);
        score = 0.9;
    }
    if (site == nullptr && !critical) {
        // Joining a team site scores by teamwork: 0.5 gives 0.83, below the scores for VIP and
        // defence work.
        if (teamwork >= 0.4) {
            site = sites.site_for(bot.team, bot.player_id, bot.position);
            score = 0.78 + 0.1 * teamwork;
        }
        // A bot without a decision has no post to leave, so it counts as holding.
        const bool holding = decision == nullptr || distance(bot.position, decision->position) <=
                                                        decision->arrival_radius + 4.0;
        // A last_damage_at of 0.0 means never hurt. Without the first comparison, early in a match
        // it would pass for a recent hit.
        const bool threat = life.memory.contact(bot.position, now).has_value() ||
                            (bot.last_damage_at > 0.0 && now - bot.last_damage_at < 30.0);
        // Optional cover needs all of these at once. The final draw is keyed to the player and a
        // 20 second window, so repeated calls within one window pass the same inputs instead of
        // rolling again each frame. At time 45 the window number is 2.
        if (site == nullptr && lane && creativity > 0.55 && bot.blocks >= 30 && holding && threat &&
            sites.optional_started(bot.team) < 6 && frame.local_safety_complete &&
            life.memory.pressure < 0.1 &&
            cooperative_mix({bot.player_id, static_cast<long long>(now / 20.0)}) < 0.3) {
            const auto facing = coop::facing_to(bot.position, *lane);
            const bool sniper = coop::has_tool(bot, retail::SNIPER_TOOL) ||
                                coop::has_tool(bot, retail::SNIPER2_TOOL);
            // The structure is centred three units toward the lane, so it goes up between the bot
            // and the threat, not on top of the bot.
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
    // A site can be found and still not be active, for which no task is made either.
    if (site == nullptr || !site->active()) return std::nullopt;
    Task task;
    // The id combines frame and player: frame 10 and player 3 give 2563. Ids stay distinct as long
    // as player ids are below 256.
    task.task_id = frame.frame_id * 256 + bot.player_id;
    task.kind = "schematic";
    task.goal = site->centre();
    // Without a lane, the task looks 10 units out from the site's front at eye height. This is
    // also where an overwatch bot later faces.
    task.lane = lane ? *lane : ahead_of(*site, 10.0, bot.eye.z);
    task.started_at = task.progress_at = now;
    task.expires_at = now + 30.0;
    task.score = score;
    task.schematic_id = site->site_id;
    // Starting at infinity makes the first measured distance count as progress.
    task.best_distance = coop::INF;
    // The bot is registered as a builder as soon as the task is made. _advance_schematic renews
    // this time on every pass while the site is being built.
    site->builders[identity(bot)] = now;
    return task;
}

// A shelter the VIP rallies to, or a barrier beside a finished one for his guard.
SchematicSite* CooperativeBehavior::_vip_site(const PerceptionFrame& frame,
                                              const PlayerSnapshot& bot,
                                              const ModeBotDecision* decision) {
    // The two roles use the site differently. The VIP may start a shelter around itself, while any
    // other caller helps with an active shelter first and considers barriers only when none is
    // active.
    const double now = frame.created_at;
    const std::string role = decision != nullptr ? decision->role : "";
    SchematicSite* site = nullptr;
    SchematicSite* shelter = nullptr;
    for (SchematicSite* active : sites.active_sites(bot.team))
        if (active->purpose == "vip_shelter") {
            shelter = active;
            break;
        }
    if (role == "vip_rally") {
        // The VIP starts a shelter only if it was never hit or the last hit is more than 6 seconds
        // old.
        const bool calm = bot.last_damage_at <= 0.0 || now - bot.last_damage_at > 6.0;
        bool can_shelter = true;
        // The team of the anchor is not checked, so being within 9 units of either side's anchor
        // rules out a new shelter.
        for (const ObjectiveSnapshot& o : frame.objectives)
            if (o.kind == "team_anchor" && distance(o.position, bot.position) < 9.0)
                can_shelter = false;
        const bool company =
            std::any_of(frame.players.begin(), frame.players.end(), [&](const PlayerSnapshot& p) {
                return p.player_id != bot.player_id && p.alive && p.spawned && p.team == bot.team &&
                       distance(p.position, bot.position) <= 14.0;
            });
        // Company is required as well as blocks. The shelter is requested exactly at the VIP's
        // position, with the VIP as occupant, and is not optional.
        if (shelter == nullptr && calm && bot.blocks >= 12 && can_shelter && company) {
            shelter = _start_site(frame, bot, {"vip_shelter"}, bot.position,
                                  threat_facing(frame, bot, decision), "vip_shelter", true, false,
                                  std::nullopt, true);
        }
        // An active shelter more than 6 units away is not joined, and no second one is started,
        // since the branch above needs there to be none.
        site = shelter != nullptr && distance(shelter->centre(), bot.position) <= 6.0 ? shelter
                                                                                      : nullptr;
    } else {
        site = shelter;
        if (site == nullptr) {
            const SchematicSite* done = nullptr;
            int barriers = 0;
            // Barriers are counted whatever their state, so one in progress already takes up one
            // of the two places. The first finished shelter found is the one they are built
            // beside.
            for (const auto& [id, other] : sites.sites) {
                if (other.team != bot.team) continue;
                if (other.purpose == "vip_barrier") ++barriers;
                if (done == nullptr && other.purpose == "vip_shelter" && other.completed_at != 0.0)
                    done = &other;
            }
            if (done != nullptr && barriers < 2 && distance(done->centre(), bot.position) <= 16.0) {
                const auto [fx, fy] = done->plan.placement.forward();
                // The first barrier goes to one side and the second to the other. The offset is 5
                // forward and 3 sideways, where (-fy, fx) is forward turned a quarter. For a
                // shelter at (100, 100) facing (1, 0) the centres are (105, 103) and (105, 97).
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
    return site;
}

// A site to join or start at the objective a defender holds.
SchematicSite* CooperativeBehavior::_defend_site(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& bot,
                                                 const ModeBotDecision& decision) {
    const double now = frame.created_at;
    const double creativity = frame.profile ? frame.profile->creativity : 0.5;
    // Joining comes first. Only when there is nothing to join do creativity and at least 20 blocks
    // matter.
    SchematicSite* site = sites.site_for(bot.team, bot.player_id, bot.position);
    if (site == nullptr && creativity >= 0.45 && bot.blocks >= 20) {
        const std::pair<double, double> facing = threat_facing(frame, bot, &decision);
        const ObjectiveSnapshot* objective = nullptr;
        // Only an own-team objective within 4 units of the defended position qualifies, and the
        // first match is used.
        for (const ObjectiveSnapshot& o : frame.objectives)
            if (o.team == bot.team &&
                (o.kind == "oc_target" || o.kind == "mh_hill" || o.kind == "ctf_intel" ||
                 o.kind == "tc_territory") &&
                distance(o.position, decision.position) < 4.0) {
                objective = &o;
                break;
            }
        // The ring is tried in alternate 30 second windows, with odd and even players taking
        // opposite ones. Player 4 tries at time 65 (4 + 2 = 6) but not at 95 (4 + 3 = 7). The
        // objective is passed again as the ring so that _start_site shrinks its keep-away radius.
        if (objective != nullptr && (bot.player_id + static_cast<long long>(now / 30.0)) % 2 == 0)
            site = _start_site(frame, bot, {"objective_ring"}, objective->position, facing,
                               "objective", true, true, objective->position);
        // This runs both when the ring was not tried and when it could not be started.
        if (site == nullptr) {
            const Vector3 ahead{bot.position.x + 3.0 * facing.first,
                                bot.position.y + 3.0 * facing.second, bot.position.z};
            site = _start_site(frame, bot,
                               {"sandbag_wall", "cover_wall", "corner_cover", "pillbox", "bunker"},
                               ahead, facing, "defend", false, true, std::nullopt);
        }
    }
    return site;
}

// What a builder does while it has no step to work on. It never claims or builds anything, so it
// can be returned from any waiting point.
TacticalOrder CooperativeBehavior::_schematic_hold(const PlayerSnapshot& bot, const Task& task,
                                                   const SchematicSite& site) const {
    const Vector3 look = ahead_of(site, 6.0, bot.eye.z);
    const auto& placement = site.plan.placement;
    // The recorded occupant is kept out of the clear-spot branch altogether, because its place is
    // inside the structure.
    if (site.occupant && *site.occupant == identity(bot) && placement.occupant) {
        const Vector3 spot{(*placement.occupant)[0], (*placement.occupant)[1],
                           (*placement.occupant)[2]};
        const auto interior = schematics::interior_columns(placement);
        const schematics::Column column{static_cast<int>(std::floor(bot.position.x)),
                                        static_cast<int>(std::floor(bot.position.y))};
        // Being over any interior column is enough. Exact closeness to the spot matters only from
        // outside, so the occupant is not pulled about once it is in.
        if (!interior.contains(column) && distance(bot.position, spot) > 0.8) {
            return coop::make_order(task.task_id, "schematic_occupy", spot, look, 0.5);
        }
    } else if (const auto spot = clear_spot(solid_fn(), site, bot.position)) {
        // A teammate's next step may be among the cells this body reaches into.
        return coop::make_order(task.task_id, "schematic_clear", *spot, look, 0.3);
    }
    // The block tool is requested while waiting, so it can already be in hand when a step opens.
    return coop::make_order(task.task_id, "schematic_wait", bot.position, look, 1.5, true,
                            retail::BLOCK_TOOL);
}

// Runs one pass of the task and requires life.task to be set. The stages fall through in order, so
// a step dropped in stage 3 can be replaced in stage 4 of the same pass. An empty result means the
// task was finished or the current step was given up.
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
    // The occupant is unset until the first builder arrives here, and after that only that bot
    // passes. Once 25 seconds have gone by since completion, the test fails and the task ends as
    // complete below.
    if (site->completed_at != 0.0 && site->purpose == "overwatch" && placement.occupant &&
        (!site->occupant || *site->occupant == me) && now - site->completed_at < 25.0)
        return _occupy_overwatch(frame, bot, life, *site);
    if (site->completed_at != 0.0) {
        _finish(life, now, true, "schematic_complete");
        // After _finish only life is touched, here as at the other calls to it, not the task
        // reference.
        life.next_project = now + 4.0;
        return std::nullopt;
    }
    // 3. Register; drop a claimed step that has nothing left.
    site->builders[me] = now;
    const schematics::SolidFn solid = solid_fn();
    // A step_index of -1 means no claim. The step may have been finished by someone else, or its
    // cells filled in the world, so both the site's record and the world are asked.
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
        // ready_at carries the pause set after a step result or a released step, and no new claim
        // is made before it has passed.
        if (now < task.ready_at) return _schematic_hold(bot, task, *site);
        std::vector<Vector3> others;
        for (std::size_t i = 0; i < frame.players.size() && i < 48; ++i) {
            const PlayerSnapshot& p = frame.players[i];
            if (p.alive && p.spawned && p.player_id != bot.player_id &&
                distance(p.position, site->centre()) < 24.0)
                others.push_back(p.position);
        }
        const bool occupant = site->occupant && *site->occupant == me;
        // The last argument mixes player and action number so that it differs between bots and
        // between actions: player 3 with next_action 2 gives 95.
        auto claimed = sites.claim(*site, me, bot.position, solid, now, others, occupant,
                                   static_cast<int>(bot.player_id * 31 + task.next_action));
        if (!claimed) {
            // A waiting_since of 0.0 means not waiting, so the clock starts at the first refusal
            // and is cleared by the next claim. The occupant is given 12 seconds, other builders
            // 6.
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
        task.best_distance = coop::INF;
        task.progress_at = now;
        // Each claim guarantees at least 20 more seconds before expiry and never shortens a later
        // one.
        task.expires_at = std::max(task.expires_at, now + 20.0);
    }
    const schematics::BuildStep& step = site->plan.steps[static_cast<std::size_t>(task.step_index)];
    // 5. Approach.
    const Vector3 stand = *task.stand;
    const double flat = horizontal(bot.position, stand);
    const double dist = distance(bot.position, stand);
    // Progress must beat the best distance by more than 0.3, so swaying back and forth does not
    // keep a stuck bot's timer alive.
    if (dist < task.best_distance - 0.3) {
        task.best_distance = dist;
        task.progress_at = now;
    }
    const std::vector<Cell> left = schematics::step_remaining(solid, step);
    const bool near = flat <= 0.75 && std::abs(bot.position.z - stand.z) <= 0.7;
    if (near && other_body_in(frame, bot, step.cells)) {
        // The server would refuse the step while that body stands in it: the step goes back to
        // the site, whose claims pass over it until the body has moved, and no failure counts.
        sites.release(*site, task.step_index, me);
        task.step_index = -1;
        task.stand.reset();
        task.ready_at = now + 0.5;
        return _schematic_hold(bot, task, *site);
    }
    const std::set<Cell> own(step.cells.begin(), step.cells.end());
    const Vector3 start_centre = schematics::cell_centre(step.start());
    // Both ends must be within reach because a line is requested as one action from one stand. The
    // extra 0.75 allows for a body slightly off its stand. The bot must also be outside the step's
    // own cells, and only the start needs a clear ray.
    const bool usable =
        near && !body_in(bot.position, step.cells) &&
        distance(bot.eye, start_centre) <= schematics::PLAN_REACH + 0.75 &&
        distance(bot.eye, schematics::cell_centre(step.end())) <= schematics::PLAN_REACH + 0.75 &&
        schematics::ray_clear(solid, bot.eye, step.start(), &own);
    if (!usable) {
        // A bot already at its stand gets 3 seconds to become usable, while one still walking gets
        // 8 without progress. Both count as failures of the step.
        if (near && now - task.progress_at > 3.0) {
            _schematic_step_result(bot, life, false, "stand_blocked", now);
            return std::nullopt;
        }
        if (now - task.progress_at > 8.0) {
            _schematic_step_result(bot, life, false, "approach_stalled", now);
            return std::nullopt;
        }
        // The order is also kept in life.climb_order, as it is for the climb to an overwatch post.
        life.climb_order = coop::make_order(task.task_id, "schematic_approach", stand, start_centre,
                                            flat <= 0.6 ? 0.3 : 0.35);
        return life.climb_order;
    }
    // 7. Build.
    return _build_step(frame, bot, life, *site, step, left, start_centre);
}

// The first builder of a finished overwatch post climbs to its spot and holds it.
std::optional<TacticalOrder> CooperativeBehavior::_occupy_overwatch(const PerceptionFrame& frame,
                                                                    const PlayerSnapshot& bot,
                                                                    Life& life,
                                                                    SchematicSite& site) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const Identity me = life.key;
    const auto& placement = site.plan.placement;
    // Taking the post also resets the progress measure, because the best distance so far referred
    // to a building stand and not to this climb.
    if (!site.occupant) {
        site.occupant = me;
        task.best_distance = coop::INF;
        task.progress_at = now;
    }
    // The caller has already checked that the placement has an occupant spot; this function does
    // not.
    const Vector3 spot{(*placement.occupant)[0], (*placement.occupant)[1],
                       (*placement.occupant)[2]};
    // Holding refreshes the progress time, so the stall limit below cannot fire. The hold ends
    // through the 25 second limit in _advance_schematic.
    if (distance(bot.position, spot) <= 0.9) {
        task.progress_at = now;
        return coop::make_order(task.task_id, "schematic_overwatch", spot, task.lane, 1.5, true);
    }
    const schematics::SolidFn solid = solid_fn();
    // Without a path the measure is the straight distance plus 50, so that finding a path normally
    // registers as progress. At distance 10 it is 60, and a path of 14 nodes then brings it down
    // to 14.
    double measure = distance(bot.position, spot) + 50.0;
    Vector3 goal = spot;
    const auto from = schematics::node_for_position(solid, bot.position);
    const auto to = schematics::node_for_position(solid, spot);
    if (from && to && site.region) {
        const auto path = schematics::walk_path(solid, *site.region, *from, *to);
        if (!path.empty()) {
            measure = static_cast<double>(path.size());
            const int ground = placement.ground_z();
            std::size_t next = 0;
            auto above = std::find_if(path.begin(), path.end(),
                                      [&](const schematics::Node& n) { return n[2] < ground; });
            const auto above_index = static_cast<std::size_t>(above - path.begin());
            // From the ground, the bot first heads for the last node before the path rises, and
            // aims at the raised node only once it stands in that column. With ground at 60 and
            // path heights 60, 60, 60, 59, the goal is node 2 and then node 3.
            if ((*from)[2] >= ground && above != path.end() && above_index >= 1) {
                next = above_index - 1;
                if (path[next][0] == (*from)[0] && path[next][1] == (*from)[1]) next = above_index;
            } else if (path.size() >= 2 && path[1][2] == path[0][2] && path[0][2] == (*from)[2]) {
                next = 1;
            }
            goal = schematics::node_position(path[next]);
        }
    }
    if (measure < task.best_distance - 0.5) {
        task.best_distance = measure;
        task.progress_at = now;
    }
    // The climb is abandoned after 14 seconds without getting closer, which leaves the occupant
    // recorded on the site.
    if (now - task.progress_at > 14.0) {
        _finish(life, now, false, "occupy_stalled");
        return std::nullopt;
    }
    life.climb_order = coop::make_order(task.task_id, "schematic_climb", goal, task.lane, 0.4);
    return life.climb_order;
}

// Placing the claimed step from its stand once the block is in hand and the team budget allows.
TacticalOrder CooperativeBehavior::_build_step(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life, SchematicSite& site,
    const schematics::BuildStep& step, const std::vector<Cell>& left, const Vector3& start_centre) {
    const double now = frame.created_at;
    Task& task = *life.task;
    const Identity me = life.key;
    // The claim is extended before any of the waits below, so drawing the tool or waiting for
    // budget does not let it lapse.
    sites.extend_claim(site, task.step_index, me, now);
    const double reaction = frame.profile ? frame.profile->reaction_time : 0.3;
    // The delay for drawing the tool is set only if ready_at is more than 3 seconds old, otherwise
    // every pass would push it back and the bot would never build. A reaction time of 0.3 gives
    // 0.31 seconds plus the mixed share.
    if (bot.tool != retail::BLOCK_TOOL && !(task.ready_at > now - 3.0))
        task.ready_at = now + 0.22 + 0.3 * reaction +
                        0.25 * cooperative_mix({bot.player_id, task.next_action, 7});
    if (now < task.ready_at) {
        return coop::make_order(task.task_id, "schematic_ready", bot.position, start_centre, 1.5,
                                true, retail::BLOCK_TOOL);
    }
    // 8. Budget.
    if (!teams.allow_mutation(bot.team, now, static_cast<int>(left.size()))) {
        return coop::make_order(task.task_id, "schematic_budget_wait", bot.position, start_centre,
                                1.5, true, retail::BLOCK_TOOL);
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
    // The role and urgency are set after _action returns, replacing whatever it put in the order.
    order.role = "schematic_execute";
    order.urgent = false;
    return order;
}

// Reports the step to the site, clears the claim and sets the pause before the next one. The task
// itself goes on unless this was its third failure.
void CooperativeBehavior::_schematic_step_result(const PlayerSnapshot& bot, Life& life,
                                                 bool success, const std::string& reason,
                                                 double now) {
    Task& task = *life.task;
    // The count is taken before action_cells is reset below. A failure during the approach has no
    // action cells and reports 0.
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
    // The mixed share spreads the bots' next claims apart. The base pause is 0.18 seconds after a
    // success and 0.8 after a failure.
    const double j = cooperative_mix(
        {bot.player_id, task.next_action, static_cast<long long>(std::floor(now * 10.0))});
    task.ready_at = success ? now + 0.18 + 0.3 * j : now + 0.8 + 0.4 * j;
    if (!success) {
        // For schematic tasks remaining_cells serves as the failure count. The max lifts a
        // negative starting value to zero, so the first failure always gives at least 1. A success
        // does not reset it here, so failures need not be consecutive.
        task.remaining_cells = std::max(0, task.remaining_cells) + 1;
        if (task.remaining_cells >= 3) {
            _finish(life, now, false, "schematic_" + reason);
            life.next_project = now + 6.0;
        }
    }
}

std::optional<TacticalOrder> CooperativeBehavior::_vip_shelter_hold(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, const ModeBotDecision* decision) {
    // This hold is separate from the task and needs no tool or blocks; it looks only for a
    // finished shelter of the team within 4 units.
    if (decision == nullptr || decision->role != "vip_rally") return {};
    for (const auto& [id, site] : sites.sites) {
        const auto& placement = site.plan.placement;
        if (site.team != bot.team || site.purpose != "vip_shelter" || site.completed_at == 0.0 ||
            !placement.occupant)
            continue;
        const Vector3 spot{(*placement.occupant)[0], (*placement.occupant)[1],
                           (*placement.occupant)[2]};
        if (distance(spot, bot.position) > 4.0) continue;
        // The shelter is checked against the world, since it may have been damaged after
        // completion. Of 40 planned cells, 28 still standing keep the VIP inside and 27 do not.
        // Falling short ends the search without trying another shelter.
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
        // Whatever the target's height, the view is levelled to the eye.
        look->z = bot.eye.z;
        const schematics::Column column{static_cast<int>(std::floor(bot.position.x)),
                                        static_cast<int>(std::floor(bot.position.y))};
        // The order carries task id 0 because no task lies behind it. The closing flag becomes
        // true once the VIP is over an interior column or within 0.8 of the spot horizontally.
        return coop::make_order(0, "vip_sheltered", spot, look, 0.6,
                                schematics::interior_columns(placement).contains(column) ||
                                    horizontal(bot.position, spot) < 0.8);
    }
    return {};
}

schematics::SchematicSite* CooperativeBehavior::request_schematic(
    int team, const schematics::SchematicSource& schematic, const Vector3& anchor, double now,
    const schematics::RequestOptions& options) {
    // The options are copied so that a blank requester can be given a name without changing the
    // caller's object.
    schematics::RequestOptions request = options;
    if (request.requester.empty()) request.requester = "strategy";
    return sites.request(solid_fn(), team, schematic, anchor, now, request);
}

void CooperativeBehavior::cancel_schematic(int site_id) {
    // A builder whose site is then missing or marked abandoned ends its task in the first stage of
    // _advance_schematic.
    sites.cancel(site_id);
}

std::optional<schematics::StatusMap> CooperativeBehavior::schematic_status(int site_id) const {
    auto it = sites.sites.find(site_id);
    if (it == sites.sites.end()) return std::nullopt;
    // The status is worked out against the current world. The pointer passed below refers to this
    // local, which lives only until the return.
    const schematics::SolidFn solid = solid_fn();
    return it->second.status(&solid);
}

}  // namespace kelvarn::bots
