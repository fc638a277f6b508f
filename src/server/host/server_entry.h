#pragma once

// The outermost layer of the Kelvarn program: the command line and one complete server run.
// The Map Creator and tutorial hosts reuse add_port_option, select_config and run_server.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/base/runtime_paths.h"

namespace kelvarn {

struct ServerConfig;
struct CheckReport;
class Logger;

// What the command line of Kelvarn asked for.
struct CommandLine {
    bool version = false;
    bool check = false;
    std::optional<std::string> fleet;
    bool update = false;
    std::optional<std::string> config;
    std::optional<int> port;
    bool control_stdin = false;
    std::optional<std::string> status_file;
    bool steam_p2p = false;
    std::optional<std::string> steam_p2p_bridge;
    int steam_p2p_port = 168;
    bool steam_p2p_private = false;
};

// What every program of this server does before it reads anything: standard streams held and
// the retail constants prepared from `args`, so a worker child started again from the same
// executable finds the same table.
void prepare_process_entry(const std::vector<std::string>& args);

// The parser of Kelvarn's options, writing into `into`, which must outlive it.
std::unique_ptr<CLI::App> build_parser(CommandLine& into);

// A UDP port 1 to 65535; throws ValueError with the message the parser shows.
int parse_port(const std::string& text);

// The `--port` option of every program, parsed by parse_port into `port`.
CLI::Option* add_port_option(CLI::App& app, std::optional<int>& port, const std::string& help);

// `paths` with the configuration file replaced by `config_file`, after checking that the file
// exists and parses as TOML. Throws ValueError with the text the entry prints.
RuntimePaths select_config(const RuntimePaths& paths,
                           const std::optional<std::filesystem::path>& config_file);

// Writes every line of a release-check report to standard output when it passed, else to
// standard error; the report's exit status.
int emit_check_report(const CheckReport& report);

// Starts the background update notice unless the version cannot be read.
void start_update_notice(const ServerConfig& config, const RuntimePaths& paths, const Logger& log);

// The --update command: configuration and version first, then the staged update; 0 or 1.
int run_update_command(const RuntimePaths& paths);

// Sets `port` when one was given.
ServerConfig& apply_port_override(ServerConfig& config, std::optional<int> port);

// The port override, then the Steam relay fields that only the command line sets.
ServerConfig& apply_network_options(ServerConfig& config, const CommandLine& args);

// A change to the loaded configuration (paths already anchored). It may change the given
// record in place and return nothing, or return a replacement.
using ConfigTransform = std::function<std::optional<ServerConfig>(ServerConfig&)>;

inline constexpr const char* DEFAULT_BANNER = "Kelvarn Server - Protocol 1.0 Tinkerhold";

// One server run from loading the configuration to closing the log; 0 or 1.
int run_server(const RuntimePaths& paths, const ConfigTransform& transform = {},
               const std::string& banner = DEFAULT_BANNER, bool control_stdin = false,
               const std::optional<std::filesystem::path>& status_file = {});

// The whole command line of Kelvarn (without the program name); returns the exit status.
int run(const std::vector<std::string>& args, const std::optional<RuntimePaths>& paths = {});

}  // namespace kelvarn
