#pragma once

// KelvarnTutorial: the server run as an isolated host of the retail client's training level.
// The launcher reads its own command line, proves that Training.vxl is the authored map the
// lessons need, registers the "tut" mode and runs the server's own start-up with a
// configuration transform that locks the loaded configuration in memory; config.toml is never
// written.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "server/base/runtime_paths.h"

namespace kelvarn {
struct ServerConfig;
struct CheckReport;
}  // namespace kelvarn

namespace kelvarn::tutorial {

inline constexpr const char* TUTORIAL_PROGRAM = "KelvarnTutorial";
inline constexpr const char* TUTORIAL_BANNER =
    "Kelvarn Tutorial - reconstructed retail training level";
inline constexpr const char* TRAINING_MAP_NAME = "Training.vxl";
// The digest Training.vxl must have unless `[tutorial] training_map_sha256` names another. No
// copy of the retail file is carried here, so this value matches no file: a host whose
// operator has not named the digest of their own copy refuses to start rather than run
// lessons over a map of unknown geometry.
inline constexpr const char* TRAINING_MAP_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct TutorialArgs {
    bool version = false;
    bool check = false;
    std::optional<std::string> config;
    std::optional<int> port;
    bool control_stdin = false;
};

/// The parser of the table of options, writing into `into`, which must outlive it.
std::unique_ptr<CLI::App> build_parser(TutorialArgs& into);

/// The digest Training.vxl must have: `[tutorial] training_map_sha256` of the selected
/// configuration file (lower-cased), else TRAINING_MAP_SHA256. ValueError for a value that is
/// not 64 hexadecimal digits.
std::string expected_training_digest(const RuntimePaths& paths);

/// Verifies the training map against `expected`; "Training.vxl sha256=<digest>" on success,
/// FileNotFound for a missing file, ValueError for another digest.
std::string inspect_training_map(const RuntimePaths& paths, const std::string& expected);

/// Locks `config` to the tutorial contract in memory and returns it; ValueError for a port
/// outside 1..65535.
ServerConfig& configure_tutorial_runtime(ServerConfig& config, const RuntimePaths& paths,
                                         std::optional<int> port = std::nullopt);

/// The server's release check with one more item, "tutorial map".
CheckReport tutorial_check(const RuntimePaths& paths);

/// Adds "tut" to the mode registry (the normal registry never holds it).
void register_tutorial_mode();

/// The whole program: the exit status (0, 1 or 2).
int run(const std::vector<std::string>& args, const std::optional<RuntimePaths>& paths = {});

}  // namespace kelvarn::tutorial
