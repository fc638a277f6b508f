#pragma once

// What the live bots-only matches share: a temporary maps folder with one heightmap fixture map
// (and its optional sidecar), and the settings of a match of a fixed number of bots on it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/base/server_config.h"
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

}  // namespace kelvarn::test
