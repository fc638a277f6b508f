/*
 * Reads one JSON file from a maps folder to answer which retail maps exist and which of them a
 * mode may play, and reduces mode names to short codes. The map table sits in a process-wide cache
 * checked against the file's modification time, while the playlist query loads the file again on
 * each call. Both go through the same size-capped, UTF-8-checked loader and turn a failed load
 * into an empty result. A playlist query runs from mode to code to playlist name, then filters
 * that playlist's maps by the flags on their entries.
 */
#include "server/world/retail_catalogue.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "server/base/bounded_json.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "shared/bounded_file.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::world {
namespace {

// The time is the one read before parsing, and an entry answers only while the file still carries
// exactly that time.
struct CacheEntry {
    std::filesystem::file_time_type mtime;
    std::shared_ptr<const RetailCatalogue> maps;
};

// Keyed by the catalogue path as built from the folder given. Entries are replaced whole, so a
// reader holding a pointer keeps a complete table.
std::mutex cache_mutex;
// The map is returned by bare reference, so callers hold cache_mutex for as long as they touch it.
std::map<std::string, CacheEntry>& cache() {
    static std::map<std::string, CacheEntry> entries;
    return entries;
}

// The catalogue caps what it will read; a file beyond this is treated as unreadable.
constexpr std::uintmax_t MAX_CATALOGUE_BYTES = 16 * 1024 * 1024;

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = read_regular_file(path, MAX_CATALOGUE_BYTES);
    } catch (const UnreadableFile&) {
        return std::nullopt;
    }
    // A UTF-8 byte order mark is cut off first, so validation and parsing start at the JSON text
    // itself.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    if (!utf8::is_valid(bytes)) return std::nullopt;
    auto doc = parse_bounded(bytes);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// Judges a value by truthiness: 0, "" and empty containers are false, yet the string "false" is
// true. An absent key or null gives the fallback.
bool flag(const nlohmann::json& entry, std::string_view key, bool fallback) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    if (it->is_array() || it->is_object()) return !it->empty();
    return fallback;
}

std::string as_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : dump_bounded(value);
}

}  // namespace

std::shared_ptr<const RetailCatalogue> retail_map_catalogue(
    const std::filesystem::path& maps_folder) {
    const std::filesystem::path path = maps_folder / RETAIL_MAP_INFO_FILE;
    std::error_code ec;
    // Taken before the read: if the file changes in between, the stored time is already stale and
    // the next call parses again.
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return std::make_shared<const RetailCatalogue>();
    const std::string key = path.string();
    {
        // The lock is dropped before parsing, so a slow read does not block other callers; two
        // threads may then parse the same file and the later store wins.
        std::lock_guard lock(cache_mutex);
        auto it = cache().find(key);
        if (it != cache().end() && it->second.mtime == mtime) return it->second.maps;
    }
    auto table = std::make_shared<RetailCatalogue>();
    const auto doc = read_json(path);
    // A failed parse still caches an empty table below, so later calls do not repeat the read and
    // the warning until the file's time changes.
    if (!doc || !doc->is_object()) {
        get_logger("server.map_metadata")
            .warning("Ignoring unreadable retail map catalogue %s", path.string());
    } else {
        auto maps = doc->find("maps");
        if (maps != doc->end() && maps->is_object()) {
            for (const auto& [name, entry] : maps->items()) {
                if (entry.is_object()) (*table)[text::to_lower(name)] = entry;
            }
        }
    }
    std::shared_ptr<const RetailCatalogue> result = std::move(table);
    std::lock_guard lock(cache_mutex);
    cache()[key] = CacheEntry{mtime, result};
    return result;
}

std::vector<std::string> retail_mode_pool(const std::filesystem::path& maps_folder,
                                          std::string_view mode) {
    const std::string code = canonical_mode_code(mode);
    const auto playlist_name = mode_playlist(code);
    if (!playlist_name) return {};
    const auto doc = read_json(maps_folder / RETAIL_MAP_INFO_FILE);
    if (!doc || !doc->is_object()) return {};
    auto playlists = doc->find("playlists");
    auto maps = doc->find("maps");
    if (playlists == doc->end() || !playlists->is_object() || maps == doc->end() ||
        !maps->is_object()) {
        return {};
    }
    auto playlist_it = playlists->find(*playlist_name);
    if (playlist_it == playlists->end() || !playlist_it->is_object()) return {};
    const nlohmann::json& playlist = *playlist_it;

    std::vector<std::string> modes;
    if (auto it = playlist.find("modes"); it != playlist.end() && it->is_array()) {
        for (const auto& m : *it) modes.push_back(as_text(m));
    }
    const bool classic = flag(playlist, "classic", false);
    // A playlist without this flag counts as mafia for tc and vip, whereas a map without it counts
    // as not mafia.
    const bool mafia = flag(playlist, "mafia", code == "tc" || code == "vip");

    // The pointers refer into doc, which must outlive this index.
    std::map<std::string, std::pair<std::string, const nlohmann::json*>> index;
    for (const auto& [name, entry] : maps->items()) {
        if (entry.is_object()) index[text::to_lower(name)] = {name, &entry};
    }

    std::vector<std::string> pool;
    auto names = playlist.find("maps");
    if (names == playlist.end() || !names->is_array()) return pool;
    for (const auto& raw_name : *names) {
        auto found = index.find(text::to_lower(as_text(raw_name)));
        if (found == index.end()) continue;
        const auto& [spelling, entry] = found->second;
        bool invalid = false;
        if (auto it = entry->find("invalid_modes"); it != entry->end() && it->is_array()) {
            for (const auto& m : *it) {
                for (const auto& pm : modes) invalid = invalid || as_text(m) == pm;
            }
        }
        if (invalid) continue;
        if (flag(*entry, "classic", false) != classic) continue;
        if (flag(*entry, "mafia", false) != mafia) continue;
        // Only the JSON value true passes; unlike the flags above, 1 or a non-empty string does
        // not.
        if (auto it = entry->find("release"); it == entry->end() || *it != true) continue;
        if (std::find(pool.begin(), pool.end(), spelling) == pool.end()) pool.push_back(spelling);
    }
    return pool;
}

std::string canonical_mode_code(std::string_view mode) {
    const std::string lowered = text::to_lower(text::strip(mode));
    if (lowered.empty()) return lowered;
    const std::string& code = mode_data::get(lowered).code;
    // A lookup that answers "nor" for some other name is taken as unknown, so the name itself is
    // kept.
    if (code == "nor" && lowered != "nor") return lowered;
    return code;
}

std::optional<std::string> mode_playlist(std::string_view code) {
    static const std::map<std::string, std::string, std::less<>> PLAYLISTS{
        {"ctf", "ctf"},      {"cctf", "classic"}, {"dem", "demolition"}, {"dia", "diamond"},
        {"mh", "multihill"}, {"tut", "tutorial"}, {"oc", "occupation"},  {"tc", "tc"},
        {"tdm", "tdm"},      {"vip", "vip"},      {"zom", "zombie"},     {"ugc", "ugc"}};
    auto it = PLAYLISTS.find(code);
    if (it == PLAYLISTS.end()) return std::nullopt;
    return it->second;
}

// The code must already be canonical. "cctf" has a playlist above but is not in this list.
bool is_retail_mode_code(std::string_view code) {
    static constexpr std::array<std::string_view, 11> CODES{"ctf", "tdm", "dem", "dia", "mh", "oc",
                                                            "tc",  "vip", "zom", "tut", "ugc"};
    return std::find(CODES.begin(), CODES.end(), code) != CODES.end();
}

}  // namespace kelvarn::world
