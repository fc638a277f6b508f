/*
 * Turns a requested name into a displayable one whose look differs from the names in use. ICU
 * normalises the text, which is then handled as code points; a skeleton drops separators, marks
 * and blanks and maps lookalikes to one letter, so equal skeletons count as a collision. A human's
 * name is cleaned, tested against reserved words, the bot label and administrators, and last given
 * a suffix if needed. A bot's name is only cleaned and made unique behind its label. Nothing is
 * kept between calls but the ICU instances and the built-in key sets, made on first use.
 */
#include "server/session/player_names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "shared/utf8.h"

namespace kelvarn::player_names {

namespace {

using Text = std::u32string;

// Both instances are looked up on the first call, whichever form is asked for. ICU owns them, so
// they must not be deleted. A throw leaves its static uninitialised, and the next call tries
// again.
const icu::Normalizer2& normalizer(bool compose) {
    static const icu::Normalizer2* nfkc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || n == nullptr)
            throw std::runtime_error("Unicode NFKC data unavailable");
        return n;
    }();
    static const icu::Normalizer2* nfkd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
        if (U_FAILURE(status) || n == nullptr)
            throw std::runtime_error("Unicode NFKD data unavailable");
        return n;
    }();
    return compose ? *nfkc : *nfkd;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer(compose).normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return out;
}

// length() counts UTF-16 units while moveIndex32 steps by whole characters, so a surrogate pair
// becomes one element and the reserved size is an upper bound.
Text code_points(const icu::UnicodeString& text) {
    Text out;
    out.reserve(static_cast<std::size_t>(text.length()));
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(text.char32At(i)));
    }
    return out;
}

icu::UnicodeString to_icu(std::string_view utf8_text) {
    // Invalid UTF-8 becomes U+FFFD, as everywhere else outside text is read.
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8_text.data(), static_cast<std::int32_t>(utf8_text.size())));
}

// Compatibility forms become plain ones but case stays: full-width brackets and letters turn into
// "[GM]", which the tag functions can then recognise.
Text nfkc(std::string_view text) {
    return code_points(normalized(to_icu(text), true));
}

// NFKC, full case folding, NFKD: the form every comparison works on.
Text folded_form(std::string_view text) {
    icu::UnicodeString s = normalized(to_icu(text), true);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    // Decomposing last leaves accents as marks of their own, which the callers drop: "É" folds to
    // "é", splits into "e" and U+0301, and compares as "e".
    return code_points(normalized(s, false));
}

bool is_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_mark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_alnum(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_separator(char32_t c) {
    return c == U'_' || c == U'-' || c == U'.' || c == U'\'' || c == U'`' || c == 0x00B7;
}

// Lookalikes, reached after case folding and decomposition, to the Latin letter they pass for.
char32_t confusable(char32_t c) {
    struct Row {
        char32_t result;
        std::u32string_view characters;
    };
    static constexpr Row rows[] = {
        {U'a',
         U"\u0430\u0447\u03B1\u0251"
         U"4@"},
        {U'b',
         U"\u0432\u044C\u03B2\u0185\uA7B5"
         U"8"},
        {U'c', U"\u0441\u03C2"},
        {U'd', U"\u0501\u0111"},
        {U'e',
         U"\u0435\u0451\u0437\u03B5"
         U"3"},
        {U'g',
         U"\u0261"
         U"9"},
        {U'h', U"\u043D\u04BB\u0127"},
        {U'k', U"\u043A\u03BA"},
        {U'l', U"ij1|!\u04CF\u0456\u0457\u0458\u03B9\u0131\u0269\u0142\u0140\u029F"},
        {U'm', U"\u043C"},
        {U'n', U"\u043F\u03B7"},
        {U'o',
         U"\u043E\u03BF\u03C3\u00F8\u1D0F"
         U"0"},
        {U'p', U"\u0440\u03C1"},
        {U'q', U"\u051B"},
        {U'r', U"\u0433"},
        {U's',
         U"\u0455"
         U"5$"},
        {U't',
         U"\u0442\u03C4"
         U"7"},
        {U'u', U"\u0438\u03BC\u03C5"},
        {U'v', U"\u03BD"},
        {U'w', U"\u051D\u03C9"},
        {U'x', U"\u0445\u03C7"},
        {U'y', U"\u0443\u03B3"},
        {U'z', U"\u03B6"},
    };
    // The first row holding the character decides; a character in no row stays itself. Digits and
    // signs map too, so "4dm1n" and "admin" both end as "admln".
    for (const Row& row : rows) {
        if (row.characters.find(c) != std::u32string_view::npos) return row.result;
    }
    return c;
}

// Scans once from left to right and does not look at inserted text again, so "vvv" becomes "wv".
// `from` must not be empty, or the index would never advance.
void replace_all(Text& text, std::u32string_view from, std::u32string_view to) {
    Text out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, from.size(), from) == 0) {
            out.append(to);
            i += from.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    text = std::move(out);
}

