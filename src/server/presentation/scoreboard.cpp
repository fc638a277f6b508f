/*
 * Builds the score, timer, award and headline packets and sends them through the server's
 * broadcasts or straight to a connection. At round end the awards are ranked per team, drawn down
 * to the number shown, filtered for each client to the players it knows, and kept unfiltered on
 * the server. A client revealed later gets its scores and, once the mode has ended, those kept
 * awards. The award broadcast runs once until the round scores are reset, which clears both its
 * flag and the kept packets.
 */
#include "server/presentation/scoreboard.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/online/velmora_master.h"
#include "server/players/player.h"
#include "server/players/round_combat_stats.h"
#include "server/session/connection.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::scoreboard {

namespace {

// The wire value is a signed 32-bit integer; a larger score shows as the nearest one.
std::int32_t wire_score(std::int64_t score) {
    // A score of 3,000,000,000 goes out as 2,147,483,647 instead of wrapping to a negative number.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        score, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The whole number of a running total, saturated to the 64-bit range (0 for NaN).
std::int64_t whole(double value) {
    // clamp lets NaN through, and casting NaN to an integer is undefined.
    if (std::isnan(value)) return 0;
    // Just below 2^63, about 9.223e18. The exact 64-bit maximum has no double of its own and would
    // round up to a value the cast cannot hold.
    constexpr double limit = 9.2e18;
    return static_cast<std::int64_t>(std::floor(std::clamp(value, -limit, limit)));
}

// Whether a member takes part in an award, and with which amount.
std::optional<std::int64_t> award_amount(const Player& player, int award) {
    const RoundCombatStats& stats = player.round_combat_stats;
    if (award == retail::FEWEST_SHOTS_FIRED) {
        const std::int64_t shots = whole(stats.shots);
        // Without a minimum of three under MOST_KILLS, a member who hardly took part could win by
        // barely firing.
        if (stats.count(retail::MOST_KILLS) < 3 || shots <= 0) return std::nullopt;
        // Negated so that the larger amount wins here as in the other awards: 20 shots become -20
        // and beat -35.
        return -shots;
    }
    const std::int64_t count = stats.count(award);
    // A streak of one is no streak, so that award starts at two.
    const std::int64_t threshold = award == retail::BIGGEST_KILL_STREAK ? 2 : 1;
    if (count < threshold) return std::nullopt;
    return count;
}

// True when `a` beats `b` for an award both take part in with amounts `amount_a`, `amount_b`.
bool ranks_above(const Player& a, std::int64_t amount_a, const Player& b, std::int64_t amount_b) {
    // Ties fall through to higher score, then fewer deaths, then lower id. Ids settle what is
    // left, so the winner does not depend on the order of comparison.
    if (amount_a != amount_b) return amount_a > amount_b;
    if (a.score != b.score) return a.score > b.score;
    if (a.deaths != b.deaths) return a.deaths < b.deaths;
    return a.id < b.id;
}

std::set<int> known_ids(const Connection& connection) {
    std::set<int> known;
    for (const auto& [id, life] : connection.known_player_lives) known.insert(id);
    return known;
}

// One source of randomness for the award draw, seeded once per process.
std::mt19937& award_rng() {
    static std::mt19937 rng{std::random_device{}()};
    return rng;
}

template <class Packet>
void broadcast_packet(KelvarnServer& server, const Packet& packet, bool reliable = true) {
    // Serialised once; the same bytes serve the whole broadcast.
    const packets::Bytes bytes = packet.generate();
    server.broadcast(bytes, nullptr, reliable);
}

}  // namespace

packets::Bytes player_score_packet(const Player& player, int reason) {
    packets::SetScore packet;
    packet.type = packets::SCORE_PLAYER;
    packet.reason = reason;
    packet.specifier = player.id;
    packet.value = wire_score(player.score);
    return packet.generate();
}

packets::Bytes team_score_packet(const Team& team, int reason) {
    packets::SetScore packet;
    packet.type = packets::SCORE_TEAM;
    packet.reason = reason;
    // Team ids are numbered differently in packets, so they are converted here, while a player id
    // goes out unchanged.
    packet.specifier = internal_team_to_wire(team.id);
    packet.value = wire_score(team.score);
    return packet.generate();
}

void broadcast_player_packet(KelvarnServer& server, std::span<const std::uint8_t> data,
                             int player_id, bool reliable) {
    server.broadcast_known_player_packet(data, player_id, reliable);
}

void send_player_score(KelvarnServer& server, Player& player, std::optional<int> reason) {
    const int chosen = reason.value_or(retail::KILL_SCORE_REASON);
    // Runs before the roster check, so the profile statistics hear of the change even when no
    // packet follows.
    profile_stats::score_changed(&player, chosen);
    // A late score of a player who left must not overwrite the row of the id's new holder.
    if (server.players.get(player.id).get() != &player) return;
    broadcast_player_packet(server, player_score_packet(player, chosen), player.id);
}

void send_team_score(KelvarnServer& server, const Team& team, std::optional<int> reason) {
    // Unlike for a player score, an absent reason is passed on as it is.
    server.broadcast_set_score(team, reason);
}

double hud_clock_seconds(double seconds_remaining) {
    // Tested first because clamp would return NaN unchanged. Negative times become 0 and infinity
    // becomes HUD_CLOCK_MAX_SECONDS.
    if (std::isnan(seconds_remaining)) return 0.0;
    return std::clamp(seconds_remaining, 0.0, HUD_CLOCK_MAX_SECONDS);
}

void send_round_timer(KelvarnServer& server, double seconds_remaining, bool reliable) {
    packets::DisplayCountdown packet;
    packet.timer = static_cast<float>(hud_clock_seconds(seconds_remaining));
    broadcast_packet(server, packet, reliable);
}

void reveal_to(KelvarnServer& server, Connection& connection) {
    for (const auto& player : server.players.snapshot()) {
        // Scores go out only for players this connection already knows, the same condition the
        // award rows are held to below.
        if (!connection.known_player_lives.contains(player->id)) continue;
        connection.send(player_score_packet(*player, retail::NO_SCORE_REASON));
    }
    for (const int team_id : {retail::TEAM1, retail::TEAM2}) {
        const auto found = server.teams.find(team_id);
        if (found == server.teams.end()) continue;
        connection.send(team_score_packet(found->second, retail::NO_SCORE_REASON));
    }
    // The kept awards are replayed only while the mode counts as ended; during play the scores
    // alone are enough.
    if (server.mode == nullptr || !server.mode->ended) return;
    const std::set<int> known = known_ids(connection);
    for (const auto& kept : server._game_stats_packets) {
        connection.send(filter_game_stats(kept, known));
    }
}

void reset_round_scores(KelvarnServer& server) {
    for (const auto& player : server.players.snapshot()) {
        player->score = 0;
        player->kills = 0;
        player->deaths = 0;
        player->captures = 0;
        player->kill_streak = 0;
        // Assigning a fresh object clears every award counter at once, so nothing from the old
        // round can win an award in the next.
        player->round_combat_stats = RoundCombatStats{};
        player->damage_contributions.clear();
        // Set back together with the score, so it does not keep the finished round's total.
        if (player->profile_stats) player->profile_stats->last_score = 0;
        broadcast_player_packet(server, player_score_packet(*player, retail::NO_SCORE_REASON),
                                player->id);
    }
    if (server.velmora_master) server.velmora_master->reset_scoreboard_baselines();
    // Lets broadcast_game_stats run again for the next round. Dropping the packets with the flag
    // keeps reveal_to from replaying the old round's awards.
    server._game_stats_sent = false;
    server._game_stats_packets.clear();
}

std::vector<AwardRow> award_winners(const KelvarnServer& server, int team) {
    std::vector<const Player*> members;
    for (const auto& player : server.players) {
        if (player->team == team) members.push_back(player.get());
    }
    std::sort(members.begin(), members.end(),
              [](const Player* a, const Player* b) { return a->id < b->id; });

    std::vector<AwardRow> rows;
    // An award nobody qualifies for yields no row, and one member may win several. Rows come out
    // in ascending award order.
    for (int award = 0; award < ROUND_AWARD_COUNT; ++award) {
        const Player* winner = nullptr;
        std::int64_t best = 0;
        for (const Player* member : members) {
            const auto amount = award_amount(*member, award);
            if (!amount) continue;
            // The null test admits the first participant whatever his amount. Compared with the
            // initial 0, the negative amounts of FEWEST_SHOTS_FIRED would lose.
            if (winner == nullptr || ranks_above(*member, *amount, *winner, best)) {
                winner = member;
                best = *amount;
            }
        }
        if (winner != nullptr) rows.push_back({winner->id, award});
    }
    return rows;
}

std::vector<AwardRow> choose_award_rows(const KelvarnServer& server, int team, std::mt19937& rng) {
    std::vector<AwardRow> rows = award_winners(server, team);
    const auto shown = static_cast<std::size_t>(retail::NOOF_GAME_STATS_TO_SHOW);
    if (rows.size() > shown) {
        // A partial Fisher-Yates draw: every set of `shown` rows is equally likely.
        for (std::size_t i = 0; i < shown; ++i) {
            // Picks only from the rows not yet fixed: with five rows and three shown, the ranges
            // are 0 to 4, 1 to 4 and 2 to 4, so no row is drawn twice.
            std::uniform_int_distribution<std::size_t> pick(i, rows.size() - 1);
            std::swap(rows[i], rows[pick(rng)]);
        }
        rows.resize(shown);
    }
    // The draw leaves the rows shuffled, so they are put back in award order.
    std::sort(rows.begin(), rows.end(),
              [](const AwardRow& a, const AwardRow& b) { return a.award < b.award; });
    return rows;
}

packets::Bytes filter_game_stats(std::span<const std::uint8_t> data, const std::set<int>& known) {
    // Reading starts after the first byte. The min keeps the offset within an empty span, where
    // subspan(1) would be undefined.
    packets::ByteReader reader(data.subspan(std::min<std::size_t>(1, data.size())));
    const auto stats = packets::read_packet<packets::GameStats>(reader);
    packets::GameStats kept;
    kept.team_id = stats.team_id;
    // Ids and types are parallel lists; stopping at the shorter one keeps each id paired with its
    // own type.
    for (std::size_t i = 0; i < stats.player_ids.size() && i < stats.types.size(); ++i) {
        if (!known.contains(stats.player_ids[i])) continue;
        kept.player_ids.push_back(stats.player_ids[i]);
        kept.types.push_back(stats.types[i]);
    }
    // When no row was dropped the input bytes are copied unchanged. With ids 3, 5 and 8 and a
    // client knowing 3 and 8, the packet is rebuilt with two rows.
    if (kept.player_ids.size() == stats.player_ids.size()) {
        return packets::Bytes(data.begin(), data.end());
    }
    return kept.generate();
}

void broadcast_game_stats(KelvarnServer& server, std::optional<int> winner) {
    if (server._game_stats_sent) return;
    // Set before any work, so a repeated call neither draws different awards nor schedules the
    // results twice.
    server._game_stats_sent = true;
    std::vector<packets::Bytes> built;
    for (const int team_id : {retail::TEAM1, retail::TEAM2}) {
        packets::GameStats packet;
        packet.team_id = team_id;
        // Drawn once per team, outside the connection loop, so clients see parts of one selection
        // and not a draw each.
        for (const AwardRow& row : choose_award_rows(server, team_id, award_rng())) {
            packet.player_ids.push_back(row.player_id);
            packet.types.push_back(row.award);
        }
        packets::Bytes bytes = packet.generate();
        // A stopping server skips the sends but still keeps the packets and schedules the round
        // results.
        if (!server._stopping) {
            for (const auto& connection : server.connections.snapshot()) {
                if (!connection->in_game) continue;
                connection->send(filter_game_stats(bytes, known_ids(*connection)));
            }
        }
        // The unfiltered bytes are kept, since a client revealed later may know other players. The
        // move has to follow the loop that reads them.
        built.push_back(std::move(bytes));
    }
    server._game_stats_packets = std::move(built);
    if (server.velmora_master) server.velmora_master->schedule_round_results(winner);
}

void show_game_stats(KelvarnServer& server) {
    broadcast_packet(server, packets::ShowGameStats{});
}

packets::Bytes show_text_message_packet(double message_id, double duration) {
    packets::ShowTextMessage packet;
    // NaN is replaced before the clamp, as its cast to int would be undefined. The cast then drops
    // any fraction of the id.
    const double id = std::isnan(message_id) ? 0.0 : message_id;
    packet.message_id = static_cast<int>(std::clamp(id, 0.0, double{MAX_HEADLINE_ID}));
    const double seconds = std::isnan(duration) ? 0.0 : duration;
    packet.duration = static_cast<float>(std::clamp(seconds, 0.0, MAX_HEADLINE_SECONDS));
    return packet.generate();
}

void send_show_text_message(KelvarnServer& server, double message_id, double duration) {
    const packets::Bytes bytes = show_text_message_packet(message_id, duration);
    server.broadcast(bytes);
}

void force_show_scores(KelvarnServer& server, bool forced) {
    packets::ForceShowScores packet;
    packet.forced = forced ? 1 : 0;
    broadcast_packet(server, packet);
}

void send_lock_team(KelvarnServer& server, int team_id, bool locked) {
    packets::LockTeam packet;
    packet.team_id = internal_team_to_wire(team_id);
    packet.locked = locked ? 1 : 0;
    broadcast_packet(server, packet);
}

void send_team_lock_class(KelvarnServer& server, int team_id, bool locked) {
    packets::TeamLockClass packet;
    packet.team_id = internal_team_to_wire(team_id);
    packet.locked = locked ? 1 : 0;
    broadcast_packet(server, packet);
}

void send_map_ended(KelvarnServer& server) {
    broadcast_packet(server, packets::MapEnded{});
}

}  // namespace kelvarn::scoreboard
