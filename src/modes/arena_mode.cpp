/*
 * Runs a match as a series of elimination rounds on top of the base mode's clock and scoring.
 * on_tick drives the state: waiting for fighters, countdown, live round, then a pause until
 * next_round_at, after which _start_new_round begins again. _begin_round fills alive_players, and
 * deaths and leaves take fighters out of it. An empty side or the round clock leads to _end_round,
 * which counts the win and either schedules the next round or ends the match. The hooks for
 * respawns, damage and bot retirement answer from round_started and round_ended.
 */
#include "modes/arena_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "modes/mode_settings.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/scoreboard.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

constexpr std::string_view MODE_CODE = "arena";
constexpr double MAX_ANNOUNCED_RESPAWN = 255.0;

Logger log() {
    return get_logger("server.modes.arena_mode");
}

}  // namespace

ArenaMode::ArenaMode(KelvarnServer& server_) : BaseMode(server_) {
    name = "Arena";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    auto wins = mode_settings::strict_integer(config, MODE_CODE, "rounds_to_win");
    // An absent rounds_to_win falls back to score_limit, then to the default of 5. The minimum of
    // 1 matters because a target of 0 would be met in _end_round by a team without a win.
    if (!wins) wins = mode_settings::strict_integer(config, MODE_CODE, "score_limit");
    rounds_to_win = std::max<std::int64_t>(1, wins.value_or(DEFAULT_ROUNDS_TO_WIN));
    round_time_limit =
        std::max(1.0, mode_settings::strict_real(config, MODE_CODE, "round_time_limit")
                          .value_or(DEFAULT_ROUND_TIME_LIMIT));
    // Zero is allowed here and is the default: the base clock acts only on a time_limit above 0,
    // so without this setting the match has no time limit.
    time_limit =
        std::max(0.0, mode_settings::strict_real(config, MODE_CODE, "time_limit").value_or(0.0));
    score_limit = rounds_to_win;
    round_wins = {{retail::TEAM1, 0}, {retail::TEAM2, 0}};
}

asio::awaitable<void> ArenaMode::on_mode_start() {
    co_await BaseMode::on_mode_start();
    // _restart_round starts the same object again, so the counters of the last match must be
    // cleared here. _start_new_round then raises current_round to 1.
    current_round = 0;
    round_wins = {{retail::TEAM1, 0}, {retail::TEAM2, 0}};
    for (const int id : {retail::TEAM1, retail::TEAM2})
        if (auto it = server.teams.find(id); it != server.teams.end()) it->second.score = 0;
    // No respawns are asked for, because _restart_round respawns the players itself once this hook
    // has returned.
    co_await _start_new_round(false);
    log().info("Arena mode started");
}

asio::awaitable<void> ArenaMode::_start_new_round(bool respawn) {
    ++current_round;
    // Cleared before the respawns below, because can_player_respawn refuses as long as
    // round_started is set.
    round_started = false;
    round_ended = false;
    waiting_for_players = false;
    next_round_at.reset();
    alive_players.clear();
    co_await broadcast_message("Round " + std::to_string(current_round) + " - Get ready!");
    if (respawn) {
        for (const auto& player : server.players.snapshot()) {
            if (!player || !weapons::is_playable_team(player->team)) continue;
            try {
                server.respawn_player(player);
            } catch (const std::exception& error) {
                log().debug("arena respawn of %s failed: %s", player->name.c_str(), error.what());
            }
        }
    }
    countdown_started = true;
    countdown_end_time = wall_clock_seconds() + round_start_delay;
}

bool ArenaMode::team_has_spawned_fighter(int team) const {
    for (const auto& player : server.players)
        if (player && player->team == team && player->alive && player->spawned) return true;
    return false;
}

