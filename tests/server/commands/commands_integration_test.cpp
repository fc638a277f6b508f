// Commands through real clients on loopback: dispatch and its replies, the credential
// redaction, the admin login lockout, bans at the next connection, and one table row of reply
// texts per command for good and bad arguments.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/bots/runtime/bot_director.h"
#include "server/combat/shot_counters.h"
#include "server/commands/command_registry.h"
#include "server/handlers/handler_modules.h"
#include "server/host/control_channel.h"
#include "server/host/match_transition.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/moderation_state.h"
#include "shared/packets/fog_packets.h"
#include "shared/packets/player_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

// The blanks matter: /admin has to take the rest of the line as one password, not just its first
// word. The value must also pass the server's test for a secure password, or logins would be
// answered as disabled.
constexpr const char* PASSWORD = "correct horse battery";

// A local IPv4 address that is not loopback, or empty when the machine has none.
std::string non_loopback_address() {
    // Once getifaddrs succeeds the list has to be freed here, so the only early return is the one
    // for a failed call, where there is nothing to free.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read. The loop header ends the walk at the first match, so later addresses are
        // not looked at.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

// Starts a server with a known admin password and a ban file in a temporary directory. Tests type
// commands through run() or console(), compare the replies, and then read the server's own state
// through live->call or with_player. The framework has already started a server when a test body
// begins, so a test that needs another start-up setting fills adjust_ and then calls TearDown and
// SetUp itself.
class LiveCommands : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start(
            [this](ServerConfig& config) {
                config.admin_password = PASSWORD;
                config.bans_path = (dir_ / "bans.json").string();
                // Runs after the two settings above, so a test can replace those as well. On the
                // framework's own start adjust_ is still empty, and calling an empty std::function
                // throws, hence the condition.
                if (adjust_) adjust_(config);
            },
            [] { register_social_handlers(); });
    }

    // Sends "/text" and returns the system lines answered to it; waits for `expected` lines
    // and `heard` announcements or relayed lines of the issuer (a command's output leaves in
    // one tick), or a while when none are expected.
    std::vector<std::string> run(test::TestClient& client, int self, const std::string& text,
                                 std::size_t expected = 1, std::size_t heard = 0) {
        say(client, self, text);
        if (expected > 0 || heard > 0) {
            client.wait_until(
                [&] {
                    // The counts only end the wait; they don't judge the result. A surplus line
                    // satisfies them too, and it is the caller's comparison with the whole
                    // returned vector that catches it.
                    return system_lines(client.packets()).size() >= expected &&
                           heard_lines(client.packets(), self) >= heard;
                },
                std::chrono::seconds(10));
        } else {
            // With nothing expected there is no line to wait for, so the client listens for half a
            // second. That gives an unwanted reply time to arrive and fail the caller's check for
            // an empty result.
            client.pump(milliseconds(500));
        }
        const auto packets = received(client, self);
        // Both lists describe the latest run only. Without the clearing, a row that expects no
        // announcement would still see the one from an earlier command.
        last_overlays_.clear();
        last_relayed_.clear();
        for (const auto& line : collected<packets::ChatMessage>(packets)) {
            // An announcement is recognised by its chat type alone, whoever it is attributed to,
            // while a relayed line must also carry the issuer's id, so that other players' chat
            // isn't taken for the command's output.
            if (line.chat_type == packets::CHAT_BIG) last_overlays_.push_back(line.value);
            if (line.player_id == self && line.chat_type == packets::CHAT_ALL)
                last_relayed_.push_back(line.value);
        }
        return system_lines(packets);
    }

    // Top-lane announcements and chat lines of player `self` among `packets`.
    static std::size_t heard_lines(const std::vector<test::ServerPacket>& packets, int self) {
        // The condition below has to stay the same as the two that fill last_overlays_ and
        // last_relayed_ in run(). If they drifted apart, run() would wait for lines it does not
        // record, or stop before the recorded ones had arrived.
        std::size_t count = 0;
        for (const auto& line : collected<packets::ChatMessage>(packets))
            if (line.chat_type == packets::CHAT_BIG ||
                (line.player_id == self && line.chat_type == packets::CHAT_ALL))
                ++count;
        return count;
    }

    // Runs `text` as the operator console does and returns its replies.
    std::vector<std::string> console(const std::string& text) {
        // Commands typed here have no leading slash, unlike those sent as chat. The lambda
        // captures text by reference, which holds because await hands back the finished replies
        // before this function returns.
        return live->await<std::vector<std::string>>(
            [&]() -> asio::awaitable<std::vector<std::string>> {
                // The operator lives in the coroutine's frame, so it is still there when the
                // command resumes after a suspension, and its replies are complete once
                // handle_command has been awaited.
                ConsoleOperator op;
                co_await commands::handle_command(live->server(), commands::CommandIssuer(op),
                                                  text);
                co_return op.replies;
            });
    }

    // Both conditions are needed: the server also sends lines under its own id with other chat
    // types, such as announcements, and those must not be counted as replies.
    static std::vector<std::string> system_lines(const std::vector<test::ServerPacket>& packets) {
        std::vector<std::string> lines;
        for (const auto& line : collected<packets::ChatMessage>(packets))
            if (line.player_id == packets::SERVER_PLAYER_ID &&
                line.chat_type == packets::CHAT_SYSTEM)
                lines.push_back(line.value);
        return lines;
    }

    // The reason a new connection from `client` is refused with, or none when it stays.
    std::optional<std::uint32_t> refusal(test::TestClient& client) {
        client.connect(static_cast<std::uint16_t>(live->port()));
        // The result of the wait is ignored on purpose: a connection that stays simply uses up the
        // three seconds and then has no disconnect reason, which is how a caller sees that it was
        // accepted.
        client.wait_disconnected(std::chrono::seconds(3));
        return client.disconnect_reason();
    }

    void make_admin(int id) {
        // Sets the flag directly instead of logging in, so the test's packets hold no login reply
        // and no login attempt is counted.
        with_player(id, [](Player& player) { player.admin = true; });
    }

    std::string bans_text() {
        std::ifstream in(dir_ / "bans.json");
        std::stringstream text;
        // A file that doesn't exist yields an empty string, not an error. A check that some text
        // is absent therefore also passes when no ban was ever written.
        text << in.rdbuf();
        return text.str();
    }

    // Belongs to the fixture and not to the server, so a test that calls TearDown and SetUp gets
    // its second server with the same ban file path.
    test::TempDir dir_;
    // Read by SetUp only, so assigning it has no effect on a server that is already running.
    std::function<void(ServerConfig&)> adjust_;
    // Top-lane announcements the issuer's client received during the latest run(), in order of
    // arrival.
    std::vector<std::string> last_overlays_;
    std::vector<std::string> last_relayed_;  // the issuer's own chat lines, as everyone hears them
};

