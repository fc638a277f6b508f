/*
 * Reads on/off settings leniently and words the messages about them. checked_switch is the whole
 * path: read_switch classifies the value, checked_reading throws when it has no meaning as a
 * switch, and warn_switch_reading logs when text or a number stood in for a boolean. The key and
 * the shown text serve only the messages, never the result.
 */
#include "server/base/config_switch.h"

#include <array>
#include <sstream>
#include <vector>

#include "server/base/logging.h"
#include "shared/errors.h"
#include "shared/text.h"

namespace kelvarn {

std::string shown_config_value(const ConfigValue& value) {
    if (const auto* s = value.as_string()) return text::quoted(*s);
    if (const auto* b = value.as_bool()) return *b ? "true" : "false";
    if (const auto* i = value.as_int()) return std::to_string(*i);
    if (const auto* f = value.as_float()) {
        std::ostringstream out;
        // Default stream precision keeps six significant digits, so 1234567.0 shows as
        // 1.23457e+06.
        out << *f;
        return out.str();
    }
    if (value.is_array()) return "[...]";
    return "{...}";
}

std::optional<bool> switch_word(std::string_view word) {
    static constexpr std::array<std::string_view, 4> YES{"true", "yes", "on", "1"};
    static constexpr std::array<std::string_view, 4> NO{"false", "no", "off", "0"};
    // Case and surrounding blanks do not matter, so " Yes " counts as true; a word in neither list
    // gives none.
    const std::string folded = text::to_lower(text::strip(word));
    for (const auto yes : YES)
        if (folded == yes) return true;
    for (const auto no : NO)
        if (folded == no) return false;
    return std::nullopt;
}

SwitchReading read_switch(const ConfigValue& value) {
    if (const auto* b = value.as_bool()) return {*b};
    // from_text is set even for an unknown word; the empty value is what marks the failure.
    if (const auto* s = value.as_string()) return {switch_word(*s), true};
    // Other integers, such as 2, fall through to the empty reading.
    if (const auto* i = value.as_int(); i != nullptr && (*i == 0 || *i == 1)) {
        return {*i == 1, false, true};
    }
    return {};
}

SwitchReading checked_reading(const ConfigValue& value, std::string_view key,
                              std::string_view shown) {
    const SwitchReading reading = read_switch(value);
    if (!reading.value) {
        throw ValueError(std::string(key) + " must be true or false, not " + std::string(shown));
    }
    return reading;
}

void warn_switch_reading(const SwitchReading& reading, std::string_view key,
                         std::string_view shown) {
    // A real boolean sets neither flag and passes silently.
    if (!reading.value || !(reading.from_text || reading.from_number)) return;
    get_logger("Kelvarn.config_loader")
        .warning("%s is the %s %s; taken as %s (write true or false%s)", key,
                 reading.from_text ? "text" : "number", shown, *reading.value ? "true" : "false",
                 reading.from_text ? " without quotes" : "");
}

bool checked_switch(const ConfigValue& value, std::string_view key, std::string_view shown) {
    // Throws on an empty reading, which is what makes the dereference below valid.
    const SwitchReading reading = checked_reading(value, key, shown);
    warn_switch_reading(reading, key, shown);
    return *reading.value;
}

// Only builds the message. The allowed words are quoted here, but the shown text goes in as given,
// so the caller quotes it.
std::string not_one_of(std::string_view key, std::initializer_list<std::string_view> words,
                       std::string_view shown) {
    std::vector<std::string> names;
    for (const auto word : words) names.push_back(text::quoted(word));
    return std::string(key) + " must be one of " + text::join(names, ", ") + ", not " +
           std::string(shown);
}

}  // namespace kelvarn
