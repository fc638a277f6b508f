/*
 * Carries a Workshop item from its container to a set of files in the maps folder. `import_item`
 * drives the work: it reads and checks the container in memory, picks a file name, remembers what
 * the target files held, writes them, and then has the server's metadata reader load the result. A
 * failure after writing starts puts the remembered contents back. A small JSON index links each
 * published id to its chosen name, so importing the same item again reuses that name.
 * `custom_map_modes` later reads the modes back from the installed sidecars.
 */
#include "desktop/logic/workshop_import.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <span>

#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "server/base/logging.h"
#include "server/base/warning_capture.h"
#include "server/world/map_metadata.h"
#include "shared/bounded_file.h"
#include "shared/text.h"
#include "shared/utf8.h"
#include "vrnlib/vxl.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

// `code` is a lower-case code point; `latin` may be an empty string, which means the letter is
// dropped and is not the same as a letter missing from the table.
struct Letter {
    char32_t code;
    const char* latin;
};

constexpr Letter CYRILLIC[] = {
    {0x430, "a"},  {0x431, "b"},  {0x432, "v"},   {0x433, "g"},  {0x434, "d"}, {0x435, "e"},
    {0x451, "e"},  {0x436, "zh"}, {0x437, "z"},   {0x438, "i"},  {0x439, "y"}, {0x43A, "k"},
    {0x43B, "l"},  {0x43C, "m"},  {0x43D, "n"},   {0x43E, "o"},  {0x43F, "p"}, {0x440, "r"},
    {0x441, "s"},  {0x442, "t"},  {0x443, "u"},   {0x444, "f"},  {0x445, "h"}, {0x446, "ts"},
    {0x447, "ch"}, {0x448, "sh"}, {0x449, "sht"}, {0x44A, "a"},  {0x44B, "y"}, {0x44C, ""},
    {0x44D, "e"},  {0x44E, "yu"}, {0x44F, "ya"},  {0x454, "ye"}, {0x456, "i"}, {0x457, "yi"},
    {0x491, "g"},  {0x45E, "u"},
};

// The lower-case letter of a Cyrillic capital of the table, or the letter itself.
char32_t cyrillic_lower(char32_t c) {
    // The capitals sit at two distances from their small letters: 0x416 + 0x20 gives 0x436, while
    // 0x401 + 0x50 gives 0x451. The pair 0x490 and 0x491 are neighbours and need their own test.
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x490) return 0x491;
    return c;
}

// Null means "not in the table", and `safe_stem` then keeps the character as it is; 0x44C returns
// "" and so vanishes from the name.
const char* transliteration(char32_t c) {
    for (const auto& letter : CYRILLIC) {
        if (letter.code == c) return letter.latin;
    }
    return nullptr;
}

// Compatibility decomposition splits an accented letter into its base letter and combining marks,
// so "é" leaves "e" once everything from 0x80 up is dropped. Both halves of a surrogate pair lie
// above that limit and go too. An ICU failure gives an empty string, which sends `safe_stem` to
// its fallback name.
std::string nfkd_ascii(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return "";
    const icu::UnicodeString decomposed =
        nfkd->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return "";
    std::string out;
    for (int32_t i = 0; i < decomposed.length(); ++i) {
        const char16_t c = decomposed.charAt(i);
        if (c < 0x80) out += static_cast<char>(c);
    }
    return out;
}

// These are device names on Windows and cannot serve as ordinary file names there. The whole name
// is compared without regard to case: "COM1" is reserved, "com10" is not.
bool reserved(std::string_view name) {
    const std::string lower = text::to_lower(name);
    static const std::set<std::string> names = [] {
        std::set<std::string> out{"con", "prn", "aux", "nul"};
        for (int i = 1; i <= 9; ++i) {
            out.insert("com" + std::to_string(i));
            out.insert("lpt" + std::to_string(i));
        }
        return out;
    }();
    return names.contains(lower);
}

// A name from the index file becomes part of a path in `choose_stem`, so dots and separators are
// refused along with everything else outside this short alphabet.
bool valid_index_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string random_part() {
    std::random_device random;
    char buffer[20];
    // Two 32-bit values print as 16 hex digits, which with the terminator take 17 of the 20 bytes.
    std::snprintf(buffer, sizeof buffer, "%08x%08x", random(), random());
    return buffer;
}

// An empty optional means the file could not be opened, as when it does not exist, while an empty
// file gives an empty string. The rollback in `import_item` depends on that difference: it removes
// the target in the first case and writes it back in the second.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

}  // namespace

void write_atomically(const fs::path& target, std::string_view bytes) {
    // The temporary file shares the target's folder because a rename is atomic only within one
    // file system. The random part keeps two writes of the same target from using one temporary
    // name.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                       random_part() + ".partial");
    replace_file_atomically(target, bytes, temporary, FileSync::data);
}

