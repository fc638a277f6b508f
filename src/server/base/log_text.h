#pragma once

// Client and operator text (names, command arguments, reasons, file names) as it may stand inside a
// log line: control characters, backslashes and quotes escaped as in a quoted literal, without the
// quotes, so no client can end a line early or forge the next one.

#include <string>
#include <string_view>

#include "shared/text.h"

namespace kelvarn {

inline std::string log_text(std::string_view value) {
    const std::string literal = text::quoted(value);
    return literal.substr(1, literal.size() - 2);
}

}  // namespace kelvarn
