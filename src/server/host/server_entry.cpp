/*
 * Turns a command line into one action and an exit status: print the version, launch a fleet, run
 * the release check, stage an update, or run the server. run prepares the process, parses the
 * options, finds the paths and then tests the actions in that order, so the plain server run is
 * what remains. run_server loads the configuration first, because logging is set up from it, then
 * applies the caller's transform, opens the log and the fault handler, and blocks in serve.
 * Problems before logging exists go to standard error; later ones go mainly to the log. Usage
 * errors give 2, and other failures reported here give 1.
 */
#include "server/host/server_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>

#include "server/base/fault_handler.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "server/host/config_file.h"
#include "server/host/config_loader.h"
#include "server/host/fleet.h"
#include "server/host/release_check.h"
#include "server/host/server_run.h"
#include "server/host/update.h"
#include "shared/errors.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

constexpr const char* FLEET_COMBINATION =
    "Server startup failed: --fleet cannot be combined with --config, --port, --control-stdin, "
    "or Steam relay hosting options";

// Expands the user's home, anchors the path at the current working folder and folds dots by text
// alone, so links are not resolved and the file need not exist. From /srv/app, "../run/./s.json"
// becomes /srv/run/s.json.
std::string absolute_text(const std::string& path) {
    return fs::absolute(expand_user(path)).lexically_normal().string();
}

LoggingSettings logging_settings(const ServerConfig& config) {
    LoggingSettings settings;
    settings.log_level = config.log_level;
    settings.log_console = config.log_console;
    settings.log_file = config.log_file;
    settings.log_max_bytes = config.log_max_bytes;
    settings.log_backup_count = config.log_backup_count;
    settings.log_queue_capacity = config.log_queue_capacity;
    return settings;
}

