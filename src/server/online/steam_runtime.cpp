/*
 * Locates the 32-bit Steam files and the helper program, checks them on disk and copies them into
 * a temporary folder for one helper start. Validation inspects the runtime folder first, then
 * picks the client folder and the helper, and throws at the first failure. Staging takes that
 * result, so it has to come after validation. Where a setting and an environment variable name the
 * same thing, the setting wins, and built-in places come last. Missing required files raise an
 * error, while a missing client runtime only brings a warning unless a folder was named for it.
 */
#include "server/online/steam_runtime.h"

#include <stdlib.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <vector>

#include "server/base/logging.h"
#include "server/base/runtime_paths.h"
#include "server/base/server_config.h"
#include "server/online/population.h"
#include "shared/text.h"

namespace kelvarn {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.steam_runtime");
    return logger;
}

bool is_file(const fs::path& path) {
    // The error-code overload makes an unreadable path count as absent instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

fs::path absolute_of(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    // Normalising is purely textual: "a/../b" becomes "b" without following links. If no absolute
    // form can be made, the path comes back as given.
    return ec ? path : out.lexically_normal();
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// $NAME and ${NAME} replaced by their values; unknown names stay as written.
std::string expand_variables(std::string_view text) {
    // The text is scanned once and inserted values are not scanned again, so a "$" inside a
    // variable's value stays literal.
    std::string out;
    std::size_t i = 0;
    // The cast matters: std::isalnum is undefined for negative char values, which non-ASCII bytes
    // can be.
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < text.size()) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::size_t start = i + 1;
        std::size_t end = start;
        bool braced = start < text.size() && text[start] == '{';
        if (braced) {
            end = text.find('}', start + 1);
            if (end == std::string_view::npos) {
                // "${" without a closing brace has no name to look up, so the rest of the text is
                // copied as written.
                out += text.substr(i);
                break;
            }
            const std::string name(text.substr(start + 1, end - start - 1));
            const auto value = environment(name.c_str());
            // A variable set to nothing expands to nothing, while an unset one keeps its spelling:
            // "${NOPE}/x" stays "${NOPE}/x".
            out += value ? *value : std::string(text.substr(i, end + 1 - i));
            i = end + 1;
            continue;
        }
        while (end < text.size() && name_char(text[end])) ++end;
        // No name follows the "$", as in "a$/b", so the sign itself is kept.
        if (end == start) {
            out += '$';
            ++i;
            continue;
        }
        const std::string name(text.substr(start, end - start));
        const auto value = environment(name.c_str());
        out += value ? *value : std::string(text.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string lower(const fs::path& path) {
    return text::to_lower(path.string());
}

std::string hex4(std::uint16_t value) {
    char buffer[8];
    // Pads to four digits, so 0x014C prints as "014c".
    std::snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(value));
    return buffer;
}

void copy_keeping_times(const fs::path& from, const fs::path& to) {
    // These overloads throw, so a failed copy, permission change or time change reaches the
    // staging code, which then removes its folder.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

std::uint16_t _read_pe_machine(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 64> dos{};
    in.read(reinterpret_cast<char*>(dos.data()), dos.size());
    if (!in || in.gcount() < 64 || dos[0] != 'M' || dos[1] != 'Z')
        throw ValueError(file.string() + " is not a PE image");
    // Bytes 60 to 63 of the DOS header hold the position of the PE header, low byte first. F8 00
    // 00 00 gives 0xF8, so the signature is read at byte 248.
    const std::uint32_t offset =
        static_cast<std::uint32_t>(dos[60]) | static_cast<std::uint32_t>(dos[61]) << 8 |
        static_cast<std::uint32_t>(dos[62]) << 16 | static_cast<std::uint32_t>(dos[63]) << 24;
    in.clear();
    in.seekg(offset);
    std::array<unsigned char, 6> header{};
    if (in) in.read(reinterpret_cast<char*>(header.data()), header.size());
    // An offset beyond the end gives a failed or short read and is refused just like a wrong
    // signature.
    if (!in || in.gcount() < 6 || header[0] != 'P' || header[1] != 'E' || header[2] != 0 ||
        header[3] != 0)
        throw ValueError(file.string() + " has no PE signature");
    // The machine number follows the four signature bytes, low byte first: 4C 01 gives 0x014C.
    return static_cast<std::uint16_t>(header[4] | header[5] << 8);
}

std::optional<fs::path> _expanded_path(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::string expanded = expand_variables(value);
    // Variables are replaced before "~" is looked at, so a variable whose value begins with "~" is
    // expanded too.
    return absolute_of(expand_user(expanded));
}

SteamRuntimeInspection inspect_runtime(const fs::path& runtime_dir) {
    SteamRuntimeInspection out;
    out.runtime_dir = absolute_of(expand_user(runtime_dir.string()));
    out.steam_api = out.runtime_dir / "steam_api.dll";
    // An absent library raises SteamFileMissing and a wrong one ValueError, so callers can tell
    // the two apart.
    if (!is_file(out.steam_api)) throw SteamFileMissing("missing " + out.steam_api.string());
    out.machine = _read_pe_machine(out.steam_api);
    if (out.machine != PE_MACHINE_X86) {
        throw ValueError(out.steam_api.string() + " is machine 0x" + hex4(out.machine) +
                         "; the legacy bridge needs x86");
    }
    if (is_file(out.runtime_dir / "steamclient.dll"))
        out.steamclient = out.runtime_dir / "steamclient.dll";
    const fs::path app_id = out.runtime_dir / "steam_appid.txt";
    if (is_file(app_id)) {
        std::ifstream in(app_id, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Surrounding white space is dropped, so "480" with a line end reads as 480. Malformed
        // text leaves app_id_file empty and does not fail the inspection.
        const auto number = text::parse_int(text::strip(content));
        if (number) {
            out.app_id_file = *number;
        } else {
            log().warning("Ignoring malformed %s", app_id.string());
        }
    }
    return out;
}

fs::path resolve_runtime_dir(const SteamMasterConfig& steam) {
    // Returned even when the folder does not exist, so the inspection fails naming the operator's
    // own path instead of quietly using a default.
    if (auto configured = _expanded_path(steam.runtime_dir)) return *configured;
    std::error_code ec;
    const fs::path beside = current_executable().parent_path() / "steam-runtime";
    if (is_dir(beside)) return beside;
    return absolute_of(fs::current_path(ec) / "steam-runtime");
}

std::optional<fs::path> resolve_steamclient_dir(const SteamMasterConfig& steam,
                                                const fs::path& supplied_runtime) {
    if (steam.use_supplied_steamclient) return supplied_runtime;
    std::optional<fs::path> explicit_candidate = _expanded_path(steam.steamclient_dir);
    if (!explicit_candidate) {
        // Consulted only when the setting is empty; an empty variable again means no explicit
        // folder.
        if (auto value = environment("KELVARN_STEAMCLIENT_RUNTIME"))
            explicit_candidate = _expanded_path(*value);
    }
    // The flag marks a folder the operator named. A client of the wrong machine there is an error,
    // while in a discovered folder it is merely passed over.
    std::vector<std::pair<fs::path, bool>> candidates;
    if (explicit_candidate) candidates.emplace_back(*explicit_candidate, true);
    // The registry locations exist only on Windows hosts.
    if (auto program_files = environment("ProgramFiles(x86)");
        program_files && !program_files->empty())
        candidates.emplace_back(fs::path(*program_files) / "Steam", false);
    std::set<std::string> visited;
    for (const auto& [raw, is_explicit] : candidates) {
        const fs::path folder = absolute_of(raw);
        // Folders are compared in lower case, so two spellings of one path are examined once. The
        // named folder comes first and so keeps its flag.
        if (!visited.insert(lower(folder)).second) continue;
        const fs::path client = folder / "steamclient.dll";
        if (!is_file(client)) continue;
        // The library's machine is read first: an explicit folder holding a client of the wrong
        // machine is named for it even before the other two files are there.
        if (_read_pe_machine(client) != PE_MACHINE_X86) {
            if (is_explicit) throw ValueError(client.string() + " is not x86");
            continue;
        }
        if (!is_file(folder / "tier0_s.dll") || !is_file(folder / "vstdlib_s.dll")) continue;
        return folder;
    }
    // Reached only when no candidate qualified: a named folder makes that an error, otherwise the
    // caller gets none.
    if (explicit_candidate) {
        throw ValueError(explicit_candidate->string() +
                         " must contain steamclient.dll, tier0_s.dll, and vstdlib_s.dll");
    }
    return std::nullopt;
}

fs::path resolve_helper_path(const SteamMasterConfig& steam) {
    if (auto configured = _expanded_path(steam.helper_path)) return *configured;
    if (auto value = environment("KELVARN_STEAM_HELPER")) {
        if (auto from_env = _expanded_path(*value)) return *from_env;
    }
    const fs::path packaged =
        current_executable().parent_path() / "steam" / "kelvarn-steam-bridge.exe";
    if (is_file(packaged)) return packaged;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const fs::path release =
        absolute_of(cwd / "build" / "steam-bridge" / "Release" / "kelvarn-steam-bridge.exe");
    const fs::path plain = absolute_of(cwd / "build" / "steam-bridge" / "kelvarn-steam-bridge.exe");
    if (is_file(release)) return release;
    if (is_file(plain)) return plain;
    // With neither build present the Release path is returned, and validation reports it as the
    // missing file.
    return release;
}

SteamRuntimeSetup validate_steam_runtime(const SteamMasterConfig& steam) {
    SteamRuntimeSetup setup;
    // Comes first because the client lookup needs the absolute runtime folder it yields.
    setup.inspection = inspect_runtime(resolve_runtime_dir(steam));
    setup.client_dir = resolve_steamclient_dir(steam, setup.inspection.runtime_dir);
    setup.helper = resolve_helper_path(steam);
    if (!is_file(setup.helper))
        throw SteamFileMissing("missing Steam bridge " + setup.helper.string());
    // A different number is only worth a warning, because staging writes its own steam_appid.txt
    // with STEAM_APP_ID.
    if (setup.inspection.app_id_file && *setup.inspection.app_id_file != STEAM_APP_ID) {
        log().warning(
            "%s contains app id %s; the bridge uses an isolated app id %s instead (480 is "
            "Spacewar)",
            (setup.inspection.runtime_dir / "steam_appid.txt").string(),
            std::to_string(*setup.inspection.app_id_file), std::to_string(STEAM_APP_ID));
    }
    if (steam.use_supplied_steamclient && !setup.inspection.steamclient) {
        log().warning("No steamclient.dll beside %s; Steam must supply a compatible client runtime",
                      setup.inspection.steam_api.string());
    } else if (setup.client_dir) {
        log().info("Using compatible x86 Steam client runtime from %s", setup.client_dir->string());
    } else {
        log().warning(
            "No standalone x86 Steam client runtime found; SteamGameServer_Init requires the "
            "desktop Steam client");
    }
    return setup;
}

void remove_staging_folder(const fs::path& folder) {
    std::error_code ec;
    // Must not throw: staging calls this while handling an exception, and a second one would
    // replace the real cause.
    fs::remove_all(folder, ec);
}

StagedSteamRuntime stage_steam_runtime(const SteamRuntimeSetup& setup,
                                       bool use_supplied_steamclient,
                                       const std::optional<fs::path>& previous) {
    if (previous) remove_staging_folder(*previous);
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    StagedSteamRuntime staged;
    for (int attempt = 0;; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "kelvarn-steam-%08x", random());
        staged.folder = base / name;
        // create_directory returns false when the name is taken, which leads to another random
        // name. Other failures throw at once, and the 102nd taken name gives up.
        if (fs::create_directory(staged.folder)) break;
        if (attempt > 100) throw std::runtime_error("cannot create a Steam staging folder");
    }
    // Until the function returns, the new folder belongs to this call, so any failure from here on
    // deletes it before passing the exception on.
    try {
        {
            std::ofstream out(staged.folder / "steam_appid.txt", std::ios::binary);
            out << STEAM_APP_ID << '\n';
            if (!out)
                throw std::runtime_error("cannot write " +
                                         (staged.folder / "steam_appid.txt").string());
        }
        staged.runtime = staged.folder / "runtime";
        fs::create_directory(staged.runtime);
        copy_keeping_times(setup.inspection.steam_api, staged.runtime / "steam_api.dll");
        // The sources exclude each other: the supplied runtime contributes only its
        // steamclient.dll, a separate client folder its three libraries together. With neither,
        // steam_api.dll is staged alone.
        if (use_supplied_steamclient && setup.inspection.steamclient) {
            copy_keeping_times(*setup.inspection.steamclient, staged.runtime / "steamclient.dll");
        } else if (!use_supplied_steamclient && setup.client_dir) {
            for (const char* file : {"steamclient.dll", "tier0_s.dll", "vstdlib_s.dll"})
                copy_keeping_times(*setup.client_dir / file, staged.runtime / file);
        }
    } catch (...) {
        remove_staging_folder(staged.folder);
        throw;
    }
    return staged;
}

}  // namespace kelvarn
