#pragma once

// KelvarnMapCreator: the server run as a private editing host for one project. The launcher
// reads its own command line and the `[map_creator]` table, opens or creates the project
// triplet, registers the "ugc" mode and its handlers, and runs the server's own start-up with
// a configuration transform that locks the loaded configuration in memory; config.toml is
// never written.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "hosts/map_creator/ugc_assets.h"
#include "hosts/map_creator/ugc_project.h"
#include "server/base/runtime_paths.h"

namespace kelvarn {
struct ServerConfig;
struct CheckReport;
}  // namespace kelvarn

namespace kelvarn::ugc {

inline constexpr const char* MAP_CREATOR_PROGRAM = "KelvarnMapCreator";
inline constexpr const char* MAP_CREATOR_BANNER =
    "Kelvarn Map Creator - reconstructed retail UGC host";
inline constexpr const char* DEFAULT_PROJECT = "MyUGCMap";
inline constexpr std::size_t MIN_CHECK_PREFABS = 400;

struct MapCreatorArgs {
    bool version = false;
    bool check = false;
    std::optional<std::string> config;
    std::optional<std::string> project;
    std::optional<std::string> output_dir;
    std::optional<std::string> publish_root;
    std::optional<std::string> terrain;
    std::optional<std::string> target_mode;
    std::optional<std::string> title;
    std::optional<std::int64_t> prefab_set;
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> retail_root;
    bool overwrite = false;
    std::optional<int> port;
    bool control_stdin = false;
};

/// The parser of the table of options, writing into `into`, which must outlive it.
std::unique_ptr<CLI::App> build_parser(MapCreatorArgs& into);

/// Merges the `[map_creator]` table of the selected configuration file under the command line;
/// ValueError for an unreadable file or a bad value.
MapCreatorArgs apply_map_creator_config(MapCreatorArgs arguments, const RuntimePaths& paths);

struct ProjectPaths {
    std::string slug;
    std::filesystem::path folder, vxl, sidecar;
};

/// The validated hosted_ugc folder; ValueError otherwise.
std::filesystem::path resolve_publish_root(const RuntimePaths& paths, const std::string& value);

ProjectPaths resolve_project_paths(const RuntimePaths& paths, const std::string& project_value,
                                   const std::optional<std::string>& output_dir,
                                   const std::optional<std::string>& publish_root = {});

struct PreparedProject {
    std::shared_ptr<UGCProject> project;
    std::filesystem::path vxl, txt, sidecar;
};

/// Opens the existing project or creates it from the baseplate.
PreparedProject prepare_ugc_project(const RuntimePaths& paths, const MapCreatorArgs& arguments,
                                    const UGCAssetLayout& assets);

/// Locks `config` to the editor contract in memory and returns it.
ServerConfig& configure_ugc_runtime(ServerConfig& config, const RuntimePaths& paths,
                                    const UGCAssetLayout& assets,
                                    std::shared_ptr<UGCProject> project,
                                    const std::filesystem::path& vxl_path,
                                    const std::filesystem::path& metadata_path,
                                    const std::filesystem::path& sidecar_path,
                                    std::optional<int> port = std::nullopt);

/// The server's release check with the host's own "UGC retail assets" item.
CheckReport ugc_check(const RuntimePaths& paths, const std::optional<std::string>& retail_root);

/// The whole program: the exit status (0, 1 or 2).
int run(const std::vector<std::string>& args, const std::optional<RuntimePaths>& paths = {});

}  // namespace kelvarn::ugc
