#pragma once

// The bot population the load tools give their in-process servers.

#include "server/base/server_config.h"

namespace kelvarn::bench {

/// A fixed number of bots that no joining client displaces.
inline void keep_fixed_bots(ServerConfig& config, int bots) {
    config.bots.configured = true;
    config.bots.enabled = true;
    config.bots.population_mode = "fixed";
    config.bots.fill_target = bots;
    config.bots.max_bots = bots;
    config.bots.reserve_human_slots = 0;
}

}  // namespace kelvarn::bench
