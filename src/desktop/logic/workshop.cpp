/*
 * Finds Steam Workshop maps on this computer and reads each into its map data and JSON sidecar.
 * Steam roots lead to libraries, libraries to workshop folders, and scan_folder lists candidate
 * items there without opening them. describe then loads an item through read_item, parses its
 * sidecar and keeps a WorkshopError as text in the item, so one unreadable map does not end the
 * search. find_items drives the whole path, merges items with the same published id and sorts the
 * result.
 */
#include "desktop/logic/workshop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "desktop/logic/workshop_import.h"
#include "server/base/bounded_json.h"
#include "server/base/runtime_paths.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

// Little-endian; the caller guarantees four bytes from `at`. The casts through unsigned char keep
// bytes from 0x80 up from being sign-extended. Bytes 10 01 00 00 (hex) give 16 + 256 = 272.
std::uint32_t read_u32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

// False for empty text, so a nameless folder never passes as a published id.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_extension(const fs::path& path) {
    return text::to_lower(path.extension().string());
}

// Canonical paths see through symbolic links and "..". When either path cannot be resolved, the
// spellings are compared without regard to case.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec_a;
    std::error_code ec_b;
    const fs::path x = fs::canonical(a, ec_a);
    const fs::path y = fs::canonical(b, ec_b);
    if (!ec_a && !ec_b) return x == y;
    return text::to_lower(a.string()) == text::to_lower(b.string());
}

// Adds an existing folder unless an earlier entry is the same one; the first spelling wins, so the
// order of calls decides which path is kept.
void keep_folder(std::vector<fs::path>& kept, const fs::path& candidate) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) return;
    for (const auto& earlier : kept) {
        if (same_folder(earlier, candidate)) return;
    }
    kept.push_back(candidate);
}

std::string too_large() {
    return "the item is larger than " + std::to_string(MAX_ITEM_BYTES / 1048576) + " MiB";
}

std::string read_file_bounded(const fs::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw WorkshopError("cannot read " + path.filename().string() + ": " +
                            std::strerror(errno));
    }
    std::string bytes;
    char buffer[65536];
    // The last, partial chunk makes read fail but still has a count, so both are tested; otherwise
    // the file's tail would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked per chunk because the file can grow after its size was taken; at most one buffer
        // is held beyond the limit.
        if (bytes.size() > limit) throw WorkshopError(too_large());
    }
    if (in.bad()) throw WorkshopError("cannot read " + path.filename().string() + ": I/O error");
    return bytes;
}

std::uint64_t file_size_or_throw(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw WorkshopError("cannot read " + path.filename().string() + ": " + ec.message());
    return size;
}

// The container of an item folder: the first "_legacy.bin" by name, else the first .bin/.vrn.
std::optional<fs::path> folder_container(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        const std::string ext = lower_extension(entry.path());
        if (ext == ".bin" || ext == ".vrn") files.push_back(entry.path());
    }
    if (files.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes the choice the same on each run.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // 11 is the length of "_legacy.bin". This test respects case, unlike the extension test
        // above.
        if (name.size() >= 11 && name.substr(name.size() - 11) == "_legacy.bin") return file;
    }
    return files.front();
}

// `ok` tells a folder that could not be opened from an empty one, since both return no entries.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder, bool& ok) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    ok = !ec;
    if (ec) return entries;
    for (const auto& entry : it) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    return entries;
}

}  // namespace

// Reads chunks of a 4-byte tag, a 4-byte length and the payload, in either order, until both kinds
// are found; bytes after that are ignored. A VXL chunk of length 100 at byte 0 puts the next
// header at byte 108. If a kind repeats before the other appears, the later payload replaces the
// earlier.
VrnContainer parse_container(std::string_view data) {
    if (data.size() > MAX_ITEM_BYTES) throw WorkshopError(too_large());
    std::optional<std::string> vxl;
    std::optional<std::string> ugc;
    std::size_t at = 0;
    while (!(vxl && ugc)) {
        const std::size_t left = data.size() - at;
        if (left == 0) {
            throw WorkshopError(vxl ? "the item has no UGC sidecar"
                                    : "the item has no VXL map data");
        }
        if (left < 8) throw WorkshopError("the item ends inside a chunk header");
        const std::string_view tag = data.substr(at, 4);
        // The explicit length keeps the closing zero byte in the tag; a plain literal would give a
        // view of three characters.
        const bool is_vxl = tag == std::string_view("VXL\0", 4);
        const bool is_ugc = tag == std::string_view("UGC\0", 4);
        if (!is_vxl && !is_ugc) throw WorkshopError("unknown chunk at byte " + std::to_string(at));
        const std::uint64_t length = read_u32(data, at + 4);
        // `left` is at least 8 here, so the subtraction cannot wrap, and no sum with the untrusted
        // length is formed. With 20 bytes left, a length of 12 fits and 13 is refused.
        if (length > left - 8) {
            throw WorkshopError(std::string("the ") + (is_vxl ? "VXL" : "UGC") +
                                " chunk is truncated");
        }
        std::string payload(data.substr(at + 8, static_cast<std::size_t>(length)));
        (is_vxl ? vxl : ugc) = std::move(payload);
        at += 8 + static_cast<std::size_t>(length);
    }
    // Only the map data must be non-empty here; an empty sidecar is refused later by
    // parse_sidecar.
    if (vxl->empty()) throw WorkshopError("the VXL map data is empty");
    return {std::move(*vxl), std::move(*ugc)};
}

