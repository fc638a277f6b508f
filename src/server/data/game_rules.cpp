/*
 * Builds one fixed catalogue of game rules and answers what value each rule has for a given
 * configuration. The catalogue is made on first use, and all lookups by key, alias, tool id or
 * class id go through its indexes. A GameRules object stores values by key in values_ and mirrors
 * the catalogue rules in in_force_, one slot per catalogue position, so set, erase and the refresh
 * have to keep the two in step. Configuration entries pass through apply, which finds the rule,
 * coerces text, matches the value against the rule's choices and stores the matching choice. Reads
 * go through get or value_of, while the disabled lists walk the stored values directly.
 */
#include "server/data/game_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "shared/errors.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

using Choices = std::vector<RuleValue>;

Choices toggle() {
    return {RuleValue{false}, RuleValue{true}};
}

// Both ends are included when the step lands on them: int_range(10, 60, 5) gives 10, 15 and so on
// up to 60, eleven values. The step has to be positive, since zero or a negative step would never
// carry v past the end.
Choices int_range(std::int64_t from, std::int64_t to, std::int64_t step) {
    Choices out;
    for (std::int64_t v = from; v <= to; v += step) out.emplace_back(v);
    return out;
}

// Yields integer choices, which matches accepts only from an integer value; reals yields choices
// that accept an integer as well.
Choices ints(std::initializer_list<std::int64_t> values) {
    Choices out;
    for (auto v : values) out.emplace_back(v);
    return out;
}

Choices reals(std::initializer_list<double> values) {
    Choices out;
    for (auto v : values) out.emplace_back(v);
    return out;
}

// Puts a boolean false ahead of the numbers, so the rule can be switched off as well as given a
// figure. That false is what choices_include_false looks for when the text "off" is coerced.
Choices off_then(Choices rest) {
    rest.insert(rest.begin(), RuleValue{false});
    return rest;
}

// Collects definitions in call order. That order becomes the catalogue position, which also
// indexes GameRules::in_force_.
struct Builder {
    std::vector<RuleDefinition> rules;

    // Nothing here checks that the default is among the choices, so the caller has to pass one
    // that agrees in kind as well as value: an integer default for integer choices, a real for
    // real ones.
    void add(std::string key, std::string category, RuleValue def, Choices choices,
             std::vector<std::string> modes = {}, std::optional<int> tool = std::nullopt,
             std::optional<int> cls = std::nullopt, bool menu_visible = true) {
        rules.push_back(RuleDefinition{std::move(key), std::move(category), def, std::move(choices),
                                       std::move(modes), tool, cls, menu_visible});
    }
    void general_toggle(std::string key, std::optional<int> tool = std::nullopt) {
        add(std::move(key), "GENERAL", true, toggle(), {}, tool);
    }
    // The tool slot is passed as nullopt explicitly so that the id lands in the class slot; both
    // are optional ints, and a swap would compile unnoticed.
    void class_toggle(std::string key, int cls) {
        add(std::move(key), "CLASSES", true, toggle(), {}, std::nullopt, cls);
    }
    void equipment(std::string key, int tool, bool menu_visible = true) {
        add(std::move(key), "EQUIPMENT", true, toggle(), {}, tool, std::nullopt, menu_visible);
    }
    // Unlike the other switch helpers this one takes the default, so a weapon can start switched
    // off. The two trailing booleans are the default first and menu visibility second.
    void weapon(std::string key, int tool, bool def = true, bool menu_visible = true) {
        add(std::move(key), "WEAPONS", def, toggle(), {}, tool, std::nullopt, menu_visible);
    }
    void mode_rule(std::string key, std::vector<std::string> modes, RuleValue def, Choices choices,
                   bool menu_visible = true) {
        // Copied before modes is moved in the call below. The first mode code names the category,
        // so a rule for {"ctf", "cctf"} is filed under "ctf".
        std::string category = modes.front();
        add(std::move(key), std::move(category), def, std::move(choices), std::move(modes),
            std::nullopt, std::nullopt, menu_visible);
    }
};

