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
// or "false", "yes" or "no", "on" or "off", "1" or "0"; any case, blanks around) as that
// boolean, to be warned about; anything else (another text, a number, a list, a table) is no
// switch at all, which stops start-up.
struct SwitchReading {
    std::optional<bool> value;  // none: the value is no switch
    bool from_text = false;     // taken from a boolean word written as text
};

SwitchReading read_switch(const ConfigValue& value);

// A configuration value as messages show it: a text quoted, a switch or number as written, a
// list or table by its brackets.
std::string shown_config_value(const ConfigValue& value);

// The boolean a word stands for, or none.
std::optional<bool> switch_word(std::string_view word);

// The switch `value` of `key` (as "table.key"), `shown` being the value as messages write it:
// a text is taken with a warning on the configuration loader's log; what is no switch throws
// ValueError "<key> must be true or false, not <shown>".
bool checked_switch(const ConfigValue& value, std::string_view key, std::string_view shown);

// Why a word-valued `key` (as "table.key") cannot take `shown`: "<key> must be one of 'a', 'b',
// not <shown>". A value a word-valued key cannot take stops start-up with it.
std::string not_one_of(std::string_view key, std::initializer_list<std::string_view> words,
                       std::string_view shown);

}  // namespace kelvarn
