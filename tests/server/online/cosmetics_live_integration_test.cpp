// Join codes and the cosmetic channel through real clients on loopback, against a community
// service stand-in: only a client whose verified identity declares the capability ever sees
// packet 240, and what it sees is the envelope of every player in the game.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "online_test_tools.h"
#include "server/online/cosmetic_replication.h"
#include "server/online/velmora_master.h"
#include "support/http_server.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {
using std::chrono::seconds;

using test::json_reply;

// Join code to (account, nickname, capabilities).
struct Account {
    std::string public_id;
    std::string nickname;
    // Sent as client_capabilities. Whether COSMETICS_CAPABILITY is among them decides if the
    // client is sent envelopes; its own outfit is published to capable clients either way, as
    // Bob's is.
    std::vector<std::string> capabilities;
    // The account's numeric id as the service sends it; a text of digits by default.
    nlohmann::json legacy_id = nullptr;
};
const std::map<std::string, Account>& accounts() {
    // Ada's list holds a second capability in front of the one that matters, so the server has to
    // search the list. Bob has only the other one and Cy has none.
    static const std::map<std::string, Account> all{
        {"~capableTicket1",
         {"ply_ada", "Ada", {"other", std::string(COSMETICS_CAPABILITY)}, nullptr}},
        {"~withoutTicket1", {"ply_bob", "Bob", {"other"}, nullptr}},
        {"~numericLegacy1", {"ply_cy", "Cy", {}, 76561198000000042ULL}},
    };
    return all;
}

// A code the stand-in cannot check (its store is down).
constexpr const char* SERVICE_DOWN_TICKET = "~serviceDown001";

class CosmeticsLive : public test::JoinedClientsTest {
  protected:
    CosmeticsLive() {
        // Values from the surrounding shell must not reach the server under test. ScopedEnv puts
        // them back when the fixture ends.
        for (const char* name :
             {"VRN_PUBLIC_HOST", "VRN_PUBLIC_PORT", "VRN_PUBLIC_QUERY_PORT", "VRN_SERVER_ID",
              "VRN_RELAY_LOBBY_ID", "VRN_MATCH_RESULTS_DIRECTORY"}) {
            env.unset(name);
        }
        env.set("VRN_MASTER_WRITE_TOKEN", "write-token");
        env.set("VRN_MASTER_URL", stub.url("") + "/");
        stub.serve("/api/master/servers/heartbeat", nlohmann::json{{"accepted", true}}.dump());
        stub.handle("/api/master/auth/consume-ticket", [](const test::HttpRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            const std::string ticket = body.value("ticket", std::string{});
            // Tested before the lookup because this code is not in accounts() either: the other
            // way round it would be answered with 401, a refusal, instead of 500, an undecided
            // check.
            if (ticket == SERVICE_DOWN_TICKET) return json_reply(500, {{"error", "db down"}});
            const auto found = accounts().find(ticket);
            if (found == accounts().end()) return json_reply(401, {{"message", "no such code"}});
            const Account& account = found->second;
            // Without an id of its own an account gets sixteen fixed digits plus the length of its
            // nickname. Ada and Bob therefore both get 76561198000000003; a test that needs
            // distinct ids has to fill in legacy_id.
            return json_reply(
                200, {{"authenticated", true},
                      {"player",
                       {{"public_id", account.public_id},
                        {"legacy_id", account.legacy_id.is_null()
                                          ? nlohmann::json("7656119800000000" +
                                                           std::to_string(account.nickname.size()))
                                          : account.legacy_id},
                        {"nickname", account.nickname},
                        {"account_type", "registered"},
                        {"identity_type", "steam"},
                        {"ranked_eligible", false},
                        {"client_capabilities", account.capabilities}}}});
        });
        // Ada wears a hat and an unsafe item the server must drop; Bob wears a tombstone.
        stub.handle("/api/cosmetics/equipped", [](const test::HttpRequest&) {
            // The reply is the same whatever the request asks for. A player it has no entry for,
            // such as one without an account, ends up with an envelope of empty items.
            return json_reply(
                200, nlohmann::json{
                         {"schema_version", 1},
                         {"players",
                          {{{"player_id", "ply_ada"},
                            {"items",
                             {{{"slot", "class:1:hat"}, {"cosmetic_id", "cap-1"}},
                              {{"slot", "class:1:body"}, {"cosmetic_id", "Bad Item"}}}}},
                           {{"player_id", "ply_bob"},
                            {"items", {{{"slot", "tombstone"}, {"cosmetic_id", "stone"}}}}}}}});
        });
    }

