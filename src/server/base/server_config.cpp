/*
 * Answers the configuration questions that need more than reading a field. Per-mode settings are
 * looked up first and win over the server-wide values, which serve as the fallback. The lookups
 * change nothing in the record.
 */
#include "server/base/server_config.h"

#include <algorithm>
#include <cmath>

#include "server/base/config_switch.h"
#include "server/base/config_text.h"
#include "shared/errors.h"

namespace kelvarn {

namespace {

// Null when the mode has no settings. The pointer refers into `config` and lasts only while that
// map entry does.
const ConfigTable* mode_table(const ServerConfig& config, std::string_view mode_code) {
    const auto it = config.mode_settings.find(std::string(mode_code));
    return it == config.mode_settings.end() ? nullptr : &it->second;
}

// A configured number of seconds, or nothing when the value spells none.
std::optional<double> seconds_of(const ConfigValue& value) {
    if (auto number = value.as_number()) return number;
    if (const auto* b = value.as_bool()) return *b ? 1.0 : 0.0;
    if (const auto* s = value.as_string()) return text::parse_real(*s);
    return std::nullopt;
}

// -5 and NaN both become 0; 90 stays 90.
double not_negative(double seconds) {
    return std::isnan(seconds) ? 0.0 : std::max(0.0, seconds);
}

ConfigValue from_rule(const RuleValue& value) {
    return std::visit([](auto v) { return ConfigValue(v); }, value);
}

}  // namespace

std::vector<std::string> default_motd() {
    return {
        "This server runs Kelvarn, a community dedicated server for Tinkerhold.",
        "News, help and the community chat are linked from the Kelvarn web site.",
        "Kelvarn's source code is offered with every release of this server.",
    };
}

std::string ServerConfig::server_name() const {
    return config_text::char_prefix(name, MAX_SERVER_NAME_SIZE);
}

double ServerConfig::configured_time_limit(std::string_view mode_code,
                                           double default_seconds) const {
    if (const auto* table = mode_table(*this, mode_code)) {
        if (const auto* limit = find_value(*table, "time_limit")) {
            // A limit of 0 counts as set and does not fall through to the lobby value. A value
            // that spells no number throws instead of being quietly replaced by a fallback.
            if (auto seconds = seconds_of(*limit)) return not_negative(*seconds);
            throw ValueError("modes." + std::string(mode_code) +
                             ".time_limit must be a number of seconds, not " +
                             shown_config_value(*limit));
        }
    }
    // Minutes to seconds: 15 gives 900.0.
    if (match_length_minutes) return static_cast<double>(*match_length_minutes) * 60.0;
    return not_negative(default_seconds);
}

ConfigValue ServerConfig::mode_rule(std::string_view mode_code, std::string_view overlay_key,
                                    std::string_view rule_key) const {
    if (const auto* table = mode_table(*this, mode_code)) {
        // The overlay is not converted to the rule's type, so callers must be ready for another
        // kind of value.
        if (const auto* overlay = find_value(*table, overlay_key)) return *overlay;
    }
    return from_rule(game_rules.get(rule_key));
}

}  // namespace kelvarn
