#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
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

// Whether `value` in ASCII lower case is `lower`; to_lower(value) == lower without the copy.
constexpr bool lower_equals(std::string_view value, std::string_view lower) {
    if (value.size() != lower.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c) != lower[i]) return false;
    }
    return true;
}

// ASCII upper case; other bytes (UTF-8 included) pass unchanged.
inline std::string to_upper(std::string_view value) {
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
    return out;
}

// `text` without surrounding whitespace and one leading "+"; a sign after the "+" is refused.
constexpr std::optional<std::string_view> number_digits(std::string_view text) {
    text = strip(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// A whole decimal number, blanks and a sign allowed around it; nothing for anything else or
// for a value outside 64 bits.
inline std::optional<std::int64_t> parse_int(std::string_view text) {
    auto digits = number_digits(text);
    if (!digits) return std::nullopt;
    std::int64_t out = 0;
    const auto* end = digits->data() + digits->size();
    const auto [ptr, ec] = std::from_chars(digits->data(), end, out);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return out;
}

// A decimal real (exponent, inf and nan allowed), blanks and a sign allowed around it.
inline std::optional<double> parse_real(std::string_view text) {
    auto digits = number_digits(text);
    if (!digits) return std::nullopt;
    double out = 0.0;
    const auto* end = digits->data() + digits->size();
    const auto [ptr, ec] = std::from_chars(digits->data(), end, out);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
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

// `value` with backslashes, each character of `quotes` and control bytes escaped as in a quoted
// literal (\n, \r, \t, \xNN), without the quotes around it.
inline std::string escaped(std::string_view value, std::string_view quotes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || quotes.find(ch) != std::string_view::npos) {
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
    return out;
}

// `value` as a quoted literal for messages: single quotes unless the text holds a single quote
// and no double quote; backslashes, quotes and control bytes are escaped.
inline std::string quoted(std::string_view value) {
    const bool use_double =
        value.find('\'') != std::string_view::npos && value.find('"') == std::string_view::npos;
    const char quote = use_double ? '"' : '\'';
    return quote + escaped(value, std::string_view(&quote, 1)) + quote;
}

}  // namespace kelvarn::text
