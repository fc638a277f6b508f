/*
 * Grants administrator rights through a password, a one-time host token or a configured identity,
 * and limits failed attempts. Both login commands derive a key for the client, compare the typed
 * secret and either set the player's admin flag or pass the failure to a shared rejection step.
 * That step counts failures per key in the server's login state and, at the limit, kicks the
 * player and may ban the address. A success clears the key's count. The automatic grant matches
 * identity strings against the configured list and does not touch the counts.
 */
#include "server/commands/admin_login.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "server/base/clock.h"
#include "server/base/log_text.h"
#include "server/base/logging.h"
#include "server/commands/command_sets.h"
#include "server/host/config_loader.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::commands {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.admin_login");
    return logger;
}

// Accepts ASCII digits alone and rejects empty text, so an identity prefix with nothing after it
// does not pass as an id.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives numerically equal ids one spelling, since they are later compared as text: "00765" becomes
// "765" and "000" becomes "0".
std::string without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

void remove_key(KelvarnServer& server, const std::string& key) {
    _login_state(server).failures.erase(key);
}

void send_room_password_line(CommandContext& ctx) {
    const std::string& password = ctx.server.config.admin_password;
    // Stays silent when the password is one that admin_password_problem objects to, because
    // cmd_admin_login refuses to work with such a password.
    if (admin_password_problem(password)) return;
    ctx.issuer.send_line("Room admin password: " + password +
                         " (share it only with people who should get admin: they type /admin "
                         "<password>).");
}

// Counts one failed credential; below the limit answers `message`, at the limit kicks and
// bans a non-loopback address.
void _reject_login(CommandContext& ctx, const std::string& key, std::string_view message) {
    KelvarnServer& server = ctx.server;
    // Recorded before the limit is read, so the count includes the present attempt. With a limit
    // of 3, the first two failures get the message and the third leads to the kick.
    const int count = _record_login_failure(server, key);
    // A setting of zero or below is raised to 1, which means the first failure already reaches the
    // limit.
    const int limit =
        std::max(1, static_cast<int>(anticheat::setting(&server, "admin_login_attempts", 3.0)));
    Player* player = ctx.issuer.player().get();
    anticheat::report(&server, player, "admin_login_failed", true,
                      {{"attempts", std::to_string(count)}, {"limit", std::to_string(limit)}});
    if (count < limit) {
        ctx.issuer.send_line(message);
        return;
    }
    // The count has served its purpose; after this, the same key starts again from 1.
    remove_key(server, key);
    // A key built from a player id has no address to ban, so that client is just kicked. The
    // substr(3) drops the "ip:" prefix, which belongs to the failure table and not to the address.
    const bool bannable = key.starts_with("ip:") && !_is_loopback(key.substr(3));
    const std::string suffix =
        bannable ? "; address banned for " + std::to_string(ADMIN_LOGIN_BAN_SECONDS) + " s" : "";
    // The ban is in the synced journal before it is announced, so a crash cannot lose it.
    if (BanManager* bans = server.ban_manager.get(); bannable && bans != nullptr) {
        bans->add(key.substr(3), player ? player->name : std::string(),
                  "Too many failed admin login attempts", ADMIN_LOGIN_BAN_SECONDS);
    }
    log().warning("Kicking %s (%s) after %d failed admin credential attempts%s",
                  log_text(ctx.issuer.name()), log_text(key), count, suffix);
    // Disconnecting comes last, after the ban and the log line have used the player's name.
    if (player != nullptr) player->disconnect(retail::DISCONNECT::ERROR_KICKED);
}

}  // namespace

AdminLoginState& _login_state(KelvarnServer& server) {
    return server.admin_logins;
}

std::string _login_key(KelvarnServer& server, const Player& player) {
    if (player.connection != nullptr && player.connection->peer() != nullptr) {
        const std::string host = address_host(player.connection->peer(), &server);
        // A host that bannable_key turns down falls through to the player id below, so clients
        // without a usable address are counted separately instead of sharing one entry.
        if (bannable_key(host)) return "ip:" + host;
    }
    return "player:" + std::to_string(player.id);
}

