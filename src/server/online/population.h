#pragma once

// The one count of slots in use and the advertised fields derived from the configuration. Every
// public view of the server (query replies, the Steam listing, the relay lobby, the status file)
// takes its numbers from here, so all of them agree. Pure functions of the server object, called
// on the event-loop thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn {

class KelvarnServer;
struct ServerConfig;
struct SteamMasterConfig;

// The retail application id, advertised by every listing.
inline constexpr std::uint32_t STEAM_APP_ID = 583071;
// Game tags of this many UTF-8 bytes or more are refused by legacy browsers.
inline constexpr std::size_t GAME_TAGS_LIMIT = 128;
inline constexpr std::size_t STEAM_MAP_NAME_LIMIT = 79;

// humans + bots == players <= max_players; max_players in 1..255; bots included in players.
struct ServerPopulation {
    int players = 0;
    int humans = 0;
    int bots = 0;
    int max_players = 1;
    bool operator==(const ServerPopulation&) const = default;
};

/// The slots in use: roster players, joiners that hold a reserved id or reload their scene, and
/// connected players not yet in the roster; humans keep their slots before bots. Never fails.
ServerPopulation server_population(const KelvarnServer& server);

/// The advertised tag text for `mode_code` (the configured mode when absent); ValueError when it
/// would reach GAME_TAGS_LIMIT bytes.
std::string build_game_tags(const ServerConfig& config,
                            std::optional<std::string_view> mode_code = std::nullopt);

/// The browser map field: upper-cased mode code, "_", the map name in camel case without spaces;
/// at most STEAM_MAP_NAME_LIMIT characters.
std::string build_steam_map_name(std::string_view mode_code, std::string_view map_name);

/// The query port advertised to clients and to Steam.
std::int64_t effective_query_port(const ServerConfig& config);

/// The map name every listing shows: the world's map, else the configured default map.
std::string listed_map_name(const KelvarnServer& server);

/// The canonical code of the running mode, else of the configured one.
std::string current_mode_code(const KelvarnServer& server);

/// The configured skin, or "mafia" for a mafia-themed mode without one; may be empty.
std::string advertised_skin(const SteamMasterConfig& steam, std::string_view mode_code);

}  // namespace kelvarn
