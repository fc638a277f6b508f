/*
 * Drives a crate through a loop of touch, wait, return and rest, keeping its progress in the
 * entity's own fields. A touch sets the entity dead with a return time, and on_respawn picks a
 * landing column and either starts a fall or puts the crate straight on the ground. From then on
 * on_tick has two branches, falling or resting, chosen by entity.falling. Both work from the solid
 * voxel found by _find_support, with z growing downward, so a larger z is lower. Landing stores
 * that voxel in terrain_support_z, which the resting branch later tests for having been dug away.
 */
#include "server/entities/pickup_crates.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "server/base/logging.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.pickup_crates");
    return logger;
}

// Coordinates beyond this are far outside any map and never converted.
constexpr double COORDINATE_LIMIT = 1e9;

// floor(value) as an integer; none for a value that is not finite or lies far off the map.
std::optional<int> floor_cell(double value) {
    // The range test must come before the cast, since converting a double that does not fit an int
    // is undefined. NaN and infinities are caught here too.
    if (!std::isfinite(value) || std::fabs(value) > COORDINATE_LIMIT) return std::nullopt;
    // floor, not truncation: -0.5 becomes -1 and fails column_in_map, where a plain cast would
    // turn it into column 0.
    return static_cast<int>(std::floor(value));
}

bool column_in_map(int x, int y) {
    return x >= 0 && x < retail::MAP_X() && y >= 0 && y < retail::MAP_Y();
}

}  // namespace

PickupCrateBehavior::PickupCrateBehavior(Refill refill_, double respawn_delay_,
                                         std::optional<int> sound_id_, bool airdrop_,
                                         double drop_start_z_, DropCue drop_cue_)
    : refill(std::move(refill_)),
      respawn_delay(respawn_delay_),
      sound_id(sound_id_),
      airdrop(airdrop_),
      drop_start_z(drop_start_z_),
      drop_cue(std::move(drop_cue_)) {}

bool PickupCrateBehavior::on_touch(MapEntity& entity, Player& player, EntityContext& ctx) {
    if (refill) refill(player);
    if (sound_id) audio::play_sound_to(player, *sound_id);
    // The entity is only marked dead here, with a return time counted from ctx.now; home stays as
    // it was, because on_respawn picks the landing from it.
    entity.alive = false;
    entity.respawn_at = ctx.now + respawn_delay;
    if (ctx.destroy) ctx.destroy(entity.entity_id);
    return true;
}

std::optional<int> PickupCrateBehavior::_find_support(const world::WorldManager& world, int x,
                                                      int y, int start_z) {
    // Walks down the column from start_z, with a negative start clamped to row 0. The start row
    // itself counts, so a start inside solid ground returns that same row.
    for (int z = std::max(0, start_z); z < retail::MAP_Z(); ++z) {
        if (world.get_solid(x, y, z)) return z;
    }
    return std::nullopt;
}

double PickupCrateBehavior::_drop_start(const world::WorldManager& world, int x, int y,
                                        int landing) const {
    // Above the top of the map nothing is solid, so the scan never needs to go past row 0.
    const int highest = std::max(0, floor_cell(drop_start_z).value_or(0));
    // Scans upward from just above the landing, so the first solid voxel met is the lowest roof.
    // With landing 60 and a roof voxel at 40 the drop starts at 42; with the roof at 58 it gives
    // 60, the landing itself, and on_respawn then skips the fall.
    for (int z = landing - 1; z >= highest; --z) {
        if (world.get_solid(x, y, z)) return std::min(landing, z + 2);
    }
    return std::min(static_cast<double>(landing), drop_start_z);
}

