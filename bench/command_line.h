#pragma once

// The load tools' command-line parse: help and parse errors end the program with CLI11's own
// output, a parse error with status 2.

#include <CLI/CLI.hpp>

#include <optional>

namespace kelvarn::bench {

/// Parses `argv` into `app`; the exit status when the program should end here, none otherwise.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return 2;
    }
    return std::nullopt;
}

}  // namespace kelvarn::bench
