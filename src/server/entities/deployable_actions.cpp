/*
 * Turns a player's requests to set down, detonate or disguise into entities, effects and player
 * state on the server. A placement runs through permission, readiness, range, a solid support cell
 * and line of sight; then the entity enters the registry, the use is charged and clients are told.
 * The clock value read during the checks travels with the result, so readiness and the charge
 * refer to the same instant. Machine guns and rocket turrets share the checks but have their own
 * commit steps. Refusals come back as false, null or an empty optional.
 */
#include "server/entities/deployable_actions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/action_clock.h"
#include "server/combat/voxel_sight.h"
#include "server/data/blast.h"
#include "server/entities/deployable_stock.h"
#include "server/entities/device_behaviors.h"
#include "server/entities/entity_behaviors.h"
#include "server/entities/machine_gun.h"
#include "server/entities/rocket_turrets.h"
#include "server/handlers/client_checks.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.deployables");
    return logger;
}

// Bounds each coordinate before it is floored and cast to int, because casting a double outside
// the int range is undefined behaviour.
constexpr double MAX_DEPLOY_COORDINATE = 1'000'000.0;
// Largest z the support search looks at. With a map loaded, a start cell beyond it finds no
// support, since the loop has nothing to visit.
constexpr int MAX_SUPPORT_Z = 239;

// The blast radius of a stock explosion row.
double explosion_radius(std::string_view row, double fallback) {
    // A row missing from the table doesn't stop the placement: the caller's fallback is used, 8.0
    // for dynamite and 6.0 for a landmine.
    const auto* found = blast::retail_explosion_by_name(row);
    return found != nullptr ? found->radius : fallback;
}

// Guards the face values that arrive as arguments. Landmines and radar stations skip this test
// because they pass the constant 4.
bool face_ok(int face) {
    return face >= 0 && face <= 5;
}

// Callers pass checked positions, so a coordinate takes at most 10 characters ("-1000000.0").
// Three of them plus 6 of punctuation make 36, well inside the buffer.
std::string position_text(const DeployPosition& p) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "(%.1f, %.1f, %.1f)", p[0], p[1], p[2]);
    return buffer;
}

// Floors instead of truncating: x = -0.5 gives cell -1, which the map bounds test rejects, while a
// plain cast would give cell 0. The position must already have passed the finite and magnitude
// checks.
EntityCell floor_cell(const DeployPosition& p) {
    return {static_cast<int>(std::floor(p[0])), static_cast<int>(std::floor(p[1])),
            static_cast<int>(std::floor(p[2]))};
}

// Called after the entity is committed, so a sound that throws is logged and dropped; otherwise a
// placement that has already happened would end in an exception.
void play_placement_sound(KelvarnServer& server, int sound, const DeployPosition& at) {
    try {
        audio::play_sound(server, sound, 1.0, audio::Position{at[0], at[1], at[2]});
    } catch (const std::exception& error) {
        log().debug("placement sound failed: %s", error.what());
    }
}

}  // namespace

// Returns the position unchanged when it lies within a sphere of `max_distance` around the player,
// otherwise nothing. It never pulls a distant point back into range.
std::optional<DeployPosition> DeployableActionService::validate_position(
    const Player& player, const DeployPosition& position, double max_distance) const {
    for (const double value : position) {
        // NaN has to be caught by name: each comparison with it is false, so it would pass both
        // the magnitude test and the distance test below.
        if (!std::isfinite(value) || std::abs(value) > MAX_DEPLOY_COORDINATE) return std::nullopt;
    }
    const double dx = position[0] - player.x, dy = position[1] - player.y,
                 dz = position[2] - player.z;
    // Compares squares, with the boundary included. For a range of 3, an offset of (2, 2, 1) gives
    // 9 against 9 and passes; (2, 2, 1.1) gives 9.21 and fails.
    if (dx * dx + dy * dy + dz * dz > max_distance * max_distance) return std::nullopt;
    return position;
}

