/*
 * Evens out two playing teams by moving one player at a time from the bigger side to the smaller.
 * The timed check first refreshes arrival times, then tests whether the mode may be balanced,
 * measures the lead, and acts only once that lead has lasted the grace period. Bots are tried
 * before humans, by switching a dead one or by retiring one and adding a replacement. The forced
 * path shares the same eligibility tests and move steps but loops without waiting. The start of
 * the lead, the arrival times and the last move of each player are the state carried from one
 * check to the next.
 */
#include "server/players/team_balance.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <tuple>
#include <vector>

#include "modes/base_mode.h"
#include "modes/objective_players.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/host/match_transition.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "server/session/connection.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.team_balance");
    return logger;
}

// A configured span of seconds as the balancer uses it: never negative.
double seconds(double configured) {
    return std::max(0.0, configured);
}

}  // namespace

// Players on neither TEAM1 nor TEAM2 are left out of both totals, so they never influence the
// lead.
TeamCounts team_counts(const KelvarnServer& server) {
    TeamCounts counts;
    for (const PlayerPtr& player : server.players) {
        if (!player) continue;
        if (player->team == retail::TEAM1) ++counts.team1;
        if (player->team == retail::TEAM2) ++counts.team2;
    }
    return counts;
}

TeamBalancer::TeamBalancer(KelvarnServer& server_) : server(server_) {}

bool TeamBalancer::enabled() const {
    return server.config.auto_balance && server.config.balance_mid_match;
}

// Ids can pass to another player object, so the stored object must be this very one. An expired
// entry locks to null and also gives 0.0.
double TeamBalancer::joined_at(const Player& player) const {
    const auto it = _first_seen.find(player.id);
    if (it == _first_seen.end() || it->second.first.lock().get() != &player) return 0.0;
    return it->second.second;
}

std::optional<double> TeamBalancer::balance_moved_at(const PlayerPtr& player) {
    const MoveRecord* record = _moves.of(player);
    return record ? record->moved_at : std::nullopt;
}

asio::awaitable<bool> TeamBalancer::tick(std::optional<double> now_) {
    const double now = now_.value_or(monotonic_seconds());
    // Calls before the due time return at once and touch no state, so tick may be called more
    // often than the check interval.
    if (now < _next_check) co_return false;
    // The 0.1 s allowance keeps a caller with slight jitter from missing a beat. With an interval
    // of 1.0 the next check is due 0.9 s later, so a call arriving after 0.98 s still counts.
    _next_check = now + std::max(0.0, server.config.balance_check_interval - 0.1);
    // This runs before the eligibility test so that arrival times are also recorded while
    // balancing is off or the mode forbids it.
    _remember_arrivals(now);
    if (!_applicable(false)) {
        // A pause in eligibility discards the elapsed time; the lead must last a full grace period
        // again afterwards.
        _uneven_since.reset();
        co_return false;
    }
    const Sides sides = _sides();
    // A configured threshold below 2 is raised to MIN_LEAD. Moving one player changes the lead by
    // two, so acting on a lead of 1 would only hand it to the other side.
    const auto threshold = std::max<std::int64_t>(MIN_LEAD, server.config.balance_threshold);
    if (sides.lead < threshold) {
        _uneven_since.reset();
        co_return false;
    }
    if (!_uneven_since) _uneven_since = now;
    const double age = now - *_uneven_since;
    if (age < seconds(server.config.balance_grace_seconds)) co_return false;
    // Grace and bot wait count from the same start. With a grace of 10 and a bot wait of 30, at
    // age 15 only a dead bot may be switched; from age 30 a bot may also be retired.
    const bool bot_wait_over = age >= seconds(server.config.balance_bot_wait_seconds);
    if (co_await _bot_move(sides, bot_wait_over)) {
        _uneven_since = now;
        co_return true;
    }
    // While the bot wait lasts, a bot that could still be moved spares the humans. Without such a
    // bot a human may be moved as soon as the grace period is over.
    if (!bot_wait_over && _movable_bot_waits(sides)) co_return false;
    if (_human_move(sides, now, true)) {
        _uneven_since = now;  // a further move waits a whole grace period again
        co_return true;
    }
    co_return false;
}

// The sides are counted afresh for each move, because every move changes the lead. A lead of 5
// becomes 3 and then 1 after two switches, which ends the loop. MAX_FORCED_MOVES bounds the loop
// whatever the moves do to the counts.
asio::awaitable<int> TeamBalancer::force_balance() {
    if (!_applicable(true)) co_return 0;
    int moves = 0;
    while (moves < MAX_FORCED_MOVES) {
        const Sides sides = _sides();
        if (sides.lead < MIN_LEAD) break;
        if (!co_await _bot_move(sides, true) && !_human_move(sides, monotonic_seconds(), false))
            break;
        ++moves;
    }
    co_return moves;
}