// Follows one player from stranger to administrator, then reads the log to see that what was typed
// as a credential did not reach it. The order counts: the refusals need a player without rights,
// and the last reply needs one who already has them.
TEST_F(LiveCommands, DispatchAnswersUnknownWordsAndRedactsCredentials) {
    test::LogCapture capture;
    test::TestClient alice_client;
    const int alice = join(alice_client, "Alice");
    // Five commands: the whole burst of a player who is not an administrator.
    EXPECT_EQ(run(alice_client, alice, "/xyz"), std::vector<std::string>{"Unknown command: /xyz"});
    EXPECT_EQ(run(alice_client, alice, "/kick x"),
              std::vector<std::string>{"You don't have permission to use this command."});
    // This gets the answer of a failed admin login, not that of an unknown word, so /login reaches
    // the same check as /admin and its argument has to be hidden in the log as well.
    EXPECT_EQ(run(alice_client, alice, "/login secret"),
              std::vector<std::string>{"Invalid password."});
    EXPECT_EQ(run(alice_client, alice, "/admin"),
              std::vector<std::string>{"Usage: /admin <password>"});
    // The additional blanks show that the argument is trimmed at both ends, while the blanks
    // inside the password must survive for it to match.
    EXPECT_EQ(run(alice_client, alice, std::string("/admin  ") + PASSWORD + " "),
              std::vector<std::string>{"You are now an admin."});
    // Administrators are not limited.
    EXPECT_EQ(run(alice_client, alice, "/XYZ"), std::vector<std::string>{"Unknown command: /xyz"});
    // A slash with nothing after it, or only blanks, names no command and is dropped without even
    // the reply for an unknown word.
    EXPECT_TRUE(run(alice_client, alice, "/", 0).empty());
    EXPECT_TRUE(run(alice_client, alice, "/   ", 0).empty());
    EXPECT_EQ(run(alice_client, alice, "/admin again"),
              std::vector<std::string>{"You are already an admin."});
    // Once the server is stopped and destroyed it can write no further lines, so the search below
    // covers the complete log.
    live->stop();
    live.reset();
    EXPECT_TRUE(capture.contains("Command: Alice used /login <redacted>"));
    EXPECT_TRUE(capture.contains("Command: Alice used /admin <redacted>"));
    // Looks through the whole log and not just the command lines, so a credential written by some
    // other message would be found too.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
}

TEST_F(LiveCommands, ThreeWrongLoginsFromANetworkAddressKickAndBanIt) {
    const std::string address = non_loopback_address();
    // The lockout does not ban loopback clients, so on a machine without another address the ban
    // half of this test could not happen.
    if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    test::LogCapture capture;
    test::TestClient eve_client(true, address);
    const int eve = join(eve_client, "Eve");
    EXPECT_EQ(run(eve_client, eve, "/admin wrong-one"),
              std::vector<std::string>{"Invalid password."});
    // Placed between two wrong passwords to show that this refusal is not counted. If it were, the
    // next wrong password would be the third failure and would bring the kick instead of a reply.
    EXPECT_EQ(run(eve_client, eve, "/claimhost token"),
              std::vector<std::string>{"This server has no room host to claim."});
    EXPECT_EQ(run(eve_client, eve, "/admin wrong-two"),
              std::vector<std::string>{"Invalid password."});
    // Sent with say and not run, because the answer to the third failure is a disconnect and there
    // is no reply line to wait for.
    say(eve_client, eve, "/admin wrong-three");
    ASSERT_TRUE(eve_client.wait_disconnected(std::chrono::seconds(10)));
    EXPECT_EQ(eve_client.disconnect_reason(), retail::DISCONNECT::ERROR_KICKED);
    const auto ban =
        live->call([&] { return (live->server()).ban_manager.get()->is_banned(address); });
    ASSERT_TRUE(ban.has_value());
    EXPECT_EQ(ban->reason, "Too many failed admin login attempts");
    EXPECT_EQ(ban->name, "Eve");
    // The ban lasts 600 seconds from the moment it was made. The tolerance of 30 covers the time
    // the test has used since then.
    EXPECT_NEAR(ban->until - wall_clock_seconds(), 600.0, 30.0);
    live->call([&] { live->server().ban_manager->flush(); });  // the file is written beside
    // The quotes around the address make the search match the complete JSON string, so a longer
    // address that merely begins or ends with this one would not satisfy it.
    EXPECT_NE(bans_text().find("\"" + address + "\""), std::string::npos);

    // A fresh connection from the same address shows that the ban works on the address and not on
    // the connection that was kicked.
    test::TestClient again(true, address);
    EXPECT_EQ(refusal(again), retail::DISCONNECT::ERROR_TEMP_BANNED);
    live->stop();
    live.reset();
    EXPECT_TRUE(
        capture.contains("after 3 failed admin credential attempts; address banned for "
                         "600 s"));
    EXPECT_EQ(capture.count("anticheat admin_login_failed"), 1u);  // one line per 10 s
}

