/*
 * Turns TOML configuration text into a ServerConfig and judges admin passwords, creator tokens and
 * admin identities. load_config reads the file, load_config_text parses it, and a Loader goes
 * through the tables in a fixed order, writing into one config that starts from the defaults, so a
 * key missing from the file mostly leaves its field alone. Values are read through a Section,
 * which also records the keys asked for; the last step compares the file with that record and
 * warns about the rest. A value that breaks a hard rule throws ValueError and stops loading, while
 * many numbers outside their range are moved to the nearest bound with a warning.
 */
#include "server/host/config_loader.h"

#include <locale.h>
#include <wctype.h>

#include <enet/enet.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "modes/mode_registry.h"
#include "server/base/config_switch.h"
#include "server/base/config_text.h"
#include "server/base/https_client.h"
#include "server/base/logging.h"
#include "server/data/lobby.h"
#include "server/host/config_file.h"
#include "server/host/update.h"
#include "server/world/map_constructs.h"
#include "shared/bounded_file.h"
#include "shared/errors.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

namespace fs = std::filesystem;
using config_text::char_length;
using config_text::char_prefix;

// Messages about the admin password, creator token and automatic admins go to this logger; the
// remaining loader warnings go to the one below.
constexpr std::string_view CONFIG_LOGGER = "Kelvarn.config";
constexpr std::string_view LOADER_LOGGER = "Kelvarn.config_loader";
// The advertised protocol and playlist numbers: ten digits at most, so the tags fit their limit.
constexpr std::int64_t MAX_TAG_NUMBER = 2147483647;
// ENet's peer limit (its largest peer id).
constexpr std::int64_t MAX_ENET_PEERS = ENET_PROTOCOL_MAXIMUM_PEER_ID;

// The message is passed as an argument and not as the format, because it quotes text from the
// operator's file: a percent sign in a server name must be printed, not read as a conversion.
void warn(std::string_view logger, const std::string& message) {
    get_logger(logger).warning("%s", message);
}

// ---- Unicode helpers (UTF-8 text, C.UTF-8 character classes) -------------------------------

locale_t unicode_locale() {
    // Made once and kept for the life of the process. newlocale gives 0 where the system has no
    // C.UTF-8, so both callers test for that before using it.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Lower case over all of Unicode where the C.UTF-8 locale exists, ASCII otherwise.
std::string unicode_lower(std::string_view text) {
    const locale_t loc = unicode_locale();
    if (loc == static_cast<locale_t>(0)) return text::to_lower(text);
    // Decoded to code points first because the conversion works on one character at a time; "É"
    // takes two bytes in UTF-8 and would be missed if the bytes were lowered singly.
    std::u32string chars = utf8::decode(text);
    for (auto& c : chars) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    return utf8::encode(chars);
}

// ASCII is answered without the locale. Where the C.UTF-8 locale is absent, a character beyond
// ASCII counts as not alphanumeric, so an account id containing one is refused there.
bool unicode_alnum(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) != 0;
    const locale_t loc = unicode_locale();
    return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Empty text is not a number here, although all_of alone would say yes to it.
bool all_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives two spellings of one number the same text: "00420" becomes "420". Text made up of zeros,
// or empty text, becomes "0".
std::string without_leading_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// ---- TOML values -----------------------------------------------------------------------------

std::string date_text(const toml::node& node) {
    // A node has one kind, so at most one of these three lines writes. A node that is none of them
    // gives empty text.
    std::ostringstream out;
    if (const auto* d = node.as_date()) out << d->get();
    if (const auto* t = node.as_time()) out << t->get();
    if (const auto* dt = node.as_date_time()) out << dt->get();
    return out.str();
}

// The value as an operator message shows it: texts quoted, lists and tables spelled out.
std::string repr(const toml::node& node) {
    // Used for messages, so it must have an answer for every kind of node. Arrays and tables
    // recurse: the array [1, true] is shown as "[1, True]". Dates and times fall through to
    // date_text at the end.
    if (const auto* s = node.as_string()) return text::quoted(s->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "True" : "False";
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return format_rule_value(f->get());
    if (const auto* a = node.as_array()) {
        std::vector<std::string> items;
        for (const auto& item : *a) items.push_back(repr(item));
        return "[" + text::join(items, ", ") + "]";
    }
    if (const auto* t = node.as_table()) {
        std::vector<std::string> items;
        for (const auto& [key, value] : *t) {
            items.push_back(text::quoted(key.str()) + ": " + repr(value));
        }
        return "{" + text::join(items, ", ") + "}";
    }
    return date_text(node);
}

// The text form of a value: a text as it stands, anything else as written in messages.
std::string text_of(const toml::node& node) {
    // This is what lets a text setting be written without quotes: server_id = 42 gives "42" and a
    // bare true gives "True". Unlike repr, a string comes back without quotes around it.
    if (const auto* s = node.as_string()) return s->get();
    if (node.is_date() || node.is_time() || node.is_date_time()) return date_text(node);
    return repr(node);
}

// False, zero, an empty string, an empty array and an empty table count as nothing.
// read_game_rules uses this to treat such a value as if the entry were absent. Dates and times
// count as true.
bool truth_of(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    if (const auto* i = node.as_integer()) return i->get() != 0;
    if (const auto* f = node.as_floating_point()) return f->get() != 0.0;
    if (const auto* s = node.as_string()) return !s->get().empty();
    if (const auto* a = node.as_array()) return !a->empty();
    if (const auto* t = node.as_table()) return !t->empty();
    return true;
}

std::optional<std::int64_t> real_to_int(double value) {
    // Cut toward zero; beyond 64 bits it cannot convert.
    if (!std::isfinite(value)) return std::nullopt;
    // Cutting first means that 2.9 gives 2 and -2.9 gives -2. The range test then has to come
    // before the cast, since casting a double that does not fit is undefined. The two bounds
    // differ on purpose: -2^63 fits in 64 bits, 2^63 does not.
    const double cut = std::trunc(value);
    if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(cut);
}

// The lenient conversion behind Section::integer: 3.7 gives 3, true gives 1 and text is parsed. A
// nan or an infinity gives nothing, as do arrays, tables and dates, so the caller refuses them
// instead of clamping them.
std::optional<std::int64_t> int_of(const toml::node& node) {
    if (const auto* i = node.as_integer()) return i->get();
    if (const auto* f = node.as_floating_point()) {
        // A finite real beyond 64 bits saturates, so that clamping still applies to it.
        const double v = f->get();
        if (std::isfinite(v) && std::fabs(v) >= 9223372036854775808.0) {
            return v < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
        }
        return real_to_int(v);
    }
    if (const auto* b = node.as_boolean()) return b->get() ? 1 : 0;
    if (const auto* s = node.as_string()) return text::parse_int(s->get());
    return std::nullopt;
}

// The lenient conversion behind Section::real. In contrast to int_of, a nan or an infinity passes
// through as it is, so a caller has to deal with them, as clamp_real does.
std::optional<double> real_of(const toml::node& node) {
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* b = node.as_boolean()) return b->get() ? 1.0 : 0.0;
    if (const auto* s = node.as_string()) return text::parse_real(s->get());
    return std::nullopt;
}

// Copies a TOML value with all that is nested in it into the program's own value type. Dates and
// times have no kind of their own there and arrive as text.
ConfigValue to_config_value(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    if (const auto* i = node.as_integer()) return i->get();
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* s = node.as_string()) return s->get();
    if (const auto* a = node.as_array()) {
        ConfigArray out;
        for (const auto& item : *a) out.push_back(to_config_value(item));
        return out;
    }
    if (const auto* t = node.as_table()) {
        ConfigTable out;
        for (const auto& [key, value] : *t)
            out.emplace(std::string(key.str()), to_config_value(value));
        return out;
    }
    return date_text(node);
}

// A table's entries in file order (toml++ keeps them sorted by key).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
    // Each row carries the key's line and column as its sort key. The rows, and the list returned,
    // point into `table`, so the result may be used only as long as the table exists.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string, const toml::node*>> rows;
    for (const auto& [key, value] : table) {
        rows.emplace_back(key.source().begin.line, key.source().begin.column,
                          std::string(key.str()), &value);
    }
    // Compares the position alone. toml++ hands out keys by name, so without this sort, warnings
    // would come in alphabetical order, and code that lets a later entry win could not follow the
    // order of the file.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<std::pair<std::string, const toml::node*>> out;
    for (auto& row : rows) out.emplace_back(std::move(std::get<2>(row)), std::get<3>(row));
    return out;
}