int _record_login_failure(KelvarnServer& server, const std::string& key,
                          std::optional<double> now) {
    const double at = now.value_or(monotonic_seconds());
    auto& failures = _login_state(server).failures;
    // Expired entries go before the lookup, so an old failure of this same key no longer counts.
    // The window runs from the latest failure: failures at 0, 500 and 1000 seconds count 1, 2, 3,
    // while one at 0 and the next at 601 both count 1.
    std::erase_if(failures, [at](const auto& entry) {
        return at - entry.second.second > ADMIN_LOGIN_FAILURE_WINDOW_SECONDS;
    });
    auto found = failures.find(key);
    // Room is made just for a new key; updating a known key does not grow the table. The size test
    // also ensures that min_element has an entry to find.
    if (found == failures.end() && failures.size() >= MAX_LOGIN_FAILURE_KEYS) {
        const auto oldest = std::min_element(
            failures.begin(), failures.end(),
            [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        failures.erase(oldest);
    }
    // Entries hold the count first and the time of the latest failure second. Writing both back
    // restarts the window for this key.
    const int count = found == failures.end() ? 1 : found->second.first + 1;
    failures.insert_or_assign(key, std::make_pair(count, at));
    return count;
}

bool _is_loopback(std::string_view host) {
    std::string text(host);
    // Brackets are the usual wrapping of an IPv6 host next to a port, and inet_pton does not
    // accept them.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    // The address arrives in network byte order, so it is converted before the top octet is read.
    // Any IPv4 address whose first octet is 127 counts as loopback.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return text::to_lower(text) == "localhost";
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // Digests of equal length make the comparison independent of both lengths and contents.
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    // CRYPTO_memcmp goes through all 32 bytes whatever it finds, while an ordinary memcmp may stop
    // at the first difference.
    return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

// Collects the identities as normalised strings. Being a set, it holds a Steam id once even when
// both the connection and the identity supply it.
std::set<std::string> player_admin_identities(KelvarnServer& server, const Player& player,
                                              const IdentityKeys* identity) {
    std::set<std::string> keys;
    // Only the relay's authenticated channel can give a peer a Steam identity.
    if (server.steam_p2p && player.connection != nullptr && player.connection->peer() != nullptr) {
        const std::string key = address_host(player.connection->peer(), &server);
        constexpr std::string_view STEAM = "steam:";
        if (key.starts_with(STEAM) && all_digits(key.substr(STEAM.size())))
            keys.insert("steam:" + without_leading_zeros(key.substr(STEAM.size())));
    }
    // Without a community identity the result is whatever the connection gave, possibly nothing.
    if (identity == nullptr) return keys;
    // Ids are lower-cased here and matched exactly in grant_auto_admin, so a configured "quillon:"
    // entry has to be in lower case to match.
    for (const std::string* id : {&identity->public_id, &identity->legacy_id}) {
        if (!id->empty()) keys.insert("quillon:" + text::to_lower(*id));
    }
    if (identity->steam_id && all_digits(*identity->steam_id))
        keys.insert("steam:" + without_leading_zeros(*identity->steam_id));
    return keys;
}

bool grant_auto_admin(KelvarnServer& server, Player& player, const IdentityKeys* identity) {
    const auto& configured = server.config.admin_auto_ids;
    if (configured.empty()) return false;
    // The first match in the set's sorted order wins and is the one logged. When nothing matches,
    // the admin flag is left as it is, so this can grant rights but not withdraw them.
    for (const std::string& key : player_admin_identities(server, player, identity)) {
        if (std::find(configured.begin(), configured.end(), key) == configured.end()) continue;
        player.admin = true;
        log().info("Auto-admin: %s (%s) from [admin] auto_admin", log_text(player.name), key);
        return true;
    }
    return false;
}

// --- commands -------------------------------------------------------------------------------

asio::awaitable<void> cmd_admin_login(CommandContext& ctx) {
    if (ctx.issuer.admin()) {
        ctx.issuer.send_line("You are already an admin.");
        co_return;
    }
    // An unacceptable password turns the login off before the attempt is read, so these refusals
    // do not add to the failure count.
    if (auto problem = admin_password_problem(ctx.server.config.admin_password)) {
        log().warning("Refused /admin from %s: login disabled (%s)", log_text(ctx.issuer.name()),
                      *problem);
        ctx.issuer.send_line(
            "Admin login is disabled on this server: the operator has not set a secure admin "
            "password.");
        co_return;
    }
    // Taken from the raw text and not the split words, so spaces and quotes inside a password are
    // compared as typed.
    const std::string attempt(text::strip(ctx.raw_args));
    // An empty attempt is answered with the usage line and is not counted as a failure.
    if (attempt.empty()) {
        ctx.issuer.send_line("Usage: /admin <password>");
        co_return;
    }
    const PlayerPtr& player = ctx.issuer.player();
    // The rest needs a player to build the key and to receive the flag; an issuer without one ends
    // here.
    if (!player) co_return;
    const std::string key = _login_key(ctx.server, *player);
    if (secrets_equal(attempt, ctx.server.config.admin_password)) {
        // Earlier mistypes are forgotten on success, so they do not add up with failures from the
        // same key later.
        remove_key(ctx.server, key);
        player->admin = true;
        log().info("Admin login: %s (%s)", log_text(player->name), log_text(key));
        ctx.issuer.send_line("You are now an admin.");
        co_return;
    }
    _reject_login(ctx, key, "Invalid password.");
}

asio::awaitable<void> cmd_claim_host(CommandContext& ctx) {
    const std::string& token = ctx.server.config.admin_creator_token;
    // An empty token means there is nothing to claim; stopping here keeps it from ever being
    // compared with an attempt.
    if (token.empty()) {
        ctx.issuer.send_line("This server has no room host to claim.");
        co_return;
    }
    if (ctx.issuer.admin()) {
        ctx.issuer.send_line("You are already an admin.");
        co_return;
    }
    const std::string attempt(text::strip(ctx.raw_args));
    if (attempt.empty()) {
        ctx.issuer.send_line("Usage: /claimhost <token>");
        co_return;
    }
    const PlayerPtr& player = ctx.issuer.player();
    if (!player) co_return;
    const std::string key = _login_key(ctx.server, *player);
    AdminLoginState& state = _login_state(ctx.server);
    // Kept in a variable so that a right token used too late can be told apart from a wrong one in
    // the log and the reply.
    const bool equal = secrets_equal(attempt, token);
    // A correct token after the first claim still counts as a failed credential and moves the
    // client toward the kick.
    if (!equal || state.creator_claimed) {
        log().warning("Refused room-host claim from %s (%s): %s", log_text(player->name),
                      log_text(key), equal ? "token already used" : "wrong token");
        _reject_login(ctx, key,
                      equal ? "The room host was already claimed." : "Invalid host token.");
        co_return;
    }
    // Nothing is awaited between the test above and this assignment, so on the event loop two
    // claims cannot both pass.
    state.creator_claimed = true;
    remove_key(ctx.server, key);
    player->admin = true;
    player->moderation.room_host = true;
    log().info("Room host claimed by %s (%s)", log_text(player->name), log_text(key));
    ctx.issuer.send_line("You created this room, so you are its admin.");
    send_room_password_line(ctx);
}

asio::awaitable<void> cmd_room_password(CommandContext& ctx) {
    // The creator token doubles as the sign of a player-hosted room; without it the password is
    // not shown.
    if (ctx.server.config.admin_creator_token.empty()) {
        ctx.issuer.send_line("Only player-hosted rooms show their admin password in game.");
        co_return;
    }
    send_room_password_line(ctx);
    co_return;
}

}  // namespace kelvarn::commands
