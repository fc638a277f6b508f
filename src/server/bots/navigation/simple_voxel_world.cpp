/*
 * Holds one worker's collision copy of the map and answers from it whether a cell is solid, where
 * a body can stand and what it can see. A full load replaces the copy and all state derived from
 * it; later deltas patch single cells and stamp their columns with a version, by which an existing
 * route is checked for changes near it. Standing surfaces come from a precomputed atlas while a
 * column is unedited and from a cell scan afterwards. Route and corridor work is charged to the
 * bot named by begin_planning, until end_planning clears it.
 */
#include "server/bots/navigation/simple_voxel_world.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "server/bots/navigation/navigation_cache.h"
#include "server/bots/navigation/sight_line.h"

namespace kelvarn::bots::nav {

namespace {

// Samples of one sight test; a longer sight is sampled more sparsely.
constexpr int MAX_SIGHT_STEPS = 384;

bool in_columns(int x, int y) {
    return x >= 0 && x < MAP_SIZE && y >= 0 && y < MAP_SIZE;
}

// The lowest int marks a non-finite value, which begin_corridor tests for before it adds any
// offset.
int truncate(double v) {
    if (!std::isfinite(v)) return std::numeric_limits<int>::min();
    return int(std::clamp(std::trunc(v), -1e9, 1e9));
}

int floor_int(double v) {
    if (!std::isfinite(v)) return std::numeric_limits<int>::min();
    return int(std::clamp(std::floor(v), -1e9, 1e9));
}

}  // namespace

// The inverse of placing a body at support minus the offset: the nearest whole support for a body
// height. The non-finite result is halved so that adding a span to it cannot overflow.
int expected_support(double body_z) {
    const double v = std::nearbyint(body_z + PLAYER_SUPPORT_OFFSET);
    if (!std::isfinite(v)) return std::numeric_limits<int>::min() / 2;
    return int(std::clamp(v, -1e9, 1e9));
}

SimpleVoxelWorld::SimpleVoxelWorld(std::shared_ptr<PlanningBudget> planning_budget)
    : dirty_(std::size_t(MAP_AREA), 0),
      budget_(std::move(planning_budget)),
      column_versions_(std::size_t(MAP_AREA), -1) {}

// All earlier state is cleared before the map bytes are looked at, so a snapshot without bytes
// leaves an empty world in which each cell reads as solid.
void SimpleVoxelWorld::load(const MapSnapshot& snapshot) {
    map_epoch_ = snapshot.map_epoch;
    topology_version_ = snapshot.topology_version;
    std::fill(column_versions_.begin(), column_versions_.end(), -1);
    column_version_base_ = snapshot.topology_version;
    prefabs_.clear();
    for (const PrefabGeometry& prefab : snapshot.prefab_geometry) prefabs_[prefab.name] = prefab;
    vxl_.reset();
    atlas_.reset();
    atlas_from_cache_ = false;
    std::fill(dirty_.begin(), dirty_.end(), 0);
    dirty_list_.clear();
    corridor_supports_.reset();
    cell_health_.clear();
    planning_observer_.reset();
    planning_job_ = nullptr;
    if (budget_) budget_->reset();

    const std::string bytes = map_snapshot_vxl_bytes(snapshot);
    if (bytes.empty()) return;
    // Built aside and stored only after the changes are applied, so an exception on the way leaves
    // no half-edited map behind.
    auto copy = std::make_unique<CompactVoxelMap>(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    for (const VoxelChange& change : snapshot.changed_cells) {
        copy->set_solid(change.x, change.y, change.z, change.solid);
        // Health is stored only for solid changed cells with a positive value; the rest fall back
        // to the default block health.
        if (change.solid && change.health > 0.0) {
            cell_health_[{change.x, change.y, change.z}] = change.health;
        } else {
            cell_health_.erase({change.x, change.y, change.z});
        }
        if (in_columns(change.x, change.y)) {
            auto& flag = dirty_[std::size_t(change.y) * MAP_SIZE + std::size_t(change.x)];
            // The flag keeps a column from entering the list twice, however many of its cells
            // changed.
            if (!flag) dirty_list_.push_back(change.y * MAP_SIZE + change.x);
            flag = 1;
        }
    }
    vxl_ = std::move(copy);
    // The atlas is computed from the edited copy, so the map's name and directory are handed over
    // only when that copy equals the map itself.
    const bool pristine = snapshot.changed_cells.empty();
    try {
        LoadedAtlas loaded = load_or_build_atlas(*vxl_, bytes, pristine ? snapshot.map_name : "",
                                                 pristine ? snapshot.map_directory : "");
        atlas_ = std::move(loaded.atlas);
        atlas_from_cache_ = loaded.from_cache;
    } catch (const std::invalid_argument&) {
        // The world runs without an atlas: no fast path, no corridor, no water flow.
    } catch (const std::runtime_error&) {
    }
}

void SimpleVoxelWorld::apply(const WorldDelta& delta) {
    // A delta for another map or with an older version is dropped; one with the current version is
    // still applied.
    if (delta.map_epoch != map_epoch_ || delta.topology_version < topology_version_) return;
    const std::int64_t version = delta.topology_version;
    if (version < 0) {
        // A base of -1 makes each later route check ask for a new plan until the next load,
        // because changes can no longer be dated. A change outside the map has the same effect.
        column_version_base_ = -1;
    } else {
        for (const VoxelChange& change : delta.changed_cells) {
            if (!in_columns(change.x, change.y)) {
                column_version_base_ = -1;
                continue;
            }
            column_versions_[std::size_t(change.y) * MAP_SIZE + std::size_t(change.x)] = version;
        }
    }
    if (vxl_) {
        for (const VoxelChange& change : delta.changed_cells) {
            vxl_->set_solid(change.x, change.y, change.z, change.solid);
            if (change.solid && change.health > 0.0) {
                cell_health_[{change.x, change.y, change.z}] = change.health;
            } else {
                cell_health_.erase({change.x, change.y, change.z});
            }
            if (in_columns(change.x, change.y)) {
                auto& flag = dirty_[std::size_t(change.y) * MAP_SIZE + std::size_t(change.x)];
                if (!flag) dirty_list_.push_back(change.y * MAP_SIZE + change.x);
                flag = 1;
            }
        }
    }
    topology_version_ = version;
    // Once built, the corridor supports must follow each edit, since begin_corridor does not
    // rebuild them. This runs after the map is patched, so the new surface is read, capped at 255
    // to fit a byte.
    if (corridor_supports_ && vxl_) {
        for (const VoxelChange& change : delta.changed_cells) {
            if (!in_columns(change.x, change.y)) continue;
            (*corridor_supports_)[std::size_t(change.y) * MAP_SIZE + std::size_t(change.x)] =
                std::uint8_t(std::min(255, vxl_->surface_z(change.x, change.y)));
        }
    }
}

double SimpleVoxelWorld::block_health(int x, int y, int z) const {
    const auto found = cell_health_.find({x, y, z});
    return found != cell_health_.end() ? found->second : dig::MAP_BLOCK_HEALTH();
}

void SimpleVoxelWorld::begin_planning(const ObserverKey& observer, double now) {
    planning_observer_ = observer;
    planning_time_ = now;
    planning_requested_ = false;
}

// Lets a caller skip costly preparation when its request would be refused. The check comes first
// because acquiring would already use the admission; on refusal the acquire call queues the bot,
// and the flag stops end_planning from cancelling that place.
bool SimpleVoxelWorld::planning_available() {
    if (!budget_ || !planning_observer_) return true;
    if (budget_->would_grant(*planning_observer_, planning_time_)) return true;
    budget_->try_acquire(*planning_observer_, planning_time_);
    planning_requested_ = true;
    return false;
}

// A bot that made no request in this round gives up its place in the queue, so it does not hold up
// the others.
void SimpleVoxelWorld::end_planning(bool cancel_unused) {
    if (cancel_unused && !planning_requested_ && planning_observer_ && budget_)
        budget_->cancel(*planning_observer_);
    planning_observer_.reset();
}

// Answers true whenever it cannot show that the route still holds: changes that cannot be dated, a
// version from before the load or after the current one, or an empty route.
bool SimpleVoxelWorld::route_needs_replan(std::int64_t version, const Vector3& position,
                                          const std::vector<RouteStep>& steps, bool stuck) const {
    if (column_version_base_ < 0 || version < column_version_base_ || version > topology_version_ ||
        steps.empty())
        return true;
    const std::size_t examined = std::min<std::size_t>(steps.size(), MAX_ROUTE_VALIDATION_STEPS);
    // A stuck body on a jump, climb, swim or dig gets a new plan at once, while one that only
    // walks or crouches still goes through the change test.
    if (stuck) {
        for (std::size_t i = 0; i < examined; ++i) {
            const RouteStep& step = steps[i];
            if ((step.affordance != MovementAffordance::WALK &&
                 step.affordance != MovementAffordance::CROUCH) ||
                step.breach)
                return true;
        }
    }
    std::set<std::pair<int, int>> tested;
    // Each column is a centre only once. That is sound because the wide test around the body runs
    // first: a later test of the same column with reach 1 would cover nothing new.
    const auto changed = [&](double px, double py, int reach) {
        const int cx = floor_int(px);
        const int cy = floor_int(py);
        if (!in_columns(cx, cy)) return true;
        if (!tested.insert({cx, cy}).second) return false;
        for (int y = std::max(0, cy - reach); y <= std::min(MAP_SIZE - 1, cy + reach); ++y)
            for (int x = std::max(0, cx - reach); x <= std::min(MAP_SIZE - 1, cx + reach); ++x)
                if (column_versions_[std::size_t(y) * MAP_SIZE + std::size_t(x)] > version)
                    return true;
        return false;
    };
    if (changed(position.x, position.y, 4)) return true;
    Vector3 previous = position;
    for (std::size_t i = 0; i < examined; ++i) {
        const RouteStep& step = steps[i];
        const Vector3& w = step.waypoint;
        if (!std::isfinite(previous.x) || !std::isfinite(previous.y) ||
            !std::isfinite(previous.z) || !std::isfinite(w.x) || !std::isfinite(w.y) ||
            !std::isfinite(w.z))
            return true;
        const double length = std::hypot(w.x - previous.x, w.y - previous.y);
        // Samples lie at most one cell apart: a leg of 2.4 cells gives k = 3 and points at 0, 0.8,
        // 1.6 and 2.4. The cap keeps the conversion to int defined.
        const int k = std::max(1, int(std::min(1e6, std::ceil(length))));
        for (int j = 0; j <= k; ++j) {
            const double f = double(j) / k;
            if (changed(previous.x + (w.x - previous.x) * f, previous.y + (w.y - previous.y) * f,
                        1))
                return true;
        }
        if (step.breach) {
            const Vector3 t = step.breach->target();
            if (changed(t.x, t.y, 1)) return true;
            for (const CellTriple& cell : step.breach->blocking_cells)
                if (changed(cell[0] + 0.5, cell[1] + 0.5, 1)) return true;
        }
        previous = w;
    }
    return false;
}

// Prepares a corridor search between surfaces near the two points, or returns null without an
// atlas or when either point has none. The search refers back to this world, which must outlive
// it.
std::unique_ptr<BudgetedCorridorSearch> SimpleVoxelWorld::begin_corridor(
    const Vector3& start, const Vector3& goal, const EdgeSet& blocked_edges) {
    if (!atlas_) return nullptr;
    // Made on first use from the atlas and then corrected for the columns edited so far; later
    // edits are added by apply.
    if (!corridor_supports_) {
        corridor_supports_ = atlas_->primary_support;
        if (vxl_)
            for (int index : dirty_list_)
                (*corridor_supports_)[std::size_t(index)] = std::uint8_t(
                    std::min(255, vxl_->surface_z(index % MAP_SIZE, index / MAP_SIZE)));
    }
    // Picks the nearest surface within r columns and t of height. The lookup takes whole cells, so
    // 1.5 is searched as 2 and the exact limit is applied afterwards. Equal scores go to the
    // smaller node index, whatever the scan order.
    const auto choose = [&](const Vector3& p, int r, double t) -> std::optional<SurfaceNode> {
        const int px = truncate(p.x);
        const int py = truncate(p.y);
        if (px == std::numeric_limits<int>::min() || py == std::numeric_limits<int>::min())
            return std::nullopt;
        std::optional<SurfaceNode> best;
        double best_score = 0.0;
        std::int64_t best_key = 0;
        for (int y = std::max(0, py - r); y <= std::min(MAP_SIZE - 1, py + r); ++y) {
            for (int x = std::max(0, px - r); x <= std::min(MAP_SIZE - 1, px + r); ++x) {
                const auto found = surface(x, y, p.z, int(std::ceil(t)), 2, false);
                if (!found) continue;
                const double dz = found->position().z - p.z;
                if (std::abs(dz) > t) continue;
                const double score =
                    (x + 0.5 - p.x) * (x + 0.5 - p.x) + (y + 0.5 - p.y) * (y + 0.5 - p.y) + dz * dz;
                const std::int64_t key =
                    std::int64_t(found->support_z) * MAP_AREA + std::int64_t(y) * MAP_SIZE + x;
                if (!best || score < best_score || (score == best_score && key < best_key)) {
                    best = found;
                    best_score = score;
                    best_key = key;
                }
            }
        }
        return best;
    };
    // The start must be close to the body, within one column and 1.5 of height, while the goal may
    // move up to six columns and 12.0 of height.
    const auto from = choose(start, 1, 1.5);
    const auto to = choose(goal, 6, 12.0);
    if (!from || !to) return nullptr;
    std::set<NodeEdge> blocked;
    for (const Edge& edge : blocked_edges) {
        const Node& a = edge.first;
        const Node& b = edge.second;
        // Outside the map the index would wrap onto some other column, so such edges are left out.
        if (!in_columns(a[0], a[1]) || !in_columns(b[0], b[1])) continue;
        blocked.insert({std::int64_t(a[1]) * MAP_SIZE + a[0] + std::int64_t(a[2]) * MAP_AREA,
                        std::int64_t(b[1]) * MAP_SIZE + b[0] + std::int64_t(b[2]) * MAP_AREA});
    }
    SurfaceLookup lookup = [this](int x, int y, int level) -> std::optional<int> {
        const auto found = surface(x, y, level - PLAYER_SUPPORT_OFFSET, 2, 2, false);
        if (!found) return std::nullopt;
        return found->support_z;
    };
    SurfaceCorridorSearch search(*corridor_supports_, MAP_SIZE, MAP_SIZE,
                                 from->y * MAP_SIZE + from->x, to->y * MAP_SIZE + to->x,
                                 std::move(blocked), std::move(lookup), from->support_z,
                                 to->support_z);
    return std::make_unique<BudgetedCorridorSearch>(*this, std::move(search));
}

// Runs one slice of the corridor search, each slice admitted as a job of its own. A refusal only
// sets deferred_ and leaves the search where it stood, so the next call can continue it.
void BudgetedCorridorSearch::advance() {
    if (search_.done()) return;
    PlanningBudget* budget = world_->budget_.get();
    if (!budget) {
        search_.advance();
        return;
    }
    world_->planning_requested_ = true;
    std::optional<PlanningJob> job;
    if (world_->planning_observer_)
        job = budget->try_acquire(*world_->planning_observer_, world_->planning_time_);
    deferred_ = !job;
    if (!job) return;
    job->begin_search(CORRIDOR_SLICE_EXPANSIONS);
    // The search counts its expansions over all slices, so the job gets the difference: 300 before
    // and 420 after make 120.
    const int before = search_.expansions();
    const auto started = std::chrono::steady_clock::now();
    try {
        search_.advance();
    } catch (...) {
        job->expansions = search_.expansions() - before;
        budget->finish(
            *job,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        throw;
    }
    job->expansions = search_.expansions() - before;
    budget->finish(
        *job, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// Outside the map, or with no map loaded, a cell counts as solid, so movement tests refuse it
// without bounds checks of their own.
bool SimpleVoxelWorld::solid(int x, int y, int z) const {
    if (!vxl_) return true;
    if (!in_columns(x, y) || z < 0 || z >= MAP_HEIGHT) return true;
    return vxl_->get_solid(x, y, z);
}

bool SimpleVoxelWorld::has_line_of_sight(const Vector3& a, const Vector3& b) const {
    // Needed because two very close points are compared without a single sample and would count as
    // visible even with no map.
    if (!vxl_) return false;
    return sampled_line_of_sight([this](int x, int y, int z) { return solid(x, y, z); }, a, b,
                                 MAX_SIGHT_STEPS);
}

// Finds the support nearest to the body's expected one that has enough open cells above it, within
// the vertical span.
std::optional<SurfaceNode> SimpleVoxelWorld::surface(int x, int y, double player_z,
                                                     int vertical_span, int clearance,
                                                     bool allow_water) const {
    if (!in_columns(x, y) || !std::isfinite(player_z)) return std::nullopt;
    const int e = expected_support(player_z);
    const int span = std::max(0, vertical_span);
    if (allow_water && e >= 238 && !solid(x, y, 238) && !solid(x, y, 237))
        return SurfaceNode{x, y, WATER_SUPPORT_Z};
    // The atlas answers only for unedited columns with a single layer and the usual clearance of
    // two. If its support is out of span or in unwanted water, the scan below decides.
    if (atlas_ && clearance == 2 && !dirty(x, y)) {
        const std::size_t i = std::size_t(y) * MAP_SIZE + std::size_t(x);
        const int primary = atlas_->primary_support[i];
        if (primary != NO_SUPPORT && atlas_->layer_count[i] == 1 && std::abs(primary - e) <= span &&
            (allow_water || !(atlas_->flags[i] & ColumnFlag::WATER)))
            return SurfaceNode{x, y, primary};
    }
    // The lower bound leaves room for the clearance cells, which would otherwise lie above the map
    // and read as solid.
    const int low = std::max(clearance, e - span);
    const int high = std::min(WATER_SUPPORT_Z, e + span);
    if (low > high) return std::nullopt;
    for (int distance = 0; distance <= span; ++distance) {
        // Goes outward from the expected support, the higher cell first: for 50 the order is 50,
        // 49, 51, 48, 52. At equal distance the higher surface therefore wins.
        const int candidates[2] = {e - distance, e + distance};
        for (int c = 0; c < (distance == 0 ? 1 : 2); ++c) {
            const int z = candidates[c];
            if (z < low || z > high) continue;
            if (z >= WATER_SUPPORT_Z && !allow_water) continue;
            if (!solid(x, y, z)) continue;
            bool clear = true;
            for (int k = 1; k <= clearance && clear; ++k) clear = !solid(x, y, z - k);
            if (clear) return SurfaceNode{x, y, z};
        }
    }
    return std::nullopt;
}

}  // namespace kelvarn::bots::nav