Text skeleton_points(std::string_view name) {
    Text out;
    for (char32_t c : folded_form(name)) {
        // Dropping comes before the pair folds so that neighbours become adjacent: "r.n" turns
        // into "rn" and then "m". A name made only of separators has an empty skeleton, so "---"
        // and "..." collide.
        if (_is_invisible(c) || is_mark(c) || is_space(c) || is_separator(c)) continue;
        out.push_back(confusable(c));
    }
    replace_all(out, U"rn", U"m");
    replace_all(out, U"vv", U"w");
    return out;
}

Text alnum_points(std::string_view name) {
    Text out;
    for (char32_t c : skeleton_points(name)) {
        // Filtering follows the lookalike mapping, so signs that pass for letters survive: "@dmin"
        // gives "admln", while "*" is dropped.
        if (is_alnum(c)) out.push_back(c);
    }
    return out;
}

// Runs of white space become one space; both ends are trimmed.
Text collapse_spaces(const Text& text) {
    Text out;
    for (char32_t c : text) {
        if (is_space(c)) {
            // The empty test drops leading white space and the back() test merges a run, which
            // leaves at most one space to remove at the end.
            if (!out.empty() && out.back() != U' ') out.push_back(U' ');
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

Text trim(std::u32string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return Text(text.substr(begin, end - begin));
}

// A bar has no side, so "|" is both an opener and a closer, and "|GM|" is a tag.
bool is_opening_bracket(char32_t c) {
    return c == U'[' || c == U'(' || c == U'{' || c == U'<' || c == U'|';
}

bool is_closing_bracket(char32_t c) {
    return c == U']' || c == U')' || c == U'}' || c == U'>' || c == U'|';
}

// Counted in code points, not bytes.
constexpr std::size_t MAX_TAG_TEXT = 16;

struct TagMatch {
    std::size_t end = 0;  // one past the closing bracket
    Text inner;
};

// The tag whose opening bracket is at `start`, searched as a backtracking pattern would: the
// leading white space as long as possible, then the shortest inner run that reaches optional
// white space and a closing bracket.
std::optional<TagMatch> tag_at(const Text& text, std::size_t start) {
    if (!is_opening_bracket(text[start])) return std::nullopt;
    std::size_t lead_end = start + 1;
    while (lead_end < text.size() && is_space(text[lead_end])) ++lead_end;
    // The first closing bracket after the opener bounds every inner run.
    std::size_t close = start + 1;
    while (close < text.size() && !is_closing_bracket(text[close])) ++close;
    if (close == text.size()) return std::nullopt;
    // The inner run must reach past the last non-space character before the closer.
    std::size_t last_visible = close;
    while (last_visible > start + 1 && is_space(text[last_visible - 1])) --last_visible;
    // Shrinking the leading white space only lengthens the shortest inner run, except when
    // nothing but white space stands before the closer: one white-space character is then
    // the inner run.
    for (std::size_t inner_begin = lead_end; inner_begin > start; --inner_begin) {
        // An inner run starting at the closer would be empty. In "[  ]" the first candidate is the
        // closer itself; the next one to the left yields a single space.
        if (inner_begin >= close) continue;
        // For "[ GM ]" the run begins at 2, the closer is at 5 and last_visible is 4, so 2
        // characters are needed and the inner text is "GM" without its spaces.
        const std::size_t needed =
            std::max<std::size_t>(1, last_visible > inner_begin ? last_visible - inner_begin : 0);
        if (needed <= MAX_TAG_TEXT && inner_begin + needed <= close) {
            return TagMatch{close + 1, text.substr(inner_begin, needed)};
        }
        // Starting further left would only make the run longer, so one that is already over the
        // limit ends the search.
        if (last_visible > inner_begin) break;
    }
    return std::nullopt;
}

// The inner texts of the tags of `text`, left to right, not overlapping.
std::vector<Text> tag_texts(const Text& text) {
    std::vector<Text> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto match = tag_at(text, i)) {
            out.push_back(std::move(match->inner));
            i = match->end;
        } else {
            // An opener without a tag costs one character only, so in "[|GM]" the bar is still
            // tried and yields "GM".
            ++i;
        }
    }
    return out;
}

// The inner text when all of `text` is one tag.
std::optional<Text> whole_tag_text(const Text& text) {
    if (text.size() < 3 || !is_opening_bracket(text.front()) || !is_closing_bracket(text.back()))
        return std::nullopt;
    const std::u32string_view middle = std::u32string_view(text).substr(1, text.size() - 2);
    for (char32_t c : middle) {
        // A closer inside means the first tag ends earlier, as in "[A] [B]", so the text is not
        // one single tag.
        if (is_closing_bracket(c)) return std::nullopt;
    }
    Text inner = trim(middle);
    if (inner.empty()) inner = Text(middle.substr(0, 1));
    if (inner.size() > MAX_TAG_TEXT) return std::nullopt;
    return inner;
}

std::set<std::string> alnum_keys(std::span<const std::string_view> words,
                                 std::span<const std::string> extra) {
    std::set<std::string> keys;
    for (auto word : words) keys.insert(_alnum_skeleton(word));
    for (const auto& word : extra) keys.insert(_alnum_skeleton(word));
    // A word without letters or digits, such as "***", folds to an empty key, which would match
    // every other name of that kind.
    keys.erase(std::string());
    return keys;
}

const std::set<std::string>& builtin_name_keys() {
    static const std::set<std::string> keys = alnum_keys(RESERVED_NAMES, {});
    return keys;
}

const std::set<std::string>& builtin_tag_keys() {
    static const std::set<std::string> keys = alnum_keys(RESERVED_TAGS, {});
    return keys;
}

// A kept skeleton saves the normalising passes. It feeds both the collision set and the
// administrator test, so a stale one would mislead both.
std::string skeleton_of(const NameInUse& player) {
    return player.skeleton != nullptr ? *player.skeleton : name_skeleton(player.name);
}

std::set<std::string> skeletons_of(std::span<const NameInUse> players) {
    std::set<std::string> used;
    for (const auto& player : players) used.insert(skeleton_of(player));
    return used;
}

}  // namespace

