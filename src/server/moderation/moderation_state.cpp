#include "server/moderation/moderation_state.h"

#include <mutex>

#include "server/host/kelvarn_server.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/vote_manager.h"
#include "server/players/player.h"

namespace kelvarn {

namespace {

// Records of players that left without passing the departure path (a bot the director
// retired) go once this many exist, oldest identity first.
constexpr std::size_t PLAYER_RECORD_LIMIT = 8192;

std::mutex& table_lock() {
    static std::mutex lock;
    return lock;
}

std::map<const KelvarnServer*, std::unique_ptr<ServerModeration>>& servers() {
    static std::map<const KelvarnServer*, std::unique_ptr<ServerModeration>> table;
    return table;
}

std::map<std::uint64_t, PlayerModeration>& players() {
    static std::map<std::uint64_t, PlayerModeration> table;
    return table;
}

}  // namespace

ServerModeration::ServerModeration() = default;
ServerModeration::~ServerModeration() = default;

void attach_moderation(KelvarnServer& server) {
    auto state = std::make_unique<ServerModeration>();
    state->ban_manager = std::make_unique<BanManager>(server.config.bans_path);
    ServerModeration* raw = state.get();
    {
        std::lock_guard guard(table_lock());
        servers()[&server] = std::move(state);
    }
    // Made once the ban list is reachable: the vote manager reads the server on construction.
    raw->vote_manager = std::make_unique<VoteManager>(server);
}

void detach_moderation(const KelvarnServer& server) {
    std::unique_ptr<ServerModeration> gone;
    {
        std::lock_guard guard(table_lock());
        auto found = servers().find(&server);
        if (found == servers().end()) return;
        gone = std::move(found->second);
        servers().erase(found);
    }
}

ServerModeration* moderation_of(const KelvarnServer& server) {
    std::lock_guard guard(table_lock());
    auto found = servers().find(&server);
    return found == servers().end() ? nullptr : found->second.get();
}

BanManager* ban_manager_of(const KelvarnServer& server) {
    ServerModeration* state = moderation_of(server);
    return state ? state->ban_manager.get() : nullptr;
}

VoteManager* vote_manager_of(const KelvarnServer& server) {
    ServerModeration* state = moderation_of(server);
    return state ? state->vote_manager.get() : nullptr;
}

PlayerModeration& player_moderation(const Player& player) {
    std::lock_guard guard(table_lock());
    auto& table = players();
    auto found = table.find(player.roster_identity);
    if (found != table.end()) return found->second;
    if (table.size() >= PLAYER_RECORD_LIMIT) table.erase(table.begin());
    return table[player.roster_identity];
}

void forget_player_moderation(const Player& player) {
    std::lock_guard guard(table_lock());
    players().erase(player.roster_identity);
}

}  // namespace kelvarn