TEST_F(LiveCommands, TheRoomCreatorClaimsTheHostOnceAndIsToldThePassword) {
    const std::string token = "creator-token-0123456789abcdef";
    // The token has to be in the configuration when the server starts, hence the restart below.
    // The lambda refers to the local token, which is still alive when SetUp calls it.
    adjust_ = [&](ServerConfig& config) { config.admin_creator_token = token; };
    TearDown();
    SetUp();
    test::LogCapture capture;
    test::TestClient host_client, guest_client;
    const int host = join(host_client, "Maker");
    const int guest = join(guest_client, "Guest", 3);
    const std::string password_line =
        std::string("Room admin password: ") + PASSWORD +
        " (share it only with people who should get admin: they type /admin <password>).";

    EXPECT_EQ(
        run(host_client, host, "/claimhost " + token, 2),
        (std::vector<std::string>{"You created this room, so you are its admin.", password_line}));
    // A successful claim sets two flags: admin opens the administrators' commands, and room_host
    // marks this player as the room's creator.
    EXPECT_TRUE(with_player(host, [](Player& p) { return p.admin && p.moderation.room_host; }));
    EXPECT_EQ(run(host_client, host, "/roompassword"), std::vector<std::string>{password_line});
    // Being an administrator already is checked before the token is, so the host repeating the
    // claim isn't told that the token was used.
    EXPECT_EQ(run(host_client, host, "/claimhost " + token),
              std::vector<std::string>{"You are already an admin."});
    // The token works once: the next claim with it is refused and counted.
    EXPECT_EQ(run(guest_client, guest, "/claimhost " + token),
              std::vector<std::string>{"The room host was already claimed."});
    EXPECT_FALSE(with_player(guest, [](Player& p) { return p.admin; }));
    live->stop();
    live.reset();
    EXPECT_TRUE(capture.contains("Room host claimed by Maker (ip:127.0.0.1)"));
    EXPECT_TRUE(
        capture.contains("Refused room-host claim from Guest (ip:127.0.0.1): token already used"));
    // The refused claim carried the genuine token, so this covers both the log line of the success
    // and that of the refusal.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// Without a secure admin password nobody becomes admin, not even by typing the password the
// server holds; a wrong host token and a room password without a room host are refused too.
TEST_F(LiveCommands, AdminLoginIsRefusedWithoutASecurePasswordAndForAWrongHostToken) {
    test::TestClient client;
    const int id = join(client, "Eve");
    const std::string disabled =
        "Admin login is disabled on this server: the operator has not set a secure admin "
        "password.";
    struct Case {
        const char* what;
        std::string password;
    };
    // The last row is built from the limit itself, so it stays exactly one character too short if
    // MIN_ADMIN_PASSWORD_LENGTH changes.
    const std::vector<Case> cases{
        {"empty", ""},
        {"the shipped default", std::string(DEFAULT_ADMIN_PASSWORD)},
        {"one character short", std::string(MIN_ADMIN_PASSWORD_LENGTH - 1, 'k')},
    };
    for (const Case& c : cases) {
        // SetUp started the server with a good password, so the weak ones are put into the running
        // configuration. The login reads it anew at each attempt, or the rows would not get the
        // disabled reply.
        live->call([&] { live->server().config.admin_password = c.password; });
        // The player types exactly the password the server holds, so a plain comparison would let
        // it in. For the empty one it types x, because /admin without an argument is answered with
        // its usage line instead. Three such refusals in a row do not kick the client, so they are
        // not counted like wrong passwords.
        EXPECT_EQ(run(client, id, "/admin " + (c.password.empty() ? "x" : c.password)),
                  std::vector<std::string>{disabled})
            << c.what;
        EXPECT_FALSE(with_player(id, [](Player& p) { return p.admin; })) << c.what;
    }
    // The room password, an administrator's command, exists only in a player-hosted room.
    make_admin(id);
    EXPECT_EQ(
        run(client, id, "/roompassword"),
        std::vector<std::string>{"Only player-hosted rooms show their admin password in game."});
    // The flag has to go first: an administrator who types /claimhost is told that it is already
    // an admin, and the token would not be looked at.
    with_player(id, [](Player& p) { p.admin = false; });
    live->call([&] {
        live->server().config.admin_password = PASSWORD;
        live->server().config.admin_creator_token = "creator-token-0123456789abcdef";
    });
    // Differs from the configured token in its last character only, so a comparison that stopped
    // early or looked at a prefix would accept it.
    EXPECT_EQ(run(client, id, "/claimhost creator-token-0123456789abcdeX"),
              std::vector<std::string>{"Invalid host token."});
    EXPECT_FALSE(with_player(id, [](Player& p) { return p.admin || p.moderation.room_host; }));
}

TEST_F(LiveCommands, ANameIsFoundExactlyFirstAndASharedPrefixAsksForMore) {
    test::TestClient admin_client, bob_client, bobby_client, robert_client;
    const int admin = join(admin_client, "Chief");
    const int bob = join(bob_client, "Bob", 3);
    const int bobby = join(bobby_client, "Bobby", 2);
    const int robert = join(robert_client, "Robert", 3);
    make_admin(admin);
    const auto muted = [&](int id) { return with_player(id, [](Player& p) { return p.muted; }); };
    struct Case {
        std::string typed;
        std::string reply;
        int target;  // the player muted, or -1
    };
    // The names are matched from their beginning and without regard to case: rob finds Robert but
    // not Bob, and bo fits both Bob and Bobby, so it is refused with the number of matches.
    const std::vector<Case> cases{
        {"bob", "Muted Bob", bob},  // exact, though Bobby also begins with it
        {"BOBB", "Muted Bobby", bobby},
        {"rob", "Muted Robert", robert},
        {"bo", "2 players match bo; type more of the name.", -1},
        {"zed", "Player not found: zed", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(admin_client, admin, "/mute " + c.typed), std::vector<std::string>{c.reply})
            << c.typed;
        for (const int id : {bob, bobby, robert}) {
            // Checks all three players, so muting the wrong one fails as well as muting none. A
            // target of -1 equals none of their ids, so such a row expects nobody to be muted.
            EXPECT_EQ(muted(id), id == c.target) << c.typed << " " << id;
            // Cleared after each row; otherwise the next row would find the player muted by the
            // one before.
            with_player(id, [](Player& p) { p.muted = false; });
        }
    }
}

TEST_F(LiveCommands, LoopbackClientsAreKickedButNeverBanned) {
    // With the limit at 0 the very first wrong password already leads to the kick, so one attempt
    // is enough here.
    adjust_ = [](ServerConfig& config) { config.anticheat.admin_login_attempts = 0; };
    TearDown();
    SetUp();
    test::TestClient client;
    const int id = join(client, "Local");
    say(client, id, "/admin nope");
    ASSERT_TRUE(client.wait_disconnected(std::chrono::seconds(10)));
    EXPECT_EQ(client.disconnect_reason(), retail::DISCONNECT::ERROR_KICKED);
    // The kick is the same as for a network address, but no entry is made. A loopback entry would
    // shut out everyone who connects from this machine.
    EXPECT_TRUE(live->call([&] { return (live->server()).ban_manager.get()->bans().empty(); }));
    test::TestClient again;
    // No reason means the new connection was still up after the three seconds refusal() waits.
    EXPECT_EQ(refusal(again), std::nullopt);
}

TEST_F(LiveCommands, ABanRefusesTheRejoinWithItsReason) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    const int alice = join(alice_client, "Alice");
    join(bob_client, "Bob", 3);
    make_admin(alice);
    // The first word after the name is read as the duration and what follows it as the reason, so
    // 2h becomes 7200 seconds and spawn camping stays whole.
    say(alice_client, alice, "/ban Bob 2h spawn camping");
    ASSERT_TRUE(bob_client.wait_disconnected(std::chrono::seconds(10)));
    EXPECT_EQ(bob_client.disconnect_reason(), retail::DISCONNECT::ERROR_TEMP_BANNED);
    ASSERT_TRUE(
        heard(alice_client, packets::SERVER_PLAYER_ID, "Bob was banned for 2h: spawn camping"));

    // The command named a player, but the entry is looked up by address. Unlike the login lockout,
    // a ban given by an administrator does cover loopback.
    const auto ban =
        live->call([&] { return (live->server()).ban_manager.get()->is_banned("127.0.0.1"); });
    ASSERT_TRUE(ban.has_value());
    EXPECT_EQ(ban->reason, "spawn camping");
    EXPECT_NEAR(ban->until - wall_clock_seconds(), 7200.0, 30.0);

    test::TestClient rejoin;
    // The earlier client was thrown out as the ban was made. This one is refused while connecting,
    // with the same reason code.
    EXPECT_EQ(refusal(rejoin), retail::DISCONNECT::ERROR_TEMP_BANNED);

    // A permanent ban in its place refuses with the banned reason, not the temporary one.
    ASSERT_TRUE(live->call(
        [&] { return live->server().ban_manager->add("127.0.0.1", "Bob", "aimbot", 0); }));
    // The duration of 0 in the entry added above stands for a ban without an end. That entry
    // replaces the two-hour one for the same address, and the refusal code changes with it.
    test::TestClient again;
    EXPECT_EQ(refusal(again), retail::DISCONNECT::ERROR_BANNED);
}

