// The projectile driver of the server: starts a validated throw, runs the engine once per tick
// and turns each of its events into packets, terrain damage, a placed mine or a blast. The
// engine decides where things land; this file decides what every client is told about it.

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "server/combat/combat_system.h"
#include "server/combat/projectiles.h"
#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/entities/attachments.h"
#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

// Bound on the size of each coordinate, velocity component and fuse taken from a client's packet.
constexpr double MAX_LAUNCH_MAGNITUDE = 1'000'000.0;
// In seconds: a packet asking for 60 gets a fuse of 10, and a negative value becomes 0.
constexpr double MAX_LAUNCH_FUSE = 10.0;
constexpr double PROJECTILE_ENTITY_RADIUS = 0.02;
// A snowball's voxel breaks sooner than a built block.
constexpr double BLOCK_COLORED_HEALTH = 3.0;
// After a snowball's prediction Damage, the client pushes its player this many frames later.
constexpr int SNOWBALL_PREDICTION_FRAME_DELAY = 3;
constexpr std::uint32_t RGB_MASK = 0xFFFFFF;

const Logger& log() {
    static const Logger logger = get_logger("server.main");
    return logger;
}

bool launch_value_ok(double value) {
    return std::isfinite(value) && std::fabs(value) <= MAX_LAUNCH_MAGNITUDE;
}

bool is_snowball_tool(int tool) {
    return tool == retail::SNOWBLOWER_TOOL || tool == retail::UGC_SNOWBLOWER_TOOL;
}

std::string cell_text(const projectiles::Cell& cell) {
    return "(" + std::to_string(cell[0]) + ", " + std::to_string(cell[1]) + ", " +
           std::to_string(cell[2]) + ")";
}

packets::Vec3f to_wire(const projectiles::Vec3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// One reliable, unjournalled Damage to every in-game client.
void broadcast_terrain_effect(KelvarnServer& server, const packets::Damage& packet) {
    server.broadcast(packet.generate(), nullptr, true, true, false);
}

}  // namespace

