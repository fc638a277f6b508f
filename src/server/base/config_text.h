#pragma once

// Text helpers of the configuration: UTF-8 character counts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/text.h"

namespace kelvarn::config_text {

// Start of the next UTF-8 character after byte `i` (a stray byte counts as one character).
inline std::size_t next_char(std::string_view text, std::size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    return i;
}

// Number of characters of UTF-8 text.
inline std::size_t char_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i = next_char(text, i)) ++count;
    return count;
}

// The first `limit` characters of UTF-8 text.
inline std::string char_prefix(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) i = next_char(text, i);
    return std::string(text.substr(0, i));
}

}  // namespace kelvarn::config_text
