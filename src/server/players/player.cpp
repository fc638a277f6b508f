#include "server/players/player.h"

#include <algorithm>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/action_clock.h"
#include "server/data/weapons.h"
#include "server/entities/attachments.h"
#include "server/entities/deployable_stock.h"
#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/session/player_names.h"
#include "server/session/replication_service.h"

namespace kelvarn {
namespace {

Logger logger() {
    return get_logger("server.player");
}

bool is_hitscan_weapon(int tool) {
    const auto& rows = weapons::WEAPON_PROFILES();
    return std::any_of(rows.begin(), rows.end(),
                       [tool](const weapons::WeaponProfile& row) { return row.tool_id == tool; });
}

int spawn_weapon(int weapon) {
    return is_hitscan_weapon(weapon) ? weapon : weapons::DEFAULT_WEAPON_TOOL;
}

}  // namespace

bool Player::is_transition_kill(int kill_type) {
    return std::find(TRANSITION_KILL_TYPES.begin(), TRANSITION_KILL_TYPES.end(), kill_type) !=
           TRANSITION_KILL_TYPES.end();
}

Player::Player(int id_, std::string name_, int team_, int weapon_, Connection* connection_)
    : PlayerArmoury(spawn_weapon(weapon_)),
      id(id_),
      team(team_),
      connection(connection_),
      name(std::move(name_)) {
    health = weapons::MAX_HEALTH();
    max_health = health;
    _reset_equipment();
    reset_deployable_inventory(*this);
    // The constructor's wallet is the class start unscaled; the wallet rule applies per life.
    blocks = movement_profile.starting_blocks;
    if (_ensure_world_object() != nullptr) _sync_cached_vectors();
}

KelvarnServer* Player::get_server() const {
    return connection == nullptr ? nullptr : &connection->server();
}

void Player::send(std::span<const std::uint8_t> data, bool reliable) {
    if (connection != nullptr) connection->send(data, reliable);
}

void Player::disconnect(std::uint32_t reason) {
    if (connection != nullptr) connection->disconnect(reason);
}

std::string Player::debug_text() const {
    return "Player(id=" + std::to_string(id) + ", name='" + name +
           "', team=" + std::to_string(team) + ")";
}

const std::string& Player::name_skeleton() const {
    if (!_name_skeleton || _name_skeleton->first != name)
        _name_skeleton.emplace(name, player_names::name_skeleton(name));
    return _name_skeleton->second;
}

void Player::spawn(double x_, double y_, double z_) {
    reset_block_color_for_spawn();

    // A new life starts without the last life's owner-row state, and the last life's body
    // leaves the clients before the new one is announced.
    if (KelvarnServer* server = get_server(); server != nullptr) {
        // A grenade stuck to the last life stays where that body was; its shield anchor goes.
        attachments::forget_player(*server, *this);
        if (server->replication) server->replication->forget_player(id);
        if (server->corpse_lifecycle) server->corpse_lifecycle->before_player_spawn(*this);
    }
    ++replication_generation;
    last_kill_action_data.reset();
    _teabagged_deaths.clear();
    damage_contributions.clear();

    max_health = weapons::MAX_HEALTH();
    health = max_health;
    spawned_at = monotonic_seconds();
    spawn_protection_cancelled = false;
    spawn_protection_cap.reset();
    alive = true;
    spawned = true;

    _reset_input_for_spawn({x_, y_, z_});
    if (is_bot) input.can_display_weapon = true;
    _tool_before_mg.reset();

    blocks = _block_wallet_start();
    grenades = GRENADE_STOCK;
    reset_weapon_ammo();
    rocket_turret_stock = ROCKET_TURRET_INITIAL_STOCK;
    _reset_equipment();
    reset_deployable_inventory(*this);

    on_fire = false;
    touching_goo = false;
    pickup_id.reset();
    pickup_burdensome = false;
    pickup_state.reset();

    last_shot_time = 0.0;
    next_shot_time = 0.0;
    action_clock::reset(*this);
    reload_end_time = 0.0;
    reloading = false;

    tool = weapon;
    tool_is_raw = true;

    // Flight equipment from the committed loadout, movement bookkeeping, the body at rest at the
    // spawn point and a fresh mover; last, so the mover takes the new tool and idle input.
    _reset_body_for_spawn(x_, y_, z_);

    logger().debug("Player %s spawned at (%.1f, %.1f, %.1f)", name, x_, y_, z_);
}

}  // namespace kelvarn