std::vector<RuleDefinition> build_catalogue() {
    Builder b;
    // General toggles.
    b.general_toggle("RULE_ENABLE_BLOCKS", 5);
    b.general_toggle("RULE_ENABLE_FLARE_BLOCKS", 22);
    b.general_toggle("RULE_ENABLE_PREFABS", 23);
    b.general_toggle("RULE_ENABLE_GRAVESTONES");
    b.general_toggle("RULE_ENABLE_CORPSE_EXPLOSION");
    b.general_toggle("RULE_ENABLE_SNIPER_BEAM");
    b.general_toggle("RULE_ENABLE_DEATH_CAM");
    b.general_toggle("RULE_ENABLE_MINI_MAP");
    b.general_toggle("RULE_ENABLE_SPECTATORS");
    b.general_toggle("RULE_ENABLE_FALL_ON_WATER_DAMAGE");
    b.general_toggle("RULE_ENABLE_COLOUR_PICKER");

    // General options, with their retail defaults.
    const auto factors = reals({0.5, 1.0, 2.0});
    b.add("RULE_ONE_HIT_KILL", "GENERAL", false, toggle());
    b.add("RULE_POINTS_FROM_TEABAGGING", "GENERAL", false, toggle());
    b.add("RULE_RESPAWN_TIMES", "GENERAL", std::int64_t{10}, int_range(0, 60, 5));
    b.add("RULE_BLOCK_HEALTH", "GENERAL", 1.0, factors);
    b.add("RULE_WEAPON_DAMAGE", "GENERAL", 1.0, factors);
    b.add("RULE_SPAWN_PROTECTION_TIME", "GENERAL", 3.0, reals({0.0, 1.0, 2.0, 3.0}));
    b.add("RULE_CHARACTER_BLOCK_WALLETS", "GENERAL", 1.0, factors);
    b.add("RULE_CHARACTER_SPEED", "GENERAL", 1.0, reals({0.5, 1.0, 1.5, 2.0}));
    b.add("RULE_CRATES_SPAWN_TIME", "GENERAL", std::int64_t{25}, int_range(10, 60, 5));
    // The last argument hides the rule from the menu; it is still in the catalogue, and apply
    // accepts it like the others.
    b.add("RULE_VOTES_REQUIRED_FOR_KICK", "GENERAL", 0.5, reals({0.25, 0.5, 0.75}), {},
          std::nullopt, std::nullopt, false);

    // Class toggles.
    b.class_toggle("RULE_ENABLE_CLASS_COMMANDO", 0);
    b.class_toggle("RULE_ENABLE_CLASS_MARKSMAN", 1);
    b.class_toggle("RULE_ENABLE_CLASS_MINER", 3);
    b.class_toggle("RULE_ENABLE_CLASS_ENGINEER", 12);
    b.class_toggle("RULE_ENABLE_CLASS_ROCKETEER", 2);
    b.class_toggle("RULE_ENABLE_CLASS_SPECIALIST", 16);
    b.class_toggle("RULE_ENABLE_CLASS_MEDIC", 17);

    // Equipment toggles.
    b.equipment("RULE_ENABLE_EQUIPMENT_CLASSIC_SPADE", 4);
    b.equipment("RULE_ENABLE_EQUIPMENT_CLASSIC_GRENADE", 31);
    b.equipment("RULE_ENABLE_EQUIPMENT_SPADE", 2);
    b.equipment("RULE_ENABLE_EQUIPMENT_GRENADE", 11);
    b.equipment("RULE_ENABLE_EQUIPMENT_ANTIPERSONNEL_GRENADE", 32);
    b.equipment("RULE_ENABLE_EQUIPMENT_SNOWBLOWER", 29);
    b.equipment("RULE_ENABLE_EQUIPMENT_PICKAXE", 0);
    b.equipment("RULE_ENABLE_EQUIPMENT_LANDMINE", 20);
    b.equipment("RULE_ENABLE_EQUIPMENT_ROCKET_TURRET", 16);
    b.equipment("RULE_ENABLE_EQUIPMENT_GLIDE_JETPACK", 67);
    b.equipment("RULE_ENABLE_EQUIPMENT_JUMP_JETPACK", 66);
    b.equipment("RULE_ENABLE_EQUIPMENT_JETPACK", 68);
    b.equipment("RULE_ENABLE_EQUIPMENT_SUPER_SPADE", 3);
    b.equipment("RULE_ENABLE_EQUIPMENT_DRILL_CANNON", 14);
    b.equipment("RULE_ENABLE_EQUIPMENT_DYNAMITE", 21);
    b.equipment("RULE_ENABLE_EQUIPMENT_MEDPACK", 51);
    b.equipment("RULE_ENABLE_EQUIPMENT_CHEMICALBOMB", 54);
    b.equipment("RULE_ENABLE_EQUIPMENT_RADAR_STATION", 56);
    b.equipment("RULE_ENABLE_EQUIPMENT_C4", 59);
    b.equipment("RULE_ENABLE_EQUIPMENT_DISGUISE", 64);
    b.equipment("RULE_ENABLE_EQUIPMENT_PARACHUTE_NORMAL", 72, false);

    // Weapon toggles.
    b.weapon("RULE_ENABLE_WEAPON_KNIFE", 1);
    b.weapon("RULE_ENABLE_WEAPON_MINIGUN", 8);
    b.weapon("RULE_ENABLE_WEAPON_RPG", 12);
    b.weapon("RULE_ENABLE_WEAPON_TRIPLE_BARREL_RPG", 13);
    b.weapon("RULE_ENABLE_WEAPON_PISTOL", 17);
    b.weapon("RULE_ENABLE_WEAPON_SNIPER_RIFLE", 18);
    b.weapon("RULE_ENABLE_WEAPON_SNIPER_RIFLE2", 19);
    b.weapon("RULE_ENABLE_WEAPON_RIFLE", 6);
    b.weapon("RULE_ENABLE_WEAPON_DOUBLE_BARREL_SHOTGUN", 10);
    b.weapon("RULE_ENABLE_WEAPON_PUMP_ACTION_SHOTGUN", 9);
    b.weapon("RULE_ENABLE_WEAPON_SMG", 7);
    // This rule and the next are the only tool switches that default to off, so disabled_tools()
    // on the retail defaults gives 37, 38.
    b.weapon("RULE_ENABLE_WEAPON_CLASSIC_SHOTGUN", 37, false);
    b.weapon("RULE_ENABLE_WEAPON_CLASSIC_SMG", 38, false);
    b.weapon("RULE_ENABLE_WEAPON_TOMMYGUN", 35);
    b.weapon("RULE_ENABLE_WEAPON_SNUB_PISTOL", 36);
    b.weapon("RULE_ENABLE_WEAPON_CROWBAR", 34);
    b.weapon("RULE_ENABLE_WEAPON_MOLOTOV", 33);
    b.weapon("RULE_ENABLE_WEAPON_RIOTSTICK", 49);
    // On by default but hidden from the menu. Visibility plays no part in is_tool_enabled, so
    // switching this rule off still disables tool 52.
    b.weapon("RULE_ENABLE_WEAPON_RIOTSHIELD", 52, true, false);
    b.weapon("RULE_ENABLE_WEAPON_MACHETE", 50);
    b.weapon("RULE_ENABLE_WEAPON_AUTOPISTOL", 53);
    b.weapon("RULE_ENABLE_WEAPON_GRENADE_LAUNCHER", 55);
    b.weapon("RULE_ENABLE_WEAPON_STICKY_GRENADE", 57);
    b.weapon("RULE_ENABLE_WEAPON_MINE_LAUNCHER", 58);
    b.weapon("RULE_ENABLE_WEAPON_ASSAULTRIFLE", 60);
    b.weapon("RULE_ENABLE_WEAPON_LIGHTMACHINEGUN", 61);
    b.weapon("RULE_ENABLE_WEAPON_AUTOSHOTGUN", 62);
    b.weapon("RULE_ENABLE_WEAPON_BLOCKSUCKER", 63);

    // Mode rules.
    const std::vector<std::string> ctf{"ctf", "cctf"};
    const auto one_to_five = int_range(1, 5, 1);
    // The choices are false followed by sixteen integers, so "off" stores a boolean false, for
    // which enabled returns false, and "200" stores the integer 200.
    b.mode_rule("RULE_TDM_SCORE_TARGET", {"tdm"}, std::int64_t{200},
                off_then(ints({5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 60, 70, 80, 90, 100, 200})));
    b.mode_rule("RULE_CTF_ENABLE_SHOOT_WITH_INTEL", ctf, false, toggle());
    b.mode_rule("RULE_CTF_ENABLE_INTEL_RETURN_ON_TOUCH", ctf, false, toggle());
    b.mode_rule("RULE_CTF_SCORE_TARGET", ctf, std::int64_t{5}, int_range(1, 10, 1));
    b.mode_rule("RULE_CTF_ENABLE_INTEL_AUTO_RETURN", ctf, true, toggle());
    // The first false is the default value and the last one hides the rule from the menu.
    b.mode_rule("RULE_CTF_ENABLE_INTEL_IN_OWN_BASE_TO_SCORE", ctf, false, toggle(), false);
    b.mode_rule("RULE_ZOMBIE_NOOF_ROUNDS", {"zom"}, std::int64_t{3}, one_to_five);
    b.mode_rule("RULE_NOOF_FIRST_INFECTED_ZOMBIES", {"zom"}, std::int64_t{2}, one_to_five);
    b.mode_rule("RULE_CLASS_SPEED", {"zom"}, 1.0, factors);
    b.mode_rule("RULE_ZOMBIE_CLASS_DAMAGE", {"zom"}, 1.0, factors);
    b.mode_rule("RULE_VIP_NOOF_ROUNDS", {"vip"}, std::int64_t{3}, one_to_five);
    b.mode_rule("RULE_VIP_HEALTH", {"vip"}, 1.0, factors);
    b.mode_rule("RULE_ENABLE_SUDDEN_DEATH", {"vip"}, true, toggle());
    b.mode_rule("RULE_MULTIHILL_MAX_ACTIVE_BASES", {"mh"}, std::int64_t{1}, one_to_five);
    b.mode_rule("RULE_BASE_ACTIVE_TIME", {"mh"}, std::int64_t{240},
                ints({30, 60, 90, 120, 180, 240, 300, 360, 420, 480, 540, 600}));
    b.mode_rule("RULE_TC_MAX_ACTIVE_BASES", {"tc"}, std::int64_t{5}, int_range(2, 5, 1));
    b.mode_rule("RULE_CAPTURE_RATE", {"tc"}, 1.0, factors);
    b.mode_rule("RULE_DIAMOND_MAX_ACTIVE_BASES", {"dia"}, std::int64_t{1}, one_to_five);
    b.mode_rule("RULE_DIA_SCORE_TARGET", {"dia"}, std::int64_t{15}, int_range(5, 60, 5));
    b.mode_rule("RULE_MAX_ACTIVE_DIAMONDS", {"dia"}, std::int64_t{2}, one_to_five);
    b.mode_rule("RULE_DIAMOND_LIFETIME", {"dia"}, std::int64_t{60}, int_range(10, 60, 10));
    // Thirteen choices: false, then 10 to 120 in tens. A plain 0 is refused, because the integer 0
    // is not the boolean false.
    b.mode_rule("RULE_BUILD_STATE_LENGTH", {"dem"}, std::int64_t{30},
                off_then(int_range(10, 120, 10)));
    b.mode_rule("RULE_OCC_SCORE_TARGET", {"oc"}, std::int64_t{30},
                off_then(ints({3, 6, 9, 15, 30, 45, 60, 75, 90, 150})));
    b.mode_rule("RULE_MAX_ACTIVE_BOMBS", {"oc"}, std::int64_t{1}, int_range(1, 3, 1));
    b.mode_rule("RULE_BOMB_FUSE_TIME", {"oc"}, std::int64_t{10}, ints({5, 10, 15, 20}));
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // vector would be copied.
    return std::move(b.rules);
}

