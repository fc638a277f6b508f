#include "server/online/velmora_master.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "online_test_tools.h"
#include "server/base/async_tools.h"
#include "server/host/kelvarn_server.h"
#include "server/online/cosmetic_replication.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

constexpr const char* HEARTBEAT = "/api/master/servers/heartbeat";
constexpr const char* TICKET = "/api/master/auth/consume-ticket";
constexpr const char* STATS = "/api/master/stats";

using test::json_reply;

nlohmann::json good_player() {
    return {{"public_id", "ply_abc"},
            {"legacy_id", "76561198000000001"},
            {"nickname", "  Ada "},
            {"account_type", "registered"},
            {"identity_type", "steam"},
            {"ranked_eligible", true},
            {"client_capabilities", {"other", "kelvarn-cosmetics-v1"}},
            {"assigned_team", 3},
            {"steam_id", "76561198000000001"}};
}

class VelmoraBridge : public ::testing::Test {
  protected:
    VelmoraBridge() {
        for (const char* name :
             {"VRN_MASTER_URL", "VRN_PUBLIC_HOST", "VRN_PUBLIC_PORT", "VRN_PUBLIC_QUERY_PORT",
              "VRN_SERVER_ID", "VRN_RELAY_LOBBY_ID", "VRN_MATCH_RESULTS_DIRECTORY"}) {
            env.unset(name);
        }
        env.set("VRN_MASTER_WRITE_TOKEN", " secret-token ");
        env.set("VRN_MASTER_URL", stub.url("") + "/");
    }

    ServerConfig config() {
        ServerConfig c;
        c.port = 27015;
        c.velmora.results_path = (dir.path() / "state" / "round-results.sqlite3").string();
        return c;
    }

    std::unique_ptr<KelvarnServer> make_server(ServerConfig c) {
        return std::make_unique<KelvarnServer>(io.get_executor(), std::move(c));
    }

    PlayerPtr verified(KelvarnServer& server, int id, const std::string& account, int team) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        player->account_legacy_id = account;
        player->account_public_id = "ply_" + account;
        server.players.add(player);
        server.connections.add(connection);
        return player;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_awaitable(io, std::move(task));
    }

    test::ScopedEnv env;
    test::TempDir dir;
    test::HttpServer stub;
    test::LogCapture logs;
    asio::io_context io;
};

