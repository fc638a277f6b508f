/*
 * Picks where a player starts a life: candidate spots are sampled, tested on the current terrain,
 * scored against nearby players and recent events, and drawn by weight from the best.
 * choose_team_spawn runs that path on the team's own pool, then on a wider region if the result is
 * missing or poor, and hands over to emergency_spawn when neither gives a spot. Scores depend on
 * the deaths and spawns remembered in the server's SpawnIntel, which record_death and
 * choose_team_spawn feed and spawn_intel replaces when the map or mode changes. rescue_spawn
 * starts from a given position and keeps it only if it passes the safety test.
 */
#include "server/players/spawn_selection.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <utility>

#include "server/base/clock.h"
#include "server/combat/voxel_sight.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"

namespace kelvarn::spawn_selection {
namespace {

// Score terms.
constexpr double DISTANCE_POINTS = 3.0;
// Charged once, for the nearest enemy. It outweighs everything a spot can gain: 3 for distance,
// 0.5 for support and 0.6 of jitter still leave a spot inside the danger radius at -1.9 or lower.
constexpr double DANGER_PENALTY = 6.0;
constexpr double SIGHT_PENALTY = 4.0;
// Charged for each remembered death in range, so three of them cost 4.5.
constexpr double DEATH_PENALTY = 1.5;
constexpr double STACK_PENALTY = 2.0;
constexpr double SUPPORT_BONUS = 0.5;
constexpr double SCORE_JITTER = 0.6;
// Weight of the lowest-scored choice. Without it equal scores would make every weight zero, and a
// discrete distribution needs a positive sum.
constexpr double PICK_WEIGHT_FLOOR = 0.5;
// The spot's head point lies this far above the spawn position.
constexpr double HEAD_ABOVE_POSITION = 0.5;
// A new life starts half a block above its standing position.
constexpr double SPAWN_ABOVE_SUPPORT = world::PLAYER_STANDING_POS_ABOVE_GROUND + 0.5;
constexpr int RESCUE_SEARCH = 6;
constexpr int WATER_LIFT_LIMIT = 240;
constexpr int GRID_FIRST = 4;
constexpr int GRID_LAST = 508;
// Coordinates beyond this are no column of any map; the column searches convert to int.
constexpr double SEARCHABLE_COORDINATE = 1e6;

// Seeded once, on first use, and then shared by all callers in the process. Draws change its state
// without a lock, so they must not run on two threads at once.
std::mt19937& process_generator() {
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

double horizontal_distance(double ax, double ay, double bx, double by) {
    return std::hypot(ax - bx, ay - by);
}

// Relative band around a squared reach inside which the squared distance cannot tell the side
// for certain; far wider than the rounding of either form.
constexpr double REACH_BAND = 1e-9;

// Whether horizontal_distance(a, b) <= reach, with the same answer: the squared distance
// settles every pair outside a thin band at the bound, and only those are measured exactly.
// Scoring tests hundreds of remembered spots per candidate, and hypot costs many times more.
bool within_reach(double ax, double ay, double bx, double by, double reach) {
    // With reach 5 and offsets 3 and 4 both squares are 25, neither early return fires, and hypot
    // gives 5 <= 5, true. A NaN coordinate also falls through both comparisons and ends as false.
    const double dx = ax - bx, dy = ay - by;
    const double squared = dx * dx + dy * dy;
    const double bound = reach * reach;
    if (squared < bound * (1.0 - REACH_BAND)) return true;
    if (squared > bound * (1.0 + REACH_BAND)) return false;
    return std::hypot(dx, dy) <= reach;
}

// Whether a is certainly farther than `reach` from b (false for an unordered distance).
bool surely_beyond(double ax, double ay, double bx, double by, double reach) {
    const double dx = ax - bx, dy = ay - by;
    return dx * dx + dy * dy > reach * reach * (1.0 + REACH_BAND);
}

// Being finite is not enough: 1e300 is finite, yet converting it to int is undefined behaviour, so
// the size is bounded as well.
bool searchable(double x, double y) {
    return std::isfinite(x) && std::isfinite(y) && std::abs(x) < SEARCHABLE_COORDINATE &&
           std::abs(y) < SEARCHABLE_COORDINATE;
}

// Entries are appended as they happen, so the front is the oldest and goes first. Only the count
// is limited here; age is judged when a spot is scored.
void remember(std::deque<SpawnMemory>& ring, const SpawnMemory& entry, std::size_t limit) {
    ring.push_back(entry);
    while (ring.size() > limit) ring.pop_front();
}

// Column (10, 20) gives x 10.5 and y 20.5, the middle of the block. z grows downward, so standing
// above the surface means subtracting. Nothing here tests that the spot is usable;
// gather_emergency does that.
Position column_spawn_position(world::WorldManager& world, int x, int y) {
    return {x + 0.5, y + 0.5, world._get_surface_z(x, y) - SPAWN_ABOVE_SUPPORT};
}

// Samples min(pool size, SAMPLE_COUNT) distinct candidates, revalidates each on the current
// terrain and returns the survivors scored, best first (equal scores keep sample order).
template <class Candidate, class Revalidate>
std::vector<ScoredSpawn> score_pool(const world::WorldManager& world, SpawnIntel& intel,
                                    const std::vector<Candidate>& pool, Revalidate revalidate,
                                    int team, const Threats& threats, double now,
                                    std::mt19937& rng) {
    ++intel.work.samples;
    std::vector<Candidate> sample;
    sample.reserve(std::min(pool.size(), SAMPLE_COUNT));
    // std::sample keeps the pool's order among the chosen, so the shuffle is what makes the order
    // random. Without it, the stable sort below would favour early pool entries whenever scores
    // tie.
    std::sample(pool.begin(), pool.end(), std::back_inserter(sample), SAMPLE_COUNT, rng);
    std::shuffle(sample.begin(), sample.end(), rng);
    std::vector<ScoredSpawn> scored;
    for (const Candidate& candidate : sample) {
        ++intel.work.revalidations;
        std::optional<Position> position;
        try {
            position = revalidate(candidate);
        } catch (const std::exception&) {
            position.reset();  // a test that cannot answer drops the candidate
        }
        if (!position) continue;
        // Each scored survivor takes a jitter draw from rng, so the later draws of a seeded
        // generator depend on how many candidates passed the test.
        const double score = score_spawn_position(world, intel, *position, team, threats, now, rng);
        scored.push_back({*position, score});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const ScoredSpawn& a, const ScoredSpawn& b) { return a.score > b.score; });
    return scored;
}

// Built once per team and kept until spawn_intel starts a new record. Terrain changes do not
// refresh it, which is why choose_team_spawn tests each sampled column again. The reference points
// into the cache and ends with that record.
const std::vector<Column>& region_candidates(SpawnIntel& intel, world::WorldManager& world,
                                             int team) {
    auto found = intel.region_candidates.find(team);
    if (found != intel.region_candidates.end()) return found->second;
    std::vector<Column> columns;
    try {
        for (const world::SpawnCandidate& c : world._fallback_spawn_candidates(team)) {
            columns.push_back({c.x, c.y});
        }
    } catch (const std::exception&) {
        columns.clear();  // a failed build is remembered as an empty region
    }
    return intel.region_candidates.emplace(team, std::move(columns)).first->second;
}

// The dry columns of the coarse grid, rebuilt only when the terrain changed and the stored
// grid is at least EMERGENCY_CACHE_SECONDS old.
const std::vector<Column>& dry_grid(SpawnIntel& intel, world::WorldManager& world, double now) {
    const std::uint64_t version = world.topology_version();
    // An unchanged terrain version keeps the grid at any age. After a change, a grid younger than
    // the limit is still returned and may be out of date, so gather_emergency tests every column
    // it takes from it.
    if (intel.dry_grid && (intel.dry_grid->topology_version == version ||
                           now - intel.dry_grid->built_at < EMERGENCY_CACHE_SECONDS)) {
        return intel.dry_grid->columns;
    }
    DryGrid grid{now, version, {}};
    const vrnlib::ServerVXL* map = world.map();
    for (int x = GRID_FIRST; x <= GRID_LAST; x += EMERGENCY_GRID_STEP) {
        for (int y = GRID_FIRST; y <= GRID_LAST; y += EMERGENCY_GRID_STEP) {
            const int top = map != nullptr ? map->surface_z(x, y) : world._get_surface_z(x, y);
            // z grows downward, so a surface value at or below this limit means ground above the
            // water.
            if (top <= world::Z_ABOVE_WATERPLANE) grid.columns.push_back({x, y});
        }
    }
    ++intel.work.grid_builds;
    // Stored only once complete: if a surface read throws, the previous grid stays in place.
    intel.dry_grid = std::move(grid);
    return intel.dry_grid->columns;
}

// The team's anchor: its base anchor, else the centre of its fallback region, else the map
// centre.
PlanePoint team_anchor(world::WorldManager& world, int team) {
    // A throw and a non-finite anchor both lead on to the region. A region of 0, 100, 128, 300
    // gives the centre (64, 200).
    try {
        const world::Position anchor = world.team_base_anchor(team);
        if (std::isfinite(anchor[0]) && std::isfinite(anchor[1])) return {anchor[0], anchor[1]};
    } catch (const std::exception&) {
    }
    try {
        const world::Rect region = world._spawn_region(team);
        return {(region[0] + region[2]) / 2.0, (region[1] + region[3]) / 2.0};
    } catch (const std::exception&) {
    }
    return {256.0, 256.0};
}

// Up to EMERGENCY_SPREAD valid positions among the first EMERGENCY_MAX_CHECKS columns.
std::vector<Position> gather_emergency(world::WorldManager& world, SpawnIntel& intel,
                                       const std::vector<Column>& columns, bool strict) {
    std::vector<Position> found;
    // The limit counts columns tried, including those whose test throws, so it bounds the cost
    // even where nothing is valid. Callers pass columns nearest first, which makes the positions
    // found the nearest valid ones.
    const std::size_t limit = std::min<std::size_t>(columns.size(), EMERGENCY_MAX_CHECKS);
    for (std::size_t i = 0; i < limit && found.size() < EMERGENCY_SPREAD; ++i) {
        const auto [x, y] = columns[i];
        ++intel.work.emergency_checks;
        try {
            // The strict pass asks the column test before building a position; the other pass
            // builds the position first and asks only whether that position is safe.
            if (strict) {
                if (world._safe_spawn_column(x, y))
                    found.push_back(column_spawn_position(world, x, y));
            } else {
                const Position position = column_spawn_position(world, x, y);
                if (world.spawn_position_is_safe(position)) found.push_back(position);
            }
        } catch (const std::exception&) {
            // a column whose test cannot answer is skipped
        }
    }
    return found;
}

}  // namespace

// The record belongs to one mode and one map. A change of either empties the memories and caches,
// and references taken from the old record must not be used after that.
SpawnIntel& spawn_intel(KelvarnServer& server) {
    const void* mode = server.mode.get();
    std::shared_ptr<vrnlib::World> map;
    if (server.world_manager) map = server.world_manager->world_ptr();
    std::optional<SpawnIntel>& slot = server._spawn_intel;
    // Compares ownership rather than addresses, so a new map placed where an old one was still
    // counts as different. Two empty pointers count as the same.
    const bool same_map = slot && !slot->map.owner_before(map) && !map.owner_before(slot->map);
    if (!slot || slot->mode != mode || !same_map) {
        // Copied out before emplace destroys the old record, so the work counters run on across
        // map and mode changes.
        const SpawnWork work = slot ? slot->work : SpawnWork{};
        slot.emplace();
        slot->mode = mode;
        slot->map = map;
        slot->work = work;
    }
    return *slot;
}

Threats collect_threats(const KelvarnServer& server, const Player& player) {
    Threats threats;
    for (const PlayerPtr& other : server.players) {
        if (!other || other.get() == &player || !other->alive || !other->spawned) continue;
        if (!weapons::is_playable_team(other->team)) continue;
        const Vec3 eye = other->eye();
        // A NaN eye would pass the surely_beyond filter and give a NaN distance, which breaks the
        // ordering std::stable_sort relies on.
        if (!std::isfinite(eye[0]) || !std::isfinite(eye[1]) || !std::isfinite(eye[2])) continue;
        (other->team == player.team ? threats.allies : threats.enemies).push_back(eye);
    }
    return threats;
}

// Higher is better, and negative scores are normal. With no enemies, an ally in support range and
// one recent spawn close by, the result is 3 + 0.5 - 2 = 1.5, plus up to 0.6 of jitter.
double score_spawn_position(const world::WorldManager& world, SpawnIntel& intel, const Position& p,
                            int team, const Threats& threats, double now, std::mt19937& rng) {
    ++intel.work.scored;
    // Only enemies within sight range are traced, and beyond it the distance term is full
    // already, so an enemy that is surely farther is left out of the ordering: the ones kept
    // stay in their order, and every traced enemy and the nearest distance that counts come out
    // as with all of them ordered. Reused: a refill scores hundreds of candidates in one turn.
    thread_local std::vector<std::pair<double, const Position*>> enemies;
    // The stored pointers refer to the caller's threats and mean nothing after the call, so the
    // list is emptied before use; its capacity is kept.
    enemies.clear();
    for (const Position& eye : threats.enemies) {
        if (surely_beyond(eye[0], eye[1], p[0], p[1], ENEMY_SIGHT_RANGE)) continue;
        enemies.emplace_back(horizontal_distance(eye[0], eye[1], p[0], p[1]), &eye);
    }
    std::stable_sort(enemies.begin(), enemies.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double nearest = enemies.empty() ? COMFORT_DISTANCE : enemies.front().first;
    // Grows linearly up to the comfort distance: an enemy at half of it gives 1.5, and one farther
    // off gives no more than the full 3.
    double score = DISTANCE_POINTS * std::min(nearest, COMFORT_DISTANCE) / COMFORT_DISTANCE;
    if (nearest < DANGER_RADIUS) score -= DANGER_PENALTY;

    const combat::Point head{p[0], p[1], p[2] - HEAD_ABOVE_POSITION};
    int traces = 0;
    for (const auto& [distance, eye] : enemies) {
        // The list is nearest first, so the first enemy out of range ends the loop, and the
        // limited number of traces goes to the closest enemies.
        if (distance > ENEMY_SIGHT_RANGE || traces >= MAX_SIGHT_CHECKS) break;
        ++traces;
        ++intel.work.sight_traces;
        if (combat::segment_clear(&world, *eye, head)) score -= SIGHT_PENALTY;
    }

    for (const SpawnMemory& death : intel.deaths) {
        // Only deaths of the same team count, while the spawns below count for either team, since
        // two players on one spot collide whatever their side.
        if (death.team == team && now - death.time <= DEATH_MEMORY_SECONDS &&
            within_reach(death.x, death.y, p[0], p[1], DEATH_RADIUS)) {
            score -= DEATH_PENALTY;
        }
    }
    for (const SpawnMemory& spawn : intel.spawns) {
        if (now - spawn.time <= SPAWN_MEMORY_SECONDS &&
            within_reach(spawn.x, spawn.y, p[0], p[1], STACK_RADIUS)) {
            score -= STACK_PENALTY;
        }
    }
    for (const Position& ally : threats.allies) {
        if (within_reach(ally[0], ally[1], p[0], p[1], SUPPORT_RADIUS)) {
            score += SUPPORT_BONUS;
            break;
        }
    }
    score += std::uniform_real_distribution<double>(0.0, SCORE_JITTER)(rng);
    return score;
}

// Expects the list best first, as score_pool returns it, because only the leading entries take
// part. If scores 3, 2 and 1 are those entries, the weights are 2.5, 1.5 and 0.5, so the best is
// drawn about 56 percent of the time and the last about 11.
std::optional<ScoredSpawn> weighted_pick(const std::vector<ScoredSpawn>& ordered,
                                         std::mt19937& rng) {
    if (ordered.empty()) return std::nullopt;
    const std::size_t count = std::min(ordered.size(), TOP_CHOICES);
    double lowest = ordered.front().score;
    for (std::size_t i = 0; i < count; ++i) lowest = std::min(lowest, ordered[i].score);
    std::vector<double> weights;
    for (std::size_t i = 0; i < count; ++i) {
        weights.push_back(ordered[i].score - lowest + PICK_WEIGHT_FLOOR);
    }
    std::discrete_distribution<std::size_t> draw(weights.begin(), weights.end());
    return ordered[draw(rng)];
}

// Returns nothing without a world, a map or a playable team, or when the candidate lookup throws.
// Past those checks it ends with a position, if need be from the emergency search.
std::optional<Position> choose_team_spawn(KelvarnServer& server, const Player& player,
                                          std::mt19937* rng_arg) {
    world::WorldManager* world = server.world_manager.get();
    const int team = player.team;
    if (world == nullptr || world->map() == nullptr || !weapons::is_playable_team(team)) {
        return std::nullopt;
    }
    std::mt19937& rng = rng_arg != nullptr ? *rng_arg : process_generator();
    const std::vector<world::SpawnCandidate>* pool = nullptr;
    try {
        pool = &world->_get_spawn_candidates(team);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (pool->empty()) return emergency_spawn(server, team);

    SpawnIntel& intel = spawn_intel(server);
    const double now = monotonic_seconds();
    const Threats threats = collect_threats(server, player);
    const std::vector<world::MapZone>& zones = world->map_metadata().zones("spawn", team);

    auto base_revalidate = [&](const world::SpawnCandidate& c) {
        return world->spawn_candidate_position(c, &zones);
    };
    std::vector<ScoredSpawn> base =
        score_pool(*world, intel, *pool, base_revalidate, team, threats, now, rng);
    // A second draw helps only if the pool is larger than a sample; otherwise the first one
    // already tested every candidate.
    if (base.empty() && pool->size() > SAMPLE_COUNT) {
        base = score_pool(*world, intel, *pool, base_revalidate, team, threats, now, rng);
    }
    std::optional<ScoredSpawn> pick = weighted_pick(base, rng);

    // A low score counts as hot only while living enemies exist. Without them, deaths or stacking
    // alone do not send the team to the wider region.
    const bool hot = pick && !threats.enemies.empty() && pick->score < HOT_BASE_SCORE;
    if (!pick || hot) {
        const std::vector<Column>& region = region_candidates(intel, *world, team);
        if (!region.empty()) {
            auto wider_revalidate = [&](const Column& c) {
                return world->spawn_candidate_position({c[0], c[1], std::nullopt}, nullptr);
            };
            std::optional<ScoredSpawn> wider = weighted_pick(
                score_pool(*world, intel, region, wider_revalidate, team, threats, now, rng), rng);
            // With a base pick in hand, the wider one must beat it by more than the margin, so a
            // tie or small gain keeps the player at the usual spawn. Without a base pick any wider
            // one is taken.
            if (wider && (!pick || wider->score > pick->score + WIDER_REGION_MARGIN)) {
                pick = wider;
            }
        }
    }
    const Position result = pick ? pick->position : emergency_spawn(server, team);
    // Remembered at once, so the next player scored near this spot pays the stacking penalty and a
    // group spreads out.
    remember(intel.spawns, {now, team, result[0], result[1]}, SPAWN_MEMORY_LIMIT);
    return result;
}

// Feeds the death penalty of later spawns for the same team. A non-finite position is dropped,
// since it could never be within reach of a spot.
void record_death(KelvarnServer& server, const Player& player) {
    if (!weapons::is_playable_team(player.team)) return;
    const Vec3 position = player.position();
    if (!std::isfinite(position[0]) || !std::isfinite(position[1])) return;
    remember(spawn_intel(server).deaths,
             {monotonic_seconds(), player.team, position[0], position[1]}, DEATH_MEMORY_LIMIT);
}

// Yields a position in every case: a fixed one without a map, else a tested dry column, else the
// water fallback. The optional point changes only the search order; the fallback still uses the
// team's anchor.
Position emergency_spawn(KelvarnServer& server, int team, std::optional<PlanePoint> near) {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr || world->map() == nullptr) return NO_MAP_SPAWN;
    const PlanePoint anchor = team_anchor(*world, team);
    const PlanePoint origin =
        near && std::isfinite((*near)[0]) && std::isfinite((*near)[1]) ? *near : anchor;

    SpawnIntel& intel = spawn_intel(server);
    std::vector<std::pair<double, Column>> ordered;
    try {
        for (const Column& c : dry_grid(intel, *world, monotonic_seconds())) {
            // Measured from the middle of the column. The squared distance is enough, because only
            // the order matters.
            const double dx = c[0] + 0.5 - origin[0], dy = c[1] + 0.5 - origin[1];
            ordered.emplace_back(dx * dx + dy * dy, c);
        }
    } catch (const std::exception&) {
        // A partly filled list is dropped too, which leaves every pass empty and leads to the
        // water fallback.
        ordered.clear();
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Column> all;
    all.reserve(ordered.size());
    for (const auto& entry : ordered) all.push_back(entry.second);

    struct Pass {
        std::vector<Column> columns;
        bool strict;
    };
    std::vector<Pass> passes;
    if (weapons::is_playable_team(team)) {
        try {
            const world::Rect r = world->_spawn_region(team);
            std::vector<Column> inside;
            for (const Column& c : all) {
                // Both edges of the region are included. Filtering the sorted list keeps the
                // nearest columns first.
                if (r[0] <= c[0] && c[0] <= r[2] && r[1] <= c[1] && c[1] <= r[3]) {
                    inside.push_back(c);
                }
            }
            passes.push_back({std::move(inside), true});
        } catch (const std::exception&) {
            // without a known region the team pass is skipped
        }
    }
    // Passes run from strictest to loosest: team region, whole grid, then whole grid with the
    // looser test. This one must copy the list, because the next moves it away.
    passes.push_back({all, true});
    passes.push_back({std::move(all), false});

    for (const Pass& pass : passes) {
        const std::vector<Position> found =
            gather_emergency(*world, intel, pass.columns, pass.strict);
        if (found.empty()) continue;
        // Drawn among the nearby finds rather than taking the nearest, so repeated emergencies do
        // not all land on one column. The list is not empty here, so size minus one cannot wrap.
        std::uniform_int_distribution<std::size_t> choose(0, found.size() - 1);
        return found[choose(process_generator())];
    }
    return water_fallback(*world, anchor[0], anchor[1]);
}

Position water_fallback(world::WorldManager& world, double x, double y) {
    auto column = [](double v) {
        if (!std::isfinite(v)) return 256;
        // Clamped before the cast, so huge values convert safely and the column stays off the
        // map's edge: 511.7 becomes 510 and -3 becomes 1.
        return static_cast<int>(std::clamp(std::floor(v), 1.0, 510.0));
    };
    const int cx = column(x), cy = column(y);
    int top = world::MAP_Z - 1;
    try {
        top = world._get_surface_z(cx, cy);
    } catch (const std::exception&) {
        top = world::MAP_Z - 1;
    }
    Position position{cx + 0.5, cy + 0.5, top - SPAWN_ABOVE_SUPPORT};
    // Moves up one block at a time until the body fits. A check that throws ends the climb at the
    // height reached.
    for (int lift = 0; lift < WATER_LIFT_LIMIT; ++lift) {
        try {
            if (world._player_body_is_clear(position[0], position[1], position[2])) break;
        } catch (const std::exception&) {
            break;
        }
        position[2] -= 1.0;
    }
    return position;
}

// Tries the least change first: the candidate itself, then a safe point close to it, then the
// emergency search. A test that throws counts as failed and leads to the next step.
Position rescue_spawn(KelvarnServer& server, const Player& player,
                      const std::optional<Position>& candidate) {
    world::WorldManager* world = server.world_manager.get();
    const int team = player.team;
    if (world != nullptr && candidate && weapons::is_playable_team(team)) {
        try {
            if (world->spawn_position_is_safe(*candidate, team)) return *candidate;
        } catch (const std::exception&) {
        }
    }
    const bool around =
        candidate && std::isfinite((*candidate)[0]) && std::isfinite((*candidate)[1]);
    if (world != nullptr && around && searchable((*candidate)[0], (*candidate)[1])) {
        try {
            if (auto hit = world->_nearest_safe_spawn_point((*candidate)[0], (*candidate)[1],
                                                            RESCUE_SEARCH)) {
                return *hit;
            }
        } catch (const std::exception&) {
        }
    }
    std::optional<PlanePoint> near;
    // Passed on even when too large for the column search, since emergency_spawn uses it only in
    // floating-point distances.
    if (around) near = PlanePoint{(*candidate)[0], (*candidate)[1]};
    return emergency_spawn(server, team, near);
}

}  // namespace kelvarn::spawn_selection
