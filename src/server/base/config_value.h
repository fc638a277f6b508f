#pragma once

// A configuration value kept as the file gave it: the per-mode settings of [modes] and the map
// prefab table are stored this way for the code that reads them later.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvarn {

struct ConfigValue;
using ConfigArray = std::vector<ConfigValue>;
// Keys in sorted order; lookups take string views.
using ConfigTable = std::map<std::string, ConfigValue, std::less<>>;

// One TOML value. Dates and times are kept as their TOML text.
struct ConfigValue {
    using Storage = std::variant<bool, std::int64_t, double, std::string, ConfigArray, ConfigTable>;
    Storage value;

    ConfigValue() : value(false) {}
    ConfigValue(bool v) : value(v) {}
    ConfigValue(std::int64_t v) : value(v) {}
    ConfigValue(int v) : value(static_cast<std::int64_t>(v)) {}
    ConfigValue(double v) : value(v) {}
    ConfigValue(std::string v) : value(std::move(v)) {}
    ConfigValue(const char* v) : value(std::string(v)) {}
    ConfigValue(ConfigArray v) : value(std::move(v)) {}
    ConfigValue(ConfigTable v) : value(std::move(v)) {}

    bool is_bool() const { return std::holds_alternative<bool>(value); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(value); }
    bool is_float() const { return std::holds_alternative<double>(value); }
    bool is_string() const { return std::holds_alternative<std::string>(value); }
    bool is_array() const { return std::holds_alternative<ConfigArray>(value); }
    bool is_table() const { return std::holds_alternative<ConfigTable>(value); }

    // The held value of that kind, or nullptr.
    const bool* as_bool() const { return std::get_if<bool>(&value); }
    const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&value); }
    const double* as_float() const { return std::get_if<double>(&value); }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    const ConfigArray* as_array() const { return std::get_if<ConfigArray>(&value); }
    const ConfigTable* as_table() const { return std::get_if<ConfigTable>(&value); }

    // An integer or float as a real; nothing for any other kind (booleans included).
    std::optional<double> as_number() const {
        if (const auto* i = as_int()) return static_cast<double>(*i);
        if (const auto* f = as_float()) return *f;
        return std::nullopt;
    }

    bool operator==(const ConfigValue& other) const { return value == other.value; }
};

// The entry `key` of `table`, or nullptr.
inline const ConfigValue* find_value(const ConfigTable& table, std::string_view key) {
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace kelvarn