// A forced balance skips only the configuration switches; the state of the mode and of the match
// transition still decides.
bool TeamBalancer::_applicable(bool forced) const {
    if (!forced && !enabled()) return false;
    BaseMode* mode = server.mode.get();
    if (mode == nullptr || !mode->started || mode->ended || mode->retiring) return false;
    if (mode->auto_balance_enabled() == false) return false;
    // A mode with a join-team hook assigns teams itself. A hook that fails is taken as present:
    // balancing such a mode could undo its assignment.
    try {
        // The hook is called only to see whether it yields a team; the team itself is not used.
        if (mode->prepare_join_team(retail::TEAM1).has_value()) return false;
    } catch (...) {
        return false;
    }
    if (server.match_transition) {
        try {
            // A transition that cannot be queried counts as busy, so nobody is moved while the
            // match may be changing.
            if (server.match_transition->_transition_busy()) return false;
        } catch (...) {
            return false;
        }
    }
    return true;
}

// The lead is never negative. A tie names TEAM1 as the bigger side with lead 0, which callers must
// reject by the lead before using the sides.
TeamBalancer::Sides TeamBalancer::_sides() const {
    const TeamCounts counts = team_counts(server);
    Sides sides;
    if (counts.team1 >= counts.team2) {
        sides = {retail::TEAM1, retail::TEAM2, counts.team1 - counts.team2};
    } else {
        sides = {retail::TEAM2, retail::TEAM1, counts.team2 - counts.team1};
    }
    return sides;
}

void TeamBalancer::_remember_arrivals(double now) {
    for (const PlayerPtr& player : server.players) {
        if (!player) continue;
        auto& entry = _first_seen[player->id];
        // A new entry holds an empty weak pointer and so differs from any player, as does an entry
        // left by an earlier holder of the id. Both get the present time, while a known player
        // keeps the first one.
        if (entry.first.lock() != player) entry = {player, now};
    }
    // Entries whose id has left the roster are dropped, which keeps the map no larger than the
    // roster.
    std::erase_if(_first_seen,
                  [this](const auto& entry) { return !server.players.contains(entry.first); });
}

// Answers whether taking this player off the team leaves the mode's objective intact. Carrying a
// pickup or holding a special role rules a player out before the mode is asked, and a mode that
// throws counts as a refusal.
bool TeamBalancer::_objective_safe(Player& player) const {
    if (player.pickup_id.has_value()) return false;
    BaseMode* mode = server.mode.get();
    if (mode == nullptr) return true;
    if (modes::is_vip(mode, player) || modes::is_last_survivor(mode, player)) return false;
    if (const std::set<int>* zeros = modes::patient_zero_ids(mode);
        zeros && zeros->contains(player.id))
        return false;
    // The mode's retire veto covers whatever else it protects, humans included.
    try {
        return mode->bot_retire_safe(player);
    } catch (...) {
        return false;
    }
}

// Only dead players qualify, and a human must also have a connection that is in the game. Bots
// skip the connection test.
bool TeamBalancer::_movable(const PlayerPtr& player, int new_team) const {
    if (!player || player->alive) return false;
    if (!player->is_bot && (player->connection == nullptr || !player->connection->in_game))
        return false;
    if (!_objective_safe(*player)) return false;
    if (BaseMode* mode = server.mode.get()) {
        try {
            const std::optional<bool> allowed = mode->allows_team_change(*player, new_team);
            // Only an explicit false forbids the change; a mode without an opinion allows it.
            if (allowed.has_value() && !*allowed) return false;
        } catch (...) {
            return false;
        }
    }
    return true;
}

bool TeamBalancer::_human_move(const Sides& sides, double now, bool respect_cooldown) {
    // With a cooldown of 0 the age test below excludes nobody, which is how a forced balance
    // ignores recent moves.
    const double cooldown = respect_cooldown ? seconds(server.config.balance_player_cooldown) : 0.0;
    struct Candidate {
        PlayerPtr player;
        double first_seen;
    };
    std::vector<Candidate> candidates;
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player || player->is_bot || player->team != sides.bigger) continue;
        const MoveRecord* record = _moves.of(player);
        if (record && record->moved_at && now - *record->moved_at < cooldown) continue;
        if (!_movable(player, sides.smaller)) continue;
        candidates.push_back({player, joined_at(*player)});
    }
    if (candidates.empty()) return false;
    // Those without captures, then the lowest score, then the latest arrival, then the highest
    // id: the least invested player goes first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        const Player& pa = *a.player;
        const Player& pb = *b.player;
        // Tuples compare left to right and false sorts before true. Scores 5 and 2 without
        // captures and score 0 with one capture give the order 2, 5, 0. Negating arrival and id
        // puts the larger value first.
        return std::make_tuple(pa.captures > 0, pa.score, -a.first_seen, -pa.id) <
               std::make_tuple(pb.captures > 0, pb.score, -b.first_seen, -pb.id);
    });
    for (const Candidate& candidate : candidates) {
        Player& player = *candidate.player;
        // A refused change falls through to the next candidate, and only a successful one is
        // stamped. Forced moves are stamped too, so they start the cooldown for later automatic
        // checks.
        if (!change_team(server, candidate.player, sides.smaller, false, true)) continue;
        if (MoveRecord* record = _moves.of(candidate.player)) record->moved_at = now;
        log().info("Auto-balance: moved %s from team %s to team %s", player.name, sides.bigger,
                   sides.smaller);
        _notify(player);
        return true;
    }
    return false;
}