// Finds the first solid cell in the position's column, starting at the position's own cell and
// moving towards larger z.
std::optional<EntityCell> DeployableActionService::find_support_cell(const DeployPosition& position,
                                                                     int search_depth) const {
    for (const double value : position)
        if (!std::isfinite(value) || std::abs(value) > MAX_DEPLOY_COORDINATE) return std::nullopt;
    const EntityCell cell = floor_cell(position);
    // Must come before the solidity lookups, so that the world is asked only about columns and
    // start cells inside the map.
    if (cell[0] < 0 || cell[0] >= retail::MAP_X() || cell[1] < 0 || cell[1] >= retail::MAP_Y() ||
        cell[2] < 0 || cell[2] >= retail::MAP_Z()) {
        return std::nullopt;
    }
    const world::WorldManager* world = server_.world_manager.get();
    // Without a loaded map there is no terrain to search, so the position's own cell stands in as
    // support and the placement can go on.
    if (world == nullptr || world->map() == nullptr) return cell;
    // The depth counts extra cells beyond the first. From z = 100, depth 4 tests 100 to 104 and
    // depth 0 tests 100 alone; from z = 237, depth 4 stops at 239. A negative depth counts as 0.
    const int last = std::min(MAX_SUPPORT_Z, cell[2] + std::max(0, search_depth));
    for (int z = cell[2]; z <= last; ++z) {
        if (world->get_solid(cell[0], cell[1], z)) return EntityCell{cell[0], cell[1], z};
    }
    return std::nullopt;
}

bool DeployableActionService::placement_visible(const Player& player,
                                                const DeployPosition& position,
                                                const EntityCell& support_cell) const {
    // Only server state can say "bot"; no packet reaches this branch.
    if (player.is_bot) return true;
    // Sight is judged from the server's own candidate eye positions for the player. With no
    // candidates the placement counts as unseen.
    const world::WorldManager* world = server_.world_manager.get();
    const combat::ReferenceEyes eyes = combat::reference_eyes(player);
    const EntityCell cell = floor_cell(position);
    // Either of two views is enough: the placement cell with the support cell taken as air, or the
    // support cell itself in the world as it stands. The first matters when both are the same
    // cell, as with depth 0, where the solid support would otherwise stand in the way.
    const combat::CellSet support_as_air{support_cell};
    const bool seen = !eyes.candidates.empty() &&
                      (combat::cell_visible(world, eyes.candidates, cell, &support_as_air) ||
                       combat::cell_visible(world, eyes.candidates, support_cell));
    if (!seen) {
        report_client_check(server_, &player, "placement_occluded", {{"cell", cell_detail(cell)}});
        log().debug("placement by %s occluded at cell (%d, %d, %d)", player.name, cell[0], cell[1],
                    cell[2]);
    }
    return seen;
}

// Runs the shared checks in a fixed order and stops at the first failure. The sight test comes
// last because it needs the support cell and files a report when it fails, so a request that is
// out of range or not ready doesn't reach that report.
std::optional<DeployableActionService::Checked> DeployableActionService::check_placement(
    Player& player, int tool, const DeployPosition& position, double range, int depth) {
    if (!deployable_authorized(player, tool)) return std::nullopt;
    // Read once and carried in `Checked`; the commit charges the use with this value instead of
    // reading the clock again.
    const double now = monotonic_seconds();
    if (!deployable_ready(player, tool, now)) return std::nullopt;
    const auto valid = validate_position(player, position, range);
    if (!valid) return std::nullopt;
    const auto support = find_support_cell(*valid, depth);
    if (!support) return std::nullopt;
    if (!placement_visible(player, *valid, *support)) return std::nullopt;
    return Checked{*valid, *support, now};
}

