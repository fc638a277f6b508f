/*
 * Reads mode settings out of the parsed server configuration and turns them into optional numbers
 * and truth values. Each reader goes through `lookup`, so an absent table and an absent key look
 * the same to callers. `integer` falls back on `real`, which holds the text parsing and the error
 * path.
 */
#include "modes/strict_settings.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "server/base/config_value.h"
#include "server/base/server_config.h"
#include "shared/text.h"

namespace kelvarn::strict_settings {

namespace {

const ConfigValue* lookup(const ServerConfig& config, std::string_view mode_code,
                          std::string_view key) {
    const auto it = config.mode_settings.find(std::string(mode_code));
    return it == config.mode_settings.end() ? nullptr : find_value(it->second, key);
}

[[noreturn]] void not_a_number(std::string_view mode_code, std::string_view key) {
    throw std::runtime_error("mode setting " + std::string(key) + " of [modes." +
                             std::string(mode_code) + "] is not a number");
}

}  // namespace

std::optional<double> real(const ServerConfig& config, std::string_view mode_code,
                           std::string_view key) {
    const ConfigValue* value = lookup(config, mode_code, key);
    if (value == nullptr) return std::nullopt;
    std::optional<double> number = value->as_number();
    // A number written as text still counts if it parses as a real.
    if (!number)
        if (const auto* s = value->as_string()) number = text::parse_real(*s);
    if (!number || !std::isfinite(*number)) not_a_number(mode_code, key);
    return number;
}

std::optional<std::int64_t> integer(const ServerConfig& config, std::string_view mode_code,
                                    std::string_view key) {
    // A stored integer is returned directly, because a double cannot hold every integer above
    // 2^53.
    if (const ConfigValue* value = lookup(config, mode_code, key))
        if (const auto* i = value->as_int()) return *i;
    const auto number = real(config, mode_code, key);
    if (!number) return std::nullopt;
    // Casting a double outside the target range is undefined, so the limit is checked before the
    // cast. The cast drops the fraction: 3.9 gives 3 and -3.9 gives -3.
    constexpr double LIMIT = 9.0e18;  // inside the 64-bit range
    if (std::fabs(*number) > LIMIT) not_a_number(mode_code, key);
    return static_cast<std::int64_t>(*number);
}

std::optional<bool> flag(const ServerConfig& config, std::string_view mode_code,
                         std::string_view key) {
    const ConfigValue* value = lookup(config, mode_code, key);
    if (value == nullptr) return std::nullopt;
    if (const auto* b = value->as_bool()) return *b;
    if (const auto* i = value->as_int()) return *i != 0;
    // Any other kind of value reads as absent; unlike the numeric readers, this one does not
    // throw.
    return std::nullopt;
}

}  // namespace kelvarn::strict_settings
