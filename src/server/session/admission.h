#pragma once

// Turns a loaded client into a player when it sends NewPlayerConnection: takes its reserved id,
// settles team, name and class, creates and binds the Player, gives it its first life (or the
// join death, or the spectator seat) and tells the mode. Also caches a class choice sent before
// admission and sends the join-time notices. Event-loop thread only.

#include <string>

#include <asio/awaitable.hpp>

#include "server/players/class_selection.h"
#include "shared/packets/admission_packets.h"

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;
namespace packets {
struct SetClassLoadout;
}

// New players hold the rifle.
inline constexpr int DEFAULT_WEAPON_TOOL = 6;
inline constexpr int SPAWN_HP = 100;
inline constexpr int SPAWN_HP_DAMAGE_TYPE = 2;
inline constexpr int MAX_JOIN_RESPAWN_SECONDS = 255;

// A joiner's team in both numberings.
struct JoinTeam {
    int internal = 0;
    int wire = 0;
    bool operator==(const JoinTeam&) const = default;
};

/// Admits the client: a refusal disconnects it with its reason; exceptions of a mode hook
/// propagate, leaving what was done in place.
asio::awaitable<void> admit_player(Connection& connection, packets::NewPlayerConnection packet);

/// Normalises a pre-join SetClassLoadout and keeps it as the joiner's choice (a later one
/// replaces it).
void cache_pre_join_loadout(Connection& connection, const packets::SetClassLoadout& packet);

/// The team a joiner asking for `wire_team` gets: spectator only when the rules allow it, else
/// the mode's choice or, with `balance`, the join balance (which flags the notice when it moved
/// a joiner who asked for a playing team).
JoinTeam resolve_join_team(Connection& connection, int wire_team, bool balance = true);

/// The requested playing team, or the other one when it leads by the balance threshold.
int balance_join_team(const KelvarnServer& server, int requested);

/// The selection unless its class may not be chosen now: then the fallback class with empty
/// lists (kept when there is no fallback). A spectator's selection is never changed.
ClassSelection enforce_join_class(const KelvarnServer& server, const ClassSelection& selection,
                                  int internal_team);

/// Sends the TEAM_FULL overlay once when the join balance moved this joiner.
void send_join_rebalance_notice(Connection& connection);

/// Sends the joiner its own death with the mode's respawn countdown and records it.
void send_join_death(Connection& connection, Player& player);

/// Sends the first-spawn health and the spawn restock.
void send_spawn_hp(Connection& connection, int hp = SPAWN_HP);

/// Whether a requested name is a community join code: "~" and 14 letters, digits, "_" or "-".
bool is_join_code(const std::string& name);

}  // namespace kelvarn