// Registers the entity, records its id, charges the use and then broadcasts. Call it only with a
// result from the checks, since it repeats none of them.
MapEntityPtr DeployableActionService::commit_placement(Player& player, int tool, int type,
                                                       const Checked& checked, int face,
                                                       std::shared_ptr<EntityBehavior> behavior,
                                                       double fuse) {
    EntityPlacement placement;
    placement.state = internal_team_to_wire(player.team);
    placement.kind = type == retail::MEDPACK_ENTITY ? "medpack" : "deployable";
    placement.player_id = player.id;
    placement.behavior = std::move(behavior);
    placement.face = face;
    placement.fuse = fuse;
    placement.support_cell = checked.support;
    const auto& at = checked.position;
    MapEntityPtr entity = server_.entity_registry.place(type, at[0], at[1], at[2], placement);
    // A refused registration ends here, before the player is charged or clients hear of an entity.
    if (!entity) return nullptr;
    // These ids are how later calls find the player's charges and station. The radar id is
    // overwritten, so `place_radar` must deal with the old station before it commits.
    if (tool == retail::C4_TOOL) player._c4_entity_ids.push_back(entity->entity_id);
    if (tool == retail::RADAR_STATION_TOOL) player._radar_entity_id = entity->entity_id;
    commit_deployable_use(player, tool, checked.now);
    server_.broadcast_create_entity(*entity);
    return entity;
}

// Performs the steps of `check_placement` itself, with the face test between the range test and
// the support search. A change to the shared checks has to be made here as well.
bool DeployableActionService::place_medpack(Player& player, const DeployPosition& position,
                                            int face) {
    if (!deployable_authorized(player, retail::MEDPACK_TOOL)) return false;
    const double now = monotonic_seconds();
    if (!deployable_ready(player, retail::MEDPACK_TOOL, now)) return false;
    const auto valid = validate_position(player, position, retail::MEDPACK_FAR_RADIUS());
    if (!valid || !face_ok(face)) return false;
    const auto support = find_support_cell(*valid, 4);
    if (!support || !placement_visible(player, *valid, *support)) return false;
    const Checked checked{*valid, *support, now};
    auto behavior = std::make_shared<MedpackBehavior>(
        player.team, retail::MEDPACK_HEAL_AMOUNT(), retail::MEDPACK_USES(),
        static_cast<double>(retail::MEDPACK_HEALTH()));
    const MapEntityPtr entity = commit_placement(player, retail::MEDPACK_TOOL,
                                                 retail::MEDPACK_ENTITY, checked, face, behavior);
    if (!entity) return false;
    log().info("MEDPACK id=%d placed by %s at %s", entity->entity_id, player.name,
               position_text(checked.position));
    return true;
}

bool DeployableActionService::place_dynamite(Player& player, const DeployPosition& position,
                                             int face) {
    // Tested first, so a bad face is refused before the sight test can file a report.
    if (!face_ok(face)) return false;
    const auto checked =
        check_placement(player, retail::DYNAMITE_TOOL, position, retail::DYNAMITE_FAR_RADIUS(), 0);
    if (!checked) return false;
    auto behavior = std::make_shared<TimedExplosiveBehavior>(
        player.id, retail::DYNAMITE_EXPLOSION_FUSE(), retail::DYNAMITE_EXPLOSION_DAMAGE(),
        retail::DYNAMITE_EXPLOSION_BLOCK_DAMAGE(), 2, retail::DYNAMITE_KILL,
        explosion_radius("dynamite", 8.0));
    const MapEntityPtr entity = commit_placement(player, retail::DYNAMITE_TOOL,
                                                 retail::DYNAMITE_ENTITY, *checked, face, behavior);
    if (!entity) return false;
    log().info("DYNAMITE id=%d placed by %s at %s", entity->entity_id, player.name,
               position_text(checked->position));
    play_placement_sound(server_, audio::SND_BUILD_DYNAMITE, checked->position);
    return true;
}

