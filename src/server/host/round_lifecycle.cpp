/*
 * Chooses where lives start, revives dead players once their delay is over, and strips runtime
 * state when a player leaves or a round restarts. process_respawns finds who is due and passes
 * each to respawn_player, which commits the staged selection before resolve_player_spawn picks a
 * position. That resolver steps down from the mode's or world's proposal to a rescue spawn and
 * then an emergency one. forget_player and reset_round_runtime visit many of the same controllers,
 * the first by player id and the second wholesale, and both announce removed entities so clients
 * drop them as well.
 */
#include "server/host/round_lifecycle.h"

#include <string_view>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/combat_system.h"
#include "server/entities/attachments.h"
#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/entities/device_behaviors.h"
#include "server/entities/machine_gun.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/online/velmora_master.h"
#include "server/players/player.h"
#include "server/players/spawn_selection.h"
#include "server/presentation/hud_packets.h"
#include "server/presentation/kill_feed.h"
#include "server/session/replication_service.h"
#include "server/session/roster_catch_up.h"
#include "server/world/construction_safety.h"
#include "server/world/prefab_actions.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn {
namespace {

Logger logger() {
    return get_logger("server.round_lifecycle");
}

// Where a life starts when there is no world to ask and the player has no playing team.
constexpr SpawnPoint LAST_RESORT_SPAWN{256.0, 256.0, 230.0};

// Kinds that go away when entity->player_id names the departing player. Machine guns are not
// listed because remove_owned_deployables judges them by the owner_id of their behavior.
bool owner_bound_kind(std::string_view kind) {
    return kind == "grave" || kind == "medpack" || kind == "deployable";
}

// Uses find rather than indexing, so an unknown team gets the fixed point above and no new team
// entry is created by the lookup.
SpawnPoint fixed_team_spawn(KelvarnServer& server, int team) {
    auto it = server.teams.find(team);
    if (it == server.teams.end()) return LAST_RESORT_SPAWN;
    return it->second.get_spawn_point();
}

}  // namespace

SpawnPoint resolve_player_spawn(KelvarnServer& server, Player& player) {
    world::WorldManager* world = server.world_manager.get();
    std::optional<SpawnPoint> proposal;
    try {
        if (server.mode) proposal = server.mode->get_spawn_point(player);
        // The mode has first say; the world is asked only when the mode offered nothing.
        if (!proposal && world != nullptr) proposal = world->get_spawn_point(player.team);
    } catch (...) {
        logger().exception(std::current_exception(),
                           "spawn resolver failed for %s; using rescue spawn",
                           text::quoted(player.name));
        proposal.reset();
    }
    // Without a world nothing can vouch for a position, so only the team's own point is used.
    if (world == nullptr) return fixed_team_spawn(server, player.team);

    // Starts false, so a missing proposal takes the same route as an unsafe one: straight to the
    // rescue spawn.
    bool safe = false;
    if (proposal) {
        try {
            safe = world->spawn_position_is_safe(*proposal);
        } catch (...) {
            safe = false;  // a test that cannot answer counts as unsafe
        }
    }
    if (safe) return *proposal;
    try {
        // The rejected proposal is passed along, and it is empty when neither the mode nor the
        // world produced one.
        return spawn_selection::rescue_spawn(server, player, proposal);
    } catch (...) {
        logger().exception(std::current_exception(), "rescue spawn failed; using emergency spawn");
    }
    return spawn_selection::emergency_spawn(server, player.team);
}

asio::awaitable<void> RoundLifecycle::process_respawns() {
    if (server_.players.empty()) co_return;
    const double now = wall_clock_seconds();
    // Walks a snapshot because respawning runs mode hooks and spawn code while the loop is under
    // way.
    for (const PlayerPtr& player : server_.players.snapshot()) {
        if (!player) continue;
        // A death_time of zero or less means no death is waiting; respawn_player sets it back to
        // 0.0 after a successful spawn.
        if (player->alive || player->spawned || player->death_time <= 0.0) continue;
        if (!server_.teams.contains(player->team)) continue;  // spectators and neutrals
        double delay = server_.config.respawn_time;
        if (server_.mode) {
            const std::optional<bool> allowed = server_.mode->can_player_respawn(*player);
            // Only an explicit false holds the player back. An empty answer means the mode has no
            // opinion, and the respawn goes on as with true.
            if (allowed.has_value() && !*allowed) continue;
            if (const auto custom = server_.mode->respawn_time_for(*player)) delay = *custom;
        }
        // With a delay of 5 and a death at 100.0, a pass at 104.9 skips the player and one at
        // 105.0 respawns him.
        if (now - player->death_time < delay) continue;
        player->_grave_entity_id.reset();
        try {
            respawn_player(player);
        } catch (...) {
            logger().exception(std::current_exception(),
                               "respawn failed for %s; retrying after the respawn delay",
                               text::quoted(player->name));
            // Restarts the whole delay, so a spawn that fails at 105.0 with a delay of 5 is tried
            // again from 110.0 and not on every pass. A player who was already alive when the
            // error came is left as he is.
            if (!player->alive) player->death_time = now;
        }
    }
}