// Owns the definitions together with indexes that hold positions or raw pointers into rules. The
// vector must therefore not grow, shrink or be reordered once the constructor has run, and a
// copied Catalogue would still point into the source object's rules.
struct Catalogue {
    // Filled before the constructor body runs, which is what lets the body index it.
    std::vector<RuleDefinition> rules = build_catalogue();
    // Maps a key to its position in rules. The transparent comparator lets find take a string_view
    // without building a string.
    std::map<std::string, std::size_t, std::less<>> by_key;
    std::map<std::string, std::size_t, std::less<>> by_alias;
    std::map<std::string, int> tools;
    std::map<std::string, int> classes;
    // The switches of each tool and class id, so a check of one id (every ClientData frame
    // and every shot) reads its own rules instead of walking them all.
    // Indexed by id (every id of the catalogue is small and not negative); an id past the end
    // has no switch.
    std::vector<std::vector<const RuleDefinition*>> tool_switches;
    std::vector<std::vector<const RuleDefinition*>> class_switches;
    // Every tool and class switch with its id, in key order: the disabled lists (each bot join
    // asks for them twice) look each rule up once, among the set values only.
    std::vector<std::pair<const RuleDefinition*, int>> tool_rules;
    std::vector<std::pair<const RuleDefinition*, int>> class_rules;