void validate_vxl(std::string_view vxl) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(vxl.data()),
                                              vxl.size());
    if (vrnlib::raw_vxl_size(bytes).columns != VXL_COLUMNS) {
        throw WorkshopError("the VXL data is not a complete 512 x 512 map");
    }
    // The "not ready" exception is caught just below, so a loader that throws and one that merely
    // ends up not ready give the same `WorkshopError`, the type `import_item` turns into a
    // refusal.
    try {
        if (!vrnlib::VXL::from_bytes(bytes).ready()) throw std::runtime_error("not ready");
    } catch (const std::exception&) {
        throw WorkshopError("the server's VXL loader rejected the map data");
    }
}

// The title passes through transliteration, then ASCII reduction, then joining with underscores:
// "Жук 2" becomes "Zhuk 2" and then "Zhuk_2". A title that leaves nothing usable falls back to a
// name built from the published id.
std::string safe_stem(std::string_view title, std::string_view published_id) {
    std::string replaced;
    for (char32_t c : utf8::decode(title)) {
        const char32_t lower = cyrillic_lower(c);
        if (const char* latin = transliteration(lower)) {
            std::string text = latin;
            // A difference between `lower` and `c` marks a capital, and only the first Latin
            // letter is raised: 0x416 gives "Zh". The empty check covers the capital of 0x44C,
            // which has no letter to raise.
            if (lower != c && !text.empty()) text[0] = static_cast<char>(text[0] - 'a' + 'A');
            replaced += text;
        } else {
            utf8::append(replaced, c);
        }
    }
    // Transliteration has to come first, since this step drops every character that is not ASCII
    // after decomposition.
    const std::string ascii = nfkd_ascii(replaced);
    std::string joined;
    std::string run;
    // Ends a run of letters and digits. Empty runs are skipped, so "a -- b" becomes "a_b", and no
    // underscore appears at either end.
    auto flush = [&] {
        if (run.empty()) return;
        if (!joined.empty()) joined += '_';
        joined += run;
        run.clear();
    };
    for (char c : ascii) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            run += c;
        } else {
            flush();
        }
    }
    flush();
    // The cut can fall right after an underscore, which is why the ends are trimmed after it and
    // not before.
    if (joined.size() > MAX_STEM) joined.resize(MAX_STEM);
    while (!joined.empty() && joined.back() == '_') joined.pop_back();
    while (!joined.empty() && joined.front() == '_') joined.erase(0, 1);
    if (joined.size() < 2 || reserved(joined) ||
        text::to_lower(joined).rfind("subscribed_", 0) == 0) {
        return "Workshop_" + std::string(published_id);
    }
    return joined;
}

// A missing, oversized or malformed index gives an empty map, and one bad entry is skipped without
// losing the others.
ImportIndex load_index(const fs::path& maps_dir) {
    ImportIndex index;
    std::string text;
    try {
        text = read_regular_file(maps_dir / INDEX_NAME, MAX_INDEX_BYTES);
    } catch (const UnreadableFile&) {
        return index;
    }
    const nlohmann::json document = parse_bounded(text);
    if (document.is_discarded() || !document.is_object()) return index;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) continue;
        const std::string name = value.get<std::string>();
        if (all_digits(key) && valid_index_name(name)) index[key] = name;
    }
    return index;
}

// An id already in the index keeps its name as long as that map's .vxl still exists, so a repeated
// import replaces the earlier files. Otherwise a name not yet in use is built from the title.
std::string choose_stem(const fs::path& maps_dir, std::string_view title,
                        std::string_view published_id, const ImportIndex* index) {
    ImportIndex loaded;
    if (index == nullptr) {
        loaded = load_index(maps_dir);
        index = &loaded;
    }
    std::error_code ec;
    if (const auto it = index->find(std::string(published_id)); it != index->end()) {
        if (fs::exists(maps_dir / (it->second + ".vxl"), ec)) return it->second;
    }
    // Names are compared case-folded, because "Arena" and "arena" are one file on a
    // case-insensitive file system. Any of the four extensions claims the stem, even when no .vxl
    // goes with it.
    std::set<std::string> taken;
    for (const auto& entry : fs::directory_iterator(maps_dir, ec)) {
        const std::string ext = text::to_lower(entry.path().extension().string());
        if (ext == ".vxl" || ext == ".ugc" || ext == ".txt" || ext == ".json") {
            taken.insert(utf8::case_folded(entry.path().stem().string()));
        }
    }
    const std::string base = safe_stem(title, published_id);
    std::string name = base;
    for (int number = 2; taken.contains(utf8::case_folded(name)); ++number) {
        // The number is added to `base`, not to the previous attempt, so a taken "Arena" leads to
        // "Arena_2" and then "Arena_3". Keeping 36 characters leaves room for an underscore and
        // three digits within `MAX_STEM`.
        name = base.substr(0, 36) + "_" + std::to_string(number);
    }
    return name;
}

