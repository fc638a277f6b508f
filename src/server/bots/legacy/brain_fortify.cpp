// Team forts around the base anchor and the high-ground refinement of guard goals.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "server/bots/legacy/brain_util.h"
#include "vrnlib/physics_constants.h"

namespace kelvarn::bots::legacy {

using namespace util;

// The headings come out in ascending order, 45 degrees apart, from 0 to 7π/4. That order carries
// through _open_approaches, so it decides which entrance _sealable_approaches leaves out.
std::vector<double> BotBrain::_FORTIFY_BEARINGS() {
    std::vector<double> out;
    for (int k = 0; k < 8; ++k) out.push_back(k * std::numbers::pi / 4.0);
    return out;
}

// Lays a strip three cells wide across the bearing, centred _FORTIFY_RING away from (x, y). At
// bearing 0 the strip is (cx, cy-1), (cx, cy), (cx, cy+1); at 45 degrees it turns diagonal, from
// (cx+1, cy-1) to (cx-1, cy+1). Cells outside 1..510 are dropped, so near the map edge the result
// can be shorter or empty.
std::vector<std::pair<int, int>> BotBrain::_wall_segment_cells(int x, int y, double bearing) {
    const int cx = round_even(x + _FORTIFY_RING * std::cos(bearing));
    const int cy = round_even(y + _FORTIFY_RING * std::sin(bearing));
    std::vector<std::pair<int, int>> out;
    for (int k = -1; k <= 1; ++k) {
        const int wx = cx + round_even(k * -std::sin(bearing));
        const int wy = cy + round_even(k * std::cos(bearing));
        if (wx < 1 || wx > 510 || wy < 1 || wy > 510) continue;
        if (std::find(out.begin(), out.end(), std::pair{wx, wy}) != out.end()) continue;
        out.emplace_back(wx, wy);
    }
    return out;
}

// A bearing counts as open when at least one cell of its strip offers footing within one level of
// the site's own support. Walling a single cell is therefore not enough to close it.
std::vector<double> BotBrain::_open_approaches(const StandingNode& site) const {
    const auto [x, y, s] = site;
    const double body_z = s - PLAYER_STANDING_OFFSET;
    std::vector<double> open;
    for (double bearing : _FORTIFY_BEARINGS())
        for (const auto& [wx, wy] : _wall_segment_cells(x, y, bearing)) {
            const auto node = world._standing_node(wx, wy, body_z, 2);
            if (node && std::abs(std::get<2>(*node) - s) <= 1) {
                open.push_back(bearing);
                // One passable cell settles the bearing; going on would list it more than once and
                // skew the counts taken from this list.
                break;
            }
        }
    return open;
}

// With keep_door the last open bearing is left out, so {0, π/2, π} yields {0, π/2}. With one
// opening or none there is nothing to seal, which keeps the final entrance free.
std::vector<double> BotBrain::_sealable_approaches(const std::vector<double>& open,
                                                   bool keep_door) {
    if (!keep_door) return open;
    if (open.size() <= 1) return {};
    return {open.begin(), open.end() - 1};
}

// Scans from small z to large, and z grows downward, so the first hit is the highest solid block
// within four levels of s. For s = 60 it tries 56 first and 64 last. Empty when the whole window
// is air.
std::optional<int> BotBrain::_fortify_floor(int wx, int wy, int s) const {
    for (int z = std::max(2, s - 4); z <= std::min(237, s + 4); ++z)
        if (world.solid(wx, wy, z)) return z;
    return std::nullopt;
}

// Any living body, of either side, and not only its centre: the server refuses a block that
// overlaps one, and a bot whose mate stood in the next column asked for the same refused cell
// on every try.
bool BotBrain::_column_occupied(const PerceptionFrame& frame, int wx, int wy) {
    // The body's width can straddle a column border, so both edges are floored. Were the radius
    // 0.4, a player at x = 10.8 would span 10.4 to 11.2 and occupy columns 10 and 11. Height is
    // ignored.
    constexpr double r = vrnlib::physics::PLAYER_RADIUS;
    for (const auto& p : frame.players)
        if (p.alive && std::floor(p.position.x - r) <= wx && wx <= std::floor(p.position.x + r) &&
            std::floor(p.position.y - r) <= wy && wy <= std::floor(p.position.y + r))
            return true;
    return false;
}

// Expects site in whole cell coordinates, since the half-cell shift to the centre is added here.
// Only walking and jumping are offered to the search.
bool BotBrain::_fortify_reachable(const Vector3& from, const Vector3& site,
                                  int site_support) const {
    const auto [path, affordance] =
        world._a_star(from, site, Abilities{MovementAffordance::WALK, MovementAffordance::JUMP});
    (void)affordance;
    if (path.empty()) return false;
    // A non-empty path is not taken as arrival. Its last point must lie within 1.6 of the cell
    // centre and, once converted from body height to support level, within 1.5 of the expected
    // support.
    const Vector3& last = path.back();
    return std::hypot(last.x - (site.x + 0.5), last.y - (site.y + 0.5)) <= 1.6 &&
           std::abs(last.z + PLAYER_STANDING_OFFSET - site_support) <= 1.5;
}

// Picks one site per map epoch and team and keeps it for five seconds, so teammates asking this
// brain gather at the same place. Empty when the team has no anchor or the anchor has no footing
// nearby; neither result is cached, so the next call tries again.
std::optional<Vector3> BotBrain::_fortify_site(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer, double now) {
    const ObjectiveSnapshot* anchor = nullptr;
    for (const auto& o : frame.objectives)
        if (o.kind == "team_anchor" && o.team == observer.team) {
            anchor = &o;
            break;
        }
    if (!anchor) return std::nullopt;
    const std::pair<std::int64_t, int> key{frame.map_epoch, observer.team};
    if (auto it = _fortify_sites.find(key); it != _fortify_sites.end())
        if (now - it->second.second < 5.0) return it->second.first;
    const Vector3 base = anchor->position;
    const auto base_node = world._standing_node(round_even(base.x), round_even(base.y), base.z, 8);
    if (!base_node) return std::nullopt;
    const int base_support = std::get<2>(*base_node);
    // Body position of a player standing at the anchor, used as the start of the reachability
    // searches and as the reference for underground and main ground.
    const Vector3 anchor_start{base.x, base.y, base_support - PLAYER_STANDING_OFFSET};
    const auto base_context = world.navigation_context(anchor_start);
    std::vector<const PlayerSnapshot*> mates;
    for (const auto& p : frame.players)
        if (p.team == observer.team && p.alive && p.spawned) mates.push_back(&p);

    // The support level travels with the position because _fortify_reachable needs it after
    // sorting.
    struct Candidate {
        double score;
        Vector3 position;
        int support;
    };
    std::vector<Candidate> candidates;
    // Six rings of eight bearings give at most 48 candidates, generated from the nearest ring
    // outward.
    for (int radius : {4, 8, 12, 16, 20, 24})
        for (double bearing : _FORTIFY_BEARINGS()) {
            const int x = round_even(base.x + radius * std::cos(bearing));
            const int y = round_even(base.y + radius * std::sin(bearing));
            if (x < 8 || x > 503 || y < 8 || y > 503) continue;
            const auto node = world._standing_node(x, y, base.z, 8);
            if (!node) continue;
            const int support = std::get<2>(*node);
            const Vector3 position{double(x), double(y), support - PLAYER_STANDING_OFFSET};
            // Smaller z is higher, so base support 60 against 55 gives an elevation of 5. Lower
            // ground counts as 0 rather than negative, and gains stop at 8.
            const int elevation = std::clamp(base_support - support, 0, 8);
            const auto open = _open_approaches(*node);
            int nearby = 0;
            for (const PlayerSnapshot* mate : mates)
                if (distance3(mate->position, position) <= 8.0) ++nearby;
            // Each closed bearing is worth 3, each level of height 2, each mate within 8 units 1.
            // Elevation 4, three open bearings, two mates and radius 12 give 8 + 15 + 2 - 1.8 =
            // 23.2.
            double score =
                2.0 * elevation + 3.0 * (8.0 - double(open.size())) + nearby - 0.15 * radius;
            // The penalties add up, and a chokepoint costs as much as four open bearings. A
            // candidate without a navigation context takes none of them.
            if (const auto context = world.navigation_context(position)) {
                if (context->chokepoint) score -= 12.0;
                if (base_context && context->underground != base_context->underground)
                    score -= 16.0;
                if (base_context && base_context->main_ground && !context->main_ground)
                    score -= 6.0;
            }
            candidates.push_back({score, position, support});
        }
    // The stable sort leaves equal scores in generation order, which favours the nearer ring.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    Vector3 site = base;
    // Each test runs a path search, so only the six best are tried. If none can be reached, the
    // anchor position itself becomes the site and is cached like any other.
    for (std::size_t i = 0; i < candidates.size() && i < 6; ++i)
        if (_fortify_reachable(anchor_start, candidates[i].position, candidates[i].support)) {
            site = candidates[i].position;
            break;
        }
    _fortify_sites[key] = {site, now};
    return site;
}

// Requests at most one block per call. Progress is not stored: each call reads the terrain again
// and continues from whatever now stands there.
std::optional<BotIntent> BotBrain::_fortify_build_intent(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& observer,
                                                         _BrainState& state, const Vector3& site,
                                                         double now) {
    if (now < state.next_fortify_build_at) return std::nullopt;
    // Building needs at least nine blocks in hand, so the last eight are not spent here.
    if (!has_tool(observer, retail::BLOCK_TOOL) || observer.blocks <= 8) return std::nullopt;
    const int x = round_even(site.x), y = round_even(site.y);
    const auto node = world._standing_node(x, y, site.z, 8);
    if (!node) return std::nullopt;
    const int s = std::get<2>(*node);
    const auto site_context =
        world.navigation_context({double(x), double(y), s - PLAYER_STANDING_OFFSET});
    const auto open = _open_approaches(*node);
    std::string phase = frame.mode_phase;
    // The cast to unsigned char matters because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : phase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool door = false;
    // Before play starts, a living teammate more than 6 units from the site keeps one entrance
    // open so that it can still get in.
    if (phase.empty() || phase == "waiting")
        for (const auto& p : frame.players)
            if (p.player_id != observer.player_id && p.team == observer.team && p.alive &&
                distance3(p.position, site) > 6.0)
                door = true;
    // The door is chosen before sorting by distance. It thus depends on bearing order and not on
    // where this bot stands, and bots that see the same openings leave the same one.
    std::vector<double> sealable = _sealable_approaches(open, door);
    // Squared distance is enough, as the values are only compared with each other.
    auto ring_distance = [&](double b) {
        const double rx = x + _FORTIFY_RING * std::cos(b), ry = y + _FORTIFY_RING * std::sin(b);
        return (observer.position.x - rx) * (observer.position.x - rx) +
               (observer.position.y - ry) * (observer.position.y - ry);
    };
    std::stable_sort(sealable.begin(), sealable.end(),
                     [&](double a, double b) { return ring_distance(a) < ring_distance(b); });
    for (double bearing : sealable)
        for (const auto& [wx, wy] : _wall_segment_cells(x, y, bearing)) {
            const auto floor = _fortify_floor(wx, wy, s);
            // Ground two or more levels above the support already serves as wall. With s = 60 and
            // ground at 60, the first block goes to 59, the next call finds floor 59 and asks for
            // 58, and then floor 58 ends the column.
            if (!floor || *floor <= s - 2) continue;
            if (const auto context = world.navigation_context(
                    {double(wx), double(wy), *floor - PLAYER_STANDING_OFFSET})) {
                // Chokepoint columns are left open, as are those whose underground state differs
                // from the site's.
                if (context->chokepoint) continue;
                if (site_context && context->underground != site_context->underground) continue;
            }
            if (_column_occupied(frame, wx, wy)) continue;
            for (int wz : {*floor - 1, *floor - 2}) {
                // Nothing is placed higher than two levels above the site's support, or outside z
                // 2 to 237.
                if (wz < std::max(2, s - 2) || wz > 237 || world.solid(wx, wy, wz)) continue;
                // The delay starts only when a block is actually requested; a scan that finds
                // nothing may repeat at once.
                state.next_fortify_build_at = now + _rng.uniform(0.6, 1.0);
                const Vector3 cell{double(wx), double(wy), double(wz)};
                return _intent(
                    frame, now,
                    spec({{}, false, true}, look_at({wx + 0.5, wy + 0.5, wz + 0.5}),
                         retail::BLOCK_TOOL, action(BotActionKind::BUILD, retail::BLOCK_TOOL, cell),
                         BotIntentPriority::ROUTINE, "fortify_build"));
            }
        }
    return std::nullopt;
}

// Stands at the site and watches the approaches in turn. The view is derived from the time and the
// player id alone, so no per-bot state is needed.
BotIntent BotBrain::_fortify_hold_intent(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer, const Vector3& site,
                                         double now) {
    const auto node = world._standing_node(round_even(site.x), round_even(site.y), site.z, 8);
    const std::vector<double> open = node ? _open_approaches(*node) : std::vector<double>{};
    double bearing;
    if (!open.empty()) {
        const auto n = static_cast<std::int64_t>(open.size());
        // The index advances about every 2.9 seconds, and the id offsets it so mates look
        // different ways. At now = 10 with id 3 and four openings, floor(6.5) = 6 selects index 2.
        const auto at = static_cast<std::int64_t>(std::floor(0.35 * now + observer.player_id));
        // The remainder of a negative number is negative in C++, so n is added before the second
        // modulo: -1 with four openings becomes 3.
        bearing = open[static_cast<std::size_t>(((at % n) + n) % n)];
    } else {
        // With nothing open, or no footing at the site, the view sweeps at 0.2 radians per second,
        // a full turn in about 31 seconds, with consecutive ids 45 degrees apart.
        bearing = std::fmod(observer.player_id * std::numbers::pi / 4.0 + 0.2 * now,
                            2.0 * std::numbers::pi);
    }
    const Vector3 point{site.x + 12.0 * std::cos(bearing), site.y + 12.0 * std::sin(bearing),
                        site.z};
    return _intent(frame, now,
                   spec({{}, false, true}, look_at(point), -1, {}, BotIntentPriority::ROUTINE,
                        "fortify_hold"));
}

// Looks for higher footing near the goal of the current decision. An empty result means there is
// no refinement to offer.
std::optional<Vector3> BotBrain::_tactical_goal(const PlayerSnapshot& observer, _BrainState& state,
                                                const ModeBotDecision& decision, double now) {
    if (now < state.tactical_goal_until) return state.tactical_goal;
    // The timer is set and the old goal cleared before the search, so a failure is remembered too.
    // Until it expires, calls return the stored result even if the decision's position has
    // changed.
    state.tactical_goal_until = now + _rng.uniform(6.0, 10.0);
    state.tactical_goal.reset();
    const TacticalMap& grid = world.tactical();
    const auto candidate = grid.high_ground_near(decision.position, 2);
    if (!candidate) return std::nullopt;
    const auto cell = grid.cell_at(decision.position);
    const double goal_mean = cell ? cell->mean_z : 240.0;
    // The high ground must be at least two levels above the goal cell's mean. For a mean of 60, a
    // support level of 58 passes and 59 does not. An unknown cell counts as 240.
    if (candidate->z + PLAYER_STANDING_OFFSET > goal_mean - 2.0) return std::nullopt;
    const auto node =
        world._standing_node(static_cast<int>(std::floor(candidate->x)),
                             static_cast<int>(std::floor(candidate->y)), candidate->z, 8);
    if (!node) return std::nullopt;
    const auto [nx, ny, support] = *node;
    const Vector3 site{double(nx), double(ny), support - PLAYER_STANDING_OFFSET};
    if (!_fortify_reachable(observer.position, site, support)) return std::nullopt;
    // The half-cell shift comes only after the reachability test, which adds its own.
    state.tactical_goal =
        _formation_point({site.x + 0.5, site.y + 0.5, site.z}, observer.player_id, 3.0);
    return state.tactical_goal;
}

}  // namespace kelvarn::bots::legacy
