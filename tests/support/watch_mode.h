#pragma once

// A team deathmatch registered as "zzwatch" whose join and leave hooks a test can watch or make
// fail, for start-up, shutdown and transition order seen from inside the running server.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>

#include "modes/mode_registry.h"
#include "modes/tdm_mode.h"
#include "server/players/player.h"

namespace kelvarn::test {

class WatchMode : public TDMMode {
  public:
    using TDMMode::TDMMode;

    // Set by the test while no server runs; read on the loop thread.
    static inline bool refuse_bots = false;
    static inline std::function<void(KelvarnServer&, const Player&)> on_leave;

    // Resets both knobs; a test calls it first so no earlier test's settings leak in.
    static void reset() {
        refuse_bots = false;
        on_leave = nullptr;
    }

    asio::awaitable<void> on_player_join(PlayerPtr player) override {
        if (refuse_bots && player->is_bot) throw std::runtime_error("bot refused by the mode");
        co_await TDMMode::on_player_join(std::move(player));
    }

    asio::awaitable<void> on_player_leave(PlayerPtr player) override {
        if (on_leave) on_leave(server, *player);
        co_await TDMMode::on_player_leave(std::move(player));
    }
};

inline void register_watch_mode() {
    static const modes::ModeClass watch{"WatchMode",
                                        [](KelvarnServer& server) -> std::unique_ptr<BaseMode> {
                                            return std::make_unique<WatchMode>(server);
                                        }};
    modes::register_mode("zzwatch", watch);
}

}  // namespace kelvarn::test
