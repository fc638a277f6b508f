/*
 * Builds prefab geometry in memory, so a test can have a model without loading a model file. One
 * helper takes a list of cells and fills in the four turns, their bounds and the block count; the
 * other feeds it a fixed six-cell wall.
 */
#pragma once

// Prefab models for the construction tests, turned as the server turns prefabs.

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::test {

// A model of `cells` (unturned) with its four quarter turns and their bounds.
inline bots::PrefabGeometry turned_prefab(std::string name,
                                          std::vector<bots::VoxelCoordinate> cells) {
    bots::PrefabGeometry model;
    model.name = std::move(name);
    model.cells = std::move(cells);
    for (int yaw = 0; yaw < 4; ++yaw) {
        auto& turned_cells = model.cells_by_yaw[static_cast<std::size_t>(yaw)];
        for (const bots::VoxelCoordinate& c : model.cells) {
            // Each turn is taken from the unturned cell, not from the previous turn, and z never
            // changes. Cell (1, 2, 3) becomes (2, -1, 3), (-1, -2, 3) and (-2, 1, 3) for yaw 1 to
            // 3.
            const std::array<bots::VoxelCoordinate, 4> turned{
                {{c.x, c.y, c.z}, {c.y, -c.x, c.z}, {-c.x, -c.y, c.z}, {-c.y, c.x, c.z}}};
            turned_cells.push_back(turned[static_cast<std::size_t>(yaw)]);
        }
        // The bounds grow from the first cell, so `cells` must hold at least one.
        bots::VoxelCoordinate low = turned_cells[0], high = turned_cells[0];
        for (const auto& c : turned_cells) {
            low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
            high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
        }
        // Both corners are inclusive: the small wall spans (0, 0, 0) to (2, 0, 1) unturned and (0,
        // -2, 0) to (0, 0, 1) at yaw 1.
        model.bounds_by_yaw[static_cast<std::size_t>(yaw)] = {low, high};
    }
    model.block_count = static_cast<int>(model.cells.size());
    return model;
}

// A 3 x 1 x 2 wall.
inline bots::PrefabGeometry small_wall() {
    std::vector<bots::VoxelCoordinate> cells;
    for (int x = 0; x < 3; ++x)
        for (int z = 0; z < 2; ++z) cells.push_back({x, 0, z});
    return turned_prefab("prefab_small_wall", std::move(cells));
}

}  // namespace kelvarn::test
