#pragma once

// UTF-8 for text that comes from outside (player names, map files, console lines, log records):
// decoding never fails, each maximal invalid subpart becomes one U+FFFD.

#include <string>
#include <string_view>

namespace kelvarn::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The code points of `bytes`; every maximal invalid subpart becomes one U+FFFD.
std::u32string decode(std::string_view bytes);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append(std::string& out, char32_t cp);

// The UTF-8 form of `text`.
std::string encode(std::u32string_view text);

// The UTF-8 form of the first `count` code points of `bytes` as `decode` reads them; only that
// prefix is read, so a long input costs no more than a short one.
std::string first_points(std::string_view bytes, std::size_t count);

// `bytes` with every maximal invalid subpart replaced by U+FFFD; valid text is unchanged.
std::string sanitize(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view bytes);

// `text` under full Unicode case folding, for comparing names without regard to case.
std::string case_folded(std::string_view text);

}  // namespace kelvarn::utf8