TEST_F(VelmoraBridge, TheHeartbeatCarriesTheTokenHeaderAndThePayloadInItsOrder) {
    env.set("VRN_PUBLIC_PORT", "27016");
    stub.serve(HEARTBEAT, json_reply(200, {{"accepted", true}}));
    auto server = make_server(config());
    run(server->velmora_master->publish_heartbeat());

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    for (const char* header :
         {"Authorization: Bearer secret-token", "Accept: application/json",
          "Content-Type: application/json", "User-Agent: Kelvarn/1.0 VelmoraBridge/1"}) {
        EXPECT_NE(request.head.find(header), std::string::npos) << header << "\n" << request.head;
    }
    const auto body = nlohmann::ordered_json::parse(request.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    const std::vector<std::string> expected = {
        "identifier",    "name",   "ip",          "port",        "queryPort",    "players",
        "human_players", "bots",   "max_players", "map",         "game_mode",    "mode_tla",
        "version",       "region", "official",    "playlist_id", "texture_skin", "classic",
        "monitor",       "beta",   "tags"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(body["identifier"], "127.0.0.1:27016");
    EXPECT_EQ(body["port"], 27016);
    EXPECT_EQ(body["queryPort"], 27016);
    EXPECT_EQ(body["game_mode"], "TDM");
    EXPECT_EQ(body["mode_tla"], "tdm");
    EXPECT_TRUE(body["texture_skin"].is_null());
    EXPECT_EQ(body["tags"],
              nlohmann::ordered_json({"velmora", "protocol=168", "identity=ticket-v1", "mode=0006",
                                      "public_port_mapped", "listen_port=27015"}))
        << body["tags"].dump();
    // The token is never written to the log.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos);
}

TEST_F(VelmoraBridge, TheHeartbeatTaskKeepsItsIntervalAndFollowsThePopulationAtItsGap) {
    bool accept = true;
    stub.handle(HEARTBEAT, [&](const test::HttpRequest&) {
        return json_reply(200, {{"accepted", accept}, {"detail", "busy"}});
    });
    ServerConfig c = config();
    c.velmora.heartbeat_interval_seconds = 10;  // below the floor of 15
    auto server = make_server(c);
    auto& bridge = *server->velmora_master;
    // Every flush offers the one result waiting in the outbox, which the service refuses.
    stub.serve(STATS, json_reply(503, {{"accepted", false}}));
    const auto settle = [&] {
        run([](VelmoraMasterService& b) -> asio::awaitable<void> {
            for (int i = 0; i < 5000 && b.flush_running(); ++i) co_await sleep_seconds(0.001);
        }(bridge));
        ASSERT_FALSE(bridge.flush_running());
    };
    verified(*server, 3, "303", retail::TEAM1)->kills = 1;
    bridge.schedule_round_results(retail::TEAM1);
    settle();
    ASSERT_EQ(bridge.outbox().pending(bridge.server_id()).size(), 1u);
    run(bridge.publish_heartbeat());  // the start's own heartbeat publishes the population

    // One poll a second from the start at 0, as the task polls; what each poll sent.
    double last_attempt = 0.0;
    std::vector<double> heartbeats, flushes;
    for (int second = 1; second <= 65; ++second) {
        if (second == 16) verified(*server, 1, "101", retail::TEAM1);
        if (second == 36) {
            verified(*server, 2, "202", retail::TEAM2);
            accept = false;  // failures keep the old population, so it is retried at the gap
        }
        if (second == 46) accept = true;
        const std::size_t sent = stub.hits(HEARTBEAT);
        const std::size_t offered = stub.hits(STATS);
        run(bridge.heartbeat_poll(last_attempt, second));
        settle();
        if (stub.hits(HEARTBEAT) > sent) heartbeats.push_back(second);
        if (stub.hits(STATS) > offered) flushes.push_back(second);
    }
    EXPECT_EQ(heartbeats, (std::vector<double>{15, 20, 35, 40, 45, 50, 65}));
    EXPECT_EQ(flushes, (std::vector<double>{15, 35, 65}));
    EXPECT_EQ(logs.count("Velmora heartbeat failed: busy"), 2u);
}

TEST_F(VelmoraBridge, RefusedHeartbeatsAndBadServerIdsFailWithTheirReasons) {
    stub.serve(HEARTBEAT, json_reply(200, {{"accepted", false}, {"detail", "slow down"}}));
    auto server = make_server(config());
    try {
        run(server->velmora_master->publish_heartbeat());
        FAIL() << "a refused heartbeat passed";
    } catch (const VelmoraMasterError& e) {
        EXPECT_STREQ(e.what(), "slow down");
    }

    env.set("VRN_SERVER_ID", "10.0.0.1:27015");
    try {
        run(server->velmora_master->publish_heartbeat());
        FAIL() << "a foreign server id passed";
    } catch (const VelmoraMasterError& e) {
        EXPECT_STREQ(e.what(),
                     "velmora server_id must equal public_host:public_port (127.0.0.1:27015)");
    }
    try {
        run(server->velmora_master->consume_join_ticket("~abcdefghijklmn"));
        FAIL() << "a join code passed with a bad server id";
    } catch (const JoinTicketUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("must equal"), std::string::npos);
    }
    // Starting with that id logs the reason and sends nothing; the server goes on.
    const std::size_t heartbeats = stub.hits(HEARTBEAT);
    run(server->velmora_master->start());
    run(server->velmora_master->close());
    EXPECT_TRUE(
        logs.contains("Initial Velmora heartbeat failed: velmora server_id must equal "
                      "public_host:public_port (127.0.0.1:27015)"));
    EXPECT_EQ(stub.hits(HEARTBEAT), heartbeats);
    env.set("VRN_SERVER_ID", "bad id!");
    try {
        server->velmora_master->server_id();
        FAIL() << "an id with a blank and a mark passed";
    } catch (const VelmoraMasterError& e) {
        EXPECT_STREQ(e.what(),
                     "velmora server_id must contain only letters, digits, ., _, :, or -");
    }
    env.unset("VRN_SERVER_ID");
    env.set("VRN_PUBLIC_PORT", "70000");
    try {
        server->velmora_master->server_id();
        FAIL();
    } catch (const VelmoraMasterError& e) {
        EXPECT_STREQ(e.what(), "VRN_PUBLIC_PORT must be between 1 and 65535");
    }
    env.set("VRN_PUBLIC_PORT", "port");
    try {
        server->velmora_master->server_id();
        FAIL();
    } catch (const VelmoraMasterError& e) {
        EXPECT_STREQ(e.what(), "VRN_PUBLIC_PORT must be an integer UDP port");
    }
}

// A reply is copied and printed as the bridge reads it, which recurses once per level.
TEST_F(VelmoraBridge, AReplyNestedPastTheBoundIsInvalidJson) {
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    stub.serve(HEARTBEAT, R"({"accepted": true, "detail": )" + deep + "}");
    auto server = make_server(config());
    try {
        run(server->velmora_master->publish_heartbeat());
        FAIL() << "a reply nested 400,000 levels deep was taken";
    } catch (const VelmoraMasterError& e) {
        EXPECT_STREQ(e.what(), "master returned invalid JSON");
    }
}

TEST_F(VelmoraBridge, AServiceAddressFromTheEnvironmentGetsTheSettingsCheck) {
    stub.serve(HEARTBEAT, json_reply(200, {{"accepted", true}}));
    auto server = make_server(config());
    // The token would travel in the clear, or to an address that hides credentials.
    for (const char* url : {"http://10.0.0.1:8080", "http://master.example", "ftp://localhost",
                            "https://user:pw@master.example", "https://master.example/?q=1"}) {
        env.set("VRN_MASTER_URL", url);
        try {
            run(server->velmora_master->publish_heartbeat());
            ADD_FAILURE() << url << " was used";
        } catch (const VelmoraMasterError& e) {
            EXPECT_STREQ(e.what(),
                         "VRN_MASTER_URL must be an HTTPS origin (localhost HTTP is allowed for "
                         "development)")
                << url;
        }
    }
    EXPECT_TRUE(stub.requests().empty());
    // Plain HTTP to this machine stays allowed.
    env.set("VRN_MASTER_URL", stub.url("") + "/");
    run(server->velmora_master->publish_heartbeat());
    EXPECT_EQ(stub.requests().size(), 1U);
}

TEST_F(VelmoraBridge, JoinCodesAreAcceptedRefusedOrUndecidedAsTheServiceAnswers) {
    auto server = make_server(config());
    auto& bridge = *server->velmora_master;
    int status = 200;
    nlohmann::json answer = {{"authenticated", true}, {"player", good_player()}};
    stub.handle(TICKET, [&](const test::HttpRequest&) { return json_reply(status, answer); });

    const VelmoraIdentity identity = run(bridge.consume_join_ticket("~abcdefghijklmn"));
    EXPECT_EQ(identity.nickname, "Ada");
    EXPECT_EQ(identity.assigned_team, 3);
    EXPECT_EQ(identity.client_capabilities, std::vector<std::string>{"kelvarn-cosmetics-v1"});
    const auto sent = nlohmann::json::parse(stub.requests().back().body);
    EXPECT_EQ(sent,
              nlohmann::json({{"ticket", "~abcdefghijklmn"}, {"server_id", "127.0.0.1:27015"}}));

    struct Case {
        int status;
        nlohmann::json body;
        bool rejected;
        std::string why;
    };
    const Case cases[] = {
        {401, nlohmann::json::object(), true, "join code is expired or already used"},
        {401, {{"message", "used"}}, true, "used"},
        {500, {{"error", "db down"}}, false, "db down"},
        {200, {{"authenticated", false}}, false, "identity service rejected the join"},
        {200, {{"authenticated", true}}, false, "identity service omitted the player record"},
        {200,
         {{"authenticated", true}, {"player", {{"public_id", "x"}}}},
         true,
         "master returned an invalid player identity"},
    };
    for (const Case& c : cases) {
        status = c.status;
        answer = c.body;
        try {
            run(bridge.consume_join_ticket("~abcdefghijklmn"));
            ADD_FAILURE() << "accepted: " << c.body.dump();
        } catch (const JoinTicketRejected& e) {
            EXPECT_TRUE(c.rejected) << c.body.dump();
            EXPECT_EQ(e.what(), c.why);
        } catch (const JoinTicketUnavailable& e) {
            EXPECT_FALSE(c.rejected) << c.body.dump();
            EXPECT_EQ(e.what(), c.why);
        }
    }

    // A malformed code never reaches the service; without a token nothing can be decided.
    const std::size_t before = stub.hits(TICKET);
    for (const char* bad :
         {"~abcdefghijklm", "~abcdefghijklmno", "~abcdefg.ijklmn", " ~abcdefghijklm"}) {
        EXPECT_THROW(run(bridge.consume_join_ticket(bad)), JoinTicketRejected) << bad;
    }
    EXPECT_EQ(stub.hits(TICKET), before);
    env.unset("VRN_MASTER_WRITE_TOKEN");
    try {
        run(bridge.consume_join_ticket("~abcdefghijklmn"));
        FAIL();
    } catch (const JoinTicketUnavailable& e) {
        EXPECT_STREQ(e.what(), "VRN_MASTER_WRITE_TOKEN is not configured");
    }
    EXPECT_EQ(stub.hits(TICKET), before);
}

TEST(VelmoraIdentityRecord, AssignedTeamsCapabilitiesAndRequiredFields) {
    struct Case {
        nlohmann::json team;
        std::optional<int> expected;
    };
    for (const Case& c : {Case{true, std::nullopt}, Case{1, std::nullopt}, Case{"2", std::nullopt},
                          Case{3, 3}, Case{2, 2}, Case{nullptr, std::nullopt}}) {
        nlohmann::json record = good_player();
        record["assigned_team"] = c.team;
        EXPECT_EQ(VelmoraIdentity::from_payload(record).assigned_team, c.expected) << c.team;
    }
    nlohmann::json plain = good_player();
    plain["client_capabilities"] = {"other"};
    plain.erase("ranked_eligible");
    plain.erase("steam_id");
    const VelmoraIdentity identity = VelmoraIdentity::from_payload(plain);
    EXPECT_TRUE(identity.client_capabilities.empty());
    EXPECT_FALSE(identity.ranked_eligible);
    EXPECT_FALSE(identity.steam_id);
    // Each identity field is read as text: a numeric account id is its digits.
    nlohmann::json numeric = good_player();
    numeric["legacy_id"] = 76561198000000001ULL;
    EXPECT_EQ(VelmoraIdentity::from_payload(numeric).legacy_id, "76561198000000001");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"public_id", "abc"},
                                                             {"legacy_id", "12a"},
                                                             {"legacy_id", -12},
                                                             {"legacy_id", 1.5},
                                                             {"legacy_id", true},
                                                             {"nickname", "   "},
                                                             {"account_type", "admin"},
                                                             {"identity_type", "legacy"}}) {
        nlohmann::json record = good_player();
        record[key] = value;
        EXPECT_THROW(VelmoraIdentity::from_payload(record), JoinTicketRejected) << key;
    }
}

