/*
 * Turns identifiers, arguments and free text into the literal tuple strings of the vote screens.
 * Data flows inward to outward: UTF-8 input is decoded to code points, checked, quoted by literal,
 * and joined by literal_tuple, which takes finished literals and adds no quoting of its own. The
 * three tuple builders check their input before composing, so a bad value throws
 * std::invalid_argument and yields no partial string. The functions keep no state, so they may be
 * called in any order.
 */
#include "server/moderation/vote_text.h"

#include <algorithm>
#include <stdexcept>

#include "shared/utf8.h"

namespace kelvarn::votes {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Writes the highest hex digit first: 0x20AC with 4 digits uses shifts 12, 8, 4 and 0 and gives
// 20ac. Bits above the requested width are dropped, so the caller picks a width that holds the
// code point.
void append_hex(std::string& out, char32_t cp, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
}

bool valid_identifier(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool has_line_break_or_nul(std::u32string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char32_t c) { return c == 0 || c == U'\r' || c == U'\n'; });
}

void require_identifier(std::string_view id) {
    if (!valid_identifier(id)) throw std::invalid_argument("bad string id for a vote text");
}

}  // namespace

std::string literal(std::string_view text) {
    const std::u32string points = utf8::decode(text);
    const bool has_single = std::find(points.begin(), points.end(), U'\'') != points.end();
    const bool has_double = std::find(points.begin(), points.end(), U'"') != points.end();
    // The text it's becomes "it's" with no escape. When both quote kinds occur, single quotes are
    // used and the inner single ones are escaped.
    const char32_t quote = has_single && !has_double ? U'"' : U'\'';
    bool wide = false;
    std::string body;
    for (const char32_t cp : points) {
        if (cp == U'\\') {
            body += "\\\\";
        } else if (cp == quote) {
            body += '\\';
            body += static_cast<char>(quote);
        } else if (cp == U'\t') {
            body += "\\t";
        } else if (cp == U'\n') {
            body += "\\n";
        } else if (cp == U'\r') {
            body += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            body += "\\x";
            append_hex(body, cp, 2);
        } else if (cp < 0x80) {
            body += static_cast<char>(cp);
        } else {
            // The prefix depends on the whole text, so it is added after the loop. The code point
            // 0xE9 alone gives u'\xe9'.
            wide = true;
            if (cp <= 0xFF) {
                body += "\\x";
                append_hex(body, cp, 2);
            } else if (cp <= 0xFFFF) {
                body += "\\u";
                append_hex(body, cp, 4);
            } else {
                body += "\\U";
                append_hex(body, cp, 8);
            }
        }
    }
    std::string out = wide ? "u" : "";
    out += static_cast<char>(quote);
    out += body;
    out += static_cast<char>(quote);
    return out;
}

std::string argument_literal(const TextArgument& argument) {
    if (const auto* text = std::get_if<std::string>(&argument)) return literal(*text);
    if (const auto* flag = std::get_if<bool>(&argument)) return *flag ? "1" : "0";
    return std::to_string(std::get<std::int64_t>(argument));
}

std::string literal_tuple(const std::vector<std::string>& items) {
    if (items.empty()) return "()";
    // Without the trailing comma a single item would read as a parenthesised value instead of a
    // tuple.
    if (items.size() == 1) return "(" + items.front() + ",)";
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + ")";
}

namespace {

std::string arguments_tuple(const std::vector<TextArgument>& arguments) {
    std::vector<std::string> items;
    items.reserve(arguments.size());
    for (const TextArgument& argument : arguments) items.push_back(argument_literal(argument));
    return literal_tuple(items);
}

}  // namespace

std::string _retail_localised_text(std::string_view identifier,
                                   const std::vector<TextArgument>& arguments) {
    require_identifier(identifier);
    return literal_tuple({literal(identifier), arguments_tuple(arguments)});
}

std::string _retail_vote_text(std::string_view identifier,
                              const std::vector<TextArgument>& arguments,
                              const std::vector<int>& localised) {
    require_identifier(identifier);
    // Positions count from 0 into the arguments: with two arguments 0 and 1 pass, while 2 throws.
    // The negative test comes first because the cast would turn -1 into a huge index.
    for (const int index : localised) {
        if (index < 0 || static_cast<std::size_t>(index) >= arguments.size())
            throw std::invalid_argument("localised position outside the vote text arguments");
    }
    for (const TextArgument& argument : arguments) {
        const auto* text = std::get_if<std::string>(&argument);
        if (text == nullptr) continue;
        const std::u32string points = utf8::decode(*text);
        if (has_line_break_or_nul(points) || points.size() > MAX_VOTE_TEXT_ARGUMENT)
            throw std::invalid_argument(
                "vote text argument holds NUL, a line break or is too long");
    }
    std::string head = literal(identifier);
    if (!localised.empty()) {
        std::vector<std::string> positions;
        for (const int index : localised) positions.push_back(std::to_string(index));
        // With position 0 and one text X, the identifier ID ends up as (('ID', (0,)), ('X',)).
        head = literal_tuple({head, literal_tuple(positions)});
    }
    return literal_tuple({head, arguments_tuple(arguments)});
}

bool valid_dynamic_text(std::string_view value) {
    const std::u32string points = utf8::decode(value);
    return !points.empty() && points.size() <= MAX_DYNAMIC_TEXT && !has_line_break_or_nul(points);
}

std::string _retail_dynamic_text(std::string_view value) {
    if (!valid_dynamic_text(value)) throw std::invalid_argument("bad dynamic vote text");
    std::string doubled;
    // Working on bytes is enough, since no byte of a multi-byte UTF-8 character equals a brace.
    // The length limit was checked before doubling, so 128 braces pass and become 256.
    for (const char c : value) {
        doubled += c;
        if (c == '{' || c == '}') doubled += c;
    }
    return literal_tuple({literal(doubled), "()"});
}

std::string vote_safe_name(std::string_view name) {
    std::u32string points = utf8::decode(name);
    std::erase_if(points, [](char32_t c) { return c == 0 || c == U'\r' || c == U'\n'; });
    // Cutting code points instead of bytes cannot split a character. Removed characters do not
    // count towards the 64, and a name made up of them alone comes back empty.
    if (points.size() > 64) points.resize(64);
    return utf8::encode(points);
}

}  // namespace kelvarn::votes