asio::awaitable<void> ArenaMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    // The base tick may just have ended the match on its time limit; no round may start or be
    // decided after that.
    if (ended) co_return;
    const double now = wall_clock_seconds();
    if (next_round_at) {
        if (now >= *next_round_at) co_await _start_new_round(true);
        co_return;
    }
    if (countdown_started && !round_started) {
        if (!team_has_spawned_fighter(retail::TEAM1) || !team_has_spawned_fighter(retail::TEAM2)) {
            if (!waiting_for_players) {
                co_await broadcast_message("Waiting for players on both teams...");
                waiting_for_players = true;
            }
            // Pushed forward on each waiting tick, so a team that empties during the countdown
            // costs the time already counted, and the full 5 seconds run again once both teams
            // have a fighter.
            countdown_end_time = now + round_start_delay;
            co_return;
        }
        if (waiting_for_players) {
            waiting_for_players = false;
            countdown_end_time = now + round_start_delay;
        }
        const double remaining = countdown_end_time - now;
        if (remaining <= 0.0) {
            co_await _begin_round();
        } else if (server.tick_rate > 0 && loop_count % server.tick_rate == 0) {
            // The cast drops the fraction: 4.98 seconds left is shown as 4, while 0.6 becomes 0
            // and stays silent. The modulo above lets one loop count in tick_rate through.
            const auto seconds = static_cast<std::int64_t>(remaining);
            if (seconds >= 1) co_await broadcast_message(std::to_string(seconds) + "...");
        }
        co_return;
    }
    if (round_live() && now - round_start_time >= round_time_limit) co_await _end_round_by_time();
}

asio::awaitable<void> ArenaMode::_begin_round() {
    round_started = true;
    countdown_started = false;
    round_start_time = wall_clock_seconds();
    alive_players.clear();
    // The snapshot is fixed at this moment. A player who spawns later in the round is not added,
    // so he cannot keep his team in it.
    for (const auto& player : server.players)
        if (player && weapons::is_playable_team(player->team) && player->alive && player->spawned)
            alive_players.push_back(player);
    co_await broadcast_message("FIGHT!");
    log().info("Round %d started", current_round);
}

int ArenaMode::alive_count(int team) const {
    int count = 0;
    // A fighter whose slot has passed to another player object is not counted, even if the old
    // object still says alive.
    for (const auto& fighter : alive_players)
        if (_owns_slot(fighter.get()) && fighter->alive && fighter->team == team) ++count;
    return count;
}

asio::awaitable<void> ArenaMode::_check_elimination() {
    if (!round_live() || ended) co_return;
    const int team1 = alive_count(retail::TEAM1);
    const int team2 = alive_count(retail::TEAM2);
    // With 0 against 3 TEAM2 wins, with 0 against 0 the round is a draw, and with 1 against 2 no
    // branch matches and the round goes on.
    if (team1 == 0 && team2 > 0) {
        co_await _end_round(retail::TEAM2);
    } else if (team2 == 0 && team1 > 0) {
        co_await _end_round(retail::TEAM1);
    } else if (team1 == 0 && team2 == 0) {
        co_await _end_round(std::nullopt);
    }
}

asio::awaitable<void> ArenaMode::_end_round_by_time() {
    const int team1 = alive_count(retail::TEAM1);
    const int team2 = alive_count(retail::TEAM2);
    // Stays empty on equal counts, so 2 against 2 at the time limit is a draw while 3 against 2
    // gives the round to TEAM1.
    std::optional<int> round_winner;
    if (team1 > team2) round_winner = retail::TEAM1;
    if (team2 > team1) round_winner = retail::TEAM2;
    co_await broadcast_message("Time's up!");
    co_await _end_round(round_winner);
}

std::string ArenaMode::team_name(int team) const {
    const auto it = server.teams.find(team);
    return it == server.teams.end() ? std::string() : it->second.name;
}

