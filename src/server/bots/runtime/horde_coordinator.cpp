/*
 * Turns the positions of infected and survivors into at most one order per bot for each call of
 * plan. Bots are first spread over the survivors, then each survivor's group gets roles: digging,
 * climbing and surrounding when a siege entry marks the survivor as isolated, hunting and flanking
 * otherwise. Every order then passes through a progress watch, whose stuck level decides whether
 * the order is replaced by a detour, a tunnel or a climb. Targets, progress records and metrics
 * persist between calls, so plan expects the same coordinator and a forward-moving clock. The free
 * functions at the end test the ground through the solid probe, where smaller z is higher.
 */
#include "server/bots/runtime/horde_coordinator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <tuple>

namespace kelvarn::bots {
namespace {

constexpr int MAP_TOP = 239;     // levels at and below are never probed for a body
constexpr double ARRIVED = 3.0;  // closer to the goal than this counts as there
constexpr double WANDER = 4.0;   // farther from the stall anchor: moving, not stuck
constexpr double FLANK_MIN_RANGE = 12.0;
constexpr double FLANK_RADIUS = 6.0;
constexpr double DETOUR_RADIUS = 9.0;
constexpr double PHASE_PER_ID = 0.6;  // radians, so two survivors' rings do not line up
// Each member already on a survivor makes that survivor look 35 percent farther away.
constexpr double LOAD_WEIGHT = 0.35;
// A penalty and not a ban: a full survivor can still win when the others cost over 1000 more.
constexpr double FULL_PENALTY = 1000.0;
// A bot keeps its old target up to 1.3 times the best cost plus 8, so a best cost of 20 tolerates
// 34. Without this slack, bots between two survivors would switch back and forth.
constexpr double KEEP_FACTOR = 1.3;
constexpr double KEEP_SLACK = 8.0;
constexpr std::size_t MAX_TUNNEL_CELLS = 8;

double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

double xy_distance(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
}

// Positions come from the world; a wild value must not become undefined behaviour in a cast.
double tame(double v) {
    // NaN needs its own test because std::clamp would hand it back unchanged.
    if (std::isnan(v)) return 0.0;
    return std::clamp(v, -1.0e6, 1.0e6);
}

// A sort key: NaN would break the strict weak order std::sort relies on.
double sortable(double d) {
    return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

// Floors rather than truncates, so -0.5 falls in cell -1 and not in cell 0.
int floor_int(double v) {
    return static_cast<int>(std::floor(tame(v)));
}

// Inverse of the body height used for goals: a body at floor level 230 has z 227.75, and 227.75 +
// 2.25 gives 230 again.
int level_of(double z) {
    return support_level(tame(z));
}

int chebyshev(const VoxelCoordinate& a, const VoxelCoordinate& b) {
    return std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)});
}

// Point number `slot` of `slots` evenly spaced points on a circle, at the height of a body
// standing on floor_z. The slot wraps in both directions, so with 4 slots both 7 and -1 mean slot
// 3, and a player id can serve as a slot. A slot count below 1 is treated as 1.
Vector3 ring_point(const Vector3& center, int slot, int slots, double radius, int floor_z,
                   double phase) {
    const int n = std::max(1, slots);
    const int index = ((slot % n) + n) % n;
    const double angle = phase + 2.0 * std::numbers::pi * index / n;
    return {center.x + radius * std::cos(angle), center.y + radius * std::sin(angle),
            floor_z - PLAYER_SUPPORT_OFFSET};
}

bool solid_at(const SolidProbe& solid, int x, int y, std::int64_t z) {
    return solid(x, y, static_cast<int>(z));
}

}  // namespace

// Returns -1 for a role that is not in the table.
int role_code(std::string_view role) {
    for (const auto& entry : ROLE_CODES)
        if (entry.role == role) return entry.code;
    return -1;
}

// Returns an empty view for a code outside the table.
std::string_view role_name(int code) {
    if (code < 0 || code >= static_cast<int>(ROLE_NAMES.size())) return {};
    return ROLE_NAMES[static_cast<std::size_t>(code)];
}

