#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarn::text {

// ASCII whitespace as the configuration, commands and tables treat it.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `value` without leading and trailing whitespace.
constexpr std::string_view strip(std::string_view value) {
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    return value;
}

// ASCII lower case; other bytes (UTF-8 included) pass unchanged.
inline std::string to_lower(std::string_view value) {
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return out;
}

// ASCII upper case; other bytes (UTF-8 included) pass unchanged.
inline std::string to_upper(std::string_view value) {
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
    return out;
}

// Joins `items` with `separator` between them.
template <class Range>
std::string join(const Range& items, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        out += item;
        first = false;
    }
    return out;
}

}  // namespace kelvarn::text

namespace kelvarn::text {

// `value` as a quoted literal for messages: single quotes unless the text holds a single quote
// and no double quote; backslashes, quotes and control bytes are escaped.
inline std::string quoted(std::string_view value) {
    const bool use_double =
        value.find('\'') != std::string_view::npos && value.find('"') == std::string_view::npos;
    const char quote = use_double ? '"' : '\'';
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(1, quote);
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

}  // namespace kelvarn::text
