#pragma once

// Autonomous rocket turrets placed by Engineers and Rocketeers: the server picks targets, turns
// the gun, fires rockets that fly as ordinary visible rocket entities and streams each turret's
// yaw and pitch in every WorldUpdate. Gameplay thread only; turret timing uses the monotonic
// clock.

#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "server/entities/entity_registry.h"

namespace kelvarn {

namespace projectiles {
struct ProjectileSpec;
}

// One live turret. Yaw 0 faces +y and 90 faces +x; positive pitch aims upward (z grows down).
struct RocketTurret {
    int entity_id = 0;
    int owner_id = 0;
    int team = 0;
    double x = 0.0, y = 0.0, z = 0.0;
    double yaw = 0.0;
    double pitch = 0.0;
    double health = 100.0;
    int ammo = 10;
    std::optional<int> target_id;
    double next_shot_at = 0.0;  // monotonic seconds

    /// The WorldUpdate row: (entity id, yaw, pitch).
    std::tuple<int, double, double> world_update() const { return {entity_id, yaw, pitch}; }
    /// The gun pivot: targeting, sight and the rocket all start here.
    std::array<double, 3> pivot() const;
};

using RocketTurretPtr = std::shared_ptr<RocketTurret>;

/// The turret rocket's own projectile description.
const projectiles::ProjectileSpec& rocket_turret_rocket_spec();

class RocketTurretController {
  public:
    explicit RocketTurretController(KelvarnServer& server) : server_(server) {}

    /// Creates a turret for the player after every placement check; null when the player's
    /// turret wallet is empty. Spends one from the wallet.
    RocketTurretPtr place(Player& player, const std::array<double, 3>& position, double yaw,
                          double now = 0.0, std::optional<EntityCell> support_cell = std::nullopt);
    /// One tick of every turret: targets, turning and firing. `now` is monotonic seconds.
    void update(double dt, double now);
    /// Forgets the turret and removes its entity (DestroyEntity when it existed).
    bool remove(int entity_id);
    /// Removes every turret of that owner without a blast; their entity ids.
    std::vector<int> remove_by_owner(int owner_id);
    /// The blast and removal of a destroyed turret; once.
    void destroy(MapEntity& entity, Player* source, EntityContext& ctx);
    /// Whether the player is a target for the turret within `radius`.
    bool valid_target(const RocketTurret& turret, const Player& player, double radius) const;

  private:
    std::shared_ptr<Player> choose_target(const RocketTurret& turret) const;
    void fire(RocketTurret& turret, const Player& target, double now);

    KelvarnServer& server_;
};

// Routes damage and support loss of a turret entity to its controller. One per turret.
class RocketTurretBehavior : public EntityBehavior {
  public:
    explicit RocketTurretBehavior(RocketTurretController& controller) : controller_(controller) {}
    bool takes_damage() const override { return true; }
    double hit_radius() const override { return 1.25; }
    EntityVec hit_center_offset() const override { return {0.0, 0.0, -0.55}; }
    void on_damage(MapEntity& entity, double amount, Player* source, EntityContext& ctx) override;
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override;

  private:
    RocketTurretController& controller_;
};

}  // namespace kelvarn
