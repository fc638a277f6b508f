#pragma once

// A team deathmatch registered as "zzwatch" whose join and leave hooks a test can watch or make
// fail, for start-up, shutdown and transition order seen from inside the running server.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/mode_registry.h"
#include "modes/tdm_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"

namespace kelvarn::test {

class WatchMode : public TDMMode {
  public:
    using TDMMode::TDMMode;

    // Set by the test while no server runs, or on the loop thread; read on the loop thread.
    static inline bool refuse_bots = false;
    static inline std::function<void(KelvarnServer&, const Player&)> on_join;
    static inline std::function<void(KelvarnServer&, const Player&)> on_leave;
    // While set, a leave hook waits on `held` until the test cancels it.
    static inline bool hold_leaves = false;
    static inline std::shared_ptr<asio::steady_timer> held;
    // A join this accepts waits on `held_join` until the test cancels it (a stop also ends the
    // wait); once, since it is cleared as it holds. The timer belongs to the server's loop: a
    // test resets it before that loop is gone.
    static inline std::function<bool(KelvarnServer&, const Player&)> hold_join;
    static inline std::shared_ptr<asio::steady_timer> held_join;

    // Resets every knob; a test calls it first so no earlier test's settings leak in.
    static void reset() {
        refuse_bots = false;
        on_join = nullptr;
        on_leave = nullptr;
        hold_leaves = false;
        held.reset();
        hold_join = nullptr;
        held_join.reset();
    }

    asio::awaitable<void> on_player_join(PlayerPtr player) override {
        if (refuse_bots && player->is_bot) throw std::runtime_error("bot refused by the mode");
        if (on_join) on_join(server, *player);
        if (hold_join && hold_join(server, *player)) {
            hold_join = nullptr;
            const auto timer = std::make_shared<asio::steady_timer>(
                server.executor, asio::steady_timer::time_point::max());
            held_join = timer;
            std::error_code released;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, released));
        }
        co_await TDMMode::on_player_join(std::move(player));
    }

    asio::awaitable<void> on_player_leave(PlayerPtr player) override {
        if (on_leave) on_leave(server, *player);
        if (hold_leaves) {
            held = std::make_shared<asio::steady_timer>(server.executor,
                                                        asio::steady_timer::time_point::max());
            std::error_code released;
            co_await held->async_wait(asio::redirect_error(asio::use_awaitable, released));
        }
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