// One row: the command an administrator types and the system lines it answers.
struct ReplyRow {
    // Typed exactly as given, blanks included, since several rows test how blanks are treated.
    std::string command;
    // Its size is also the number of system lines run() waits for, so an empty list makes the row
    // wait for its announcements or relayed lines, or for half a second if it has none.
    std::vector<std::string> replies;
    // When given: the top-lane announcements and the issuer's relayed chat lines it caused.
    std::optional<std::vector<std::string>> overlays = std::nullopt;
    // Leaving this or overlays out means the row does not check them. An empty list is a claim of
    // its own: the command must cause no such line, as for /me without words.
    std::optional<std::vector<std::string>> relayed = std::nullopt;
};

// Runs the whole table against a single server and then checks the effects that the replies alone
// don't prove.
TEST_F(LiveCommands, EveryCommandAnswersItsGoodAndBadArguments) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 3);
    make_admin(alice);
    // Gives the /stats row something to show. With 7 kills and no deaths the ratio is printed as
    // 7.00, so zero deaths do not lead to a division by zero.
    live->call([&] { live->server().players.get(alice)->kills = 7; });

    // The rows run from top to bottom and later ones depend on earlier ones. The second /god
    // switches off what the first switched on, the /netcode replies show settings made by rows
    // above them, and /lockscore both reports the lock that the team1_COLOR row set. A row moved
    // or inserted can therefore change the replies expected further down.
    const std::vector<ReplyRow> rows = {
        // moderation
        {"/kick", {"Usage: /kick <player> [reason]"}},
        {"/kick Nobody", {"Player not found: Nobody"}},
        {"/ban", {"Usage: /ban <player> [duration] [reason]"}},
        {"/ban Nobody 1h", {"Player not found: Nobody"}},
        {"/mute", {"Usage: /mute <player>"}},
        {"/mute bo", {"Muted Bob"}},
        {"/unmute Bob", {"Unmuted Bob"}},
        {"/unmute Zed", {"Player not found: Zed"}},
        {"/tp", {"Usage: /tp <player> [target] or /tp <x> <y> <z>"}},
        {"/tp 256 256 30", {"Teleported to (256.0, 256.0, 30.0)"}},
        {"/tp 600 10 10", {"Coordinates must be finite and inside the map"}},
        {"/tp 10 10 nan", {"Coordinates must be finite and inside the map"}},
        {"/tp 0.00001 1.5 2", {"Teleported to (1e-05, 1.5, 2.0)"}},
        {"/tp Bob", {"Teleported to Bob"}},
        {"/tp Bob Alice", {"Teleported Bob to Alice"}},
        {"/tp Bob x", {"Player not found: x"}},
        {"/god", {"God mode ON for Alice"}},
        {"/god", {"God mode OFF for Alice"}},
        {"/god Bob", {"God mode ON for Bob"}},
        {"/god Nobody", {"Player not found: Nobody"}},
        // player commands
        {"/help kick",
         {"/kick: Kick a player from the server", "Usage: /kick <player> [reason]", "Aliases: k"}},
        {"/help claimhost",
         {"/claimhost: Room creator's one-time admin claim (sent by the client)",
          "Usage: /claimhost <token>"}},
        {"/help /kick", {"Unknown command: /kick"}},
        {"/help",
         {"Commands:", "/admin, /help, /kill, /team, /score, /players, /pm, /me, /ping, /stats",
          "Admin commands:",
          "/kick, /ban, /mute, /unmute, /tp, /god, /roompassword, /netcode, /map, /mode, "
          "/restart, /endround, /say, /fog, /time, /balance, /bots, /acreport, "
          "/acstats, /lockscore, /infiniteblocks"}},
        {"/team", {"Usage: /team <team1|team2|spectator>"}},
        {"/team 1", {"Invalid team. Use: team1, team2, or spectator"}},
        {"/team TEAM1", {"You're already on that team!"}},
        {"/score", {"Blue: 0 points (1 players)", "Green: 0 points (1 players)"}},
        {"/players", {"Players (2/24):", "Blue: Alice", "Green: Bob"}},
        {"/pm Bob", {"Usage: /pm <player> <message>"}},
        {"/pm Bob  hello   there", {"[PM to Bob]: hello there"}},
        {"/pm Nobody hi", {"Player not found: Nobody"}},
        {"/stats", {"Alice - Kills: 7, Deaths: 0, K/D: 7.00"}},
        {"/stats Bob", {"Bob - Kills: 0, Deaths: 0, K/D: 0.00"}},
        {"/stats Nobody", {"Player not found: Nobody"}},
        {"/me", {}, std::nullopt, std::vector<std::string>{}},
        {"/me   waves  at all ", {}, std::nullopt, std::vector<std::string>{"* waves  at all"}},
        {"/me " + std::string(250, 'w'),
         {},
         std::nullopt,
         std::vector<std::string>{"* " + std::string(196, 'w')}},  // the line's 200
        // server administration
        {"/netcode", {"selfrow=True offset=0 interval=2"}},
        {"/netcode offset 3 interval x",
         {"usage: /netcode selfrow on|off offset <n> interval <n>"}},
        {"/netcode interval 0", {"netcode -> selfrow=True offset=3 interval=1"}},
        {"/netcode selfrow yes", {"netcode -> selfrow=False offset=3 interval=1"}},
        {"/netcode colour 1", {"unknown key: colour"}},
        {"/map", {"Current map: joined", "Usage: /map <mapname>"}},
        {"/map ../x", {"Invalid or empty map name"}},
        {"/map joined.vxl", {"Map joined is already loaded"}},
        {"/mode",
         {"Current mode: Team Deathmatch",
          "Usage: /mode <tdm|ctf|cctf|zom|vip|mh|tc|dia|dem|oc|arena>"}},
        {"/mode nosuch", {"Unknown mode: nosuch"}},
        {"/mode tdm", {"Mode TDM is already active"}},
        {"/say", {"Usage: /say <message>"}, std::vector<std::string>{}},
        // A chat line is cut to 200 characters before the command reads it.
        {"/say " + std::string(248, 'a'),
         {},
         std::vector<std::string>{"[SERVER] " + std::string(195, 'a')}},
        {"/say  all  hands ", {}, std::vector<std::string>{"[SERVER] all  hands"}},
        {"/fog 10 20", {"Usage: /fog <r> <g> <b>"}},
        {"/fog 10 20 x", {"Invalid RGB values"}},
        {"/fog 256 0 0", {"RGB values must be in range 0-255"}},
        {"/fog 10 20 30", {"Fog color set to (10, 20, 30)"}},
        {"/time -5", {"Invalid time value"}},
        {"/time 900", {"Time remaining set to 900 seconds"}},
        {"/balance", {"Teams are already balanced"}},
        {"/bots status", {"Bots disabled (0 active)"}},
        // team rules
        {"/lockscore", {"Usage: /lockscore <1|2|all> [on|off]"}},
        {"/lockscore all", {"Score lock - Blue: off, Green: off"}},
        {"/lockscore red on", {"Unknown team 'red'. /lockscore <1|2|all> [on|off]"}},
        {"/lockscore 1 maybe", {"Usage: /lockscore <1|2|all> [on|off]"}},
        {"/lockscore team1_COLOR on", {"Score lock on for Blue"}},  // the configured name
        {"/lockscore both", {"Score lock - Blue: on, Green: off"}},
        {"/lockscore * Disabled", {"Score lock off for Blue, Green"}},
        {"/infblocks 2 on", {"Infinite blocks on for Green"}},
        {"/infblocks 2 on", {"Infinite blocks on for Green"}},
        {"/infiniteblocks team2", {"Infinite blocks - Green: on"}},
    };
    for (const ReplyRow& row : rows) {
        // Both kinds of line go into one number because run() waits for their sum. The /say rows
        // expect one announcement and no reply, so they wait for 0 system lines and 1 heard line.
        const std::size_t heard =
            (row.overlays ? row.overlays->size() : 0) + (row.relayed ? row.relayed->size() : 0);
        EXPECT_EQ(run(alice_client, alice, row.command, row.replies.size(), heard), row.replies)
            << row.command;
        // Compared separately from the replies, since run() returns only the system lines and
        // leaves the announcements and relayed chat in the fixture's two lists.
        if (row.overlays) EXPECT_EQ(last_overlays_, *row.overlays) << row.command;
        if (row.relayed) EXPECT_EQ(last_relayed_, *row.relayed) << row.command;
    }
    // The round clock runs on: 55.2 s of 600 leave 9:04 for well under a second, and a slow
    // machine may take longer than that to answer.
    live->call([&] {
        BaseMode& mode = *live->server().mode;
        // The /time 900 row has changed the time remaining, so the limit and both clock values are
        // set afresh. 600 - 55.2 is 544.8 seconds, or 9 minutes and 4.8 seconds, which is shown as
        // 9:04 until the last 0.8 seconds have passed.
        mode.time_limit = 600.0;
        // The start time and the elapsed time have to agree, whichever of them the reply is worked
        // out from.
        mode.start_time = wall_clock_seconds() - 55.2;
        mode.elapsed_time = 55.2;
    });
    const std::vector<std::string> remaining = run(alice_client, alice, "/time");
    EXPECT_TRUE(remaining == std::vector<std::string>{"Time remaining: 9:04"} ||
                remaining == std::vector<std::string>{"Time remaining: 9:03"})
        << ::testing::PrintToString(remaining);
    // The refused /fog rows come before the good one, so the stored colour is the one from the row
    // that was accepted.
    EXPECT_EQ(live->call([&] { return live->server().fog_color_override; }),
              std::optional<RgbColor>(RgbColor{10, 20, 30}));
    // Everyone in the game gets the colour at once, not only at the next snapshot.
    const auto* fog = bob_client.wait_for_packet(packets::FogColor::id);
    ASSERT_NE(fog, nullptr);
    // The three parts are packed into one number with red highest: 10 * 65536 + 20 * 256 + 30 is
    // 660510. Swapped red and blue would give a different sum.
    EXPECT_EQ(test::decode<packets::FogColor>(*fog).color, 10u * 65536 + 20 * 256 + 30);
    // Set by the /god Bob row, which no later row switches back.
    EXPECT_TRUE(with_player(bob, [](Player& player) { return player.god_mode; }));
    // The row /netcode interval 0 was answered with interval=1, and this shows that the raised
    // value is what the configuration holds, not just what the reply printed.
    EXPECT_EQ(live->call([&] { return live->server().config.worldupdate_self_row_interval; }), 1);
}

