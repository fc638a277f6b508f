#pragma once

// Where the desktop host finds the server and keeps its own state, the remembered window state,
// the single-window lock and the update check. Window thread, except `check`.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/logic/platform.h"
#include "server/host/update.h"

namespace kelvarn::desktop {

// True for a built program; the desktop host always runs as one.
bool is_frozen();
// ".exe" on Windows, empty elsewhere.
std::string exe_suffix(Platform platform = current_platform());

// The per-user state folder used when the application folder is not writable. `environment`
// looks a variable up (the process environment by default); `home` is the user's home folder.
std::filesystem::path user_state_dir(
    Platform platform = current_platform(),
    const std::function<std::optional<std::string>(const char*)>& environment = {},
    const std::optional<std::filesystem::path>& home = {});

// Whether `folder` can be created and written: a probe file is written and deleted.
bool is_writable_dir(const std::filesystem::path& folder);

struct HostPaths {
    std::filesystem::path root;
    std::filesystem::path config;
    std::filesystem::path logs;
    std::filesystem::path maps;
    std::filesystem::path state_dir;

    std::filesystem::path gui_state() const { return state_dir / "server-gui.json"; }
    std::filesystem::path lock_file() const { return state_dir / "server-gui.lock"; }
    std::filesystem::path status_file() const { return state_dir / "server-gui-status.json"; }
    std::filesystem::path defaults_snapshot() const { return state_dir / "config.defaults.toml"; }
    std::filesystem::path server_executable() const { return root / ("Kelvarn" + exe_suffix()); }

    // The argument list that starts the server; the options are appended by build_command.
    std::vector<std::string> server_command() const;
    // The program a firewall rule names.
    std::filesystem::path firewall_program() const;
    // Candidate places of the pristine shipped config.toml, in the order they are tried.
    std::vector<std::filesystem::path> bundled_defaults() const;
};

// Builds the paths for `root` (default: the folder of the running program). The state folder is
// <root>/state when writable, else user_state_dir() (created; an error there propagates).
HostPaths discover(const std::optional<std::filesystem::path>& root = {});

// The Steam relay helper program; none on every system but Windows.
std::optional<std::filesystem::path> steam_relay_helper(const std::filesystem::path& root,
                                                        Platform platform = current_platform());

// A window state file past this is not ours, and is ignored as a missing one.
inline constexpr std::uintmax_t MAX_GUI_STATE_BYTES = 1048576;

// The remembered window state, kept in server-gui.json.
struct GuiState {
    std::string geometry;
    bool zoomed = false;
    std::string tab = "Host";
    bool first_run = true;
    bool steam_p2p = true;
    bool auto_forward = false;
    std::string console_level = "INFO";
    bool console_autoscroll = true;
    std::string appearance = "dark";
    bool port_default_applied = false;
    nlohmann::json extra = nlohmann::json::object();

    // The state in `path`; the defaults for a missing or damaged file (nothing reported). A
    // value of the wrong JSON type keeps its field's default.
    static GuiState load(const std::filesystem::path& path);
    // Writes the state atomically; false on any file-system error.
    bool save(const std::filesystem::path& path) const;
};

// One desktop host per state folder: an exclusive advisory lock on the lock file, dropped by the
// system when the process ends.
class SingleInstance {
  public:
    explicit SingleInstance(std::filesystem::path path) : path_(std::move(path)) {}
    ~SingleInstance() { release(); }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process now holds the lock; false at once when another holds it.
    bool acquire();
    // Drops the lock; the file stays. A second call does nothing.
    void release();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

struct UpdateStatus {
    bool ok = false;
    std::string current;
    std::string latest;
    std::string message;
    bool newer = false;
};

// The installed version from <root>/VERSION, or "unknown".
std::string current_version(const std::filesystem::path& root);

// Asks for a newer release: (current version, manifest address) to the newer release or none;
// throws on failure.
using UpdateChecker = std::function<std::optional<update::ServerRelease>(
    const std::string& current, const std::string& address)>;

// The default checker: the server's own update client.
std::optional<update::ServerRelease> check_for_update(const std::string& current,
                                                      const std::string& address);

// Runs the update check for the installation at `root`; never throws. Blocks (network).
UpdateStatus check(const std::filesystem::path& root, const std::optional<std::string>& url = {},
                   const UpdateChecker& checker = check_for_update);

}  // namespace kelvarn::desktop
