#pragma once

// The operator's config.toml held in memory as its own text: toml++ reads it, and only the
// bytes of a value that changes are rewritten, so comments, blank lines, key order and every
// untouched value stay byte for byte. Window thread; a save may run on a worker while the
// window leaves the document alone.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/server_config.h"

namespace kelvarn::desktop {

// A plain TOML value: boolean, integer, floating number, string, array or table (dates and
// times as their text).
using TomlValue = nlohmann::ordered_json;

inline constexpr std::string_view RESTART_NOTE = "Applies the next time the server starts.";

struct KeySpec {
    std::string section;
    std::string key;
    std::string kind;  // bool, int, float, str, list, table, enum
    std::string description;
    std::string group;
    std::string inline_comment;
    std::vector<std::pair<std::string, TomlValue>> choices;
    bool optional = false;
    std::optional<TomlValue> example;

    std::string help_text() const;
};

struct SectionSpec {
    std::string name;
    std::string description;
    std::vector<KeySpec> keys;

    std::string title() const;
};

struct ValidationResult {
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    std::shared_ptr<const ServerConfig> config;
};

// (section, key) to the string choices offered for it.
using EnumTable = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
const EnumTable& STATIC_ENUMS();

class ConfigDocument {
  public:
    // Parses `text`; a TOML syntax error propagates as toml::parse_error's message in a
    // std::runtime_error.
    explicit ConfigDocument(std::string text, std::optional<std::filesystem::path> path = {});
    // Reads the file; a missing or unreadable file or a syntax error throws std::runtime_error.
    static ConfigDocument load(const std::filesystem::path& path);

    const std::optional<std::filesystem::path>& path() const { return path_; }
    const std::string& text() const { return text_; }
    const std::string& original_text() const { return original_text_; }
    bool dirty() const { return text_ != original_text_; }

    bool has(std::string_view section, std::string_view key) const;
    std::optional<TomlValue> get(std::string_view section, std::string_view key) const;
    TomlValue get(std::string_view section, std::string_view key, TomlValue fallback) const;
    // Leaves an equal value of the same type alone; otherwise rewrites only that value (a new
    // key goes at the end of its table, a new table at the end of the document).
    void set(std::string_view section, std::string_view key, const TomlValue& value);
    void remove(std::string_view section, std::string_view key);

    std::vector<std::string> section_names() const;
    std::vector<SectionSpec> describe(const EnumTable& extra_enums = {}) const;

    // Validates the current text with the server's own loader and, when it passes, replaces the
    // target (the given path or the document's own) atomically; nothing is written otherwise.
    ValidationResult save(const std::optional<std::filesystem::path>& target = {},
                          const std::optional<std::filesystem::path>& maps_dir = {});

    // Records `saved_text` as what the file at `target` now holds (a save made from a copy of
    // this document), so later edits are measured against it.
    void mark_saved(std::string saved_text, std::filesystem::path target) {
        original_text_ = std::move(saved_text);
        path_ = std::move(target);
    }

    // Resets one section to the values of `defaults`; the keys changed.
    std::vector<std::string> restore_section(std::string_view section,
                                             const ConfigDocument& defaults);

  private:
    struct Help {
        std::string description;
        std::string group;
        bool optional = false;
        std::optional<TomlValue> example;
        std::size_t order = 0;
    };
    void reparse();
    void gather_help();

    std::optional<std::filesystem::path> path_;
    std::string original_text_;
    std::string text_;
    std::shared_ptr<void> tree_;  // the parsed toml::table of text_
    std::map<std::string, std::string> section_help_;
    std::map<std::pair<std::string, std::string>, Help> key_help_;
};

// "bool", "int", "float", "str", "list" or "table".
std::string kind_of(const TomlValue& value);
// The TOML text of one value as the editor writes it right of "=".
std::string format_toml_value(const TomlValue& value);
// One value from its TOML text; throws std::invalid_argument("not a valid TOML value: '...'").
TomlValue parse_toml_value(std::string_view text);
// Widget input to a typed value for `spec`; throws std::invalid_argument with the text shown to
// the operator.
TomlValue coerce(const KeySpec& spec, const TomlValue& raw);

// Checks a configuration text without writing anything: TOML syntax, the early port, name and
// player checks, then the server's own loader from memory (its warnings captured on this thread
// only), and the default map when a maps folder is given.
ValidationResult validate_text(std::string_view text,
                               const std::optional<std::filesystem::path>& maps_dir = {});

// The first candidate that loads, or none.
std::optional<ConfigDocument> load_defaults(const std::vector<std::filesystem::path>& candidates);

}  // namespace kelvarn::desktop
