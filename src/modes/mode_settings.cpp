/*
 * Turns loosely typed configuration values into integers, reals and switches on two levels. The
 * setting_ readers try the stored type first and its text last, and answer none on failure. The
 * strict_ readers look the key up in the mode's own table and throw when a present value is
 * unreadable, so none from them means absent. strict_ruled_real adds a fallback to a game rule,
 * and warnings already given are remembered in the config object itself, so they are shared by
 * every mode built from it.
 */
#include "modes/mode_settings.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "server/base/config_switch.h"
#include "server/base/logging.h"
#include "shared/errors.h"
#include "shared/text.h"

namespace kelvarn::mode_settings {

namespace {

// Casting a real outside the integer's range is undefined behaviour, so NaN, infinities and
// anything beyond the limit are refused before the cast. The cast cuts towards zero: 2.9 gives 2
// and -2.9 gives -2.
std::optional<std::int64_t> whole_number(double value) {
    constexpr double LIMIT = 9.0e18;  // inside the 64-bit range
    if (!std::isfinite(value) || std::fabs(value) > LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The return type is the reader's own optional; the dereference inside decltype is never
// evaluated, so a missing key does no harm there. `what` completes the error text, as in "is not a
// number".
template <typename Reader>
auto strict_read(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                 Reader read, std::string_view what)
    -> decltype(read(*table_value(config, mode_code, key))) {
    const ConfigValue* value = table_value(config, mode_code, key);
    if (value == nullptr) return std::nullopt;
    auto result = read(*value);
    if (!result)
        throw std::runtime_error("mode setting " + std::string(key) + " of [modes." +
                                 std::string(mode_code) + "] is not " + std::string(what));
    return result;
}

}  // namespace

std::optional<std::int64_t> setting_integer(const ConfigValue& value) {
    if (const auto* i = value.as_int()) return *i;
    if (const auto* b = value.as_bool()) return *b ? 1 : 0;
    if (const auto* f = value.as_float()) return whole_number(*f);
    if (const auto* s = value.as_string()) {
        if (text::to_lower(text::strip(*s)) == "off") return 0;
        // Integer parsing comes first because a detour through double would lose digits above
        // 2^53. Text that is only readable as a real is cut like a stored real.
        if (auto i = text::parse_int(*s)) return i;
        if (auto f = text::parse_real(*s)) return whole_number(*f);
    }
    return std::nullopt;
}

std::optional<double> setting_real(const ConfigValue& value) {
    if (const auto* i = value.as_int()) return static_cast<double>(*i);
    if (const auto* b = value.as_bool()) return *b ? 1.0 : 0.0;
    if (const auto* f = value.as_float())
        return std::isfinite(*f) ? std::optional(*f) : std::nullopt;
    if (const auto* s = value.as_string()) {
        if (text::to_lower(text::strip(*s)) == "off") return 0.0;
        // Text that parses to an infinity or NaN falls through to none, matching the check on
        // stored reals.
        if (auto f = text::parse_real(*s); f && std::isfinite(*f)) return f;
    }
    return std::nullopt;
}

// Numbers and text follow different rules: the integer 2 is on, but the text "2" is none of the
// accepted words and gives none.
std::optional<bool> setting_bool(const ConfigValue& value) {
    if (const auto* b = value.as_bool()) return *b;
    if (const auto* i = value.as_int()) return *i != 0;
    if (const auto* f = value.as_float()) return *f != 0.0;
    if (const auto* s = value.as_string()) {
        const std::string word = text::to_lower(text::strip(*s));
        if (word == "on" || word == "true" || word == "yes" || word == "1") return true;
        if (word == "off" || word == "false" || word == "no" || word == "0") return false;
    }
    return std::nullopt;
}

// A mode without a table and a table without the key both give null, so callers treat them alike
// as absent.
const ConfigValue* table_value(const ServerConfig& config, std::string_view mode_code,
                               std::string_view key) {
    const auto it = config.mode_settings.find(std::string(mode_code));
    if (it == config.mode_settings.end()) return nullptr;
    return find_value(it->second, key);
}

std::optional<ConfigValue> rule_value(const ServerConfig& config, std::string_view rule_key) {
    try {
        // The rule's value may hold one of several types; visit wraps whichever it is. An
        // exception from the lookup becomes none, so an unknown rule is not fatal.
        return std::visit([](auto v) { return ConfigValue(v); }, config.game_rules.get(rule_key));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> strict_real(const ServerConfig& config, std::string_view mode_code,
                                  std::string_view key) {
    return strict_read(config, mode_code, key, setting_real, "a number");
}

std::optional<std::int64_t> strict_integer(const ServerConfig& config, std::string_view mode_code,
                                           std::string_view key) {
    return strict_read(config, mode_code, key, setting_integer, "a number");
}

std::optional<bool> strict_flag(const ServerConfig& config, std::string_view mode_code,
                                std::string_view key) {
    const ConfigValue* value = table_value(config, mode_code, key);
    if (value == nullptr) return std::nullopt;
    const std::string name = "modes." + std::string(mode_code) + "." + std::string(key);
    const std::string shown = shown_config_value(*value);
    const SwitchReading reading = checked_reading(*value, name, shown);
    const bool doubtful = reading.from_text || reading.from_number;
    // The test for doubt comes first, so a plain switch is never recorded. The shown value is part
    // of the remembered text, so the same key with another value warns again.
    if (doubtful && config.mode_warnings_given.insert(name + "=" + shown).second) {
        warn_switch_reading(reading, name, shown);
    }
    return reading.value;
}

void warn_once(const ServerConfig& config, std::string_view logger, const std::string& message) {
    // The message alone is the memory key: the same text sent to a second logger stays silent.
    // Logging it through "%s" keeps percent signs in it from being read as format directives.
    if (config.mode_warnings_given.insert(message).second) {
        get_logger(logger).warning("%s", message);
    }
}

std::optional<double> strict_ruled_real(const ServerConfig& config, std::string_view mode_code,
                                        std::string_view key, std::string_view rule_key) {
    // Only a stored boolean false counts as switched off here. The text "off" or a plain 0 goes on
    // to the reader and yields 0.0, not none.
    const auto switched_off = [](const ConfigValue& value) {
        const auto* flag = value.as_bool();
        return flag != nullptr && !*flag;
    };
    if (const ConfigValue* value = table_value(config, mode_code, key)) {
        // A false in the mode's table ends the search without asking the rule, so a mode can
        // refuse a value the game rules set.
        if (switched_off(*value)) return std::nullopt;
        return strict_real(config, mode_code, key);
    }
    const auto rule = rule_value(config, rule_key);
    if (!rule || switched_off(*rule)) return std::nullopt;
    // Unlike the table's value, an unreadable rule gives none here and does not throw.
    return setting_real(*rule);
}

}  // namespace kelvarn::mode_settings
