#pragma once

// The stock map description text: `name = value` statements whose values are inert literals.
// The text is parsed as syntax and evaluated only as literals; nothing in it is ever executed.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvarn::world {

// Bounds of one literal value: deeper or larger values make their assignment ignored.
inline constexpr int LITERAL_MAX_DEPTH = 16;
inline constexpr std::size_t LITERAL_MAX_ENTRIES = 4096;

/// The assignments of `text` to names in `keys`, later ones replacing earlier ones, as one JSON
/// object (tuples and sets become arrays, None null); nullopt when the text is not well-formed.
/// An assignment whose value is not an inert literal, or breaks a bound, is left out.
std::optional<nlohmann::json> decode_legacy_assignments(std::string_view text,
                                                        const std::set<std::string>& keys);

}  // namespace kelvarn::world
