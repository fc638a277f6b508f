#pragma once

// The score, clock and end-of-round packets: SetScore rows for players and teams, the HUD
// countdown, the award rows of a finished round, the stats screen, the scoreboard headline, the
// forced scoreboard, the team join and class locks and MapEnded. Rows naming a player go only
// to connections that were told about that player, since the client resolves them by id.
// Everything reaches only connections in the game scene and is reliable unless stated.
// Gameplay thread only; every call runs to completion.

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;
class Team;

namespace scoreboard {

// The HUD clock never reaches one hour.
inline constexpr double HUD_CLOCK_MAX_SECONDS = 3599.999;
// Headline ids of the client's own scoreboard lines, and the longest headline dwell.
inline constexpr int MAX_HEADLINE_ID = 8;
inline constexpr double MAX_HEADLINE_SECONDS = 120.0;

// One award row: who won which award.
struct AwardRow {
    int player_id = 0;
    int award = 0;
    bool operator==(const AwardRow&) const = default;
};

/// The SetScore player row with the player's current score; credits nothing.
packets::Bytes player_score_packet(const Player& player, int reason = 0);

/// The SetScore team row with the team's current score, under its wire team id.
packets::Bytes team_score_packet(const Team& team, int reason = 0);

/// Sends bytes that name `player_id` to every in-game connection that knows that player.
void broadcast_player_packet(KelvarnServer& server, std::span<const std::uint8_t> data,
                             int player_id, bool reliable = true);

/// Publishes a player's changed score (reason 1 when none); nothing once the player's id
/// belongs to another player of the roster.
void send_player_score(KelvarnServer& server, Player& player,
                       std::optional<int> reason = std::nullopt);

/// The team row (reason 1 when none) to every in-game connection.
void send_team_score(KelvarnServer& server, const Team& team,
                     std::optional<int> reason = std::nullopt);

/// The countdown value the HUD is sent: NaN becomes 0.0, anything else is clamped to
/// 0.0..HUD_CLOCK_MAX_SECONDS.
double hud_clock_seconds(double seconds_remaining);

/// DisplayCountdown to every in-game connection; unreliable (sequenced) when `reliable` is
/// false.
void send_round_timer(KelvarnServer& server, double seconds_remaining, bool reliable = true);

/// Scores and, after a finished round, award rows for a client entering the game scene; sent
/// to that connection whether or not it is marked in game yet.
void reveal_to(KelvarnServer& server, Connection& connection);

/// Round start: zeroes every roster player's match counters and sends the zero rows, and
/// forgets this round's award rows.
void reset_round_scores(KelvarnServer& server);

/// Every award that one of `team`'s roster members won this round, in ascending award order.
std::vector<AwardRow> award_winners(const KelvarnServer& server, int team);

/// The award rows `team` shows: at most three of its winners, drawn with `rng` when more
/// exist (each set of three equally likely), sorted by award id.
std::vector<AwardRow> choose_award_rows(const KelvarnServer& server, int team, std::mt19937& rng);

/// A stored GameStats packet reduced to the rows whose player ids are in `known`; the bytes
/// unchanged when every row is known.
packets::Bytes filter_game_stats(std::span<const std::uint8_t> data, const std::set<int>& known);

/// The award rows of the finished round, once per round; `winner` is the winning team, none for
/// a draw.
void broadcast_game_stats(KelvarnServer& server, std::optional<int> winner = std::nullopt);

/// ShowGameStats: opens the client's stats screen, which ends its game scene.
void show_game_stats(KelvarnServer& server);

/// The ShowTextMessage bytes: the id clamped to 0..8 (as a whole number) and the duration to
/// 0.0..120.0 seconds; NaN counts as 0.
packets::Bytes show_text_message_packet(double message_id, double duration);

/// Broadcasts show_text_message_packet.
void send_show_text_message(KelvarnServer& server, double message_id, double duration);

/// ForceShowScores: 1 holds every client's scoreboard open, 0 releases it.
void force_show_scores(KelvarnServer& server, bool forced);

/// LockTeam for one team (internal id, sent as its wire id).
void send_lock_team(KelvarnServer& server, int team_id, bool locked);

/// TeamLockClass for one team (internal id, sent as its wire id).
void send_team_lock_class(KelvarnServer& server, int team_id, bool locked);

/// MapEnded.
void send_map_ended(KelvarnServer& server);

}  // namespace scoreboard
}  // namespace kelvarn
