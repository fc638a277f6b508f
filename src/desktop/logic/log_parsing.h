#pragma once

// Classifies the server child's output lines and learns the few facts the window acts on.
// Window thread.

#include <array>
#include <string>
#include <string_view>

namespace kelvarn::desktop {

inline constexpr std::array<std::string_view, 5> LEVELS{"DEBUG", "INFO", "WARNING", "ERROR",
                                                        "CRITICAL"};

struct LogLine {
    std::string text;
    std::string level;
    std::string logger;  // empty for a line that is no log record
    std::string message;
    std::string time;  // empty for a line that is no log record
};

// One output line; `previous_level` is the level of the last line that was not "OUTPUT".
LogLine parse(std::string_view text, std::string_view previous_level = "INFO");

// The position of `level` in LEVELS; any other word ranks like INFO.
int level_rank(std::string_view level);

// Whether a console filter shows the line.
bool matches(const LogLine& line, std::string_view min_level = "DEBUG",
             std::string_view search = "");

// What the output has told about the current server child.
struct SessionEvents {
    bool started = false;
    std::string steam_lobby;
    long long steam_virtual_port = 0;
    bool port_in_use = false;

    // Takes the facts from one parsed line. The start and the relay lobby count only from
    // records of the loggers that write them whose message begins with the known text, so
    // nothing a player types can fake them.
    void feed(const LogLine& line);
};

}  // namespace kelvarn::desktop