// Takes the last real part of a path, with either slash as separator, and drops its extension:
// "maps/Arena.vxl" gives "Arena". Empty parts and "." are passed over, so "Arena/" gives "Arena"
// too. A last part of ".." is returned as it is, and the caller has to refuse it.
std::string file_stem(std::string_view entry) {
    std::string name;
    std::size_t start = 0;
    while (start <= entry.size()) {
        const auto end = entry.find_first_of("/\\", start);
        const auto part =
            entry.substr(start, end == std::string_view::npos ? entry.npos : end - start);
        if (!part.empty() && part != ".") name = std::string(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto dot = name.rfind('.');
    // Only the last extension goes: "Arena.v2.vxl" gives "Arena.v2". A dot at the start or at the
    // very end is part of the name, so ".hidden", "name." and ".." stay whole.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
    return name;
}

// A relative name that stays below the folder it is placed in.
bool inside_logs_folder(const std::string& name) {
    const fs::path path(name);
    if (name.empty() || path.has_root_path() || path.has_root_name()) return false;
    int depth = 0;
    // Walks the normalised path and counts how deep it stands. "a/../b.log" is reduced to "b.log"
    // and passes at depth 1, while "../b.log" falls to -1 at its first part and is refused.
    for (const auto& part : path.lexically_normal()) {
        if (part == "..")
            --depth;
        else if (part != "." && !part.empty())
            ++depth;
        if (depth < 0) return false;
    }
    // A depth of zero means the name is the folder itself, such as ".". A name ending in a slash,
    // such as "a/", has depth but no file name and is refused as well.
    return depth > 0 && path.has_filename();
}

// Letter case does not matter. The error text in read_logging lists the same eight names by hand,
// so a level added here has to be added there too.
bool known_log_level(std::string_view name) {
    static constexpr std::array<std::string_view, 8> LEVELS{
        "debug", "info", "warning", "warn", "error", "critical", "fatal", "notset"};
    const std::string word = text::to_lower(name);
    return std::find(LEVELS.begin(), LEVELS.end(), word) != LEVELS.end();
}

// Counts the single-byte insertions, deletions and replacements that turn `a` into `b`. One row of
// the usual table is enough: before round i, row[j] is the distance from the first i-1 bytes of
// `a` to the first j bytes of `b`. Swapped neighbours cost two, so "prot" and "port" are 2 apart.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, because the next column needs it
            // as its diagonal, the distance with one byte less on both sides.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean NAME?" for the nearest of `names`, or nothing when none is near: a name is
// offered only within two edits, or a third of the written name's length when that is more.
template <typename Names>
std::string nearest_hint(std::string_view name, const Names& names) {
    const std::string lowered = text::to_lower(name);
    const std::size_t bound = std::max<std::size_t>(2, lowered.size() / 3);
    const std::string* best = nullptr;
    // Starting one above the bound lets the strict comparison below accept a distance equal to the
    // bound. For "prot" the bound is 2, so "port" at distance 2 is offered. On a tie the earlier
    // candidate stays, which in a sorted set is the first by name.
    std::size_t best_distance = bound + 1;
    for (const auto& candidate : names) {
        const std::size_t d = edit_distance(lowered, text::to_lower(candidate));
        if (d < best_distance) {
            best = &candidate;
            best_distance = d;
        }
    }
    return best == nullptr ? std::string() : "; did you mean " + text::quoted(*best) + "?";
}

// ---- One TOML table with the conversions of the Accepted column ------------------------------

// The keys the loader asks for, by table: what an operator's file may hold. A key of the file
// outside them is a misspelling or a leftover, and is named in a warning.
using KnownKeys = std::map<std::string, std::set<std::string>, std::less<>>;

// One table of the file, or the absence of one, with readers that check or convert a value and
// store it in a field. A reader whose key is missing leaves the field untouched, which is how the
// defaults of ServerConfig survive. Errors name the setting as table.key. The readers differ in
// strictness: `written` takes the matching kind, `integer` and `real` convert and clamp, and
// `integer_within` refuses what lies outside.
class Section {
  public:
    Section(const toml::table* table, std::string name, KnownKeys* known = nullptr)
        : table_(table), name_(std::move(name)), known_(known) {}

    // False when the file has no such table. The readers still work then and change nothing, so
    // testing this is needed only where a function does more than plain reads.
    bool present() const { return table_ != nullptr; }
    const toml::node* get(std::string_view key) const {
        // Recorded before the lookup and whether or not the key is there, because the record is of
        // what the loader understands, not of what the file holds. A setting read around this
        // method would be reported to the operator as unknown.
        if (known_ != nullptr) (*known_)[name_].emplace(key);
        return table_ == nullptr ? nullptr : table_->get(key);
    }
    std::string where(std::string_view key) const { return name_ + "." + std::string(key); }

    // Kinds that must already match ("as written").
    void written(std::string_view key, std::int64_t& out) const {
        // No conversion takes place: 5 is taken, while 5.0 and "5" stop loading. Use `integer` for
        // a setting that should accept those.
        if (const auto* node = get(key)) {
            const auto* i = node->as_integer();
            if (i == nullptr) throw ValueError(where(key) + " must be an integer");
            out = i->get();
        }
    }
    void written(std::string_view key, double& out) const {
        if (const auto* node = get(key)) {
            // A whole number is accepted where a real is expected, so 5 is stored as 5.0. For
            // these two kinds real_of has a result, so it can be dereferenced without a test.
            if (node->is_integer() || node->is_floating_point()) {
                out = *real_of(*node);
            } else {
                throw ValueError(where(key) + " must be a number");
            }
        }
    }
    // Switches have one reading everywhere, "as written" ones included.
    void written(std::string_view key, bool& out) const { truth(key, out); }
    void written(std::string_view key, std::string& out) const {
        // A bare number is refused here, while `text` would turn it into its written form.
        if (const auto* node = get(key)) {
            const auto* s = node->as_string();
            if (s == nullptr) throw ValueError(where(key) + " must be a string");
            out = s->get();
        }
    }

    // A switch: true or false, or a boolean word written as text or the integer 1 or 0 (taken
    // with a warning); anything else stops loading naming the key.
    void truth(std::string_view key, bool& out) const {
        if (const auto* node = get(key))
            out = checked_switch(to_config_value(*node), where(key), repr(*node));
    }

    // Converted to int, then raised to `low` and lowered to `high` where given.
    void integer(std::string_view key, std::int64_t& out,
                 std::optional<std::int64_t> low = std::nullopt,
                 std::optional<std::int64_t> high = std::nullopt) const {
        // Takes what int_of can convert, so "60" and 60.0 both give 60; a value that cannot be
        // converted stops loading.
        const auto* node = get(key);
        if (node == nullptr) return;
        auto value = int_of(*node);
        if (!value) throw ValueError(where(key) + " must be an integer, not " + repr(*node));
        std::int64_t v = *value;
        if (low) v = std::max(*low, v);
        if (high) v = std::min(*high, v);
        // Compares with the converted value, so only a move to a bound is reported: tick_rate =
        // 500 becomes 240 with a warning, whereas 60.7 is cut to 60 in silence.
        if (v != *value) warn_clamped(key, *node, std::to_string(v));
        out = v;
    }

    // An integer as written that must lie within low..high; anything else stops loading.
    void integer_within(std::string_view key, std::int64_t& out, std::int64_t low,
                        std::int64_t high) const {
        // For settings where a nearby value would be no help: port = 70000 stops loading, where
        // `integer` would have moved it to 65535. Text and reals are refused as well, even "8080".
        const auto* node = get(key);
        if (node == nullptr) return;
        const auto* i = node->as_integer();
        if (i == nullptr || i->get() < low || i->get() > high) {
            throw ValueError(where(key) + " must be an integer from " + std::to_string(low) +
                             " to " + std::to_string(high) + ", not " + repr(*node));
        }
        out = i->get();
    }

    // Converted to float, then raised to `low` and lowered to `high` where given. A nan takes the
    // lower bound.
    void real(std::string_view key, double& out, std::optional<double> low = std::nullopt,
              std::optional<double> high = std::nullopt) const {
        const auto* node = get(key);
        if (node == nullptr) return;
        auto value = real_of(*node);
        if (!value) throw ValueError(where(key) + " must be a number, not " + repr(*node));
        const double v = clamp_real(*value, low, high);
        // Written as a negated equality because a nan is unequal to everything. A nan that was
        // replaced by the lower bound therefore still produces the warning.
        if (!(v == *value)) {
            std::ostringstream shown;
            shown << v;
            warn_clamped(key, *node, shown.str());
        }
        out = v;
    }

    // The lower bound is applied first and the upper one last, so the upper one wins should they
    // cross. It is static because read_bots also uses it, to hold one field against another that
    // was read before.
    static double clamp_real(double v, std::optional<double> low, std::optional<double> high) {
        if (low) v = std::isnan(v) ? *low : std::max(*low, v);
        if (high) v = std::min(*high, v);
        return v;
    }

    // Accepts a value of whatever kind in its text form. `trim` is false for paths that are kept
    // as written and true where blanks at the ends carry no meaning. The result may be empty, so a
    // caller that needs content has to test for it.
    void text(std::string_view key, std::string& out, bool trim) const {
        if (const auto* node = get(key)) {
            const std::string value = text_of(*node);
            out = trim ? std::string(text::strip(value)) : value;
        }
    }

    // One of `words` after lower-casing; anything else stops loading with `message`, by
    // default one naming the key and the words it takes.
    void word(std::string_view key, std::string& out, std::initializer_list<std::string_view> words,
              std::string message = {}) const {
        // What is stored is the trimmed lower-case word, so " Split " arrives as "split" and later
        // code can compare exactly.
        if (const auto* node = get(key)) {
            const std::string word = text::to_lower(text::strip(text_of(*node)));
            if (std::find(words.begin(), words.end(), word) == words.end()) {
                if (message.empty()) message = not_one_of(where(key), words, repr(*node));
                throw ValueError(message);
            }
            out = word;
        }
    }

    // Needs an array of exactly three values from 0 to 255. The colour is put together aside and
    // stored at the end, so [0, 128, 256] throws without having changed the first two parts.
    void rgb(std::string_view key, RgbColor& out) const {
        const auto* node = get(key);
        if (node == nullptr) return;
        const std::string message = where(key) + " must be three bytes";
        const auto* array = node->as_array();
        if (array == nullptr || array->size() != 3) throw ValueError(message);
        RgbColor color{};
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = int_of(*array->get(i));
            if (!v || *v < 0 || *v > 255) throw ValueError(message);
            color[i] = static_cast<int>(*v);
        }
        out = color;
    }

    // A token of the Steam and community tables: trimmed, at most 31 plain characters.
    void token(std::string_view key, std::string& out) const {
        const auto* node = get(key);
        if (node == nullptr) return;
        const std::string value(text::strip(text_of(*node)));
        // Length is counted in characters, but the loop below then admits plain ASCII alone, so an
        // accepted token is also at most 31 bytes long. An empty token passes; callers that cannot
        // use one test for it themselves.
        if (char_length(value) > 31)
            throw ValueError(where(key) + " must be at most 31 characters");
        for (char c : value) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
            if (!plain) {
                throw ValueError(where(key) +
                                 " may contain only ASCII letters, digits, _, ., and -");
            }
        }
        out = value;
    }

  private:
    // A value the loader moved into its range is used, but never silently.
    void warn_clamped(std::string_view key, const toml::node& node, const std::string& used) const {
        warn(LOADER_LOGGER, where(key) + " " + repr(node) + " is out of range; using " + used);
    }

    // Null when the table is absent. Section does not own it and must not outlive the parsed
    // document.
    const toml::table* table_;
    // Serves as the prefix in messages and as the table's name in the record of known keys.
    std::string name_;
    // Shared with the Loader and the other Sections it hands out. Null switches the recording off.
    KnownKeys* known_;
};

