#pragma once

// The health-and-removal base of destructible entities, the shared removal and detonation, and
// the placed explosives: dynamite, the landmine, the remote charge and the grave a dead player
// leaves. Every ending marks the entity dead first, then (for an explosive) blasts, then sends
// DestroyEntity, then unregisters, so each ending happens once even in chain reactions.
// Gameplay thread only.

#include <array>
#include <memory>
#include <optional>

#include "server/entities/entity_registry.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

// Offset from a charge's support voxel to its visible centre, by the face it is attached to:
// 0 the low-x side, 1 the high-x side, 2 low-y, 3 high-y, 4 the top (z grows downward), 5 the
// bottom.
inline constexpr std::array<EntityVec, 6> _ATTACHMENT_FACE_OFFSETS{{{0.0, 0.5, 0.5},
                                                                    {1.0, 0.5, 0.5},
                                                                    {0.5, 0.0, 0.5},
                                                                    {0.5, 1.0, 0.5},
                                                                    {0.5, 0.5, 0.0},
                                                                    {0.5, 0.5, 1.0}}};
// The voxel centre, for a face outside 0..5.
inline constexpr EntityVec UNKNOWN_FACE_OFFSET{0.5, 0.5, 0.5};

/// The visible centre of a face-attached entity: its voxel position plus its face's offset.
EntityVec attachment_face_center(const MapEntity& entity);

/// Unregisters the entity when the server's registry still holds this very object.
void _unregister_entity(const MapEntity& entity, EntityContext& ctx);
/// The roster's shared entry for this very player object, or null (left, or the id reused).
std::shared_ptr<Player> _roster_entry(const KelvarnServer* server, const Player* player);

/// Shared removal: marks the entity dead, sends DestroyEntity through the context and
/// unregisters it; nothing for a dead entity.
void _remove_entity(MapEntity& entity, EntityContext& ctx);

// A destructible entity: its health lives in the behaviour, so every such entity gets its own
// instance.
class DamageableEntityBehavior : public EntityBehavior {
  public:
    /// Health is max(0, `health`).
    explicit DamageableEntityBehavior(double health);
    bool takes_damage() const override { return true; }
    double hit_radius() const override { return 0.75; }
    EntityVec hit_center_offset() const override { return {0.0, 0.0, 0.5}; }
    /// Takes max(0, amount) from the health of a living entity; at 0, `on_destroyed`.
    void on_damage(MapEntity& entity, double amount, Player* source, EntityContext& ctx) override;
    /// The entity vanishes (shared removal).
    void on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) override;

    double health = 0.0;
};

// What every placed explosive carries into its blast.
class ExplosiveCharge {
  public:
    int thrower_id = 0;  // the owner's player id
    double damage = 0.0;
    double block_damage = 0.0;
    int crater_radius = 1;  // cube half-size where the damage type has no native footprint
    int kill_type = 0;
    double blast_radius = 16.0;
    bool force_destroy = true;
    double knockback_min = 0.0;
    double knockback_max = 0.0;
    std::optional<int> damage_type;  // the native damage type of the client's terrain footprint
    bool ignore_player_los = false;
    // The player who destroyed the explosive; empty otherwise.
    std::weak_ptr<Player> triggered_by;

  protected:
    /// Shared detonation: marks dead, blasts, sends DestroyEntity, unregisters; nothing for a
    /// dead entity.
    void _detonate_deployable(MapEntity& entity, EntityContext& ctx);
    /// Records a player who destroyed the explosive as the one who set it off.
    void _record_trigger(Player* source, EntityContext& ctx);
};

// Dynamite: goes off `fuse` seconds after its first tick, when shot to zero health, or when its
// voxel goes.
class TimedExplosiveBehavior : public DamageableEntityBehavior, public ExplosiveCharge {
  public:
    TimedExplosiveBehavior(int thrower_id, double fuse, double damage, double block_damage,
                           int crater_radius, int kill_type, double blast_radius = 16.0,
                           bool force_destroy = true,
                           double knockback_min = retail::DYNAMITE_EXPLOSION_KNOCKBACK_MIN(),
                           double knockback_max = retail::DYNAMITE_EXPLOSION_KNOCKBACK_MAX(),
                           double health = retail::DYNAMITE_HEALTH());
    bool ticks() const override { return true; }
    /// Arms the fuse on the first tick; detonates once the wall clock reaches it.
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override;
    double hit_radius() const override { return 0.65; }
    EntityVec get_hit_center(const MapEntity& entity) const override;
    EntityVec get_explosion_center(const MapEntity& entity) const override;
    /// Shot or blasted to zero health: the shooter set it off.
    void on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) override;

    double fuse = 0.0;
    std::optional<double> _detonate_at;  // wall-clock seconds; none before the first tick
};

