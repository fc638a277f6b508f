/*
 * Moves players between sides, settles who is credited for a life cut short by a move, relays
 * block colours at a limited rate and admits spectators to the running game. A team change passes
 * all its refusals before it alters anything, then ends the life, swaps the team records and
 * queues an event for the mode. The cooldown and the colour throttle share one slot per player.
 * Delayed work runs in spawned tasks that hold players and connections weakly and check them again
 * on waking.
 */
#include "server/handlers/team_change.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/data/weapons.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/player_side_table.h"
#include "server/host/kelvarn_server.h"
#include "server/host/round_lifecycle.h"
#include "server/host/team.h"
#include "server/players/player.h"
#include "server/players/player_log_source.h"
#include "server/presentation/announcements.h"
#include "server/session/connection.h"
#include "server/session/join_greeting.h"
#include "server/session/roster_catch_up.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.team_change");
    return logger;
}

// The team-move and colour-relay stamps and the pending trailing relay belong on the player
// record and would go with it (requested as Player fields); until then they live in this
// bounded table. The timer itself is owned by its relay task; the slot only watches it.
struct TeamSlot {
    std::optional<double> last_team_change_at;  // monotonic
    std::optional<double> color_relay_at;       // monotonic
    // While this has not expired a trailing relay is still waiting, and relay_color_change starts
    // no second one.
    std::weak_ptr<asio::steady_timer> color_flush;
};

// Null when the table cannot hold the player; callers then skip the cooldown and the colour
// throttle instead of refusing.
TeamSlot* team_slot(const PlayerPtr& player) {
    thread_local PlayerSideTable<TeamSlot> table;
    return table.of(player);
}

// Whether `player` is still the roster's player under its id.
bool owns_slot(const KelvarnServer& server, const Player& player) {
    // Compares objects, not ids: after an id is reused, a task still holding the departed player
    // must not act for the new one.
    return server.players.get(player.id).get() == &player;
}

// The CreatePlayer of the player's current life at its current position.
packets::CreatePlayer create_player_packet(const Player& player) {
    packets::CreatePlayer create;
    create.player_id = player.id;
    create.demo_player = 0;
    create.class_id = player.class_id;
    create.team = internal_team_to_wire(player.team);
    create.dead = 0;
    create.local_language = player.local_language.value_or(0);
    create.x = static_cast<float>(player.x);
    create.y = static_cast<float>(player.y);
    create.z = static_cast<float>(player.z);
    create.ori_x = static_cast<float>(player.o_x);
    create.ori_y = static_cast<float>(player.o_y);
    create.ori_z = static_cast<float>(player.o_z);
    create.name = player.name;
    create.loadout = player.loadout;
    create.prefabs = player.prefabs;
    return create;
}

// Announces the player's current life to every in-game client and records that each of them
// now knows this life (and no longer an earlier death or corpse of it).
void announce_life(KelvarnServer& server, const Player& player) {
    const packets::Bytes bytes = create_player_packet(player).generate();
    server.broadcast(bytes);
    const PlayerLifeToken life{player.roster_identity, player.replication_generation};
    for (const auto& connection : server.connections.snapshot()) {
        if (!connection || !connection->in_game) continue;
        // The chat relay skips readers that have no entry here for the sender, so without this a
        // new spectator's lines would not reach them.
        connection->known_player_lives[player.id] = life;
        connection->known_player_deaths.erase(player.id);
        connection->known_corpse_cleanups.erase(player.id);
    }
}

// Whether the join balance would send the mover elsewhere: the requested side already leads the
// other (the mover not counted) by the balance threshold.
bool _switch_unbalances_teams(KelvarnServer& server, const Player& player, int new_team) {
    if (!weapons::is_playable_team(new_team)) return false;
    // A mode that assigns teams itself is never balanced.
    if (server.mode && server.mode->prepare_join_team(new_team)) return false;
    if (!server.config.auto_balance) return false;
    if (player.connection == nullptr) return false;
    std::int64_t team1 = 0;
    std::int64_t team2 = 0;
    for (const PlayerPtr& other : server.players) {
        if (!other || other.get() == &player) continue;
        if (other->team == retail::TEAM1) ++team1;
        if (other->team == retail::TEAM2) ++team2;
    }
    // The floor of 1 matters: a configured 0 would refuse a move even between equal sides, since 0
    // >= 0.
    const std::int64_t threshold = std::max<std::int64_t>(1, server.config.balance_threshold);
    const std::int64_t mine = new_team == retail::TEAM1 ? team1 : team2;
    const std::int64_t theirs = new_team == retail::TEAM1 ? team2 : team1;
    // With a threshold of 2, joining a side of 5 against 3 is refused (5 - 3 = 2), while 4 against
    // 3 passes. The mover is in neither count.
    return mine - theirs >= threshold;
}

