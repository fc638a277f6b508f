/*
 * Keeps the register of structures that bots are building, from choosing a spot to the final
 * record. request and find_schematic_site turn a schematic into a feasible plan, create stores it
 * as a site, claim hands its steps to builders for a limited time, and step_built or step_failed
 * report the result. refresh has to run regularly: it compares the steps with the world, drops
 * stale claims and decides when a site is completed or given up. The sites map is the shared
 * state, and finished sites stay in it until create needs the room, so a SchematicSite pointer
 * should not be kept across a create.
 */
#include "server/bots/construction/schematic_sites.h"

#include "server/bots/construction/points.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "server/bots/construction/schematic_library.h"

namespace kelvarn::bots::schematics {

namespace {

// Rounds towards minus infinity, where a plain cast would round towards zero: -0.3 belongs to
// column -1, not 0.
int floor_int(double value) {
    return static_cast<int>(std::floor(value));
}

// The life is left out on purpose of the comparison, so a bot still matches after it has died and
// come back.
bool same_bot(const Identity& identity, const BotKey& bot) {
    return identity.player_id == bot.player_id && identity.generation == bot.generation;
}

}  // namespace

// Lifted from the anchor's ground level to eye height, so that distance() compares it with
// positions of the same kind; ground_under adds the same offset back.
Vector3 SchematicSite::centre() const {
    const Cell& anchor = plan.placement.anchor;
    return {anchor[0] + 0.5, anchor[1] + 0.5, anchor[2] - EYE_ABOVE_SUPPORT};
}

// Keep-clear cells are included, so another structure cannot be planned into a doorway or standing
// room. Cells already built stay in the set too.
std::set<Cell> SchematicSite::cells() const {
    std::set<Cell> all = plan.placement.clear;
    for (const auto& [cell, token] : plan.placement.cells) all.insert(cell);
    return all;
}

StatusMap SchematicSite::status(const SolidFn* solid) const {
    StatusMap status;
    status["site_id"] = site_id;
    status["name"] = name();
    status["team"] = team;
    status["purpose"] = purpose;
    const Cell& anchor = plan.placement.anchor;
    status["anchor"] = {anchor[0], anchor[1], anchor[2]};
    status["rotation"] = plan.placement.rotation;
    status["steps"] = plan.steps.size();
    status["done"] = done.size();
    status["skipped"] = skipped.size();
    // Needs the world, so the entry is absent when no solid query is given, as in the snapshots
    // made by remember.
    if (solid != nullptr) status["remaining_cells"] = placement_cells_left(*solid, plan);
    status["lines_built"] = lines_built;
    status["singles_built"] = singles_built;
    status["line_cells"] = line_cells;
    status["single_cells"] = single_cells;
    // Someone who reported steps but placed nothing in total is not counted.
    status["builders"] = std::count_if(cells_by_builder.begin(), cells_by_builder.end(),
                                       [](const auto& entry) { return entry.second > 0; });
    status["completed_at"] = completed_at;
    status["abandoned"] = abandoned;
    status["created_at"] = created_at;
    return status;
}

// Covers the full square, not a disc: radius 3 gives 49 offsets, nearest first.
std::vector<Column> _spiral(int radius) {
    std::vector<Column> offsets;
    for (int dx = -radius; dx <= radius; ++dx)
        for (int dy = -radius; dy <= radius; ++dy) offsets.push_back({dx, dy});
    // Squared distance keeps the comparison in exact integers. The ties by dx and dy make the
    // order fixed: (0, 0), (-1, 0), (0, -1), (0, 1), (1, 0) and so on.
    std::sort(offsets.begin(), offsets.end(), [](const Column& a, const Column& b) {
        const int da = a.first * a.first + a.second * a.second;
        const int db = b.first * b.first + b.second * b.second;
        return std::tie(da, a.first, a.second) < std::tie(db, b.first, b.second);
    });
    return offsets;
}

// Searches outward from the expected support level, trying the higher level before the lower one
// at each distance, and gives nothing when no stand lies within span.
std::optional<int> ground_under(const SolidFn& solid, int x, int y, double near_z, int span) {
    // Bounds the value before the cast below, since converting a NaN or a huge double to int is
    // undefined.
    if (!std::isfinite(near_z) || std::abs(near_z) > 1e6) return std::nullopt;
    const int expected = static_cast<int>(std::nearbyint(near_z + EYE_ABOVE_SUPPORT));
    for (int d = 0; d <= span; ++d) {
        for (const int level : {expected - d, expected + d}) {
            if (is_stand(solid, {x, y, level})) return level;
            // At distance 0 both levels are the same, so the second test is skipped.
            if (d == 0) break;
        }
    }
    return std::nullopt;
}

// Finds the floor columns inside the walls, where claim lets a builder stand when it should work
// from within. Empty without an occupant.
std::set<Column> interior_columns(const Placement& placement) {
    std::set<Column> columns;
    if (!placement.occupant) return columns;
    const int ox = floor_int((*placement.occupant)[0]);
    const int oy = floor_int((*placement.occupant)[1]);
    int walls = 0;
    for (const SchematicCell& cell : placement.schematic->cells())
        walls = std::max({walls, std::abs(cell.u), std::abs(cell.f)});
    // One ring inside the outermost block: walls reaching 3 give a limit of 2 around the occupant,
    // a 5 by 5 square. The minimum of 1 keeps the neighbouring columns for very small structures.
    const int limit = std::max(1, walls - 1);
    for (const Cell& cell : placement.clear) {
        // Only the layer just above the ground counts, so a keep-clear cell higher up does not
        // make its column a floor.
        if (cell[2] != placement.ground_z() - 1) continue;
        if (std::max(std::abs(cell[0] - ox), std::abs(cell[1] - oy)) <= limit)
            columns.insert({cell[0], cell[1]});
    }
    return columns;
}

// Tries columns near the centre and their rotations, scores the placements that fit, and plans
// them from the best score until one is feasible. Fitting comes first for all of them, and only
// the leading few reach plan_build.
std::optional<SiteChoice> find_schematic_site(const SolidFn& solid, const SchematicPtr& schematic,
                                              const Vector3& centre,
                                              std::pair<double, double> facing,
                                              const SiteSearch& search) {
    if (!schematic || !finite(centre)) return std::nullopt;
    const int cx = floor_int(centre.x);
    const int cy = floor_int(centre.y);
    const int preferred = rotation_for_facing(facing.first, facing.second);
    std::vector<int> rotations{preferred};
    // Quarter turns come before facing backwards: a preferred rotation of 3 is followed by 0, 2
    // and 1.
    if (search.any_rotation)
        for (int turn : {1, 3, 2}) rotations.push_back((preferred + turn) % 4);
    std::vector<Column> offsets{{0, 0}};
    if (!search.exact) {
        offsets = _spiral(3);
        offsets.resize(std::min<std::size_t>(
            offsets.size(), static_cast<std::size_t>(std::max(0, search.max_candidates))));
    }
    std::set<Cell> body;
    for (const Vector3& b : search.bodies) {
        // The body of the future occupant must not block its own shelter, so a body within half a
        // block of it is ignored.
        if (search.occupant_body && distance(b, *search.occupant_body) <= 0.5) continue;
        for (const Cell& cell : body_reach(b)) body.insert(cell);
    }
    struct Kept {
        double score;
        Placement placement;
    };
    std::vector<Kept> kept;
    int attempts = 0;
    // Counts fits, not columns. With 10 candidates and four rotations, the 20 attempts are used up
    // by the first five columns that have ground; a limit of 0 tries nothing, even for an exact
    // search.
    const int attempt_limit = 2 * search.max_candidates;
    for (const auto& [dx, dy] : offsets) {
        if (attempts >= attempt_limit) break;
        const int x = cx + dx;
        const int y = cy + dy;
        const auto ground = ground_under(solid, x, y, centre.z);
        if (!ground) continue;
        for (int rotation : rotations) {
            if (attempts >= attempt_limit) break;
            ++attempts;
            FitResult fitted = fit(schematic, solid, {x, y}, *ground, rotation);
            if (!fitted.placement) continue;
            const Placement& placement = *fitted.placement;
            bool drop = false;
            for (const auto& [cell, token] : placement.cells) {
                // Blocks may touch neither another site's cells nor a body. Keep-clear cells are
                // tested below against reserved cells alone, since a body may stand in open space.
                if (search.reserved.contains(cell) || body.contains(cell)) drop = true;
                for (const auto& [point, radius] : search.keep_away)
                    if (std::hypot(cell[0] + 0.5 - point.x, cell[1] + 0.5 - point.y) < radius)
                        drop = true;
                if (drop) break;
            }
            for (const Cell& cell : placement.clear)
                if (search.reserved.contains(cell)) drop = true;
            if (drop) continue;
            // Lower is better. Moving one column costs 1.0 and turning away from the preferred
            // facing 1.5, so a near shift beats a turn on the spot; five foundation cells weigh as
            // much as one column.
            double score = std::sqrt(static_cast<double>(dx * dx + dy * dy));
            if (rotation != preferred) score += 1.5;
            score += 0.2 * static_cast<double>(placement.foundation.size());
            kept.push_back({score, std::move(*fitted.placement)});
        }
    }
    // Stable, so equal scores keep the search order: nearer columns first, and the preferred
    // rotation before the others.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.score < b.score; });
    for (std::size_t i = 0; i < kept.size() && i < MAX_PLANNED_CANDIDATES; ++i) {
        PlanOptions options;
        options.seed = search.seed;
        // Planning favours the occupant only at an exact spot, and only if the schematic has one.
        options.prefer_occupant = kept[i].placement.occupant.has_value() && search.exact;
        BuildPlan plan = plan_build(solid, kept[i].placement, options);
        if (plan.feasible()) return SiteChoice{kept[i].placement, std::move(plan)};
    }
    return std::nullopt;
}

int SchematicSites::optional_started(int team) const {
    auto it = optional_counts.find(team);
    return it == optional_counts.end() ? 0 : it->second;
}

std::vector<SchematicSite*> SchematicSites::active_sites(int team) {
    std::vector<SchematicSite*> found;
    for (auto& [id, site] : sites)
        if (site.team == team && site.active()) found.push_back(&site);
    return found;
}

SchematicSite* SchematicSites::find(int site_id) {
    auto it = sites.find(site_id);
    return it == sites.end() ? nullptr : &it->second;
}

// Changes nothing, so it can be asked ahead of create. create repeats the check without a
// position, so keeping sites SITE_SEPARATION apart is up to the caller.
bool SchematicSites::can_start(int team, double now, bool optional,
                               const std::optional<Vector3>& position) const {
    std::size_t active = 0;
    bool finished = false;
    for (const auto& [id, site] : sites) {
        if (site.active() && site.team == team) ++active;
        if (!site.active()) finished = true;
    }
    if (active >= MAX_ACTIVE_PER_TEAM) return false;
    // A full register still accepts a site if some finished one, of whichever team, can make room.
    if (sites.size() >= MAX_SITES && !finished) return false;
    if (optional) {
        auto it = team_ready.find(team);
        // A team without an entry has never started an optional site and counts as ready from time
        // 0.
        if (now < (it == team_ready.end() ? 0.0 : it->second)) return false;
    }
    if (position) {
        for (const auto& [id, site] : sites)
            if (site.active() && site.team == team &&
                distance(*position, site.centre()) < SITE_SEPARATION)
                return false;
    }
    return true;
}

// Returns null for an infeasible plan or a refused start, before anything is changed. The cooldown
// and the optional count move only for optional sites.
SchematicSite* SchematicSites::create(int team, const BuildPlan& plan, const std::string& purpose,
                                      const Identity& owner, double now,
                                      const CreateOptions& options) {
    if (!plan.feasible() || !can_start(team, now, options.optional)) return nullptr;
    // Makes room before the new entry exists, so the new site cannot be picked for removal. The
    // oldest finished site goes first; active ones are passed over.
    while (sites.size() >= MAX_SITES) {
        auto drop = sites.end();
        double drop_at = std::numeric_limits<double>::infinity();
        for (auto it = sites.begin(); it != sites.end(); ++it) {
            if (it->second.active()) continue;
            // A completed_at of 0 means the site never completed, so an abandoned one is dated by
            // its creation.
            const double at =
                it->second.completed_at != 0.0 ? it->second.completed_at : it->second.created_at;
            if (at < drop_at) {
                drop_at = at;
                drop = it;
            }
        }
        if (drop == sites.end()) break;
        sites.erase(drop);
    }
    const int id = next_id++;
    SchematicSite& site = sites[id];
    site.site_id = id;
    site.team = team;
    site.plan = plan;
    site.purpose = purpose;
    site.owner = owner;
    site.created_at = now;
    site.expires_at = now + options.ttl;
    site.progress_at = now;
    site.priority = options.priority;
    site.requester = options.requester;
    site.occupant = options.occupant;
    site.builders_allowed = options.builders_allowed;
    // At least 1, since site_for would turn every newcomer away from a site with a limit of 0.
    site.max_builders = std::max(1, plan.placement.schematic->max_builders());
    site.region = region_for(plan.placement);
    if (options.optional) {
        team_ready[team] = now + OPTIONAL_TEAM_COOLDOWN;
        ++optional_counts[team];
    }
    count("sites_started");
    count("sites_started:" + site.name());
    return &site;
}

// Accepts a ready placement, a library name or a schematic. A ready placement is planned as it
// stands and the anchor is ignored; a given rotation fits at the anchor's own column; otherwise
// the site search runs.
SchematicSite* SchematicSites::request(const SolidFn& solid, int team,
                                       const SchematicSource& source, const Vector3& anchor,
                                       double now, const RequestOptions& options) {
    std::optional<BuildPlan> plan;
    std::string purpose = options.purpose;
    if (const Placement* ready = std::get_if<Placement>(&source)) {
        plan = plan_build(solid, *ready);
        if (purpose.empty()) purpose = ready->schematic->purpose();
    } else {
        SchematicPtr schematic;
        if (const std::string* name = std::get_if<std::string>(&source)) {
            schematic = get(*name);
        } else {
            schematic = std::get<SchematicPtr>(source);
        }
        // Returns before any counter moves, as does missing ground below; "requests_rejected"
        // counts cases where fitting, searching or planning gave no usable plan.
        if (!schematic || !finite(anchor)) return nullptr;
        if (purpose.empty()) purpose = schematic->purpose();
        if (options.rotation) {
            const int x = floor_int(anchor.x);
            const int y = floor_int(anchor.y);
            const auto ground = ground_under(solid, x, y, anchor.z);
            if (!ground) return nullptr;
            FitResult fitted = fit(schematic, solid, {x, y}, *ground, *options.rotation);
            if (fitted.placement) plan = plan_build(solid, *fitted.placement);
        } else {
            SiteSearch search;
            search.exact = options.exact;
            // Keeps the search off the cells of the team's other active sites, including their
            // open space.
            search.reserved = reserved_cells(team);
            if (auto choice = find_schematic_site(solid, schematic, anchor, options.facing, search))
                plan = std::move(choice->plan);
        }
    }
    if (!plan || !plan->feasible()) {
        count("requests_rejected");
        return nullptr;
    }
    CreateOptions create_options;
    create_options.ttl = options.ttl;
    create_options.priority = options.priority;
    create_options.requester = options.requester;
    create_options.builders_allowed = options.builders;
    // A requested site neither waits for the team's optional cooldown nor starts a new one.
    create_options.optional = false;
    SchematicSite* site = create(team, *plan, purpose, options.owner, now, create_options);
    if (site != nullptr) count("requests_accepted");
    return site;
}

// An unknown id or a site that has already ended is ignored, so calling it twice does no harm.
void SchematicSites::cancel(int site_id, const std::string& reason) {
    SchematicSite* site = find(site_id);
    if (site != nullptr && site->active()) abandon(*site, reason);
}

std::set<Cell> SchematicSites::reserved_cells(int team, int exclude) const {
    std::set<Cell> cells;
    for (const auto& [id, site] : sites) {
        if (id == exclude || site.team != team || !site.active()) continue;
        const std::set<Cell> own = site.cells();
        cells.insert(own.begin(), own.end());
    }
    return cells;
}

// Goes through each active site in order: record finished steps, drop stale claims and builders,
// then decide the outcome. Nothing is erased from sites here, so abandoning one during the loop is
// fine for the iteration.
void SchematicSites::refresh(const SolidFn& solid, double now,
                             const std::map<BotKey, std::int64_t>* alive) {
    for (auto& [id, site] : sites) {
        if (!site.active()) continue;
        for (const BuildStep& step : site.plan.steps) {
            // The world decides, not the reports: a step whose cells are all present is done
            // whoever placed them, and even if it was skipped earlier. Nothing in this class takes
            // a step out of done again.
            if (site.done.contains(step.index) || !step_remaining(solid, step).empty()) continue;
            site.done.insert(step.index);
            site.claims.erase(step.index);
            site.progress_at = std::max(site.progress_at, now - 0.000001);
        }
        std::erase_if(site.claims, [&](const auto& entry) {
            const StepClaim& claim = entry.second;
            if (claim.until <= now) return true;
            // Without the alive map only the time limit ends a claim. With it, a claim also ends
            // once its builder is gone or is living another life.
            if (alive == nullptr) return false;
            auto it = alive->find(BotKey{claim.builder.player_id, claim.builder.generation});
            return it == alive->end() || it->second != claim.builder.life_id;
        });
        // A builder not seen by claim for 6 seconds frees its place. The negated comparison also
        // drops an entry whose time is NaN.
        std::erase_if(site.builders,
                      [&](const auto& entry) { return !(now - entry.second < 6.0); });
        const std::size_t steps = site.plan.steps.size();
        std::size_t settled = 0;
        // A step that is both done and skipped counts once, which adding the two sizes would get
        // wrong.
        for (const BuildStep& step : site.plan.steps)
            if (site.done.contains(step.index) || site.skipped.contains(step.index)) ++settled;
        if (settled == steps) {
            // Some rejected steps are tolerated: of 20 steps, 18 done and 2 skipped completes the
            // site, while 16 done and 4 skipped is below 17 and abandons it. This is decided
            // before the time limits, so a settled site never ends as expired.
            if (!site.skipped.empty() &&
                static_cast<double>(site.done.size()) < 0.85 * static_cast<double>(steps)) {
                abandon(site, "steps_rejected");
            } else {
                // Set before remember, which copies the site's fields into the history.
                site.completed_at = now;
                site.claims.clear();
                count("sites_completed");
                count("sites_completed:" + site.name());
                remember(site, "completed", now);
            }
        } else if (now >= site.expires_at) {
            abandon(site, "expired");
        } else if (now - site.progress_at > SITE_IDLE_TIMEOUT) {
            abandon(site, "no_progress");
        }
    }
}

// Frees the bot's claims on every site whatever life they were made in. Its builders entries are
// left to time out in refresh.
void SchematicSites::forget(const BotKey& bot) {
    for (auto& [id, site] : sites)
        std::erase_if(site.claims,
                      [&](const auto& entry) { return same_bot(entry.second.builder, bot); });
}

// Gives the nearest active site in reach that still has a place for this player, or null. On equal
// distance the first one in map order stays.
SchematicSite* SchematicSites::site_for(int team, int player_id, const Vector3& position,
                                        bool requested_only) {
    SchematicSite* best = nullptr;
    double best_distance = std::numeric_limits<double>::infinity();
    for (auto& [id, site] : sites) {
        if (site.team != team || !site.active()) continue;
        if (!site.builders_allowed.empty() && !site.builders_allowed.contains(player_id)) continue;
        if (requested_only && site.requester.empty()) continue;
        const double d = distance(site.centre(), position);
        // Written as a negation so that a NaN distance is rejected as well.
        if (!(d <= BUILDER_RADIUS)) continue;
        std::set<BotKey> distinct;
        bool member = false;
        for (const auto& [builder, seen] : site.builders) {
            // Entries are kept per identity, so a bot that came back may appear twice; reducing
            // them to player and generation makes it take one place.
            distinct.insert({builder.player_id, builder.generation});
            if (builder.player_id == player_id) member = true;
        }
        // A full site turns away newcomers but keeps those already building there.
        if (static_cast<int>(distinct.size()) >= site.max_builders && !member) continue;
        if (d < best_distance) {
            best_distance = d;
            best = &site;
        }
    }
    return best;
}

// Ranks the open steps, then looks for a place to stand for the best few and claims the first step
// that has one. Calling it also marks the builder as present, which keeps its place in site_for.
// Without a match it returns nothing, and the builder holds no claim on this site.
std::optional<ClaimResult> SchematicSites::claim(SchematicSite& site, const Identity& builder,
                                                 const Vector3& position, const SolidFn& solid,
                                                 double now, const std::vector<Vector3>& others,
                                                 bool prefer_inside, int seed) {
    site.builders[builder] = now;
    // One claim per builder and site. Dropping the old one first also puts that step back among
    // the candidates and keeps its cells out of the avoid set.
    std::erase_if(site.claims, [&](const auto& entry) { return entry.second.builder == builder; });
    const Region region = site.region ? *site.region : region_for(site.plan.placement);

    std::set<Cell> avoid;
    std::set<Column> avoid_columns;
    for (const auto& [index, claim] : site.claims) {
        // A step's index is also its position in plan.steps; claims, done and skipped all rely on
        // that.
        const BuildStep& step = site.plan.steps[static_cast<std::size_t>(index)];
        avoid.insert(step.cells.begin(), step.cells.end());
        avoid_columns.insert({claim.stand[0], claim.stand[1]});
    }
    // Every cell another body reaches into, not only its centre's column: the server refuses a
    // block in any of them, and a step claimed beside a waiting teammate was asked for again and
    // again until the site gave it up.
    std::set<Cell> bodies;
    for (const Vector3& other : others) {
        if (!finite(other)) continue;
        for (const Cell& cell : body_reach(other)) bodies.insert(cell);
        if (const auto node = node_for_position(solid, other))
            avoid_columns.insert({(*node)[0], (*node)[1]});
    }
    const std::optional<Node> start =
        finite(position) ? node_for_position(solid, position) : std::nullopt;
    WalkMap walk_map;
    if (start && region.contains((*start)[0], (*start)[1])) {
        walk_map = walk_distances(solid, region, {*start});
        // A single reached cell means the builder is shut in where it stands, so distances are
        // measured from the region's edge instead, as they are for a builder outside the region.
        if (walk_map.size() <= 1)
            walk_map = walk_distances(solid, region, boundary_sources(solid, region));
    } else {
        walk_map = walk_distances(solid, region, boundary_sources(solid, region));
    }
    std::optional<std::pair<double, double>> prefer;
    std::set<Column> allowed;
    const Placement& placement = site.plan.placement;
    if (prefer_inside && placement.occupant) {
        prefer = std::pair{(*placement.occupant)[0], (*placement.occupant)[1]};
        allowed = interior_columns(placement);
    }

    struct Candidate {
        double rank;
        int index;
    };
    std::vector<Candidate> candidates;
    for (const BuildStep& step : site.plan.steps) {
        const int index = step.index;
        if (site.done.contains(index) || site.skipped.contains(index) ||
            site.claims.contains(index))
            continue;
        if (auto it = site.backoff.find(index); it != site.backoff.end() && it->second > now)
            continue;
        if (!step_ready(solid, step)) continue;
        if (std::any_of(step.cells.begin(), step.cells.end(),
                        [&](const Cell& c) { return bodies.contains(c); }))
            continue;
        const Vector3 middle = cell_centre(step.cells[step.cells.size() / 2]);
        // Weighs plan order against walking: step 0 ten blocks away ranks 2.5, while step 3 one
        // block away ranks 1.8 + 0.25 = 2.05 and goes first.
        double rank = index * 0.6 + 0.25 * (finite(position) ? distance(position, middle) : 0.0);
        if (prefer) rank += 0.8 * std::hypot(middle.x - prefer->first, middle.y - prefer->second);
        candidates.push_back({rank, index});
    }
    // The index settles equal ranks, which makes the choice repeatable.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.rank, a.index) < std::tie(b.rank, b.index);
    });
    // Each pass limits where the builder may stand. Working from inside, its present column is
    // tried first to spare a move, then the whole interior; there is no pass outside it. Otherwise
    // a single pass sets no limit.
    std::vector<std::optional<std::set<Column>>> passes;
    if (!allowed.empty()) {
        if (start && allowed.contains({(*start)[0], (*start)[1]}))
            passes.push_back(std::set<Column>{{(*start)[0], (*start)[1]}});
        passes.push_back(allowed);
    } else {
        passes.push_back(std::nullopt);
    }
    std::set<Cell> avoided = avoid;
    avoided.insert(bodies.begin(), bodies.end());
    for (const auto& columns : passes) {
        // Only the six best candidates get a stand search in each pass, which bounds the cost of a
        // call on a large plan.
        for (std::size_t i = 0; i < candidates.size() && i < 6; ++i) {
            const BuildStep& step = site.plan.steps[static_cast<std::size_t>(candidates[i].index)];
            StandOptions options;
            options.distances = &walk_map;
            options.avoid_cells = avoided;
            options.avoid_columns = avoid_columns;
            options.prefer = prefer;
            options.allowed_columns = columns;
            options.ground_z = placement.ground_z();
            options.seed = seed + step.index;
            const auto stand = find_stand(solid, step.cells, region, options);
            // A step with nothing left to place is passed over here; refresh is what marks it
            // done.
            if (!stand || step_remaining(solid, step).empty()) continue;
            // The stand is stored with the claim so that later callers keep out of that column.
            site.claims[step.index] = StepClaim{builder, now + STEP_CLAIM_SECONDS, stand->first};
            return ClaimResult{step, stand->first};
        }
    }
    return std::nullopt;
}