ImportResult import_item(WorkshopItem item, const fs::path& maps_dir) {
    ImportResult result;
    VrnContainer container;
    nlohmann::json sidecar;
    // These checks work on memory only and come before the maps folder is created, so a refused
    // item leaves the disk as it was.
    try {
        container = read_item(item);
        sidecar = parse_sidecar(container.ugc);
        validate_vxl(container.vxl);
    } catch (const WorkshopError& error) {
        result.item = std::move(item);
        result.message = error.what();
        return result;
    }
    std::string title = clean_text(sidecar, "title", 96);
    if (title.empty()) title = clean_text(sidecar, "description", 96);
    const std::vector<std::string> modes = sidecar_modes(sidecar);

    fs::create_directories(maps_dir);
    ImportIndex index = load_index(maps_dir);
    const std::string stem = choose_stem(maps_dir, title, item.published_id, &index);
    const std::vector<fs::path> targets{maps_dir / (stem + ".vxl"), maps_dir / (stem + ".txt"),
                                        maps_dir / (stem + ".ugc")};
    // What each target held: its bytes, or nothing; anything but a file is never touched.
    struct Previous {
        std::optional<std::string> bytes;
        bool other_kind = false;
    };
    // Entries run parallel to `targets` and must be complete before the first write, since the
    // rollback has no other source for the old contents.
    std::vector<Previous> previous;
    for (const auto& target : targets) {
        std::error_code ec;
        const auto status = fs::status(target, ec);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            previous.push_back({std::nullopt, true});
        } else {
            previous.push_back({read_whole(target), false});
        }
    }

    try {
        write_atomically(targets[0], container.vxl);
        write_atomically(targets[1], container.ugc);
        write_atomically(targets[2], container.ugc);
        // An item that names no hostable mode is still checked once, as "tdm", so its sidecar does
        // not go in unread. The files must already be in place, because the reader is given the
        // path of the .vxl.
        const std::vector<std::string> checked =
            modes.empty() ? std::vector<std::string>{"tdm"} : modes;
        for (const auto& mode : checked) {
            // The server's reader logs a sidecar it cannot read and goes on without it; for an
            // import that is a refusal, so those warnings count as its errors.
            ThreadWarningCapture capture;
            try {
                (void)world::load_map_metadata(targets[0], mode);
            } catch (const std::exception& error) {
                throw WorkshopError("the server could not read the map's sidecar for " + mode +
                                    ": " + error.what());
            }
            for (const auto& message : capture.messages()) {
                // The match is on the start of the logged text, so these prefixes have to stay the
                // same as the wording of the server's reader.
                if (message.rfind("Ignoring unreadable map metadata", 0) == 0 ||
                    message.rfind("Ignoring invalid map metadata", 0) == 0) {
                    throw WorkshopError("the server could not read the map's sidecar for " + mode +
                                        ": " + message);
                }
            }
        }
    } catch (const std::exception& error) {
        // Each target has its own try block, so a failed restore does not keep the remaining
        // targets from being put back.
        for (std::size_t i = 0; i < targets.size(); ++i) {
            try {
                std::error_code ec;
                if (previous[i].other_kind) continue;
                if (previous[i].bytes) {
                    write_atomically(targets[i], *previous[i].bytes);
                } else {
                    fs::remove(targets[i], ec);
                }
            } catch (const std::exception&) {
            }
        }
        result.item = std::move(item);
        result.message = error.what();
        return result;
    }

    index[item.published_id] = stem;
    // The map files are complete by now, so a failure to save the index does not fail the import.
    // The id then stays unknown, and a later import would choose a fresh name.
    try {
        nlohmann::json document = nlohmann::json::object();
        for (const auto& [id, name] : index) document[id] = name;  // std::map: keys sorted
        write_atomically(maps_dir / INDEX_NAME, document.dump(2));
    } catch (const std::exception&) {
    }
    item.title = title;
    item.modes = modes;
    item.imported_as = stem;
    result.item = std::move(item);
    result.ok = true;
    result.stem = stem;
    result.message = "Imported as " + stem;
    return result;
}

// A map counts only when a .ugc file has a .vxl beside it. An unreadable sidecar leaves out that
// one map, and a folder that cannot be opened gives an empty result.
std::map<std::string, std::vector<std::string>> custom_map_modes(const fs::path& maps_dir) {
    std::map<std::string, std::vector<std::string>> out;
    std::error_code ec;
    fs::directory_iterator it(maps_dir, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry.path().extension() != ".ugc") continue;
        fs::path map = entry.path();
        map.replace_extension(".vxl");
        if (!fs::exists(map, entry_ec)) continue;
        try {
            auto modes =
                sidecar_modes(parse_sidecar(read_regular_file(entry.path(), MAX_SIDECAR_BYTES)));
            if (!modes.empty()) out[entry.path().stem().string()] = std::move(modes);
        } catch (const std::exception&) {
        }
    }
    return out;
}

}  // namespace kelvarn::desktop