// Also drops the stuck levels and the preference for old targets, so the next plan starts with no
// memory.
void HordeCoordinator::reset() {
    previous_targets_.clear();
    progress_.clear();
    metrics = HordeMetrics{};
}

// Greedy assignment. Humans add load first, then bots choose in order of their distance to the
// nearest survivor, each seeing the load left by those before it. The result is stored and biases
// the next call towards the same pairs.
std::map<int, int> HordeCoordinator::assign_targets(const std::vector<HordeMember>& zombies,
                                                    const std::vector<SurvivorTarget>& survivors) {
    if (survivors.empty()) {
        previous_targets_.clear();
        return {};
    }
    // Ties go to the lower player id, so the order of the survivors in the input does not matter.
    auto nearest = [&](const Vector3& position) {
        std::size_t best = 0;
        double best_distance = sortable(distance(position, survivors[0].position));
        for (std::size_t i = 1; i < survivors.size(); ++i) {
            const double d = sortable(distance(position, survivors[i].position));
            if (std::tie(d, survivors[i].player_id) <
                std::tie(best_distance, survivors[best].player_id)) {
                best = i;
                best_distance = d;
            }
        }
        return std::pair{best, best_distance};
    };

    std::vector<int> load(survivors.size(), 0);
    std::vector<std::tuple<double, int, const HordeMember*>> bots;
    for (const auto& member : zombies) {
        const auto [index, d] = nearest(member.position);
        if (member.is_bot)
            bots.emplace_back(sortable(d), member.player_id, &member);
        else
            ++load[index];  // humans get no order but press on their nearest survivor
    }
    const auto members = static_cast<std::int64_t>(zombies.size());
    const auto count = static_cast<std::int64_t>(survivors.size());
    // The fair share rounded up, plus one: 10 members on 3 survivors give 4 + 1 = 5. The slack
    // lets a nearby bot join a group that already has its share.
    const std::int64_t cap = std::max<std::int64_t>(1, (members + count - 1) / count) + 1;
    // Compares distance and id but leaves out the pointer, whose value would make the order differ
    // from run to run.
    std::sort(bots.begin(), bots.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });

    std::map<int, int> result;
    for (const auto& [ignored, id, member] : bots) {
        // Distance stretched by the load: 20 units to a survivor with 2 members on it cost 20 *
        // 1.7 = 34. It reads the live load, so it must be evaluated before this bot is added.
        auto cost = [&, member = member](std::size_t i) {
            const double d = distance(member->position, survivors[i].position);
            return sortable(d * (1.0 + LOAD_WEIGHT * load[i]) +
                            (load[i] >= cap ? FULL_PENALTY : 0.0));
        };
        std::size_t best = 0;
        double best_cost = cost(0);
        for (std::size_t i = 1; i < survivors.size(); ++i) {
            const double c = cost(i);
            if (std::tie(c, survivors[i].player_id) <
                std::tie(best_cost, survivors[best].player_id)) {
                best = i;
                best_cost = c;
            }
        }
        std::size_t chosen = best;
        // The old target is kept only if it is still among the survivors, is below the cap and
        // costs little more than the best.
        if (const auto previous = previous_targets_.find(id); previous != previous_targets_.end()) {
            for (std::size_t i = 0; i < survivors.size(); ++i) {
                if (survivors[i].player_id != previous->second || i == best) continue;
                if (load[i] < cap && cost(i) <= KEEP_FACTOR * best_cost + KEEP_SLACK) chosen = i;
                break;
            }
        }
        result[id] = survivors[chosen].player_id;
        // Later bots in this loop must see this choice, or they would all pile onto the same
        // survivor.
        ++load[chosen];
    }
    // Replaces the whole memory, so a bot absent from this call has no old target next time.
    previous_targets_ = result;
    return result;
}