// Does nothing for anyone but the holder. A claim past its time can still be renewed as long as
// refresh has not removed it.
void SchematicSites::extend_claim(SchematicSite& site, int index, const Identity& builder,
                                  double now) {
    auto it = site.claims.find(index);
    if (it != site.claims.end() && it->second.builder == builder)
        it->second.until = now + STEP_CLAIM_SECONDS;
}

// Gives the step back without recording a failure, so it has no backoff and can be claimed again
// at once.
void SchematicSites::release(SchematicSite& site, int index, const Identity& builder) {
    auto it = site.claims.find(index);
    if (it != site.claims.end() && it->second.builder == builder) site.claims.erase(it);
}

// Credits the work and marks the step done; completing the site is left to refresh. Totals grow on
// each call, even if refresh has already seen the step as done, so a step should be reported once.
void SchematicSites::step_built(SchematicSite& site, int index, const Identity& builder, int placed,
                                double now) {
    if (index < 0 || static_cast<std::size_t>(index) >= site.plan.steps.size()) return;
    site.claims.erase(index);
    site.done.insert(index);
    site.progress_at = now;
    if (site.plan.steps[static_cast<std::size_t>(index)].is_line()) {
        ++site.lines_built;
        site.line_cells += placed;
        count("lines_built");
        count("line_cells", placed);
    } else {
        ++site.singles_built;
        site.single_cells += placed;
        count("singles_built");
        count("single_cells", placed);
    }
    // Keyed by player alone, so the cells of all a player's lives add up in one entry.
    site.cells_by_builder[builder.player_id] += placed;
}