TEST_F(LiveCommands, AModeWhoseSettingsFailItsConstructionIsRefusedAndNothingChanges) {
    test::TestClient alice_client;
    const int alice = join(alice_client, "Alice", 2);
    make_admin(alice);
    // Start-up builds every mode with a table and refuses this one, so it comes in afterwards.
    live->call([&] {
        live->server().config.mode_settings["dia"] = ConfigTable{{"score_limit", "lots"}};
    });
    // Kept as a witness: a restarted round would get a new start time, so finding the same value
    // later proves that the running round was left alone.
    const double started = live->call([&] { return live->server().mode->start_time; });
    EXPECT_EQ(run(alice_client, alice, "/mode dia"),
              std::vector<std::string>{"mode setting score_limit of [modes.dia] is not a number"});
    // Leaves time for a map or mode change begun in spite of the refusal to reach the client,
    // before the connection and the mode are checked.
    alice_client.pump(milliseconds(300));
    EXPECT_TRUE(alice_client.connected());
    live->call([&] {
        EXPECT_EQ(live->server().mode->name, "Team Deathmatch");
        EXPECT_EQ(live->server().mode->start_time, started) << "the round was not restarted";
        // The configured mode must not have switched to dia either, or the server would carry the
        // refused mode in its settings while the old one was being played.
        EXPECT_EQ(live->server().config.default_mode, "tdm");
    });
}

