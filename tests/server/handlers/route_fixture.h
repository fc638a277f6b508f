#pragma once

// A server object without network for routing single packets through the dispatcher to the
// action handlers (shots, blocks, deployables, chat and ballots). Players share one peerless
// connection, whose sends go nowhere; what a handler decides shows in the player, the metrics
// and the log.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/base/metrics.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {

class RouteFixture : public ::testing::Test {
  protected:
    RouteFixture() {
        server.metrics = &metrics;
        find_handler(0);
        register_combat_handlers();
        register_block_handlers();
        register_deployable_handlers();
        register_social_handlers();
    }

    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        return c;
    }

    // A living, spawned player standing at (x, y, z), without a mover body.
    PlayerPtr living(int id, const std::string& name, double x = 100, double y = 100,
                     double z = 50) {
        auto player =
            std::make_shared<Player>(id, name, retail::TEAM1, retail::RIFLE_TOOL, &connection);
        player->alive = true;
        player->spawned = true;
        player->x = x;
        player->y = y;
        player->z = z;
        return player;
    }

    void route(const PlayerPtr& player, std::vector<std::uint8_t> body) {
        run_awaitable(io, PacketHandler(server).handle(player, std::move(body)));
    }

    // What the log took while `f` ran (a capture stops at its first read, so one per phase).
    template <class F>
    static std::vector<std::string> logged(F f) {
        LogCapture capture;
        f();
        return capture.lines();
    }
    static std::size_t occurrences(const std::vector<std::string>& lines, const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }

    std::uint64_t count(const std::string& kind) const {
        const auto found = metrics.client_check_failures.find(kind);
        return found == metrics.client_check_failures.end() ? 0 : found->second;
    }

    asio::io_context io;
    RuntimeMetrics metrics;
    KelvarnServer server{io.get_executor(), config()};
    Connection connection{server, nullptr};
};

}  // namespace kelvarn::test