void cancel_trailing_relay(TeamSlot& slot) {
    // Cancelling completes the wait with an error, on which flush_color returns without sending.
    if (const auto timer = slot.color_flush.lock()) timer->cancel();
    slot.color_flush.reset();
}

// The task's `timer` parameter is the owning reference, so the slot's weak pointer expires at the
// latest when this coroutine ends. The player is held weakly, so a pending relay does not keep a
// departed player alive.
asio::awaitable<void> flush_color(KelvarnServer& server, std::weak_ptr<Player> who,
                                  std::shared_ptr<asio::steady_timer> timer) {
    std::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    // Overtaken by a direct relay, or the server stops.
    if (error) co_return;
    const PlayerPtr player = who.lock();
    if (!player) co_return;
    // Cleared before the checks below, so a relay they drop does not leave the slot looking busy.
    if (TeamSlot* slot = team_slot(player)) slot->color_flush.reset();
    if (!owns_slot(server, *player) || !player->alive || !player->spawned) co_return;
    _relay_color(server, player);
}

}  // namespace

double transition_death_credit_window_seconds() {
    return retail::PLAYER_INTERACTION_EXPIRY_SECONDS();
}

// The pointer aims into the thread's slot table, where another player claiming the id resets the
// value, so use it at once and do not keep it.
std::optional<double>* last_team_change_at(const PlayerPtr& player) {
    TeamSlot* slot = team_slot(player);
    return slot ? &slot->last_team_change_at : nullptr;
}

// Answers true only when the move took place. `force` skips the cooldown and the balance test, but
// not the spectator rule, the same-team test or the mode's veto. `explain` adds a plain chat line
// to the same-team and cooldown refusals.
bool change_team(KelvarnServer& server, const PlayerPtr& player, int new_team, bool explain,
                 bool force) {
    if (!player) return false;
    Player& p = *player;
    if (new_team == retail::TEAM_SPECTATOR &&
        !server.config.game_rules.enabled("RULE_ENABLE_SPECTATORS")) {
        _tell_player_localised(p, "TEAM_SWITCH_NOT_ALLOWED");
        return false;
    }
    if (new_team == p.team) {
        if (explain) _tell_player(p, "You're already on that team!");
        return false;
    }
    if (server.mode) {
        const std::optional<bool> allowed = server.mode->allows_team_change(p, new_team);
        // Only an explicit false refuses; an empty answer means the mode has no objection.
        if (allowed.has_value() && !*allowed) {
            log().debug("Ignoring mode-locked team change from %s", p.name);
            _tell_player_localised(
                p, team_join_locked(server, new_team) ? "TEAM_LOCKED" : "TEAM_SWITCH_NOT_ALLOWED");
            return false;
        }
    }

    const double now = monotonic_seconds();
    TeamSlot* slot = team_slot(player);
    // A player leaving the spectators is exempt, so someone who has just stepped out to watch can
    // join a side again without waiting.
    if (!force && p.team != retail::TEAM_SPECTATOR && slot && slot->last_team_change_at) {
        const double waited = now - *slot->last_team_change_at;
        if (waited < TEAM_CHANGE_COOLDOWN_SECONDS) {
            _tell_player_localised(p, "TEAM_SWITCH_WAIT");
            if (explain) {
                const double left = TEAM_CHANGE_COOLDOWN_SECONDS - waited;
                // Rounds up to whole seconds: 2.3 left gives floor(3.299) = 3, and exactly 2.0
                // gives floor(2.999) = 2. The lower bound of 1 covers a remainder under a
                // millisecond, which would otherwise read as 0.
                const int remaining = std::max(1, static_cast<int>(std::floor(left + 0.999)));
                _tell_player(
                    p, "You can change team again in " + std::to_string(remaining) + " second(s).");
            }
            return false;
        }
    }
    if (!force && _switch_unbalances_teams(server, p, new_team)) {
        log_limited(log(), LogLevel::INFO, log_source_of(p), "auto-balance", CLIENT_LOG_LIMIT,
                    "Auto-balance: refused %s switching to team %s", p.name, new_team);
        _tell_player_localised(p, "TEAM_FULL");
        return false;
    }

    // Stamped after the last refusal, so a rejected request does not restart the wait. Forced
    // moves are stamped too.
    if (slot) slot->last_team_change_at = now;
    const int old_team = p.team;
    server.round_lifecycle.remove_owned_deployables(p);
    // A recent enemy attacker keeps the kill it earned before the player left its side.
    if (p.alive && recent_enemy_attacker(server, p, now)) {
        end_life_for_transition(server, p, retail::TEAM_CHANGE_KILL);
    }
    if (Team* record = server.team(old_team)) record->remove_player(&p);
    p.team = new_team;
    if (Team* record = server.team(new_team)) record->add_player(&p);
    // Reached with a living player when no attacker was credited above; the death then has no
    // killer.
    if (p.alive) p.die(nullptr, retail::TEAM_CHANGE_KILL);

    if (new_team == retail::TEAM_SPECTATOR) {
        p.death_time = 0.0;
        // Follows the assignment of p.team, since the CreatePlayer packet carries the team.
        announce_life(server, p);
    } else if (old_team == retail::TEAM_SPECTATOR) {
        // The respawn wait starts now.
        p.death_time = wall_clock_seconds();
    }
    server.queue_mode_event(ModeEvent::player_team_change(player, old_team, new_team));
    return true;
}

