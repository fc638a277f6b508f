#pragma once

// What the action clock remembers of one player and one kind of action ("fire", "build").
// Kept on the Player; the clock's own operations are in action_clock.h.

#include <cstdint>
#include <optional>

namespace kelvarn::action_clock {

struct Lane {
    // Label of the last admitted action, kept only when that label was plausible.
    std::optional<std::int64_t> label;
    double interval = 0.0;        // seconds, of the last admitted action
    double due = 0.0;             // server monotonic seconds from which the next is on time
    double tokens = -1.0;         // at refilled_at; negative: never filled
    double token_interval = 0.0;  // seconds the tokens were counted in
    double refilled_at = 0.0;     // server monotonic seconds
    std::int64_t admitted = 0;
    std::int64_t refused = 0;
    std::int64_t by_label = 0;  // admitted only because of their label
};

}  // namespace kelvarn::action_clock
