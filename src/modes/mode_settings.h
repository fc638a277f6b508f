#pragma once

// Reading a mode's settings: the values of its own table under [modes] and of the game rules as
// integers, reals and switches. A value that cannot be read gives none, so the caller falls back
// in the order the mode documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/server_config.h"

namespace kelvarn::mode_settings {

/// A whole number, a real cut to its whole part, a switch (off reads 0), or the text of one.
std::optional<std::int64_t> setting_integer(const ConfigValue& value);
/// A number, a switch (off reads 0), or the text of a number.
std::optional<double> setting_real(const ConfigValue& value);
/// A switch, a number (non-zero is on), or "on"/"off", "true"/"false", "yes"/"no", "1"/"0".
std::optional<bool> setting_bool(const ConfigValue& value);
/// The value under `key` in the mode's own table, or null.
const ConfigValue* table_value(const ServerConfig& config, std::string_view mode_code,
                               std::string_view key);
/// The game rule's configured value or its default, as a configuration value; none for a rule
/// the catalogue does not hold.
std::optional<ConfigValue> rule_value(const ServerConfig& config, std::string_view rule_key);

// Strict readers of the mode's own table, used when the mode object is created: a value that is
// present but unreadable fails the construction naming its key, so start-up reports it instead of
// running with a silent default.

/// The key as a real; none when absent.
std::optional<double> strict_real(const ServerConfig& config, std::string_view mode_code,
                                  std::string_view key);
/// The key as a whole number (a real is cut to its whole part); none when absent.
std::optional<std::int64_t> strict_integer(const ServerConfig& config, std::string_view mode_code,
                                           std::string_view key);
/// The key as a switch, read as every switch of the configuration is (config_switch.h): a text
/// that is a boolean word, or the integer 1 or 0, is taken with a warning (once for `config`),
/// anything else throws ValueError naming the key; none when absent.
std::optional<bool> strict_flag(const ServerConfig& config, std::string_view mode_code,
                                std::string_view key);
/// Logs `message` as a warning on `logger` the first time `config` meets it: a mode is built at
/// start-up and again at every map change, and one doubtful value is named once a start.
void warn_once(const ServerConfig& config, std::string_view logger, const std::string& message);
/// A setting with a game rule of the same meaning, as a real: the table's key when present
/// (strictly), else the rule's value; none when the answer is missing, unreadable in the rule,
/// or the switch off, so that the caller's built-in default applies.
std::optional<double> strict_ruled_real(const ServerConfig& config, std::string_view mode_code,
                                        std::string_view key, std::string_view rule_key);

}  // namespace kelvarn::mode_settings