    void SetUp() override {
        start([&](ServerConfig& config) {
            config.velmora.results_path = (dir.path() / "round-results.sqlite3").string();
            // Cy's account by both of its ids.
            config.admin_auto_ids = {"quillon:ply_cy", "quillon:76561198000000042"};
        });
    }

    test::ScopedEnv env;
    test::TempDir dir;
    test::LogCapture logs;
    test::HttpServer stub;
};

// Builds the exact bytes expected, so key order and spacing count. envelope(3, "{}") gives the
// byte 0xF0, which is the packet id 240, then QKC1{"items":{},"player_id":3}. The hex escape ends
// at Q because Q is no hex digit; a digit or a letter from A to F there would be read into it.
std::string envelope(int player_id, const std::string& items) {
    return "\xF0QKC1{\"items\":" + items + ",\"player_id\":" + std::to_string(player_id) + "}";
}

TEST_F(CosmeticsLive, OnlyTheCapableClientGetsTheEnvelopesOfEveryPlayer) {
    test::TestClient ada_client, bob_client, legacy_client;
    const int ada = join(ada_client, "~capableTicket1", 2, true, "Ada");
    const int bob = join(bob_client, "~withoutTicket1", 3, true, "Bob");
    const int legacy = join(legacy_client, "Legacy", 2);
    ASSERT_GE(ada, 0);
    ASSERT_GE(bob, 0);
    ASSERT_GE(legacy, 0);

    // The refresh runs every few seconds; wait for all three envelopes to reach Ada.
    std::map<int, std::string> got;
    // The map is keyed by player id, so repeated envelopes for one player count once and the last
    // one read is kept.
    ASSERT_TRUE(ada_client.wait_until(
        [&] {
            for (const auto& packet : ada_client.packets()) {
                if (packet.id() != COSMETIC_PACKET_ID) continue;
                const std::string text(packet.body.begin(), packet.body.end());
                const auto at = text.rfind("\"player_id\":");
                if (at == std::string::npos) continue;
                // The marker "player_id": is 12 characters long with its quotes and colon, so the
                // number starts at 12 past it, and stoi stops at the closing brace.
                got[std::stoi(text.substr(at + 12))] = text;
            }
            return got.size() >= 3;
        },
        seconds(60)))
        << got.size();
    EXPECT_EQ(got[ada], envelope(ada, R"({"class:1:hat":"cap-1"})"));
    EXPECT_EQ(got[bob], envelope(bob, R"({"tombstone":"stone"})"));
    EXPECT_EQ(got[legacy], envelope(legacy, "{}"));

    // The others were in the game all along and never saw the packet id.
    for (auto* client : {&bob_client, &legacy_client}) {
        const int id = client == &bob_client ? bob : legacy;
        // Checked only after Ada has all three envelopes: before that, finding none here would
        // prove nothing.
        for (const auto& packet : received(*client, id)) {
            EXPECT_NE(packet.id(), COSMETIC_PACKET_ID) << "client " << id;
        }
    }

    // Bob leaves: the next publication sends Ada one envelope with no items for his id and
    // nothing for the players whose outfits did not change.
    ada_client.take_packets();
    // Ada's earlier packets were taken just before this, so envelopes from the first round cannot
    // end the wait below.
    bob_client.disconnect();
    std::vector<std::string> later;
    ASSERT_TRUE(test::eventually(
        [&] {
            // Both remaining clients are pumped, so that neither connection goes unserved during a
            // wait of up to a minute.
            ada_client.pump(std::chrono::milliseconds(5));
            legacy_client.pump(std::chrono::milliseconds(5));
            // Each round scans the packets from the start, so the list is emptied first to keep an
            // envelope from being counted twice.
            later.clear();
            for (const auto& packet : ada_client.packets()) {
                if (packet.id() == COSMETIC_PACKET_ID)
                    later.emplace_back(packet.body.begin(), packet.body.end());
            }
            return !later.empty();
        },
        seconds(60)));
    // Whatever else that publication sent is in by the marker.
    later.clear();
    for (const auto& packet : received(ada_client, ada)) {
        if (packet.id() == COSMETIC_PACKET_ID)
            later.emplace_back(packet.body.begin(), packet.body.end());
    }
    // Comparing the whole list also fails on a repeated envelope for Bob or an extra one for Ada
    // or the legacy player.
    EXPECT_EQ(later, std::vector<std::string>{envelope(bob, "{}")});
}

