#pragma once

// The Medic's medpack, the Scout's radar station and the intel adapter. Medpacks and stations
// are placed by the deployable actions and removed without effect when their owner leaves or
// changes team. Gameplay thread only.

#include <functional>
#include <optional>

#include "server/entities/entity_behaviors.h"

namespace kelvarn {

// Heals injured teammates who step onto it, `uses` times; shot away by any damage that empties
// its health. One instance per pack.
class MedpackBehavior : public DamageableEntityBehavior {
  public:
    explicit MedpackBehavior(int team, int heal_amount = 100, int uses = 3, double health = 1.0);
    double touch_radius() const override { return 3.0; }
    double hit_radius() const override { return 0.75; }
    EntityVec hit_center_offset() const override { return {0.0, 0.0, 0.5}; }
    /// Heals an injured teammate once; the last use removes the pack. True when it healed.
    bool on_touch(MapEntity& entity, Player& player, EntityContext& ctx) override;

    int team = 0;
    int heal_amount = 100;
    int uses = 3;
};

// Lives `lifetime` seconds from its first tick; the wire fuse counts down so that a later
// joiner is told the time left. Clears its owner's station link when it ends.
class RadarStationBehavior : public DamageableEntityBehavior {
  public:
    explicit RadarStationBehavior(int team, double lifetime = 45.0, double health = 45.0);
    bool ticks() const override { return true; }
    double hit_radius() const override { return 0.9; }
    EntityVec hit_center_offset() const override { return {0.5, 0.5, 0.55}; }
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;
    /// Clears the owner's `_radar_entity_id` when it names this station, then vanishes; once.
    void on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) override;
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override;

    int team = 0;
    double lifetime = 45.0;
    std::optional<double> _expires_at;  // wall-clock seconds; none before the first tick
};

// Hands touches of an intel entity to the active mode's pickup hook; no hook, no pickup.
class IntelBehavior : public EntityBehavior {
  public:
    using PickUpHook = std::function<bool(Player& player, MapEntity& entity)>;
    explicit IntelBehavior(PickUpHook mode = {}) : mode(std::move(mode)) {}
    double touch_radius() const override { return 3.0; }
    bool on_touch(MapEntity& entity, Player& player, EntityContext& ctx) override;

    PickUpHook mode;
};

}  // namespace kelvarn
