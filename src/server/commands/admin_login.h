#pragma once

// How a player becomes an administrator: the password login, the one-time room-host claim and
// the automatic grant at join for a verified identity listed in [admin] auto_admin. Failed
// credentials of both kinds share one count per client; at the limit the client is kicked and,
// unless it comes from a loopback address, its client key is banned for a while. Neither secret
// is ever logged or echoed to anyone but the issuer. Event-loop thread only.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "server/moderation/moderation_state.h"

namespace kelvarn {

class KelvarnServer;
class Player;

namespace commands {

inline constexpr std::int64_t ADMIN_LOGIN_BAN_SECONDS = 600;
inline constexpr double ADMIN_LOGIN_FAILURE_WINDOW_SECONDS = 600.0;
// Login keys the failure table holds at most; the oldest failure goes first.
inline constexpr std::size_t MAX_LOGIN_FAILURE_KEYS = 4096;

// The identities a verified community identity carries, as the join path hands them over.
struct IdentityKeys {
    std::string public_id;
    std::string legacy_id;
    std::optional<std::string> steam_id;
};

/// The login key of a player: "ip:" + its client key, or "player:" + its id without a usable
/// address.
std::string _login_key(KelvarnServer& server, const Player& player);
/// The server's failure table and claim flag.
AdminLoginState& _login_state(KelvarnServer& server);
/// One failure for `key` at monotonic `now` (the present when absent); the count inside the
/// window. Drops every entry whose last failure is older than the window.
int _record_login_failure(KelvarnServer& server, const std::string& key,
                          std::optional<double> now = std::nullopt);
/// True for a loopback IPv4 or IPv6 address (brackets allowed) or "localhost".
bool _is_loopback(std::string_view host);
/// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

/// The verified identity keys of a player ("steam:<id>", "quillon:<id>").
std::set<std::string> player_admin_identities(KelvarnServer& server, const Player& player,
                                              const IdentityKeys* identity);
/// Makes the player an administrator when one of its identity keys is in [admin] auto_admin.
bool grant_auto_admin(KelvarnServer& server, Player& player, const IdentityKeys* identity);

}  // namespace commands
}  // namespace kelvarn