asio::awaitable<void> ArenaMode::_end_round(std::optional<int> round_winner) {
    if (round_ended || ended) co_return;
    // Set before the first co_await, so a death or leave handled in between finds the round no
    // longer live and cannot decide it twice.
    round_ended = true;
    if (round_winner) {
        ++round_wins[*round_winner];
        co_await broadcast_message(team_name(*round_winner) + " wins the round!");
        log().info("Round %d won by %s", current_round, team_name(*round_winner).c_str());
    } else {
        co_await broadcast_message("Round draw!");
        log().info("Round %d ended in a draw", current_round);
    }
    for (const int id : {retail::TEAM1, retail::TEAM2}) {
        const auto it = server.teams.find(id);
        if (it == server.teams.end()) continue;
        // The team score is overwritten with the rounds won, which is also what the base compares
        // when the match clock runs out.
        it->second.score = round_wins[id];
        scoreboard::send_team_score(server, it->second);
    }
    co_await broadcast_message(
        "Score - " + team_name(retail::TEAM1) + ": " + std::to_string(round_wins[retail::TEAM1]) +
        " | " + team_name(retail::TEAM2) + ": " + std::to_string(round_wins[retail::TEAM2]));
    for (const int id : {retail::TEAM1, retail::TEAM2}) {
        // With rounds_to_win at 5, the step from 4 to 5 wins ends the match here, and no further
        // round is scheduled.
        if (round_wins[id] >= rounds_to_win) {
            next_round_at.reset();
            co_await _end_by_score(id);
            co_return;
        }
    }
    if (!ended) next_round_at = wall_clock_seconds() + round_end_delay;
}

asio::awaitable<void> ArenaMode::on_player_death(PlayerPtr victim, PlayerPtr killer,
                                                 int kill_type) {
    // The base goes first because its death penalty is blocked once ended is set, and the
    // elimination check below can end the match.
    co_await BaseMode::on_player_death(victim, killer, kill_type);
    if (!round_live() || !victim) co_return;
    std::erase(alive_players, victim);
    co_await _check_elimination();
}

asio::awaitable<void> ArenaMode::on_player_leave(PlayerPtr player) {
    co_await BaseMode::on_player_leave(player);
    if (!player) co_return;
    std::erase(alive_players, player);
    // No round test is needed before this call: outside a live round _check_elimination returns at
    // once.
    co_await _check_elimination();
}

std::optional<bool> ArenaMode::can_player_respawn(Player&) {
    return !round_started;
}

// The order of the tests matters, since round_started stays true through the pause after a round.
// In a live round the estimate is the rest of the round plus the pause: 30 seconds into a 180
// second round gives 180 - 30 + 5 = 155. A 600 second round would start at 605 and is cut to 255.
std::optional<double> ArenaMode::respawn_time_for(Player&) {
    double seconds = 0.0;
    if (!round_started) {
        seconds = server.config.respawn_time;
    } else if (next_round_at) {
        seconds = *next_round_at - wall_clock_seconds();
    } else if (round_ended) {
        seconds = round_end_delay;
    } else {
        seconds = round_time_limit - (wall_clock_seconds() - round_start_time) + round_end_delay;
    }
    // std::clamp would let a NaN through, so values that are not finite become 0 first.
    if (!std::isfinite(seconds)) seconds = 0.0;
    return std::clamp(seconds, 0.0, MAX_ANNOUNCED_RESPAWN);
}

std::optional<double> ArenaMode::modify_incoming_damage(Player&, double amount, Player*, int) {
    return round_live() ? amount : 0.0;
}

bool ArenaMode::bot_retire_safe(const Player& player) const {
    if (!round_live() || !player.alive) return true;
    // Compared by object, not by id. A living player outside the snapshot may be retired, as
    // alive_count does not include him.
    return std::none_of(alive_players.begin(), alive_players.end(),
                        [&](const PlayerPtr& fighter) { return fighter.get() == &player; });
}

std::unique_ptr<BaseMode> make_arena_mode(KelvarnServer& server) {
    return std::make_unique<ArenaMode>(server);
}

}  // namespace kelvarn