nlohmann::json parse_sidecar(std::string_view raw) {
    if (raw.empty() || raw.size() > MAX_SIDECAR_BYTES) {
        throw WorkshopError("the UGC sidecar is empty or larger than 1 MiB");
    }
    // A leading UTF-8 byte order mark is not part of the JSON text.
    if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    // The server's own sidecar reader takes UTF-8 only, so a sidecar in any other encoding would
    // be imported as a map whose title and modes the server never sees.
    if (!utf8::is_valid(raw)) throw WorkshopError("the UGC sidecar is not JSON: invalid UTF-8");
    nlohmann::json document;
    try {
        document = parse_bounded_or_throw(raw);
    } catch (const RefusedJson& error) {
        // Rethrown as WorkshopError because describe catches that type alone.
        throw WorkshopError(std::string("the UGC sidecar is not JSON: ") + error.what());
    }
    if (!document.is_object()) throw WorkshopError("the UGC sidecar is not a JSON object");
    return document;
}

// Returns the hostable modes the sidecar's tags name, in the order of HOSTABLE_MODES, so tag order
// and repeated tags do not matter. Tags are stripped and lowered before the comparison, which
// means an entry of HOSTABLE_MODES must be lower case to match. A missing or non-array "tags"
// gives an empty list.
std::vector<std::string> sidecar_modes(const nlohmann::json& sidecar) {
    std::vector<std::string> out;
    const auto tags = sidecar.find("tags");
    if (tags == sidecar.end() || !tags->is_array()) return out;
    std::vector<std::string> seen;
    for (const auto& tag : *tags) {
        // A tag that is not a string is compared by its JSON text, so the number 7 counts as "7".
        const std::string text = tag.is_string() ? tag.get<std::string>() : tag.dump();
        seen.push_back(text::to_lower(text::strip(text)));
    }
    for (const auto& mode : HOSTABLE_MODES) {
        if (std::find(seen.begin(), seen.end(), mode) != seen.end()) out.push_back(mode);
    }
    return out;
}

// Returns a sidecar value as one displayable line of at most `limit` code points. Missing and null
// give "", and other non-strings give their JSON text. Dropped characters leave no blank behind:
// "a\nb" becomes "ab".
std::string clean_text(const nlohmann::json& sidecar, const char* key, std::size_t limit) {
    const auto it = sidecar.find(key);
    if (it == sidecar.end() || it->is_null()) return "";
    const std::string raw = it->is_string() ? it->get<std::string>() : it->dump();
    std::u32string kept;
    for (char32_t c : utf8::decode(raw)) {
        // Control characters, line and paragraph separators and the other format characters
        // that cannot be shown.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
            (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
            (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF)) {
            continue;
        }
        kept.push_back(c);
    }
    std::size_t start = 0;
    std::size_t end = kept.size();
    // Tabs and line feeds need no mention, being removed above. Trimming after that removal also
    // catches blanks that stood behind a control character.
    auto blank = [](char32_t c) {
        return c == U' ' || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x3000;
    };
    while (start < end && blank(kept[start])) ++start;
    while (end > start && blank(kept[end - 1])) --end;
    std::u32string trimmed = kept.substr(start, end - start);
    // Cutting decoded code points rather than bytes cannot split a UTF-8 sequence.
    if (trimmed.size() > limit) trimmed.resize(limit);
    return utf8::encode(trimmed);
}