// ---- The loader ----------------------------------------------------------------------------

// The keys of the tables only the tutorial and Map Creator hosts read.
constexpr std::array<std::string_view, 1> TUTORIAL_KEYS{"training_map_sha256"};
// A key added to the Map Creator table has to be named here as well, otherwise this loader calls
// it unknown.
constexpr std::array<std::string_view, 10> MAP_CREATOR_KEYS{
    "project", "terrain",     "target_mode", "title",      "description",
    "author",  "retail_root", "prefab_set",  "output_dir", "publish_root"};

// Reads one parsed document into one ServerConfig. It is meant for a single run, since run moves
// the finished config out. It keeps a reference to the document, which therefore has to live until
// run returns.
class Loader {
  public:
    Loader(const toml::table& root, std::string path_text)
        : root_(root), path_text_(std::move(path_text)) {}

    // The order matters in a few places. tie_rules needs both the game rules and the game table,
    // read_steam compares its ports with the one from read_server, and the password check needs
    // read_admin. The other readers fill fields of their own.
    ServerConfig run() {
        read_server();
        read_lobby();
        read_game_rules();
        read_network();
        read_game();
        tie_rules();
        read_anticheat();
        read_audio();
        read_updates();
        read_objectives();
        read_conduct();
        read_bots();
        read_steam();
        read_velmora();
        read_teams();
        read_weapons();
        read_world();
        read_plugins();
        read_modes();
        read_admin();
        // A missing or weak password does not stop loading. The operator gets a warning with the
        // reason, since the login would otherwise be off without explanation.
        if (auto problem = admin_password_problem(cfg_.admin_password)) {
            warn(CONFIG_LOGGER,
                 "In-game /admin login is DISABLED: " + *problem + ". Set [admin] password in " +
                     path_text_ + " to a unique secret of at least " +
                     std::to_string(MIN_ADMIN_PASSWORD_LENGTH) + " characters to enable it.");
        }
        read_logging();
        read_debug();
        read_host_tables();
        // Has to follow the last reader. A table read after this point would not be in the record
        // yet, and its settings would be reported as unknown.
        warn_unknown_keys();
        return std::move(cfg_);
    }

  private:
    // A table that must be a table when present.
    Section required(const std::string& name) {
        // A missing table gives a Section without one, and its readers then keep the defaults.
        // Something else under that name, such as audio = 3, stops loading.
        const auto* node = top(name);
        if (node == nullptr) return Section(nullptr, name, &known_);
        const auto* table = node->as_table();
        if (table == nullptr) throw ValueError(name + " must be a TOML table");
        return Section(table, name, &known_);
    }
    // A table that is only read when it is a table.
    Section optional_table(const std::string& name) {
        // A value that is not a table is handled like a missing one, so bots = 3 leaves the
        // defaults in place and raises no error.
        const auto* node = top(name);
        return Section(node == nullptr ? nullptr : node->as_table(), name, &known_);
    }
    // A top-level entry, remembered as known; its keys are checked only when read as a Section.
    const toml::node* top(const std::string& name) {
        // Remembered even when the file lacks it, so that the names offered as a hint for a
        // misspelled table include tables the operator did not write.
        known_tables_.insert(name);
        return root_.get(name);
    }

    // One warning per key of the file that no reader asked for, with the nearest known name.
    void warn_unknown_keys() const {
        for (const auto& [name, node] : in_file_order(root_)) {
            // A table nobody asked for is reported once, and its keys are not listed one by one.
            if (!known_tables_.contains(name)) {
                warn(LOADER_LOGGER, "Unknown configuration table or key [" + name + "] is ignored" +
                                        nearest_hint(name, known_tables_));
                continue;
            }
            const auto* table = node->as_table();
            const auto keys = known_.find(name);
            // Tables fetched through `top` without a Section, such as game_rules and modes, have
            // no entry in the record. Their keys are not judged here, because there would be
            // nothing to compare them with.
            if (table == nullptr || keys == known_.end()) continue;
            for (const auto& [key, value] : in_file_order(*table)) {
                if (keys->second.contains(key)) continue;
                warn(LOADER_LOGGER, "Unknown key " + text::quoted(key) + " in [" + name +
                                        "] is ignored" + nearest_hint(key, keys->second));
            }
        }
    }

    void read_server() {
        // Fills the identity, limits and join password of the server. The port set here is needed
        // later by read_steam.
        const Section s = required("server");
        if (s.get("name") != nullptr) {
            s.written("name", cfg_.name);
            // A long name is kept whole in the config and does not stop loading. The warning shows
            // the form that server_name() gives, so the operator sees what players will see.
            if (char_length(cfg_.name) > MAX_SERVER_NAME_SIZE) {
                warn(LOADER_LOGGER, "[server] name " + text::quoted(cfg_.name) +
                                        " is longer than the retail limit of " +
                                        std::to_string(MAX_SERVER_NAME_SIZE) +
                                        " characters; clients will see " +
                                        text::quoted(cfg_.server_name()));
            }
        }
        // Strict, in contrast to the clamped settings that follow: a server that quietly opened
        // another port than the one written could not be found by its players.
        s.integer_within("port", cfg_.port, 1, 65535);
        s.integer("max_players", cfg_.max_players, 1, 255);
        s.integer("tick_rate", cfg_.tick_rate, 10, 240);
        s.integer("steam_id", cfg_.steam_id, 0);
        if (const auto* node = s.get("join_greeting")) {
            if (!node->is_string()) throw ValueError("server.join_greeting must be a string");
            cfg_.join_greeting = node->as_string()->get();
        }
        if (const auto* node = s.get("motd")) read_motd(*node);
        // Kept exactly as written, so blanks at the ends are part of the password. The limit
        // counts bytes and not characters: a password of 40 letters "é" takes 80 bytes and is
        // refused.
        if (const auto* node = s.get("password")) {
            const auto* value = node->as_string();
            if (value == nullptr) throw ValueError("server.password must be a string");
            if (value->get().size() > 64)
                throw ValueError("server.password must be at most 64 bytes");
            if (value->get().find('\0') != std::string::npos) {
                throw ValueError("server.password must not contain a NUL byte");
            }
            cfg_.join_password = value->get();
        }
        s.integer("password_max_attempts", cfg_.password_max_attempts, 1, 10);
        s.real("password_timeout_seconds", cfg_.password_timeout_seconds, 5.0, 600.0);
        s.real("password_lockout_seconds", cfg_.password_lockout_seconds, 0.0, 86400.0);
    }