// Ends a living player's life and returns the attacker credited with it. Null covers both a player
// already dead and a death without credit, so it does not tell whether a life ended here.
// `kill_type` reaches die() only in the uncredited case; a credited death counts as a weapon kill.
PlayerPtr end_life_for_transition(KelvarnServer& server, Player& player, int kill_type) {
    if (!player.alive) return nullptr;
    PlayerPtr attacker = recent_enemy_attacker(server, player);
    if (!attacker) {
        player.die(nullptr, kill_type);
        return nullptr;
    }
    // Reported before die(), so the health recorded is what the player had left.
    report_client_check(server, &player, "transition_death_credited",
                        {{"kill_type", std::to_string(kill_type)},
                         {"attacker", std::to_string(attacker->id)},
                         {"health", std::to_string(player.health)}});
    player.die(attacker.get(), retail::WEAPON_KILL);
    return attacker;
}

// Finds the enemy whose hit is recent enough to earn the kill, or null. The source is judged by
// its current team, so an attacker that has since become a spectator or joined the player's side
// gets nothing.
PlayerPtr recent_enemy_attacker(KelvarnServer& server, const Player& player,
                                std::optional<double> now) {
    if (!player.alive) return nullptr;
    const double hit_at = player._last_combat_damage_at;
    // Written as a negation so that a NaN time is rejected along with zero and negative ones.
    if (!(hit_at > 0.0)) return nullptr;
    // Damage before this life's spawn belongs to an earlier life.
    if (std::isfinite(player.spawned_at) && hit_at < player.spawned_at) return nullptr;
    if (now.value_or(monotonic_seconds()) - hit_at > transition_death_credit_window_seconds()) {
        return nullptr;
    }
    const int source_id = player._last_damage_source_id;
    if (source_id < 0 || source_id == player.id) return nullptr;
    PlayerPtr source = server.players.get(source_id);
    if (!source || source.get() == &player) return nullptr;
    if (!weapons::is_playable_team(source->team) || source->team == player.team) return nullptr;
    return source;
}

// Asks the mode to fill a throwaway StateData and reads the lock flag from it. A mode that throws
// while filling it counts as not locked; in change_team this only selects which refusal text is
// shown.
bool team_join_locked(KelvarnServer& server, int team) {
    if (!weapons::is_playable_team(team) || !server.mode) return false;
    try {
        packets::StateData probe;
        server.mode->configure_state_data(probe);
        return team == retail::TEAM1 ? probe.team1_locked : probe.team2_locked;
    } catch (const std::exception&) {
        return false;
    }
}

void _relay_color(KelvarnServer& server, const PlayerPtr& player) {
    if (!player) return;
    // Direct and trailing relays both pass through here, so the interval is counted from whichever
    // was sent last.
    if (TeamSlot* slot = team_slot(player)) slot->color_relay_at = monotonic_seconds();
    packets::SetColor packet;
    packet.player_id = player->id;
    // Keeps the low 24 bits: 0xFF112233 goes out as 0x112233.
    packet.value = player->block_color & 0xFFFFFFu;
    server.broadcast(packet.generate(), player.get());
}