TEST_F(VelmoraBridge, ResultsWaitInTheOutboxUntilAcceptedAndOnlyAnEventTheServiceBlamesStepsAside) {
    auto server = make_server(config());
    auto& bridge = *server->velmora_master;
    const auto ada = verified(*server, 1, "101", retail::TEAM1);
    const auto bob = verified(*server, 2, "202", retail::TEAM2);
    // Neither a bot nor a legacy player ever appears.
    auto legacy = verified(*server, 3, "303", retail::TEAM1);
    legacy->account_legacy_id.reset();
    auto bot = verified(*server, 4, "404", retail::TEAM2);
    bot->is_bot = true;
    for (const auto& p : {ada, bob, legacy, bot}) p->kills = 2;

    int status = 503;
    std::vector<std::string> delivered;
    stub.handle(STATS, [&](const test::HttpRequest& request) {
        const auto event = nlohmann::json::parse(request.body);
        if (status == 200) delivered.push_back(event["event_id"]);
        return json_reply(status, {{"accepted", status == 200}, {"detail", "not now"}});
    });

    bridge.schedule_round_results(retail::TEAM1);
    EXPECT_THROW(run(bridge.flush_round_results()), VelmoraMasterError);
    const std::string sid = bridge.server_id();
    auto pending = bridge.outbox().pending(sid);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(bridge.pending_results(), 0u);
    const auto players = pending.front()["players"];
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0]["steamid"], "101");
    EXPECT_EQ(players[0]["stats"]["1"], nlohmann::json({2, 2}));
    EXPECT_EQ(players[0]["stats"]["159"], nlohmann::json({1, 0}));
    EXPECT_EQ(players[1]["stats"]["160"], nlohmann::json({1, 0}));
    EXPECT_FALSE(pending.front().contains("match"));  // a round of no time has no match block
    EXPECT_FALSE(players[0].contains("participation"));

    // Two more rounds wait behind the first while the service refuses.
    for (int round = 0; round < 2; ++round) {
        bridge.begin_round();
        ada->kills += 1;
        bridge.schedule_round_results(std::nullopt);
        EXPECT_THROW(run(bridge.flush_round_results()), VelmoraMasterError);
    }
    EXPECT_EQ(bridge.outbox().pending(sid).size(), 3u);
    EXPECT_TRUE(delivered.empty());

    // A refused token, a wrong address or any other refusal that says nothing against the
    // event keeps all three in order; nothing is moved aside.
    for (const int refused : {400, 401, 403, 404, 405, 409, 410, 500}) {
        status = refused;
        EXPECT_THROW(run(bridge.flush_round_results()), VelmoraMasterError) << refused;
        EXPECT_EQ(bridge.outbox().pending(sid).size(), 3u) << refused;
        EXPECT_TRUE(bridge.outbox().dead_letters(sid).empty()) << refused;
    }
    EXPECT_TRUE(delivered.empty());
    const auto kept = bridge.outbox().pending(sid);
    ASSERT_EQ(kept.size(), 3u);
    const std::string first_event = kept.front()["event_id"];

    // An answer that blames the event's own content moves that event alone aside; what follows
    // is delivered in order.
    int calls = 0;
    stub.handle(STATS, [&](const test::HttpRequest& request) {
        const auto event = nlohmann::json::parse(request.body);
        if (calls++ == 0) return json_reply(422, {{"detail", "unknown account"}});
        delivered.push_back(event["event_id"]);
        return json_reply(200, {{"accepted", true}});
    });
    run(bridge.flush_round_results());
    EXPECT_TRUE(bridge.outbox().pending(sid).empty());
    EXPECT_EQ(delivered.size(), 2u);
    const auto dead = bridge.outbox().dead_letters(sid);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead.front().status, 422);
    EXPECT_EQ(dead.front().event_id, first_event);
    EXPECT_EQ(logs.count("Velmora round results accepted: event=round_"), 2u);
    const auto& lines = logs.lines();
    const auto moved = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("Velmora refused round results for good: event=" + first_event +
                         " status=422: unknown account") != std::string::npos;
    });
    ASSERT_NE(moved, lines.end());
    EXPECT_NE(moved->find("WARNING"), std::string::npos) << *moved;
}

