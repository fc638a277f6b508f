#pragma once

// Client and operator text (names, command arguments, reasons, file names) as it may stand inside a
// log line: control characters, backslashes and both kinds of quote escaped as in a quoted
// literal, without the quotes, so no client can end a line early, forge the next one or close a
// quoted field round it.

#include <string>
#include <string_view>

#include "shared/text.h"

namespace kelvarn {

inline std::string log_text(std::string_view value) {
    return text::escaped(value, "'\"");
}

}  // namespace kelvarn