// The landmine: once armed, an enemy whose feet come within an upright cylinder around its
// centre sets it off.
class ProximityMineBehavior : public DamageableEntityBehavior, public ExplosiveCharge {
  public:
    ProximityMineBehavior(
        int thrower_id, int team, double damage, double block_damage, int crater_radius,
        int kill_type, double trigger_radius = 2.5, double arm_delay = 1.0,
        double blast_radius = 16.0, bool force_destroy = true, double detection_layers = 3,
        double knockback_min = retail::LANDMINE_EXPLOSION_KNOCKBACK_MIN(),
        double knockback_max = retail::LANDMINE_EXPLOSION_KNOCKBACK_MAX(),
        double health = retail::LANDMINE_HEALTH(),
        double vertical_offset = retail::LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET(),
        int damage_type = retail::LANDMINE_DAMAGE);
    bool ticks() const override { return true; }
    /// Arms on the first tick plus `arm_delay`; afterwards the first enemy in reach detonates.
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override;
    EntityVec get_hit_center(const MapEntity& entity) const override;
    EntityVec get_explosion_center(const MapEntity& entity) const override;
    void on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) override;
    /// (x + 0.5, y + 0.5, z + vertical_offset): hits, detection and the blast start here.
    EntityVec center(const MapEntity& entity) const;

    int team = 0;  // the owner's team, never triggered by its members
    double trigger_radius = 2.5;
    double arm_delay = 1.0;
    double detection_layers = 3;
    double vertical_offset = 0.0;
    std::optional<double> _armed_at;  // wall-clock seconds; none before the first tick
};

// The remote charge (C4): inert until its owner detonates it or its voxel goes; shot to zero
// health it vanishes without a blast.
class RemoteChargeBehavior : public DamageableEntityBehavior, public ExplosiveCharge {
  public:
    explicit RemoteChargeBehavior(int thrower_id, double damage = 300.0, double block_damage = 7.0,
                                  int crater_radius = 2, int kill_type = retail::C4_KILL,
                                  double blast_radius = 8.0, double health = 1.0);
    /// The owner's detonate action: goes off when the entity is alive.
    void detonate(MapEntity& entity, EntityContext& ctx);
    /// Leaves the owner's charge list, then explodes.
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override;
    double hit_radius() const override { return 0.65; }
    EntityVec get_hit_center(const MapEntity& entity) const override;
    EntityVec get_explosion_center(const MapEntity& entity) const override;
    /// Leaves the owner's charge list and vanishes without a blast.
    void on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) override;

  private:
    // Takes the entity's id out of `_c4_entity_ids` of its owner (the entity's player id).
    void _forget_owner(const MapEntity& entity, EntityContext& ctx);
};

// The grave a dead player leaves: bursts `fuse` seconds after its first tick. It cannot be
// damaged, touched or hit. With zero damage and radius the burst reaches nobody and the grave
// merely vanishes.
class GraveBehavior : public EntityBehavior, public ExplosiveCharge {
  public:
    explicit GraveBehavior(int thrower_id, double fuse = 7.0, double damage = 25.0,
                           double block_damage = 3.0, double blast_radius = 3.0,
                           int kill_type = retail::GRAVE_KILL,
                           std::optional<EntityVec> explosion_center = std::nullopt);
    bool ticks() const override { return true; }
    /// Arms the fuse on the first tick; bursts once the wall clock reaches it.
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;
    /// The given explosion centre, else the entity position.
    EntityVec get_explosion_center(const MapEntity& entity) const override;

    double fuse = 7.0;
    std::optional<EntityVec> explosion_center;
    std::optional<double> _detonate_at;  // wall-clock seconds; none before the first tick
};

}  // namespace kelvarn