// Assigns targets, builds a role order for each group member, then lets the progress watch and
// escalate adjust it. Each call also advances the stuck detection, so it changes state even if the
// orders are thrown away.
std::map<int, HordeOrder> HordeCoordinator::plan(const std::vector<HordeMember>& zombies,
                                                 const std::vector<SurvivorTarget>& survivors,
                                                 const std::map<int, SiegeInfo>& sieges, double now,
                                                 const SolidProbe* solid) {
    // Calling an empty std::function throws, so it is mapped to null and the checks below need to
    // look at the pointer only.
    if (solid && !*solid) solid = nullptr;  // an empty probe is no probe
    std::map<int, const HordeMember*> bots;
    for (const auto& member : zombies)
        if (member.is_bot) bots.emplace(member.player_id, &member);
    // Drops the records of bots that have left; an id that returns later starts at stuck level 0.
    std::erase_if(progress_, [&](const auto& entry) { return !bots.contains(entry.first); });
    // The pile map describes this call alone, while max_pile and the order counters carry on from
    // call to call.
    metrics.piles.clear();

    const auto assignment = assign_targets(zombies, survivors);
    std::map<int, const SurvivorTarget*> targets;
    for (const auto& survivor : survivors) targets.emplace(survivor.player_id, &survivor);
    std::map<int, std::vector<const HordeMember*>> groups;
    // The lookup cannot fail: assign_targets returns ids of bots from the same member list.
    for (const auto& [bot, target] : assignment) groups[target].push_back(bots.at(bot));

    std::map<int, HordeOrder> orders;
    for (auto& [target_id, group] : groups) {
        const SurvivorTarget& target = *targets.at(target_id);
        const Vector3& centre = target.position;
        // Nearest first, with the id as tie-break. The rank decides below who hunts, who flanks
        // and who climbs.
        std::sort(group.begin(), group.end(), [&](const HordeMember* a, const HordeMember* b) {
            return std::tuple{sortable(distance(a->position, centre)), a->player_id} <
                   std::tuple{sortable(distance(b->position, centre)), b->player_id};
        });
        // Depends on the target id alone, so the ring does not turn between calls.
        const double phase = PHASE_PER_ID * target_id;
        std::map<int, HordeOrder> built;
        auto order_for = [&](const HordeMember& member, std::string_view role,
                             const Vector3& goal) {
            HordeOrder order;
            order.zombie_id = member.player_id;
            order.target_id = target_id;
            order.role = std::string(role);
            order.goal = goal;
            return order;
        };

        const auto siege = sieges.find(target_id);
        if (siege != sieges.end() && siege->second.isolated) {
            const SiegeInfo& info = siege->second;
            // Members without an order yet; whoever is not picked to dig or climb ends up in the
            // surround ring.
            std::vector<const HordeMember*> left = group;
            if (info.plan) {
                // The plan may be older than the world, so cut cells that are already gone are
                // dropped. Without a probe all of them count as standing.
                std::vector<VoxelCoordinate> live;
                for (const auto& cell : info.plan->cut)
                    if (!solid || (*solid)(cell.x, cell.y, cell.z)) live.push_back(cell);
                std::vector<VoxelCoordinate> sites;
                // A site stays useful while a standing cut cell lies in the 3x3x3 cube around it.
                for (const auto& site : info.plan->sites)
                    if (std::any_of(live.begin(), live.end(),
                                    [&](const auto& c) { return chebyshev(c, site) <= 1; }))
                        sites.push_back(site);
                // Standing cut cells that no site covers still need a digger, so the first of them
                // becomes the site.
                if (sites.empty() && !live.empty()) sites.push_back(live.front());
                // Sites get two diggers only if at least two members remain for the ring: 3 sites
                // need a group of 8.
                const int per_site = group.size() >= 2 * sites.size() + 2 ? 2 : 1;
                // The limit applies to sites, which are served in the plan's order, so the earlier
                // ones get their diggers first.
                const std::size_t served = std::min<std::size_t>(sites.size(), MAX_DIGGERS);
                for (std::size_t s = 0; s < served; ++s) {
                    const VoxelCoordinate& site = sites[s];
                    const Vector3 site_centre{site.x + 0.5, site.y + 0.5, site.z + 0.5};
                    for (int k = 0; k < per_site && !left.empty(); ++k) {
                        // The nearest member still free, measured to the site and not to the
                        // survivor.
                        auto pick = std::min_element(
                            left.begin(), left.end(), [&](const auto* a, const auto* b) {
                                return std::tuple{sortable(distance(a->position, site_centre)),
                                                  a->player_id} <
                                       std::tuple{sortable(distance(b->position, site_centre)),
                                                  b->player_id};
                            });
                        const HordeMember& member = **pick;
                        left.erase(pick);
                        HordeOrder order = order_for(
                            member, "dig_root", dig_stand_spot(solid, site, info.floor_z, centre));
                        for (const auto& cell : live)
                            if (chebyshev(cell, site) <= 1) order.cells.push_back(cell);
                        std::sort(order.cells.begin(), order.cells.end());
                        if (order.cells.empty()) order.cells.push_back(site);
                        order.aim = site;
                        ++metrics.dig_orders;
                        built.emplace(member.player_id, std::move(order));
                    }
                }
            } else {
                int climbers = 0;
                // With no cut to dig, the nearest members able to dig or build go up instead. The
                // counter is captured by reference so that it survives copies of the predicate.
                std::erase_if(left, [&](const HordeMember* member) {
                    if (climbers >= MAX_CLIMBERS || !(member->can_dig || member->can_build))
                        return false;
                    ++climbers;
                    ++metrics.climb_orders;
                    built.emplace(member->player_id, order_for(*member, "climb", centre));
                    return true;
                });
            }
            // At least four slots, so a small group keeps wide spacing: two members stand a
            // quarter circle apart.
            const int slots = std::max(4, static_cast<int>(left.size()));
            for (std::size_t k = 0; k < left.size(); ++k) {
                // Every second member stands 2 units farther out, which staggers neighbours on the
                // ring.
                const double radius = SURROUND_RADIUS + 2.0 * static_cast<double>(k % 2);
                const Vector3 point =
                    ring_point(centre, static_cast<int>(k), slots, radius, info.floor_z, phase);
                // When no floor is found near the ring point, the raw point is used, so each
                // remaining member still gets an order.
                const auto snapped = standable_near(solid, point, info.floor_z);
                ++metrics.surround_orders;
                built.emplace(left[k]->player_id,
                              order_for(*left[k], "surround", snapped.value_or(point)));
            }
        } else {
            const int floor_z = level_of(centre.z);
            const int n = static_cast<int>(group.size());
            for (int r = 0; r < n; ++r) {
                const HordeMember& member = *group[static_cast<std::size_t>(r)];
                const double d = distance(member.position, centre);
                // The two nearest always hunt, so the survivor stays under direct pressure. Others
                // flank only at middle range: too close, the ring would lead them away, and too
                // far, it makes no difference yet. In a group of 7, ranks 2 to 6 take slots 0 to 4
                // of 5.
                if (r >= 2 && d > FLANK_MIN_RANGE && d <= FLANK_MAX_RANGE) {
                    const Vector3 point =
                        ring_point(centre, r - 2, std::max(3, n - 2), FLANK_RADIUS, floor_z, phase);
                    if (const auto snapped = standable_near(solid, point, floor_z)) {
                        built.emplace(member.player_id, order_for(member, "flank", *snapped));
                        continue;
                    }
                }
                built.emplace(member.player_id, order_for(member, "hunt", centre));
            }
        }

        std::vector<Vector3> positions;
        positions.reserve(group.size());
        for (const auto* member : group) positions.push_back(member->position);
        const int pile = pile_count(centre, positions);
        metrics.piles[target_id] = pile;
        metrics.max_pile = std::max(metrics.max_pile, pile);

        for (const auto* member : group) {
            HordeOrder& order = built.at(member->player_id);
            // Identifies the order for the progress watch. It is built before escalate runs, so a
            // detour or tunnel does not look like a new order and restart the watch.
            GoalKey key{target_id, order.role, order.aim, std::nullopt};
            // A hunt goal moves with the survivor and is left out, or each step of the survivor
            // would restart the stall clock. Other goals are cut to whole units, so small shifts
            // within a cell do not matter.
            if (order.role != "hunt")
                key.goal_xy = std::array{std::trunc(order.goal.x), std::trunc(order.goal.y)};
            const int level =
                observe_progress(member->player_id, member->position, order.goal, key, now);
            // Escalation takes the order by move, so the entry in `built` must not be read after
            // this.
            HordeOrder result = escalate(std::move(order), *member, target, level, solid);
            if (result.role == "tunnel") ++metrics.tunnel_orders;
            orders.emplace(member->player_id, std::move(result));
        }
    }
    return orders;
}