TEST_F(VelmoraBridge, ALeaverAndAStayerBothAppearAndOnlyTheStayerGetsTheOutcome) {
    auto server = make_server(config());
    auto& bridge = *server->velmora_master;
    stub.serve(STATS, json_reply(503, {{"accepted", false}}));
    bridge.begin_round();
    const auto stayer = verified(*server, 1, "101", retail::TEAM1);
    auto leaver = verified(*server, 2, "202", retail::TEAM2);
    leaver->kills = 3;
    bridge.accumulate_departing_player(*leaver);
    server->players.remove(leaver->id);
    // The same account again, later in the round: one result with both stints.
    auto again = verified(*server, 2, "202", retail::TEAM2);
    again->kills = 1;
    bridge.accumulate_departing_player(*again);
    server->players.remove(again->id);
    stayer->score = 5;

    bridge.schedule_round_results(std::nullopt);
    EXPECT_THROW(run(bridge.flush_round_results()), VelmoraMasterError);
    const auto event = bridge.outbox().pending(bridge.server_id()).at(0);
    const auto players = event["players"];
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0]["steamid"], "202");  // departed accounts come first
    EXPECT_EQ(players[0]["stats"]["1"], nlohmann::json({4, 4}));
    EXPECT_FALSE(players[0]["stats"].contains("161"));
    EXPECT_EQ(players[1]["stats"]["161"], nlohmann::json({1, 0}));
    EXPECT_EQ(players[1]["stats"]["201"], nlohmann::json({1, 5}));
    EXPECT_EQ(players[1]["stats"]["192"], nlohmann::json({1, 5}));  // the tdm total
}