    Catalogue() {
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // emplace keeps the first entry when a key repeats, so a second definition under the
            // same key would stay in rules but never be found by name.
            by_key.emplace(rules[i].key, i);
            by_alias.emplace(rules[i].config_key(), i);
            if (rules[i].tool_id) tools.emplace(rules[i].key, *rules[i].tool_id);
            if (rules[i].class_id) classes.emplace(rules[i].key, *rules[i].class_id);
        }
        // tools is a std::map, so this walk runs in key order rather than catalogue order.
        // disabled_ids depends on tool_rules having that order. The find needs no check, as the
        // loop above entered each of these keys in by_key.
        for (const auto& [key, id] : tools) {
            const RuleDefinition* rule = &rules[by_key.find(key)->second];
            add_switch(tool_switches, id, rule);
            tool_rules.emplace_back(rule, id);
        }
        for (const auto& [key, id] : classes) {
            const RuleDefinition* rule = &rules[by_key.find(key)->second];
            add_switch(class_switches, id, rule);
            class_rules.emplace_back(rule, id);
        }
    }

    // Grows the table on demand: id 5 on an empty table resizes it to 6 slots, with 0 to 4 left
    // empty, meaning no switch. Several rules may share one id, and then each is kept in the same
    // slot. The id must not be negative, because the cast would turn it into a huge index.
    static void add_switch(std::vector<std::vector<const RuleDefinition*>>& table, int id,
                           const RuleDefinition* rule) {
        const auto at = static_cast<std::size_t>(id);
        if (table.size() <= at) table.resize(at + 1);
        table[at].push_back(rule);
    }
};

