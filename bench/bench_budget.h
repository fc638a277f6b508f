#pragma once

#include <benchmark/benchmark.h>

namespace kelvarn::bench {

// One tick of the fixed 60 Hz step.
inline constexpr double TICK_BUDGET_SECONDS = 1.0 / 60.0;

// The share of one tick an iteration takes.
inline benchmark::Counter budget_fraction(const benchmark::State& state) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * TICK_BUDGET_SECONDS,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace kelvarn::bench
