/*
 * Rebuilds the crates and static lights of the loaded map. The constructor makes one shared
 * behaviour per crate type; rebuild then removes the old map-owned entities, refreshes the respawn
 * delay and runs the two placement passes. Each pass first gathers its candidates in the loaded
 * map's frame, then registers those inside the world and, if the entity wire is ready, announces
 * them. The crate tables, the refill list and behaviors_ share one index order, so they must
 * change together.
 */
#include "server/entities/map_resources.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/combat/combat_scores.h"
#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/world/world_manager.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.map_resources");
    return logger;
}

// Coordinates beyond this are far outside any map and never converted.
constexpr double COORDINATE_LIMIT = 1e9;
// The health a crate restores to a player without a recorded maximum.
constexpr int DEFAULT_CRATE_HEAL = 100;
// Holds from construction until the first rebuild, and afterwards whenever the configured rule
// gives no usable number.
constexpr double DEFAULT_CRATE_RESPAWN_SECONDS = 25.0;

// Ties a wire type to its registry kind and pickup sound. The position of a row matters too: it
// selects the refill and the behaviour.
struct CrateType {
    int type;
    std::string_view kind;
    int sound;
};

// Indexed like MapResourceService::behaviors_.
constexpr std::array<CrateType, 4> CRATE_TYPES{{
    {retail::AMMO_CRATE, MAP_AMMO_KIND, audio::SND_CRATE},
    {retail::HEALTH_CRATE, MAP_HEALTH_KIND, audio::SND_HEALTHCRATE},
    {retail::BLOCK_CRATE, MAP_BLOCK_KIND, audio::SND_CRATE_BLOCKS},
    {retail::JETPACK_CRATE, MAP_JETPACK_KIND, audio::SND_CRATE},
}};

// Fallback spots cycle through these, so each group of three holds one of each.
constexpr std::array<int, 3> FALLBACK_CYCLE{retail::AMMO_CRATE, retail::HEALTH_CRATE,
                                            retail::BLOCK_CRATE};

// Serves both as the lookup into the parallel arrays and as the test for whether a map entity is a
// crate at all; no value means it is not.
std::optional<std::size_t> crate_index(int type) {
    for (std::size_t i = 0; i < CRATE_TYPES.size(); ++i) {
        if (CRATE_TYPES[i].type == type) return i;
    }
    return std::nullopt;
}

// A real as log lines show it: the shortest text that reads back, whole numbers with ".0".
std::string real_text(double value) {
    // Handled first, because "nan" and "inf" contain neither a point nor an exponent and would get
    // ".0" appended below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // 12 prints as "12" and becomes "12.0", while 0.5 and 1e+30 already read as reals and stay as
    // they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string position_text(double x, double y, double z) {
    return "(" + real_text(x) + ", " + real_text(y) + ", " + real_text(z) + ")";
}

// The integer cell of a coordinate; -1 (outside every map) for one that is not finite or
// lies far off the map.
int truncated_cell(double value) {
    // The range is checked before the cast, since converting a double that does not fit an int is
    // undefined behaviour.
    if (!std::isfinite(value) || std::fabs(value) > COORDINATE_LIMIT) return -1;
    return static_cast<int>(std::trunc(value));
}

bool inside_world(double x, double y, double z) {
    // The upper bounds are exclusive. A NaN coordinate fails its comparisons and so counts as
    // outside.
    return x >= 0.0 && x < world::MAP_X && y >= 0.0 && y < world::MAP_Y && z >= 0.0 &&
           z < world::MAP_Z;
}

// The rule's value is a variant. A number of whichever type is converted to seconds; a bool
// carries no duration, so it gives the default, as does an exception while the rules are read.
double crate_respawn_seconds(const ServerConfig& config) {
    try {
        const RuleValue value = get_rules(config).get("RULE_CRATES_SPAWN_TIME");
        return std::visit(
            [](auto v) -> double {
                if constexpr (std::is_same_v<decltype(v), bool>) {
                    return DEFAULT_CRATE_RESPAWN_SECONDS;
                } else {
                    return static_cast<double>(v);
                }
            },
            value);
    } catch (const std::exception&) {
        return DEFAULT_CRATE_RESPAWN_SECONDS;
    }
}

// A light gathered from either source, with z already in the loaded map's frame, so the placement
// loop treats both alike.
struct StaticLight {
    double x = 0.0, y = 0.0, z = 0.0;
    world::Rgb color{};
};

}  // namespace

// Decides what rebuild removes. A new map-owned kind has to be listed here, or its entities would
// survive each rebuild and pile up.
bool is_map_resource_kind(std::string_view kind) {
    return kind == MAP_AMMO_KIND || kind == MAP_HEALTH_KIND || kind == MAP_BLOCK_KIND ||
           kind == MAP_JETPACK_KIND || kind == MAP_FLARE_KIND;
}

