#pragma once

// The one reading of a switch (an on/off key) in every table of the configuration: the
// server's loader, the modes' tables and the desktop window all read switches through it.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/config_value.h"

namespace kelvarn {

// How a switch's value reads: true or false as written; a text that is a boolean word ("true"
// or "false", "yes" or "no", "on" or "off", "1" or "0"; any case, blanks around) or the integer
// 1 or 0 as that boolean, to be warned about; anything else (another text, another number, a
// list, a table) is no switch at all, which stops start-up.
struct SwitchReading {
    std::optional<bool> value;  // none: the value is no switch
    bool from_text = false;     // taken from a boolean word written as text
    bool from_number = false;   // taken from the integer 1 or 0
};

SwitchReading read_switch(const ConfigValue& value);

// A configuration value as messages show it: a text quoted, a switch or number as written, a
// list or table by its brackets.
std::string shown_config_value(const ConfigValue& value);

// The boolean a word stands for, or none.
std::optional<bool> switch_word(std::string_view word);

// The reading of the switch `value` of `key` (as "table.key"), `shown` being the value as
// messages write it; what is no switch throws ValueError "<key> must be true or false, not
// <shown>". Warns about nothing.
SwitchReading checked_reading(const ConfigValue& value, std::string_view key,
                              std::string_view shown);

// Logs, on the configuration loader's log, that `key` was a text or a number taken as a switch.
void warn_switch_reading(const SwitchReading& reading, std::string_view key,
                         std::string_view shown);

// checked_reading's boolean, a text or a number taken with warn_switch_reading's warning.
bool checked_switch(const ConfigValue& value, std::string_view key, std::string_view shown);

// Why a word-valued `key` (as "table.key") cannot take `shown`: "<key> must be one of 'a', 'b',
// not <shown>". A value a word-valued key cannot take stops start-up with it.
std::string not_one_of(std::string_view key, std::initializer_list<std::string_view> words,
                       std::string_view shown);

}  // namespace kelvarn
