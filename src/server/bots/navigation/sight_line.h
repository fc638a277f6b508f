#pragma once

// The sight test both bot workers run over their collision copy: samples two a cell along the
// segment, at most `max_steps` of them, the end points excluded, so a long sight reads a bounded
// number of cells (and may step over a thin wall). Pure over a solid query that is true outside
// the map, so each worker passes its own copy.

#include <algorithm>
#include <cmath>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots::nav {

/// Whether no sampled cell strictly between the two points is solid.
template <typename Solid>
bool sampled_line_of_sight(const Solid& solid, const Vector3& a, const Vector3& b, int max_steps) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double dz = b.z - a.z;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!std::isfinite(length)) return false;
    if (length <= 1e-6) return true;
    const auto cell = [](double v) { return int(std::clamp(std::floor(v), -1e9, 1e9)); };
    const int n = int(std::clamp(std::ceil(2.0 * length), 1.0, double(std::max(1, max_steps))));
    for (int i = 1; i < n; ++i) {
        const double f = double(i) / n;
        if (solid(cell(a.x + dx * f), cell(a.y + dy * f), cell(a.z + dz * f))) return false;
    }
    return true;
}

}  // namespace kelvarn::bots::nav