// Takes no face from the caller; the entity is stored with face 4. The support may lie up to four
// cells beyond the position's own.
bool DeployableActionService::place_landmine(Player& player, const DeployPosition& position) {
    const auto checked =
        check_placement(player, retail::LANDMINE_TOOL, position, retail::LANDMINE_FAR_RADIUS(), 4);
    if (!checked) return false;
    auto behavior = std::make_shared<ProximityMineBehavior>(
        player.id, player.team, retail::LANDMINE_EXPLOSION_DAMAGE(),
        retail::LANDMINE_EXPLOSION_BLOCK_DAMAGE(), 1, retail::LANDMINE_KILL,
        retail::LANDMINE_DETECTION_RANGE(), retail::LANDMINE_ACTIVATION_TIMER(),
        explosion_radius("landmine", 6.0), true,
        static_cast<double>(retail::LANDMINE_DETECTION_LAYERS()));
    const MapEntityPtr entity = commit_placement(player, retail::LANDMINE_TOOL,
                                                 retail::LANDMINE_ENTITY, *checked, 4, behavior);
    if (!entity) return false;
    log().info("LANDMINE id=%d placed by %s at %s", entity->entity_id, player.name,
               position_text(checked->position));
    play_placement_sound(server_, audio::SND_BUILD_LANDMINE, checked->position);
    return true;
}

bool DeployableActionService::place_c4(Player& player, const DeployPosition& position, int face) {
    if (!face_ok(face)) return false;
    const auto checked =
        check_placement(player, retail::C4_TOOL, position, retail::C4_FAR_RADIUS(), 0);
    if (!checked) return false;
    // Rebuilds the list from the registry, dropping missing or dead entities and repeated ids, so
    // spent charges stop counting. For example, ids 7, 7, 9 with 9 dead leave just 7, and a limit
    // of 2 would then allow one more.
    std::vector<int> live;
    for (const int id : player._c4_entity_ids) {
        const MapEntityPtr entity = server_.entity_registry.get(id);
        if (entity && entity->alive && std::find(live.begin(), live.end(), id) == live.end())
            live.push_back(id);
    }
    if (static_cast<int>(live.size()) >= retail::C4_STOCK()) return false;
    // Has to be stored before the commit, which appends the new charge's id to this same list.
    player._c4_entity_ids = live;
    auto behavior = std::make_shared<RemoteChargeBehavior>(
        player.id, retail::C4_EXPLOSION_DAMAGE(), retail::C4_EXPLOSION_BLOCK_DAMAGE(), 2,
        retail::C4_KILL, retail::C4_EXPLOSION_RADIUS(), static_cast<double>(retail::C4_HEALTH()));
    const MapEntityPtr entity =
        commit_placement(player, retail::C4_TOOL, retail::C4_ENTITY, *checked, face, behavior);
    if (!entity) return false;
    log().info("C4 id=%d placed by %s at %s face=%d", entity->entity_id, player.name,
               position_text(checked->position), face);
    return true;
}

// Sets off the player's recorded charges and returns true if at least one went off. The list is
// emptied even when some ids turn out to be stale.
bool DeployableActionService::detonate_c4(Player& player) {
    if (!deployable_authorized(player, retail::C4_TOOL)) return false;
    // The ids are taken out before the first blast, so the loop walks a local list whatever
    // detonation does to the player's own. The `clear` is needed because a moved-from vector has
    // unspecified contents.
    const std::vector<int> ids = std::move(player._c4_entity_ids);
    player._c4_entity_ids.clear();
    EntityContext ctx = server_._build_entity_ctx();
    bool detonated = false;
    for (const int id : ids) {
        const MapEntityPtr entity = server_.entity_registry.get(id);
        // A recorded id may no longer name a live charge of this player, so existence, life, owner
        // and, by the cast below, the behavior type are checked again.
        if (!entity || !entity->alive || entity->player_id != player.id) continue;
        auto* charge = dynamic_cast<RemoteChargeBehavior*>(entity->behavior.get());
        if (charge == nullptr) continue;
        charge->detonate(*entity, ctx);
        detonated = true;
    }
    return detonated;
}

