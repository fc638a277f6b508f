#pragma once

// The entities that belong to the map rather than to a mode or a player: the pickup crates
// (ammo, health, block, jetpack) and the static flare lights. Every mode start and round restart
// rebuilds them for the current map: crates at the authored drop points (or, without any, at
// fallback spots around both bases and the map centre) and lights at the authored positions and
// at the marker voxels the map loader took out of the map. Objective entities, projectiles and
// deployables belong to their own services and are never touched.
//
// The registry is the record of what was placed, identified by kind; the service keeps only
// the one shared behaviour of each crate type. Gameplay thread only; it reads no file and scans
// no map.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "server/entities/pickup_crates.h"

namespace kelvarn {

class KelvarnServer;
namespace world {
class WorldManager;
}

// Registry kinds of the map-owned entities.
inline constexpr std::string_view MAP_AMMO_KIND = "map_ammo";
inline constexpr std::string_view MAP_HEALTH_KIND = "map_health";
inline constexpr std::string_view MAP_BLOCK_KIND = "map_block";
inline constexpr std::string_view MAP_JETPACK_KIND = "map_jetpack";
inline constexpr std::string_view MAP_FLARE_KIND = "map_flare";

/// Whether entities of `kind` belong to the map resources.
bool is_map_resource_kind(std::string_view kind);

class MapResourceService {
  public:
    // Lights placed by one rebuild at most.
    static constexpr std::size_t STATIC_LIGHT_LIMIT = 2048;
    // The altitude a returning crate falls from under an open sky.
    static constexpr double CRATE_DROP_START_Z = 1.0;
    static constexpr double FLYBY_ATTENUATION = 0.25;
    // Skybox of the maps whose crates arrive by a World War aircraft.
    static constexpr std::string_view WORLD_WAR_SKYBOX = "WW1.txt";

    /// Builds the four shared crate behaviours; places nothing.
    explicit MapResourceService(KelvarnServer& server);
    MapResourceService(const MapResourceService&) = delete;
    MapResourceService& operator=(const MapResourceService&) = delete;

    /// Removes every map-owned entity and places the current map's crates and lights again;
    /// nothing without a loaded map.
    void rebuild();
    /// The fly-by sound of a crate air drop on this map.
    int crate_flyby_sound() const;

  private:
    // Places the crates; how many were registered.
    int _place_pickups(world::WorldManager& world, bool announce);
    // Restores and registers the lights; how many were registered.
    int _place_static_lights(world::WorldManager& world, bool announce);
    // The shared behaviour of crate type 3 to 6.
    const std::shared_ptr<PickupCrateBehavior>& _behavior(int type) const;

    KelvarnServer& server_;
    // Crate types 3 (ammo), 4 (health), 5 (block) and 6 (jetpack), in that order.
    std::array<std::shared_ptr<PickupCrateBehavior>, 4> behaviors_;
};

}  // namespace kelvarn
