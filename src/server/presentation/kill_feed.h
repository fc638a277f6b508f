#pragma once

// The server-side state behind a KillAction's banner fields: each player's multikill chain and
// the domination relations between players. The state lives on the players; this module is
// its only writer and sends nothing. Gameplay thread only.

#include <utility>

namespace kelvarn {

class KelvarnServer;
class Player;

namespace kill_feed {

// Longest gap between two kills of one chain, seconds (the retail constant when present).
double multikill_max_time_gap();
inline constexpr int MULTIKILL_CHAIN_CAP = 255;
// Unanswered kills on one enemy that make a domination.
inline constexpr int DOMINATION_KILLS = 4;

/// Counts one credited kill at monotonic `now` into the killer's chain; the chain length after.
int register_multikill(Player& killer, double now);
/// Ends the player's chain.
void reset_multikill(Player& player);
/// Records one enemy kill; (is domination, is revenge).
std::pair<bool, bool> register_domination(Player& killer, Player& victim);
/// Whether the killer currently dominates the victim.
bool is_dominating(const Player& killer, const Player& victim);
/// Drops every domination relation that involves the player, both ways.
void clear_player(KelvarnServer& server, Player& player);
/// clear_player, then reset_multikill, for a player who leaves.
void forget_player(KelvarnServer& server, Player& player);
/// Empties every relation and ends the chain of every player on the roster.
void reset_all(KelvarnServer& server);

}  // namespace kill_feed
}  // namespace kelvarn
