#pragma once

// Whom a log line a player caused is charged to: its connection (address and host), or its
// name when it has none.

#include "server/base/log_rate_limit.h"
#include "server/players/player.h"
#include "server/session/connection.h"

namespace kelvarn {

/// Valid while the player and its connection live.
inline LogSource log_source_of(const Player& player) {
    if (player.connection != nullptr) return player.connection->log_source();
    return LogSource(player.name);
}

}  // namespace kelvarn
