#pragma once

#include <cmath>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

/// Straight-line distance in cells.
inline double distance(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

/// Distance in the horizontal plane.
inline double horizontal(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

/// Finite and within a million cells of the origin: safe to floor into a cell.
inline bool finite(const Vector3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::abs(v.x) < 1e6 &&
           std::abs(v.y) < 1e6 && std::abs(v.z) < 1e6;
}

}  // namespace kelvarn::bots
