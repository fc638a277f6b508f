#pragma once

// Where the moderation services and the per-player moderation records live. The server object
// attaches its ban list, vote manager and admin-login state at construction and detaches them
// when it goes; per-player records are keyed by the player object's run-unique identity and
// dropped when the player leaves. Each server's state is touched only on its own event-loop
// thread; the lookup tables themselves are shared by every server of the process and locked.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kelvarn {

class BanManager;
class KelvarnServer;
class Player;
class VoteManager;

// Admin-login failures and the room-host claim, kept for the whole process of one server.
struct AdminLoginState {
    // Login key to (failures inside the window, monotonic time of the last one).
    std::map<std::string, std::pair<int, double>> failures;
    bool creator_claimed = false;
};

struct ServerModeration {
    std::unique_ptr<BanManager> ban_manager;
    std::unique_ptr<VoteManager> vote_manager;
    AdminLoginState admin_logins;

    ServerModeration();
    ~ServerModeration();
};

// What moderation keeps on one player for as long as it plays.
struct PlayerModeration {
    // Failed checks by counter key, and when each key was last logged (monotonic seconds).
    std::map<std::string, std::int64_t, std::less<>> anticheat_counts;
    std::map<std::string, double, std::less<>> anticheat_logged_at;
    bool room_host = false;
};

/// Builds the server's ban list (from bans_path) and vote manager.
void attach_moderation(KelvarnServer& server);
/// Drops them; nothing when none were attached.
void detach_moderation(const KelvarnServer& server);
/// The server's moderation state, or null when none is attached.
ServerModeration* moderation_of(const KelvarnServer& server);
/// The server's ban list or vote manager, or null.
BanManager* ban_manager_of(const KelvarnServer& server);
VoteManager* vote_manager_of(const KelvarnServer& server);

/// The player's record, made on first use.
PlayerModeration& player_moderation(const Player& player);
/// Drops the player's record (at its departure).
void forget_player_moderation(const Player& player);

}  // namespace kelvarn