    // Produces a list of lines from either form. A single string is split at line breaks, whereas
    // the items of an array are taken as they stand, even with a break inside.
    void read_motd(const toml::node& node) {
        const std::string message = "server.motd must be a string or an array of strings";
        std::vector<std::string> lines;
        if (const auto* text = node.as_string()) {
            const std::string& all = text->get();
            std::string line;
            for (std::size_t i = 0; i < all.size(); ++i) {
                const char c = all[i];
                if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                    lines.push_back(line);
                    line.clear();
                    // A carriage return followed by a line feed is one break, so the second
                    // character is skipped. Otherwise text with such line ends would show an empty
                    // line after each real one.
                    if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
                } else {
                    line += c;
                }
            }
            // The last line is added only if it holds something, so a final line break adds no
            // blank line. Blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
            if (!line.empty()) lines.push_back(line);
        } else if (const auto* array = node.as_array()) {
            for (const auto& item : *array) {
                if (!item.is_string()) throw ValueError(message);
                lines.push_back(item.as_string()->get());
            }
        } else {
            throw ValueError(message);
        }
        // Replaces the default as a whole. An empty string or an empty array therefore means no
        // message at all.
        cfg_.motd = std::move(lines);
    }

    void read_lobby() {
        const Section s = required("lobby");
        if (const auto* node = s.get("match_length_minutes")) {
            // Converted before the comparison, so "20" is accepted like 20. The result has to be
            // one of the listed lengths; 22 stops loading and is not rounded to a neighbour.
            const auto minutes = int_of(*node);
            bool ok = false;
            if (minutes) {
                const auto& options = lobby::LOBBY_MATCH_LENGTH_OPTIONS;
                ok = std::find(options.begin(), options.end(), *minutes) != options.end();
            }
            if (!ok) {
                // The lengths are spelled out in this text, so a change to the option table needs
                // the same change here.
                throw ValueError(
                    "lobby.match_length_minutes must be one of 5,10,15,20,25,30,35,40,45,50,55,"
                    "60,90");
            }
            cfg_.match_length_minutes = *minutes;
        }
        if (const auto* node = s.get("map_rotation")) read_map_rotation(*node);
        s.truth("map_rotation_shuffle", cfg_.map_rotation_shuffle);
        s.truth("map_vote_retail_max_players", cfg_.map_vote_retail_max_players);
        s.real("end_screen_seconds", cfg_.end_screen_seconds, 0.0, 120.0);
        s.truth("end_round_scoreboard", cfg_.end_round_scoreboard);
        s.truth("end_round_headline", cfg_.end_round_headline);
        s.truth("map_vote_size_fit", cfg_.map_vote_size_fit);
        s.real("map_vote_area_per_player", cfg_.map_vote_area_per_player, 1.0, 262144.0);
        s.real("map_vote_min_area", cfg_.map_vote_min_area, 0.0, 262144.0);
        s.integer("map_vote_recent_exclude", cfg_.map_vote_recent_exclude, 0, 32);
        s.real("map_vote_bot_weight", cfg_.map_vote_bot_weight, 0.0, 1.0);
        s.real("votekick_cooldown_seconds", cfg_.votekick_cooldown_seconds, 0.0, 3600.0);
        s.real("votekick_cancelled_cooldown_seconds", cfg_.votekick_cancelled_cooldown_seconds, 0.0,
               3600.0);
        s.integer("votekick_min_team_players", cfg_.votekick_min_team_players, 0, 32);
        if (const auto* node = s.get("map_size_overrides")) read_map_size_overrides(*node);
        if (const auto* node = s.get("map_prefabs")) {
            const auto* table = node->as_table();
            // Anything but a table is refused first. A converted TOML table is a table again, so
            // the dereference in the next line has something to point to.
            if (table == nullptr) throw ValueError("lobby.map_prefabs must be a TOML table");
            cfg_.map_prefabs = map_constructs::normalize_table(*to_config_value(*table).as_table());
        }
    }

    void read_map_rotation(const toml::node& node) {
        const auto* array = node.as_array();
        if (array == nullptr) throw ValueError("lobby.map_rotation must be a TOML array");
        std::vector<std::string> maps;
        std::set<std::string> seen;
        for (const auto& item : *array) {
            const std::string entry = text_of(item);
            // Entries may be written with folder and extension, since just the stem is kept:
            // "maps/Arena.vxl" and "Arena" name the same map.
            const std::string stem = file_stem(text::strip(entry));
            // ".." would leave the maps folder wherever a caller joins the name as a path.
            if (stem.empty() || stem == "..") {
                throw ValueError("Unsafe map name in lobby.map_rotation: " + text::quoted(entry));
            }
            // Duplicates are found without regard to case, and the first spelling stays in its
            // place: "Arena", "ARENA.vxl", "Dunes" gives "Arena", "Dunes".
            if (seen.insert(unicode_lower(stem)).second) maps.push_back(stem);
        }
        cfg_.map_rotation = std::move(maps);
    }

    // Each map gets either a size class, stored in lower case, or an area in numbers. The map name
    // is used exactly as the key is written.
    void read_map_size_overrides(const toml::node& node) {
        const auto* table = node.as_table();
        if (table == nullptr) throw ValueError("lobby.map_size_overrides must be a TOML table");
        std::map<std::string, MapSizeOverride> out;
        for (const auto& [key, value] : in_file_order(*table)) {
            const std::string message = "lobby.map_size_overrides." + key +
                                        " must be an area or one of small, medium, large";
            if (const auto* s = value->as_string()) {
                const std::string word = text::to_lower(text::strip(s->get()));
                if (std::find(MAP_SIZE_CLASSES.begin(), MAP_SIZE_CLASSES.end(), word) ==
                    MAP_SIZE_CLASSES.end()) {
                    throw ValueError(message);
                }
                out[key] = word;
            } else if (value->is_integer() || value->is_floating_point()) {
                const auto area = int_of(*value);
                // int_of yields nothing for a nan or an infinity, which would otherwise have no
                // sensible place in the range.
                if (!area) throw ValueError(message);
                // This clamp gives no warning, unlike Section::integer: 0 becomes 1 and 300000
                // becomes 262144.
                out[key] = std::clamp<std::int64_t>(*area, 1, 262144);
            } else {
                throw ValueError(message);
            }
        }
        cfg_.map_size_overrides = std::move(out);
    }

    void read_game_rules() {
        const auto* node = top("game_rules");
        // An empty table, false, 0 or an empty string under this name counts as no rules. A value
        // that says something but is not a table is refused below.
        if (node == nullptr || !truth_of(*node)) return;
        const auto* table = node->as_table();
        if (table == nullptr) throw ValueError("game_rules must be a TOML table");
        RawRules entries;
        for (const auto& [key, value] : in_file_order(*table)) {
            // The kind is carried over as written, so 1, 1.0 and true reach the rules as three
            // different things. Nothing is judged here.
            RawRuleValue raw;
            if (const auto* b = value->as_boolean()) {
                raw = b->get();
            } else if (const auto* i = value->as_integer()) {
                raw = i->get();
            } else if (const auto* f = value->as_floating_point()) {
                raw = f->get();
            } else if (const auto* s = value->as_string()) {
                raw = s->get();
            } else {
                // Arrays, tables and dates fit none of the rule kinds. They are passed on as their
                // written form, so that the rules still get to see the entry and can name it.
                raw = UnmatchedRuleValue{repr(*value)};
            }
            entries.emplace_back(key, std::move(raw));
        }
        // Applied together and in the order of the file. This has to happen before tie_rules,
        // which asks which rules were set explicitly.
        cfg_.game_rules.apply(entries);
    }

    void read_network() {
        const Section s = required("network");
        if (const auto* node = s.get("timeout_ms")) {
            const auto* i = node->as_integer();
            // Warns when the written value differs from 10000, the one value that needs no remark.
            // The value is still read below, so one that is not an integer stops loading after the
            // warning.
            if (i == nullptr || i->get() != 10000) warn_ignored_network("timeout_ms");
        }
        s.written("timeout_ms", cfg_.timeout_ms);
        // Refuses what lies outside the range, while the two limits per address below are moved
        // into it.
        s.integer_within("max_connections", cfg_.max_connections, 1, MAX_ENET_PEERS);
        s.integer("max_connections_per_address", cfg_.max_connections_per_address, 1,
                  MAX_ENET_PEERS);
        s.real("ticket_timeout_seconds", cfg_.ticket_timeout_seconds, 1.0, 600.0);
        s.real("join_timeout_seconds", cfg_.join_timeout_seconds, 10.0, 3600.0);
        s.integer("max_joining_per_address", cfg_.max_joining_per_address, 0, MAX_ENET_PEERS);
        if (const auto* node = s.get("bandwidth_limit")) {
            // The same treatment as timeout_ms, with 0 as the value that passes without a warning.
            const auto* i = node->as_integer();
            if (i == nullptr || i->get() != 0) warn_ignored_network("bandwidth_limit");
        }
        s.written("bandwidth_limit", cfg_.bandwidth_limit);
        s.truth("require_protocol_version", cfg_.require_protocol_version);
        // From here on, many settings have a lower bound alone. It keeps budgets and queues from
        // being set to zero, and a larger number is taken as it is.
        s.integer("event_budget", cfg_.network_event_budget, 32);
        s.integer("max_pending_packets", cfg_.max_pending_packets, 256);
        s.integer("packet_drain_budget", cfg_.packet_drain_budget, 64);
        s.real("plugin_event_budget_ms", cfg_.plugin_event_budget_ms, 0.1);
        s.integer("max_map_mutation_journal", cfg_.max_map_mutation_journal, 64);
        s.integer("map_air_catchup_batch_limit", cfg_.map_air_catchup_batch_limit, 1);
        s.truth("map_air_catchup_enabled", cfg_.map_air_catchup_enabled);
        s.integer("unreliable_throttle_deceleration", cfg_.unreliable_throttle_deceleration, 0, 32);
        s.integer("entity_tick_batch_limit", cfg_.entity_tick_batch_limit, 64);
        s.integer("mode_event_queue_limit", cfg_.mode_event_queue_limit, 64);
        s.integer("mode_event_drain_budget", cfg_.mode_event_drain_budget, 1);
        s.integer("world_mutation_queue_limit", cfg_.world_mutation_queue_limit, 64);
        s.integer("world_mutation_batch_limit", cfg_.world_mutation_batch_limit, 1);
        s.integer("world_mutation_cell_budget", cfg_.world_mutation_cell_budget, 64);
        s.integer("world_mutation_timeout_ticks", cfg_.world_mutation_timeout_ticks, 30);
        s.integer("prefab_queue_limit", cfg_.prefab_queue_limit, 1, 128);
        s.integer("prefab_cell_batch_limit", cfg_.prefab_cell_batch_limit, 1, 128);
        s.integer("prefab_competitive_cell_budget", cfg_.prefab_competitive_cell_budget, 64, 8192);
        s.integer("prefab_validation_batch_limit", cfg_.prefab_validation_batch_limit, 64, 4096);
        s.integer("prefab_health_state_batch", cfg_.prefab_health_state_batch, 1, 4096);
        s.truth("lag_compensation_enabled", cfg_.lag_compensation_enabled);
        s.real("lag_compensation_max_ms", cfg_.lag_compensation_max_ms, 0.0, 1000.0);
        s.real("lag_compensation_extra_ms", cfg_.lag_compensation_extra_ms, 0.0, 250.0);
        s.real("lag_compensation_view_delay_ms", cfg_.lag_compensation_view_delay_ms, 0.0, 250.0);
        s.real("lag_compensation_late_shot_ms", cfg_.lag_compensation_late_shot_ms, 0.0, 1000.0);
        s.word("worldupdate_delivery", cfg_.worldupdate_delivery, {"split", "sequenced"},
               "network.worldupdate_delivery must be 'split' or 'sequenced'");
        s.truth("worldupdate_reorder_guard", cfg_.worldupdate_reorder_guard);
        s.truth("terrain_repair_enabled", cfg_.terrain_repair_enabled);
        s.integer("terrain_repair_queue_limit", cfg_.terrain_repair_queue_limit, 64);
        s.integer("terrain_repair_batch_limit", cfg_.terrain_repair_batch_limit, 1);
        s.integer("terrain_repair_interval_ticks", cfg_.terrain_repair_interval_ticks, 1);
        s.integer("terrain_repair_delay_ticks", cfg_.terrain_repair_delay_ticks, 1);
        s.integer("terrain_collapse_repair_batch_limit", cfg_.terrain_collapse_repair_batch_limit,
                  1);
        s.integer("terrain_collapse_repair_delay_ticks", cfg_.terrain_collapse_repair_delay_ticks,
                  1);
        s.real("transition_grace_seconds", cfg_.transition_grace_seconds, 0.0, 5.0);
    }

    static void warn_ignored_network(const std::string& key) {
        warn(LOADER_LOGGER,
             "[network] " + key + " is ignored: the ENet host keeps the retail library defaults");
    }

    void read_game() {
        const Section s = required("game");
        if (const auto* node = s.get("default_mode")) {
            // An alias is stored as its canonical code, so later code deals with one spelling per
            // mode. An unknown mode stops loading with the list of valid ones.
            cfg_.default_mode = resolve_mode_code(text_of(*node));
        }
        s.written("default_map", cfg_.default_map);
        // Takes a whole number or a real. tie_rules may still replace this value with that of
        // RULE_RESPAWN_TIMES.
        s.written("respawn_time", cfg_.respawn_time);
        s.written("friendly_fire", cfg_.friendly_fire);
        s.written("fall_damage", cfg_.fall_damage);
        s.written("build_damage", cfg_.build_damage);
        s.integer("score_limit", cfg_.score_limit, 0);
        s.real("radar_station_lifetime_seconds", cfg_.radar_station_lifetime_seconds, 1.0, 250.0);
        s.truth("same_team_collision", cfg_.same_team_collision);
        s.integer("bot_count", cfg_.bot_count);
        s.word("movement_authority", cfg_.movement_authority, {"server", "client"});
        s.word("map_sync_mode", cfg_.map_sync_mode, {"auto", "full"});
    }

    // Respawn time can be set in two places, and this makes them agree. An explicit rule wins and
    // is copied to the config; without one, the rule takes the value from the game table.
    void tie_rules() {
        GameRules& rules = cfg_.game_rules;
        if (rules.is_explicit("RULE_RESPAWN_TIMES")) {
            const RuleValue value = rules.get("RULE_RESPAWN_TIMES");
            // Only a numeric rule value can be carried over. For another kind the respawn time
            // from the game table stays.
            if (const auto* i = std::get_if<std::int64_t>(&value)) {
                cfg_.respawn_time = static_cast<double>(*i);
            } else if (const auto* d = std::get_if<double>(&value)) {
                cfg_.respawn_time = *d;
            }
        } else {
            // A whole number of seconds keeps the rule's integer kind.
            const double seconds = cfg_.respawn_time;
            const auto whole = real_to_int(seconds);
            // A time of 5.0 seconds passes this test and the rule gets the integer 5. For 2.5 the
            // cut gives 2, which differs, so the rule gets the real number. A time beyond 64 bits
            // has no whole form and is set as a real too.
            if (whole && static_cast<double>(*whole) == seconds) {
                rules.set("RULE_RESPAWN_TIMES", *whole);
            } else {
                rules.set("RULE_RESPAWN_TIMES", seconds);
            }
        }
        // Goes in one direction: the rule is filled from fall_damage when the operator did not set
        // it, and fall_damage itself stays as read.
        if (!rules.is_explicit("RULE_ENABLE_FALL_ON_WATER_DAMAGE")) {
            rules.set("RULE_ENABLE_FALL_ON_WATER_DAMAGE", cfg_.fall_damage);
        }
    }

    void read_anticheat() {
        const Section s = optional_table("anticheat");
        // Without the table, the defaults stand and the rest can be skipped. The keys then go
        // unrecorded, which does no harm, as there is no table to check them against.
        if (!s.present()) return;
        auto& a = cfg_.anticheat;
        auto boolean = [&](const char* key, bool& field) { s.truth(key, field); };
        // Mind the order of the last two arguments: the upper bound comes first and the lower one,
        // 0 by default, last, the reverse of Section::integer. count("snap_frames", field, 30, 1)
        // thus means 1 to 30.
        auto count = [&](const char* key, std::int64_t& field,
                         std::optional<std::int64_t> high = std::nullopt,
                         std::int64_t low = 0) { s.integer(key, field, low, high); };
        // The lower bound is fixed at 0, so negative amounts and a nan become 0 with a warning.
        // Ratios and shares pass 1.0 as their upper bound.
        auto amount = [&](const char* key, double& field,
                          std::optional<double> high = std::nullopt) {
            s.real(key, field, 0.0, high);
        };
        boolean("enforce_shot_origin", a.enforce_shot_origin);
        amount("shot_origin_tolerance", a.shot_origin_tolerance);
        boolean("enforce_aim_direction", a.enforce_aim_direction);
        amount("aim_direction_tolerance_deg", a.aim_direction_tolerance_deg);
        boolean("enforce_input_starvation", a.enforce_input_starvation);
        count("starvation_airborne_ticks", a.starvation_airborne_ticks);
        amount("starvation_timeout_seconds", a.starvation_timeout_seconds);
        boolean("enforce_input_backlog", a.enforce_input_backlog);
        count("backlog_max_frames", a.backlog_max_frames);
        boolean("enforce_block_interval", a.enforce_block_interval);
        boolean("kick_on_protocol_violation", a.kick_on_protocol_violation);
        count("admin_login_attempts", a.admin_login_attempts);
        amount("summary_interval_seconds", a.summary_interval_seconds);
        boolean("report_enabled", a.report_enabled);
        // Asks for the key first, because an absent path keeps the default while a path that is
        // present but blank is an error. Reading into a local keeps the two cases apart.
        if (s.get("report_path") != nullptr) {
            std::string path;
            s.text("report_path", path, true);
            if (path.empty()) throw ValueError("anticheat.report_path cannot be empty");
            a.report_path = path;
        }
        // Here both bounds are given: the size is held between 4096 and 1073741824 bytes.
        count("report_max_bytes", a.report_max_bytes, 1073741824, 4096);
        count("report_backups", a.report_backups, 20);
        amount("flag_min_score", a.flag_min_score);
        amount("headshot_kill_ratio", a.headshot_kill_ratio, 1.0);
        count("headshot_kill_min_kills", a.headshot_kill_min_kills);
        amount("headshot_hit_ratio", a.headshot_hit_ratio, 1.0);
        count("headshot_hit_min_hits", a.headshot_hit_min_hits);
        count("accuracy_min_shots", a.accuracy_min_shots);
        count("accuracy_min_population", a.accuracy_min_population);
        amount("accuracy_percentile", a.accuracy_percentile, 100.0);
        amount("accuracy_min_margin", a.accuracy_min_margin, 1.0);
        amount("snap_min_deg", a.snap_min_deg);
        count("snap_frames", a.snap_frames, 30, 1);
        amount("snap_head_radius", a.snap_head_radius);
        amount("snap_margin_deg", a.snap_margin_deg);
        count("snap_min_events", a.snap_min_events);
        count("snap_min_engaged", a.snap_min_engaged);
        amount("snap_ratio", a.snap_ratio, 1.0);
        amount("reaction_acquire_deg", a.reaction_acquire_deg);
        count("reaction_history_frames", a.reaction_history_frames, 600, 1);
        count("reaction_min_samples", a.reaction_min_samples);
        amount("reaction_median_ms", a.reaction_median_ms);
        amount("reaction_reengage_seconds", a.reaction_reengage_seconds);
        amount("engage_cone_deg", a.engage_cone_deg);
        count("pellet_seed_min_shots", a.pellet_seed_min_shots);
        amount("pellet_seed_top_share", a.pellet_seed_top_share, 1.0);
        amount("sustained_min_minutes", a.sustained_min_minutes);
        count("sustained_min_count", a.sustained_min_count);
        amount("sustained_per_minute", a.sustained_per_minute);
    }

    void read_audio() {
        const Section s = required("audio");
        s.truth("mode_start_music", cfg_.mode_start_music);
    }

    void read_updates() {
        const Section s = required("updates");
        s.truth("update_check_enabled", cfg_.update_check_enabled);
        // The address is trimmed and tested in a local, and reaches the config only after it
        // passed. An absent key leaves the default, which is not tested here.
        if (s.get("update_manifest_url") != nullptr) {
            std::string url;
            s.text("update_manifest_url", url, true);
            if (!update::acceptable_url(url)) {
                throw ValueError("updates.update_manifest_url must be an https URL");
            }
            cfg_.update_manifest_url = url;
        }
    }

    void read_objectives() {
        const Section s = required("objectives");
        s.truth("escape_watch_enabled", cfg_.escape_watch_enabled);
        s.truth("objective_pickup_requires_los", cfg_.objective_pickup_requires_los);
        s.truth("objective_pickup_ends_spawn_protection",
                cfg_.objective_pickup_ends_spawn_protection);
        // The lower bound is above zero so that the interval cannot become 0. The durations below
        // may be 0.
        s.real("escape_watch_interval", cfg_.escape_watch_interval, 0.1, 60.0);
        s.real("escape_watch_sky_seconds", cfg_.escape_watch_sky_seconds, 0.0, 600.0);
        s.real("escape_watch_embedded_seconds", cfg_.escape_watch_embedded_seconds, 0.0, 600.0);
        s.real("escape_watch_entomb_seconds", cfg_.escape_watch_entomb_seconds, 0.0, 600.0);
        s.real("objective_entomb_seconds", cfg_.objective_entomb_seconds, 0.0, 600.0);
        s.real("objective_afk_seconds", cfg_.objective_afk_seconds, 0.0, 3600.0);
        s.real("ctf_base_pit_depth", cfg_.ctf_base_pit_depth, 0.0, 240.0);
    }

    void read_conduct() {
        const Section s = optional_table("conduct");
        if (!s.present()) return;
        auto& c = cfg_.conduct;
        // These points and times have no upper bound. Negative values and a nan become 0.
        auto amount = [&](const char* key, double& field) { s.real(key, field, 0.0); };
        s.truth("grief_kick_enabled", c.grief_kick_enabled);
        amount("grief_kick_points", c.grief_kick_points);
        amount("grief_warn_points", c.grief_warn_points);
        amount("grief_decay_seconds", c.grief_decay_seconds);
        amount("grief_team_kill_points", c.grief_team_kill_points);
        amount("grief_team_damage_points", c.grief_team_damage_points);
        amount("grief_incident_seconds", c.grief_incident_seconds);
        amount("grief_incident_max_points", c.grief_incident_max_points);
        s.truth("grief_exempt_admins", c.grief_exempt_admins);
        amount("afk_kick_seconds", c.afk_kick_seconds);
        amount("afk_warn_seconds", c.afk_warn_seconds);
        amount("afk_spectator_kick_seconds", c.afk_spectator_kick_seconds);
        s.truth("afk_exempt_admins", c.afk_exempt_admins);
        s.truth("announce_kicks", c.announce_kicks);
        if (const auto* node = s.get("reserved_names")) {
            if (const auto* array = node->as_array()) {
                std::vector<std::string> names;
                for (const auto& item : *array) {
                    std::string name = text_of(item);
                    // Blank entries are dropped, but the others keep their outer blanks, since the
                    // strip serves the test alone. An empty array clears the default names.
                    if (!text::strip(name).empty()) names.push_back(std::move(name));
                }
                c.reserved_names = std::move(names);
            }
        }
    }

    void read_bots() {
        const Section s = optional_table("bots");
        if (!s.present()) return;
        auto& b = cfg_.bots;
        // Lets later code tell a file with a bots table, even an empty one, from a file without.
        // Nothing else in this function records that.
        b.configured = true;
        s.truth("enabled", b.enabled);
        s.word("population_mode", b.population_mode, {"backfill", "fixed", "admin"});
        s.integer("fill_target", b.fill_target, 0);
        s.integer("max_bots", b.max_bots, 0);
        s.integer("reserve_human_slots", b.reserve_human_slots, 0);
        s.word("difficulty", b.difficulty, {"casual", "normal", "hard", "mixed"});
        if (const auto* node = s.get("worker")) {
            // Handled more loosely than the other words of this table: "process" in whatever case
            // selects the process, and every other value means a thread, without an error.
            const std::string word = text::to_lower(text_of(*node));
            b.worker = word == "process" ? "process" : "thread";
        }
        s.word("worker_kind", b.worker_kind, {"current", "legacy"});
        s.real("perception_hz", b.perception_hz, 1.0, 30.0);
        // Read without bounds because its upper limit is another setting.
        s.real("decision_hz", b.decision_hz);
        // A decision rate above the perception rate is lowered to it: with perception_hz at 10, a
        // decision_hz of 20 becomes 10, without a warning. This line has to follow the read of
        // perception_hz. It runs even if decision_hz is not in the file, so the default obeys the
        // limit too.
        b.decision_hz = Section::clamp_real(b.decision_hz, 1.0, b.perception_hz);
        s.integer("path_requests_per_second", b.path_requests_per_second, 1);
        s.real("main_thread_budget_ms", b.main_thread_budget_ms, 0.1);
        s.integer("seed", b.seed);
        s.word("behavior_version", b.behavior_version, {"classic", "cooperative"},
               "bots.behavior_version must be classic or cooperative");
        s.truth("friendly_mischief", b.friendly_mischief);
        s.truth("chatter", b.chatter);
        if (const auto* node = s.get("name_prefix")) {
            const std::string prefix = text_of(*node);
            // The range from blank to tilde is printable ASCII, one byte per character, so the
            // size below counts characters. An empty prefix passes.
            const bool printable = std::all_of(prefix.begin(), prefix.end(),
                                               [](char c) { return c >= ' ' && c <= '~'; });
            if (!printable || prefix.size() > MAX_BOT_NAME_PREFIX) {
                throw ValueError("bots.name_prefix must be printable ASCII of at most " +
                                 std::to_string(MAX_BOT_NAME_PREFIX) + " characters");
            }
            b.name_prefix = prefix;
        }
        s.truth("debug_visualization", b.debug_visualization);
        s.integer("clean_slate_games", b.clean_slate_games, 0);
        s.truth("skill_balance", b.skill_balance);
        s.real("skill_balance_max_shift", b.skill_balance_max_shift, 0.0, 0.9);
        s.real("skill_balance_rate", b.skill_balance_rate, 0.0, 1.0);
        s.real("skill_balance_deadband", b.skill_balance_deadband, 0.0, 0.95);
        s.integer("skill_balance_min_events", b.skill_balance_min_events, 1, 1000);
    }

    void read_steam() {
        const Section s = required("steam");
        if (!s.present()) return;
        auto& st = cfg_.steam;
        s.truth("enabled", st.enabled);
        if (s.get("app_id") != nullptr) {
            // The key may be left out, but if it is written it has to hold this one number.
            s.integer("app_id", st.app_id);
            if (st.app_id != 583071) {
                throw ValueError(
                    "steam.app_id must be 583071; the retail browser filters the Cinderfall "
                    "application, and app 480 is only Spacewar");
            }
        }
        s.text("runtime_dir", st.runtime_dir, true);
        s.text("steamclient_dir", st.steamclient_dir, true);
        s.text("helper_path", st.helper_path, true);
        s.truth("use_supplied_steamclient", st.use_supplied_steamclient);
        // The two ports are read without bounds, so that a wrong one meets the checks further down
        // and stops loading. Bounds here would turn 70000 into 65535 and hide the mistake.
        s.integer("steam_port", st.steam_port);
        s.integer("query_port", st.query_port);
        s.truth("public", st.public_listing);
        s.truth("secure", st.secure);
        s.token("region", st.region);
        // A version that is blank after trimming is refused, whereas an absent key keeps the
        // default.
        if (s.get("game_version") != nullptr) {
            s.token("game_version", st.game_version);
            if (st.game_version.empty()) throw ValueError("steam.game_version cannot be empty");
        }
        // Bounded so that the advertised tags always fit their 127-byte limit.
        s.integer("protocol_version", st.protocol_version, 0, MAX_TAG_NUMBER);
        s.integer("playlist_id", st.playlist_id, 0, MAX_TAG_NUMBER);
        s.token("texture_skin", st.texture_skin);
        s.truth("require_registration", st.require_registration);
        s.real("startup_timeout_seconds", st.startup_timeout_seconds, 1.0, 60.0);
        s.real("publish_interval_seconds", st.publish_interval_seconds, 0.25, 10.0);

        auto valid_port = [](std::int64_t port) { return port >= 1 && port <= 65535; };
        if (!valid_port(st.steam_port))
            throw ValueError("steam.steam_port must be a valid UDP port");
        const std::string query_message = "steam.query_port must be a valid UDP port";
        // A query port of 0 is let through here. With Steam enabled, the port that is really used
        // comes from effective_query_port and is tested below.
        if (st.query_port != 0 && !valid_port(st.query_port)) throw ValueError(query_message);
        // The comparison with the game port matters only when Steam runs, so a disabled table may
        // hold clashing ports. It needs cfg_.port, so read_server has to come first.
        if (st.enabled) {
            const std::int64_t query = st.effective_query_port(cfg_.port);
            if (!valid_port(query)) throw ValueError(query_message);
            // Compares all three pairs, as the three ports have to differ from one another.
            if (cfg_.port == st.steam_port || cfg_.port == query || st.steam_port == query) {
                throw ValueError(
                    "server.port, steam.steam_port, and the Steam query port must be distinct");
            }
        }
        // Tested even when Steam is disabled, so a contradictory table is noticed before somebody
        // switches it on.
        if (st.secure && !st.public_listing) throw ValueError("steam.secure requires steam.public");
    }

    void read_velmora() {
        const Section s = required("velmora");
        if (!s.present()) return;
        auto& v = cfg_.velmora;
        s.truth("enabled", v.enabled);
        if (const auto* node = s.get("base_url")) {
            // Outer blanks and trailing slashes are removed before the test, so that the origin is
            // checked and stored in one form.
            std::string url(text::strip(text_of(*node)));
            while (!url.empty() && url.back() == '/') url.pop_back();
            if (!https::acceptable_origin(url)) {
                throw ValueError(
                    "velmora.base_url must be an HTTPS origin (localhost HTTP is allowed for "
                    "development)");
            }
            v.base_url = url;
        }
        // A blank host is an error, while an absent key keeps the default; hence the local and the
        // separate test for presence.
        if (s.get("public_host") != nullptr) {
            std::string host;
            s.text("public_host", host, true);
            if (host.empty()) throw ValueError("velmora.public_host cannot be empty");
            v.public_host = host;
        }
        s.text("server_id", v.server_id, true);
        if (s.get("region") != nullptr) {
            s.token("region", v.region);
            // A blank region falls back to this value instead of stopping, in contrast to the host
            // above and the path below.
            if (v.region.empty()) v.region = "europe";
        }
        if (s.get("results_path") != nullptr) {
            std::string path;
            s.text("results_path", path, true);
            if (path.empty()) throw ValueError("velmora.results_path cannot be empty");
            v.results_path = path;
        }
        s.truth("official", v.official);
        s.truth("require_identity", v.require_identity);
        s.real("heartbeat_interval_seconds", v.heartbeat_interval_seconds, 15.0, 60.0);
        s.real("request_timeout_seconds", v.request_timeout_seconds, 1.0, 15.0);
    }

    void read_teams() {
        const Section s = required("teams");
        s.written("team1_name", cfg_.team1_name);
        s.written("team2_name", cfg_.team2_name);
        s.rgb("team1_color", cfg_.team1_color);
        s.rgb("team2_color", cfg_.team2_color);
        // Takes the same spellings as the other switches, because `written` for a bool hands over
        // to `truth`.
        s.written("auto_balance", cfg_.auto_balance);
        s.written("balance_threshold", cfg_.balance_threshold);
        s.truth("balance_mid_match", cfg_.balance_mid_match);
        s.real("balance_grace_seconds", cfg_.balance_grace_seconds, 0.0, 600.0);
        s.real("balance_player_cooldown", cfg_.balance_player_cooldown, 0.0, 86400.0);
        s.real("balance_bot_wait_seconds", cfg_.balance_bot_wait_seconds, 0.0, 600.0);
        s.real("balance_check_interval", cfg_.balance_check_interval, 0.1, 60.0);
    }

    void read_weapons() {
        const Section s = required("weapons");
        if (!s.present()) return;
        std::vector<std::string> present;
        for (const char* key :
             {"grenade_damage", "rifle_damage", "shotgun_damage", "smg_damage", "spade_damage"}) {
            // Collects the keys that are present so that one warning can name them together, in
            // the order of this list.
            if (s.get(key) != nullptr) present.emplace_back(key);
        }
        if (!present.empty()) {
            warn(LOADER_LOGGER, "[weapons] " + text::join(present, "/") +
                                    " ignored: damage comes from the retail per-weapon tables "
                                    "(server/weapons_retail, shared/constants); remove the "
                                    "[weapons] table");
        }
        // Still read after the warning. A value of the wrong kind therefore stops loading although
        // the table is reported as ignored.
        s.written("rifle_damage", cfg_.rifle_damage);
        s.written("smg_damage", cfg_.smg_damage);
        s.written("shotgun_damage", cfg_.shotgun_damage);
        s.written("spade_damage", cfg_.spade_damage);
        s.written("grenade_damage", cfg_.grenade_damage);
    }

    void read_world() {
        const Section s = required("world");
        if (!s.present()) return;
        std::vector<std::string> changes;
        // Pairs each dimension with the one value that needs no remark. A file that repeats the
        // fixed size stays quiet, while map_size_x = 1024 is listed as "map_size_x=1024".
        for (const auto& [key, expected] : {std::pair<const char*, std::int64_t>{"map_size_x", 512},
                                            {"map_size_y", 512},
                                            {"map_size_z", 240}}) {
            const auto* node = s.get(key);
            if (node == nullptr) continue;
            const auto* i = node->as_integer();
            // Only an integer can match. 512.0 is listed as a change, because it is not written as
            // a whole number.
            if (i != nullptr && i->get() == expected) continue;
            changes.push_back(std::string(key) + "=" + repr(*node));
        }
        if (!changes.empty()) {
            warn(LOADER_LOGGER, "[world] " + text::join(changes, ", ") +
                                    " ignored: map dimensions are fixed by the retail VXL format "
                                    "(512x512x240); map_size_* is informational");
        }
        // These two are reported whenever they are present, whatever their value.
        if (s.get("water_level") != nullptr || s.get("water_damage") != nullptr) {
            warn(LOADER_LOGGER,
                 "[world] water_level/water_damage are ignored (the retail water plane is fixed "
                 "at z 238/239 and has no water damage)");
        }
        s.written("map_size_x", cfg_.map_size_x);
        s.written("map_size_y", cfg_.map_size_y);
        s.written("map_size_z", cfg_.map_size_z);
        s.written("water_level", cfg_.water_level);
        s.written("water_damage", cfg_.water_damage);
        s.written("default_skybox", cfg_.default_skybox);
        s.written("maps_path", cfg_.maps_path);
        s.written("prefabs_path", cfg_.prefabs_path);
        s.truth("entities_wire_ready", cfg_.entities_wire_ready);
        s.rgb("fog_color_rgb", cfg_.fog_color_rgb);
    }

    void read_plugins() {
        const Section s = required("plugins");
        if (!s.present()) return;
        s.truth("enabled", cfg_.plugins_enabled);
        s.text("path", cfg_.plugins_path, false);
        const auto* allow = s.get("allowlist");
        const auto* deny = s.get("denylist");
        // Both lists are checked before the lambda below runs, because it dereferences as_array
        // without a test.
        if ((allow != nullptr && !allow->is_array()) || (deny != nullptr && !deny->is_array())) {
            throw ValueError("plugins.allowlist and plugins.denylist must be arrays");
        }
        // Trims the entries and drops blank ones. A missing list gives an empty one, so a plugins
        // table without an allowlist sets the allowlist to empty.
        auto entries = [](const toml::node* node) {
            std::vector<std::string> out;
            if (node == nullptr) return out;
            for (const auto& item : *node->as_array()) {
                std::string entry(text::strip(text_of(item)));
                if (!entry.empty()) out.push_back(std::move(entry));
            }
            return out;
        };
        cfg_.plugin_allowlist = entries(allow);
        cfg_.plugin_denylist = entries(deny);
    }

    void read_modes() {
        const auto* node = top("modes");
        const auto* table = node == nullptr ? nullptr : node->as_table();
        // Something other than a table is passed over without an error. Since no Section is used,
        // the names inside are not checked against a record either.
        if (table == nullptr) return;
        const auto rows = in_file_order(*table);
        // Aliases and unregistered names first, canonical codes last, so a key given under the
        // canonical code wins.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& [key, value] : rows) {
                const auto* settings = value->as_table();
                if (settings == nullptr) continue;
                const auto canonical = modes::canonical_mode_code(key);
                // Letter case does not matter here: a canonical code written in capitals still
                // counts as canonical and is handled in the second pass.
                const bool is_canonical = canonical && *canonical == text::to_lower(key);
                // Keeps each table to one of the two passes, canonical codes to the second and the
                // others to the first.
                if (is_canonical != (pass == 1)) continue;
                // Alias and canonical code share one target, and an unregistered name keeps its
                // own. Settings are merged one by one: score = 5 and time = 10 under an alias with
                // score = 7 under the code give score 7 and time 10.
                auto& target = cfg_.mode_settings[canonical ? *canonical : key];
                const ConfigValue converted = to_config_value(*settings);
                for (const auto& [setting, setting_value] : *converted.as_table()) {
                    target[setting] = setting_value;
                }
            }
        }
    }

    void read_admin() {
        const Section s = required("admin");
        if (!s.present()) return;
        if (const auto* node = s.get("password")) {
            // Numbers are accepted and used in their text form, so an unquoted password works.
            // Whether the password is good enough is judged in run, after this reader.
            if (node->is_table() || node->is_array()) {
                throw ValueError("admin.password must be a string");
            }
            cfg_.admin_password = text_of(*node);
        }
        s.written("log_commands", cfg_.log_commands);
        s.text("bans_path", cfg_.bans_path, false);
        if (const auto* node = s.get("creator_token")) {
            // A table or an array counts as an empty token, which like an empty string means that
            // no token is set and gives no warning.
            std::string token = node->is_table() || node->is_array() ? "" : text_of(*node);
            // An unusable token does not stop loading. It is reported without being shown, and
            // then emptied, so the config ends up with a valid token or none.
            if (!token.empty() && !valid_creator_token(token)) {
                warn(CONFIG_LOGGER, "Ignoring [admin] creator_token: it must be " +
                                        std::to_string(MIN_CREATOR_TOKEN_LENGTH) + "-" +
                                        std::to_string(MAX_CREATOR_TOKEN_LENGTH) +
                                        " letters, digits, '-' or '_'.");
                token.clear();
            }
            cfg_.admin_creator_token = token;
        }
        if (const auto* node = s.get("auto_admin")) {
            // One identity may be written as a plain string, several as an array. Entries that are
            // not text are taken in their text form, and what cannot be an identity is sorted out
            // by normalize_admin_identities.
            std::vector<std::string> values;
            if (const auto* one = node->as_string()) {
                values.push_back(one->get());
            } else if (const auto* array = node->as_array()) {
                for (const auto& item : *array) values.push_back(text_of(item));
            } else {
                throw ValueError("admin.auto_admin must be a list of strings");
            }
            cfg_.admin_auto_ids = normalize_admin_identities(values);
        }
    }

    void read_logging() {
        const Section s = required("logging");
        s.written("level", cfg_.log_level);
        // Only a level that the file sets is judged. It is stored as written, in the operator's
        // letter case.
        if (s.get("level") != nullptr && !known_log_level(cfg_.log_level)) {
            throw ValueError(
                "logging.level must be one of DEBUG, INFO, WARNING, WARN, ERROR, "
                "CRITICAL, FATAL, NOTSET, not " +
                text::quoted(cfg_.log_level));
        }
        s.written("file", cfg_.log_file);
        // An absolute name is the operator's own choice of place; a relative one must stay
        // below the logs folder.
        if (!fs::path(cfg_.log_file).is_absolute() && !inside_logs_folder(cfg_.log_file)) {
            throw ValueError("logging.file must name a file inside the logs folder, not " +
                             text::quoted(cfg_.log_file));
        }
        s.written("console", cfg_.log_console);
        s.truth("packet_trace", cfg_.packet_trace);
        s.integer("queue_capacity", cfg_.log_queue_capacity, 256);
        s.integer("max_bytes", cfg_.log_max_bytes, 1048576, 1073741824);
        s.integer("backup_count", cfg_.log_backup_count, 1, 10);
        if (const auto* node = s.get("suppress_packets")) {
            const auto* array = node->as_array();
            // Gathered aside so that one wrong item leaves the list in the config as it was. These
            // are the ids for which the broadcasts skip their debug line.
            std::vector<std::int64_t> ids;
            bool ok = array != nullptr;
            if (ok) {
                for (const auto& item : *array) {
                    const auto* id = item.as_integer();
                    if (id == nullptr) {
                        ok = false;
                        break;
                    }
                    ids.push_back(id->get());
                }
            }
            if (!ok) throw ValueError("logging.suppress_packets must be an array of integers");
            cfg_.log_suppress_packets = std::move(ids);
        }
    }

    // The tables of the tutorial and Map Creator hosts: read by those programs from the same
    // file, named here only so that their keys are known.
    void read_host_tables() {
        const Section tutorial = optional_table("tutorial");
        // Called for its side effect: `get` records the key, and the node it returns is of no use
        // here.
        for (const auto key : TUTORIAL_KEYS) tutorial.get(key);
        const Section map_creator = optional_table("map_creator");
        for (const auto key : MAP_CREATOR_KEYS) map_creator.get(key);
    }

    void read_debug() {
        const Section s = required("debug");
        s.written("debug_parity", cfg_.debug_parity);
        s.written("debug_parity_host", cfg_.debug_parity_host);
        s.written("debug_parity_port", cfg_.debug_parity_port);
        s.integer("debug_parity_queue_capacity", cfg_.debug_parity_queue_capacity, 64);
        s.real("debug_parity_sample_hz", cfg_.debug_parity_sample_hz, 0.1, 10.0);
        s.real("debug_parity_flush_interval", cfg_.debug_parity_flush_interval, 0.1);
        s.integer("debug_parity_flush_batch", cfg_.debug_parity_flush_batch, 1);
        s.written("broadcast_world_updates", cfg_.broadcast_world_updates);
        s.integer("worldupdate_broadcast_interval", cfg_.worldupdate_broadcast_interval, 1);
        s.written("worldupdate_include_self", cfg_.worldupdate_include_self);
        // Has no bounds, so zero and negative offsets are taken, unlike the intervals around it,
        // which have to be at least 1. clock_sync_loop_bias below is read the same way.
        s.integer("worldupdate_loop_offset", cfg_.worldupdate_loop_offset);
        s.integer("worldupdate_self_row_interval", cfg_.worldupdate_self_row_interval, 1);
        s.integer("worldupdate_airborne_self_row_interval",
                  cfg_.worldupdate_airborne_self_row_interval, 1);
        s.integer("worldupdate_retail_airborne_self_row_interval",
                  cfg_.worldupdate_retail_airborne_self_row_interval, 1);
        s.integer("jetpack_owner_handoff_input_frames", cfg_.jetpack_owner_handoff_input_frames, 0,
                  120);
        s.integer("jetpack_owner_release_handoff_input_frames",
                  cfg_.jetpack_owner_release_handoff_input_frames, 0, 1200);
        s.integer("jetpack_activation_defer_frames", cfg_.jetpack_activation_defer_frames, 0, 30);
        s.integer("jetpack_exhaustion_tail_frames", cfg_.jetpack_exhaustion_tail_frames, 0, 30);
        s.truth("jetpack_handoff_latency_aware", cfg_.jetpack_handoff_latency_aware);
        s.truth("debug_selfrow", cfg_.debug_selfrow);
        s.truth("movement_debug_capture", cfg_.movement_debug_capture);
        s.integer("movement_input_latch_frames", cfg_.movement_input_latch_frames, 0, 1);
        s.integer("input_gap_fill_limit", cfg_.input_gap_fill_limit, 0, 9);
        s.integer("clock_sync_loop_bias", cfg_.clock_sync_loop_bias);
    }

    // Not owned. The caller has to keep the parsed document for as long as the Loader is in use.
    const toml::table& root_;
    // Appears in the advice to the operator alone; the Loader opens no file.
    std::string path_text_;
    // Table name to the keys asked for. The Sections write into it through a pointer, and
    // warn_unknown_keys reads it at the end.
    KnownKeys known_;
    // The top-level names asked for, whether or not the file has them. The comparison is
    // transparent, so they can be looked up without building a string.
    std::set<std::string, std::less<>> known_tables_;
    // Starts with the defaults, and the readers overwrite what the file sets.
    ServerConfig cfg_;
};

}  // namespace