void RoundLifecycle::respawn_player(const std::shared_ptr<Player>& player) {
    if (!player) return;
    Player& p = *player;
    // Must come first: the mode's preparation hook and the spawn position should both see the
    // class and loadout this life will use.
    p.apply_pending_selection();
    if (server_.mode) server_.mode->prepare_player_spawn(p);
    const SpawnPoint position = resolve_player_spawn(server_, p);
    if (server_.mode) {
        if (const auto facing = server_.mode->get_spawn_orientation(p)) {
            p.set_orientation_vector((*facing)[0], (*facing)[1], (*facing)[2]);
        }
    }
    p.spawn(position[0], position[1], position[2]);
    p.death_time = 0.0;
    broadcast_create_player(server_, p, position);
    p.restock_ammo(0);
    // Queued last, after the create broadcast and the restock, and it carries the shared pointer
    // rather than an id.
    if (server_.mode) server_.queue_mode_event(ModeEvent::player_spawn(player));
}

void RoundLifecycle::forget_player(const std::shared_ptr<Player>& player) {
    if (!player) return;
    // Before the id is freed: the queued callbacks hold this player, and a new owner of the id
    // could not be told from it later.
    if (server_.world_mutations) server_.world_mutations->cancel_owner(player->id);
    if (server_.prefab_actions) server_.prefab_actions->cancel_owner(player->id);
    // A grenade must not ride, nor a projectile be credited to, the next owner of this id.
    attachments::forget_player(server_, *player);
    // The engine hands back what it removed. A destroy goes out only for a projectile that had an
    // entity id and was still registered, so none is announced twice.
    for (const auto& projectile : server_.projectile_engine.remove_by_thrower(player->id)) {
        if (projectile->entity_id && server_.entity_registry.remove(*projectile->entity_id))
            server_.broadcast_destroy_entity(*projectile->entity_id);
    }
    if (server_.fire_controller) server_.fire_controller->forget_player(player->id);
    if (server_.goo_controller) server_.goo_controller->forget_player(player->id);
    if (server_.combat) server_.combat->forget_player(player->id);
    if (server_.corpse_lifecycle) server_.corpse_lifecycle->forget_player(player->id);
    if (VoteManager* votes = server_.vote_manager.get()) votes->forget_player(player->id);
    if (server_.replication) server_.replication->forget_player(player->id);
    kill_feed::forget_player(server_, *player);
    remove_owned_deployables(*player);
}

void RoundLifecycle::remove_owned_deployables(Player& player) {
    if (server_.rocket_turret_controller)
        server_.rocket_turret_controller->remove_by_owner(player.id);
    EntityRegistry& registry = server_.entity_registry;
    // Entries are removed from the registry inside this loop, which therefore relies on all()
    // giving a list that removal does not disturb.
    for (const MapEntityPtr& entity : registry.all()) {
        if (!entity || !entity->alive) continue;
        MachineGunBehavior* gun = machine_gun_of(*entity);
        if (gun != nullptr) {
            // Owner and carrier can differ. If player 3 carries a gun owned by player 7, the
            // departure of 3 only unmounts it and the gun stays; the departure of 7 unmounts it
            // from 3 and then removes it.
            const bool carried_by_player = gun->carrier_id == player.id;
            if (gun->owner_id != player.id) {
                if (carried_by_player) gun->unmount(*entity, server_);
                continue;
            }
            if (gun->carrier_id) gun->unmount(*entity, server_);
        } else if (entity->player_id != player.id || !owner_bound_kind(entity->kind)) {
            continue;
        }
        // Reported while the behavior is still at hand, since the team is read from it.
        if (const auto* station = dynamic_cast<const RadarStationBehavior*>(entity->behavior.get()))
            server_._radar_station_removed(station->team);
        entity->alive = false;
        if (registry.remove(entity->entity_id)) server_.broadcast_destroy_entity(entity->entity_id);
    }
    // These ids could otherwise still point at entities that have just been removed.
    player.mounted_entity_id.reset();
    player._c4_entity_ids.clear();
    player._radar_entity_id.reset();
}

void RoundLifecycle::reset_round_runtime() {
    if (server_.velmora_master) server_.velmora_master->begin_round();
    // Pending world and prefab work is cancelled before anything is cleared, so work queued in the
    // old round does not land in the new one.
    if (server_.world_mutations) server_.world_mutations->cancel_all();
    if (server_.prefab_actions) server_.prefab_actions->cancel_all();
    hud::clear_all_billboards(server_);
    if (server_.construction) server_.construction->clear();
    server_.projectile_engine.clear();
    // The registry is emptied wholesale below, without the per-station call that
    // remove_owned_deployables makes, so the counts are zeroed here.
    server_._radar_station_counts[retail::TEAM1] = 0;
    server_._radar_station_counts[retail::TEAM2] = 0;
    EntityRegistry& registry = server_.entity_registry;
    // Has to run before registry.clear(), which discards the ids to announce. Entities that are
    // not wire-visible get no destroy message.
    if (server_.config.entities_wire_ready) {
        for (const MapEntityPtr& entity : registry.all()) {
            if (entity && entity->wire_visible) server_.broadcast_destroy_entity(entity->entity_id);
        }
    }
    registry.clear();
    server_.rocket_turrets.clear();
    if (server_.fire_controller) server_.fire_controller->clear();
    if (server_.goo_controller) server_.goo_controller->clear();
    if (server_.corpse_lifecycle) server_.corpse_lifecycle->clear(true);
    kill_feed::reset_all(server_);
    // Players stay in the roster. Only the streak and the references to cleared entities are reset
    // here; life state and death_time are not touched.
    for (const PlayerPtr& player : server_.players) {
        if (!player) continue;
        player->kill_streak = 0;
        player->mounted_entity_id.reset();
        player->_c4_entity_ids.clear();
        player->_radar_entity_id.reset();
    }
}

}  // namespace kelvarn