// Returns the bot's stuck level after comparing its distance to the goal with the best one so far.
// The level rises by one for each full stall period and falls by one after real progress, so a
// single good step does not undo a long jam.
int HordeCoordinator::observe_progress(int zombie_id, const Vector3& position, const Vector3& goal,
                                       const GoalKey& goal_key, double now) {
    const double d = distance(position, goal);
    auto found = progress_.find(zombie_id);
    if (found == progress_.end() || !(found->second.goal_key == goal_key)) {
        // A new order keeps the stuck level: changing orders must not hide a stuck bot.
        const int level = found == progress_.end() ? 0 : found->second.level;
        // Distance, anchor and both times start afresh, so an inherited level must last
        // RECOVER_SECONDS again before it can drop.
        progress_[zombie_id] = Progress{goal_key, d, now, level, now, position};
        return level;
    }
    Progress& p = found->second;
    // Gains smaller than PROGRESS_STEP leave the best distance alone, so slow progress adds up
    // until it counts, while jitter does not.
    if (d + PROGRESS_STEP <= p.best_distance) {
        p.best_distance = d;
        p.progress_at = now;
        p.anchor = position;
        if (p.level > 0 && now - p.level_since >= RECOVER_SECONDS) {
            --p.level;
            p.level_since = now;
        }
    } else if (d > ARRIVED && now - p.progress_at >= STALL_SECONDS) {
        // The bot has gained nothing but has travelled, for example around an obstacle. It gets a
        // new stall period from here without a higher level.
        if (distance(position, p.anchor) > WANDER) {
            p.progress_at = now;
            p.anchor = position;
            p.best_distance = d;
            return p.level;
        }
        if (p.level < MAX_STUCK_LEVEL) {
            ++p.level;
            ++metrics.stuck_events;
        }
        // The times restart even at the highest level, so recovery is counted from the latest
        // stall.
        p.level_since = now;
        p.progress_at = now;
        p.anchor = position;
        // Progress is measured from the present distance; an older, better one might be out of
        // reach on the new route.
        p.best_distance = d;
    }
    // Waiting at the goal is not a stall, so the clock is kept fresh. The stuck level itself stays
    // as it is.
    if (d <= ARRIVED) {
        p.progress_at = now;
        p.best_distance = std::min(p.best_distance, d);
    }
    return p.level;
}