// Gives the raw text, for a caller that wants to look at it before it is parsed. The size limit
// and the refusal of anything but a regular file come from read_regular_file.
std::string read_config_text(const fs::path& path) {
    try {
        return read_regular_file(path, MAX_CONFIG_FILE_BYTES);
    } catch (const UnreadableFile& refusal) {
        throw ValueError("Failed to load config from " + path.string() + ": " + refusal.reason());
    }
}

ServerConfig load_config(const std::optional<fs::path>& file) {
    // The default name is relative, so it is looked up in the working directory.
    const fs::path path = file ? *file : fs::path("config.toml");
    std::error_code ec;
    // A missing file is not an error, even if the caller named it. The result is then the plain
    // defaults, and none of the Loader's checks and warnings run.
    if (!fs::exists(path, ec)) return ServerConfig{};
    // A file that is there but unusable stops start-up: running on every default would
    // silently drop what it sets, a join password among them.
    return load_config_text(read_config_text(path), path.string());
}

// Works on text that was already read, so a config can be loaded without a file. `source_name` is
// used in messages and is not opened.
ServerConfig load_config_text(std::string_view text, std::string_view source_name) {
    const std::string path_text(source_name);
    toml::table root;
    try {
        // Parsed into a local that lives until the return, because the Loader in the last line
        // refers to it. A syntax error stops here, before a single setting is read.
        root = toml::parse(text, path_text);
    } catch (const toml::parse_error& error) {
        throw ValueError("Failed to load config from " + path_text + ": " +
                         parse_error_text(error));
    }
    return Loader(root, path_text).run();
}

