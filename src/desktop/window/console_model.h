#pragma once

// What the Console tab decides without widgets: the quick-command palette, command validation
// and the bounded ring of classified lines. Window thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/logic/log_parsing.h"

namespace kelvarn::desktop {

inline constexpr std::size_t MAX_LOG_LINES = 6000;

// One field of a status snapshot, or `fallback` when it is missing or of another type: the
// file comes from another process and may be damaged.
template <typename T>
T json_field(const nlohmann::json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return found->is_boolean() ? found->get<bool>() : fallback;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return found->is_number() ? found->get<T>() : fallback;
    } else {
        return found->is_string() ? found->get<std::string>() : fallback;
    }
}

struct PaletteEntry {
    std::string label;
    std::string templ;
    std::vector<std::string> fields;
    std::string help;
    std::string category;

    // The first word of the template.
    std::string command() const;
};

const std::vector<PaletteEntry>& PALETTE();
// The chat-command aliases the console channel resolves before its allow-list.
const std::vector<std::string>& CONSOLE_ALIASES();

std::string fill(const PaletteEntry& entry, const std::map<std::string, std::string>& values);
// The problem text, or none when the console channel would accept the command.
std::optional<std::string> validate_command(std::string_view text);
// The text with surrounding white space and every leading "/" removed.
std::string strip_command(std::string_view text);

// The values the parameter dialog offers for one field.
std::vector<std::string> suggestions(const PaletteEntry& entry, std::string_view field,
                                     const nlohmann::json& status,
                                     const std::filesystem::path& maps_dir);

// The lines the Console tab holds: at most MAX_LOG_LINES, oldest dropped first.
class ConsoleLog {
  public:
    explicit ConsoleLog(std::size_t capacity = MAX_LOG_LINES) : capacity_(capacity) {}

    // Classifies one server output line; an operator command's echo becomes "COMMAND".
    LogLine classify(std::string_view raw);
    // A window notice, stamped with the local time.
    static LogLine local(std::string_view text, std::string_view level = "INFO");
    // Adds the line; the line that left the full ring, if any.
    std::optional<LogLine> add(LogLine line);
    void clear() { lines_.clear(); }

    const std::deque<LogLine>& lines() const { return lines_; }
    const std::string& last_level() const { return last_level_; }

    // The console filter: a "COMMAND" line is judged as "WARNING".
    static bool shown(const LogLine& line, std::string_view min_level, std::string_view search);

  private:
    std::size_t capacity_;
    std::deque<LogLine> lines_;
    std::string last_level_ = "INFO";
};

}  // namespace kelvarn::desktop