bool DeployableActionService::place_radar(Player& player, const DeployPosition& position) {
    const auto checked = check_placement(player, retail::RADAR_STATION_TOOL, position,
                                         retail::RADAR_STATION_FAR_RADIUS(), 4);
    if (!checked) return false;
    // A player's new station replaces the old one. This runs after the checks, so a refused
    // request leaves the old station standing, and before the commit overwrites the id. The cast
    // confirms that the id still names a radar station.
    if (player._radar_entity_id) {
        const MapEntityPtr old = server_.entity_registry.get(player._radar_entity_id);
        auto* station = old ? dynamic_cast<RadarStationBehavior*>(old->behavior.get()) : nullptr;
        if (old && old->alive && station != nullptr) {
            EntityContext ctx = server_._build_entity_ctx();
            station->on_destroyed(*old, nullptr, ctx);
            log().info("RADAR id=%d replaced by %s's new station", old->entity_id, player.name);
        }
    }
    // Keeps the configured value within 1 to 250 seconds: 0 becomes 1 and 600 becomes 250. The
    // same number goes to the behavior and to the entity's fuse, so the two agree.
    const double lifetime = std::clamp(server_.config.radar_station_lifetime_seconds, 1.0, 250.0);
    auto behavior = std::make_shared<RadarStationBehavior>(
        player.team, lifetime, static_cast<double>(retail::RADAR_STATION_HEALTH()));
    const MapEntityPtr entity =
        commit_placement(player, retail::RADAR_STATION_TOOL, retail::RADAR_STATION_ENTITY, *checked,
                         4, behavior, lifetime);
    if (!entity) return false;
    // Reached only once the entity exists, so a failed commit isn't announced for the team.
    server_._radar_station_added(player.team);
    log().info("RADAR id=%d placed by %s at %s", entity->entity_id, player.name,
               position_text(checked->position));
    return true;
}

bool DeployableActionService::place_machine_gun(Player& player, const DeployPosition& position,
                                                double yaw) {
    if (!std::isfinite(yaw)) return false;
    const auto checked =
        check_placement(player, retail::MG_TOOL, position, retail::MG_FAR_RADIUS(), 4);
    if (!checked) return false;
    // Gathers the player's live guns first and changes nothing yet, so the refusal for a carried
    // gun leaves all of them as they were.
    std::vector<MapEntityPtr> old_guns;
    for (const MapEntityPtr& entity : server_.entity_registry.all()) {
        if (!entity->alive) continue;
        const MachineGunBehavior* gun = machine_gun_of(*entity);
        if (gun == nullptr || gun->owner_id != player.id) continue;
        if (gun->carrier_id) return false;
        old_guns.push_back(entity);
    }
    // The new gun starts with the lowest health and ammo found among the old ones, so setting it
    // down again neither repairs nor refills it. If a fresh gun had 100 health and the old one 40,
    // the new one gets 40.
    auto behavior = std::make_shared<MachineGunBehavior>(player.id, player.team);
    for (const MapEntityPtr& old : old_guns) {
        const MachineGunBehavior* gun = machine_gun_of(*old);
        behavior->health = std::min(behavior->health, gun->health);
        behavior->ammo = std::min(behavior->ammo, gun->ammo);
    }
    EntityPlacement placement;
    placement.state = internal_team_to_wire(player.team);
    placement.kind = "machine_gun";
    // The entity's player field holds the unmounted marker, not the owner. Ownership lives in the
    // behavior's `owner_id`, which is why the search above compares that field.
    placement.player_id = UNMOUNTED_PLAYER_ID;
    placement.behavior = behavior;
    placement.yaw = yaw;
    placement.support_cell = checked->support;
    const auto& at = checked->position;
    const MapEntityPtr entity =
        server_.entity_registry.place(retail::MACHINE_GUN, at[0], at[1], at[2], placement);
    // The old guns are still in place here, so a failed registration costs the player neither a
    // gun nor a use.
    if (!entity) return false;
    commit_deployable_use(player, retail::MG_TOOL, checked->now);
    // Old guns are destroyed on clients before the new one is created there. Clearing `alive`
    // tells other holders of the shared pointer that the gun is gone, and the broadcast is skipped
    // if the registry no longer had it.
    for (const MapEntityPtr& old : old_guns) {
        if (server_.entity_registry.remove(old->entity_id)) {
            old->alive = false;
            server_.broadcast_destroy_entity(old->entity_id);
        }
    }
    server_.broadcast_create_entity(*entity);
    log().info("MACHINE GUN id=%d placed by %s at %s yaw=%.2f", entity->entity_id, player.name,
               position_text(at), yaw);
    return true;
}