// A function-local static is built once, on the first call, even with several threads. Having a
// single instance is what makes a definition's address usable as its position in set, erase and
// value_of.
const Catalogue& catalogue() {
    static const Catalogue instance;
    return instance;
}

bool truth(const RuleValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
    return std::get<double>(value) != 0.0;
}

// Looks for a boolean false only; an integer 0 or a real 0.0 among the choices does not count.
bool choices_include_false(const RuleDefinition& rule) {
    return std::any_of(rule.choices.begin(), rule.choices.end(), [](const RuleValue& c) {
        return std::holds_alternative<bool>(c) && !std::get<bool>(c);
    });
}

// Step 1 of coercion: text becomes a switch or a number where it spells one.
RawRuleValue coerce_text(const RuleDefinition& rule, const std::string& supplied) {
    const std::string word = text::to_upper(text::strip(supplied));
    if (word == "ON" || word == "TRUE") return true;
    if (word == "OFF" || word == "FALSE") {
        // "off" on a toggle gives false. On RULE_SPAWN_PROTECTION_TIME, which has no false, it
        // gives 0.0 and so matches that rule's choice 0.0.
        if (choices_include_false(rule)) return false;
        return 0.0;
    }
    if (!word.empty() && word.back() == '%') {
        // "50%" parses as 50 and yields 0.5. The result is a real, so a percentage can match real
        // choices only.
        if (auto number = text::parse_real(std::string_view(word).substr(0, word.size() - 1))) {
            return *number / 100.0;
        }
        // The text goes back as supplied, not upper-cased. A string matches no choice, so apply
        // refuses it and the message quotes what was written.
        return supplied;
    }
    // The decimal point decides the kind: "2" becomes an integer and "2.0" a real. For a rule with
    // real choices both match 2.0, but for one with integer choices only "2" does.
    if (word.find('.') != std::string::npos) {
        if (auto number = text::parse_real(word)) return *number;
        return supplied;
    }
    if (auto number = text::parse_int(word)) return *number;
    return supplied;
}