void PickupCrateBehavior::on_respawn(MapEntity& entity, EntityContext& ctx) {
    if (!airdrop || ctx.world == nullptr) return;
    world::WorldManager& world = *ctx.world;
    const std::optional<int> home_x = floor_cell(entity.home[0]);
    const std::optional<int> home_y = floor_cell(entity.home[1]);
    // Without a valid home column the entity is left untouched, so the crate returns wherever its
    // fields already put it.
    if (!home_x || !home_y || !column_in_map(*home_x, *home_y)) return;

    const int water_plane = retail::Z_ABOVE_WATERPLANE();
    int column_x = *home_x;
    int column_y = *home_y;
    std::optional<int> landing;
    if (const auto home_z = floor_cell(entity.home[2])) {
        landing = _find_support(world, column_x, column_y, *home_z);
    }
    // A support lower than the water plane counts as no landing, so a crate whose home column was
    // dug open to the water looks for dry ground nearby. If that fails as well, the method returns
    // before it has changed any field.
    if (!landing || *landing > water_plane) {
        const auto anchor =
            world.dry_surface_anchor(entity.home[0], entity.home[1], DRY_ANCHOR_SEARCH);
        const auto anchor_x = floor_cell(anchor[0]);
        const auto anchor_y = floor_cell(anchor[1]);
        const auto anchor_z = floor_cell(anchor[2]);
        if (!anchor_x || !anchor_y || !anchor_z) return;
        column_x = *anchor_x;
        column_y = *anchor_y;
        landing = _find_support(world, column_x, column_y, *anchor_z);
        if (!landing || *landing > water_plane) return;
    }
    // Land on the top of the solid run, not inside it.
    int top = *landing;
    while (top > 0 && world.get_solid(column_x, column_y, top - 1)) --top;

    const double start = _drop_start(world, column_x, column_y, top);
    // The crate comes down on the whole-number column, without any fraction home had. home itself
    // is not changed, so the next return searches from the same place.
    entity.x = column_x;
    entity.y = column_y;
    entity.z = start;
    entity.vel = {0.0, 0.0, 0.0};
    entity.falling = start < top;
    entity.fall_accumulator = 0.0;
    // The first _advance_fall measures its elapsed time from this moment, so the clock has to be
    // set together with the other fall fields.
    entity.fall_clock = ctx.now;
    entity.parachute_deployed = false;
    entity.parachute_removed = false;
    entity.terrain_support_z.reset();
    entity.terrain_offset_z = 0.0;
    if (!entity.falling) {
        // A roof right above the landing: no room to fall.
        entity.z = top;
        // Records the support with a zero offset, so _check_support can watch this voxel at once
        // and need not search for it first.
        entity.terrain_support_z = top;
        return;
    }
    // Runs after all the fall fields are set, so the cue sees the crate at its start altitude. An
    // exception derived from std::exception is logged and the drop goes on.
    if (drop_cue) {
        try {
            drop_cue(entity);
        } catch (const std::exception& error) {
            log().debug("crate drop cue failed: %s", error.what());
        }
    }
}

void PickupCrateBehavior::on_tick(MapEntity& entity, double dt, EntityContext& ctx) {
    if (entity.falling) {
        _advance_fall(entity, dt, ctx);
    } else {
        _check_support(entity, ctx);
    }
}

void PickupCrateBehavior::_advance_fall(MapEntity& entity, double dt, EntityContext& ctx) const {
    // The landing is looked up again on each call, so digging or building under a falling crate
    // moves the place where it stops. The lowest map row stands in when there is no world or no
    // support.
    int landing = retail::MAP_Z() - 1;
    if (ctx.world != nullptr) {
        const auto x = floor_cell(entity.x);
        const auto y = floor_cell(entity.y);
        const auto z = floor_cell(entity.z);
        if (x && y && z) {
            if (const auto support = _find_support(*ctx.world, *x, *y, std::max(0, *z))) {
                landing = *support;
            }
        }
    }

    // Time comes from the fall clock when it is set and not ahead of now, otherwise from dt.
    const double elapsed =
        entity.fall_clock > 0.0 && entity.fall_clock <= ctx.now ? ctx.now - entity.fall_clock : dt;
    entity.fall_clock = ctx.now;
    // NaN adds nothing.
    if (elapsed > 0.0) entity.fall_accumulator += elapsed;

    const double deploy_height = retail::CRATE_PARACHUTE_DEPLOYMENT_HEIGHT();
    const double removal_height = retail::CRATE_PARACHUTE_REMOVAL_HEIGHT();
    const double slowdown = retail::CRATE_PARACHUTE_SLOWDOWN();
    double z = entity.z;
    double vz = entity.vel[2];
    bool landed = false;
    int steps = 0;
    // Fixed steps make the fall independent of the tick rate. An elapsed 0.04 s runs two steps of
    // 1/60 s and leaves about 0.007 s in the accumulator for the next call. One call covers at
    // most 30 steps, or half a second.
    while (entity.fall_accumulator >= AIRDROP_STEP && steps < AIRDROP_MAX_STEPS_PER_TICK) {
        entity.fall_accumulator -= AIRDROP_STEP;
        ++steps;
        // Speed is updated before position: from rest the first step gives 0.5 cells per second
        // and moves the crate about 0.008 cells.
        vz += AIRDROP_GRAVITY * AIRDROP_STEP;
        z += vz * AIRDROP_STEP;
        if (z >= landing) {
            landed = true;
            break;
        }
        const double distance = landing - z;
        if (!entity.parachute_deployed && distance < deploy_height) {
            entity.parachute_deployed = true;
        }
        // Both flags only ever go from false to true during a fall, so a shaft dug under the crate
        // after removal does not open the parachute again.
        if (entity.parachute_deployed && !entity.parachute_removed && distance < removal_height) {
            entity.parachute_removed = true;
        }
        // The factor applies once per step, against a gain of 0.5 per step from gravity. A factor
        // of 0.9, for instance, would level the speed off at 4.5 cells per second.
        if (entity.parachute_deployed && !entity.parachute_removed) vz *= slowdown;
    }
    // A stalled server does not make the crate catch up.
    if (steps >= AIRDROP_MAX_STEPS_PER_TICK) entity.fall_accumulator = 0.0;

    if (landed) {
        entity.z = landing;
        entity.vel = {0.0, 0.0, 0.0};
        entity.falling = false;
        entity.fall_accumulator = 0.0;
        // Both flags are set even if the fall was too short to reach the two heights, so a landed
        // crate has one state whatever its path.
        entity.parachute_deployed = true;
        entity.parachute_removed = true;
        entity.terrain_support_z = landing;
        entity.terrain_offset_z = 0.0;
        entity.terrain_check_at = ctx.now;
    } else {
        entity.z = z;
        entity.vel = {0.0, 0.0, vz};
    }
}