// The rows whose effect shows beyond the reply: a /kill's kill type, a /balance that moves a
// dead player, the line a /pm delivers, the ping and a team change that succeeds.
TEST_F(LiveCommands, CommandsThatKillMoveAndMessagePlayers) {
    // Bob and Carol have to be dead still when /balance runs, and several waits lie between their
    // /kill and that command.
    adjust_ = [](ServerConfig& config) { config.respawn_time = 120.0; };  // the dead stay dead
    TearDown();
    SetUp();
    test::TestClient alice_client, bob_client, carol_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 2);
    const int carol = join(carol_client, "Carol", 2);
    make_admin(alice);
    const auto team_of = [&](int id) { return with_player(id, [](Player& p) { return p.team; }); };

    for (const int id : {bob, carol}) {
        test::TestClient& client = id == bob ? bob_client : carol_client;
        // A successful /kill has no reply of its own, so its effect is looked for in the packets
        // of another client.
        EXPECT_TRUE(run(client, id, "/kill", 0).empty());
        EXPECT_TRUE(alice_client.wait_until([&] {
            // Watched from Alice's side, to show that the death is sent to other players. The
            // first kill packet for this id decides: if its type is a different one, the condition
            // stays false and the wait runs out.
            for (const auto& kill : collected<packets::KillAction>(alice_client))
                if (kill.player_id == id) return kill.kill_type == retail::CLASS_CHANGE_KILL;
            return false;
        })) << id;
    }
    EXPECT_EQ(run(bob_client, bob, "/kill"), std::vector<std::string>{"You're already dead!"});
    alice_client.take_packets();

    // Three on Blue, none on Green: one dead player moves, the latest to arrive.
    EXPECT_EQ(run(alice_client, alice, "/balance"),
              std::vector<std::string>{"Teams balanced: 1 player(s) moved"});
    // Bob and Carol are both dead, so death alone does not choose between them; Carol joined after
    // Bob and is the one to go. One move turns 3 to 0 into 2 to 1, which counts as balanced.
    EXPECT_EQ(team_of(carol), retail::TEAM2);
    EXPECT_EQ(team_of(bob), retail::TEAM1);

    // Runs of blanks in a private message shrink to one, whereas /me and /say keep those inside
    // their text. The reply shows the name as the player wrote it, not as it was typed here.
    EXPECT_EQ(run(alice_client, alice, "/pm bob  hi   there"),
              std::vector<std::string>{"[PM to Bob]: hi there"});
    EXPECT_TRUE(heard(bob_client, packets::SERVER_PLAYER_ID, "[PM from Alice]: hi there"));

    const auto ping = run(alice_client, alice, "/ping");
    ASSERT_EQ(ping.size(), 1u);
    // The number depends on the machine, so just its form is checked. regex_match has to fit the
    // whole line, which rules out a sign, a fraction or trailing text.
    EXPECT_TRUE(std::regex_match(ping[0], std::regex("Your ping: [0-9]+ ms"))) << ping[0];

    EXPECT_EQ(run(alice_client, alice, "/team spectator"),
              std::vector<std::string>{"You joined the spectators"});
    EXPECT_EQ(team_of(alice), retail::TEAM_SPECTATOR);
}