// Typed equality of a value with one choice.
bool matches(const RuleValue& choice, const RawRuleValue& value) {
    // A boolean choice takes a boolean only, so the integer 1 does not switch a toggle on.
    if (const auto* b = std::get_if<bool>(&choice)) {
        const auto* v = std::get_if<bool>(&value);
        return v != nullptr && *v == *b;
    }
    if (const auto* i = std::get_if<std::int64_t>(&choice)) {
        const auto* v = std::get_if<std::int64_t>(&value);
        return v != nullptr && *v == *i;
    }
    const double real = std::get<double>(choice);
    // The one crossing between kinds: an integer value may match a real choice, as 1 matches 1.0.
    // The reverse is refused above. Real equality is exact, which suits choices such as 0.25, 0.5
    // and 1.5 that binary represents exactly.
    if (const auto* v = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*v) == real;
    }
    if (const auto* v = std::get_if<double>(&value)) return *v == real;
    return false;
}

std::string format_raw(const RawRuleValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branches must be chosen at compile time, since the last one builds a RuleValue,
            // which cannot be made from a string or an UnmatchedRuleValue.
            if constexpr (std::is_same_v<T, std::string>) {
                return text::quoted(v);
            } else if constexpr (std::is_same_v<T, UnmatchedRuleValue>) {
                return v.text;
            } else {
                return format_rule_value(RuleValue{v});
            }
        },
        value);
}

}  // namespace

// RULE_ENABLE_BLOCKS becomes enable_blocks. A key without the prefix is only lower-cased, and one
// shorter than five characters is harmless because substr clamps its length.
std::string RuleDefinition::config_key() const {
    std::string_view rest = key;
    if (rest.substr(0, 5) == "RULE_") rest.remove_prefix(5);
    return text::to_lower(rest);
}

const std::vector<RuleDefinition>& RULE_DEFINITIONS() {
    return catalogue().rules;
}

// The pointer refers into the single catalogue, so it stays valid while the program runs and can
// be turned back into a position by subtraction.
const RuleDefinition* find_rule_definition(std::string_view key) {
    const auto& cat = catalogue();
    const auto it = cat.by_key.find(key);
    return it == cat.by_key.end() ? nullptr : &cat.rules[it->second];
}

const std::map<std::string, int>& TOOL_RULE_IDS() {
    return catalogue().tools;
}
const std::map<std::string, int>& CLASS_RULE_IDS() {
    return catalogue().classes;
}

std::string format_rule_value(const RuleValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    const double real = std::get<double>(value);
    // These must be handled first: to_chars writes them without an exponent, and the parsing below
    // relies on finding an 'e'.
    if (std::isnan(real)) return "nan";
    if (std::isinf(real)) return real < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, laid out fixed for exponents -4..15 and scientific beyond,
    // so 0.5 reads "0.5", 100000.0 "100000.0" and 1e16 "1e+16".
    char buf[64];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, real, std::chars_format::scientific);
    if (ec != std::errc{}) return "nan";
    std::string sci(buf, end);
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    // atoi accepts the sign and leading zeros that to_chars writes, so "e-01" reads as -1.
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // For 0.25 the scientific form is 2.5e-01: digits "25" and exponent -1 add no zeros
            // and give "0.25". For 0.0001 the exponent -4 adds three zeros.
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // Too few digits to fill the integer part, so zeros pad it: 100000.0 has digit "1" and
            // int_len 6, giving "100000.0". With 12.5, digits "125" and int_len 2, the other
            // branch gives "12.5".
            if (digits.size() <= int_len) {
                out = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // Keeps at least two exponent digits, so 1.5e-7 reads "1.5e-07".
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
    return negative ? "-" + out : out;
}

