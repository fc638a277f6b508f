#pragma once

// Conversions of untrusted sidecar values, shared by the metadata and layout readers. Each
// answers nullopt where the value does not convert; none throws on any JSON value.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/world/map_metadata.h"

namespace kelvarn::world::sidecar {

/// An integer: integers, booleans (0/1), finite reals truncated, decimal text ("12", "-3").
std::optional<long long> to_int(const nlohmann::json& value);

/// A real: numbers, booleans, numeric text ("1.5", "inf"); may be non-finite.
std::optional<double> to_float(const nlohmann::json& value);

/// A point: an array of at least three entries converting to finite reals.
std::optional<Vec3> to_point(const nlohmann::json& value);

/// `value` as log lines quote a raw value: text in quotes, True/False/None, numbers, [..].
std::string repr(const nlohmann::json& value);

}  // namespace kelvarn::world::sidecar
