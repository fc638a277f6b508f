/*
 * Edits a TOML config as text, so that comments and layout survive, while a parsed tree of the
 * same text answers questions about it. An edit finds byte positions through the tree, changes the
 * string and parses again; if that fails, the old text is put back. Tree pointers and line offsets
 * are therefore good only until the next edit. Comments are gathered once, at construction, and
 * describe joins them with the present values to make form fields. Saving first runs
 * validate_text, which includes the server's own loader.
 */
#include "desktop/logic/config_document.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "server/base/atomic_file.h"
#include "server/base/logging.h"
#include "server/base/warning_capture.h"
#include "server/data/game_rules.h"
#include "server/host/config_loader.h"
#include "shared/bounded_file.h"
#include "shared/errors.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

// The cast holds because reparse is what fills the pointer, with a toml::table. The tree is
// replaced as a whole and not edited in place, so documents that share one do not disturb each
// other.
const toml::table& tree_of(const std::shared_ptr<void>& tree) {
    return *static_cast<const toml::table*>(tree.get());
}

// "a.b" gives "a" and "b". An empty section gives no parts, which the callers take as the root
// table.
std::vector<std::string> split_path(std::string_view section) {
    std::vector<std::string> parts;
    if (section.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = section.find('.', start);
        // For the last part dot is npos, so the length is far too large and substr clips it to the
        // end of the text.
        parts.emplace_back(section.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Null when a part is missing or is not a table. Inline tables are followed too, so a caller that
// means to add lines must check is_inline itself.
const toml::table* find_table(const toml::table& root, std::string_view section) {
    const toml::table* table = &root;
    for (const auto& part : split_path(section)) {
        const toml::node* child = table->get(part);
        if (child == nullptr || !child->is_table()) return nullptr;
        table = child->as_table();
    }
    return table;
}

// Tells tables with lines of their own from plain values. "a = { x = 1 }" is a value that can be
// replaced in place; a "[a]" table is not.
bool is_sub_table(const toml::node& node) {
    if (node.is_table()) return !node.as_table()->is_inline();
    if (node.is_array_of_tables()) {
        // An array of tables written with [[...]] headers; an inline array of inline tables is a
        // plain value.
        const auto& array = *node.as_array();
        return !array.empty() && !array.front().as_table()->is_inline();
    }
    return false;
}

// Copies a node into a TomlValue that no longer depends on the tree, so the result may be kept
// across edits.
TomlValue to_value(const toml::node& node) {
    if (const auto* v = node.as_boolean()) return v->get();
    if (const auto* v = node.as_integer()) return v->get();
    if (const auto* v = node.as_floating_point()) return v->get();
    if (const auto* v = node.as_string()) return v->get();
    if (const auto* array = node.as_array()) {
        TomlValue out = TomlValue::array();
        for (const auto& element : *array) out.push_back(to_value(element));
        return out;
    }
    if (const auto* table = node.as_table()) {
        TomlValue out = TomlValue::object();
        for (const auto& [key, value] : *table) out[std::string(key.str())] = to_value(value);
        return out;
    }
    // Dates and times have no TomlValue type and become their text. Setting that same text back
    // compares as unchanged in set, so the date in the file stays a date.
    std::ostringstream text;
    if (const auto* v = node.as_date()) text << v->get();
    if (const auto* v = node.as_time()) text << v->get();
    if (const auto* v = node.as_date_time()) text << v->get();
    return text.str();
}

// Signed and unsigned integers count as one kind, although their JSON types differ; comparing
// type() alone would call an equal 5 and 5 different.
bool same_kind(const TomlValue& a, const TomlValue& b) {
    if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean();
    if (a.is_number_float() || b.is_number_float()) {
        return a.is_number_float() && b.is_number_float();
    }
    if (a.is_number_integer() || b.is_number_integer()) {
        return a.is_number_integer() && b.is_number_integer();
    }
    return a.type() == b.type();
}

// Equal and of the same type all the way down, so 5 never stands for 5.0.
bool identical(const TomlValue& a, const TomlValue& b) {
    // The JSON library's own == holds 5 and 5.0 equal, so the kinds are compared first at each
    // level.
    if (!same_kind(a, b)) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!identical(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto it = b.find(key);
            if (it == b.end() || !identical(value, *it)) return false;
        }
        return true;
    }
    return a == b;
}

bool bare_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::string basic_string(std::string_view text) {
    std::string out = "\"";
    // The char must be unsigned: as a negative signed char, a UTF-8 byte would be below 0x20 and
    // be escaped as a control character.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string key_text(std::string_view key) {
    return bare_key(key) ? std::string(key) : basic_string(key);
}

// Gives the shortest text that reads back as the same double, in a form TOML still takes for a
// float.
std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[40];
    // 17 significant digits always tell two doubles apart, so the loop ends with an exact text:
    // 0.1 stops at one digit and 12.0 at two.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    std::string text = buffer;
    // "12" would be read back as an integer, so it becomes "12.0". "1e+02" already has its
    // exponent and is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// Byte offsets of toml++'s 1-based line and code-point column positions.
class LineIndex {
  public:
    // Keeps a reference to the text, not a copy. The string must outlive the index and stay
    // unchanged while the index is in use.
    explicit LineIndex(const std::string& text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }
    std::size_t line_start(std::size_t line) const {
        return line >= 1 && line <= starts_.size() ? starts_[line - 1] : text_.size();
    }
    // The offset just past the line's line feed (or the end of the text).
    std::size_t line_after(std::size_t line) const {
        return line < starts_.size() ? starts_[line] : text_.size();
    }
    // Columns count code points, so the walk steps over whole characters. In a line that starts
    // with the quoted key "é", the character at column 4 is 4 bytes in, not 3, because é takes
    // two.
    std::size_t offset(const toml::source_position& position) const {
        std::size_t at = line_start(position.line);
        for (std::size_t column = 1; column < position.column && at < text_.size(); ++column) {
            const auto lead = static_cast<unsigned char>(text_[at]);
            std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            at = std::min(text_.size(), at + width);
        }
        return at;
    }

  private:
    const std::string& text_;
    std::vector<std::size_t> starts_;
};

// One CRLF anywhere makes every inserted line end in CRLF; a text without one, the empty text
// included, gets plain line feeds.
std::string newline_of(const std::string& text) {
    return text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
}

// The header line that declares `section` explicitly, as "[a.b]", or false.
bool declares(std::string_view line, std::string_view section) {
    const std::string_view stripped = text::strip(line);
    // A "[[a]]" header opens an array element, not the table "a", so it does not count.
    if (stripped.size() < 3 || stripped[0] != '[' || stripped[1] == '[') return false;
    const std::size_t close = stripped.find(']');
    if (close == std::string_view::npos) return false;
    std::string name;
    // Blanks and quotes are dropped before comparing, so [ a . "b" ] declares "a.b". A line
    // "[a.b]" does not declare "a", which it only implies.
    for (char c : stripped.substr(1, close - 1)) {
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') name += c;
    }
    return name == section;
}

// Quotes the parts that need it: "bots.my key" gives [bots."my key"].
std::string header_text(std::string_view section) {
    std::string out;
    for (const auto& part : split_path(section)) {
        if (!out.empty()) out += '.';
        out += key_text(part);
    }
    return "[" + out + "]";
}

// toml++ iterates a table in key order, so the source positions are used to get back the order of
// the file. The node pointers belong to the tree and end with it.
template <typename Table>
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const Table& table) {
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, value] : table) entries.emplace_back(std::string(key.str()), &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

std::string join_lines(const std::vector<std::string>& lines) {
    return text::join(lines, "\n");
}

std::optional<TomlValue> try_parse_value(std::string_view text) {
    try {
        return parse_toml_value(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- specs ----------------------------------------------------------------------------------

std::string KeySpec::help_text() const {
    if (description.empty()) return inline_comment;
    if (inline_comment.empty()) return description;
    return description + "\n" + inline_comment;
}

// "map_creator" gives "map creator", and "a.b" gives "a / b".
std::string SectionSpec::title() const {
    std::string titled;
    for (char c : name) {
        if (c == '_') {
            titled += ' ';
        } else if (c == '.') {
            titled += " / ";
        } else {
            titled += c;
        }
    }
    return titled;
}

// The allowed values of string settings, by section and key. describe works on a copy, in which an
// entry from the caller replaces the whole list held here for that key.
const EnumTable& STATIC_ENUMS() {
    static const EnumTable table = {
        {{"bots", "population_mode"}, {"backfill", "fixed", "admin"}},
        {{"bots", "difficulty"}, {"casual", "normal", "hard", "mixed"}},
        {{"bots", "worker"}, {"thread", "process"}},
        {{"bots", "behavior_version"}, {"cooperative", "classic"}},
        {{"network", "worldupdate_delivery"}, {"split", "sequenced"}},
        {{"game", "movement_authority"}, {"server", "client"}},
        {{"game", "map_sync_mode"}, {"full", "auto"}},
        {{"logging", "level"}, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
        {{"map_creator", "terrain"},
         {"", "desert", "lunar", "mountain", "grassland", "temple", "urban", "marsh", "snowy",
          "water"}},
        {{"map_creator", "target_mode"},
         {"", "tdm", "ctf", "dem", "mh", "oc", "tc", "vip", "zom", "dia"}},
    };
    return table;
}

// ---- document -------------------------------------------------------------------------------

ConfigDocument::ConfigDocument(std::string text, std::optional<fs::path> path)
    : path_(std::move(path)), original_text_(text), text_(std::move(text)) {
    // A syntax error throws out of the constructor here, so a finished document holds text that
    // parses.
    reparse();
    gather_help();
}

// Refuses what is not a regular file or is over MAX_CONFIG_FILE_BYTES. A read failure and a syntax
// error both reach the caller as std::runtime_error.
ConfigDocument ConfigDocument::load(const fs::path& path) {
    // Read as the server reads it: a FIFO would block the window, /dev/zero never end.
    std::string text;
    try {
        text = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
    } catch (const UnreadableFile& refusal) {
        throw std::runtime_error("cannot read " + path.string() + ": " + refusal.reason());
    }
    return ConfigDocument(std::move(text), path);
}

void ConfigDocument::reparse() {
    try {
        // The new tree is built before the pointer changes, so a failed parse leaves tree_ as it
        // was. It then no longer matches text_, which is why the editing methods restore the text
        // themselves.
        tree_ = std::make_shared<toml::table>(toml::parse(text_));
    } catch (const toml::parse_error& error) {
        throw std::runtime_error("TOML syntax error: " + std::string(error.description()));
    }
}

// A sub-table counts as a key here: with "[a.b]" in the text, has("a", "b") is true.
bool ConfigDocument::has(std::string_view section, std::string_view key) const {
    const toml::table* table = find_table(tree_of(tree_), section);
    return table != nullptr && table->get(key) != nullptr;
}

std::optional<TomlValue> ConfigDocument::get(std::string_view section, std::string_view key) const {
    const toml::table* table = find_table(tree_of(tree_), section);
    if (table == nullptr) return std::nullopt;
    const toml::node* node = table->get(key);
    if (node == nullptr) return std::nullopt;
    return to_value(*node);
}

TomlValue ConfigDocument::get(std::string_view section, std::string_view key,
                              TomlValue fallback) const {
    auto value = get(section, key);
    return value ? std::move(*value) : std::move(fallback);
}

// Handles four cases: replace an existing value, add a root key, add a key under the section's own
// header, or append a new header at the end. It throws std::invalid_argument for a target that is
// a table of its own, lies in an inline table or passes through a plain value. The work is done on
// a copy, so a refusal leaves the document unchanged.
void ConfigDocument::set(std::string_view section, std::string_view key, const TomlValue& value) {
    const toml::table& root = tree_of(tree_);
    const std::string value_text = format_toml_value(value);
    const std::string newline = newline_of(text_);
    const LineIndex lines(text_);
    std::string edited = text_;
    const toml::table* table = find_table(root, section);
    if (table != nullptr && table->get(key) != nullptr) {
        const toml::node& node = *table->get(key);
        if (is_sub_table(node)) {
            throw std::invalid_argument(std::string(section) + "." + std::string(key) +
                                        " is a table of its own");
        }
        // An equal value is not rewritten, so a spelling such as 1_000 survives.
        if (identical(to_value(node), value)) return;
        // Only the span of the value is replaced: "rate = 30 # ticks" set to 60 becomes "rate = 60
        // # ticks". Both offsets are taken from the unedited text.
        const std::size_t begin = lines.offset(node.source().begin);
        const std::size_t end = lines.offset(node.source().end);
        edited.replace(begin, end - begin, value_text);
    } else if (table != nullptr && table->is_inline()) {
        throw std::invalid_argument(std::string(section) + " is an inline table");
    } else {
        const std::string line = key_text(key) + " = " + value_text;
        const std::size_t header_line = table != nullptr ? table->source().begin.line : 0;
        // The table's position can be used only when its line really is its header. A table that
        // other headers imply has no line under which a key could be added.
        const bool explicit_header =
            table != nullptr && !section.empty() &&
            declares(std::string_view(text_).substr(
                         lines.line_start(header_line),
                         lines.line_after(header_line) - lines.line_start(header_line)),
                     section);
        if (table != nullptr && section.empty()) {
            // A root key has to stand before the first header, because any later place would put
            // it into that header's table.
            edited.insert(0, line + newline);
        } else if (explicit_header) {
            // The new key goes below the last line of the section's values, or right below the
            // header if it has none. The end line is used, so an array spread over several lines
            // is not cut in two. Sub-tables are passed over because their lines lie under other
            // headers.
            std::size_t last_line = header_line;
            for (const auto& [name, child] : *table) {
                if (!is_sub_table(child)) {
                    last_line = std::max<std::size_t>(last_line, child.source().end.line);
                }
            }
            std::size_t at = lines.line_after(last_line);
            std::string insertion = line + newline;
            // Without a final line feed the new key would run on from the last line, so that line
            // is ended first.
            if (at == edited.size() && !edited.empty() && edited.back() != '\n') {
                insertion = newline + insertion;
            }
            edited.insert(at, insertion);
        } else {
            // A new table (or one so far only implied by its sub-tables) at the end.
            for (const toml::table* walk = &root; const auto& part : split_path(section)) {
                // A missing part ends the check, since the new header will create it and all below
                // it. A part that exists as a plain value cannot be turned into a table by a
                // header.
                const toml::node* child = walk->get(part);
                if (child == nullptr) break;
                if (!child->is_table()) {
                    throw std::invalid_argument(std::string(section) + " is not a table");
                }
                walk = child->as_table();
            }
            std::string insertion;
            // The first newline ends an unfinished last line and the second leaves a blank line
            // before the header; an empty document needs neither.
            if (!edited.empty() && edited.back() != '\n') insertion += newline;
            if (!edited.empty()) insertion += newline;
            insertion += header_text(section) + newline + line + newline;
            edited += insertion;
        }
    }
    // From here on table and root refer to the tree that reparse is about to release, and lines
    // measures text that has changed, so none of them may be used again.
    std::string previous = std::exchange(text_, std::move(edited));
    try {
        reparse();
    } catch (...) {
        text_ = std::move(previous);
        reparse();
        throw;
    }
}

// Takes out the whole lines of a key, with any comment at the end of them. A missing section or
// key, an inline table and a key that is a sub-table are left alone without an error.
void ConfigDocument::remove(std::string_view section, std::string_view key) {
    const toml::table* table = find_table(tree_of(tree_), section);
    if (table == nullptr || table->is_inline()) return;
    for (const auto& [name, node] : *table) {
        if (name.str() != key) continue;
        if (is_sub_table(node)) return;
        const LineIndex lines(text_);
        const std::size_t begin = lines.line_start(name.source().begin.line);
        // Counts to the end of the value's last line, so a multi-line array goes as a whole.
        const std::size_t end = lines.line_after(node.source().end.line);
        std::string previous = text_;
        text_.erase(begin, end - begin);
        try {
            reparse();
        } catch (...) {
            text_ = std::move(previous);
            reparse();
            throw;
        }
        // The loop must end here: reparse has replaced the tree it was walking.
        return;
    }
}

// Lists sections depth first in file order, a parent before its children. Inline tables and arrays
// of tables are not sections.
std::vector<std::string> ConfigDocument::section_names() const {
    std::vector<std::string> names;
    auto walk = [&](auto&& self, const toml::table& table, const std::string& prefix) -> void {
        for (const auto& [name, node] : in_file_order(table)) {
            if (!node->is_table() || node->as_table()->is_inline()) continue;
            const toml::table& child = *node->as_table();
            const std::string path = prefix.empty() ? name : prefix + "." + name;
            bool has_value = false;
            bool has_sub_table = false;
            for (const auto& [child_name, value] : child) {
                (is_sub_table(value) ? has_sub_table : has_value) = true;
            }
            // A table that holds nothing but sub-tables is left out: with only "[a.b]" in the
            // text, "a" is skipped and "a.b" is listed. An empty table is kept, so that keys can
            // be offered for it.
            if (has_value || !has_sub_table) names.push_back(path);
            self(self, child, path);
        }
    };
    walk(walk, tree_of(tree_), "");
    return names;
}

// Reads the text line by line, since the parsed tree carries no comments. Comment lines collect in
// pending until a header, a key or an example takes them. The result describes the text the
// document was built from and is not gathered again after edits.
void ConfigDocument::gather_help() {
    static const std::regex example_re(R"(^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+)$)");
    static const std::regex header_re(R"(^\s*\[\[?([A-Za-z0-9_.\-"' ]+)\]\]?\s*(#.*)?$)");
    static const std::regex key_re(R"(^\s*([A-Za-z_][A-Za-z0-9_\-]*)\s*=)");
    std::optional<std::string> section;
    std::vector<std::string> pending;
    std::string group;
    std::size_t order = 0;
    std::istringstream in(original_text_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view stripped = text::strip(line);
        std::smatch match;
        // A blank line cuts the tie: comments above it belong to no key below it, and the group
        // ends too.
        if (stripped.empty()) {
            pending.clear();
            group.clear();
        } else if (stripped.front() == '#') {
            std::string body(stripped.substr(1));
            if (!body.empty() && body.front() == ' ') body.erase(0, 1);
            const std::string trimmed(text::strip(body));
            std::optional<TomlValue> example;
            std::string name;
            // A commented assignment under a header, such as "# port = 5", is an optional setting
            // if its right side parses as TOML. Prose like "speed = as fast as you like" does not
            // parse and stays help text.
            if (section && std::regex_match(trimmed, match, example_re)) {
                name = match[1];
                std::string value = match[2];
                example = try_parse_value(value);
                // Each pass cuts the value at its last '#', so the loop ends when a shorter value
                // parses or no '#' is left.
                while (!example) {
                    const std::size_t hash = value.rfind('#');
                    if (hash == std::string::npos) break;
                    value.erase(hash);
                    if (text::strip(value).empty()) break;
                    example = try_parse_value(value);
                }
            }
            if (example) {
                const auto id = std::make_pair(*section, name);
                // The first mention of a key wins over a later commented one.
                if (!key_help_.contains(id)) {
                    key_help_[id] = Help{join_lines(pending), group, true, *example, order++};
                }
                pending.clear();
            } else {
                pending.push_back(body);
            }
        } else if (std::regex_match(line, match, header_re)) {
            std::string name;
            for (char c : match[1].str()) {
                if (c != '"' && c != '\'') name += c;
            }
            section = std::string(text::strip(name));
            section_help_[*section] = join_lines(pending);
            pending.clear();
            group.clear();
        } else if (std::regex_search(line, match, key_re) && match.position(0) == 0) {
            const std::string description = join_lines(pending);
            // A comment above a key also serves the keys right below that have none. With "#
            // Ports" above two adjacent keys, the first gets it as its description and the second
            // as its group.
            if (!description.empty()) group = description;
            Help& help = key_help_[{section.value_or(""), match[1]}];
            help.description = description;
            help.group = description.empty() ? group : "";
            // A live key takes over an entry made by an earlier commented example, which is then
            // no longer offered as optional.
            help.optional = false;
            help.order = order++;
            pending.clear();
        }
    }
}

// Makes one spec per section: first the keys that are set, in file order, then the commented
// examples that are not. The help comes from gather_help, while values and inline comments are
// read from the current text.
std::vector<SectionSpec> ConfigDocument::describe(const EnumTable& extra_enums) const {
    EnumTable enums = STATIC_ENUMS();
    for (const auto& [id, choices] : extra_enums) enums[id] = choices;
    const LineIndex lines(text_);
    auto apply_choices = [&](KeySpec& spec, const TomlValue& value) {
        if (const auto it = enums.find({spec.section, spec.key});
            it != enums.end() && value.is_string()) {
            spec.kind = "enum";
            const std::string current = value.get<std::string>();
            std::vector<std::string> values = it->second;
            // A value outside the list is put first among the choices, so a form can show what is
            // really set.
            if (std::find(values.begin(), values.end(), current) == values.end()) {
                values.insert(values.begin(), current);
            }
            for (const auto& choice : values) {
                spec.choices.emplace_back(choice.empty() ? "(blank)" : choice, choice);
            }
            return;
        }
        if (spec.section != "game_rules" || spec.key.rfind("RULE_", 0) != 0) return;
        const RuleDefinition* rule = find_rule_definition(spec.key);
        if (rule == nullptr) return;
        // A rule whose choices are all booleans keeps the kind of its value. all_of is also true
        // for an empty list, so a rule without choices is left alone too.
        const bool toggle = std::all_of(rule->choices.begin(), rule->choices.end(),
                                        [](auto& c) { return std::holds_alternative<bool>(c); });
        if (toggle) return;
        // Choices take the type the setting has now: a fraction of 0.5 is offered as the text
        // "50%" for a string value and as 0.5 otherwise. Picking one does not change the type in
        // the file.
        const bool as_text = value.is_string();
        for (const auto& choice : rule->choices) {
            if (std::holds_alternative<bool>(choice)) {
                spec.choices.emplace_back("OFF", as_text ? TomlValue("OFF") : TomlValue(false));
            } else if (const auto* fraction = std::get_if<double>(&choice)) {
                std::string label;
                std::string text;
                if (spec.key == "RULE_SPAWN_PROTECTION_TIME") {
                    const auto seconds = static_cast<long long>(*fraction);
                    // This rule counts seconds, not a share: 3.0 is labelled "3 s" with the text
                    // "3", and 0 reads "OFF" in both.
                    label = *fraction == 0 ? "OFF" : std::to_string(seconds) + " s";
                    text = *fraction == 0 ? "OFF" : std::to_string(seconds);
                } else {
                    label = std::to_string(std::llround(*fraction * 100)) + "%";
                    text = label;
                }
                spec.choices.emplace_back(label, as_text ? TomlValue(text) : TomlValue(*fraction));
            } else {
                const auto number = std::get<std::int64_t>(choice);
                spec.choices.emplace_back(
                    std::to_string(number),
                    as_text ? TomlValue(std::to_string(number)) : TomlValue(number));
            }
        }
        if (!spec.choices.empty()) spec.kind = "enum";
    };
    std::vector<SectionSpec> specs;
    for (const auto& name : section_names()) {
        SectionSpec section;
        section.name = name;
        if (auto it = section_help_.find(name); it != section_help_.end()) {
            section.description = it->second;
        }
        const toml::table* table = find_table(tree_of(tree_), name);
        for (const auto& [key, node] : in_file_order(*table)) {
            if (is_sub_table(*node)) continue;
            KeySpec spec;
            spec.section = name;
            spec.key = key;
            const TomlValue value = to_value(*node);
            spec.kind = kind_of(value);
            if (auto it = key_help_.find({name, key}); it != key_help_.end()) {
                spec.description = it->second.description;
                spec.group = it->second.group;
            }
            // The search for a comment starts past the end of the value, so a '#' inside a string
            // is not taken for one.
            const std::size_t end = lines.offset(node->source().end);
            const std::size_t line_end = text_.find('\n', end);
            std::string_view rest = std::string_view(text_).substr(
                end, (line_end == std::string::npos ? text_.size() : line_end) - end);
            if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
                std::string_view comment = rest.substr(hash);
                while (!comment.empty() && comment.front() == '#') comment.remove_prefix(1);
                spec.inline_comment = std::string(text::strip(comment));
            }
            apply_choices(spec, value);
            section.keys.push_back(std::move(spec));
        }
        std::vector<std::pair<std::size_t, KeySpec>> examples;
        for (const auto& [id, help] : key_help_) {
            if (id.first != name || !help.optional || !help.example) continue;
            // An example is offered only while its key is absent, so setting it moves the key to
            // the first group and removing it brings the example back.
            if (table->get(id.second) != nullptr) continue;
            KeySpec spec;
            spec.section = name;
            spec.key = id.second;
            spec.kind = kind_of(*help.example);
            spec.description = help.description;
            spec.group = help.group;
            spec.optional = true;
            spec.example = help.example;
            apply_choices(spec, *help.example);
            examples.emplace_back(help.order, std::move(spec));
        }
        // The order number was counted while reading the text, so sorting by it puts the examples
        // back as they stood there.
        std::sort(examples.begin(), examples.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [order, spec] : examples) section.keys.push_back(std::move(spec));
        specs.push_back(std::move(section));
    }
    return specs;
}

// Writes to target, or else to the file the document belongs to. A failed check returns its result
// before any folder or file is touched; problems with the disk are thrown instead.
ValidationResult ConfigDocument::save(const std::optional<fs::path>& target,
                                      const std::optional<fs::path>& maps_dir) {
    const std::optional<fs::path> destination = target ? target : path_;
    if (!destination) throw std::invalid_argument("the document has no file to save to");
    const std::string text = text_;
    ValidationResult result = validate_text(text, maps_dir);
    if (!result.ok) return result;
    // A bare file name has no parent path, and create_directories needs a real folder, hence ".".
    const fs::path folder = destination->has_parent_path() ? destination->parent_path() : ".";
    fs::create_directories(folder);
    std::random_device random;
    char suffix[24];
    // Two 32-bit numbers give 16 hex digits, which fit the buffer with their end mark. The
    // temporary file lies in the destination's folder because a rename is atomic only within one
    // file system.
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    replace_file_atomically(*destination, text,
                            folder / (".config-" + std::string(suffix) + ".toml"), FileSync::data);
    original_text_ = text;
    // After saving under another name, the next save without a target goes to that new file.
    path_ = destination;
    return result;
}

// Makes the section's plain values equal to the defaults and returns the keys it changed or
// removed. Sub-tables are not touched, and a section missing on either side changes nothing.
std::vector<std::string> ConfigDocument::restore_section(std::string_view section,
                                                         const ConfigDocument& defaults) {
    std::vector<std::string> changed;
    const toml::table* mine = find_table(tree_of(tree_), section);
    const toml::table* theirs = find_table(tree_of(defaults.tree_), section);
    if (mine == nullptr || theirs == nullptr) return changed;
    // Names and values are copied out before the first edit, because each set or remove replaces
    // the tree that mine points into.
    std::vector<std::pair<std::string, TomlValue>> wanted;
    for (const auto& [key, node] : in_file_order(*theirs)) {
        if (!is_sub_table(*node)) wanted.emplace_back(key, to_value(*node));
    }
    std::vector<std::string> extra;
    for (const auto& [key, node] : in_file_order(*mine)) {
        if (is_sub_table(*node)) continue;
        const bool known = std::any_of(wanted.begin(), wanted.end(),
                                       [&](const auto& entry) { return entry.first == key; });
        if (!known) extra.push_back(key);
    }
    for (const auto& [key, value] : wanted) {
        const auto current = get(section, key);
        if (current && *current == value) continue;
        set(section, key, value);
        changed.push_back(key);
    }
    for (const auto& key : extra) {
        remove(section, key);
        changed.push_back(key);
    }
    return changed;
}

// ---- values ---------------------------------------------------------------------------------

std::string kind_of(const TomlValue& value) {
    if (value.is_boolean()) return "bool";
    if (value.is_number_integer()) return "int";
    if (value.is_number_float()) return "float";
    if (value.is_array()) return "list";
    if (value.is_object()) return "table";
    // Dates and times end up here too, since to_value has already made them text.
    return "str";
}

std::string format_toml_value(const TomlValue& value) {
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Must come before the integer test, which is true for unsigned numbers as well; a value above
    // the signed range would otherwise come out negative.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return float_text(value.get<double>());
    if (value.is_string()) return basic_string(value.get<std::string>());
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ", ";
            out += format_toml_value(value[i]);
        }
        return out + "]";
    }
    if (value.is_object()) {
        if (value.empty()) return "{}";
        std::string out = "{ ";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += key_text(key) + " = " + format_toml_value(item);
        }
        return out + " }";
    }
    // TOML has no null, so a null inside an array or object refuses the whole value.
    throw std::invalid_argument("a null value has no TOML form");
}

TomlValue parse_toml_value(std::string_view text) {
    const std::string_view trimmed = text::strip(text);
    const std::string error = "not a valid TOML value: '" + std::string(text) + "'";
    // A line feed is refused because the text is parsed as the right side of "v = "; a second line
    // could add keys of its own.
    if (trimmed.empty() || trimmed.find('\n') != std::string_view::npos) {
        throw std::invalid_argument(error);
    }
    try {
        const toml::table table = toml::parse("v = " + std::string(trimmed));
        if (table.size() != 1 || table.get("v") == nullptr) throw std::invalid_argument(error);
        return to_value(*table.get("v"));
    } catch (const toml::parse_error&) {
        throw std::invalid_argument(error);
    }
}

// Turns form input into a value of the kind the spec asks for, or throws std::invalid_argument
// with a message that names the setting.
TomlValue coerce(const KeySpec& spec, const TomlValue& raw) {
    const std::string name = spec.section + "." + spec.key;
    const std::string raw_text = raw.is_string() ? raw.get<std::string>() : raw.dump();
    if (spec.kind == "bool") {
        if (raw.is_string()) {
            // Any other word means false: " On " gives true and "maybe" gives false, without an
            // error.
            const std::string word = text::to_lower(text::strip(raw.get<std::string>()));
            return word == "1" || word == "true" || word == "yes" || word == "on";
        }
        if (raw.is_boolean()) return raw;
        if (raw.is_number()) return raw.get<double>() != 0;
        if (raw.is_null()) return false;
        return !raw.empty();
    }
    if (spec.kind == "int") {
        if (raw.is_number_integer()) return raw;
        static const std::regex integer(R"(^[+-]?[0-9]+$)");
        const std::string trimmed(text::strip(raw_text));
        if (std::regex_match(trimmed, integer)) {
            // A number that parse_int cannot take falls through to the same error as text that is
            // no number.
            if (auto number = text::parse_int(trimmed)) return *number;
        }
        throw std::invalid_argument(name + " must be a whole number");
    }
    if (spec.kind == "float") {
        // An integer is widened, so 5 is later written as "5.0" and the setting stays a float.
        if (raw.is_number()) return raw.get<double>();
        static const std::regex real(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
        const std::string trimmed(text::strip(raw_text));
        if (std::regex_match(trimmed, real)) return std::strtod(trimmed.c_str(), nullptr);
        throw std::invalid_argument(name + " must be a number");
    }
    if (spec.kind == "enum") {
        for (const auto& [label, value] : spec.choices) {
            // Either the label or the value itself is accepted, and the value is returned: the
            // label "50%" may give 0.5.
            if ((raw.is_string() && raw.get<std::string>() == label) || value == raw) return value;
        }
        throw std::invalid_argument(name + ": " + text::quoted(raw_text) +
                                    " is not one of the choices");
    }
    if (spec.kind == "list" || spec.kind == "table") {
        const TomlValue value = raw.is_string() ? parse_toml_value(raw.get<std::string>()) : raw;
        if (spec.kind == "list" && !value.is_array()) {
            throw std::invalid_argument(name + " must be an array like [\"a\", \"b\"]");
        }
        if (spec.kind == "table" && !value.is_object()) {
            throw std::invalid_argument(name + " must be an inline table like { a = 1 }");
        }
        return value;
    }
    // For the string kind, input that is not text is kept as its JSON form, so the number 5
    // becomes "5".
    return raw_text;
}

// ---- validation -----------------------------------------------------------------------------

ValidationResult validate_text(std::string_view text, const std::optional<fs::path>& maps_dir) {
    // Checks in stages, each ending the run on failure: syntax, a few ranges, the server's loader,
    // then the map file. ok and config are set only when all have passed, while warnings may be
    // filled even when the map check fails.
    ValidationResult result;
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        result.error = "TOML syntax error: " + std::string(error.description());
        return result;
    }
    std::vector<std::string> problems;
    // A missing section or key passes. A present value must be a TOML integer, so a port written
    // as "27015" in quotes is refused.
    auto check_port = [&](const char* section, const char* key, long long minimum) {
        const toml::node* table = root.get(section);
        if (table == nullptr || !table->is_table()) return;
        const toml::node* value = table->as_table()->get(key);
        if (value == nullptr) return;
        const auto* number = value->as_integer();
        if (number == nullptr || number->get() < minimum || number->get() > 65535) {
            problems.push_back(std::string(section) + "." + key +
                               " must be a UDP port number between " + std::to_string(minimum) +
                               " and 65535");
        }
    };
    check_port("server", "port", 1);
    check_port("steam", "query_port", 0);
    check_port("steam", "steam_port", 1);
    if (const toml::node* server = root.get("server"); server != nullptr && server->is_table()) {
        if (const toml::node* name = server->as_table()->get("name")) {
            const auto* value = name->as_string();
            if (value == nullptr || text::strip(value->get()).empty()) {
                problems.emplace_back("server.name cannot be empty");
            }
        }
        if (const toml::node* players = server->as_table()->get("max_players")) {
            const auto* value = players->as_integer();
            if (value == nullptr || value->get() < 1 || value->get() > 255) {
                problems.emplace_back("server.max_players must be between 1 and 255");
            }
        }
    }
    // The range checks report together, so several bad settings appear in one message.
    if (!problems.empty()) {
        result.error = text::join(problems, "; ");
        return result;
    }
    std::vector<std::string> captured;
    ServerConfig config;
    try {
        // The capture ends with this block, so its messages are copied to captured, which is
        // declared outside.
        ThreadWarningCapture capture;
        try {
            config = load_config_text(text, "config.toml");
        } catch (...) {
            captured = capture.messages();
            throw;
        }
        captured = capture.messages();
    } catch (const ValueError& error) {
        result.error = error.what();
        return result;
    } catch (const KeyError& error) {
        result.error = error.what();
        return result;
    } catch (const std::logic_error& error) {
        result.error = error.what();
        return result;
    } catch (const std::overflow_error& error) {
        result.error = error.what();
        return result;
    }
    for (const auto& message : captured) {
        // The loader's own messages about the login are dropped because the password check below
        // gives one in their place; repeated messages are kept once.
        if (message.find("/admin login") != std::string::npos) continue;
        if (std::find(result.warnings.begin(), result.warnings.end(), message) ==
            result.warnings.end()) {
            result.warnings.push_back(message);
        }
    }
    if (auto problem = admin_password_problem(config.admin_password)) {
        result.warnings.push_back("In-game /admin login stays disabled: " + *problem +
                                  " (needs a unique secret of 12+ characters).");
    }
    if (maps_dir && !config.default_map.empty()) {
        std::error_code ec;
        // With the error code, a folder that cannot be read does not throw but counts as a missing
        // map.
        if (!fs::exists(*maps_dir / (config.default_map + ".vxl"), ec)) {
            result.error = "game.default_map " + text::quoted(config.default_map) + " is not in " +
                           maps_dir->string();
            return result;
        }
    }
    result.ok = true;
    result.config = std::make_shared<const ServerConfig>(std::move(config));
    return result;
}

// The first candidate that is a regular file and loads wins. One that cannot be read or parsed is
// passed over, and nullopt means none was usable.
std::optional<ConfigDocument> load_defaults(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        try {
            return ConfigDocument::load(candidate);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

}  // namespace kelvarn::desktop