std::vector<fs::path> steam_roots(
    Platform platform, const std::optional<fs::path>& home,
    const std::function<std::optional<std::string>(const char*)>& environment) {
    // A given `environment` replaces the process environment entirely; there is no fallback to
    // getenv for names it does not know.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        if (environment) return environment(name);
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const fs::path user_home = home ? *home : expand_user("~");
    std::vector<fs::path> candidates;
    if (platform == Platform::windows) {
        for (const char* name : {"PROGRAMFILES(X86)", "PROGRAMFILES"}) {
            if (auto value = lookup(name); value && !value->empty()) {
                candidates.push_back(fs::path(*value) / "Steam");
            }
        }
    } else if (platform == Platform::macos) {
        candidates.push_back(user_home / "Library" / "Application Support" / "Steam");
    } else {
        candidates.push_back(user_home / ".steam" / "steam");
        candidates.push_back(user_home / ".local" / "share" / "Steam");
        candidates.push_back(user_home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" /
                             "share" / "Steam");
    }
    std::vector<fs::path> kept;
    // On Linux ~/.steam/steam is commonly a link to ~/.local/share/Steam; keep_folder drops such
    // doubles along with folders that do not exist.
    for (const auto& candidate : candidates) keep_folder(kept, candidate);
    return kept;
}