MapResourceService::MapResourceService(KelvarnServer& server) : server_(server) {
    KelvarnServer* const context = &server_;
    // The award is counted after the refill has run.
    const std::array<PickupCrateBehavior::Refill, 4> refills{
        [context](Player& player) {
            player.restock_ammo(packets::RESTOCK_AMMO_CRATE);
            combat_scores::record_crate(context, player, combat_scores::MOST_AMMO_CRATES_COLLECTED);
        },
        [context](Player& player) {
            player.heal(player.max_health > 0 ? player.max_health : DEFAULT_CRATE_HEAL);
            combat_scores::record_crate(context, player,
                                        combat_scores::MOST_HEALTH_CRATES_COLLECTED);
        },
        [context](Player& player) {
            player.restock_blocks();
            combat_scores::record_crate(context, player,
                                        combat_scores::MOST_BLOCK_CRATES_COLLECTED);
        },
        [](Player& player) { player.restock_jetpack(); },
    };
    // The cue keeps a pointer to this service. It reads the map when it runs rather than now, so
    // the sound suits whatever map is loaded at the time of the drop.
    const PickupCrateBehavior::DropCue cue = [this](MapEntity& crate) {
        if (!server_.config.entities_wire_ready) return;
        audio::play_sound(server_, crate_flyby_sound(), 1.0,
                          audio::Position{crate.x, crate.y, crate.z}, FLYBY_ATTENUATION);
    };
    for (std::size_t i = 0; i < CRATE_TYPES.size(); ++i) {
        // One object serves every crate of its type, which is why rebuild can change the respawn
        // delay of all of them with one assignment.
        behaviors_[i] = std::make_shared<PickupCrateBehavior>(
            refills[i], DEFAULT_CRATE_RESPAWN_SECONDS, CRATE_TYPES[i].sound, true,
            CRATE_DROP_START_Z, cue);
    }
}

const std::shared_ptr<PickupCrateBehavior>& MapResourceService::_behavior(int type) const {
    // An unknown type would fall back to the ammo behaviour. The placement pass filters by
    // crate_index beforehand, so it does not rely on that.
    return behaviors_[crate_index(type).value_or(0)];
}

void MapResourceService::rebuild() {
    world::WorldManager* const world = server_.world_manager.get();
    // Leaves before the removal, so without a map the entities already registered stay as they
    // are.
    if (world == nullptr || world->map() == nullptr) return;

    EntityRegistry& registry = server_.entity_registry;
    for (const MapEntityPtr& entity : registry.all()) {
        if (!is_map_resource_kind(entity->kind)) continue;
        // Only clients that were told of it hear of its end.
        if (entity->wire_visible && entity->alive) {
            server_.broadcast_destroy_entity(entity->entity_id);
        }
        registry.remove(entity->entity_id);
    }

    const double respawn_delay = crate_respawn_seconds(server_.config);
    // Read again at each rebuild and set before any crate is placed, so a changed rule takes
    // effect from the next mode start or round restart.
    for (const auto& behavior : behaviors_) behavior->respawn_delay = respawn_delay;

    const bool announce = server_.config.entities_wire_ready;
    const int pickups = _place_pickups(*world, announce);
    const int lights = _place_static_lights(*world, announce);
    const std::string& name = world->map_name();
    log().info("Map resources rebuilt for %s: %d pickups, %d static flare lights%s",
               name.empty() ? std::string("unknown") : name, pickups, lights,
               announce ? std::string() : std::string(" (server-side only; entity wire disabled)"));
}

int MapResourceService::_place_pickups(world::WorldManager& world, bool announce) {
    struct Placement {
        int type;
        double x, y, z;
    };
    std::vector<Placement> placements;
    const double shift = world.map()->source_z_shift();
    for (const world::MapEntitySpec& spec : world.map_metadata().entities) {
        if (!crate_index(spec.entity_type)) continue;
        // Authored heights are relative to the source map, so the loader's shift is added to bring
        // them into the loaded map's frame.
        placements.push_back({spec.entity_type, spec.x, spec.y, spec.z + shift});
    }
    // Only a map that lists no crate at all gets the fallback. Authored crates that turn out to
    // lie outside the world are dropped below without bringing it in.
    if (placements.empty()) {
        std::vector<std::array<double, 2>> spots;
        for (const int team : {world::TEAM1, world::TEAM2}) {
            const world::Position anchor = world.team_base_anchor(team);
            const double bx = anchor[0];
            const double by = anchor[1];
            // With a base anchor at (100, 200) the spots are (108, 200), (92, 200) and (100, 208),
            // which receive ammo, health and blocks in that order.
            spots.push_back({bx + 8.0, by});
            spots.push_back({bx - 8.0, by});
            spots.push_back({bx, by + 8.0});
        }
        spots.push_back({248.0, 256.0});
        spots.push_back({256.0, 256.0});
        spots.push_back({264.0, 256.0});
        for (std::size_t i = 0; i < spots.size(); ++i) {
            const world::Position at = world.dry_surface_anchor(spots[i][0], spots[i][1]);
            // Spot 4, the second of the second base, gives 4 % 3 = 1 and so a health crate. The
            // nine spots yield three crates of each type. The height comes from the surface
            // anchor, not from the spot.
            placements.push_back({FALLBACK_CYCLE[i % FALLBACK_CYCLE.size()], at[0], at[1], at[2]});
        }
    }

    int placed = 0;
    EntityRegistry& registry = server_.entity_registry;
    for (const Placement& placement : placements) {
        if (!inside_world(placement.x, placement.y, placement.z)) {
            log().warning("Ignoring out-of-world map pickup at %s",
                          position_text(placement.x, placement.y, placement.z));
            continue;
        }
        EntityPlacement options;
        options.state = ENTITY_STATE_NEUTRAL;
        // The dereference relies on both sources above adding nothing but types found in
        // CRATE_TYPES.
        options.kind = std::string(CRATE_TYPES[*crate_index(placement.type)].kind);
        options.behavior = _behavior(placement.type);
        const MapEntityPtr crate = registry.place(placement.type, placement.x, placement.y,
                                                  placement.z, std::move(options));
        ++placed;
        if (announce) server_.broadcast_create_entity(*crate);
    }
    return placed;
}

