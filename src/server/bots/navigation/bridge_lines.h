#pragma once

// Block lines both bot workers propose for crossing on a narrow floor: the axis step a direction
// snaps to, and the line along one shoulder of a one-cell-wide floor. Pure over a solid query
// (true outside the map), so each worker passes its own collision copy.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "server/bots/navigation/compact_voxel_map.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots::nav {

using BridgeCell = std::array<int, 3>;
using BridgeLine = std::pair<BridgeCell, BridgeCell>;

/// The axis step a horizontal direction snaps to; none for a zero direction.
inline std::optional<std::array<int, 2>> bridge_step(const Vector3& direction) {
    if (!(std::hypot(direction.x, direction.y) > 1e-6)) return std::nullopt;
    if (std::abs(direction.x) >= std::abs(direction.y))
        return std::array<int, 2>{direction.x > 0 ? 1 : -1, 0};
    return std::array<int, 2>{0, direction.y > 0 ? 1 : -1};
}

/// The body-clear air cells at support level beside a one-cell floor running along the
/// direction, on the side the body leans to first; none when neither side has one.
template <typename Solid>
std::optional<BridgeLine> shoulder_line(const Solid& solid, const Vector3& position,
                                        const Vector3& direction, int level, int max_cells) {
    const auto step = bridge_step(direction);
    if (!step || !std::isfinite(position.x) || !std::isfinite(position.y)) return std::nullopt;
    const auto in_columns = [](int x, int y) {
        return x >= 0 && x < MAP_SIZE && y >= 0 && y < MAP_SIZE;
    };
    const int x = int(std::clamp(std::floor(position.x), -1e9, 1e9));
    const int y = int(std::clamp(std::floor(position.y), -1e9, 1e9));
    if (!in_columns(x, y) || !solid(x, y, level)) return std::nullopt;
    const int side_x = -(*step)[1];
    const int side_y = (*step)[0];
    const double offset = (position.x - (x + 0.5)) * side_x + (position.y - (y + 0.5)) * side_y;
    const int preferred = offset >= 0.0 ? 1 : -1;
    const int limit = std::max(1, std::min(8, max_cells));
    for (const int sign : {preferred, -preferred}) {
        std::vector<BridgeCell> shoulder;
        for (int d = 0; d <= limit; ++d) {
            const int bx = x + (*step)[0] * d;
            const int by = y + (*step)[1] * d;
            if (!in_columns(bx, by) || !solid(bx, by, level)) break;
            const int sx = bx + side_x * sign;
            const int sy = by + side_y * sign;
            if (!in_columns(sx, sy)) break;
            if (solid(sx, sy, level) || solid(sx, sy, level - 1) || solid(sx, sy, level - 2)) {
                if (!shoulder.empty()) break;
                continue;
            }
            shoulder.push_back({sx, sy, level});
            if (int(shoulder.size()) >= limit) break;
        }
        if (!shoulder.empty()) return BridgeLine{shoulder.front(), shoulder.back()};
    }
    return std::nullopt;
}

}  // namespace kelvarn::bots::nav