// Picks library paths out of libraryfolders.vdf line by line instead of parsing its nesting. Both
// "path" and plain numbers are accepted as keys, because older lists write a library as "1"
// "/mnt/games".
std::vector<std::string> parse_libraryfolders(std::string_view text) {
    static const std::regex line_re(
        R"RE(^[ \t]*"(path|[0-9]+)"[ \t]+"((?:[^"\\]|\\.)*)"[ \t]*$)RE");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch match;
        if (std::regex_match(line, match, line_re)) {
            std::string value;
            const std::string raw = match[2];
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Drops the escaping backslash and keeps the character after it, so D:\\Games in
                // the file becomes D:\Games.
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
            // The list also holds pairs of numbers, such as an app id with its size, which match
            // the pattern but are no paths.
            if (!value.empty() && !all_digits(value)) out.push_back(value);
        }
        // The last line may lack a line feed; leaving here keeps `start` from moving past the end.
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

std::vector<fs::path> steam_libraries(const std::vector<fs::path>& roots) {
    std::vector<fs::path> kept;
    for (const auto& root : roots) {
        // A root is itself a library, so it is kept even when its list is missing or unreadable.
        keep_folder(kept, root);
        std::ifstream in(root / "steamapps" / "libraryfolders.vdf", std::ios::binary);
        if (!in) continue;
        std::string text;
        char buffer[65536];
        // A library list is small; a huge file is cut rather than read whole.
        while (text.size() < MAX_SIDECAR_BYTES && (in.read(buffer, sizeof buffer) || in.gcount())) {
            text.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        for (const auto& folder : parse_libraryfolders(utf8::sanitize(text))) {
            keep_folder(kept, folder);
        }
    }
    return kept;
}

std::vector<fs::path> workshop_folders(const std::vector<fs::path>& libraries) {
    std::vector<fs::path> out;
    for (const auto& library : libraries) {
        const fs::path folder = library / "steamapps" / "workshop" / "content" / APP_ID;
        std::error_code ec;
        if (fs::is_directory(folder, ec)) out.push_back(folder);
    }
    return out;
}

// Recognises numbered folders holding a container, Subscribed_<id>.vxl files with a .ugc beside
// them, and loose .vrn files. Nothing is opened here, so a returned item may still fail to read.
std::vector<WorkshopItem> scan_folder(const fs::path& folder) {
    std::vector<WorkshopItem> items;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return items;
    bool listable = false;
    const auto entries = sorted_entries(folder, listable);
    if (!listable) return items;
    static const std::regex subscribed(R"(^Subscribed_([1-9][0-9]{0,19})$)");
    for (const auto& entry : entries) {
        std::error_code entry_ec;
        const std::string name = entry.path().filename().string();
        if (entry.is_directory(entry_ec)) {
            if (!all_digits(name)) continue;
            if (auto container = folder_container(entry.path())) {
                items.push_back(WorkshopItem{name, *container, std::nullopt});
            }
        } else if (entry.is_regular_file(entry_ec) && lower_extension(entry.path()) == ".vxl") {
            std::smatch match;
            const std::string stem = entry.path().stem().string();
            if (!std::regex_match(stem, match, subscribed)) continue;
            fs::path sidecar = entry.path();
            sidecar.replace_extension(".ugc");
            // Without its sidecar a subscribed map is passed over silently, as title and modes
            // would be unknown.
            if (fs::is_regular_file(sidecar, entry_ec)) {
                items.push_back(WorkshopItem{match[1], entry.path(), sidecar});
            }
        }
    }
    // Covers a folder that is itself one item, such as one chosen directly by its numeric name. It
    // applies only if the entries gave nothing.
    if (items.empty() && all_digits(folder.filename().string())) {
        if (auto container = folder_container(folder)) {
            items.push_back(WorkshopItem{folder.filename().string(), *container, std::nullopt});
        }
    }
    static const std::regex digits_run("[0-9]{5,20}");
    for (const auto& entry : entries) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || lower_extension(entry.path()) != ".vrn") continue;
        const std::string stem = entry.path().stem().string();
        std::smatch match;
        // The first run of 5 to 20 digits serves as the id: "map_12345_v2" gives 12345. "arena_v2"
        // has no such run, so the whole stem is used.
        const std::string id = std::regex_search(stem, match, digits_run) ? match.str() : stem;
        items.push_back(WorkshopItem{id, entry.path(), std::nullopt});
    }
    return items;
}

VrnContainer read_item(const WorkshopItem& item) {
    std::uint64_t size = file_size_or_throw(item.source);
    if (item.sidecar) size += file_size_or_throw(*item.sidecar);
    // The limit applies to both files together and is tested before either is loaded into memory.
    if (size > MAX_ITEM_BYTES) throw WorkshopError(too_large());
    if (item.sidecar) {
        VrnContainer container;
        // The pair already holds the two parts as separate files, so there are no chunks to parse.
        container.vxl = read_file_bounded(item.source, MAX_ITEM_BYTES);
        container.ugc = read_file_bounded(*item.sidecar, MAX_ITEM_BYTES);
        return container;
    }
    return parse_container(read_file_bounded(item.source, MAX_ITEM_BYTES));
}

// Fills the item in place and returns the same reference. The import lookup runs even after a
// failed read, so a broken item can still show what it was imported as.
WorkshopItem& describe(WorkshopItem& item, const std::optional<fs::path>& maps_dir,
                       const ImportIndex* index) {
    try {
        const VrnContainer container = read_item(item);
        const nlohmann::json sidecar = parse_sidecar(container.ugc);
        std::string title = clean_text(sidecar, "title", 96);
        if (title.empty()) title = clean_text(sidecar, "description", 96);
        item.title = title;
        item.author = clean_text(sidecar, "author", 64);
        item.modes = sidecar_modes(sidecar);
        item.size = container.vxl.size() + container.ugc.size();
        // Cleared only once all steps that can throw have passed. After a failure the title,
        // author and modes keep the values they had.
        item.error.clear();
    } catch (const WorkshopError& error) {
        item.error = error.what();
    }
    if (maps_dir) {
        ImportIndex loaded;
        // Loads the index for a single call; find_items passes its own to avoid loading it per
        // item. `loaded` sits outside this block so the pointer stays valid for the lookup.
        if (index == nullptr) {
            loaded = load_index(*maps_dir);
            index = &loaded;
        }
        item.imported_as.clear();
        if (const auto it = index->find(item.published_id); it != index->end()) {
            std::error_code ec;
            // An index entry alone is not enough: once the map file is deleted, the item no longer
            // counts as imported.
            if (fs::exists(*maps_dir / (it->second + ".vxl"), ec)) item.imported_as = it->second;
        }
    }
    return item;
}

std::vector<WorkshopItem> find_items(const std::vector<fs::path>& extra_folders,
                                     const std::optional<fs::path>& maps_dir,
                                     const std::optional<std::vector<fs::path>>& libraries) {
    ImportIndex index;
    if (maps_dir) index = load_index(*maps_dir);
    std::vector<fs::path> folders =
        workshop_folders(libraries ? *libraries : steam_libraries(steam_roots()));
    folders.insert(folders.end(), extra_folders.begin(), extra_folders.end());
    std::vector<WorkshopItem> taken;
    for (const auto& folder : folders) {
        for (auto& item : scan_folder(folder)) {
            auto earlier = std::find_if(taken.begin(), taken.end(), [&](const WorkshopItem& other) {
                return other.published_id == item.published_id;
            });
            // The first readable copy of an id wins, and library folders come before the extra
            // ones. An earlier copy that failed is replaced in its slot by the next one, so a
            // broken library item gives way to a good copy in an extra folder.
            if (earlier != taken.end() && earlier->ok()) continue;
            describe(item, maps_dir, maps_dir ? &index : nullptr);
            if (earlier != taken.end()) {
                *earlier = std::move(item);
            } else {
                taken.push_back(std::move(item));
            }
        }
    }
    // Readable items come first, then titles in order without regard to case; equal titles stay in
    // the order they were found.
    std::stable_sort(taken.begin(), taken.end(), [](const WorkshopItem& a, const WorkshopItem& b) {
        if (a.ok() != b.ok()) return a.ok();
        return utf8::case_folded(a.display_title()) < utf8::case_folded(b.display_title());
    });
    return taken;
}

}  // namespace kelvarn::desktop
