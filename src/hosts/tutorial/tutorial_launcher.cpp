/*
 * Starts the server as a training-level host, but only after the map file has passed a digest
 * check. The run function parses the command line, locates the runtime paths, hashes the map,
 * registers the mode and then calls the server's start-up with a callback that overwrites the
 * loaded configuration in memory. A failed map check ends with status 1 before the mode is
 * registered or the server starts. The --check path goes through the same two digest functions,
 * but turns a failure into a report item.
 */
#include "hosts/tutorial/tutorial_launcher.h"

#include <openssl/evp.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>

#include "hosts/common/host_entry.h"
#include "hosts/tutorial/tutorial_mode.h"
#include "modes/mode_registry.h"
#include "server/base/server_config.h"
#include "server/host/config_file.h"
#include "server/host/config_loader.h"
#include "server/host/release_check.h"
#include "server/host/server_entry.h"
#include "shared/errors.h"
#include "shared/text.h"

namespace kelvarn::tutorial {
namespace fs = std::filesystem;

namespace {

constexpr const char* STARTUP_FAILED = "Tutorial startup failed: ";
const hosts::HostIdentity TUTORIAL_HOST{TUTORIAL_PROGRAM, "Kelvarn Tutorial", STARTUP_FAILED};

std::unique_ptr<BaseMode> make_tutorial_mode(KelvarnServer& server) {
    return std::make_unique<TutorialMode>(server);
}

const modes::ModeClass TUTORIAL_MODE_CLASS{"TutorialMode", &make_tutorial_mode};

// Accepts lower-case digits only, so the caller must lower the text first, as
// expected_training_digest does; "AB" followed by 62 zeros is refused here.
bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Lower-case hex SHA-256 of the whole file, read in slices.
std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The smart pointer frees the context on each of the throws below as well as on the normal
    // return.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::array<char, 65536> buffer{};
    // The last read usually comes up short and ends the loop, yet its bytes still count, which is
    // why gcount is used and not the buffer size. A file of 70000 bytes is hashed as 65536 and
    // then 4464.
    while (in) {
        in.read(buffer.data(), buffer.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }
    // The loop also ends on a device error. Without this test the digest of a partly read file
    // would be returned as if it covered the whole.
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // High half first, so byte 0xA7 becomes "a7" and the 32 bytes of SHA-256 become 64 characters,
    // the length is_digest asks for.
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

std::unique_ptr<CLI::App> build_parser(TutorialArgs& into) {
    auto app = std::make_unique<CLI::App>("Reconstructed Cinderfall training-level server",
                                          TUTORIAL_PROGRAM);
    auto* version = app->add_flag("--version", into.version,
                                  "print the packaged tutorial/server version and exit");
    auto* check = app->add_flag("--check", into.check,
                                "validate the release plus the byte-exact Training.vxl asset");
    // The two flags end the run in different ways, so giving both is a parse error.
    version->excludes(check);
    check->excludes(version);
    app->add_option("--config", into.config,
                    "load a TOML file for this process without changing config.toml");
    add_port_option(*app, into.port, "override config.toml's UDP port for this tutorial process");
    app->add_flag("--control-stdin", into.control_stdin,
                  "stop cleanly on parent stdin 'shutdown' or EOF");
    return app;
}

// A missing file, a missing table and a missing key each fall back to the built-in digest. A key
// that is present but unusable is an error instead, so a typing mistake is not silently replaced
// by the default.
std::string expected_training_digest(const RuntimePaths& paths) {
    std::error_code ec;
    if (!fs::exists(paths.config, ec)) return TRAINING_MAP_SHA256;
    const toml::table document = parse_config_file(
        paths.config, "cannot read tutorial settings from " + paths.config.string() + ": ");
    const toml::node* section = document.get("tutorial");
    if (section == nullptr) return TRAINING_MAP_SHA256;
    if (!section->is_table()) throw ValueError("config.toml [tutorial] must be a TOML table");
    const toml::node* value = section->as_table()->get("training_map_sha256");
    if (value == nullptr) return TRAINING_MAP_SHA256;
    const auto* text = value->as_string();
    // Surrounding blanks and upper case are tolerated in the setting. A value that is not a string
    // ends in the same ValueError as malformed digits.
    const std::string digest = text != nullptr ? text::to_lower(text::strip(text->get())) : "";
    if (!is_digest(digest)) {
        throw ValueError("tutorial.training_map_sha256 must be 64 hexadecimal digits");
    }
    return digest;
}

std::string inspect_training_map(const RuntimePaths& paths, const std::string& expected) {
    const fs::path path = paths.maps / TRAINING_MAP_NAME;
    std::error_code ec;
    // With the error code overload a folder of that name, or a path that cannot be queried, is
    // reported as missing and does not raise a filesystem exception.
    if (!fs::is_regular_file(path, ec)) {
        throw std::runtime_error("missing tutorial map: " + path.string());
    }
    const std::string digest = file_sha256(path);
    // This is a plain text comparison and file_sha256 yields lower case, so `expected` must be
    // lower case too.
    if (digest != expected) {
        throw ValueError("unexpected Training.vxl SHA-256 " + digest + "; expected " + expected);
    }
    return std::string(TRAINING_MAP_NAME) + " sha256=" + digest;
}

ServerConfig& configure_tutorial_runtime(ServerConfig& config, const RuntimePaths& paths,
                                         std::optional<int> port) {
    // Checked before the first assignment, so a refused port leaves `config` untouched. No port at
    // all is allowed and is passed on as it is.
    if (port && (*port < 1 || *port > 65535)) {
        throw ValueError("tutorial port must be between 1 and 65535");
    }
    // TutorialMode's constructor throws unless this flag is set.
    config.tutorial_runtime = true;
    config.name = "Kelvarn Tutorial";
    config.default_mode = "tut";
    config.default_map = "Training";
    config.maps_path = paths.maps.string();
    // A lane handed on is put back in one go, up to the whole lane: a joiner's catch-up must
    // hold the previous player's changes and the restore together, which the locked journal
    // floor allows.
    hosts::lock_host_match(config, "tut", port);
    // One place per lane: get_spawn_point throws when a new player finds no free lane, so these
    // limits must not exceed LANE_COUNT.
    config.max_players = static_cast<std::int64_t>(LANE_COUNT);
    config.max_connections = static_cast<std::int64_t>(LANE_COUNT);
    config.bot_count = 0;
    config.bots.configured = true;
    config.bots.enabled = false;
    config.bots.fill_target = 0;
    config.bots.max_bots = 0;
    config.plugins_enabled = false;
    config.steam.enabled = false;
    config.steam.public_listing = false;
    config.steam.require_registration = false;
    config.velmora.enabled = false;
    config.velmora.require_identity = false;
    // Blocks, spade and pistol stay enabled because the lesson loadouts hand them out. The respawn
    // time of zero agrees with TutorialMode::respawn_time_for.
    config.game_rules.apply({{"RULE_ENABLE_BLOCKS", true},
                             {"RULE_ENABLE_FLARE_BLOCKS", false},
                             {"RULE_ENABLE_PREFABS", false},
                             {"RULE_ENABLE_GRAVESTONES", false},
                             {"RULE_ENABLE_CORPSE_EXPLOSION", false},
                             {"RULE_ENABLE_COLOUR_PICKER", false},
                             {"RULE_RESPAWN_TIMES", std::int64_t{0}},
                             {"RULE_ENABLE_EQUIPMENT_SPADE", true},
                             {"RULE_ENABLE_WEAPON_PISTOL", true}});
    return config;
}

CheckReport tutorial_check(const RuntimePaths& paths) {
    CheckReport report = run_release_check(paths);
    CheckItem item;
    item.name = "tutorial map";
    // Errors from reading the setting and from checking the map both become a failed item, so the
    // release check's own results are still reported.
    try {
        item.detail = inspect_training_map(paths, expected_training_digest(paths));
        item.ok = true;
    } catch (const std::exception& error) {
        item.ok = false;
        item.detail = error.what();
    }
    report.items.push_back(std::move(item));
    return report;
}

// The name must equal the default_mode set in configure_tutorial_runtime, and run calls this
// before run_server.
void register_tutorial_mode() {
    modes::register_mode("tut", TUTORIAL_MODE_CLASS);
}

int run(const std::vector<std::string>& args, const std::optional<RuntimePaths>& given_paths) {
    TutorialArgs cli;
    auto parser = build_parser(cli);
    // A returned status means the program is finished; an empty one means carry on. The same holds
    // for locate_host below, which also fills `paths`.
    if (auto status = hosts::parse_host_arguments(TUTORIAL_HOST, *parser, args)) return *status;
    RuntimePaths paths;
    if (auto status =
            hosts::locate_host(TUTORIAL_HOST, given_paths, cli.version, cli.config, paths)) {
        return *status;
    }
    if (cli.check) return hosts::emit_host_check([&] { return tutorial_check(paths); });
    try {
        (void)inspect_training_map(paths, expected_training_digest(paths));
    } catch (const std::exception& e) {
        std::cerr << STARTUP_FAILED << e.what() << "\n";
        return 1;
    }
    register_tutorial_mode();
    const auto port = cli.port;
    // The callback holds `paths` by reference, which is valid because run_server is called while
    // this frame is still alive.
    return run_server(
        paths,
        [&paths, port](ServerConfig& config) -> std::optional<ServerConfig> {
            // Rethrown with the shared prefix, so a configuration failure reads like the other
            // start-up errors.
            try {
                configure_tutorial_runtime(config, paths, port);
            } catch (const std::exception& e) {
                throw std::runtime_error(STARTUP_FAILED + std::string(e.what()));
            }
            // The configuration was edited in place through the reference, so there is no
            // replacement to hand back.
            return std::nullopt;
        },
        TUTORIAL_BANNER, cli.control_stdin);
}

}  // namespace kelvarn::tutorial
