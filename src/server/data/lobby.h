#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::lobby {

// Player counts the lobby offers (the desktop host adds 32 itself).
inline constexpr std::array<int, 12> LOBBY_MAX_PLAYER_OPTIONS{2,  4,  6,  8,  10, 12,
                                                              14, 16, 18, 20, 22, 24};

// Match lengths in minutes; the configuration loader refuses any other `match_length_minutes`.
inline constexpr std::array<int, 13> LOBBY_MATCH_LENGTH_OPTIONS{5,  10, 15, 20, 25, 30, 35,
                                                                40, 45, 50, 55, 60, 90};

/// True when `minutes` is one of LOBBY_MATCH_LENGTH_OPTIONS.
constexpr bool is_lobby_match_length(int minutes) {
    return std::find(LOBBY_MATCH_LENGTH_OPTIONS.begin(), LOBBY_MATCH_LENGTH_OPTIONS.end(),
                     minutes) != LOBBY_MATCH_LENGTH_OPTIONS.end();
}

// One public hosting mode of the stock lobby.
struct LobbyModeDefinition {
    std::string code;
    std::string title;
    double default_seconds = 0.0;
    std::vector<std::string> maps;
    std::vector<int> recommended_players;
    bool classic = false;
    bool mafia = false;
};

/// The ten hosting modes in the stock menu order; built once, never changes.
const std::vector<LobbyModeDefinition>& LOBBY_MODES();

/// The hosting mode with exactly this code, or nullptr.
const LobbyModeDefinition* find_lobby_mode(std::string_view code);

}  // namespace kelvarn::lobby
