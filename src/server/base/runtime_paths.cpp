/*
 * Works out where the server's files live and turns configured path text into absolute paths. The
 * layout starts from the folder of the resolved program file, and relative configured values are
 * joined to that root after "~" is expanded. Nearly every result passes through one helper that
 * follows links where it can, so later code gets absolute paths whatever the working folder is.
 */
#include "server/base/runtime_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

#include "server/base/server_config.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

// Only the leading part of the path has to exist, so files still to be created resolve too. If
// following links fails, the fallback tidies "." and ".." by text alone.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).lexically_normal() : result;
}

std::optional<fs::path> home_of(std::string_view user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    }
    // sysconf may return -1 for "no fixed limit", in which case 16384 bytes are used.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                          : getpwnam_r(std::string(user).c_str(), &entry, buffer.data(),
                                       buffer.size(), &found);
    // An unknown user is reported as rc 0 with `found` null, so both must be tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into `buffer`, so it is copied into a path before the buffer goes away.
    return fs::path(found->pw_dir);
}

}  // namespace

fs::path expand_user(std::string_view value) {
    if (value.empty() || value.front() != '~') return fs::path(value);
    std::size_t slash = value.find('/');
    // For "~ann/maps" the slash is at 4, so the user is the 3 characters "ann" and the rest is
    // "maps"; "~" and "~/x" give an empty user, meaning the current one.
    std::string_view user =
        value.substr(1, slash == std::string_view::npos ? value.npos : slash - 1);
    std::optional<fs::path> home = home_of(user);
    if (!home) return fs::path(value);  // an unknown user stays as written
    if (slash == std::string_view::npos) return *home;
    std::string_view rest = value.substr(slash + 1);
    return rest.empty() ? *home : *home / rest;
}

fs::path current_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

RuntimePaths RuntimePaths::from_root(const fs::path& root) {
    RuntimePaths paths;
    paths.root = resolved(root);
    paths.config = paths.root / "config.toml";
    paths.maps = paths.root / "maps";
    paths.prefabs = paths.root / "prefabs";
    paths.plugins = paths.root / "plugins";
    paths.logs = paths.root / "logs";
    paths.bans = paths.root / "bans.json";
    return paths;
}

RuntimePaths RuntimePaths::discover(const std::optional<fs::path>& executable) {
    fs::path exe = executable ? *executable : current_executable();
    if (exe.empty()) throw RuntimePathError("cannot locate the running program");
    // Links are resolved before the parent is taken: a link /usr/bin/srv to /opt/k/srv gives the
    // root /opt/k, not /usr/bin.
    return from_root(resolved(exe).parent_path());
}

fs::path RuntimePaths::resolve_configured_path(std::string_view value) const {
    fs::path path = expand_user(value);
    if (path.is_absolute()) return resolved(path);
    // An empty value ends up as the root itself.
    return resolved(root / path);
}

RuntimePaths RuntimePaths::with_config(const fs::path& config_file) const {
    RuntimePaths paths = *this;
    paths.config = resolved(expand_user(config_file.string()));
    return paths;
}

std::string read_version(const std::optional<fs::path>& root) {
    const fs::path file =
        (root ? RuntimePaths::from_root(*root) : RuntimePaths::discover()).root / "VERSION";
    std::error_code ec;
    std::ifstream in;
    // A folder named VERSION is never opened; the is_open test below then reports it.
    if (fs::is_regular_file(file, ec)) in.open(file, std::ios::binary);
    std::ostringstream buffer;
    if (in && in.peek() != std::ifstream::traits_type::eof()) buffer << in.rdbuf();
    if (!in.is_open() || in.bad() || !utf8::is_valid(buffer.str())) {
        throw RuntimePathError("cannot read release version: " + file.string());
    }
    const std::string version(text::strip(buffer.str()));
    // regex_match must cover the whole text: "1.4.0-rc.1" passes, "1.4" and "v1.4.0" do not.
    static const std::regex PATTERN(R"([0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9]+([.-][A-Za-z0-9]+)*)?)");
    if (!std::regex_match(version, PATTERN)) {
        throw RuntimePathError("invalid release version in " + file.string() + ": " +
                               text::quoted(version));
    }
    return version;
}

ServerConfig& apply_runtime_paths(ServerConfig& config, const RuntimePaths& paths) {
    auto anchor = [&](std::string& value) {
        value = paths.resolve_configured_path(value).string();
    };
    anchor(config.maps_path);
    anchor(config.prefabs_path);
    anchor(config.plugins_path);
    anchor(config.bans_path);
    anchor(config.velmora.results_path);
    if (config.steam.runtime_dir.empty()) config.steam.runtime_dir = "steam-runtime";
    anchor(config.steam.runtime_dir);
    // Empty means unset for this and the next field; anchoring would turn it into the root folder.
    if (!config.steam.steamclient_dir.empty()) anchor(config.steam.steamclient_dir);
    if (!config.steam.helper_path.empty()) anchor(config.steam.helper_path);
    return config;
}

}  // namespace kelvarn
