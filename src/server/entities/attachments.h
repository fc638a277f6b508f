#pragma once

// Entities that ride on something else: the stuck sticky grenade, which may follow a player,
// and the riot-shield anchor through which absorbed shield hits are shown. The projectile
// engine decides when a grenade sticks or comes loose and the combat code when a shield
// absorbs a hit; this module only turns those into entity packets. Every packet is reliable and
// goes only to in-game connections that know the entities and players it names. Gameplay
// thread only.

#include <map>
#include <memory>
#include <optional>

#include "server/entities/entity_registry.h"

namespace kelvarn {

namespace projectiles {
struct Projectile;
}

// One bearer's anchor; live only while the registry holds that same anchor and the roster that
// same bearer (both ids are reused).
struct RiotShieldRecord {
    MapEntityPtr anchor;
    std::weak_ptr<Player> bearer;
};
using RiotShieldLedger = std::map<int, RiotShieldRecord>;

namespace attachments {

/// Applies the engine's sticky transitions of this tick in order; how many were drained.
int publish_sticky_events(KelvarnServer& server);
/// Swaps the flying grenade for the stuck one and says whom it follows; the new entity.
MapEntityPtr attach_sticky(KelvarnServer& server, projectiles::Projectile& projectile,
                           std::optional<int> target_id);
/// Tells the clients the grenade follows nobody and where it rests.
bool detach_sticky(KelvarnServer& server, projectiles::Projectile& projectile);
/// Shows one absorbed shield hit at `position`; true when HitEntity reached a client.
bool riot_shield_hit(KelvarnServer& server, Player& bearer, const EntityVec& position, bool melee);
/// Retires anchors whose bearer left, died, despawned or changed team.
void sweep_riot_shields(KelvarnServer& server);
/// Before a player id is freed and at each spawn: grenades stuck to the player stop where
/// they are, and the player's anchor goes.
void forget_player(KelvarnServer& server, Player& player);

}  // namespace attachments
}  // namespace kelvarn
