#pragma once

// The Host tab's friendly settings over the configuration document, the generated admin
// password, the UDP ports, Steam relay and browser readiness, and the join text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/logic/config_document.h"
#include "desktop/logic/platform.h"

namespace kelvarn::desktop {

inline constexpr int RETAIL_GAME_PORT = 32887;
inline constexpr int SHIPPED_SAMPLE_PORT = 27015;
inline constexpr std::size_t MAX_NAME = 31;
inline constexpr std::string_view SHIPPED_ADMIN_PASSWORD = "pikeslot";

struct HostSettings {
    std::string name = "Kelvarn Server";
    std::string mode = "tdm";
    std::string start_map = "DarudOduvov";
    std::string rotation = "retail";  // retail, single or custom
    std::vector<std::string> custom_rotation;
    long long max_players = 24;
    bool bots_enabled = true;
    std::string bot_mode = "backfill";  // backfill or fixed
    long long bot_target = 12;
    std::string difficulty = "mixed";
    std::string password;
    std::string admin_password;
    std::vector<std::string> auto_admin;
    long long port = RETAIL_GAME_PORT;
};

struct Readiness {
    bool available = false;
    std::string reason;
    std::string warning;
};

// max(12, length) characters drawn uniformly from 57 unambiguous letters and digits with the
// system's cryptographic random source.
std::string generate_admin_password(std::size_t length = 16);
bool admin_password_is_shipped_default(const ConfigDocument& doc);
// Replaces the shipped sample admin password in the document; the new password, or none.
std::optional<std::string> ensure_admin_password(ConfigDocument& doc);

// A switch as the server reads it (server/base/config_switch.h): none for a value that is no
// switch, which stops the server's start-up.
std::optional<bool> switch_of(const TomlValue& value);
// A switch the window only shows: what the server would refuse reads as off.
bool truth_of(const TomlValue& value);

// The settings from the document; throws std::invalid_argument when a stored count or port is
// no integer.
HostSettings read(const ConfigDocument& doc);
// Writes the settings into the document (not to disk); unchanged settings keep it clean.
void apply(ConfigDocument& doc, const HostSettings& settings);
// What must be fixed before saving; empty when nothing.
std::vector<std::string> problems(const HostSettings& settings);
std::vector<std::string> parse_auto_admin(std::string_view text);

// The distinct UDP ports players and browsers reach, rising.
std::vector<int> server_ports(const ConfigDocument& doc, std::optional<int> port = {});
int query_port(const ConfigDocument& doc);

Readiness steam_p2p_readiness(const std::filesystem::path& root, const ConfigDocument& doc,
                              Platform platform = current_platform(),
                              const std::optional<std::filesystem::path>& helper = {},
                              std::optional<bool> steam_is_running = {});
// Whether the Steam client runs; none where the system cannot tell (every system but Windows).
std::optional<bool> steam_running();
std::vector<std::pair<std::string, std::string>> steam_browser_readiness(
    const std::filesystem::path& root, const ConfigDocument& doc,
    Platform platform = current_platform());

// The text the operator copies for friends; never holds the join password.
std::string join_info(std::string_view name, const std::optional<std::string>& public_ip,
                      const std::optional<std::string>& lan_ip, int port, bool password,
                      bool steam_hosted, std::string_view steam_lobby = "");

}  // namespace kelvarn::desktop
