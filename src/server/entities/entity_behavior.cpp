#include "server/entities/entity_behaviors.h"
#include "server/entities/entity_registry.h"

namespace kelvarn {

// The base behaviour is inert: a static marker neither ticks, reacts to touch nor takes damage,
// and a passive object whose voxel goes simply vanishes.

void EntityBehavior::on_tick(MapEntity&, double, EntityContext&) {}

bool EntityBehavior::on_touch(MapEntity&, Player&, EntityContext&) {
    return false;
}

void EntityBehavior::on_respawn(MapEntity&, EntityContext&) {}

void EntityBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    _remove_entity(entity, ctx);
}

void EntityBehavior::on_damage(MapEntity&, double, Player*, EntityContext&) {}

EntityVec EntityBehavior::get_hit_center(const MapEntity& entity) const {
    const EntityVec offset = hit_center_offset();
    return {entity.x + offset[0], entity.y + offset[1], entity.z + offset[2]};
}

EntityVec EntityBehavior::get_explosion_center(const MapEntity& entity) const {
    return {entity.x, entity.y, entity.z};
}

void EntityBehavior::on_destroyed(MapEntity&, Player*, EntityContext&) {}

}  // namespace kelvarn