// Level 1 sends hunters and flankers on a detour. Higher levels, and climbers at any level above
// 0, try a tunnel within TUNNEL_RANGE, and at the highest level a climb. Where no step applies,
// the order comes back with only its stuck level set.
HordeOrder HordeCoordinator::escalate(HordeOrder order, const HordeMember& member,
                                      const SurvivorTarget& target, int level,
                                      const SolidProbe* solid) const {
    if (level <= 0) return order;
    order.stuck_level = level;
    // Surrounders keep their place; only a digger is rerouted, from level 2 on, by clawing towards
    // its stand spot.
    if (order.role == "surround" || order.role == "dig_root") {
        if (order.role == "dig_root" && level >= 2) {
            auto cells = tunnel_cells(solid, member.position, order.goal, 3.0);
            if (!cells.empty()) {
                // The cells in the way come first and the root cells after them; goal and aim stay
                // those of the dig.
                cells.insert(cells.end(), order.cells.begin(), order.cells.end());
                order.role = "tunnel";
                order.cells = std::move(cells);
            }
        }
        return order;
    }
    const int floor_z = level_of(target.position.z);
    if ((order.role == "hunt" || order.role == "flank") && level == 1) {
        // The id picks one of four diagonal points, which splits a jam into different directions:
        // id 7 takes slot 3, at 45 + 270 = 315 degrees.
        const Vector3 point = ring_point(target.position, member.player_id, 4, DETOUR_RADIUS,
                                         floor_z, std::numbers::pi / 4.0);
        if (const auto detour = standable_near(solid, point, floor_z)) {
            order.role = "flank";
            order.goal = *detour;
            order.cells.clear();
            order.aim.reset();
        }
        return order;
    }
    if (xy_distance(member.position, target.position) > TUNNEL_RANGE) return order;
    auto cells = tunnel_cells(solid, member.position, target.position, 4.0);
    if (!cells.empty() && member.can_dig) {
        order.role = "tunnel";
        order.goal = target.position;
        // The aim must be read before the cells are moved into the order on the next line.
        order.aim = cells.front();
        // Reached when there is nothing solid to claw at body height, or when the member cannot
        // dig.
        order.cells = std::move(cells);
    } else if (level >= MAX_STUCK_LEVEL && (member.can_dig || member.can_build)) {
        order.role = "climb";
        order.goal = target.position;
        order.cells.clear();
        order.aim.reset();
    }
    return order;
}