std::string resolve_mode_code(std::string_view value) {
    // Accepts what the mode registry accepts, aliases included, and returns the canonical code.
    if (auto code = modes::canonical_mode_code(value)) return *code;
    throw ValueError("game.default_mode " + text::quoted(value) +
                     " is not a registered game mode; expected one of: " +
                     text::join(modes::registered_mode_codes(), ", "));
}

// Returns the first reason why a password cannot be used, or nothing when it will do. An absent
// password is treated like an empty one, and one made of blanks counts as empty too.
std::optional<std::string> admin_password_problem(std::optional<std::string_view> password) {
    const std::string_view text = password.value_or(std::string_view{});
    if (text::strip(text).empty()) return "the [admin] password is empty";
    if (text == DEFAULT_ADMIN_PASSWORD) {
        return "the [admin] password is still the shipped default \"" +
               std::string(DEFAULT_ADMIN_PASSWORD) + "\"";
    }
    // Counts characters and not bytes, so letters outside ASCII are worth one each. Blanks at the
    // ends count as well, since the text is not trimmed for this test.
    if (char_length(text) < MIN_ADMIN_PASSWORD_LENGTH) {
        return "the [admin] password is shorter than " + std::to_string(MIN_ADMIN_PASSWORD_LENGTH) +
               " characters";
    }
    return std::nullopt;
}