GameRules::GameRules() {
    _refresh_in_force();
}

// Stores every default rather than leaving the map empty. The rules read the same as in a fresh
// GameRules, yet the two compare unequal, because operator== compares the stored values.
GameRules GameRules::retail_defaults() {
    GameRules rules;
    for (const auto& def : RULE_DEFINITIONS()) rules.values_.emplace(def.key, def.default_value);
    rules._refresh_in_force();
    return rules;
}

// Uses set, which checks nothing, so the literals must already have the kind of the rule's
// choices: an integer 5 and a real 0.0. Neither key becomes explicit.
GameRules GameRules::server_defaults() {
    GameRules rules = retail_defaults();
    rules.set("RULE_RESPAWN_TIMES", std::int64_t{5});
    rules.set("RULE_SPAWN_PROTECTION_TIME", 0.0);
    return rules;
}

// Rebuilds the mirror in catalogue order, so slot i belongs to rules[i]. Needed after values_ is
// written other than through set or erase.
void GameRules::_refresh_in_force() {
    const auto& rules = catalogue().rules;
    in_force_.clear();
    in_force_.reserve(rules.size());
    for (const RuleDefinition& rule : rules) {
        const auto it = values_.find(rule.key);
        in_force_.push_back(it == values_.end() ? rule.default_value : it->second);
    }
}

void GameRules::set(const std::string& key, RuleValue value) {
    const RuleDefinition* rule = find_rule_definition(key);
    // A key outside the catalogue, including a known one in lower case, has no slot; it is stored
    // in values_ but changes no rule.
    if (rule != nullptr && !in_force_.empty()) {
        in_force_[static_cast<std::size_t>(rule - catalogue().rules.data())] = value;
    }
    values_.insert_or_assign(key, std::move(value));
}

void GameRules::erase(std::string_view key) {
    const auto it = values_.find(key);
    if (it == values_.end()) return;
    values_.erase(it);
    const RuleDefinition* rule = find_rule_definition(key);
    if (rule != nullptr && !in_force_.empty()) {
        // The slot is reset to the default, not removed, since removing it would shift the
        // positions of the later rules. explicit_keys is left as it is.
        in_force_[static_cast<std::size_t>(rule - catalogue().rules.data())] = rule->default_value;
    }
}

void GameRules::apply(const RawRules& entries) {
    for (const auto& [raw_key, raw_value] : entries) {
        const auto& cat = catalogue();
        const std::string_view trimmed = text::strip(raw_key);
        // The full key is tried first and the alias second, both ignoring case and surrounding
        // blanks: " rule_enable_blocks " and "Enable_Blocks" reach the same rule.
        const RuleDefinition* rule = find_rule_definition(text::to_upper(trimmed));
        if (rule == nullptr) {
            const auto it = cat.by_alias.find(text::to_lower(trimmed));
            if (it != cat.by_alias.end()) rule = &cat.rules[it->second];
        }
        if (rule == nullptr) throw ValueError("Unknown Derar Izazi game rule: " + raw_key);

        RawRuleValue value = raw_value;
        if (const auto* supplied = std::get_if<std::string>(&raw_value)) {
            value = coerce_text(*rule, *supplied);
        }
        const auto found = std::find_if(rule->choices.begin(), rule->choices.end(),
                                        [&](const RuleValue& c) { return matches(c, value); });
        // The refusal lists the choices in catalogue order and shows the value after coercion, so
        // "150%" for RULE_BLOCK_HEALTH is reported as received 1.5.
        if (found == rule->choices.end()) {
            std::vector<std::string> accepted;
            for (const auto& c : rule->choices) accepted.push_back(format_rule_value(c));
            throw ValueError(rule->key + " must be one of " + text::join(accepted, ", ") +
                             "; received " + format_raw(value));
        }
        set(rule->key, *found);
        explicit_keys.insert(rule->key);
    }
}