// Searches the column of `point` for a floor with two free cells above it, at most `span` levels
// from floor_z. Without a probe the point comes back unchanged; outside the map or without a floor
// there is no result.
std::optional<Vector3> standable_near(const SolidProbe* solid, const Vector3& point, int floor_z,
                                      int span) {
    if (!solid || !*solid) return point;
    const double fx = std::floor(point.x);
    const double fy = std::floor(point.y);
    // Written as a negation so that NaN is rejected too; the casts below rely on this check.
    if (!(fx >= 0 && fx < COLLAPSE_MAP_SIZE && fy >= 0 && fy < COLLAPSE_MAP_SIZE))
        return std::nullopt;
    const int x = static_cast<int>(fx);
    const int y = static_cast<int>(fy);
    // A span of 3 gives steps 0 to 6, which reach from 3 levels above to 3 below.
    for (int step = 0; step <= 2 * std::clamp(span, 0, MAP_TOP); ++step) {
        // 0, -1, +1, -2, +2, ...: the nearer level first, the higher of two first.
        const int offset = step == 0 ? 0 : (step % 2 == 1 ? -(step + 1) / 2 : step / 2);
        const std::int64_t level = std::int64_t{floor_z} + offset;
        // Two cells above the floor are probed, so a level below 2 would reach outside the map.
        if (level < 2 || level >= MAP_TOP) continue;
        if (solid_at(*solid, x, y, level) && !solid_at(*solid, x, y, level - 1) &&
            !solid_at(*solid, x, y, level - 2))
            return Vector3{x + 0.5, y + 0.5, static_cast<double>(level) - PLAYER_SUPPORT_OFFSET};
    }
    return std::nullopt;
}

// Counts hunters stacked beneath the target: close in the plane and at least PILE_DEPTH larger in
// z, which means lower.
int pile_count(const Vector3& target, const std::vector<Vector3>& hunters) {
    return static_cast<int>(std::count_if(hunters.begin(), hunters.end(), [&](const Vector3& h) {
        return xy_distance(h, target) <= PILE_RADIUS && h.z - target.z >= PILE_DEPTH;
    }));
}