// /endround with a team number ends the round for that team (1 is Blue, 2 is Green); anything
// else ends it by time, for the leader.
TEST_F(LiveCommands, EndroundMapsItsTeamNumberToTheWinner) {
    test::TestClient alice_client;
    const int alice = join(alice_client, "Alice", 2);
    make_admin(alice);
    struct Case {
        std::string argument;
        std::optional<int> winner;
    };
    const std::vector<Case> cases{
        {"1", retail::TEAM1}, {"2", retail::TEAM2}, {"3", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE("/endround " + c.argument);
        // The last two cases end by time, and then the leading team wins. Setting Green's score
        // back to 0 keeps Green from being that leader, as those cases expect no winner.
        live->call([&] { live->server().teams.at(retail::TEAM2).score = 0; });
        say(alice_client, alice, "/endround " + c.argument);
        // The command is sent as chat and carried out later, so the flag is polled. The winner is
        // read after it, when the round is known to have ended.
        ASSERT_TRUE(test::eventually(
            [&] { return live->call([&] { return live->server().mode->ended; }); }));
        EXPECT_EQ(live->call([&] { return live->server().mode->winner; }), c.winner);
        // Starts a round that has not ended for the next case. Without it the poll above would
        // succeed at once on the old flag and compare the winner of the previous case.
        const auto restarted = live->await<TransitionResult>(
            [&] { return live->server().match_transition->restart_round(); });
        ASSERT_TRUE(restarted.ok) << restarted.message;
    }
}

TEST_F(LiveCommands, KicksAreAnnouncedAndLongReasonsAreCutToFit) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    const int alice = join(alice_client, "Alice", 2);
    join(bob_client, "Bob", 3);
    make_admin(alice);
    // Only the console's lines are long enough to need the cut; a chat line stops at 200.
    EXPECT_EQ(console("say " + std::string(248, 'a')),
              std::vector<std::string>{"Announcement is too long (max 256 characters)"});
    // The limit applies to the line with its prefix: [SERVER] and its blank take 9 characters, so
    // 247 more make exactly 256, and the 248 tried above are one too many.
    EXPECT_TRUE(console("say " + std::string(247, 'a')).empty());
    // The longest announcement reaches the players whole: "[SERVER] " and 247 characters.
    EXPECT_TRUE(alice_client.wait_until([&] {
        for (const auto& line : collected<packets::ChatMessage>(alice_client))
            if (line.chat_type == packets::CHAT_BIG &&
                line.value == "[SERVER] " + std::string(247, 'a'))
                return true;
        return false;
    }));
    // Typed with the alias k, so this also shows that the console accepts a command's short name.
    console("k Bob " + std::string(300, 'r'));
    ASSERT_TRUE(bob_client.wait_disconnected(std::chrono::seconds(10)));
    EXPECT_EQ(bob_client.disconnect_reason(), retail::DISCONNECT::ERROR_KICKED);
    // The opening Bob was kicked: with its blank is 16 characters long, so 240 of the 300 typed
    // remain. An overlong reason is cut to fit, while an overlong /say is refused.
    const std::string expected = "Bob was kicked: " + std::string(256 - 16, 'r');
    EXPECT_TRUE(heard(alice_client, packets::SERVER_PLAYER_ID, expected));
}

// The kicked or banned player hears the announcement, sent right before its disconnect, too.
TEST_F(LiveCommands, TheTargetHearsItsKickOrBanBeforeTheDisconnect) {
    test::TestClient alice_client;
    const int alice = join(alice_client, "Alice", 2);
    make_admin(alice);
    struct Case {
        std::string name;
        bool from_console;
        std::string command;  // the target's name follows
        std::string heard;
        std::uint32_t reason;
    };
    // Both ways of giving a command are covered, the console without a slash and an
    // administrator's chat with one. The kicks give no reason, so their announcement shows the
    // default text.
    const std::vector<Case> cases = {
        {"Bob", true, "kick", "Bob was kicked: Kicked by admin", retail::DISCONNECT::ERROR_KICKED},
        {"Dora", false, "/kick", "Dora was kicked: Kicked by admin",
         retail::DISCONNECT::ERROR_KICKED},
        // Last: the ban covers this address.
        {"Carl", true, "ban", "Carl was banned for 1h: griefing",
         retail::DISCONNECT::ERROR_TEMP_BANNED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.name);
        // Made anew for each case, because the previous target has been disconnected.
        test::TestClient target;
        join(target, c.name, 3);
        // Only the console row uses the bare word ban, so it is enough to compare with that; the
        // kicks get no arguments and fall back on the default reason.
        const std::string arguments = c.command == "ban" ? " 1h griefing" : "";
        if (c.from_console) {
            console(c.command + " " + c.name + arguments);
        } else {
            say(alice_client, alice, c.command + " " + c.name + arguments);
        }
        ASSERT_TRUE(target.wait_disconnected(std::chrono::seconds(10)));
        EXPECT_EQ(target.disconnect_reason(), c.reason);
        bool heard_it = false;
        // The lines are read after the disconnect has been seen, so nothing more can arrive.
        // Finding the announcement among them proves that it got there first.
        for (const auto& line : lines_from(target, packets::SERVER_PLAYER_ID))
            heard_it = heard_it || line.value == c.heard;
        EXPECT_TRUE(heard_it);
    }
}

