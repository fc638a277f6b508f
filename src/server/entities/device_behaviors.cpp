/*
 * Applies touches and ticks to placed devices and ends them through the shared removal. A
 * station's expiry, destruction and lost support all meet in on_destroyed, so the owner's link and
 * the server's notice are handled in one place.
 */
#include "server/entities/device_behaviors.h"

#include <algorithm>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"

namespace kelvarn {

MedpackBehavior::MedpackBehavior(int team_, int heal_amount_, int uses_, double health_)
    : DamageableEntityBehavior(health_), team(team_), heal_amount(heal_amount_), uses(uses_) {}

bool MedpackBehavior::on_touch(MapEntity& entity, Player& player, EntityContext& ctx) {
    // A refused touch costs no use, so teammates at full health cannot drain the pack.
    if (player.team != team || !entity.alive || uses <= 0) return false;
    const int cap = player.max_health > 0 ? player.max_health : 100;
    if (player.health >= cap) return false;
    player.heal(heal_amount);
    --uses;
    if (uses <= 0) _remove_entity(entity, ctx);
    return true;
}

RadarStationBehavior::RadarStationBehavior(int team_, double lifetime_, double health_)
    : DamageableEntityBehavior(health_), team(team_), lifetime(lifetime_) {}

void RadarStationBehavior::on_tick(MapEntity& entity, double, EntityContext& ctx) {
    // The first tick only sets the deadline: first ticked at 100.0 with lifetime 45.0, it ends at
    // the first tick from 145.0 on.
    if (!_expires_at) {
        _expires_at = ctx.now + lifetime;
        return;
    }
    if (ctx.now < *_expires_at) {
        entity.fuse = std::max(0.0, *_expires_at - ctx.now);
        return;
    }
    on_destroyed(entity, nullptr, ctx);
}

void RadarStationBehavior::on_destroyed(MapEntity& entity, Player*, EntityContext& ctx) {
    if (!entity.alive) return;
    if (ctx.server != nullptr) {
        // The owner may already be linked to a newer station, whose id must survive this one's
        // end.
        if (const PlayerPtr owner = ctx.server->players.get(entity.player_id);
            owner && owner->_radar_entity_id == entity.entity_id) {
            owner->_radar_entity_id.reset();
        }
        ctx.server->_radar_station_removed(team);
    }
    _remove_entity(entity, ctx);
}

void RadarStationBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    on_destroyed(entity, nullptr, ctx);
}

bool IntelBehavior::on_touch(MapEntity& entity, Player& player, EntityContext&) {
    if (!mode) return false;
    return mode(player, entity);
}

}  // namespace kelvarn
