#pragma once

// Map crates: static entities that refill the first player who steps onto one, vanish, and come
// back after a delay, optionally by air (lifted above their home and falling under a parachute,
// integrated on the server so it knows where the crate is). At rest a crate follows the live
// voxel column beneath it and settles when its support is dug away. Gameplay thread only.

#include <functional>
#include <optional>

#include "server/entities/entity_registry.h"

namespace kelvarn {

namespace world {
class WorldManager;
}

// The behaviour of every crate of one type. It holds no per-crate state (everything per crate
// lives in the entity's crate fields), so one instance serves all crates of its type.
class PickupCrateBehavior : public EntityBehavior {
  public:
    // What a touch gives the player; called unconditionally, even when he needs nothing.
    using Refill = std::function<void(Player& player)>;
    // Called with the crate when an air drop starts; its failures are ignored.
    using DropCue = std::function<void(MapEntity& entity)>;

    static constexpr double TOUCH_RADIUS = 2.5;
    static constexpr double SUPPORT_CHECK_INTERVAL = 0.1;  // seconds
    static constexpr double AIRDROP_GRAVITY = 30.0;        // cells per second squared, downward
    static constexpr double AIRDROP_STEP = 1.0 / 60.0;     // seconds
    static constexpr int AIRDROP_MAX_STEPS_PER_TICK = 30;
    // Columns searched for a dry landing or settling spot.
    static constexpr int DRY_ANCHOR_SEARCH = 64;

    /// `drop_start_z` is the altitude (small z is high) a drop starts from under an open sky.
    explicit PickupCrateBehavior(Refill refill, double respawn_delay = 15.0,
                                 std::optional<int> sound_id = std::nullopt, bool airdrop = false,
                                 double drop_start_z = 1.0, DropCue drop_cue = {});

    bool ticks() const override { return true; }
    double touch_radius() const override { return TOUCH_RADIUS; }
    /// Refills the player, plays the pickup sound to him alone, marks the crate dead, schedules
    /// its return and removes it from the clients; the crate stays registered. Always true.
    bool on_touch(MapEntity& entity, Player& player, EntityContext& ctx) override;
    /// The air drop lift of a returning crate, before its CreateEntity goes out.
    void on_respawn(MapEntity& entity, EntityContext& ctx) override;
    /// Falls while falling, else checks the voxel it rests on (at most every 0.1 s).
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;

    /// The first solid voxel of column (x, y) at or below `start_z`, or none.
    static std::optional<int> _find_support(const world::WorldManager& world, int x, int y,
                                            int start_z);

    Refill refill;
    double respawn_delay = 15.0;  // seconds; written by the placer at every rebuild
    std::optional<int> sound_id;
    bool airdrop = false;
    double drop_start_z = 1.0;
    DropCue drop_cue;

  private:
    // The start altitude over `landing`: just under the lowest roof, else `drop_start_z`.
    double _drop_start(const world::WorldManager& world, int x, int y, int landing) const;
    void _advance_fall(MapEntity& entity, double dt, EntityContext& ctx) const;
    void _check_support(MapEntity& entity, EntityContext& ctx) const;
};

}  // namespace kelvarn