bool DeployableActionService::place_rocket_turret(Player& player, const DeployPosition& position,
                                                  double yaw) {
    if (!std::isfinite(yaw)) return false;
    const auto checked = check_placement(player, retail::ROCKET_TURRET_TOOL, position,
                                         retail::ROCKET_TURRET_FAR_RADIUS(), 4);
    if (!checked || !server_.rocket_turret_controller) return false;
    // The controller lowers the stock itself, so this snapshot is how the code learns whether a
    // turret was paid for. A stock going from 2 to 1 leads to a commit; 2 staying at 2 does not.
    const int wallet = player.rocket_turret_stock;
    RocketTurretPtr turret;
    try {
        turret = server_.rocket_turret_controller->place(player, checked->position, yaw,
                                                         checked->now, checked->support);
    } catch (...) {
        // If the controller throws after taking stock, the use is still committed before the
        // exception continues, so the spent turret and the recorded use stay in step.
        if (player.rocket_turret_stock < wallet)
            commit_deployable_use(player, retail::ROCKET_TURRET_TOOL, checked->now);
        throw;
    }
    // Comes before the null test on purpose: the commit follows the stock, not the returned
    // pointer.
    if (player.rocket_turret_stock < wallet)
        commit_deployable_use(player, retail::ROCKET_TURRET_TOOL, checked->now);
    if (!turret) return false;
    log().info("ROCKET TURRET id=%d placed by %s at %s", turret->entity_id, player.name,
               position_text(checked->position));
    play_placement_sound(server_, audio::SND_TURRET_PLACE, checked->position);
    return true;
}

// Returns true when the disguise state changed. Switching off needs no permission and costs
// nothing, but it leaves the next-use time alone, so switching back on must still wait out the
// interval.
bool DeployableActionService::set_disguise(Player& player, bool active,
                                           std::optional<std::int64_t> loop_count) {
    if (!active) {
        const bool was = player.disguised;
        player.disguised = false;
        return was;
    }
    // An already disguised player is refused here, before any stock is taken, so a repeated
    // request isn't charged twice.
    if (!deployable_authorized(player, retail::DISGUISE_TOOL) || player.disguised) return false;
    const double now = monotonic_seconds();
    if (now < player._disguise_next_use || player.disguise_stock <= 0) return false;
    --player.disguise_stock;
    player._disguise_next_use = now + retail::DISGUISE_SHOOT_INTERVAL();
    player.disguised = true;
    // Records where the player stood when the disguise began.
    player._disguise_anchor = Vec3{player.x, player.y, player.z};
    // A plausible loop count is kept with a time 1.5 seconds ahead. Otherwise any earlier pair is
    // cleared, so one left from a previous activation can't be applied to this one.
    if (loop_count && action_clock::label_plausible(player, loop_count)) {
        player._disguise_pending_input = std::make_pair(*loop_count, now + 1.5);
    } else {
        player._disguise_pending_input.reset();
    }
    log().info("DISGUISE %s activated (%d remaining)", player.name, player.disguise_stock);
    return true;
}

}  // namespace kelvarn