// The first change goes out at once; later ones inside the interval share a single delayed relay.
// If one arrives a quarter of the way through, it waits the other three quarters, and changes at
// half and at nine tenths add nothing, because the colour is read when the relay is sent.
void relay_color_change(KelvarnServer& server, const PlayerPtr& player) {
    if (!player) return;
    TeamSlot* slot = team_slot(player);
    const double now = monotonic_seconds();
    if (slot == nullptr || !slot->color_relay_at ||
        now - *slot->color_relay_at >= SET_COLOR_RELAY_INTERVAL_SECONDS) {
        // A timer that is due but has not yet run would otherwise send the same colour a second
        // time.
        if (slot) cancel_trailing_relay(*slot);
        _relay_color(server, player);
        return;
    }
    // The pending relay will publish the newest colour.
    if (!slot->color_flush.expired()) return;
    if (server._stopping) return;
    const double wait = SET_COLOR_RELAY_INTERVAL_SECONDS - (now - *slot->color_relay_at);
    auto timer = std::make_shared<asio::steady_timer>(server.executor);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, wait))));
    // Must be stored before the std::move below, which leaves `timer` null and the task as its
    // owner.
    slot->color_flush = timer;
    server._connection_tasks.spawn("Kelvarn-color-relay",
                                   flush_color(server, player, std::move(timer)));
}

void _tell_player(Player& player, std::string_view message) {
    try {
        packets::ChatMessage chat;
        chat.player_id = SYSTEM_SENDER_ID;
        chat.chat_type = packets::CHAT_SYSTEM;
        chat.value = std::string(message);
        player.send(chat.generate(), true);
    } catch (const std::exception&) {
        log().debug("team notice to %s failed", player.name);
    }
}

void _tell_player_localised(Player& player, std::string_view string_id) {
    try {
        player.send(announcements::build_localised_overlay(string_id), true);
    } catch (const std::exception&) {
        log().debug("team notice %s to %s failed", string_id, player.name);
    }
}

namespace {

constexpr double SPECTATOR_REVEAL_RETRY_SECONDS = 0.05;
// Starting from attempt 0, 2000 retries 0.05 s apart give up after at least 100 seconds of
// waiting.
constexpr int SPECTATOR_REVEAL_ATTEMPTS = 2000;

// The connection may leave while the retry waits; it is looked up again by identity.
asio::awaitable<void> retry_spectator_admission(KelvarnServer& server,
                                                std::weak_ptr<Connection> weak, int attempt) {
    asio::steady_timer timer(server.executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(SPECTATOR_REVEAL_RETRY_SECONDS)));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (ignored || server._stopping) co_return;
    const std::shared_ptr<Connection> connection = weak.lock();
    if (!connection) co_return;
    // The local shared_ptr keeps the connection alive for this call, which takes a bare pointer.
    admit_spectator(server, connection.get(), attempt);
}

}  // namespace

// True means the connection is in the game now; false may still leave a retry scheduled. Calling
// it again for an admitted connection returns true without a second greeting.
bool admit_spectator(KelvarnServer& server, Connection* connection, int attempt) {
    if (connection == nullptr) return false;
    if (connection->in_game) return true;
    const PlayerPtr& player = connection->player;
    // Tested on each attempt, because during a wait the player may have picked a side or lost its
    // id to another player.
    if (!player || player->team != retail::TEAM_SPECTATOR || !owns_slot(server, *player)) {
        return false;
    }
    bool revealed = false;
    try {
        // A false result means not yet and leads to a retry, whereas an exception ends the
        // admission for good.
        revealed = reveal_world_to(server, *connection);
    } catch (const std::exception& error) {
        log().warning("spectator reveal_world_to failed: %s", error.what());
        return false;
    }
    if (!revealed) {
        if (attempt < SPECTATOR_REVEAL_ATTEMPTS) {
            // Finds the shared_ptr that owns this bare pointer, so that the retry can watch it
            // weakly. A connection no longer in the list gets no retry.
            for (const auto& entry : server.connections) {
                if (entry.get() != connection) continue;
                server._connection_tasks.spawn(
                    "spectator admission",
                    retry_spectator_admission(server, std::weak_ptr<Connection>(entry),
                                              attempt + 1));
                break;
            }
        }
        return false;
    }
    // Set only after the reveal succeeds, since announce_life and the chat relay pass over
    // connections that are not in the game. A failed greeting below does not take it back.
    connection->in_game = true;
    server._prune_map_mutations();
    try {
        send_join_greeting(*connection);
    } catch (const std::exception&) {
        log().debug("spectator join greeting failed");
    }
    return true;
}

}  // namespace kelvarn