TEST_F(VelmoraBridge, NothingIsCapturedOnTheEditorHostsOrWithoutAVerifiedPlayer) {
    {
        auto server = make_server(config());
        server->velmora_master->schedule_round_results(retail::TEAM1);
        EXPECT_EQ(server->velmora_master->pending_results(), 0u);
        EXPECT_TRUE(server->velmora_master->outbox().pending("127.0.0.1:27015").empty());
    }
    ServerConfig c = config();
    c.ugc_runtime = true;
    auto server = make_server(c);
    verified(*server, 1, "101", retail::TEAM1)->kills = 1;
    server->velmora_master->schedule_round_results(retail::TEAM1);
    EXPECT_EQ(server->velmora_master->pending_results(), 0u);
    EXPECT_EQ(stub.hits(STATS), 0u);
}

TEST(CosmeticEnvelope, CleansItemsAndLaysOutTheEnvelope) {
    const nlohmann::json items = {{{"slot", "tombstone"}, {"cosmetic_id", "old-stone"}},
                                  {{"slot", "tombstone"}, {"cosmetic_id", "new-stone"}},
                                  {{"slot", "weapon:6:world"}, {"cosmetic_id", "Gold"}},
                                  {{"slot", "weapon:1234:world"}, {"cosmetic_id", "gold"}},
                                  {{"slot", "class:2:hat"}, {"cosmetic_id", "cap-1"}},
                                  "junk"};
    const auto packet = appearance_packet(7, items);
    const std::string text(packet.begin(), packet.end());
    EXPECT_EQ(text,
              std::string("\xF0QKC1") +
                  R"({"items":{"class:2:hat":"cap-1","tombstone":"new-stone"},"player_id":7})");
    const auto empty = appearance_packet(9, "not a list");
    EXPECT_EQ(std::string(empty.begin() + 5, empty.end()), R"({"items":{},"player_id":9})");
    EXPECT_THROW(appearance_packet(256, items), std::invalid_argument);
    EXPECT_THROW(appearance_packet(true, items), std::invalid_argument);

    // Only the first 64 entries count.
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 64; ++i) many.push_back({{"slot", "tombstone"}, {"cosmetic_id", "a"}});
    many.push_back({{"slot", "class:1:body"}, {"cosmetic_id", "late"}});
    const auto trimmed = appearance_packet(1, many);
    EXPECT_EQ(std::string(trimmed.begin(), trimmed.end()).find("late"), std::string::npos);
}