// Makes the step wait before it is offered again, and gives it up after too many failures. The
// site as a whole is abandoned when failures over all its steps reach their own limit.
void SchematicSites::step_failed(SchematicSite& site, int index, const Identity& builder,
                                 const std::string& reason, double now) {
    (void)builder;
    if (index < 0 || static_cast<std::size_t>(index) >= site.plan.steps.size()) return;
    site.claims.erase(index);
    const int failures = ++site.failures[index];
    ++site.total_failures;
    // The wait grows in proportion: the third failure of a step waits three times STEP_BACKOFF.
    site.backoff[index] = now + STEP_BACKOFF * failures;
    count("steps_failed");
    count("steps_failed:" + reason);
    if (failures >= STEP_MAX_FAILURES) site.skipped.insert(index);
    // The active check keeps a late report from abandoning a site that has already ended.
    if (site.active() && site.total_failures >= SITE_MAX_FAILURES)
        abandon(site, "too_many_rejections");
}

// Records one hit and returns true only when this call abandons the site. The ring has to hold at
// least UNDER_FIRE_LIMIT entries, or the limit could never be reached.
bool SchematicSites::under_fire(SchematicSite& site, double now) {
    site.under_fire.push_back(now);
    while (site.under_fire.size() > SITE_FIRE_RING) site.under_fire.pop_front();
    const auto recent = std::count_if(site.under_fire.begin(), site.under_fire.end(),
                                      [&](double at) { return now - at <= UNDER_FIRE_WINDOW; });
    if (static_cast<std::size_t>(recent) >= UNDER_FIRE_LIMIT && site.active()) {
        abandon(site, "under_fire");
        return true;
    }
    return false;
}

// Leaves the site in the map, where create may later remove it, so callers looping over sites can
// use this freely. The reason is set before remember because the snapshot copies it.
void SchematicSites::abandon(SchematicSite& site, const std::string& reason) {
    site.abandoned = reason;
    site.claims.clear();
    count("sites_abandoned");
    count("sites_abandoned:" + reason);
    // The history dates an abandoned site by its last progress, not by the moment it was given up.
    remember(site, "abandoned:" + reason, site.progress_at);
}

// Stores a copy rather than a pointer, so the record outlives the site's removal from the map. The
// oldest records leave first once the limit is passed.
void SchematicSites::remember(const SchematicSite& site, const std::string& outcome, double at) {
    StatusMap entry = site.status();
    entry["outcome"] = outcome;
    entry["at"] = at;
    history.push_back(std::move(entry));
    while (history.size() > SITE_HISTORY_LIMIT) history.pop_front();
}

}  // namespace kelvarn::bots::schematics
