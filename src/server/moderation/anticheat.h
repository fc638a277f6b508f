#pragma once

// Anti-cheat accounting: every validation point that finds client data failing a check counts
// it here per player and kind, with a warning at most once per 10 seconds per player and key.
// It refuses nothing itself: the caller decides and says whether it refused (the kind) or only
// observed (the kind with ":observed"). Event-loop thread only; `report` is one map increment
// and one time comparison unless its line is due.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn {

class KelvarnServer;
class Player;

namespace anticheat {

// Name and text form of one detail value, as written into the log line.
using Details = std::vector<std::pair<std::string, std::string>>;

inline constexpr double LOG_INTERVAL_SECONDS = 10.0;

/// Whether the named `enforce_` switch of the [anticheat] table is on; false without a server
/// or for a switch the table does not have.
bool enforcing(const KelvarnServer* server, std::string_view name);
/// The numeric [anticheat] value of that name, or `fallback` without a server or such a key.
double setting(const KelvarnServer* server, std::string_view name, double fallback);
/// The player's counters (counter key to count).
std::map<std::string, std::int64_t, std::less<>>& counters(Player& player);
/// A copy of the player's counters.
std::map<std::string, std::int64_t, std::less<>> summary(const Player& player);

/// Counts one failed check of `kind`, or of `kind` + ":observed" when not enforced, and logs it
/// when that key's window has passed. Nothing without a player; `server` may be null.
/// `now` (monotonic seconds) defaults to the present.
void report(const KelvarnServer* server, const Player* player, std::string_view kind,
            bool enforced = true, const Details& details = {},
            std::optional<double> now = std::nullopt);

/// Counts "protocol:" + `kind` enforced, then, unless the player is a bot or
/// kick_on_protocol_violation is off, logs and kicks with the hacking reason. True when kicked.
bool protocol_violation(KelvarnServer* server, Player* player, std::string_view kind,
                        const Details& details = {});

}  // namespace anticheat
}  // namespace kelvarn
