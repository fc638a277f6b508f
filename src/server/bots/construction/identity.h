#pragma once

#include <compare>
#include <cstdint>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

// One bot life: (player id, generation) names the bot, the life id changes with every life.
struct Identity {
    int player_id = -1;
    std::int64_t generation = -1;
    std::int64_t life_id = -1;
    auto operator<=>(const Identity&) const = default;
};

/// The life a snapshot belongs to.
inline Identity identity(const PlayerSnapshot& player) {
    return {player.player_id, player.generation, player.life_id};
}

// (player id, generation): one bot across its lives.
struct BotKey {
    int player_id = 0;
    std::int64_t generation = 0;
    auto operator<=>(const BotKey&) const = default;
};

}  // namespace kelvarn::bots