void PickupCrateBehavior::_check_support(MapEntity& entity, EntityContext& ctx) const {
    if (ctx.world == nullptr) return;
    // Limits the column lookups of a resting crate; landing sets this time to now, so the first
    // check after a fall is not delayed.
    if (ctx.now < entity.terrain_check_at) return;
    entity.terrain_check_at = ctx.now + SUPPORT_CHECK_INTERVAL;
    const auto column_x = floor_cell(entity.x);
    const auto column_y = floor_cell(entity.y);
    if (!column_x || !column_y || !column_in_map(*column_x, *column_y)) return;
    world::WorldManager& world = *ctx.world;

    // A crate with no known support first learns it, along with its height relative to it. At z
    // 59.5 over solid row 60 the offset is -0.5; if the ground is later dug down to row 63, the
    // crate settles at 62.5.
    if (!entity.terrain_support_z) {
        const auto z = floor_cell(entity.z);
        if (!z) return;
        const auto support = _find_support(world, *column_x, *column_y, *z);
        if (!support) return;
        entity.terrain_support_z = *support;
        entity.terrain_offset_z = entity.z - *support;
        return;
    }
    const int old_support = *entity.terrain_support_z;
    if (world.get_solid(*column_x, *column_y, old_support)) return;

    const int water_plane = retail::Z_ABOVE_WATERPLANE();
    EntityVec target{};
    int new_support = 0;
    // Starts one row lower because the old support was just found open.
    const auto below = _find_support(world, *column_x, *column_y, old_support + 1);
    if (below && *below <= water_plane) {
        new_support = *below;
        target = {entity.x, entity.y, *below + entity.terrain_offset_z};
    } else {
        const auto anchor = world.dry_surface_anchor(entity.x, entity.y, DRY_ANCHOR_SEARCH);
        const auto anchor_z = floor_cell(anchor[2]);
        // Open to the water with no dry ground in reach: stay and look again later.
        if (!anchor_z || *anchor_z > water_plane) return;
        new_support = *anchor_z;
        target = anchor;
        // The crate takes the anchor's exact position, so the offset is recomputed; the old one
        // belonged to the column it left.
        entity.terrain_offset_z = anchor[2] - new_support;
    }
    const bool moved = target[0] != entity.x || target[1] != entity.y || target[2] != entity.z;
    entity.x = target[0];
    entity.y = target[1];
    entity.z = target[2];
    entity.terrain_support_z = new_support;
    // A later return starts from where the crate settled.
    entity.home = target;
    if (moved && ctx.move) ctx.move(entity);
}

}  // namespace kelvarn
