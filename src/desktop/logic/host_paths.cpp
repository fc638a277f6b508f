/*
 * Locates the desktop host's files, stores the window state as JSON, guards against a second
 * instance with a file lock and words the result of an update check. discover() decides on the
 * state folder, and the paths of the state file and the lock file in HostPaths derive from that
 * choice. Most failures become a default, a false or a message; discover() is the exception and
 * can throw when no state folder can be made.
 */
#include "desktop/logic/host_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "server/base/runtime_paths.h"
#include "shared/bounded_file.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

bool is_frozen() {
    return true;
}

std::string exe_suffix(Platform platform) {
    return platform == Platform::windows ? ".exe" : "";
}

namespace {

// Unset gives none, while a variable set to nothing gives an empty string; callers that treat both
// alike test for it themselves. The value is copied because the pointer from getenv may not
// survive a later change to the environment.
std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

fs::path home_folder() {
    if (auto home = process_environment("HOME"); home && !home->empty()) return *home;
    return expand_user("~");
}

}  // namespace

fs::path user_state_dir(Platform platform,
                        const std::function<std::optional<std::string>(const char*)>& environment,
                        const std::optional<fs::path>& home) {
    // An empty std::function tests as false, which is how the defaulted argument selects the
    // process environment.
    const auto lookup = environment ? environment : process_environment;
    const fs::path user_home = home ? *home : home_folder();
    // An empty variable counts as unset. Otherwise an empty LOCALAPPDATA would give the relative
    // path "Kelvarn", which depends on the current directory.
    auto set = [&](const char* name) -> std::optional<std::string> {
        auto value = lookup(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    switch (platform) {
        case Platform::windows:
            if (auto local = set("LOCALAPPDATA")) return fs::path(*local) / "Kelvarn";
            return user_home / "AppData" / "Local" / "Kelvarn";
        case Platform::macos:
            return user_home / "Library" / "Application Support" / "Kelvarn";
        case Platform::other:
            break;
    }
    if (auto state = set("XDG_STATE_HOME")) return fs::path(*state) / "kelvarn";
    return user_home / ".local" / "state" / "kelvarn";
}

// Tries a real write instead of reading permission bits, which do not tell about a read-only
// mount, for example. A missing folder is created and stays behind even if the probe then fails.
bool is_writable_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    const fs::path probe = folder / ".write-test";
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "ok";
        // The two bytes may sit in the stream's buffer until now, so an error such as a full disk
        // can first show at this close. Closing also comes before the removal below, as Windows
        // may refuse to delete an open file.
        out.close();
        if (!out) {
            fs::remove(probe, ec);
            return false;
        }
    }
    // remove() returns false when there was nothing to delete, so the folder passes only if the
    // probe existed and is gone.
    return fs::remove(probe, ec) && !ec;
}

std::vector<std::string> HostPaths::server_command() const {
    return {server_executable().string()};
}

fs::path HostPaths::firewall_program() const {
    return server_executable();
}

std::vector<fs::path> HostPaths::bundled_defaults() const {
    return {root / "server_gui" / "config.defaults.toml", defaults_snapshot()};
}

HostPaths discover(const std::optional<fs::path>& root) {
    fs::path base = root ? *root : current_executable().parent_path();
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // tail, so a root that is not there yet still works. If resolving fails, the plain absolute
    // path is used.
    fs::path resolved = fs::weakly_canonical(fs::absolute(base), ec);
    if (ec) resolved = fs::absolute(base);
    HostPaths paths;
    paths.root = resolved;
    paths.config = resolved / "config.toml";
    paths.logs = resolved / "logs";
    paths.maps = resolved / "maps";
    const fs::path local_state = resolved / "state";
    // This test creates <root>/state as a side effect. The config, logs and maps paths above are
    // only named, not created.
    if (is_writable_dir(local_state)) {
        paths.state_dir = local_state;
    } else {
        paths.state_dir = user_state_dir();
        fs::create_directories(paths.state_dir);
    }
    return paths;
}

std::optional<fs::path> steam_relay_helper(const fs::path& root, Platform platform) {
    if (platform != Platform::windows) return std::nullopt;
    const fs::path name = fs::path("relay") / "vrn-retail-relay.exe";
    // The first regular file in this order wins; a candidate that cannot be examined is passed
    // over like a missing one.
    for (const fs::path& candidate :
         {root / name, root / "server_gui" / name, root / "out" / "retail-mousefix" / name}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// ---- window state -------------------------------------------------------------------------

namespace {

// The field's type picks the accepted JSON type at compile time: bool, string, or an object for a
// JSON field. There is no conversion, so "zoomed": 1 leaves zoomed as it was.
template <typename T>
void take(const nlohmann::json& object, const char* key, T& field) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) field = it->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) field = it->get<std::string>();
    } else {
        if (it->is_object()) field = *it;
    }
}

}  // namespace

