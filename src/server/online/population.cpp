/*
 * Works out what the server tells the outside world about itself: slots in use, tag text, map
 * name, mode and query port. The head count walks the roster first and the connections second,
 * with one set of seen players shared by both passes. The text builders read the configuration and
 * the mode table, and keep no state between calls.
 */
#include "server/online/population.h"

#include <algorithm>
#include <set>

#include "modes/base_mode.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/text.h"

namespace kelvarn {

ServerPopulation server_population(const KelvarnServer& server) {
    const int max_players =
        static_cast<int>(std::clamp<std::int64_t>(server.config.max_players, 1, 255));
    // Player pointers already counted as human; a player found both in the roster and behind a
    // connection takes one slot, not two.
    std::set<const Player*> counted;
    long humans = 0;
    long bots = 0;
    for (const auto& player : server.players) {
        if (player->is_bot) {
            ++bots;
        } else if (counted.insert(player.get()).second) {
            ++humans;
        }
    }
    for (const auto& connection : server.connections) {
        if (connection->player) {
            if (connection->player->is_bot) continue;
            // Reached with a new pointer when the player is connected but was not in the roster
            // loop above.
            if (counted.insert(connection->player.get()).second) ++humans;
        } else if (connection->reserved_player_id || connection->scene_transition_armed()) {
            ++humans;
        }
    }
    ServerPopulation population;
    population.max_players = max_players;
    // Humans are capped first and bots get what is left: with 32 slots, 30 humans and 5 bots give
    // 30 + 2 = 32.
    population.humans = static_cast<int>(std::min<long>(humans, max_players));
    population.bots = static_cast<int>(std::min<long>(bots, max_players - population.humans));
    population.players = population.humans + population.bots;
    return population;
}

std::string advertised_skin(const SteamMasterConfig& steam, std::string_view mode_code) {
    if (!steam.texture_skin.empty()) return steam.texture_skin;
    return mode_data::get(mode_code).mafia ? "mafia" : "";
}

std::string build_game_tags(const ServerConfig& config, std::optional<std::string_view> mode_code) {
    const SteamMasterConfig& steam = config.steam;
    const std::string_view code = mode_code ? *mode_code : std::string_view(config.default_mode);
    const mode_data::ModeData& mode = mode_data::get(code);
    std::string tags = "v" + std::to_string(steam.protocol_version);
    tags += ";playlist=" + std::to_string(steam.playlist_id);
    if (!steam.region.empty()) tags += ";region=" + steam.region;
    tags += ";mode=0001";
    if (mode.classic) tags += ";classic";
    const std::string skin = advertised_skin(steam, code);
    if (!skin.empty()) tags += ";skin=" + skin;
    // Size is in bytes, so 127 passes and 128 throws; the text is never cut short.
    if (tags.size() >= GAME_TAGS_LIMIT)
        throw ValueError("Steam game tags exceed the legacy 127-byte limit");
    return tags;
}

namespace {

// The first `limit` code points of UTF-8 text; a trailing partial sequence is dropped whole.
std::string cut_characters(std::string text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and the
        // cut falls on a character boundary.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == limit) {
            text.resize(i);
            return text;
        }
        ++characters;
    }
    return text;
}

}  // namespace

std::string build_steam_map_name(std::string_view mode_code, std::string_view map_name) {
    const std::string joined = text::to_upper(mode_code) + "_" + std::string(text::strip(map_name));
    // Without a space the map name keeps its own case: "tdm" and "city" give "TDM_city".
    if (joined.find(' ') == std::string::npos) return cut_characters(joined, STEAM_MAP_NAME_LIMIT);
    std::string result;
    bool first = true;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find(' ', start);
        if (end == std::string::npos) end = joined.size();
        std::string piece = joined.substr(start, end - start);
        if (first) {
            result = piece;
            // The first piece holds the mode code and the first word, and is left as it is; "tdm"
            // and "old city" give "TDM_oldCity".
            first = false;
        } else if (!piece.empty()) {
            // Empty pieces from doubled spaces were skipped, so piece[0] exists; only ASCII
            // letters are raised.
            if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 32);
            result += piece;
        }
        start = end + 1;
    }
    return cut_characters(result, STEAM_MAP_NAME_LIMIT);
}

std::int64_t effective_query_port(const ServerConfig& config) {
    if (!config.steam.enabled) return config.port;
    return config.steam.effective_query_port(config.port);
}

std::string listed_map_name(const KelvarnServer& server) {
    if (server.world_manager && !server.world_manager->map_name().empty())
        return server.world_manager->map_name();
    return server.config.default_map;
}

std::string current_mode_code(const KelvarnServer& server) {
    if (server.mode && !server.mode->mode_code.empty())
        return mode_data::get(server.mode->mode_code).code;
    // Going through the mode table turns the configured spelling into the table's own code.
    return mode_data::get(server.config.default_mode).code;
}

}  // namespace kelvarn