TEST_F(CosmeticsLive, ANumericAccountIdIsReadAsItsTextAndTheAccountIsMadeAdmin) {
    test::TestClient cy_client, bob_client;
    const int cy = join(cy_client, "~numericLegacy1", 2, true, "Cy");
    const int bob = join(bob_client, "~withoutTicket1", 3, true, "Bob");
    ASSERT_GE(cy, 0);
    ASSERT_GE(bob, 0);
    // The id is above 2^53, where a double no longer holds every integer. Read through one, it
    // would come out as 76561198000000048.
    EXPECT_EQ(with_player(cy, [](Player& player) { return player.account_legacy_id; }),
              std::optional<std::string>("76561198000000042"));
    EXPECT_TRUE(with_player(cy, [](Player& player) { return player.admin; }));
    EXPECT_FALSE(with_player(bob, [](Player& player) { return player.admin; }));
    // The server is gone before its log is counted, so no further line can arrive from it.
    live->stop();
    live.reset();
    // Of two matching keys the line names the one that sorts first.
    EXPECT_EQ(logs.count("Auto-admin: Cy (quillon:76561198000000042) from [admin] auto_admin"), 1u);
    // Both configured ids match Cy, yet only one line may appear. The numeric key is the one
    // named, since '7' sorts before 'p'.
    EXPECT_EQ(logs.count("Auto-admin: "), 1u);
}

// A code the service refuses ends in ERROR_NOTICKET. One that could not be checked, through a
// service error or a missing write token, ends in ERROR_TIMEOUT.
TEST_F(CosmeticsLive, AJoinCodeRefusedOrLeftUndecidedEndsTheJoinWithItsReason) {
    struct Case {
        const char* code;
        bool token;
        std::uint32_t reason;
        // The expected log line, with * standing for the client's port, which differs from run to
        // run.
        std::string line;
    };
    // The case without a token must stay last: the variable is not set again within the test, so a
    // case after it would run without the token too.
    const Case cases[] = {
        {"~unknownTicket1", true, retail::DISCONNECT::ERROR_NOTICKET,
         "Rejected invalid Velmora join code from 127.0.0.1:*: no such code"},
        {SERVICE_DOWN_TICKET, true, retail::DISCONNECT::ERROR_TIMEOUT,
         "Could not validate Velmora join code from 127.0.0.1:*: db down"},
        {"~capableTicket1", false, retail::DISCONNECT::ERROR_TIMEOUT,
         "Could not validate Velmora join code from 127.0.0.1:*: VRN_MASTER_WRITE_TOKEN is not "
         "configured"},
    };
    for (const Case& c : cases) {
        if (!c.token) env.unset("VRN_MASTER_WRITE_TOKEN");
        test::TestClient client;
        // The join is made step by step here because it is meant to fail at its last request,
        // after the map has been transferred.
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(std::vector<std::uint8_t>{0x21, 0x42, 0x63});
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        packets::NewPlayerConnection request;
        request.team = 2;
        // The join code travels in the name field.
        request.name = c.code;
        client.send_packet(request);
        ASSERT_TRUE(client.wait_disconnected(seconds(30))) << c.code;
        EXPECT_EQ(client.disconnect_reason(), std::optional<std::uint32_t>(c.reason)) << c.code;
    }
    const auto& lines = logs.lines();
    for (const Case& c : cases) {
        const std::string before = c.line.substr(0, c.line.find('*'));
        const std::string after = c.line.substr(c.line.find('*') + 1);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            const auto at = line.find(before);
            return at != std::string::npos && line.find(after, at) != std::string::npos;
        })) << c.line;
    }
}

}  // namespace
}  // namespace kelvarn
