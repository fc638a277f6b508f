// Helping without a task of one's own: covering or using a teammate's project and following a
// partner. Bot worker owner only.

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

// Walks the team projects from nearest to farthest and returns an order for the first one this bot
// may join, entering it as a participant on the way. Finished routes are walked to their landing;
// other projects are covered from behind. A visible player, low teamwork or a bot without a record
// in lives yields no order.
std::optional<TacticalOrder> CooperativeBehavior::_support_project(const PerceptionFrame& frame,
                                                                   const PlayerSnapshot& bot,
                                                                   const PlayerSnapshot* visible) {
    const double now = frame.created_at;
    if (visible != nullptr || (frame.profile && frame.profile->teamwork < 0.4)) return {};
    auto found = lives.find({bot.player_id, bot.generation});
    if (found == lives.end()) return {};
    const Identity me = found->second.key;
    const int side = bot.player_id % 2 != 0 ? 1 : -1;
    // The ids are copied first because the loop below erases projects from the map. The stable
    // sort keeps map order between projects at equal distance.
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
        // A bridge is broken once one of its cells is no longer solid, a breach once one of its
        // cells is solid again. This runs before the team and owner tests, so a bot also clears
        // out stale routes it could not use itself.
        if (route) {
            const auto solid = [&](const Cell& c) { return world.solid(c[0], c[1], c[2]); };
            const bool broken =
                project.kind == "bridge"
                    ? !std::all_of(project.cells.begin(), project.cells.end(), solid)
                    : std::any_of(project.cells.begin(), project.cells.end(), solid);
            if (broken) {
                teams.event("projects_invalidated", id, "route_changed", now);
                // The erase ends the life of both project and it, so nothing below may run for
                // this id.
                teams.projects.erase(it);
                continue;
            }
        }
        if (project.team != bot.team || project.owner == me) continue;
        if (std::find(project.used_by.begin(), project.used_by.end(), me) != project.used_by.end())
            continue;
        if (distance(project.position, bot.position) > 24.0) continue;
        // Three participants fill a project, but a bot already among them keeps its place and can
        // renew it.
        if (project.participants.size() >= 3 && !project.participants.contains(me)) continue;
        // One project per bot: an entry in another project blocks this one even if this one is
        // nearer. The test looks for the key and does not compare the stored time with now.
        const bool elsewhere =
            std::any_of(teams.projects.begin(), teams.projects.end(), [&](const auto& other) {
                return other.first != id && other.second.participants.contains(me);
            });
        if (elsewhere) continue;
        // Each call that gets this far pushes the bot's entry 2.0 past the frame time, so it has
        // to keep asking to stay current.
        project.participants[me] = now + 2.0;
        TacticalOrder result;
        result.task_id = id;
        result.look = project.lane;
        if (route) {
            // Arrival moves the bot from participants to used_by, which makes the earlier used_by
            // test skip this route from then on.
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
        // Four behind the project as seen from the lane and three to one side, by odd or even
        // player id. With the project at (10, 10) and the lane at (20, 10), odd ids stand at (6,
        // 13) and even ids at (6, 7). The floor of 1.0 on length avoids dividing by zero when lane
        // and project coincide.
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

// Keeps or picks an ally to follow and returns an order to a place behind and beside that ally.
// The partnership lives in the Life record between frames: who, until when, the last progress and
// the heading. A bot with a task of its own, a visible player or teamwork below 0.4 gets no order.
std::optional<TacticalOrder> CooperativeBehavior::_partner_order(
    const PerceptionFrame& frame, const PlayerSnapshot& bot, Life& life,
    const std::vector<const PlayerSnapshot*>& allies, const PlayerSnapshot* visible) {
    const double now = frame.created_at;
    const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
    if (visible != nullptr || life.task || teamwork < 0.4) return {};
    const PlayerSnapshot* partner = life.partner ? coop::find_life(allies, *life.partner) : nullptr;
    // A partnership ends when the ally is gone from the list, its time has run out, or the bot has
    // made no progress for more than 7.0. The 10.0 pause then keeps the bot from picking again at
    // once.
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
    // A bot that others are following does not start to follow someone itself, which keeps chains
    // from forming.
    if (!life.partner) {
        if (now < life.next_partner_at) return {};
        if (followers(life.key) > 0) return {};
    }
    if (partner == nullptr || now > life.partner_until ||
        distance(partner->position, bot.position) > 24.0) {
        const bool medic = coop::has_tool(bot, retail::MEDPACK_TOOL);
        const PlayerSnapshot* chosen = nullptr;
        double chosen_distance = coop::INF;
        for (const PlayerSnapshot* ally : allies) {
            if (ally->player_id == bot.player_id) continue;
            const double d = distance(ally->position, bot.position);
            if (!(d < 18.0)) continue;
            if (ally->is_bot) {
                // Bots follow another bot only if both carry the medpack tool and the leader has
                // the lower player id, so two bots cannot choose each other.
                if (ally->player_id >= bot.player_id) continue;
                if (!medic || !coop::has_tool(*ally, retail::MEDPACK_TOOL)) continue;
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
        // Higher teamwork lasts longer: 0.5 gives 12 + 8 = 20, and 1.0 gives 28.
        life.partner_until = now + 12.0 + 16.0 * teamwork;
        life.partner_progress_at = now;
        // Infinity makes the first distance measured below count as progress.
        life.partner_best_distance = coop::INF;
        life.partner_anchor = chosen->position;
        const double hx = chosen->orientation.x;
        const double hy = chosen->orientation.y;
        const double length = std::hypot(hx, hy);
        life.partner_heading =
            length < 0.01 ? std::pair{1.0, 0.0} : std::pair{hx / length, hy / length};
        life.partner_holding = false;
    }
    // Until the partner has moved 2.0 from the anchor the old heading stays, so small steps and
    // turns of view do not swing the follower's place around.
    if (life.partner_anchor && horizontal(partner->position, *life.partner_anchor) >= 2.0) {
        const double dx = partner->position.x - life.partner_anchor->x;
        const double dy = partner->position.y - life.partner_anchor->y;
        const double length = std::hypot(dx, dy);
        life.partner_heading = {dx / length, dy / length};
        life.partner_anchor = partner->position;
    }
    const int side = bot.player_id % 2 != 0 ? 1 : -1;
    const auto [hx, hy] = life.partner_heading;
    // With the partner at (50, 50) and heading (1, 0), odd ids are sent to (46, 52) and even ids
    // to (46, 48).
    const Vector3 place{partner->position.x - 4.0 * hx - 2.0 * side * hy,
                        partner->position.y - 4.0 * hy + 2.0 * side * hx, partner->position.z};
    const double d = distance(bot.position, place);
    if (d < life.partner_best_distance - 0.5) {
        life.partner_best_distance = d;
        life.partner_progress_at = now;
    }
    // Holding begins inside 2.0 and ends only beyond 3.0; the gap stops the order from flickering
    // at the edge. Leaving restarts the best distance at d, since the old, smaller one would hide
    // the progress of walking back.
    if (life.partner_holding && d > 3.0) {
        life.partner_holding = false;
        life.partner_best_distance = d;
        life.partner_progress_at = now;
    } else if (d < 2.0) {
        life.partner_holding = true;
    }
    // Standing in place counts as progress, or the 7.0 limit above would end a partnership that is
    // going well.
    if (life.partner_holding) life.partner_progress_at = now;
    TacticalOrder result;
    result.role = coop::has_tool(bot, retail::MEDPACK_TOOL) ? "medic_partner" : "join_player_push";
    result.goal = place;
    result.look = partner->eye;
    result.arrival_radius = 2.0;
    result.hold = life.partner_holding;
    return result;
}

}  // namespace kelvarn::bots