// Returns false, with nothing created, for a tool outside the spec table or an unusable number.
// Once the engine has taken the projectile the result is true, even if no entity could be placed.
// Clients learn of the throw in one of two ways: through an entity when the spec has an entity
// type, otherwise through a repeated UseOrientedItem.
bool KelvarnServer::spawn_grenade(Player& player, const packets::UseOrientedItem& packet) {
    const auto& specs = projectiles::PROJECTILE_SPECS();
    const auto found = specs.find(packet.tool);
    if (found == specs.end()) return false;
    const projectiles::ProjectileSpec& spec = *found->second;
    const projectiles::Vec3 position{packet.position[0], packet.position[1], packet.position[2]};
    const projectiles::Vec3 velocity{packet.velocity[0], packet.velocity[1], packet.velocity[2]};
    for (const double value : {position[0], position[1], position[2], velocity[0], velocity[1],
                               velocity[2], static_cast<double>(packet.value)}) {
        // Has to come before the clamp below, because std::clamp hands NaN back unchanged.
        if (!launch_value_ok(value)) return false;
    }
    const double fuse = std::clamp(static_cast<double>(packet.value), 0.0, MAX_LAUNCH_FUSE);

    const projectiles::ProjectilePtr projectile =
        projectile_engine.spawn(packet.tool, position, velocity, fuse, player.id);
    if (!projectile) return false;

    std::optional<EntityColor> colour;
    if (is_snowball_tool(packet.tool)) {
        const std::uint32_t rgb = player.block_color & RGB_MASK;
        projectile->block_color = rgb;
        // Kept with the projectile so that a block built on impact can carry the label of the
        // throw; a negative label becomes 0.
        projectile->source_loop = std::max<std::int64_t>(0, packet.loop_count);
        // Splits the packed colour into its bytes: 0xFF8000 gives 255, 128, 0.
        colour = EntityColor{static_cast<int>((rgb >> 16) & 0xFF),
                             static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
    }

    if (spec.entity_type != 0) {
        EntityPlacement placement;
        placement.kind = "projectile";
        placement.state = internal_team_to_wire(player.team);
        placement.player_id = player.id;
        placement.color = colour;
        placement.vel = velocity;
        placement.radius = PROJECTILE_ENTITY_RADIUS;
        // A sticky is announced with the arming delay in place of the packet's fuse; other
        // entities carry the clamped fuse.
        placement.fuse = spec.behavior == "stick" ? projectiles::STICK_ARM_SECONDS() : fuse;
        if (const MapEntityPtr entity = entity_registry.place(
                spec.entity_type, position[0], position[1], position[2], placement)) {
            // Links the engine's projectile to its entity. Later events carry this id, both to
            // name the cause of damage and to remove the entity.
            projectile->entity_id = entity->entity_id;
            broadcast_create_entity(*entity);
        }
    } else {
        // The thrower's client already shows its own throw; everyone else flies it from this.
        packets::UseOrientedItem rebroadcast;
        rebroadcast.loop_count = static_cast<std::int32_t>(loop_count);
        rebroadcast.player_id = player.id;
        rebroadcast.tool = packet.tool;
        rebroadcast.value = static_cast<float>(fuse);
        rebroadcast.position = to_wire(position);
        rebroadcast.velocity = to_wire(velocity);
        // Serialised once, since the receivers all get the same bytes.
        const auto bytes = rebroadcast.generate();
        for (const auto& connection : connections.snapshot()) {
            if (!connection->in_game || !connection->player || connection->player.get() == &player)
                continue;
            // A connection that fails is logged and passed over, so the remaining clients still
            // get the throw.
            try {
                connection->send(bytes, true);
            } catch (const std::exception&) {
                log().debug("projectile rebroadcast failed");
            }
        }
    }

    log().info(
        "PROJECTILE %s by %s tool=%d pos=(%.1f,%.1f,%.1f) fuse=%.2f eid=%s", spec.name, player.name,
        packet.tool, position[0], position[1], position[2], fuse,
        projectile->entity_id ? std::to_string(*projectile->entity_id) : std::string("None"));
    return true;
}

// One tick in a fixed order: the engine's step, sticky attachment events, the shield sweep, then
// the engine's events in the order it made them.
void KelvarnServer::_update_grenades(double dt) {
    // Most ticks have nothing in flight: no roster copy for them.
    if (projectile_engine.projectiles.empty()) {
        // The attachment queue is separate from the projectile list, so an empty list does not
        // prove an empty queue.
        if (!projectile_engine.attachment_events.empty()) attachments::publish_sticky_events(*this);
        attachments::sweep_riot_shields(*this);
        return;
    }
    const world::WorldManager* world = world_manager.get();
    // The solid query treats a missing world as air everywhere. Given no explicit time, the engine
    // reads the wall clock, which also stamped the projectiles thrown by spawn_grenade.
    const auto events = projectile_engine.update(
        dt, [world](int x, int y, int z) { return world != nullptr && world->get_solid(x, y, z); },
        std::nullopt, players.snapshot());
    // Sticky swaps before this tick's explosions, so an exploding grenade removes its stuck
    // entity; anchors of bearers gone or moved to another team go before any new hit.
    attachments::publish_sticky_events(*this);
    attachments::sweep_riot_shields(*this);
    for (const auto& event : events) {
        std::visit(
            [this](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                // The branch is chosen at compile time from the event's type. The last one takes
                // Explosion, and a type newly added to the variant would end up there too.
                if constexpr (std::is_same_v<Event, projectiles::DrillContact>) {
                    _apply_drill_contact(e);
                } else if constexpr (std::is_same_v<Event, projectiles::ProjectileDeployment>) {
                    _deploy_launched_mine(e);
                } else {
                    _explode_projectile(e);
                }
            },
            event);
    }
}

// Bores into the struck cell while the drill stays in flight, so this can run on several ticks for
// one drill. A contact that changed no block sends nothing, and a drill whose thrower has left
// does no damage.
void KelvarnServer::_apply_drill_contact(const projectiles::DrillContact& event) {
    if (!event.projectile) return;
    const PlayerPtr owner = players.get(event.projectile->thrower_id);
    if (!owner) return;
    CombatSystem& combat_system = get_combat_system(*this);
    const combat::CellIndex cell = event.block;
    const combat::Point at{static_cast<double>(cell[0]), static_cast<double>(cell[1]),
                           static_cast<double>(cell[2])};
    const NativeTerrainDamage result = combat_system.apply_native_terrain_damage(
        owner.get(), at, retail::DRILL_DAMAGE, retail::DRILL_DRILLING_BLOCK_DAMAGE());
    if (result.destroyed.empty() && result.damaged.empty()) return;

    const MapEntityPtr entity = entity_registry.get(event.projectile->entity_id);
    if (!entity) {
        // No client can resolve a causer entity it does not have: the outcome goes cell by cell.
        for (const auto& bytes :
             combat_system._exact_outcome_packets(owner.get(), result.destroyed, result.damaged))
            broadcast(bytes, nullptr, true, true, false);
    } else {
        packets::Damage bore;
        bore.player_id = owner->id;
        bore.type = retail::DRILL_DAMAGE;
        bore.damage = static_cast<float>(result.amount);
        bore.face = 0;
        bore.chunk_check = 1;
        // Seed and amount come from the damage already applied on the server, so the packet
        // describes that same result.
        bore.seed = result.seed;
        bore.causer_id = entity->entity_id;
        bore.position = {static_cast<float>(at[0]), static_cast<float>(at[1]),
                         static_cast<float>(at[2])};
        broadcast_terrain_effect(*this, bore);
    }
    // Runs after the damage packets, so clients hear of the bored cells before anything the
    // collapse step sends.
    if (!result.destroyed.empty()) {
        combat_system.record_exact_block_destroy_catchup(owner.get(), result.destroyed, owner->id);
        combat_system._collapse_unsupported(owner.get(), result.destroyed);
    }
}

void KelvarnServer::_deploy_launched_mine(const projectiles::ProjectileDeployment& event) {
    // A departed thrower's projectiles and their entities went with it.
    const PlayerPtr owner = players.get(event.thrower_id);
    if (!owner) return;
    // The flying entity is removed before the support check, so a discarded deployment does not
    // leave it behind on the clients.
    if (event.entity_id && entity_registry.remove(*event.entity_id))
        broadcast_destroy_entity(*event.entity_id);
    const auto& support = event.support_cell;
    // The cell was solid when the engine made this event, but an earlier event of the same tick
    // may have destroyed it. A shot that left the bounds has no support cell at all.
    if (!support || world_manager == nullptr ||
        !world_manager->get_solid((*support)[0], (*support)[1], (*support)[2])) {
        log().debug("MINE LAUNCHER discarded unsupported deployment for %s at %s", owner->name,
                    support ? cell_text(*support) : std::string("None"));
        return;
    }
    // A launched mine takes its damage, radius and detection figures from the landmine constants;
    // the damage type passed last is the launcher's own.
    auto behavior = std::make_shared<ProximityMineBehavior>(
        owner->id, owner->team, retail::LANDMINE_EXPLOSION_DAMAGE(),
        retail::LANDMINE_EXPLOSION_BLOCK_DAMAGE(), 1, retail::MINE_KILL,
        retail::LANDMINE_DETECTION_RANGE(), retail::LANDMINE_ACTIVATION_TIMER(),
        retail::LANDMINE_EXPLOSION_RADIUS(), true,
        static_cast<double>(retail::LANDMINE_DETECTION_LAYERS()),
        retail::LANDMINE_EXPLOSION_KNOCKBACK_MIN(), retail::LANDMINE_EXPLOSION_KNOCKBACK_MAX(),
        static_cast<double>(retail::LANDMINE_HEALTH()),
        retail::LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET(), retail::MINE_LAUNCHER_DAMAGE);
    EntityPlacement placement;
    placement.kind = "deployable";
    placement.state = internal_team_to_wire(owner->team);
    placement.player_id = owner->id;
    placement.behavior = behavior;
    placement.support_cell = EntityCell{(*support)[0], (*support)[1], (*support)[2]};
    const MapEntityPtr mine =
        entity_registry.place(retail::LANDMINE_ENTITY, event.x, event.y, event.z, placement);
    if (!mine) return;
    broadcast_create_entity(*mine);
    log().info("MINE LAUNCHER deployed mine id=%d for %s at (%.1f,%.1f,%.1f)", mine->entity_id,
               owner->name, event.x, event.y, event.z);
}

// Ends a projectile in a fixed order: a prediction for a snowball, removal of the entity, the
// blast, then what follows from the spec's name. A thrower who has left gives a null pointer, and
// the blast is still applied.
void KelvarnServer::_explode_projectile(const projectiles::Explosion& ex) {
    if (!ex.spec) return;
    const projectiles::ProjectileSpec& spec = *ex.spec;
    const PlayerPtr thrower = players.get(ex.thrower_id);
    log().info("%s explode at (%.1f,%.1f,%.1f)", text::to_upper(spec.name), ex.x, ex.y, ex.z);

    bool prediction_sent = false;
    if (ex.entity_id) {
        const MapEntityPtr entity = entity_registry.get(*ex.entity_id);
        if (!entity) {
            // Naming a causer the clients no longer have would leave them a dangling effect.
            log().debug("Discarding stale %s explosion for missing entity %s", spec.name,
                        std::to_string(*ex.entity_id));
            return;
        }
        // This Damage names the entity as its causer, so it has to go out before the entity is
        // destroyed below.
        if (spec.name == "snowball") {
            packets::Damage prediction;
            prediction.player_id = ex.thrower_id;
            prediction.type = spec.damage_type;
            prediction.damage = static_cast<float>(ex.block_damage);
            prediction.face = 0;
            prediction.chunk_check = 0;
            prediction.seed = 0;
            prediction.causer_id = entity->entity_id;
            prediction.position = {static_cast<float>(ex.x), static_cast<float>(ex.y),
                                   static_cast<float>(ex.z)};
            broadcast_terrain_effect(*this, prediction);
            prediction_sent = true;
        }
        if (entity_registry.remove(*ex.entity_id)) broadcast_destroy_entity(*ex.entity_id);
    }

    // The chemical bomb never blasts: it only coats its surroundings.
    if (spec.name == "chemical_bomb") {
        if (goo_controller) goo_controller->splash(ex.x, ex.y, ex.z, thrower.get());
        return;
    }

    BlastOptions options;
    options.crater_radius = 1;
    options.terrain_damage_type = spec.damage_type;
    options.blast_radius = ex.blast_radius;
    options.knockback_min = ex.knockback_min;
    options.knockback_max = ex.knockback_max;
    options.self_knockback_min = ex.self_knockback_min;
    options.self_knockback_max = ex.self_knockback_max;
    // The flag stands for a snowball that had an entity; without one there is neither this delay
    // nor a block built afterwards.
    if (prediction_sent) options.prediction_frame_delay = SNOWBALL_PREDICTION_FRAME_DELAY;
    _apply_blast(ex.x, ex.y, ex.z, ex.damage, ex.block_damage, spec.kill_type, thrower, options);
    // The snowball's voxel fills the cell the blast starts in, so it is built only after the
    // blast: built first, it would hide the blast from every player.
    if (prediction_sent) _place_block_cannon_impact(ex, thrower);
    // Fire starts after the blast, so it meets the terrain the blast has left.
    if (spec.name == "molotov" && fire_controller)
        fire_controller->ignite_impact(ex.x, ex.y, ex.z, thrower.get());
}

// Gives an existing projectile its entity and stores the id on it. Nothing happens for a null
// projectile, a spec without an entity type or a refused placement.
void KelvarnServer::spawn_projectile_entity(const projectiles::ProjectilePtr& projectile,
                                            const Player* owner, const projectiles::Vec3& pos,
                                            const projectiles::Vec3& vel) {
    if (!projectile || !projectile->spec || projectile->spec->entity_type == 0) return;
    EntityPlacement placement;
    placement.kind = "projectile";
    // A projectile without an owner borrows the first key of teams, which must then not be empty,
    // and player id 0.
    placement.state = internal_team_to_wire(owner != nullptr ? owner->team : teams.begin()->first);
    placement.player_id = owner != nullptr ? owner->id : 0;
    placement.vel = vel;
    placement.radius = PROJECTILE_ENTITY_RADIUS;
    const MapEntityPtr entity =
        entity_registry.place(projectile->spec->entity_type, pos[0], pos[1], pos[2], placement);
    if (!entity) return;
    projectile->entity_id = entity->entity_id;
    broadcast_create_entity(*entity);
}

// Turns a snowball's impact into a coloured block in its last free cell. Returns false, with the
// world unchanged, when the thrower has left, the cell cannot take a block or the write is
// refused.
bool KelvarnServer::_place_block_cannon_impact(const projectiles::Explosion& ex,
                                               const PlayerPtr& thrower) {
    // A snowball that struck a player or left the bounds has no wall to build against.
    if (!thrower || !ex.contact_block || world_manager == nullptr) return false;
    // Rejects NaN as well, since comparisons with it are false. Converting NaN or a value beyond
    // int's range to int would be undefined.
    if (!(std::fabs(ex.x) < 1e6 && std::fabs(ex.y) < 1e6 && std::fabs(ex.z) < 1e6)) return false;
    // The engine leaves the snowball at its last free position before the wall.
    const int x = static_cast<int>(std::trunc(ex.x));
    const int y = static_cast<int>(std::trunc(ex.y));
    const int z = static_cast<int>(std::trunc(ex.z));
    // Prefers the colour stored at launch, so a colour change during the flight does not repaint
    // the shot.
    const std::uint32_t colour = ex.block_color.value_or(thrower->block_color) & RGB_MASK;
    // Checked now rather than at launch, because the terrain may have changed in flight and the
    // blast has just run.
    if (!world_manager->can_build(x, y, z) ||
        !get_combat_system(*this)._block_supported(x, y, z, {}))
        return false;
    if (!world_manager->set_block(x, y, z, true, colour, BLOCK_COLORED_HEALTH)) return false;

    packets::BlockBuildColored built;
    // Carries the label of the throw when one was stored, otherwise the server's present loop
    // count.
    built.loop_count = static_cast<std::int32_t>(
        ex.source_loop ? std::max<std::int64_t>(0, *ex.source_loop) : loop_count);
    built.player_id = thrower->id;
    built.x = x;
    built.y = y;
    built.z = z;
    built.color = colour;
    broadcast(built.generate());
    log().info("BLOCK CANNON built (%d,%d,%d) color=%06X for %s", x, y, z, colour, thrower->name);
    return true;
}

}  // namespace kelvarn