namespace {

// The director when it may be asked: started and not rebuilding its roster.
bots::BotDirector* usable_director(KelvarnServer& server) {
    bots::BotDirector* director = server.bots.get();
    if (director == nullptr || !director->_started || director->_reconnect_count) return nullptr;
    return director;
}

}  // namespace

// Unlike _movable this accepts living bots, since one may die before the bot wait ends and then be
// switched without a retirement.
bool TeamBalancer::_movable_bot_waits(const Sides& sides) const {
    bots::BotDirector* director = usable_director(server);
    if (director == nullptr) return false;
    for (const PlayerPtr& bot : director->bots) {
        if (bot->team != sides.bigger || !_objective_safe(*bot)) continue;
        if (BaseMode* mode = server.mode.get()) {
            try {
                const std::optional<bool> allowed = mode->allows_team_change(*bot, sides.smaller);
                if (allowed.has_value() && !*allowed) continue;
            } catch (...) {
                continue;
            }
        }
        return true;
    }
    return false;
}

// The sides are passed by reference into a coroutine, so the caller's object must outlive the
// whole await. Both callers keep it as a local and await the result directly.
asio::awaitable<bool> TeamBalancer::_bot_move(const Sides& sides, bool allow_retire) {
    bots::BotDirector* director = usable_director(server);
    if (director == nullptr) co_return false;
    // The matching bots are copied out because retirements below can alter the director's own
    // list; the shared pointers keep each bot alive meanwhile.
    std::vector<PlayerPtr> mine;
    for (const PlayerPtr& bot : director->bots)
        if (bot->team == sides.bigger) mine.push_back(bot);
    if (mine.empty()) co_return false;
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    for (const PlayerPtr& bot : mine) {
        if (!_movable(bot, sides.smaller)) continue;
        if (!change_team(server, bot, sides.smaller, false, true)) continue;
        log().info("Auto-balance: bot %s switched to team %s", bot->name, sides.smaller);
        co_return true;
    }
    if (!allow_retire) co_return false;
    // The stable sort puts dead bots first and keeps ids ascending within each group. Ids 1 alive,
    // 2 dead, 3 alive, 4 dead become 2, 4, 1, 3.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const auto& a, const auto& b) { return !a->alive && b->alive; });
    for (const PlayerPtr& bot : mine) {
        // The roster may have changed while an earlier retirement ran the mode's leave hook.
        director = usable_director(server);
        if (director == nullptr) co_return false;
        // Being alive does not rule a bot out here; the director's own test decides whether it may
        // be retired.
        if (!_objective_safe(*bot) || !director->_safe_to_retire(*bot)) continue;
        if (BaseMode* mode = server.mode.get()) {
            try {
                const std::optional<bool> allowed = mode->allows_team_change(*bot, sides.smaller);
                if (allowed.has_value() && !*allowed) continue;
            } catch (...) {
                continue;
            }
        }
        // Only a retirement the director carried out counts; a refusal tries the next bot.
        if (!co_await director->remove_bot(bot)) continue;
        log().info("Auto-balance: retired bot %s from team %s", bot->name, sides.bigger);
        try {
            // The director is looked up again because the awaited retirement may have changed it.
            // Once the bot is gone the move counts as done, even if no replacement follows; the
            // lead then shrinks by one instead of two.
            if (bots::BotDirector* current = usable_director(server))
                co_await current->add_bot(sides.smaller);
        } catch (const std::exception& error) {
            log().exception(error, "Auto-balance: replacement bot failed");
        }
        co_return true;
    }
    co_return false;
}

// The two notices are sent in separate try blocks so that a failed overlay does not suppress the
// chat line. The team change has already happened and stands either way.
void TeamBalancer::_notify(Player& player) {
    if (player.connection == nullptr) return;
    try {
        player.send(announcements::build_localised_overlay(TEAM_FULL_STRING_ID), true);
    } catch (const std::exception& error) {
        log().debug("auto-balance overlay failed: %s", error.what());
    }
    try {
        packets::ChatMessage chat;
        chat.player_id = SYSTEM_SENDER_ID;
        chat.chat_type = packets::CHAT_SYSTEM;
        chat.value = std::string(MOVED_NOTICE);
        player.send(chat.generate(), true);
    } catch (const std::exception& error) {
        log().debug("auto-balance notice failed: %s", error.what());
    }
}

}  // namespace kelvarn
