#pragma once

// What the mode tests share: a real server object without a socket, players added straight to
// its roster and teams, a mode installed as the server's active mode, a runner that drives one
// coroutine to completion on the test's event loop, and a log capture over the real logging
// pipeline.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "modes/tdm_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace kelvarn::test {

// One announcement as the mode put it into the top-screen lane.
struct Announcement {
    std::string string_id;
    std::vector<std::string> parameters;
    bool localise_parameters = false;
    bool override_previous = false;
};

// Records every everyone-announcement of the mode before it goes out as usual.
template <class Mode>
class Announcing : public Mode {
  public:
    using Mode::Mode;
    void announce_localised(std::string_view string_id,
                            const std::vector<std::string>& parameters = {},
                            bool localise_parameters = false,
                            bool override_previous = false) override {
        announced.push_back(
            {std::string(string_id), parameters, localise_parameters, override_previous});
        Mode::announce_localised(string_id, parameters, localise_parameters, override_previous);
    }
    // The string ids with their first parameter, as "ID" or "ID:param".
    std::vector<std::string> cue_names() const {
        std::vector<std::string> names;
        for (const auto& a : announced)
            names.push_back(a.parameters.empty() ? a.string_id
                                                 : a.string_id + ":" + a.parameters.front());
        return names;
    }
    std::vector<Announcement> announced;
};

// Every record of the logging pipeline, kept in memory.
class CaptureSink : public LogSink {
  public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The real logging pipeline at DEBUG into a temporary folder, plus a capture of every line.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        LoggingSettings settings;
        settings.log_console = false;
        settings.log_level = "DEBUG";
        runtime_.emplace(configure_logging(settings, dir_ / "logs", {sink_}));
    }
    ~LogCapture() {
        stop();
        logging_detail::reset_for_tests();
    }
    // Lets every queued record reach the sink; later records are not captured.
    std::vector<std::string> stop_and_read() {
        stop();
        return sink_->lines();
    }
    // Whether some captured line contains `text` (stops the capture first).
    bool contains(std::string_view text) {
        for (const auto& line : stop_and_read())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    void stop() {
        if (runtime_) runtime_->stop();
    }

    TempDir dir_;
    std::shared_ptr<CaptureSink> sink_;
    std::optional<LoggingRuntime> runtime_;
};

class ModeTest : public ::testing::Test {
  protected:
    // Builds the server from `config`; call after adjusting it.
    void make_server() { server = std::make_unique<KelvarnServer>(io.get_executor(), config); }

    // Builds the server when needed and installs a new mode of type M as its active mode.
    template <class M>
    M& install() {
        if (!server) make_server();
        auto mode = std::make_unique<M>(*server);
        M& ref = *mode;
        server->mode = std::move(mode);
        return ref;
    }

    // A player on `team`, in the roster and on the team, alive.
    PlayerPtr add_player(int id, int team, std::string name = {}) {
        if (name.empty()) name = "player" + std::to_string(id);
        auto player = std::make_shared<Player>(id, name, team, 0, nullptr);
        player->alive = true;
        player->spawned = true;
        server->players.add(player);
        if (auto it = server->teams.find(team); it != server->teams.end())
            it->second.add_player(player.get());
        return player;
    }

    Team& team(int id) { return server->teams.at(id); }

    template <class T>
    T run(asio::awaitable<T> task) {
        return run_awaitable(io, std::move(task));
    }

    asio::io_context io;
    ServerConfig config;
    std::unique_ptr<KelvarnServer> server;
};

}  // namespace kelvarn::test