GuiState GuiState::load(const fs::path& path) {
    GuiState state;
    std::string text;
    try {
        text = read_regular_file(path, MAX_GUI_STATE_BYTES);
    } catch (const UnreadableFile&) {
        return state;
    }
    const nlohmann::json document = parse_bounded(text);
    // is_discarded() is how the JSON library marks text that failed to parse without throwing.
    // Valid JSON with another top level, such as a list, also yields the defaults.
    if (document.is_discarded() || !document.is_object()) return state;
    take(document, "geometry", state.geometry);
    take(document, "zoomed", state.zoomed);
    take(document, "tab", state.tab);
    take(document, "first_run", state.first_run);
    take(document, "steam_p2p", state.steam_p2p);
    take(document, "auto_forward", state.auto_forward);
    take(document, "console_level", state.console_level);
    take(document, "console_autoscroll", state.console_autoscroll);
    take(document, "appearance", state.appearance);
    take(document, "port_default_applied", state.port_default_applied);
    take(document, "extra", state.extra);
    return state;
}

bool GuiState::save(const fs::path& path) const {
    // The keys must match those in load(), or a field silently falls back to its default on the
    // next start. The ordered type writes them in the order given here.
    nlohmann::ordered_json document = {
        {"geometry", geometry},
        {"zoomed", zoomed},
        {"tab", tab},
        {"first_run", first_run},
        {"steam_p2p", steam_p2p},
        {"auto_forward", auto_forward},
        {"console_level", console_level},
        {"console_autoscroll", console_autoscroll},
        {"appearance", appearance},
        {"port_default_applied", port_default_applied},
        {"extra", extra},
    };
    try {
        // A bare file name has no parent folder to create.
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        // With the replace handler, invalid UTF-8 in a string is written as the replacement
        // character; the strict default would throw and the whole save would fail.
        replace_file_atomically(
            path, document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- single instance ------------------------------------------------------------------------

bool SingleInstance::acquire() {
    // A repeated call must not open the file again: flock ties the lock to the open file, so a
    // second open would be refused even within this process.
    if (fd_ >= 0) return true;
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    // No O_TRUNC here, because the file may belong to a running holder whose digits must survive a
    // failed attempt. O_CLOEXEC keeps the descriptor out of programs started later, which could
    // otherwise hold the lock after this process ends.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Stored only once the lock is held, so fd_ >= 0 means "locked" throughout the class.
    fd_ = fd;
    // The digits are informational only, so a failed write changes nothing.
    if (::ftruncate(fd_, 0) == 0) {
        // Without the truncation above, O_APPEND would add to the old digits: 678 after 12345
        // would read 12345678.
        const std::string digits = std::to_string(::getpid());
        [[maybe_unused]] const auto written = ::write(fd_, digits.data(), digits.size());
    }
    return true;
}

void SingleInstance::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // The destructor calls release() too; the reset stops it from closing a descriptor number that
    // may since have been reused.
    fd_ = -1;
}

// ---- update check ---------------------------------------------------------------------------

std::string current_version(const fs::path& root) {
    try {
        return read_version(root);
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::optional<update::ServerRelease> check_for_update(const std::string& current,
                                                      const std::string& address) {
    return update::check_for_update(current, address);
}

UpdateStatus check(const fs::path& root, const std::optional<std::string>& url,
                   const UpdateChecker& checker) {
    UpdateStatus status;
    status.current = current_version(root);
    // An empty address is treated like none, so a blank setting still reaches the default
    // manifest.
    const std::string address =
        url && !url->empty() ? *url : std::string(update::DEFAULT_MANIFEST_URL);
    try {
        const auto release = checker(status.current, address);
        status.ok = true;
        // No release means the check succeeded and found nothing newer: ok is true, newer stays
        // false and latest repeats the current version.
        if (!release) {
            status.latest = status.current;
            status.message = "Kelvarn server " + status.current + " is up to date.";
            return status;
        }
        status.newer = true;
        status.latest = release->version;
        status.message = "Version " + status.latest + " is available (you have " + status.current +
                         "). Stop the server, then run 'Kelvarn --update' to download and stage "
                         "it, or get it from " +
                         std::string(DOWNLOAD_SITE) + ".";
    } catch (const std::exception& error) {
        status.ok = false;
        status.latest.clear();
        status.message = std::string("Could not check for updates: ") + error.what();
    }
    return status;
}

}  // namespace kelvarn::desktop
