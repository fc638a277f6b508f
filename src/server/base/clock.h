#pragma once

// The two clocks of the server: wall-clock seconds since 1970 (entity timers, round clocks,
// death times) and monotonic seconds (the fixed step, cadence checks, rate limits).

#include <chrono>

namespace kelvarn {

inline double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kelvarn
