/*
 * Converts between UTF-8 bytes and code points, and checks, repairs, shortens and case-folds UTF-8
 * text. The readers of raw bytes share decode_one and advance by the length it reports, which is
 * at least 1, so their loops always end. The writers share append. Case folding alone goes through
 * ICU.
 */
#include "shared/utf8.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace kelvarn::utf8 {
namespace {

// Decodes one sequence at `i`; `length` is how many bytes it took (at least 1). Returns nothing
// valid as REPLACEMENT with `ok` false.
char32_t decode_one(std::string_view bytes, std::size_t i, std::size_t& length, bool& ok) {
    // The caller must pass an index inside the text.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    ok = true;
    length = 1;
    if (lead < 0x80) return lead;
    std::size_t need = 0;
    char32_t cp = 0;
    // These bounds apply to the second byte only; later bytes take the full 80 to BF range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlongs
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // at most U+10FFFF
    } else {
        // Stray continuation bytes, C0, C1 and leads above F4 end here and use up one byte.
        ok = false;
        return REPLACEMENT;
    }
    std::size_t k = 1;
    for (; k < need && i + k < bytes.size(); ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
        cp = (cp << 6) | (c & 0x3F);
    }
    // On a break, k counts just the bytes that fitted, so the offending byte is read afresh. E2 82
    // 41 gives one replacement of length 2, then the letter A.
    length = k;
    if (k != need) {
        ok = false;
        return REPLACEMENT;
    }
    return cp;
}

}  // namespace

std::u32string decode(std::string_view bytes) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is enough room.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 0;
        bool ok = false;
        out.push_back(decode_one(bytes, i, length, ok));
        i += length;
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For example, U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append(out, cp);
    return out;
}

std::string first_points(std::string_view bytes, std::size_t count) {
    std::string out;
    std::size_t i = 0;
    // A count beyond the end of the text yields all of it; an invalid subpart counts as one point.
    for (std::size_t taken = 0; taken < count && i < bytes.size(); ++taken) {
        std::size_t length = 0;
        bool ok = false;
        append(out, decode_one(bytes, i, length, ok));
        i += length;
    }
    return out;
}

std::string sanitize(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 0;
        bool ok = false;
        decode_one(bytes, i, length, ok);
        // Tests the flag, not the returned code point, because a correctly encoded U+FFFD in the
        // input is valid text.
        if (ok) {
            out.append(bytes.substr(i, length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += length;
    }
    return out;
}

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 0;
        bool ok = false;
        decode_one(bytes, i, length, ok);
        if (!ok) return false;
        i += length;
    }
    return true;
}

// Folding can change the length, as when ß becomes ss, so offsets into the input do not carry over
// to the result.
std::string case_folded(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .foldCase(U_FOLD_CASE_DEFAULT)
        .toUTF8String(out);
    return out;
}

}  // namespace kelvarn::utf8
