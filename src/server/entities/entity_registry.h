#pragma once

// The one owner of placed world objects (entities) and of their 16-bit ids: the id allocator,
// the index of the terrain voxels entities rest on, the per-tick driver of entity behaviours and
// the router of damage to entities. The registry sends nothing; callers announce changes through
// the server's entity broadcasters. Gameplay thread only; behaviours may re-enter the registry
// from inside its passes, so every pass works on a snapshot.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/packets/entity_packets.h"

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;
namespace world {
class WorldManager;
}

struct MapEntity;

// Every id of the 16-bit entity id space is registered.
class EntityIdSpaceExhausted : public std::runtime_error {
  public:
    EntityIdSpaceExhausted() : std::runtime_error("entity id space exhausted") {}
};

// Size of the entity id space: ids are 0..65535.
inline constexpr int ENTITY_ID_SPACE = 65536;
// Retail team number of neutral objects.
inline constexpr int ENTITY_STATE_NEUTRAL = 1;
// Bucket edge of the touch index, in map cells.
inline constexpr double TOUCH_BUCKET_SIZE = 8.0;

using EntityCell = std::array<int, 3>;
using EntityVec = std::array<double, 3>;
using EntityColor = std::array<int, 3>;

// What entity behaviours receive each time the registry calls them. Every member may be absent;
// behaviours skip the work that needs a missing one.
struct EntityContext {
    double dt = 0.0;                               // fixed tick interval, seconds
    double now = 0.0;                              // wall-clock seconds when the context was built
    std::vector<std::shared_ptr<Player>> players;  // alive and spawned, roster order
    world::WorldManager* world = nullptr;
    KelvarnServer* server = nullptr;
    std::function<void(const MapEntity&)> create;
    std::function<void(int entity_id)> destroy;
    std::function<void(const MapEntity&)> move;
};

// The server logic attached to an entity. One instance may serve many entities, except for a
// destructible entity, whose behaviour holds its health. Every hook has an inert default; the
// registry visits `on_tick` only for behaviours that override it, which they declare through
// `ticks()`.
class EntityBehavior {
  public:
    virtual ~EntityBehavior() = default;
    /// Whether `on_tick` does anything; false keeps the entity out of the tick pass.
    virtual bool ticks() const { return false; }
    /// One frame of the entity's own logic; `dt` is the tick interval in seconds.
    virtual void on_tick(MapEntity& entity, double dt, EntityContext& ctx);
    /// Touch reach in map cells; 0 means the entity is never touched.
    virtual double touch_radius() const { return 0.0; }
    /// A living, spawned player came within reach; the result is informational.
    virtual bool on_touch(MapEntity& entity, Player& player, EntityContext& ctx);
    /// A dead, still registered entity came back under its id, before it is announced.
    virtual void on_respawn(MapEntity& entity, EntityContext& ctx);
    /// The voxel the entity rests on became air: a passive object vanishes (shared removal).
    virtual void on_support_lost(MapEntity& entity, EntityContext& ctx);
    /// Whether hitscan, blasts and damage_entity reach `on_damage`.
    virtual bool takes_damage() const { return false; }
    /// Damage from `source` (null: no player) to a living registered entity.
    virtual void on_damage(MapEntity& entity, double amount, Player* source, EntityContext& ctx);
    /// Radius of the sphere rays hit, in map cells; 0 means rays never hit the entity.
    virtual double hit_radius() const { return 0.0; }
    /// Added to the entity position to give the default hit centre.
    virtual EntityVec hit_center_offset() const { return {0.0, 0.0, 0.0}; }
    /// Where rays and blast damage reach the entity.
    virtual EntityVec get_hit_center(const MapEntity& entity) const;
    /// Where a detonation of the entity starts: the entity position unless overridden.
    virtual EntityVec get_explosion_center(const MapEntity& entity) const;
    /// The entity's health ran out; `source` is the player who did it, or null.
    virtual void on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx);
};