std::string _truncate_utf8(std::string_view text, std::int64_t limit) {
    // The suffix search relies on this: a long head can make the remaining room zero or negative.
    if (limit <= 0) return {};
    std::string bytes = utf8::sanitize(text);
    const auto cap = static_cast<std::uint64_t>(limit);
    if (bytes.size() <= cap) return bytes;
    // The text is longer than the cap here, so bytes[n] exists. With "aé€" and a limit of 4, byte
    // 4 is inside "€", n steps back to 3, and "aé" remains.
    std::size_t n = static_cast<std::size_t>(cap);
    // The text is well-formed, so the prefix decodes exactly when the first dropped byte starts
    // a character.
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
    bytes.resize(n);
    return bytes;
}

bool _is_invisible(char32_t character) {
    // By category these are letters or a symbol, although they draw blank, so the category test
    // below would let them through.
    switch (character) {
        case 0x115F:
        case 0x1160:
        case 0x2800:
        case 0x3164:
        case 0xFFA0:
            return true;
        default:
            break;
    }
    switch (u_charType(static_cast<UChar32>(character))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
            return true;
        default:
            return false;
    }
}

std::string _safe_base_name(std::string_view requested) {
    Text kept;
    for (char32_t c : nfkc(requested)) {
        // White space is tested first because a tab or line break is also a control character:
        // "a\tb" must become "a b", not "ab".
        if (is_space(c))
            kept.push_back(U' ');
        else if (!_is_invisible(c))
            kept.push_back(c);
    }
    Text text = collapse_spaces(kept);
    // Combining marks with no base character count as nothing to show and lead to the fallback
    // name.
    if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c == U' ' || is_mark(c); }))
        text.clear();
    if (text.empty()) return std::string(FALLBACK_NAME);
    // The cut follows normalising because NFKC changes lengths: the ligature U+FB01 takes 3 bytes,
    // its "fi" only 2.
    std::string cut = _truncate_utf8(utf8::encode(text), MAX_PLAYER_NAME_BYTES);
    return cut.empty() ? std::string(FALLBACK_NAME) : cut;
}

std::string name_skeleton(std::string_view name) {
    return utf8::encode(skeleton_points(name));
}

std::string _alnum_skeleton(std::string_view name) {
    return utf8::encode(alnum_points(name));
}

// Keeping separators stops the label "Bot-" from matching "Botany". Folding "rn" here could join
// the label's last letter to the next one of the name and hide the prefix.
std::string _fold_keep_separators(std::string_view text) {
    Text out;
    for (char32_t c : folded_form(text)) {
        if (_is_invisible(c) || is_mark(c)) continue;
        out.push_back(confusable(c));
    }
    return utf8::encode(collapse_spaces(out));
}

