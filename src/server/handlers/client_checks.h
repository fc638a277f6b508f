#pragma once

// What the packet handlers do with client data that fails a check: count it by kind, and kick
// the sender of data the retail client can never produce.

#include <array>
#include <string>
#include <string_view>

#include "server/moderation/anticheat.h"

namespace kelvarn {

class KelvarnServer;
class Player;

// Counts one failed check of `kind` in the server's metrics (nothing without metrics).
void count_client_check(KelvarnServer& server, std::string_view kind);

// Counts one failed check of `kind` in the metrics and, for a player, in the anti-cheat
// accounting as refused.
void report_client_check(KelvarnServer& server, const Player* player, std::string_view kind,
                         const anticheat::Details& details = {});

// A map cell as the accounting's detail shows it: "(x, y, z)".
std::string cell_detail(const std::array<int, 3>& cell);

// Counts "protocol:" + `kind` in the metrics and the accounting, then, unless the player is a bot
// or `kick_on_protocol_violation` is off, logs the kick and disconnects the player with the hacking
// reason. True when kicked.
bool protocol_violation(KelvarnServer& server, Player& player, std::string_view kind);

}  // namespace kelvarn
