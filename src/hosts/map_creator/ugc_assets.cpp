/*
 * Locates the folder of retail editor assets, lists the prefabs a terrain can use, starts projects
 * from baseplates and reads a baseplate's sky and ground colours. discover_ugc_assets returns a
 * layout only after terrain_files has found both files of each entry in TERRAINS;
 * compatible_prefabs and create_project_files then work from such a layout. Asset names are
 * matched by case-folded form, while results keep the spelling on disk.
 */
#include "hosts/map_creator/ugc_assets.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "server/base/runtime_paths.h"
#include "server/world/sidecar_literal.h"
#include "shared/errors.h"
#include "shared/retail_prefab_catalogue.h"
#include "shared/utf8.h"

namespace kelvarn::ugc {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_found(const std::string& message) {
    throw FileNotFound(message);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Brings paths to a common form so that discover_ugc_assets can compare roots with ==.
// weakly_canonical resolves links in the part that exists and accepts a missing tail; if it fails,
// the path is only normalised as text.
fs::path absolute_resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

// A directory that cannot be opened gives nullopt, the same as no match. Directory order is
// unspecified, so if two names differ only in case, either may be returned.
std::optional<fs::path> casefold_child(const fs::path& directory, std::string_view file_name) {
    const std::string wanted = utf8::case_folded(file_name);
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        if (utf8::case_folded(entry.path().filename().string()) == wanted) return entry.path();
    }
    return std::nullopt;
}

std::pair<fs::path, fs::path> UGCAssetLayout::terrain_files(const TerrainSpec& terrain) const {
    const std::string stem(terrain.stem);
    auto vxl = casefold_child(maps, stem + ".vxl");
    auto txt = casefold_child(maps, stem + ".txt");
    if (!vxl || !txt) not_found("retail terrain " + stem + " is incomplete in " + maps.string());
    return {*vxl, *txt};
}

std::vector<std::string> UGCAssetLayout::compatible_prefabs(const TerrainSpec& terrain) const {
    std::map<std::string, std::string> installed;  // case-folded stem to the stem on disk
    std::error_code ec;
    fs::directory_iterator it(prefabs, ec);
    if (!ec) {
        for (const auto& entry : it) {
            std::error_code type_ec;
            if (!entry.is_regular_file(type_ec)) continue;
            const fs::path name = entry.path().filename();
            if (utf8::case_folded(name.extension().string()) != ".kv6") continue;
            // emplace keeps the first entry, so a second file with the same folded stem is
            // ignored.
            installed.emplace(utf8::case_folded(name.stem().string()), name.stem().string());
        }
    }
    std::map<std::string, std::string> chosen;  // sorted by folded form, duplicates dropped
    const auto& catalogue = retail::retail_prefab_catalogue().at("PREFABS_NAMES_WITH_TAGS");
    for (const auto& [name, tags] : catalogue.entries()) {
        bool tagged = false;
        for (const auto& tag : tags.items()) {
            if (tag.is_whole() && tag.as_int() == terrain.prefab_tag) tagged = true;
        }
        if (!tagged) continue;
        const std::string folded = utf8::case_folded(name.as_text());
        if (auto found = installed.find(folded); found != installed.end()) {
            // The file's own spelling is returned, not the catalogue's: a catalogue name "tower"
            // with TOWER.KV6 on disk yields "TOWER".
            chosen.emplace(folded, found->second);
        }
    }
    std::vector<std::string> out;
    for (auto& [folded, name] : chosen) out.push_back(name);
    return out;
}

fs::path default_retail_root(const fs::path& application_root) {
    return application_root / "retail";
}

UGCAssetLayout discover_ugc_assets(const std::optional<std::string>& retail_root,
                                   const fs::path& application_root) {
    // Candidates stand in order of precedence; an empty argument or variable counts as not given.
    std::vector<fs::path> candidates;
    if (retail_root && !retail_root->empty()) candidates.push_back(expand_user(*retail_root));
    if (const char* env = std::getenv("VRN_RETAIL_ROOT"); env != nullptr && *env != '\0') {
        candidates.push_back(expand_user(env));
    }
    candidates.push_back(default_retail_root(application_root));
    std::vector<fs::path> visited;
    for (const auto& candidate : candidates) {
        const fs::path root = absolute_resolved(candidate);
        // Two candidates may name the same folder; skipping the repeat keeps it from being listed
        // twice in the error.
        if (std::find(visited.begin(), visited.end(), root) != visited.end()) continue;
        visited.push_back(root);
        UGCAssetLayout layout{root, root / "ugc" / "maps", root / "ugc" / "kv6"};
        if (!is_dir(layout.maps) || !is_dir(layout.prefabs)) continue;
        // Called for its exception only: a root with both folders but a missing terrain file ends
        // the search here instead of falling through to the next candidate.
        for (const auto& terrain : TERRAINS) (void)layout.terrain_files(terrain);
        return layout;
    }
    std::string checked;
    for (const auto& path : visited) {
        if (!checked.empty()) checked += ", ";
        checked += path.string();
    }
    not_found("could not locate retail UGC assets; checked: " + checked);
}

ProjectFiles create_project_files(UGCProject& project, const fs::path& directory,
                                  std::string_view slug, const UGCAssetLayout& assets,
                                  bool overwrite) {
    const std::string base = project_slug(slug);
    fs::create_directories(directory);
    ProjectFiles files{directory / (base + ".vxl"), directory / (base + ".txt"),
                       directory / (base + ".ugc")};
    // Either the .vxl or the sidecar marks the name as taken; a lone .txt does not and is replaced
    // by the copy below.
    if (!overwrite && (fs::exists(files.vxl) || fs::exists(files.sidecar))) {
        throw FileExists("UGC project already exists: " + (directory / base).string());
    }
    // Both source paths are resolved before the first copy, so a terrain with a missing file
    // throws while the project's files are still untouched.
    const auto [vxl, txt] = assets.terrain_files(project.terrain());
    fs::copy_file(vxl, files.vxl, fs::copy_options::overwrite_existing);
    fs::copy_file(txt, files.txt, fs::copy_options::overwrite_existing);
    // The sidecar comes last: a project without it is never taken for an existing one.
    project.save(files.sidecar);
    return files;
}

BaseplatePresentation parse_baseplate_presentation(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!utf8::is_valid(text)) throw ValueError("baseplate metadata is not UTF-8 text");
    const auto values =
        world::decode_legacy_assignments(text, {"skybox_name", "ground_colors", "skybox_texture"});
    if (!values) throw ValueError("baseplate metadata does not parse as assignments");
    BaseplatePresentation out;
    const nlohmann::json* sky = nullptr;
    // skybox_name wins by its presence alone: if its value has a type not handled below, the name
    // stays empty and skybox_texture is not tried. The contains test comes first because
    // operator[] on a const json object requires the key to exist.
    if (values->contains("skybox_name")) {
        sky = &(*values)["skybox_name"];
    } else if (values->contains("skybox_texture")) {
        sky = &(*values)["skybox_texture"];
    }
    if (sky != nullptr) {
        if (sky->is_string()) {
            out.skybox_name = sky->get<std::string>();
        } else if (sky->is_boolean()) {
            // A true value becomes the text "True" and false an empty name; a number keeps its
            // JSON text, so 3 gives "3".
            out.skybox_name = sky->get<bool>() ? "True" : "";
        } else if (sky->is_number()) {
            out.skybox_name = sky->dump();
        }
    }
    if (values->contains("ground_colors") && (*values)["ground_colors"].is_array()) {
        const auto& rows = (*values)["ground_colors"];
        // The limit counts rows read, not colours kept, so a rejected row within the first
        // MAX_GROUND_COLORS still uses up its place.
        for (std::size_t i = 0; i < rows.size() && i < MAX_GROUND_COLORS; ++i) {
            try {
                out.ground_colors.push_back(rgba(rows[i]));
            } catch (const ValueError&) {
                // An entry that is no quadruple of numbers is left out.
            }
        }
    }
    return out;
}

BaseplatePresentation read_baseplate_presentation(const fs::path& metadata_path) {
    std::ifstream in(metadata_path, std::ios::binary);
    if (!in) {
        throw FileNotFound("cannot read " + metadata_path.string());
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return parse_baseplate_presentation(buffer.str());
}

}  // namespace kelvarn::ugc