// A kick or ban of a server bot retires it through the bot runtime: announced, gone from the
// roster and from every client, and never written to the ban list (a bot has no client key).
TEST_F(LiveCommands, AKickOrBanOfABotRetiresItAndListsNoBan) {
    test::LogCapture capture;
    test::TestClient alice_client;
    const int alice = join(alice_client, "Alice", 2);
    make_admin(alice);
    ASSERT_EQ(run(alice_client, alice, "/bots add 2 blue"),
              std::vector<std::string>{"Added 2 bot(s)"});
    struct Case {
        std::string command;  // the bot's name follows
        std::string tail;     // of the announcement, after the name
    };
    const std::vector<Case> cases = {
        {"/kick", " was kicked: Kicked by admin"},
        {"/ban", " was banned for 2h: cheating"},
    };
    std::vector<std::string> retired;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Id and name are copied out because the bot will be gone when they are needed. Taking the
        // front bot works for both cases, since the first one has left the list before the second
        // case begins.
        const auto [id, name] = live->call([&] {
            const PlayerPtr bot = live->server().bots->bots.front();
            return std::pair{bot->id, bot->name};
        });
        const std::string arguments = c.command == "/ban" ? " 2h cheating" : "";
        say(alice_client, alice, c.command + " " + name + arguments);
        EXPECT_TRUE(heard(alice_client, packets::SERVER_PLAYER_ID, name + c.tail));
        // The id is captured as a copy under its own name because C++17 does not let a lambda
        // capture a structured binding directly.
        EXPECT_TRUE(alice_client.wait_until([&, id = id] {
            for (const auto& left : collected<packets::PlayerLeft>(alice_client.packets()))
                if (left.player_id == id) return true;
            return false;
        })) << "the clients are told the bot left";
        live->call([&, id = id] {
            // By now the clients have been told, so the roster and the bot list are both expected
            // to be without it. An entry left in either would be a bot that is half removed.
            EXPECT_FALSE(live->server().players.contains(id));
            for (const PlayerPtr& bot : live->server().bots->bots) EXPECT_NE(bot->id, id);
        });
        retired.push_back(name);
    }
    EXPECT_TRUE(live->call([&] { return live->server().ban_manager->bans().empty(); }));
    // The word cheating was typed only as the reason of the /ban, so finding it in the file would
    // mean that the bot's ban had been written.
    EXPECT_EQ(bans_text().find("cheating"), std::string::npos) << bans_text();
    // Two bots were added and two retired, so an empty list also shows that no replacement was
    // brought in.
    EXPECT_TRUE(live->call([&] { return live->server().bots->bots.empty(); }));
    // Exactly one line per bot, so a retirement carried out twice would be noticed.
    for (const std::string& name : retired) EXPECT_EQ(capture.count("Bot retired: " + name), 1u);
}

TEST_F(LiveCommands, ReviewCommandsReadTheSuspicionReport) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 3);
    make_admin(alice);
    EXPECT_EQ(run(alice_client, alice, "/acreport"),
              std::vector<std::string>{"AC: no suspicious players (2 humans analysed)."});
    live->call([&] {
        // Adds bot9 to the roster. The next report must still speak of 2 humans, which shows that
        // bots are left out of that count as well as out of the analysis.
        add_roster_player(9);
        // The three numbers are shots, hits and headshots, as the tool line of /acstats prints
        // them. Bob's rate is 60/60, or 100%, against a threshold of 55%, and his score of 1.82
        // agrees with 100 / 55.
        combat::anticheat_stats(*player(bob)).weapons[retail::RIFLE_TOOL] = {60, 60, 60};
    });
    const std::string b = std::to_string(bob);
    EXPECT_EQ(run(alice_client, alice, "/acreport"),
              (std::vector<std::string>{"AC top 1 of 2 humans:",
                                        "!#" + b + " Bob score 1.82: headshot_hits"}));
    EXPECT_EQ(
        run(alice_client, alice, "/acreport #" + b),
        (std::vector<std::string>{"AC Bob (#" + b + ") score 1.82 FLAGGED",
                                  "  [1.8] headshot_hits: 60/60 hits are headshots (100% > 55%)"}));
    // Alice has fired nothing, so her report still answers, with a score of zero and a line saying
    // that no check was over its threshold.
    EXPECT_EQ(run(alice_client, alice, "/acreport Alice"),
              (std::vector<std::string>{
                  "AC Alice (#" + std::to_string(alice) + ") score 0.00 not flagged",
                  "  no check over threshold (or samples too small)"}));
    EXPECT_EQ(run(alice_client, alice, "/acreport bot9"),
              std::vector<std::string>{"bot9 is a bot (never analysed)."});
    EXPECT_EQ(run(alice_client, alice, "/acreport Nobody"),
              std::vector<std::string>{"Player not found: Nobody"});
    // Bob and bot9 both begin with "b": the moderation commands' ambiguity reply.
    EXPECT_EQ(run(alice_client, alice, "/acreport  b "),
              std::vector<std::string>{"2 players match b; type more of the name."});
    EXPECT_EQ(run(alice_client, alice, "/acstats BO"),
              std::vector<std::string>{"2 players match BO; type more of the name."});
    EXPECT_EQ(run(alice_client, alice, "/acstats"),
              std::vector<std::string>{"Usage: /acstats <player>"});

    // Here the id is typed without the # sign, which shows that a bare number is accepted as well.
    const auto stats = run(alice_client, alice, "/acstats " + b);
    // Has to be an ASSERT, because the lines below index up to stats[4] and would read past the
    // end of a shorter reply.
    ASSERT_GE(stats.size(), 5u);
    EXPECT_EQ(stats[0], "AC stats Bob (#" + b + ")");
    // A human in play has profile statistics, so its hitscan figures are counted, not absent.
    EXPECT_EQ(stats[1], "K/D 0/0 hitscan kills 0 HS kills 0");
    // These totals stay at 0 although the next line shows 60 shots, because the test filled in the
    // figures of one weapon and nothing else.
    EXPECT_EQ(stats[2], "shots 0 hits 0 headshots 0 pellet hits 0 seed shots 0");
    EXPECT_EQ(stats[3], "  tool 6: 60 shots 60 hits (100%) 60 hs");
    // With no engagement recorded there is no median to work out, so the reply prints n/a where a
    // number would otherwise stand.
    EXPECT_EQ(stats[4], "aim: engaged 0 on-head 0 snaps 0 acq 0 median n/a ms");
    // Unlike /acreport, which declines to analyse a bot, /acstats prints its figures and marks
    // them with [bot].
    EXPECT_EQ(run(alice_client, alice, "/acstats #9").front(), "AC stats bot9 (#9) [bot]");
}

}  // namespace
}  // namespace kelvarn
