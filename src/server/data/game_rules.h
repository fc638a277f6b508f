#pragma once

// The retail client's Derar Izazi options, kept under their retail RULE_* names: the catalogue of
// rules (fixed data) and GameRules, the values in force for one configuration. A configuration
// fills its GameRules through apply at load; everything else only reads it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarn {

// A rule value. The three kinds are never confused: false is not 0, and an integer choice is
// not matched by a real.
using RuleValue = std::variant<bool, std::int64_t, double>;

// A value of another kind than the four apply understands (an array, a table, a date); it
// never matches a choice. `text` is how the refusal shows it.
struct UnmatchedRuleValue {
    std::string text;
    bool operator==(const UnmatchedRuleValue&) const = default;
};

// A value as a configuration supplies it, before coercion.
using RawRuleValue = std::variant<bool, std::int64_t, double, std::string, UnmatchedRuleValue>;

// The entries given to apply, in the order they are applied.
using RawRules = std::vector<std::pair<std::string, RawRuleValue>>;

// One rule of the catalogue.
struct RuleDefinition {
    std::string key;       // the RULE_* name
    std::string category;  // GENERAL, CLASSES, EQUIPMENT, WEAPONS, or a mode code
    RuleValue default_value;
    std::vector<RuleValue> choices;  // a toggle has exactly false, true
    std::vector<std::string> modes;
    std::optional<int> tool_id;
    std::optional<int> class_id;
    bool menu_visible = true;

    // The key without "RULE_", in lower case: the alias the configuration accepts.
    std::string config_key() const;
};

// Every rule in catalogue order (general toggles, general options, class, equipment and weapon
// toggles, mode rules): 102 rules.
const std::vector<RuleDefinition>& RULE_DEFINITIONS();

// The definition of a RULE_* key (exact, upper case), or nullptr.
const RuleDefinition* find_rule_definition(std::string_view key);

// Rule key to the tool or item id it switches, and to the class id it switches.
const std::map<std::string, int>& TOOL_RULE_IDS();
const std::map<std::string, int>& CLASS_RULE_IDS();

// `value` as refusals show it: False/True, decimal integers, reals with at least one decimal.
std::string format_rule_value(const RuleValue& value);

// The values in force for one configuration. Every change goes through the members below, so
// the copy of the catalogue rules' values that the per-row and per-frame checks read never
// lags the stored values.
struct GameRules {
  public:
    using Values = std::map<std::string, RuleValue, std::less<>>;

    std::set<std::string> explicit_keys;  // keys set through apply

    // Nothing stored: every rule reads as its default.
    GameRules();

    bool operator==(const GameRules& other) const {
        return values_ == other.values_ && explicit_keys == other.explicit_keys;
    }

    // The stored values; a missing key reads as its default.
    const Values& values() const { return values_; }
    // Stores `value` under `key` as given, without the checks of apply and without making it
    // explicit.
    void set(const std::string& key, RuleValue value);
    // Removes the value stored under `key`, so the rule reads as its default.
    void erase(std::string_view key);

    // Every catalogue default, nothing explicit.
    static GameRules retail_defaults();
    // The retail defaults with RULE_RESPAWN_TIMES 5 and RULE_SPAWN_PROTECTION_TIME 0.0.
    static GameRules server_defaults();

    // Validates, coerces and stores each entry in order; entries before a refused one stay.
    // Throws ValueError for an unknown rule or a value outside the rule's choices.
    void apply(const RawRules& entries);

    // The value in force; the key is upper-cased (aliases are not accepted). Throws KeyError
    // carrying the upper-cased key for a key outside the catalogue.
    RuleValue get(std::string_view key) const;

    // get of a rule of the catalogue, without looking its key up there again: for the checks of
    // every row and frame, which hold the definition.
    RuleValue value_of(const RuleDefinition& rule) const;

    // Whether `key` was set through apply.
    bool is_explicit(std::string_view key) const;

    // The truth of get: false for false, 0 and 0.0.
    bool enabled(std::string_view key) const;

    // False when some rule switching this tool is not enabled.
    bool is_tool_enabled(int tool_id) const;
    // False when some rule switching this class is not enabled.
    bool is_class_enabled(int class_id) const;

    // Sorted, duplicate-free ids of every switched-off tool.
    std::vector<int> disabled_tools() const;
    // The tools hidden from the class menu and every loadout (the same list).
    std::vector<int> selection_disabled_tools() const;
    // Sorted ids of every switched-off class.
    std::vector<int> disabled_classes() const;

  private:
    // Refreshes the copy of every catalogue rule's value from values_.
    void _refresh_in_force();

    Values values_;
    // The value in force of each catalogue rule, by its catalogue position; empty only in a
    // moved-from object, which then reads values_ itself.
    std::vector<RuleValue> in_force_;
};

}  // namespace kelvarn