TEST(CosmeticFetch, BatchesOf32AndRefusesMalformedAnswers) {
    test::HttpServer stub;
    std::vector<std::size_t> batch_sizes;
    int version = 1;
    stub.handle("/api/cosmetics/equipped", [&](const test::HttpRequest& request) {
        std::size_t ids = 0;
        for (std::size_t at = 0; (at = request.target.find("player_id=", at)) != std::string::npos;
             ++at) {
            ++ids;
        }
        batch_sizes.push_back(ids);
        nlohmann::json rows = nlohmann::json::array();
        rows.push_back(
            {{"player_id", "ply_0"}, {"items", {{{"slot", "tombstone"}, {"cosmetic_id", "x"}}}}});
        rows.push_back({{"player_id", "ply_stranger"}, {"items", nlohmann::json::array()}});
        return json_reply(200, {{"schema_version", version}, {"players", rows}});
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 70; ++i) ids.push_back("ply_" + std::to_string(i));
    const auto result = fetch_equipped(stub.url(""), ids);
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{32, 32, 6}));
    EXPECT_EQ(result.size(), 1u);  // an id outside the batch is ignored
    EXPECT_TRUE(result.contains("ply_0"));

    version = 2;
    EXPECT_THROW(fetch_equipped(stub.url(""), {"ply_0"}), std::runtime_error);
}

}  // namespace
}  // namespace kelvarn