// Finds where a digger can stand beside a site, trying the 8 columns around it before the 16 of
// the next ring. The second ring is looked at only if the first offers no floor.
Vector3 dig_stand_spot(const SolidProbe* solid, const VoxelCoordinate& site, int floor_z,
                       const std::optional<Vector3>& away_from) {
    // The site's own column at the horde's floor, used without a probe or when both rings fail.
    const Vector3 fallback{site.x + 0.5, site.y + 0.5, floor_z - PLAYER_SUPPORT_OFFSET};
    if (!solid || !*solid) return fallback;
    using Rank = std::tuple<std::int64_t, std::int64_t, std::int64_t, int>;
    for (int ring = 1; ring <= 2; ++ring) {
        std::optional<Rank> best_rank;
        Vector3 best;
        for (int dx = -ring; dx <= ring; ++dx) {
            for (int dy = -ring; dy <= ring; ++dy) {
                if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
                const int x = site.x + dx;
                const int y = site.y + dy;
                const std::int64_t top = std::max<std::int64_t>(0, std::int64_t{site.z} - 1);
                const std::int64_t bottom =
                    std::min<std::int64_t>(MAP_TOP, std::int64_t{site.z} + 4);
                // Scans downwards from one level above the site. For a site at z 200 that is 199
                // to 204, of which 199 to 203 are accepted as a floor.
                for (std::int64_t level = top; level <= bottom; ++level) {
                    if (!solid_at(*solid, x, y, level)) continue;
                    const bool floor = level - site.z <= 3 && !solid_at(*solid, x, y, level - 1) &&
                                       !solid_at(*solid, x, y, level - 2);
                    if (floor) {
                        const Vector3 spot{x + 0.5, y + 0.5,
                                           static_cast<double>(level) - PLAYER_SUPPORT_OFFSET};
                        // Farther from the survivor ranks first; tenths make near-ties exact.
                        const std::int64_t away =
                            away_from ? -std::llround(tame(xy_distance(spot, *away_from)) * 10.0)
                                      : 0;
                        // Closeness to the horde's floor outweighs distance from the survivor, and
                        // straight neighbours beat diagonal ones last. The ring is the same for
                        // all candidates compared here.
                        const Rank rank{ring, std::abs(level - floor_z), away,
                                        std::abs(dx) + std::abs(dy)};
                        if (!best_rank || rank < *best_rank) {
                            best_rank = rank;
                            best = spot;
                        }
                    }
                    break;  // the column's first solid cell decides it
                }
            }
        }
        if (best_rank) return best;
    }
    return fallback;
}

// Collects the solid cells that block a body walking in a straight line from start to target,
// nearest first, so the front cell is the one to claw first. Empty means that nothing solid was
// met, no probe was given, or the two points share a column.
std::vector<VoxelCoordinate> tunnel_cells(const SolidProbe* solid, const Vector3& start,
                                          const Vector3& target, double length) {
    std::vector<VoxelCoordinate> cells;
    const double planar = xy_distance(start, target);
    // Guards the division below; the negated test also stops a NaN distance.
    if (!solid || !*solid || !(planar >= 1e-6)) return cells;
    const double ux = (target.x - start.x) / planar;
    const double uy = (target.y - start.y) / planar;
    const std::int64_t floor_z = level_of(start.z);
    // For a target more than 1.5 higher, the tunnel climbs one level per 2 units travelled, so
    // samples from t = 2.25 on are lifted by 1.
    const int rise = target.z < start.z - 1.5 ? 1 : 0;
    for (int i = 0;; ++i) {
        // Samples every half unit, short enough not to jump over a cell: a length of 4 gives 7
        // samples, from 0.75 to 3.75.
        const double t = 0.75 + 0.5 * i;
        if (!(t <= length) || cells.size() >= MAX_TUNNEL_CELLS) break;
        const int x = floor_int(start.x + ux * t);
        const int y = floor_int(start.y + uy * t);
        const std::int64_t lift = static_cast<std::int64_t>(std::floor(t / 2.0)) * rise;
        // The two cells a body fills above its floor, the lower one first.
        for (const std::int64_t level : {floor_z - 1 - lift, floor_z - 2 - lift}) {
            if (level < 0 || level >= MAP_TOP || cells.size() >= MAX_TUNNEL_CELLS) continue;
            const VoxelCoordinate cell{x, y, static_cast<int>(level)};
            // Neighbouring samples often fall in the same column, and a repeated cell would use up
            // the limit.
            if (std::find(cells.begin(), cells.end(), cell) != cells.end()) continue;
            if ((*solid)(cell.x, cell.y, cell.z)) cells.push_back(cell);
        }
    }
    return cells;
}

}  // namespace kelvarn::bots