// One placed entity: the wire record plus server state.
struct MapEntity {
    int entity_id = 0;
    int type = 0;
    double x = 0.0, y = 0.0, z = 0.0;
    double yaw = 0.0;
    int state = ENTITY_STATE_NEUTRAL;
    std::optional<EntityColor> color;
    std::string kind = "crate";
    int player_id = 0;  // 255: no player (an unmounted machine gun)
    int face = 4;
    bool alive = true;
    double respawn_at = 0.0;  // wall-clock seconds; 0 never
    EntityVec home{};
    EntityVec vel{};
    double radius = 0.0;
    double fuse = 0.0;
    std::shared_ptr<EntityBehavior> behavior;
    bool wire_visible = true;
    std::optional<int> terrain_support_z;
    double terrain_offset_z = 0.0;
    double terrain_check_at = 0.0;
    std::optional<EntityCell> support_cell;
    bool falling = false;
    double fall_accumulator = 0.0;
    double fall_clock = 0.0;
    bool parachute_deployed = false;
    bool parachute_removed = false;
    int ugc_mode = 0;
    std::vector<std::int64_t> int_properties;

    /// The record CreateEntity carries.
    packets::Entity to_wire_entity() const;
};

using MapEntityPtr = std::shared_ptr<MapEntity>;

// Optional arguments of EntityRegistry::place.
struct EntityPlacement {
    int state = ENTITY_STATE_NEUTRAL;
    std::optional<EntityColor> color;
    std::string kind = "crate";
    int player_id = 0;
    std::shared_ptr<EntityBehavior> behavior;
    EntityVec vel{};
    double radius = 0.0;
    int face = 4;
    double fuse = 0.0;
    double yaw = 0.0;
    bool wire_visible = true;
    std::optional<EntityCell> support_cell;
};

class EntityRegistry {
  public:
    /// The next free id; EntityIdSpaceExhausted when all 65536 are registered.
    int allocate_id();
    /// Registers a new entity at the position and returns it; sends nothing. Nothing changes
    /// when the id space is exhausted.
    MapEntityPtr place(int type, double x, double y, double z, EntityPlacement options = {});
    /// Unregisters the entity (alive is left as it is); null when it was not registered.
    MapEntityPtr remove(int entity_id);
    /// The registered entity under the id; null for an unknown or absent id.
    MapEntityPtr get(std::optional<int> entity_id) const;
    /// Every registered entity in placement order (a copy).
    std::vector<MapEntityPtr> all() const;
    /// The registered entities in placement order, without a copy: for a pass that neither
    /// places nor removes an entity.
    const std::list<MapEntityPtr>& in_order() const { return order_; }
    /// Alive, wire-visible and not "projectile": what a joiner is shown.
    std::vector<MapEntityPtr> static_entities() const;
    /// Forgets every entity and the support index; ids restart at 0.
    void clear();
    /// Resolves the entities fixed to a voxel that just became air; the behaviours told.
    int support_removed(const EntityCell& cell, EntityContext& ctx);
    /// Whether any entity is indexed on the voxel.
    bool has_support_at(const EntityCell& cell) const;
    /// Dead entities due to come back at `now` (the wall clock when absent), placement order.
    std::vector<MapEntityPtr> due_respawns(std::optional<double> now = std::nullopt) const;
    /// One frame of behaviours, touches and respawns; the number of tickers deferred by the cap.
    std::int64_t tick(EntityContext& ctx, std::optional<std::int64_t> max_on_tick = std::nullopt);
    /// Hands damage to a living registered entity whose behaviour takes damage.
    void damage_entity(int entity_id, double amount, Player* source, EntityContext& ctx);
    std::size_t size() const { return by_id_.size(); }

  private:
    struct Slot {
        std::list<MapEntityPtr>::iterator position;
        std::optional<EntityCell> indexed_cell;  // where the support index holds this id
    };

    // True while the registry holds this very object (ids are reused, identity is not).
    bool holds(const MapEntityPtr& entity) const;
    void unindex(int entity_id, Slot& slot);
    void run_touches(EntityContext& ctx);
    void run_respawns(EntityContext& ctx);

    std::list<MapEntityPtr> order_;  // placement order
    std::unordered_map<int, Slot> by_id_;
    std::map<EntityCell, std::set<int>> support_index_;
    int next_id_ = 0;
    std::size_t tick_cursor_ = 0;
};

// The one road by which an entity reaches a client: CreateEntity, reliably, at most once per
// connection; false for a dead or invisible entity or one the connection already knows.
bool send_create_entity_to(Connection& connection, const MapEntity& entity);

}  // namespace kelvarn