bool valid_creator_token(std::optional<std::string_view> token) {
    const std::string_view text = token.value_or(std::string_view{});
    // An absent token is judged as empty text. The size is in bytes, which equals characters for a
    // token that passes the ASCII test below.
    if (text.size() < MIN_CREATOR_TOKEN_LENGTH || text.size() > MAX_CREATOR_TOKEN_LENGTH) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Brings an identity into the one form used for comparison, or returns nothing if it is not
// understood. Accepted are a bare SteamID64, "steam:" with digits and "quillon:" with an account
// id.
std::optional<std::string> normalize_admin_identity(std::string_view value) {
    const std::string_view text = text::strip(value);
    if (text.empty()) return std::nullopt;
    if (all_ascii_digits(text)) {
        // A bare number needs at least 15 digits to be taken for a Steam id. A shorter one has to
        // say what it is: "12345" is refused, "steam:12345" is accepted.
        if (text.size() < 15) return std::nullopt;
        return "steam:" + without_leading_zeros(text);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Blanks around both halves and the letter case of the kind are ignored, so " Steam : 0042"
    // becomes "steam:42". The split is at the first colon, so a second one ends up in the id,
    // where both kinds refuse it.
    const std::string kind = text::to_lower(text::strip(text.substr(0, colon)));
    const std::string_view id = text::strip(text.substr(colon + 1));
    if (id.empty() || char_length(id) > 128) return std::nullopt;
    if (kind == "steam") {
        if (!all_ascii_digits(id)) return std::nullopt;
        return "steam:" + without_leading_zeros(id);
    }
    if (kind == "quillon") {
        for (char32_t c : utf8::decode(id)) {
            if (c != '-' && c != '_' && !unicode_alnum(c)) return std::nullopt;
        }
        // Lower-cased so that two spellings of an account compare equal. Admitted are letters and
        // digits of any script, the hyphen and the underscore.
        return "quillon:" + unicode_lower(id);
    }
    return std::nullopt;
}

std::vector<std::string> normalize_admin_identities(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& value : values) {
        auto key = normalize_admin_identity(value);
        // An entry that is not understood costs a warning and is left out; the others are still
        // used. The warning shows at most 64 characters of it.
        if (!key) {
            warn(CONFIG_LOGGER, "Ignoring [admin] auto_admin entry " +
                                    text::quoted(char_prefix(value, 64)) +
                                    ": use steam:<SteamID64> or quillon:<account id>.");
            continue;
        }
        // Duplicates are recognised after normalising, so a bare SteamID64 and the same number
        // behind "steam:" give one entry, at the place of the first. The set takes its own copy
        // before the text is moved into the result.
        if (seen.insert(*key).second) out.push_back(std::move(*key));
    }
    return out;
}

ServerConfig build_validation_config(const ServerConfig& source, std::int64_t port,
                                     std::string map_name, std::string mode) {
    // This port is refused before anything else is done, so that a validation run cannot take the
    // place of the public server.
    if (port == 27015) throw ValueError("validation server cannot use the public server port");
    // Works on a copy, so the running server's config is not touched. Map and mode are stored as
    // given: resolve_mode_code is not called, and a caller has to pass a canonical mode code.
    ServerConfig config = source;
    config.port = port;
    config.default_map = std::move(map_name);
    config.default_mode = std::move(mode);
    config.name += " [VALIDATION]";
    // Bots are switched off through both settings, the count in the game table and the bots table.
    // Steam and the velmora service follow, so the validation server does not use them.
    config.bot_count = 0;
    config.bots.enabled = false;
    config.steam.enabled = false;
    config.velmora.enabled = false;
    config.steam.query_port = 0;
    return config;
}

}  // namespace kelvarn