// Gathers lights from the authored flare entities first and the marker voxels second, caps the
// total, then restores a solid voxel and registers an entity for each. The returned count leaves
// out lights whose cell was refused.
int MapResourceService::_place_static_lights(world::WorldManager& world, bool announce) {
    const world::MapMetadata& metadata = world.map_metadata();
    const std::string& map_name = world.map_name();
    std::vector<StaticLight> lights;
    const double shift = world.map()->source_z_shift();
    for (const world::MapEntitySpec& spec : metadata.entities) {
        // A flare entry without a colour is passed over silently, as there is nothing to light the
        // voxel with.
        if (spec.entity_type != retail::FLARE_BLOCK || !spec.color) continue;
        lights.push_back({spec.x, spec.y, spec.z + shift, *spec.color});
    }

    // Marker positions are in the loaded map's frame already: no shift.
    std::map<int, int> skipped;
    int skipped_total = 0;
    for (const vrnlib::MarkerCell& marker : world.map()->retail_marker_families()) {
        const auto color = metadata.static_light_colors.find(marker.family);
        if (color == metadata.static_light_colors.end()) {
            // Counted per family so that one warning covers them all, instead of one line per
            // marker. The ordered map lists the families ascending, for example "2=5, 7=1".
            ++skipped[marker.family];
            ++skipped_total;
            continue;
        }
        lights.push_back({static_cast<double>(marker.x), static_cast<double>(marker.y),
                          static_cast<double>(marker.z), color->second});
    }
    if (skipped_total > 0) {
        std::string families;
        for (const auto& [family, count] : skipped) {
            if (!families.empty()) families += ", ";
            families += std::to_string(family) + "=" + std::to_string(count);
        }
        log().warning(
            "Skipped %d static-light markers on %s because their map palette is missing "
            "(family counts: %s)",
            skipped_total, map_name, families);
    }
    if (lights.size() > STATIC_LIGHT_LIMIT) {
        log().warning("Map declares %d static lights; truncating to bounded limit %d",
                      lights.size(), STATIC_LIGHT_LIMIT);
        // Keeps the front of the list. Authored flares were added first, so markers are the first
        // to be cut.
        lights.resize(STATIC_LIGHT_LIMIT);
    }

    int placed = 0;
    EntityRegistry& registry = server_.entity_registry;
    for (const StaticLight& light : lights) {
        // The client turns a flare entity into a light voxel; the server's map must hold the
        // same solid cell.
        if (!world.restore_static_light_block(truncated_cell(light.x), truncated_cell(light.y),
                                              truncated_cell(light.z), light.color)) {
            log().warning("Ignoring out-of-world static light at %s on %s",
                          position_text(light.x, light.y, light.z), map_name);
            continue;
        }
        EntityPlacement options;
        options.state = ENTITY_STATE_NEUTRAL;
        options.color = light.color;
        options.kind = std::string(MAP_FLARE_KIND);
        options.player_id = 0;
        const MapEntityPtr entity =
            registry.place(retail::FLARE_BLOCK, light.x, light.y, light.z, std::move(options));
        ++placed;
        if (announce) server_.broadcast_create_entity(*entity);
    }
    return placed;
}

int MapResourceService::crate_flyby_sound() const {
    // Space maps are tested first and win over the skybox. Without a world, or with another
    // skybox, the ordinary fly-by is used.
    if (audio::is_space_map(server_)) return audio::SND_CRATEDROP_FLYBY_SPACE_POS;
    const world::WorldManager* const world = server_.world_manager.get();
    if (world != nullptr) {
        const auto& skybox = world->map_metadata().skybox_name;
        if (skybox && *skybox == WORLD_WAR_SKYBOX) return audio::SND_CRATEDROP_FLYBY_POS_WW;
    }
    return audio::SND_CRATEDROP_FLYBY_POS;
}

}  // namespace kelvarn
