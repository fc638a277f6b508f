#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/errors.h"

namespace kelvarn {

struct ServerConfig;

// An unusable application path or release version.
class RuntimePathError : public ValueError {
  public:
    using ValueError::ValueError;
};

// The absolute layout below the application root: the folder of the program, never the
// working folder, so an installation can be moved and started from anywhere.
struct RuntimePaths {
    std::filesystem::path root;
    std::filesystem::path config;
    std::filesystem::path maps;
    std::filesystem::path prefabs;
    std::filesystem::path plugins;
    std::filesystem::path logs;
    std::filesystem::path bans;

    // The standard layout for `root`, made absolute with links resolved.
    static RuntimePaths from_root(const std::filesystem::path& root);

    // The layout of this process: the folder of `executable`, by default the running program.
    static RuntimePaths discover(const std::optional<std::filesystem::path>& executable = {});

    // A configured path anchored to the root ("~" expands to the home folder).
    std::filesystem::path resolve_configured_path(std::string_view value) const;

    // The same layout with another configuration file, resolved against the working folder.
    RuntimePaths with_config(const std::filesystem::path& config_file) const;
};

// The absolute path of the running program.
std::filesystem::path current_executable();

// `value` with a leading "~" or "~user" replaced by that home folder.
std::filesystem::path expand_user(std::string_view value);

// The release version from VERSION below `root` (default: the discovered root), trimmed and
// checked against major.minor.patch with an optional pre-release suffix.
std::string read_version(const std::optional<std::filesystem::path>& root = {});

// Anchors the relative paths of a loaded configuration to the root, in place. The log file name
// (a file in the logs folder) and the anti-cheat report path (relative to the working folder)
// are left as they are.
ServerConfig& apply_runtime_paths(ServerConfig& config, const RuntimePaths& paths);

}  // namespace kelvarn
