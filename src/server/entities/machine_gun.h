#pragma once

// The mounted machine gun: a placed entity a player mounts to fire it. The behaviour owns the
// gun's health, owner, team and carrier; mounting shows to every client as ChangeEntity
// SET_PLAYER. Gameplay thread only.

#include <optional>

#include "server/entities/entity_registry.h"

namespace kelvarn {

// The wire player id of a gun nobody carries.
inline constexpr int UNMOUNTED_PLAYER_ID = 255;
// How close a player must be to mount a free gun.
inline constexpr double MOUNT_RADIUS = 3.0;
// A carrier farther than this from the gun is released.
inline constexpr double MOUNT_BREAK_RADIUS = 4.0;
// Movement input this soon after mounting (wall seconds) does not release the carrier.
inline constexpr double MOUNT_INPUT_GRACE = 0.25;

class MachineGunBehavior : public EntityBehavior {
  public:
    MachineGunBehavior(int owner_id, int team);
    bool ticks() const override { return true; }
    bool takes_damage() const override { return true; }
    double hit_radius() const override { return 1.5; }
    EntityVec hit_center_offset() const override { return {0.0, 0.0, -0.75}; }

    /// Mounts `player` on a free gun and tells every client; false when carried.
    bool mount(MapEntity& entity, Player& player, KelvarnServer& server);
    /// Frees a carried gun, tells every client and runs the carrier's unmount hook; false when
    /// nobody carries it.
    bool unmount(MapEntity& entity, KelvarnServer& server);
    /// Releases a carrier who died, left, walked away or moved.
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;
    void on_damage(MapEntity& entity, double amount, Player* source, EntityContext& ctx) override;
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override;

    int owner_id = 0;
    int team = 0;
    double health = 100.0;  // may fall below 0
    int ammo = 999;         // carried over by relocation
    std::optional<int> carrier_id;
    double mounted_at = 0.0;  // wall-clock seconds

  private:
    // Frees the carrier, blasts and removes the gun, once.
    void destroy(MapEntity& entity, Player* destroyer, EntityContext& ctx);
};

/// The nearest registered, alive gun nobody carries within MOUNT_RADIUS of the player (ties:
/// the lower id), or null.
MapEntityPtr nearest_free_machine_gun(const EntityRegistry& registry, const Player& player);

/// The machine-gun behaviour of an entity, or null.
MachineGunBehavior* machine_gun_of(const MapEntity& entity);

}  // namespace kelvarn
