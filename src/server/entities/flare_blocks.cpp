/*
 * Decides whether a flare block still hangs on something solid, and destroys it when it does not.
 * Positions are truncated to voxel cells, and a search spreads from the flare's cell through
 * adjoining flares until it meets a solid voxel. A chain of flares can therefore hang from a
 * single voxel, while a group touching only itself has no support. Each flare repeats the search
 * on its own tick.
 */
#include "server/entities/flare_blocks.h"

#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"

namespace kelvarn {

namespace {

// Coordinates beyond this are far outside any map and never converted.
constexpr double COORDINATE_LIMIT = 1e9;

// The order the support search visits a cell's face neighbours in.
constexpr std::array<EntityCell, 6> FLARE_NEIGHBORS{{
    {-1, 0, 0},
    {1, 0, 0},
    {0, -1, 0},
    {0, 1, 0},
    {0, 0, -1},
    {0, 0, 1},
}};

std::optional<int> truncate_coordinate(double value) {
    // Checked before the cast, since converting a non-finite or too large double to int is
    // undefined. Truncation goes toward zero: 3.9 gives 3 and -0.5 gives 0.
    if (!std::isfinite(value) || std::fabs(value) > COORDINATE_LIMIT) return std::nullopt;
    return static_cast<int>(std::trunc(value));
}

}  // namespace

std::optional<EntityCell> flare_cell(const MapEntity& entity) {
    const auto x = truncate_coordinate(entity.x);
    const auto y = truncate_coordinate(entity.y);
    const auto z = truncate_coordinate(entity.z);
    if (!x || !y || !z) return std::nullopt;
    return EntityCell{*x, *y, *z};
}

bool entity_occupies_cell(const EntityRegistry& registry, const EntityCell& cell,
                          std::optional<int> ignore_entity_id) {
    for (const MapEntityPtr& entity : registry.all()) {
        if (!entity->alive || entity->kind == "projectile") continue;
        if (ignore_entity_id && entity->entity_id == *ignore_entity_id) continue;
        // An entity whose position has no valid cell compares unequal to every cell, so it never
        // occupies one.
        if (flare_cell(*entity) == cell) return true;
    }
    return false;
}

bool flare_is_supported(const world::WorldManager* world, const EntityRegistry& registry,
                        const EntityCell& cell, std::optional<int> ignore_entity_id) {
    // Far off any map nothing is solid; the bound also keeps the neighbour sums in range.
    constexpr int limit = static_cast<int>(COORDINATE_LIMIT);
    for (const int coordinate : cell) {
        if (coordinate < -limit || coordinate > limit) return false;
    }
    // Collected once, so the search needs only set lookups. The ignored flare is left out and
    // cannot act as a link, while the starting cell needs no flare in it.
    std::set<EntityCell> flares;
    for (const MapEntityPtr& entity : registry.all()) {
        if (!entity->alive || entity->kind != FLARE_BLOCK_KIND) continue;
        if (ignore_entity_id && entity->entity_id == *ignore_entity_id) continue;
        if (const auto at = flare_cell(*entity)) flares.insert(*at);
    }

    // The flood passes only through flare cells, so it is bounded by the number of flares.
    std::vector<EntityCell> stack{cell};
    std::set<EntityCell> visited;
    while (!stack.empty()) {
        const EntityCell current = stack.back();
        stack.pop_back();
        // A cell can be pushed by several neighbours before it is popped, so repeats are dropped
        // here; this also ends the search in closed loops of flares.
        if (!visited.insert(current).second) continue;
        for (const EntityCell& offset : FLARE_NEIGHBORS) {
            const EntityCell next{current[0] + offset[0], current[1] + offset[1],
                                  current[2] + offset[2]};
            // Any solid face neighbour is enough. With flares at (5,5,5) and (6,5,5) and solid
            // ground at (7,5,5), a search from the first steps to the second and succeeds there.
            // Without a world nothing counts as solid.
            if (world != nullptr && world->get_solid(next[0], next[1], next[2])) return true;
            if (flares.contains(next) && !visited.contains(next)) stack.push_back(next);
        }
    }
    return false;
}

FlareBlockBehavior::FlareBlockBehavior()
    : DamageableEntityBehavior(retail::DEFAULT_BLOCK_HEALTH()) {}

void FlareBlockBehavior::on_tick(MapEntity& entity, double, EntityContext& ctx) {
    // Without a world or server the support cannot be judged, so the flare is left standing.
    if (ctx.world == nullptr || ctx.server == nullptr) return;
    const auto cell = flare_cell(entity);
    // A flare with no valid cell counts as unsupported. Its own id is ignored so that it does not
    // serve as its own link.
    if (cell &&
        flare_is_supported(ctx.world, ctx.server->entity_registry, *cell, entity.entity_id)) {
        return;
    }
    // The null source means that no player caused the loss.
    on_destroyed(entity, nullptr, ctx);
}

}  // namespace kelvarn
