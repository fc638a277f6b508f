/*
 * Places short-lived effects on map voxels, decides who they spare and works out the damage they
 * deal. One ordered table of six sides drives all anchoring: the first neighbour that is not solid
 * wins. Burn damage runs on a due time and a carried fraction, both owned by the caller and kept
 * between calls.
 */
#include "server/entities/area_effects.h"

#include <array>
#include <cmath>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"

namespace kelvarn::area_effects {

namespace {

struct Side {
    EntityCell neighbour;
    EntityVec anchor;
};

// The six sides in the order an effect looks for an open one.
std::array<Side, 6> sides_of(const EntityCell& c) {
    const double x = c[0], y = c[1], z = c[2];
    // Layers count downwards, so z - 1 is above. Each anchor lies 0.01 outside its face: the top
    // anchor of (10, 20, 30) is (10.5, 20.5, 29.99).
    return {{{{c[0], c[1], c[2] - 1}, {x + 0.5, y + 0.5, z - 0.01}},
             {{c[0] + 1, c[1], c[2]}, {x + 1.01, y + 0.5, z + 0.5}},
             {{c[0] - 1, c[1], c[2]}, {x - 0.01, y + 0.5, z + 0.5}},
             {{c[0], c[1] + 1, c[2]}, {x + 0.5, y + 1.01, z + 0.5}},
             {{c[0], c[1] - 1, c[2]}, {x + 0.5, y - 0.01, z + 0.5}},
             {{c[0], c[1], c[2] + 1}, {x + 0.5, y + 0.5, z + 1.01}}}};
}

}  // namespace

bool in_effect_bounds(const EntityCell& cell) {
    return cell[0] >= 0 && cell[0] < 512 && cell[1] >= 0 && cell[1] < 512 && cell[2] >= 0 &&
           cell[2] <= MAX_DAMAGEABLE_Z;
}

bool solid(const world::WorldManager* world, const EntityCell& cell) {
    return world != nullptr && world->get_solid(cell[0], cell[1], cell[2]);
}

std::optional<EntityVec> open_side_anchor(const world::WorldManager* world,
                                          const EntityCell& cell) {
    for (const Side& side : sides_of(cell))
        if (!solid(world, side.neighbour)) return side.anchor;
    return std::nullopt;
}

EntityVec effect_anchor(const world::WorldManager* world, const EntityCell& cell) {
    return open_side_anchor(world, cell).value_or(sides_of(cell)[0].anchor);
}

bool protected_from(const KelvarnServer& server, const Player& player, int owner_id) {
    if (player.id == owner_id || server.config.friendly_fire) return false;
    // An owner who is no longer in the player list spares nobody, so former team mates can be
    // hurt.
    const PlayerPtr owner = server.players.get(owner_id);
    return owner && owner->team == player.team;
}

int take_whole_damage(double& fraction, double per_hit) {
    // With per_hit 2.5 from 0, the first call returns 2 and keeps 0.5; the next reaches 3.0,
    // returns 3 and keeps 0.
    fraction += per_hit;
    const double whole = std::floor(fraction);
    fraction -= whole;
    return static_cast<int>(whole);
}

MapEntityPtr place_effect_entity(KelvarnServer& server, int type, const char* kind,
                                 const Player& owner, const EntityVec& at, double lifespan) {
    EntityPlacement placement;
    placement.state = internal_team_to_wire(owner.team);
    placement.kind = kind;
    placement.player_id = owner.id;
    placement.fuse = lifespan;
    placement.face = 4;
    const MapEntityPtr entity = server.entity_registry.place(type, at[0], at[1], at[2], placement);
    if (entity) server.broadcast_create_entity(*entity);
    return entity;
}

void remove_effect_entity(KelvarnServer& server, const MapEntityPtr& entity) {
    // Comparing the object as well as the id leaves alone a newer entity that has taken over the
    // same id.
    if (!entity || server.entity_registry.get(entity->entity_id) != entity) return;
    server.entity_registry.remove(entity->entity_id);
    entity->alive = false;
    server.broadcast_destroy_entity(entity->entity_id);
}

void deal_burn_damage(Player& player, Player* owner, double& next_damage, double& fraction,
                      double now, int kill_type, int damage_type) {
    while (next_damage <= now && player.alive) {
        // Stepping from the due time, not from now, keeps the rate steady when calls come late. If
        // the step were 0.5, a due time of 10.0 and now at 11.2 would give three hits and leave
        // 11.5.
        next_damage += retail::BLOCKFIRE_CHARACTER_DAMAGE_TIMER();
        const int hit = take_whole_damage(fraction, retail::BLOCKFIRE_CHARACTER_DAMAGE());
        if (hit != 0) player.damage(hit, owner, kill_type, damage_type);
    }
}

}  // namespace kelvarn::area_effects
