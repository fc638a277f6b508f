#include "server/entities/entity_registry.h"

namespace kelvarn {

// The base behaviour is inert: a static marker neither ticks, reacts to touch nor takes damage.

void EntityBehavior::on_tick(MapEntity&, double, EntityContext&) {}

bool EntityBehavior::on_touch(MapEntity&, Player&, EntityContext&) {
    return false;
}

void EntityBehavior::on_respawn(MapEntity&, EntityContext&) {}

void EntityBehavior::on_support_lost(MapEntity&, EntityContext&) {}

void EntityBehavior::on_damage(MapEntity&, double, Player*, EntityContext&) {}

}  // namespace kelvarn
