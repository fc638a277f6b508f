#pragma once

// The steps every isolated host program (KelvarnMapCreator, KelvarnTutorial) shares around its
// own launcher: the process preparation, the command-line statuses, the application root,
// --version, --config and --check. Each launcher keeps only what is its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "server/base/runtime_paths.h"

namespace kelvarn {
struct CheckReport;
}

namespace kelvarn {
struct ServerConfig;
}

namespace kelvarn::hosts {

// Who the host is, as its messages name it.
struct HostIdentity {
    std::string_view program;         // the parser's program name, "KelvarnTutorial"
    std::string_view version_label;   // printed before the version, "Kelvarn Tutorial"
    std::string_view startup_failed;  // the prefix of every start-up failure
};

/// Prepares the process (as the server program's entry does) and parses `args` into `parser`;
/// an exit status when the run ends here: 0 after help, 2 after a usage error.
std::optional<int> parse_host_arguments(const HostIdentity& host, CLI::App& parser,
                                        const std::vector<std::string>& args);

/// The application root (the given one, else the running program's), with the file of
/// `config_file` selected; an exit status when the run ends here: --version printed (0, or 1
/// when VERSION cannot be read) or a start-up failure reported (1).
std::optional<int> locate_host(const HostIdentity& host,
                               const std::optional<RuntimePaths>& given_paths, bool version,
                               const std::optional<std::string>& config_file, RuntimePaths& paths);

/// Builds and prints a --check report; its status, or 1 when the report cannot be built (the
/// loader's message is printed instead).
int emit_host_check(const std::function<CheckReport()>& build);

/// The match rules both private hosts lock for `mode_code`: no score or time limit, rotation,
/// end screen, respawn wait, damage, balance or team collision; full map syncs without the
/// general entity reveal; a mutation journal of at least 65536 changes, so a joiner's catch-up
/// holds a large edit or lane restore; `port` when given.
void lock_host_match(ServerConfig& config, const std::string& mode_code, std::optional<int> port);

/// Runs `launcher` over the process's arguments; an error escaping it ends with status 1.
int run_host_main(int argc, char** argv,
                  const std::function<int(const std::vector<std::string>&)>& launcher);

}  // namespace kelvarn::hosts
