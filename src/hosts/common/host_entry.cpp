/*
 * Carries a host launcher through start-up, turning each outcome into an exit status. Parsing and
 * locating return an optional status: a value means the run ends with it, an empty one means go on
 * to the next step. A launcher parses first, then locates its root and config, then may emit a
 * check, all inside run_host_main, which catches exceptions that escape. The match rules are
 * locked separately, on a config the caller passes in.
 */
#include "hosts/common/host_entry.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "server/base/server_config.h"
#include "server/bots/runtime/worker_process.h"
#include "server/host/release_check.h"
#include "server/host/server_entry.h"
#include "shared/errors.h"

namespace kelvarn::hosts {
namespace fs = std::filesystem;

std::optional<int> parse_host_arguments(const HostIdentity& host, CLI::App& parser,
                                        const std::vector<std::string>& args) {
    prepare_process_entry(args);
    try {
        // CLI11 consumes a vector from its back.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        parser.parse(std::move(reversed));
    } catch (const CLI::CallForHelp& e) {
        // Both help exceptions derive from ParseError, so they must be caught before it, or asking
        // for help would end as a usage error.
        parser.exit(e);
        return 0;
    } catch (const CLI::CallForAllHelp& e) {
        parser.exit(e);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "Usage: " << host.program << " [OPTIONS]\n";
        // The status that exit returns is dropped, so parse errors end with 2 whatever their kind.
        parser.exit(e, std::cout, std::cerr);
        return 2;
    }
    return std::nullopt;
}

std::optional<int> locate_host(const HostIdentity& host,
                               const std::optional<RuntimePaths>& given_paths, bool version,
                               const std::optional<std::string>& config_file, RuntimePaths& paths) {
    try {
        paths = given_paths ? *given_paths : RuntimePaths::discover();
    } catch (const std::exception& e) {
        std::cerr << host.startup_failed << e.what() << "\n";
        return 1;
    }
    // Answered before the config is selected, so a bad --config does not stop --version.
    if (version) {
        try {
            std::cout << host.version_label << " " << read_version(paths.root) << std::endl;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    try {
        // A ValueError is reported here; another exception passes up to the caller.
        paths = select_config(paths,
                              config_file ? std::optional<fs::path>(*config_file) : std::nullopt);
    } catch (const ValueError& e) {
        std::cerr << host.startup_failed << e.what() << "\n";
        return 1;
    }
    return std::nullopt;
}

int emit_host_check(const std::function<CheckReport()>& build) {
    try {
        return emit_check_report(build());
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

int run_host_main(int argc, char** argv,
                  const std::function<int(const std::vector<std::string>&)>& launcher) {
    // These hosts run bots too: a worker child started from them is recognised first.
    if (const auto worker = bots::run_worker_child_if_requested(argc, argv)) return *worker;
    try {
        return launcher(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    } catch (...) {
        // Anything else thrown would otherwise reach terminate and end with an abort.
        std::cerr << "Unexpected error that is not a standard exception\n";
        return 1;
    }
}

void lock_host_match(ServerConfig& config, const std::string& mode_code, std::optional<int> port) {
    if (port) config.port = *port;
    config.score_limit = 0;
    config.match_length_minutes.reset();
    // Clearing first leaves this mode's zero limits as the only entry, whatever the config held
    // for it or for other modes.
    config.mode_settings.clear();
    config.mode_settings[mode_code] = ConfigTable{{"score_limit", ConfigValue(std::int64_t{0})},
                                                  {"time_limit", ConfigValue(0.0)}};
    config.map_rotation.clear();
    config.end_screen_seconds = 0.0;
    config.respawn_time = 0.0;
    config.friendly_fire = false;
    config.fall_damage = false;
    config.water_damage = false;
    config.auto_balance = false;
    config.same_team_collision = false;
    config.map_sync_mode = "full";
    config.entities_wire_ready = false;
    // Raises a smaller limit but keeps a larger one: 1000 becomes 65536, 100000 stays.
    config.max_map_mutation_journal =
        std::max<std::int64_t>(config.max_map_mutation_journal, 65536);
}

}  // namespace kelvarn::hosts