// A launcher may start us with a standard stream closed. The next file opened (the log, the
// status file) would then take that descriptor, and the control channel would read a file as
// its input, so each closed one is held by /dev/null instead: a closed input reads as its end.
void hold_standard_descriptors() {
    // Goes upward because open() returns the lowest free descriptor: with 0 held and 1 closed, the
    // open lands on 1 by itself. The dup2 branch covers a descriptor that landed elsewhere.
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the descriptor is closed; any other outcome leaves it alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

// The range is tested before the value is narrowed to int. "abc" gives the first message and
// "70000" the second; 1 and 65535 are both accepted.
int parse_port(const std::string& text) {
    auto value = text::parse_int(text);
    if (!value) throw ValueError("port must be an integer");
    if (*value < 1 || *value > 65535) throw ValueError("port must be between 1 and 65535");
    return static_cast<int>(*value);
}

// The text is parsed twice. CLI11 runs the check first, which turns a ValueError into the error
// string the parser reports, and an empty string means accepted; the callback then stores a value
// known to parse. The callback keeps a reference to `port`, so that variable must outlive the
// parser.
CLI::Option* add_port_option(CLI::App& app, std::optional<int>& port, const std::string& help) {
    return app
        .add_option_function<std::string>(
            "--port", [&port](const std::string& text) { port = parse_port(text); }, help)
        ->check(
            [](const std::string& text) -> std::string {
                try {
                    parse_port(text);
                    return {};
                } catch (const ValueError& e) {
                    return e.what();
                }
            },
            "PORT");
}

std::unique_ptr<CLI::App> build_parser(CommandLine& into) {
    auto app = std::make_unique<CLI::App>("Cinderfall: Tinkerhold dedicated server", "Kelvarn");
    auto* version =
        app->add_flag("--version", into.version, "print the packaged server version and exit");
    auto* check = app->add_flag("--check", into.check,
                                "validate configuration, assets, native modules, and worker spawn");
    auto* fleet = app->add_option("--fleet", into.fleet,
                                  "launch all enabled [[instances]] from a fleet TOML manifest")
                      ->type_name("MANIFEST");
    auto* update = app->add_flag("--update", into.update,
                                 "download, verify and stage the newest server from the update "
                                 "manifest; never replaces files of this installation");
    // The four actions rule each other out. "--check --update", for example, becomes a parse
    // error, which run answers with status 2. An action added later belongs in this list too.
    const std::vector<CLI::Option*> exclusive{version, check, fleet, update};
    for (auto* a : exclusive) {
        for (auto* b : exclusive) {
            if (a != b) a->excludes(b);
        }
    }
    app->add_option("--config", into.config,
                    "load a TOML file for this process without changing config.toml")
        ->type_name("CONFIG");
    add_port_option(*app, into.port, "override the selected TOML file's UDP port for this process")
        ->type_name("PORT");
    app->add_flag("--control-stdin", into.control_stdin,
                  "stop cleanly when redirected stdin receives 'shutdown' or EOF; intended for an "
                  "embedding launcher");
    app->add_option("--status-file", into.status_file,
                    "write a small JSON status snapshot (state, players, map, mode) about once "
                    "per second; intended for a supervising launcher")
        ->type_name("PATH");
    app->add_flag("--steam-p2p", into.steam_p2p,
                  "publish this server for patched retail clients over Steam relays");
    app->add_option("--steam-p2p-bridge", into.steam_p2p_bridge,
                    "path to the portable vrn-retail-relay.exe helper")
        ->type_name("PATH");
    // default_str only sets the default shown in the help. The value used when the option is
    // absent comes from CommandLine::steam_p2p_port, so the two must be changed together. Both
    // ends of the range, 0 and 999, are accepted.
    app->add_option("--steam-p2p-port", into.steam_p2p_port,
                    "Steam virtual port (default 168; unique per hosting account)")
        ->type_name("0..999")
        ->default_str("168")
        ->check(CLI::Range(0, 999));
    app->add_flag("--steam-p2p-private", into.steam_p2p_private,
                  "validation only: keep the advertisement out of the public retail browser");
    return app;
}

RuntimePaths select_config(const RuntimePaths& paths, const std::optional<fs::path>& config_file) {
    // Without an explicit file nothing is checked here; the default configuration is first read by
    // load_config.
    if (!config_file) return paths;
    RuntimePaths selected = paths.with_config(*config_file);
    const std::string shown = selected.config.string();
    std::error_code ec;
    // The overload with an error code does not throw. A path that cannot be examined gives false
    // and is reported as missing.
    if (!fs::exists(selected.config, ec)) {
        throw ValueError("configuration file does not exist: " + shown);
    }
    // A TOML document's root is always a table, so reading and parsing is the whole check.
    (void)parse_config_file(selected.config, "cannot parse configuration file " + shown + ": ");
    return selected;
}

void prepare_process_entry(const std::vector<std::string>& args) {
    hold_standard_descriptors();
    // The retail constants are built before anything reads them; the hidden override mode looks
    // for its two words among these very arguments.
    retail::prepare_retail_constants(args);
    (void)retail::retail_constants();
}

// Runs at most one action and returns its status. `given_paths` lets a caller supply the folders;
// otherwise they are discovered after parsing, so help and usage errors do not depend on finding
// an installation.
int run(const std::vector<std::string>& args, const std::optional<RuntimePaths>& given_paths) {
    prepare_process_entry(args);

    CommandLine cli;
    auto parser = build_parser(cli);
    try {
        // CLI11 consumes a vector from its back.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        parser->parse(std::move(reversed));
    } catch (const CLI::CallForHelp& e) {
        // The help requests derive from ParseError in CLI11, so their handlers must stay above the
        // general one; below it, --help would end with status 2.
        parser->exit(e);
        return 0;
    } catch (const CLI::CallForAllHelp& e) {
        parser->exit(e);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "Usage: Kelvarn [OPTIONS]\n";
        parser->exit(e, std::cout, std::cerr);
        // A fixed usage status is returned in place of CLI11's own per-error code.
        return 2;
    }

    RuntimePaths paths;
    try {
        paths = given_paths ? *given_paths : RuntimePaths::discover();
    } catch (const std::exception& e) {
        std::cerr << "Server startup failed: " << e.what() << "\n";
        return 1;
    }

    // Answered before any configuration is read, so the version can be printed even when
    // config.toml is broken.
    if (cli.version) {
        try {
            const std::string version = read_version(paths.root);
            std::cout << "Kelvarn " << version << std::endl;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }

    if (cli.fleet) {
        // Checked here rather than through the parser's exclusions, which lets the combination
        // have its own message. It is still a usage error and gives 2.
        if (cli.config || cli.port || cli.control_stdin || cli.status_file || cli.steam_p2p ||
            cli.steam_p2p_bridge || cli.steam_p2p_private) {
            std::cerr << FLEET_COMBINATION << "\n";
            return 2;
        }
        try {
            return run_fleet(fs::path(*cli.fleet), paths.root);
        } catch (const std::exception& e) {
            std::cerr << "Fleet startup failed: " << e.what() << "\n";
            return 1;
        }
    }

    if (cli.check) {
        // The report's own "config.toml" line judges the selected file, so a missing or broken
        // one is a FAIL line there rather than a start-up error without a report.
        if (cli.config) paths = paths.with_config(fs::path(*cli.config));
        try {
            return emit_check_report(run_release_check(paths));
        } catch (const std::exception& e) {
            // A configuration value the loader refuses: no report, the loader's message.
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    try {
        paths =
            select_config(paths, cli.config ? std::optional<fs::path>(*cli.config) : std::nullopt);
    } catch (const ValueError& e) {
        std::cerr << "Server startup failed: " << e.what() << "\n";
        return 1;
    }
    // Comes after select_config so that --config also decides which file supplies the update
    // manifest address.
    if (cli.update) return run_update_command(paths);

    std::optional<fs::path> status_file;
    // Made absolute before the run starts, so a later change of the working folder cannot move the
    // file.
    if (cli.status_file) status_file = fs::path(absolute_text(*cli.status_file));
    return run_server(
        paths,
        [cli](ServerConfig& config) -> std::optional<ServerConfig> {
            // Works on a captured copy of the command line and edits the record in place, hence
            // the empty return: there is no replacement to move in.
            apply_network_options(config, cli);
            return std::nullopt;
        },
        DEFAULT_BANNER, cli.control_stdin, status_file);
}

int emit_check_report(const CheckReport& report) {
    // The whole report goes to one stream. A report without items counts as failed, so it prints
    // nothing and still gives status 1.
    std::ostream& out = report.ok() ? std::cout : std::cerr;
    for (const auto& line : report.lines()) out << line << "\n";
    out.flush();
    return report.exit_code();
}

void start_update_notice(const ServerConfig& config, const RuntimePaths& paths, const Logger& log) {
    std::string version;
    try {
        version = read_version(paths.root);
    } catch (const std::exception&) {
        // The notice is optional, so an unreadable version skips it silently and the server start
        // goes on.
        return;
    }
    update::start_background_check(config, version, log);
}

int run_update_command(const RuntimePaths& paths) {
    ServerConfig config;
    std::string version;
    try {
        // Everything the update needs is read up front; a bad configuration or version ends the
        // command before run_update is called.
        config = load_config(paths.config);
        apply_runtime_paths(config, paths);
        version = read_version(paths.root);
    } catch (const std::exception& e) {
        std::cerr << "Update failed: " << e.what() << "\n";
        return 1;
    }
    try {
        return update::run_update(paths.root, version, config.update_manifest_url);
    } catch (const update::Interrupted&) {
        // Ends the process as the interrupt would have, now that the partial file is gone.
        std::signal(SIGINT, SIG_DFL);
        // With the default action restored, the signal ends the process, and the parent sees a
        // death by SIGINT. The return of 130, which is 128 plus signal number 2, is reached only
        // if raise comes back.
        std::raise(SIGINT);
        return 130;
    }
}

ServerConfig& apply_port_override(ServerConfig& config, std::optional<int> port) {
    if (port) config.port = *port;
    return config;
}

ServerConfig& apply_network_options(ServerConfig& config, const CommandLine& args) {
    apply_port_override(config, args.port);
    // Unlike the port, which keeps the file's value when no --port was given, the Steam fields are
    // overwritten every time. A run without --steam-p2p therefore ends up with it off, whatever
    // the record held before.
    config.steam_p2p_enabled = args.steam_p2p;
    config.steam_p2p_bridge =
        args.steam_p2p_bridge ? std::optional<std::string>(absolute_text(*args.steam_p2p_bridge))
                              : std::nullopt;
    config.steam_p2p_port = args.steam_p2p_port;
    config.steam_p2p_private = args.steam_p2p_private;
    return config;
}

int run_server(const RuntimePaths& paths, const ConfigTransform& transform,
               const std::string& banner, bool control_stdin,
               const std::optional<fs::path>& status_file) {
    ServerConfig config;
    try {
        config = load_config(paths.config);
        apply_runtime_paths(config, paths);
    } catch (const std::exception& e) {
        // Logging is configured from this file, so the refusal goes to standard error.
        std::cerr << e.what() << "\n";
        return 1;
    }
    // An empty std::function tests false, so callers that use the default argument skip this step.
    // A returned record replaces the loaded one whole; no return value means the changes were made
    // in place.
    if (transform) {
        try {
            if (auto replacement = transform(config)) config = std::move(*replacement);
        } catch (const std::exception& e) {
            // A host's refusal of the loaded configuration; logging is not configured yet either.
            std::cerr << e.what() << "\n";
            return 1;
        }
    }

    // Held in an optional because it is created inside the try block but must live until the very
    // end: serve gets a pointer to it and the last lines read and stop it.
    std::optional<LoggingRuntime> logging;
    try {
        fs::create_directories(paths.logs);
        logging.emplace(configure_logging(logging_settings(config), paths.logs));
    } catch (const std::exception& e) {
        std::cerr << "Server startup failed: " << e.what() << "\n";
        return 1;
    }
    const Logger log = get_logger("Kelvarn");
    for (const auto& applied : retail::retail_constants().applied_overrides()) {
        log.info("Retail constant override: %s = %s (default %s)", applied.name, applied.value_text,
                 applied.default_text);
    }
    // A refused password is only a warning. The server still starts.
    if (auto problem = admin_password_problem(config.admin_password)) {
        const std::string rule(72, '!');
        log.warning("%s\n%s\n%s\n%s", rule, "In-game /admin login is DISABLED: " + *problem + ".",
                    "Set [admin] password in config.toml to a unique secret of 12+ characters "
                    "(the desktop host's Generate button makes one).",
                    rule);
    }

    // Assumes failure. Only a normal return from serve sets 0, so a fault handler that cannot be
    // installed skips the run, falls through to the logging shutdown and gives 1.
    int status = 1;
    bool fault_log_open = false;
    try {
        install_fault_handler(fault_log_path(paths.logs, config.log_file));
        fault_log_open = true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    if (fault_log_open) {
        const std::string rule(50, '=');
        log.info("%s", rule);
        log.info("%s", banner);
        log.info("%s", rule);
        log.info("Application root: %s", paths.root.string());
        log.info("Log level set to: %s", text::to_upper(config.log_level));
        // Left out when the server is driven through standard input.
        if (!control_stdin) start_update_notice(config, paths, log);
        try {
            // Parity captures go to `logs` below the working folder, not the root's logs.
            serve(config, &*logging, control_stdin, status_file);
            remove_fault_handler();
            log.info("Server stopped.");
            status = 0;
        } catch (const std::exception& e) {
            log.exception(e, "Server startup/runtime failed");
            // The handler is removed on this path as well, so both ways out of serve leave it
            // uninstalled before logging stops.
            remove_fault_handler();
        }
    }
    // The drop count is read before stop(), and stop() follows the last log call so that this line
    // is still accepted.
    log.info("Logging shutdown: dropped_records=%d", logging->dropped_records());
    logging->stop();
    return status;
}

}  // namespace kelvarn
