/*
 * Builds the lists and titles a host chooses from: modes, maps and player counts. Map names come
 * from scanning the folder afresh on each call, so a result is only as current as that scan. The
 * pool for a mode joins a recommended list, cut down to the installed maps, with the custom maps
 * for that mode. Map names are matched case-folded and mode codes in lower case.
 */
#include "desktop/logic/catalogue.h"

#include <algorithm>
#include <set>

#include "desktop/logic/workshop_import.h"
#include "server/data/lobby.h"
#include "server/world/retail_catalogue.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

void sort_folded(std::vector<std::string>& names) {
    // Stable, so names that differ only in case keep the order they came in.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return utf8::case_folded(a) < utf8::case_folded(b);
    });
}

// These three tests know ASCII only. A byte of a multi-byte UTF-8 character passes none of them,
// so map_title never puts a space inside one.
bool lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::vector<ModeChoice> mode_choices() {
    std::vector<ModeChoice> out;
    for (const auto& mode : lobby::LOBBY_MODES()) {
        // Whole minutes, rounded down: 90 seconds gives 1.
        out.push_back({mode.code, mode.title, static_cast<int>(mode.default_seconds / 60)});
    }
    return out;
}

std::string mode_title(std::string_view code) {
    const std::string lowered = text::to_lower(code);
    if (const auto* mode = lobby::find_lobby_mode(lowered)) return mode->title;
    if (lowered == "arena") return "Arena";
    return text::to_upper(code);
}

std::vector<std::string> available_maps(const fs::path& maps_dir) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::error_code ec;
    fs::directory_iterator it(maps_dir, ec);
    if (ec) return names;
    for (const auto& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        const std::string file = entry.path().filename().string();
        // The size test refuses a file called just ".vxl", which would give an empty name. The
        // ending is matched exactly, so "A.VXL" is left out.
        if (file.size() <= 4 || file.substr(file.size() - 4) != ".vxl") continue;
        const std::string name = file.substr(0, file.size() - 4);
        if (seen.insert(name).second) names.push_back(name);
    }
    sort_folded(names);
    return names;
}

std::vector<std::string> custom_maps_for_mode(const fs::path& maps_dir, std::string_view mode) {
    const std::string wanted = text::to_lower(mode);
    std::vector<std::string> names;
    for (const auto& [name, modes] : custom_map_modes(maps_dir)) {
        if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) names.push_back(name);
    }
    sort_folded(names);
    return names;
}

std::vector<std::string> mode_pool(const fs::path& maps_dir, std::string_view mode) {
    // Maps the folded name to the spelling on disk. A playlist may spell a map in another case,
    // and the result must carry the name of the real file.
    std::map<std::string, std::string> installed;
    for (const auto& name : available_maps(maps_dir))
        installed.emplace(utf8::case_folded(name), name);
    std::vector<std::string> pool;
    try {
        pool = world::retail_mode_pool(maps_dir, mode);
    } catch (const std::exception&) {
        pool.clear();
    }
    // Reached both when the retail lookup threw and when it gave nothing; an unknown mode then
    // leaves the pool empty and only custom maps follow.
    if (pool.empty()) {
        if (const auto* preset = lobby::find_lobby_mode(text::to_lower(mode))) pool = preset->maps;
    }
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (const auto& name : pool) {
        const auto it = installed.find(utf8::case_folded(name));
        if (it == installed.end() || !taken.insert(it->first).second) continue;
        out.push_back(it->second);
    }
    for (const auto& name : custom_maps_for_mode(maps_dir, mode)) {
        if (taken.insert(utf8::case_folded(name)).second) out.push_back(name);
    }
    return out;
}

std::string map_title(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        out += c;
        if (i + 1 >= name.size()) break;
        const char next = name[i + 1];
        // "Map2" gives "Map 2". The next branch splits a run of capitals before its last letter
        // when a small one follows, so "CTFArena" gives "CTF Arena".
        if (lower(c) && (upper(next) || digit(next))) {
            out += ' ';
        } else if (upper(c) && upper(next) && i + 2 < name.size() && lower(name[i + 2])) {
            out += ' ';
        }
    }
    std::replace(out.begin(), out.end(), '_', ' ');
    const std::string trimmed(text::strip(out));
    // A name made only of underscores would leave an empty title, so it is shown as it stands.
    return trimmed.empty() ? std::string(name) : trimmed;
}

std::vector<int> player_count_options() {
    std::vector<int> out(lobby::LOBBY_MAX_PLAYER_OPTIONS.begin(),
                         lobby::LOBBY_MAX_PLAYER_OPTIONS.end());
    out.push_back(32);
    return out;
}

}  // namespace kelvarn::desktop
