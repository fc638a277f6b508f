#pragma once

// What the live bots-only matches share: a temporary maps folder with one heightmap fixture map
// (and its optional sidecar), the settings of a match of a fixed number of bots on it, and a
// wait counted in the server's own game loops.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/base/server_config.h"
#include "server/host/kelvarn_server.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

class FixtureMap {
  public:
    FixtureMap(const std::string& name, const std::function<int(int, int)>& top,
               const nlohmann::json& sidecar = nullptr)
        : name_(name) {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        VxlWriter writer(512, 240);
        writer.heightmap(top, 0xFF557744u);
        // One column left to the water keeps the loader from shifting the ground down to it.
        writer.remove(0, 0, top(0, 0));
        writer.write(maps / (name + ".vxl"));
        if (!sidecar.is_null()) std::ofstream(maps / (name + ".json")) << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }
    const std::string& name() const { return name_; }

  private:
    TempDir dir_;
    std::string name_;
};

/// A match of `bots` bots and nothing else on the map `map_name` of the folder `maps` (a name
/// without a file there: the generated flat map), respawning after 2 s.
inline void bots_only(ServerConfig& config, const std::string& maps, const std::string& map_name,
                      const std::string& mode, int bots, std::int64_t seed) {
    config.maps_path = maps;
    config.default_map = map_name;
    config.default_mode = mode;
    config.max_players = bots + 8;
    config.respawn_time = 2.0;
    config.bots.configured = true;
    config.bots.enabled = true;
    config.bots.population_mode = "fixed";
    config.bots.max_bots = bots;
    config.bots.seed = seed;
    config.bots.perception_hz = 10.0;
}

/// The same on a fixture map.
inline void bots_only(ServerConfig& config, const FixtureMap& map, const std::string& mode,
                      int bots, std::int64_t seed) {
    bots_only(config, map.maps(), map.name(), mode, bots, seed);
}

/// Runs `done` on the loop thread, and `between` on this one after each time, until `done`
/// holds or `game_seconds` of game have passed: the server's own loop count, so a loaded machine
/// that steps the game slowly gets the same game time, not less. The wall clock only ends a
/// server that stopped stepping (no loop in a minute). The game loops it took, or -1.
inline std::int64_t play_until(LiveServer& live, double game_seconds,
                               const std::function<bool(KelvarnServer&)>& done,
                               const std::function<void()>& between) {
    const auto [first, interval] =
        live.call([&] { return std::pair(live.server().loop_count, live.server().tick_interval); });
    std::int64_t last = first;
    auto stepped = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stepped < std::chrono::minutes(1)) {
        const auto [loops, held] = live.call([&] {
            KelvarnServer& server = live.server();
            return std::pair{server.loop_count, done(server)};
        });
        if (held) return loops - first;
        if (double(loops - first) * interval > game_seconds) break;
        if (loops != last) {
            last = loops;
            stepped = std::chrono::steady_clock::now();
        }
        between();
    }
    return -1;
}

/// Whether `done`, run on this thread, holds within `game_seconds` of game; `between` runs after
/// each time it does not.
inline bool within_game_seconds(LiveServer& live, double game_seconds,
                                const std::function<bool()>& done,
                                const std::function<void()>& between) {
    bool held = done();
    return held || play_until(
                       live, game_seconds, [&held](KelvarnServer&) { return held; },
                       [&] {
                           between();
                           held = done();
                       }) >= 0;
}

/// The same, polled every `poll`.
inline std::int64_t play_until(LiveServer& live, double game_seconds,
                               const std::function<bool(KelvarnServer&)>& done,
                               std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    return play_until(live, game_seconds, done, [poll] { std::this_thread::sleep_for(poll); });
}

}  // namespace kelvarn::test
