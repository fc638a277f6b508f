#pragma once

// The one path by which any player changes team (the ChangeTeam packet, a spectator's rejoin,
// the team command and, forced, the team balancer), the rule that ends a life at a team, class
// or suicide transition and credits a recent enemy attacker, the palette colour relay, the
// admission of spectators into the game stream, and the two private notice senders other code
// reuses. Event-loop thread only; nothing here suspends.

#include <memory>
#include <optional>
#include <string_view>

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;

// A second accepted team move waits this long after the first (monotonic seconds).
inline constexpr double TEAM_CHANGE_COOLDOWN_SECONDS = 5.0;
// At most one colour relay per player in this interval; later changes go out in one trailing
// relay.
inline constexpr double SET_COLOR_RELAY_INTERVAL_SECONDS = 0.1;
// The sender id of server notices.
inline constexpr int SYSTEM_SENDER_ID = 255;

/// How long after its last hit an enemy may claim a life that ends at a transition (the retail
/// PLAYER_INTERACTION_EXPIRY_SECONDS).
double transition_death_credit_window_seconds();

/// Moves the player to the internal team `new_team`; true when it moved. Refusals tell the
/// player why (with `explain` also the ones the retail menu never offers). `force` (the
/// balancer) skips the cooldown and the auto-balance refusal, never the spectator rule.
bool change_team(KelvarnServer& server, const std::shared_ptr<Player>& player, int new_team,
                 bool explain = false, bool force = false);

/// Ends a living player's life at a transition of `kill_type`: an ordinary kill by a recent
/// enemy attacker when there is one (returned), else a transition death (null).
std::shared_ptr<Player> end_life_for_transition(KelvarnServer& server, Player& player,
                                                int kill_type);

/// The enemy who may claim the player's current life at monotonic `now` (the present when
/// absent): the last source of combat damage within the credit window, still a player of the
/// server on the other playing team. Null otherwise.
std::shared_ptr<Player> recent_enemy_attacker(KelvarnServer& server, const Player& player,
                                              std::optional<double> now = std::nullopt);

/// Whether the client shows `team` as locked, as the mode writes it into StateData.
bool team_join_locked(KelvarnServer& server, int team);

/// Sends every other in-game client the player's colour now, reliably, and stamps the relay.
void _relay_color(KelvarnServer& server, const std::shared_ptr<Player>& player);

/// Relays the player's colour at most once per SET_COLOR_RELAY_INTERVAL_SECONDS: at once when
/// the interval has passed, else in one trailing relay that carries the newest colour.
void relay_color_change(KelvarnServer& server, const std::shared_ptr<Player>& player);

/// A private system chat line to the player; a failed send is logged at DEBUG.
void _tell_player(Player& player, std::string_view message);

/// A private top-screen localised message (no parameters); a failed send is logged at DEBUG.
void _tell_player_localised(Player& player, std::string_view string_id);

/// Lets a spectator's connection into the game stream once its game scene left the menus:
/// the world reveal, then the game stream and the greeting. True when the connection is in the
/// game; an unfinished reveal is retried every 0.05 s while `attempt` is below 2000.
bool admit_spectator(KelvarnServer& server, Connection* connection, int attempt = 0);

/// The monotonic time of the player's last accepted team move (empty before the first); null
/// for a missing player. Writable, so the balancer and tests can read and set it.
std::optional<double>* last_team_change_at(const std::shared_ptr<Player>& player);

}  // namespace kelvarn