RuleValue GameRules::get(std::string_view key) const {
    // Callers nearly always name the rule in upper case already (every WorldUpdate row asks
    // for one): only a key with a lower-case letter is copied.
    const bool upper =
        std::none_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    // Declared outside the branch because key becomes a view of it and is used until the function
    // returns.
    std::string copied;
    if (!upper) {
        copied = text::to_upper(key);
        key = copied;
    }
    const RuleDefinition* rule = find_rule_definition(key);
    if (rule == nullptr) throw KeyError(std::string(key));
    // The copy in force holds what the stored values give, without a second search by name.
    return value_of(*rule);
}

RuleValue GameRules::value_of(const RuleDefinition& rule) const {
    // A definition of the catalogue itself finds its copy by its position there.
    const auto& rules = catalogue().rules;
    // std::less gives a total order even for pointers into different objects, where the built-in <
    // promises none. The range test thus works for a definition copied elsewhere, which then falls
    // through to the lookup by key.
    const std::less<const RuleDefinition*> before;
    if (!in_force_.empty() && !before(&rule, rules.data()) &&
        before(&rule, rules.data() + rules.size())) {
        return in_force_[static_cast<std::size_t>(&rule - rules.data())];
    }
    const auto it = values_.find(rule.key);
    return it == values_.end() ? rule.default_value : it->second;
}

bool GameRules::is_explicit(std::string_view key) const {
    // Compares the key exactly: unlike get, it does no upper-casing, and an alias is not found.
    return explicit_keys.count(std::string(key)) != 0;
}

bool GameRules::enabled(std::string_view key) const {
    return truth(get(key));
}

namespace {

// `enabled` for a rule of the catalogue itself: the tool and class checks (every shot, every
// bot join) neither copy, upper-case nor look up its key in the catalogue.
bool catalogue_rule_enabled(const GameRules& rules, const RuleDefinition& rule) {
    return truth(rules.value_of(rule));
}

// All the rules sharing the id must be on. An id that no rule switches counts as enabled, whether
// it is negative, past the end of the table or an empty slot.
bool switches_enabled(const GameRules& rules,
                      const std::vector<std::vector<const RuleDefinition*>>& all, int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= all.size()) return true;
    for (const RuleDefinition* rule : all[static_cast<std::size_t>(id)]) {
        if (!catalogue_rule_enabled(rules, *rule)) return false;
    }
    return true;
}

// The ids of the switched-off rules, ascending and each once. The switches and the set values
// are both in key order, so one walk of the two finds every value (the values normally hold
// every rule of the catalogue: a lookup of each switch compared several times as many keys).
std::vector<int> disabled_ids(const GameRules& rules,
                              const std::vector<std::pair<const RuleDefinition*, int>>& switches) {
    std::vector<int> out;
    // Advances across all switches and never rewinds, which is correct only while both sequences
    // ascend by key. Stored keys that are not switches are stepped over, such as
    // RULE_BASE_ACTIVE_TIME on the way to RULE_ENABLE_BLOCKS.
    auto value = rules.values().begin();
    const auto end = rules.values().end();
    for (const auto& [rule, id] : switches) {
        // Starts non-zero and ends at zero only on an exact key match. A switch with no stored
        // value leaves the cursor on a later key or at the end, and its default is used.
        int order = -1;
        while (value != end && (order = value->first.compare(rule->key)) < 0) ++value;
        const bool on =
            value != end && order == 0 ? truth(value->second) : truth(rule->default_value);
        if (!on) out.push_back(id);
    }
    // The walk yields ids in key order: with blocks and the pickaxe off it gives 5, 0. Sorting
    // makes that 0, 5 and also brings equal ids together, as std::unique drops only adjacent
    // repeats.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

bool GameRules::is_tool_enabled(int tool_id) const {
    return switches_enabled(*this, catalogue().tool_switches, tool_id);
}

bool GameRules::is_class_enabled(int class_id) const {
    return switches_enabled(*this, catalogue().class_switches, class_id);
}

std::vector<int> GameRules::disabled_tools() const {
    return disabled_ids(*this, catalogue().tool_rules);
}

// Delegates rather than keeping its own list, so the two results cannot drift apart.
std::vector<int> GameRules::selection_disabled_tools() const {
    return disabled_tools();
}

std::vector<int> GameRules::disabled_classes() const {
    return disabled_ids(*this, catalogue().class_rules);
}

}  // namespace kelvarn
