// The Zombie mode's answers about one player: sides and classes of joiners and bots, team and
// class permissions, respawns, spawn sites and the patient zero's short protection, same-side
// damage, the client setup and the reveal to a late client. Sides are infection state, so the
// team menu never moves a playing player.

#include <algorithm>
#include <vector>

#include "modes/zombie_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_constants.h"

namespace kelvarn {

// --- joins and bots ---------------------------------------------------------------------------

std::optional<int> ZombieMode::prepare_join_team(int) {
    return phase == ZombiePhase::ACTIVE ? ZOMBIE_TEAM : SURVIVOR_TEAM;
}

std::optional<ClassSelection> ZombieMode::prepare_join_selection(int team,
                                                                 const ClassSelection& selection) {
    if (team == ZOMBIE_TEAM) return zombie_selection();
    const int class_id =
        is_survivor_class(selection.class_id()) ? selection.class_id() : retail::CLASS_SOLDIER;
    return normalize_class_selection(class_id, selection.loadout(), selection.prefabs(),
                                     selection.ugc_tools());
}

std::optional<ClassSelection> ZombieMode::prepare_bot_selection(int team,
                                                                const ClassSelection& selection,
                                                                int) {
    // Bots only ever play the base zombie class.
    if (team == ZOMBIE_TEAM) return zombie_selection();
    if (is_survivor_class(selection.class_id())) return selection;
    return normalize_class_selection(retail::CLASS_SOLDIER);
}

asio::awaitable<void> ZombieMode::on_player_join(PlayerPtr player) {
    if (!player || !_playing(*player)) co_return;
    int target = phase == ZombiePhase::ACTIVE ? ZOMBIE_TEAM : SURVIVOR_TEAM;
    if (phase == ZombiePhase::ACTIVE && player->team == SURVIVOR_TEAM) target = SURVIVOR_TEAM;
    if (player->team != target && player->alive) player->die(nullptr, retail::TEAM_CHANGE_KILL);
    if (target == ZOMBIE_TEAM) {
        _assign_zombie(*player);
    } else {
        _assign_survivor(*player);
        _arm_countdown_if_ready(wall_clock_seconds());
    }
}

asio::awaitable<void> ZombieMode::on_player_team_change(PlayerPtr player, int, int new_team) {
    // A later move overtook this event, or the id belongs to somebody else now.
    if (!player || !_owns_slot(player.get()) || player->team != new_team) co_return;
    if (new_team == ZOMBIE_TEAM) {
        _assign_zombie(*player);
    } else if (new_team == SURVIVOR_TEAM) {
        _assign_survivor(*player);
        _arm_countdown_if_ready(wall_clock_seconds());
    }
}

// --- permissions ------------------------------------------------------------------------------

std::optional<bool> ZombieMode::allows_team_change(Player& player, int new_team) {
    // Only a spectator may enter, and only on the side a fresh join would get now.
    if (player.team != retail::TEAM_SPECTATOR) return false;
    return new_team == prepare_join_team(new_team);
}

std::optional<bool> ZombieMode::allows_class_selection(Player& player,
                                                       const ClassSelection& selection) {
    const bool allowed = player.team == ZOMBIE_TEAM ? selection.class_id() == ZOMBIE_CLASS
                                                    : is_survivor_class(selection.class_id());
    if (!allowed) return false;
    // During the outbreak a survivor keeps its class; its loadout may still change.
    if (phase == ZombiePhase::ACTIVE && player.team == SURVIVOR_TEAM)
        return selection.class_id() == player.class_id;
    return true;
}

bool ZombieMode::owns_class_policy() const {
    return true;
}

// --- lives ------------------------------------------------------------------------------------

std::optional<bool> ZombieMode::can_player_respawn(Player&) {
    return !ended;
}

std::optional<double> ZombieMode::respawn_time_for(Player&) {
    return phase == ZombiePhase::ACTIVE ? zombie_respawn_time : server.config.respawn_time;
}

std::optional<SpawnPosition> ZombieMode::get_spawn_point(Player& player) {
    // A newly infected player rises where it fell or stood, for that one life.
    if (auto it = _infection_spawn_by_player.find(player.id);
        it != _infection_spawn_by_player.end()) {
        const SpawnPosition site = it->second;
        _infection_spawn_by_player.erase(it);
        return site;
    }
    return BaseMode::get_spawn_point(player);
}

asio::awaitable<void> ZombieMode::on_player_spawn(PlayerPtr player) {
    co_await BaseMode::on_player_spawn(player);
    if (!player) co_return;
    const auto it = _patient_zero_protection_pending.find(player->id);
    if (it == _patient_zero_protection_pending.end()) co_return;
    const PlayerPtr entry = std::move(it->second);
    _patient_zero_protection_pending.erase(it);
    if (entry == player && player->team == ZOMBIE_TEAM)
        limit_spawn_protection(*player, retail::FIRST_ZOMBIE_SPAWN_PROTECTION_TIME());
}

void ZombieMode::limit_spawn_protection(Player& player, double window) {
    player.spawn_protection_cap = std::max(0.0, window);
}

std::optional<double> ZombieMode::modify_incoming_damage(Player& victim, double amount,
                                                         Player* source, int) {
    // Same-side damage is off whatever the server's friendly-fire setting.
    if (source != nullptr && source != &victim && source->team == victim.team) return 0.0;
    return amount;
}

// --- client setup -----------------------------------------------------------------------------

void ZombieMode::configure_state_data(packets::StateData& packet) {
    const bool active = phase == ZombiePhase::ACTIVE;
    packet.team1_name = "ZOMBIE_TEAM";
    packet.team2_name = "SURVIVOR_TEAM";
    packet.team1_classes = {ZOMBIE_CLASS};
    packet.team2_classes.assign(SURVIVOR_CLASSES.begin(), SURVIVOR_CLASSES.end());
    packet.team1_locked = !active;
    packet.team2_locked = active;
    packet.team1_can_see_team2 = true;
    packet.team2_can_see_team1 = false;
    packet.lock_team_swap = true;
    packet.team1_locked_class = true;
    packet.team2_locked_class = active;
    packet.team1_show_score = false;
    packet.team2_show_score = false;
    packet.team1_show_max_score = false;
    packet.team2_show_max_score = false;
    packet.team_headcount_type = retail::TEAM_PLAYERS_COUNT_VALUE;
}

void ZombieMode::configure_initial_info(packets::InitialInfo& packet) {
    packet.friendly_fire = 0;
    packet.exposed_teams_always_on_minimap = 1;
}

void ZombieMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    send_start_cue_to(connection);
    if (last_survivor_id && server.players.get(*last_survivor_id))
        _send_marker(*last_survivor_id, true, &connection);
}

// --- escape watch and bot retirement ----------------------------------------------------------

bool ZombieMode::escape_watch_objective_player(const Player& player) const {
    return phase == ZombiePhase::ACTIVE && player.team == SURVIVOR_TEAM;
}

bool ZombieMode::bot_retire_safe(const Player& player) const {
    if (ended || phase != ZombiePhase::ACTIVE) return true;
    // Retiring the last survivor or the only zombie would decide the round.
    if (player.team == SURVIVOR_TEAM) return !_survivors(&player).empty();
    if (player.team == ZOMBIE_TEAM) return !_zombies(&player).empty();
    return true;
}

int ZombieMode::bot_retire_rank(const Player& player) const {
    return player.team == ZOMBIE_TEAM ? 0 : 1;
}

}  // namespace kelvarn
