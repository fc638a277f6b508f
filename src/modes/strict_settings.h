#pragma once

// Reading a mode's own [modes.<code>] table once, when the mode object is created. A value that
// is present but no number makes the construction fail with its key, so start-up reports it
// instead of running with a silent default.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvarn {

struct ServerConfig;

namespace strict_settings {

/// The key as a real; none when absent; raises naming the key when present but not a number.
std::optional<double> real(const ServerConfig& config, std::string_view mode_code,
                           std::string_view key);
/// The key as a whole number (a real is cut to its whole part); none when absent; raises as
/// `real` does.
std::optional<std::int64_t> integer(const ServerConfig& config, std::string_view mode_code,
                                    std::string_view key);
/// The key as a truth value; none when absent or not a truth value.
std::optional<bool> flag(const ServerConfig& config, std::string_view mode_code,
                         std::string_view key);

}  // namespace strict_settings
}  // namespace kelvarn
