/*
 * Keeps a grid of ground heights up to date in small steps and answers height queries from it.
 * Attaching a map and marking columns only put cell indices into a set; `rebuild` drains that set
 * within its budget and stores what `summarise` returns. Both queries read the stored summaries
 * alone, so they cost no terrain lookups and depend on `rebuild` being called regularly.
 */
#include "server/bots/legacy/tactical_map.h"

#include <algorithm>
#include <cmath>

#include "server/bots/legacy/voxel_terrain.h"

namespace kelvarn::bots::legacy {

void TacticalMap::attach(const nav::CompactVoxelMap* map) {
    map_ = map;
    cells_.fill(std::nullopt);
    dirty_.clear();
    if (map_)
        for (int i = 0; i < GRID * GRID; ++i) dirty_.insert(i);
}

// Column (37, 20) lies in grid cell (2, 1), index 1 * 32 + 2 = 34. Marking it again before a
// rebuild adds nothing, as the set holds an index once.
void TacticalMap::mark_dirty(int x, int y) {
    if (x < 0 || x >= MAP_X || y < 0 || y >= MAP_Y) return;
    dirty_.insert((y / CELL) * GRID + x / CELL);
}

int TacticalMap::rebuild(int budget) {
    if (!map_) return 0;
    int done = 0;
    while (done < budget && !dirty_.empty()) {
        // The set is unordered, so no cell can count on being rebuilt before another.
        const int index = *dirty_.begin();
        dirty_.erase(dirty_.begin());
        cells_[std::size_t(index)] = summarise(index);
        ++done;
    }
    return done;
}

// Eight samples at 40 and eight at 44 give mean 42, highest 40 and roughness 2, the standard
// deviation over all 16 samples.
TacticalCell TacticalMap::summarise(int index) const {
    const int first_x = (index % GRID) * CELL;
    const int first_y = (index / GRID) * CELL;
    std::array<int, 16> samples{};
    std::size_t n = 0;
    for (const int oy : _SAMPLE_OFFSETS)
        for (const int ox : _SAMPLE_OFFSETS)
            samples[n++] = map_->surface_z(first_x + ox, first_y + oy);
    double sum = 0.0;
    for (const int z : samples) sum += z;
    const double mean = sum / 16.0;
    double squares = 0.0;
    for (const int z : samples) squares += (z - mean) * (z - mean);
    return {mean, *std::min_element(samples.begin(), samples.end()), std::sqrt(squares / 16.0)};
}

std::optional<TacticalCell> TacticalMap::cell_at(const Vector3& point) const {
    const int x = trunc_cell(point.x);
    const int y = trunc_cell(point.y);
    if (x < 0 || x >= MAP_X || y < 0 || y >= MAP_Y) return std::nullopt;
    return cells_[std::size_t((y / CELL) * GRID + x / CELL)];
}

std::optional<Vector3> TacticalMap::high_ground_near(const Vector3& point, int radius_cells) const {
    if (!map_) return std::nullopt;
    const int x = trunc_cell(point.x);
    const int y = trunc_cell(point.y);
    // Division rounding down, so a point just left of the map lies in cell -1.
    const auto cell_of = [](int v) { return v >= 0 ? v / CELL : -((-v + CELL - 1) / CELL); };
    const int cx = cell_of(x);
    const int cy = cell_of(y);
    const int r = std::clamp(radius_cells, 0, GRID);
    std::optional<std::pair<int, int>> best;
    double best_key = 0.0;
    int best_highest = 0;
    for (int gy = std::max(0, cy - r); gy <= std::min(GRID - 1, cy + r); ++gy) {
        for (int gx = std::max(0, cx - r); gx <= std::min(GRID - 1, cx + r); ++gx) {
            const auto& cell = cells_[std::size_t(gy * GRID + gx)];
            if (!cell) continue;
            // The lowest key wins: z 40 two cells away scores 41.5 and beats z 42 underfoot. On a
            // tie the cell met first, in row order, stays.
            const double key =
                cell->highest_z + 0.75 * std::max(std::abs(gx - cx), std::abs(gy - cy));
            if (!best || key < best_key) {
                best = {gx, gy};
                best_key = key;
                best_highest = cell->highest_z;
            }
        }
    }
    if (!best) return std::nullopt;
    return Vector3{best->first * CELL + 8.0, best->second * CELL + 8.0,
                   best_highest - PLAYER_STANDING_OFFSET};
}

}  // namespace kelvarn::bots::legacy
