#pragma once

#include <cmath>

namespace kelvarn {

/// `value` rounded to `places` decimals, halves to even (the form debug records print).
inline double round_places(double value, int places) {
    const double scale = std::pow(10.0, places);
    return std::nearbyint(value * scale) / scale;
}

}  // namespace kelvarn
