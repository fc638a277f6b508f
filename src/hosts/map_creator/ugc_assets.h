#pragma once

// The retail editor assets (baseplates and construct models) found in the retail game folder,
// and the creation of a new project triplet from a baseplate. The assets are read, never
// changed; a baseplate's TXT is parsed as literals only, never run.

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosts/map_creator/ugc_project.h"

namespace kelvarn::ugc {

// A retail asset or project file that must exist does not; the message is shown as it stands.
class FileNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A project that creation must not replace exists already.
class FileExists : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct UGCAssetLayout {
    std::filesystem::path root;
    std::filesystem::path maps;     // root/ugc/maps
    std::filesystem::path prefabs;  // root/ugc/kv6

    /// (VXL, TXT) of a terrain, names compared case-insensitively; a filesystem error
    /// "retail terrain <stem> is incomplete in <maps>" when either is missing.
    std::pair<std::filesystem::path, std::filesystem::path> terrain_files(
        const TerrainSpec& terrain) const;
    /// The palette prefabs of the terrain's tag whose KV6 model is installed, sorted.
    std::vector<std::string> compatible_prefabs(const TerrainSpec& terrain) const;
};

/// The first regular file of `directory` whose name equals `file_name` without regard to case.
std::optional<std::filesystem::path> casefold_child(const std::filesystem::path& directory,
                                                    std::string_view file_name);

/// The folder `retail` beside the program when no root is given otherwise.
std::filesystem::path default_retail_root(const std::filesystem::path& application_root);

/// The first candidate with ugc/maps and ugc/kv6 (argument, VRN_RETAIL_ROOT, the default);
/// a filesystem error when none has them or the first one is incomplete.
UGCAssetLayout discover_ugc_assets(const std::optional<std::string>& retail_root,
                                   const std::filesystem::path& application_root);

struct ProjectFiles {
    std::filesystem::path vxl, txt, sidecar;
};

/// Copies the terrain's baseplate into `directory` under `slug` and saves the sidecar last.
ProjectFiles create_project_files(UGCProject& project, const std::filesystem::path& directory,
                                  std::string_view slug, const UGCAssetLayout& assets,
                                  bool overwrite = false);

struct BaseplatePresentation {
    std::string skybox_name;
    std::vector<std::array<int, 4>> ground_colors;
};

/// The skybox and ground palette of a baseplate TXT; ValueError for a file that is not UTF-8
/// or does not parse as assignments of literals.
BaseplatePresentation read_baseplate_presentation(const std::filesystem::path& metadata_path);
/// The same from the text itself.
BaseplatePresentation parse_baseplate_presentation(std::string_view text);

}  // namespace kelvarn::ugc