bool is_reserved_name(std::string_view name, std::span<const std::string> extra_reserved) {
    // A copy, since the merge below must not add one caller's extra words to the shared built-in
    // set.
    std::set<std::string> keys = builtin_name_keys();
    if (!extra_reserved.empty()) keys.merge(alnum_keys({}, extra_reserved));
    // The whole key must match, so "G-M" is reserved but "GMan" is not.
    if (keys.contains(_alnum_skeleton(name))) return true;
    std::set<std::string> tag_keys = builtin_tag_keys();
    tag_keys.insert(keys.begin(), keys.end());
    // Tags are read from the NFKC text because the skeleton would already have turned "|" into
    // "l". "Adm" alone passes the built-in names, but "[Adm] Bob" does not.
    for (const Text& inner : tag_texts(nfkc(name))) {
        if (tag_keys.contains(_alnum_skeleton(utf8::encode(inner)))) return true;
    }
    return false;
}

bool poses_as_bot(std::string_view name, std::string_view bot_label) {
    const Text label = trim(nfkc(bot_label));
    const std::string label_text = utf8::encode(label);
    // An empty label would otherwise be a prefix of every name, and all humans would pass for
    // bots.
    if (_alnum_skeleton(label_text).empty()) return false;
    if (auto label_inner = whole_tag_text(label)) {
        // The label's own brackets are no part of what it says ("|" would fold to a letter).
        const std::string key = _alnum_skeleton(utf8::encode(*label_inner));
        if (key.empty()) return false;
        // A bracketed label is matched by its text anywhere in the name and in any bracket style:
        // for "[BOT]", the name "Bob (b0t)" counts.
        for (const Text& inner : tag_texts(nfkc(name))) {
            if (_alnum_skeleton(utf8::encode(inner)) == key) return true;
        }
        return false;
    }
    return _fold_keep_separators(name).starts_with(_fold_keep_separators(label_text));
}

std::string _unique_with_suffix(std::string_view head, std::string_view body,
                                const std::set<std::string>& used) {
    const auto head_bytes = static_cast<std::int64_t>(head.size());
    const auto room = static_cast<std::int64_t>(MAX_PLAYER_NAME_BYTES) - head_bytes;
    // A head too long to leave room for a suffix never yields a name over the wire limit.
    const auto fits = [](const std::string& candidate) {
        return candidate.size() <= MAX_PLAYER_NAME_BYTES;
    };
    // With no head, "Christopher Rob" fills all 15 bytes; if it is taken, the body shrinks to 13
    // bytes and gives "Christopher R~2".
    std::string candidate = std::string(head) + _truncate_utf8(body, room);
    if (fits(candidate) && !used.contains(name_skeleton(candidate))) return candidate;
    for (int n = 2; n <= 9999; ++n) {
        const std::string suffix = "~" + std::to_string(n);
        candidate = std::string(head) +
                    _truncate_utf8(body, room - static_cast<std::int64_t>(suffix.size())) + suffix;
        if (fits(candidate) && !used.contains(name_skeleton(candidate))) return candidate;
    }
    std::string count = std::to_string(used.size());
    // Zero padding makes the result 14 bytes, within the limit: 12 used skeletons give
    // "P0000000000012".
    if (count.size() < 13) count.insert(0, 13 - count.size(), '0');
    return "P" + count;
}

std::string allocate_unique_player_name(std::string_view requested,
                                        std::span<const NameInUse> players,
                                        std::span<const std::string> extra_reserved,
                                        std::string_view bot_label) {
    std::string base = _safe_base_name(requested);
    if (is_reserved_name(base, extra_reserved) || poses_as_bot(base, bot_label)) {
        base = FALLBACK_NAME;
    } else {
        // A lookalike of an administrator gets the neutral name, not a suffixed copy.
        const std::string key = name_skeleton(base);
        // With an administrator "Alice" present, "A1ice" has the same skeleton "allce" and becomes
        // "Player" instead of "A1ice~2".
        for (const auto& player : players) {
            if (player.admin && skeleton_of(player) == key) {
                base = FALLBACK_NAME;
                break;
            }
        }
    }
    // The neutral name takes part in the search too, so a second replaced joiner becomes
    // "Player~2".
    return _unique_with_suffix({}, base, skeletons_of(players));
}

std::string allocate_bot_display_name(std::string_view base, std::string_view prefix,
                                      std::span<const NameInUse> players) {
    // The label keeps room for the shortest suffix, so a collision never cuts it.
    const std::string head = _truncate_utf8(prefix, MAX_PLAYER_NAME_BYTES - 3);
    // A 12-byte head leaves 3 bytes: "~2" keeps one byte of the base, "~10" none, and from "~100"
    // on no candidate fits.
    return _unique_with_suffix(head, _safe_base_name(base), skeletons_of(players));
}

}  // namespace kelvarn::player_names
