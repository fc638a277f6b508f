/*
 * Implements the table of C functions through which plugins reach the server. Registration copies
 * a class's texts into the module's registrar, while the other functions read server state or send
 * messages for a host handle. Players cross the boundary as opaque handles that are looked up in
 * the roster again on each use, so a plugin holds no player pointer. The table's functions are
 * noexcept and turn exceptions into a status, a reason or an empty result, because a C interface
 * cannot carry them.
 */
#include "server/plugins/plugin_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "modes/base_mode.h"
#include "server/base/logging.h"
#include "server/commands/command_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/plugins/plugin_class.h"
#include "server/plugins/plugin_manager.h"
#include "server/presentation/announcements.h"
#include "server/world/world_manager.h"

namespace kelvarn::plugins {
namespace {

// Longest text a plugin may log in one line; the rest is cut.
constexpr std::size_t MAX_LOG_TEXT = 4096;
// Chat and top-screen texts, as the overlay accepts them.
constexpr std::size_t MAX_MESSAGE_TEXT = 256;

const Logger& plugin_log() {
    static const Logger logger = get_logger("server.plugins");
    return logger;
}

// The text behind a C pointer, at most `limit` bytes looked at; none for a null pointer.
std::optional<std::string_view> bounded_text(const char* text, std::size_t limit) {
    if (text == nullptr) return std::nullopt;
    // The search covers one byte more than the limit so that a terminator directly after a
    // full-length text is found. With limit 4, "abcd" gives size 4, and "abcdef" has no terminator
    // in range and is cut to 4.
    const void* end = std::memchr(text, '\0', limit + 1);
    const std::size_t size =
        end == nullptr ? limit : static_cast<std::size_t>(static_cast<const char*>(end) - text);
    return std::string_view(text, size);
}

// A message text of 1 to MAX_MESSAGE_TEXT bytes, else none.
std::optional<std::string_view> message_text(const char* text) {
    // Allowing one byte beyond the maximum lets an overlong text show itself. A text of 300 bytes
    // comes back as 257 and is refused, where a limit of 256 would have cut it silently.
    auto view = bounded_text(text, MAX_MESSAGE_TEXT + 1);
    if (!view || view->empty() || view->size() > MAX_MESSAGE_TEXT) return std::nullopt;
    return view;
}

// One byte is reserved for the terminator, so a usable buffer always ends up terminated. Copying
// "12345" into 4 bytes leaves "123" and reports KELVARN_TRUNCATED; 6 bytes hold it all.
kelvarn_status copy_out(std::string_view value, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return KELVARN_INVALID_ARGUMENT;
    const std::size_t n = std::min(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n < value.size() ? KELVARN_TRUNCATED : KELVARN_OK;
}

// Only the first reason is kept, and later refusals return that same text. The pointer refers to
// the registrar's own string, so it is valid only while the registrar lives.
const char* refuse(kelvarn_registrar* registrar, std::string reason) {
    if (registrar->error.empty()) registrar->error = std::move(reason);
    return registrar->error.c_str();
}

// Returns null on success and otherwise a readable reason. A refusal is also stored in the
// registrar, so it is not lost if the module ignores the result.
const char* register_class(kelvarn_registrar* registrar,
                           const kelvarn_plugin_class* table) noexcept {
    if (registrar == nullptr) return "no registrar";
    try {
        if (table == nullptr) return refuse(registrar, "null plugin class");
        // The version is tested before any other field is read, since a table built for another
        // version may be laid out differently.
        if (table->interface_version != KELVARN_PLUGIN_INTERFACE_VERSION) {
            return refuse(registrar, "plugin class built for interface version " +
                                         std::to_string(table->interface_version) +
                                         "; this server offers " +
                                         std::to_string(KELVARN_PLUGIN_INTERFACE_VERSION));
        }
        const auto class_name = bounded_text(table->class_name, 256);
        if (!class_name || class_name->empty())
            return refuse(registrar, "plugin class without a class name");
        if (table->create == nullptr)
            return refuse(registrar, "plugin class " + std::string(*class_name) + " has no create");
        // Duplicates are looked for only among the classes of this module's registrar.
        for (const auto& known : registrar->classes) {
            if (known.class_name == *class_name)
                return refuse(registrar, "plugin class " + known.class_name + " registered twice");
        }
        PluginClass entry;
        entry.module_stem = registrar->module_stem;
        entry.module_name = registrar->module_name;
        entry.class_name = std::string(*class_name);
        // A null text keeps the default from PluginClass, whereas an empty text replaces it.
        if (auto v = bounded_text(table->name, 256)) entry.name = std::string(*v);
        if (auto v = bounded_text(table->version, 256)) entry.version = std::string(*v);
        if (auto v = bounded_text(table->author, 256)) entry.author = std::string(*v);
        if (auto v = bounded_text(table->description, 4096)) entry.description = std::string(*v);
        entry.table = *table;
        // The copied table would still point at the module's texts. Clearing the pointers leaves
        // the strings in the entry as the only source.
        entry.table.class_name = nullptr;
        entry.table.name = nullptr;
        entry.table.version = nullptr;
        entry.table.author = nullptr;
        entry.table.description = nullptr;
        registrar->classes.push_back(std::move(entry));
        // Success here does not clear an earlier refusal; the stored error still stands for the
        // module.
        return nullptr;
    } catch (...) {
        return refuse(registrar, "plugin class could not be registered");
    }
}

void log_line(kelvarn_host* host, int level, const char* text) noexcept {
    try {
        if (host == nullptr) return;
        const auto view = bounded_text(text, MAX_LOG_TEXT);
        if (!view) return;
        LogLevel as = LogLevel::INFO;
        // The level constants act as thresholds, so values between or beyond them are accepted
        // too. Anything from KELVARN_LOG_INFO up to just below KELVARN_LOG_WARNING stays INFO.
        if (level >= KELVARN_LOG_ERROR)
            as = LogLevel::ERROR;
        else if (level >= KELVARN_LOG_WARNING)
            as = LogLevel::WARNING;
        else if (level < KELVARN_LOG_INFO)
            as = LogLevel::DEBUG;
        // The plugin's text is passed as an argument and not as the format, so percent signs in it
        // are printed as they are.
        plugin_log().log(as, "%s", std::string(*view));
    } catch (...) {
    }
}

// Fills the buffer with one named setting as text. The key is resolved before the buffer is
// examined, so an unknown key is reported as such even when the buffer is unusable.
kelvarn_status config_text(kelvarn_host* host, const char* key, char* buffer,
                           std::size_t size) noexcept {
    try {
        if (host == nullptr || host->server == nullptr) return KELVARN_FAILED;
        // A longer key is cut to 64 bytes, matches none of the names below and ends as
        // KELVARN_UNKNOWN_KEY.
        const auto name = bounded_text(key, 64);
        if (!name) return KELVARN_INVALID_ARGUMENT;
        const KelvarnServer& server = *host->server;
        const ServerConfig& config = server.config;
        std::string value;
        if (*name == "server_name") {
            value = config.server_name();
        } else if (*name == "map_name") {
            // The loaded map and the running mode take precedence; the configured values answer
            // only while those are absent or unnamed.
            value = server.world_manager && !server.world_manager->map_name().empty()
                        ? server.world_manager->map_name()
                        : config.map_name();
        } else if (*name == "game_mode") {
            value = server.mode && !server.mode->mode_code.empty() ? server.mode->mode_code
                                                                   : config.default_mode;
        } else if (*name == "max_players") {
            value = std::to_string(config.max_players);
        } else if (*name == "tick_rate") {
            value = std::to_string(server.tick_rate);
        } else if (*name == "port") {
            value = std::to_string(config.port);
        } else {
            return KELVARN_UNKNOWN_KEY;
        }
        return copy_out(value, buffer, size);
    } catch (...) {
        return KELVARN_FAILED;
    }
}

// The return value is the roster size, not the number of handles written. With 5 players and a
// capacity of 3, three handles are stored and 5 is returned. A null array just counts, which lets
// a caller size its array first.
std::size_t list_players(kelvarn_host* host, kelvarn_player* out, std::size_t capacity) noexcept {
    try {
        if (host == nullptr || host->server == nullptr) return 0;
        std::size_t count = 0;
        for (const auto& player : host->server->players) {
            if (out != nullptr && count < capacity) out[count] = player->roster_identity;
            ++count;
        }
        return count;
    } catch (...) {
        return 0;
    }
}

// Converts a player id into the handle the other functions expect; the two are different numbers
// and cannot be interchanged.
kelvarn_player player_by_id(kelvarn_host* host, std::int32_t id) noexcept {
    try {
        if (host == nullptr || host->server == nullptr) return KELVARN_NO_PLAYER;
        const PlayerPtr player = host->server->players.get(id);
        return player ? player->roster_identity : KELVARN_NO_PLAYER;
    } catch (...) {
        return KELVARN_NO_PLAYER;
    }
}

kelvarn_status player_info(kelvarn_host* host, kelvarn_player handle,
                           kelvarn_player_info* out) noexcept {
    try {
        if (out == nullptr) return KELVARN_INVALID_ARGUMENT;
        // A null host, a host without a server and a player who has left all end in the same
        // not-found status.
        const PlayerPtr player = host == nullptr ? nullptr : resolve_player(*host, handle);
        if (!player) return KELVARN_NO_PLAYER_FOUND;
        // The answer is assembled in a local and copied out as the last step, so the caller's
        // struct is unchanged on any failure.
        kelvarn_player_info info{};
        info.id = player->id;
        info.team = player->team;
        info.health = player->health;
        info.alive = player->alive ? 1 : 0;
        info.is_bot = player->is_bot ? 1 : 0;
        info.admin = player->admin ? 1 : 0;
        info.kills = player->kills;
        info.deaths = player->deaths;
        info.score = player->score;
        const Vec3 position = player->position();
        info.x = position[0];
        info.y = position[1];
        info.z = position[2];
        *out = info;
        return KELVARN_OK;
    } catch (...) {
        return KELVARN_FAILED;
    }
}

// The player is looked up before the buffer is checked, so a stale handle is reported even with an
// unusable buffer. A name that does not fit is cut and reported by copy_out.
kelvarn_status player_name(kelvarn_host* host, kelvarn_player handle, char* buffer,
                           std::size_t size) noexcept {
    try {
        const PlayerPtr player = host == nullptr ? nullptr : resolve_player(*host, handle);
        if (!player) return KELVARN_NO_PLAYER_FOUND;
        return copy_out(player->name, buffer, size);
    } catch (...) {
        return KELVARN_FAILED;
    }
}

kelvarn_status send_message(kelvarn_host* host, kelvarn_player handle, const char* text) noexcept {
    try {
        const PlayerPtr player = host == nullptr ? nullptr : resolve_player(*host, handle);
        if (!player) return KELVARN_NO_PLAYER_FOUND;
        const auto message = message_text(text);
        if (!message) return KELVARN_INVALID_ARGUMENT;
        // Dereferencing the server needs no further check, because a player can only have been
        // found through a non-null host and server.
        commands::send_message(*host->server, *player, *message);
        return KELVARN_OK;
    } catch (...) {
        return KELVARN_FAILED;
    }
}

// Empty or overlong texts are refused as a whole, in contrast to log_line, which cuts them.
// Nothing is sent unless the whole message is acceptable.
kelvarn_status broadcast_chat(kelvarn_host* host, const char* text) noexcept {
    try {
        if (host == nullptr || host->server == nullptr) return KELVARN_FAILED;
        const auto message = message_text(text);
        if (!message) return KELVARN_INVALID_ARGUMENT;
        host->server->broadcast(commands::system_line_bytes(*message));
        return KELVARN_OK;
    } catch (...) {
        return KELVARN_FAILED;
    }
}

// Follows the same checks and status values as broadcast_chat, with the text going to the overlay
// instead of the chat.
kelvarn_status broadcast_overlay(kelvarn_host* host, const char* text) noexcept {
    try {
        if (host == nullptr || host->server == nullptr) return KELVARN_FAILED;
        const auto message = message_text(text);
        if (!message) return KELVARN_INVALID_ARGUMENT;
        announcements::broadcast_overlay(*host->server, *message);
        return KELVARN_OK;
    } catch (...) {
        return KELVARN_FAILED;
    }
}

// The initialisers are positional, so their order must match the member order of kelvarn_host_api.
// broadcast_chat and broadcast_overlay have the same signature, so swapping them would compile and
// quietly misroute messages.
const kelvarn_host_api HOST_API = {
    KELVARN_PLUGIN_INTERFACE_VERSION,
    &register_class,
    &log_line,
    &config_text,
    &list_players,
    &player_by_id,
    &player_info,
    &player_name,
    &send_message,
    &broadcast_chat,
    &broadcast_overlay,
};

}  // namespace

// The table is a constant with static storage, so the pointer stays valid for as long as the
// process runs and need not be released.
const kelvarn_host_api* host_api() {
    return &HOST_API;
}

// Scans the roster for the entry with this identity, so a handle stops resolving once its player
// is gone. The returned shared pointer keeps the player alive while the caller works with it.
PlayerPtr resolve_player(const kelvarn_host& host, kelvarn_player handle) {
    // The reserved handle is rejected before the scan, so it can never match a roster entry.
    if (handle == KELVARN_NO_PLAYER || host.server == nullptr) return nullptr;
    for (const auto& player : host.server->players)
        if (player->roster_identity == handle) return player;
    return nullptr;
}

}  // namespace kelvarn::plugins
