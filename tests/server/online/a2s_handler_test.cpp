#include "server/online/a2s_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/flat_server.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes le32(std::int32_t v) {
    Bytes out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}
const Bytes PREFIX{0xFF, 0xFF, 0xFF, 0xFF};
const Bytes QUERY = bytes(std::string_view("Source Engine Query\0", 20));

class A2STest : public test::FlatServerTest {
  protected:
    A2STest() : handler(server, [this] { return now; }) {}

    std::optional<Bytes> ask(const Bytes& request, std::uint16_t port = 5000) {
        return handler.reply_for(sender(port), request);
    }
    static QuerySender sender(std::uint16_t port) { return {htonl(0x7F000001), port}; }
    std::int32_t challenge(std::uint16_t port = 5000) {
        const auto reply = ask(PREFIX + Bytes{0x57}, port);
        EXPECT_TRUE(reply && reply->size() == 9 && (*reply)[4] == 0x41);
        std::int32_t value = 0;
        std::memcpy(&value, reply->data() + 5, 4);
        return value;
    }
    Bytes challenge_reply(std::uint16_t port = 5000) {
        return PREFIX + Bytes{0x41} + le32(handler.challenge_for(sender(port)));
    }

    double now = 100.0;
    A2SHandler handler;
};

TEST_F(A2STest, RequestsAreClassifiedOnTheirWholeBytes) {
    const std::int32_t good = challenge();
    const Bytes info = *ask(PREFIX + Bytes{0x54});
    ASSERT_EQ(info[4], 0x49);
    const Bytes wrong = le32(good ^ 0x5A5A);
    struct Case {
        const char* what;
        Bytes request;
        std::optional<Bytes> reply;
    };
    const Case cases[] = {
        {"bare INFO", PREFIX + Bytes{0x54}, info},
        {"INFO without challenge", PREFIX + Bytes{0x54} + QUERY, challenge_reply()},
        {"INFO with -1", PREFIX + Bytes{0x54} + QUERY + le32(-1), challenge_reply()},
        {"INFO with a wrong one", PREFIX + Bytes{0x54} + QUERY + wrong, challenge_reply()},
        {"INFO with a short challenge", PREFIX + Bytes{0x54} + QUERY + Bytes{1, 2, 3},
         challenge_reply()},
        {"INFO answered", PREFIX + Bytes{0x54} + QUERY + le32(good), info},
        {"INFO with trailing bytes", PREFIX + Bytes{0x54} + QUERY + le32(good) + Bytes{9, 9}, info},
        {"INFO of 10 bytes", PREFIX + Bytes{0x54, 'S', 'o', 'u', 'r', 'c'}, std::nullopt},
        {"INFO of 24 bytes", PREFIX + Bytes{0x54} + Bytes(QUERY.begin(), QUERY.end() - 1),
         std::nullopt},
        {"INFO with another query string",
         PREFIX + Bytes{0x54} + bytes(std::string_view("Source Engine Querx\0", 20)), std::nullopt},
        {"PLAYER of 5 bytes", PREFIX + Bytes{0x55}, challenge_reply()},
        {"RULES of 8 bytes", PREFIX + Bytes{0x56, 1, 2, 3}, challenge_reply()},
        {"PLAYER with -1", PREFIX + Bytes{0x55} + le32(-1), challenge_reply()},
        {"get challenge with extra bytes", PREFIX + Bytes{0x57, 7, 7}, challenge_reply()},
        {"unknown header", PREFIX + Bytes{0x58}, std::nullopt},
        {"prefix alone", PREFIX, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"HELLO", bytes("HELLO"), bytes("HI")},
        {"HELLO with a space", bytes("HELLO "), std::nullopt},
        {"hello", bytes("hello"), std::nullopt},
        {"HELLOLA", bytes("HELLOLA"), std::nullopt},
        {"HELLOLAN with a line feed", bytes("HELLOLAN\n"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.what;
    EXPECT_EQ((*ask(PREFIX + Bytes{0x55} + le32(good)))[4], 0x44);
    EXPECT_EQ((*ask(PREFIX + Bytes{0x56} + le32(good)))[4], 0x45);
}

TEST_F(A2STest, AChallengeBelongsToItsSenderAndItsSecretsLifetime) {
    const std::int32_t mine = challenge(5000);
    EXPECT_NE(mine, -1);
    // Another port of the same host, or a spoofed address, cannot use it.
    EXPECT_EQ(ask(PREFIX + Bytes{0x55} + le32(mine), 5001), challenge_reply(5001));
    EXPECT_EQ((*ask(PREFIX + Bytes{0x55} + le32(mine), 5000))[4], 0x44);
    for (int i = 0; i < 17999; ++i) handler.update();
    EXPECT_EQ(challenge(5000), mine);
    handler.update();
    EXPECT_NE(challenge(5000), mine);
    EXPECT_EQ(ask(PREFIX + Bytes{0x55} + le32(mine), 5000), challenge_reply(5000));
}

// Whether one GETCHALLENGE from `host` at the fixture's clock passes the rate limits.
bool answered(A2SHandler& handler, std::uint32_t host) {
    const std::uint64_t before = handler.answered;
    handler.intercept({htonl(host), 27005}, PREFIX + Bytes{0x57});
    return handler.answered > before;
}

// A query the handler answered or refused is taken from ENet, which would otherwise read its
// 0xFF prefix as a compressed connection attempt and run the range decoder over it; anything the
// handler has no answer for goes on to ENet.
TEST_F(A2STest, AnsweredAndRefusedQueriesAreTakenAndEverythingElseGoesOnToEnet) {
    const auto taken = [&](const Bytes& datagram) {
        return handler.intercept({htonl(7), 27005}, datagram);
    };
    EXPECT_FALSE(taken(Bytes{0x00, 0x80, 0x12, 0x34, 0x01}));  // a game datagram
    EXPECT_FALSE(taken(PREFIX + Bytes{0x42}));                 // a query we have no answer to
    EXPECT_FALSE(taken(bytes("HELLO!")));                      // six bytes: no probe
    EXPECT_TRUE(taken(bytes("HELLO")));
    EXPECT_TRUE(taken(PREFIX + Bytes{0x57}));
    while (handler.intercept({htonl(7), 27005}, PREFIX + Bytes{0x57}) &&
           handler.rate_limited == 0) {
    }
    const std::uint64_t refused = handler.rate_limited;
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(taken(PREFIX + Bytes{0x42}));  // refused before it is read: taken all the same
    EXPECT_FALSE(taken(Bytes{0x00, 0x80, 0x12, 0x34, 0x01}));
    EXPECT_EQ(handler.rate_limited, refused + 1);
}

TEST_F(A2STest, AFullSourceTableMakesRoomByEvictingTheLongestIdleSource) {
    handler.rate_limit.max_sources = 4;
    handler.rate_limit.prefix_bits = 32;  // the sources' own limits alone
    for (std::uint32_t host = 1; host <= 4; ++host) {
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(answered(handler, host));
        EXPECT_FALSE(answered(handler, host));  // its burst is spent
        now += 0.001;
    }
    EXPECT_TRUE(answered(handler, 5));  // source 1, the longest idle, makes room
    EXPECT_EQ(handler.tracked_sources(), 4u);
    EXPECT_FALSE(answered(handler, 4));  // still held, still spent
    EXPECT_TRUE(answered(handler, 1));   // forgotten, so new again
}

// A browser from a new address as it speaks the protocol: INFO with the query string, the
// challenge it is answered with, INFO again with that challenge. True when it got the INFO.
bool browser_gets_info(A2SHandler& handler, std::uint32_t host) {
    const QuerySender browser{htonl(host), 27005};
    const std::uint64_t before = handler.answered;
    handler.intercept(browser, PREFIX + Bytes{0x54} + QUERY);
    if (handler.answered == before) return false;
    handler.intercept(browser, PREFIX + Bytes{0x54} + QUERY + le32(handler.challenge_for(browser)));
    return handler.answered == before + 2;
}

// What a spoofer sends, from a source that changes with every datagram: every request that
// needs no challenge, and challenges it can only guess.
const Bytes& flood_request(std::uint32_t k) {
    static const std::vector<Bytes> requests{
        PREFIX + Bytes{0x54}, PREFIX + Bytes{0x54} + QUERY,
        PREFIX + Bytes{0x57}, PREFIX + Bytes{0x54} + QUERY + le32(0x12345678),
        PREFIX + Bytes{0x55}, PREFIX + Bytes{0x56} + le32(-1),
        bytes("HELLOLAN"),
    };
    return requests[k % requests.size()];
}

// 60,000 requests at `per_second` from 20,000 rotating sources (11.0.0.0 upwards), `request(k)`
// the k-th; the replies given to those for which `counted` holds.
std::uint64_t replies_to_rotating_sources(A2SHandler& handler, double& now, double per_second,
                                          const std::function<const Bytes&(std::uint32_t)>& request,
                                          const std::function<bool(const Bytes&)>& counted) {
    const double start = now;
    std::uint64_t replies = 0;
    for (std::uint32_t k = 0; k < 60000; ++k) {
        now = start + k / per_second;
        const std::uint64_t before = handler.answered;
        const Bytes& datagram = request(k);
        handler.intercept({htonl(0x0B000000 + k % 20000), 27005}, datagram);
        if (handler.answered > before && counted(datagram)) ++replies;
    }
    return replies;
}

TEST_F(A2STest, SpoofedSourcesCannotHideTheServerNorExceedTheTotalRate) {
    // 30,000 requests a second from 4,500 sources (each over its own rate) and from 17,000 and
    // 40,000 rotating ones (more than the table holds, so each is new when it comes back); a
    // browser arrives every quarter second while the flood goes on.
    const A2SRateLimit limit = handler.rate_limit;
    constexpr int PER_SECOND = 30000;
    constexpr int BROWSERS = 24;
    std::uint32_t browser = 0xC0A80000;
    for (const std::uint32_t sources : {4500u, 17000u, 40000u}) {
        SCOPED_TRACE(std::to_string(sources) + " sources");
        const std::uint32_t flood = 0x0A000000 + sources * 16;
        const double start = now;
        int browsers_answered = 0;
        // The flood's first second spends the budget it finds.
        for (int step = 0; step < PER_SECOND * (1 + BROWSERS / 4); ++step) {
            now = start + static_cast<double>(step) / PER_SECOND;
            const std::uint32_t k = static_cast<std::uint32_t>(step) % sources;
            handler.intercept({htonl(flood + k), 27005},
                              flood_request(static_cast<std::uint32_t>(step)));
            if (step >= PER_SECOND && step % (PER_SECOND / 4) == 0)
                browsers_answered += browser_gets_info(handler, ++browser) ? 1 : 0;
        }
        EXPECT_EQ(browsers_answered, BROWSERS);
        EXPECT_LE(handler.tracked_sources(), limit.max_sources);
        // Only the browsers proved their addresses.
        EXPECT_EQ(handler.proven_sources(), static_cast<std::size_t>(browser - 0xC0A80000));
        now += 60.0;
    }
}

// Replies larger than a challenge (INFO without one, the LAN information) stay within the total
// budget whatever the number of sources; challenges are 9 bytes, never more than the request on
// the wire, and bounded by each source's own rate.
TEST_F(A2STest, RepliesLargerThanAChallengeStayWithinTheTotalBudget) {
    const A2SRateLimit limit = handler.rate_limit;
    const double start = now;
    const std::uint64_t large =
        replies_to_rotating_sources(handler, now, 30000.0, flood_request, [](const Bytes& request) {
            return request == PREFIX + Bytes{0x54} || request == bytes("HELLOLAN");
        });
    EXPECT_LE(static_cast<double>(large),
              limit.total_burst + limit.total_per_second * (now - start));
    EXPECT_GT(large, 0u);
}

// Spoofed requests as loopback's QueryFlood spreads them, in 10.0.0.0/8: the k-th datagram from
// the /24 k % prefixes, its host (k / prefixes) % 256, and past 256 hosts a /24 from other ports;
// in turn a bare INFO, an INFO without a challenge, a challenge request and an INFO with a
// guessed challenge.
struct SpreadFlood {
    const char* what;
    double per_second;
    std::uint64_t sources;
    std::uint32_t prefixes;

    QuerySender sender(std::uint64_t k) const {
        const std::uint64_t source = k % sources;
        const auto network = static_cast<std::uint32_t>(source % prefixes);
        const auto host = static_cast<std::uint32_t>((source / prefixes) % 256);
        const auto port = static_cast<std::uint16_t>(27005 + source / (prefixes * 256ull));
        return {htonl(0x0A000000u | (network << 8) | host), port};
    }
};

// A browser of a network of its own that tries the exchange (INFO, then INFO with the challenge
// it was answered) up to three times, a second apart, from one port.
struct TryingBrowser {
    QuerySender sender;
    double next_try = 0.0;
    int tries = 0;
    bool answered = false;

    static constexpr int TRIES = 3;
    static constexpr double RETRY_SECONDS = 1.0;
    bool done() const { return answered || tries == TRIES; }
    void ask(A2SHandler& handler) {
        ++tries;
        next_try += RETRY_SECONDS;
        const std::uint64_t before = handler.answered;
        handler.intercept(sender, PREFIX + Bytes{0x54} + QUERY);
        if (handler.answered == before) return;
        handler.intercept(sender,
                          PREFIX + Bytes{0x54} + QUERY + le32(handler.challenge_for(sender)));
        answered = handler.answered == before + 2;
    }
};

// However a flood spreads its sources, the replies it gets stay within the budgets all sources
// share (challenges within that of small replies, INFO within the total), and a browser that
// arrives meanwhile is answered within its three tries: where the flood never repeats a source,
// its second try counts as a retry, which the flood's new sources cannot crowd out; where the
// flood repeats its sources, already its first try, a new source, which the flood's repeating
// ones cannot crowd out. The browsers come once a repeating flood's sources have each been seen
// three times.
TEST_F(A2STest, SpreadFloodsAreBoundedInTotalAndLeaveABrowserItsAnswer) {
    const A2SRateLimit limit = handler.rate_limit;
    struct Case {
        SpreadFlood flood;
        int tries;  // the most a browser may need
    };
    const Case cases[] = {
        {{"250,000 a second, each from a new source in 65,000 /24s", 250000.0, 65000ull * 256,
          65000},
         TryingBrowser::TRIES},
        {{"120,000 a second from 65,000 sources, one a /24", 120000.0, 65000, 65000}, 1},
        {{"250,000 a second from 40,000 sources in 4 /24s", 250000.0, 40000, 4}, 1},
    };
    constexpr double SECONDS = 5.5;
    constexpr double BROWSERS_FROM = 2.5;
    constexpr int BROWSERS = 4;
    std::uint32_t network = 0xC0A80001;  // 192.168.0.1 upwards, a /24 each
    for (const auto& [flood, tries] : cases) {
        SCOPED_TRACE(flood.what);
        now += 60.0;  // every budget full again
        const double start = now;
        std::vector<TryingBrowser> browsers;
        for (int i = 0; i < BROWSERS; ++i) {
            network += 256;
            browsers.push_back({{htonl(network), 27005}, start + BROWSERS_FROM + 0.25 * i});
        }
        std::uint64_t small = 0;
        std::uint64_t large = 0;
        const auto steps = static_cast<std::uint64_t>(flood.per_second * SECONDS);
        for (std::uint64_t k = 0; k < steps; ++k) {
            now = start + static_cast<double>(k) / flood.per_second;
            const Bytes& request = flood_request(static_cast<std::uint32_t>(k % 4));
            const std::uint64_t before = handler.answered;
            handler.intercept(flood.sender(k), request);
            if (handler.answered > before) ++(request == PREFIX + Bytes{0x54} ? large : small);
            for (TryingBrowser& browser : browsers)
                if (!browser.done() && now >= browser.next_try) browser.ask(handler);
        }
        const double seconds = now - start;
        EXPECT_LE(static_cast<double>(small), limit.small_burst + limit.small_per_second * seconds);
        EXPECT_LE(static_cast<double>(large), limit.total_burst + limit.total_per_second * seconds);
        EXPECT_GT(small, 0u);
        for (const TryingBrowser& browser : browsers) {
            EXPECT_TRUE(browser.answered) << "the browser of " << ntohl(browser.sender.host);
            EXPECT_LE(browser.tries, tries) << "the browser of " << ntohl(browser.sender.host);
        }
    }
}

// A flood of LAN probes from any number of sources is answered within its prefixes' budgets and
// spends nothing of the budget of larger replies: a bare INFO from a new address is answered.
TEST_F(A2STest, LanProbesSpendNoBudgetOfLargerReplies) {
    const A2SRateLimit limit = handler.rate_limit;
    const double start = now;
    static const Bytes hello = bytes("HELLO");
    const std::uint64_t his = replies_to_rotating_sources(
        handler, now, 60000.0, [](std::uint32_t) -> const Bytes& { return hello; },
        [](const Bytes&) { return true; });
    const double prefixes = 20000.0 / 256.0 + 1.0;
    EXPECT_LE(static_cast<double>(his),
              prefixes * (limit.prefix_burst + limit.prefix_per_second * (now - start)));
    const QuerySender fresh{htonl(0xC0A80101), 27005};
    const std::uint64_t before = handler.answered;
    handler.intercept(fresh, PREFIX + Bytes{0x54});
    EXPECT_EQ(handler.answered, before + 1);
}

// A refused request writes no DEBUG line: only what passed the limits is logged. Requests with no
// answer, which only go on to ENet, are no exception: from sources that rotate within one /24
// they stay within that prefix's budget, and from a new source in another /24 each time within
// the budget of small replies all sources share.
TEST_F(A2STest, DebugLinesComeOnlyForAdmittedRequests) {
    {
        test::LogCapture capture("DEBUG");
        const QuerySender source{htonl(0x0C000001), 27005};
        for (int i = 0; i < 200; ++i) {
            handler.intercept(source, PREFIX + Bytes{0x54} + QUERY);
            handler.intercept(source, bytes("HELLO"));
        }
        const std::uint64_t admitted = handler.answered;
        EXPECT_LE(admitted, static_cast<std::uint64_t>(handler.rate_limit.burst) + 1);
        EXPECT_EQ(capture.count("A2S query from 12.0.0.1:27005 header=0x54") +
                      capture.count("LAN HELLO from 12.0.0.1:27005"),
                  admitted);
    }
    const A2SRateLimit limit = handler.rate_limit;
    struct Case {
        const char* what;
        std::function<QuerySender(std::uint32_t)> sender;
        double budget_burst;
        double budget_per_second;
    };
    const Case cases[] = {
        {"sources rotating within one /24",
         [](std::uint32_t k) {
             return QuerySender{htonl(0x0D000000 + k % 256), 27005};
         },
         limit.prefix_burst, limit.prefix_per_second},
        {"a new source in another of 65,000 /24s each time",
         [](std::uint32_t k) {
             return QuerySender{htonl(0x0E000000 + (k % 65000) * 256 + k / 65000), 27005};
         },
         limit.small_burst, limit.small_per_second},
    };
    constexpr double PER_SECOND = 60000.0;
    constexpr std::uint32_t REQUESTS = 120000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now += 60.0;
        const double start = now;
        test::LogCapture capture("DEBUG");
        std::uint64_t to_enet = 0;
        for (std::uint32_t k = 0; k < REQUESTS; ++k) {
            now = start + k / PER_SECOND;
            // An unknown request and an INFO with another query string: no answer to either.
            const Bytes request =
                k % 2 == 0
                    ? PREFIX + Bytes{0x42}
                    : PREFIX + Bytes{0x54} + bytes(std::string_view("Source Engine Querx\0", 20));
            if (!handler.intercept(c.sender(k), request)) ++to_enet;
        }
        const double bound = c.budget_burst + c.budget_per_second * (now - start);
        const std::size_t lines = capture.count("A2S query from");
        EXPECT_LE(static_cast<double>(lines), bound);
        EXPECT_EQ(lines, to_enet);
        EXPECT_GT(lines, 0u);
    }
}

TEST_F(A2STest, InfoReplyByteForByte) {
    add_player(0, retail::TEAM1, "alpha");
    PlayerPtr bot = add_player(1, retail::TEAM2, "robo");
    bot->is_bot = true;
    server.config.name = "Ünïcode server";
    server.config.join_password = "secret";
    server.config.port = 32887;
    server.config.steam.region = "eu";
    const std::string map = server.world_manager->map_name();
    const Bytes expected =
        PREFIX + Bytes{0x49, 168} + bytes("Ünïcode server") + Bytes{0} + bytes(map) + Bytes{0} +
        bytes(std::string_view("cinderfall\0Cinderfall\0", 22)) + Bytes{0x9F, 0xE5} +
        Bytes{2, 24, 1, 'd', 'l', 1, 0} + bytes(std::string_view("1.0.0.0\0", 8)) +
        Bytes{0xB1, 0x77, 0x80} + Bytes{0x00, 0x7c, 0x55, 0x81, 0x7a, 0x0e, 0x40, 0x01} +
        bytes(std::string_view("v168;playlist=8;region=eu;mode=0001;gamemode=tdm\0", 49)) +
        Bytes{0x9F, 0xE5, 0x08, 0, 0, 0, 0, 0};
    EXPECT_EQ(*ask(PREFIX + Bytes{0x54}), expected);
}

TEST_F(A2STest, KeywordsDropTheModeWhenItWouldPassTheLimit) {
    server.config.steam.protocol_version = 2147483647;
    server.config.steam.playlist_id = 2147483647;
    server.config.steam.region = std::string(31, 'r');
    server.config.steam.texture_skin = std::string(31, 's');
    const Bytes info = *ask(PREFIX + Bytes{0x54});
    const std::string text(info.begin(), info.end());
    const std::string tags = "v2147483647;playlist=2147483647;region=" + std::string(31, 'r') +
                             ";mode=0001;skin=" + std::string(31, 's');
    EXPECT_NE(text.find(tags + std::string(1, '\0')), std::string::npos);
    EXPECT_EQ(text.find("gamemode="), std::string::npos);
}

TEST_F(A2STest, PlayerReplyListsTheRosterByIdWithFirstSeenTimes) {
    add_player(4, retail::TEAM2, "delta");
    add_player(1, retail::TEAM1)->name.clear();
    PlayerPtr bot = add_player(2, retail::TEAM2, "robo");
    bot->is_bot = true;
    bot->score = std::int64_t{1} << 40;
    server.players.get(4)->score = -3;
    const std::int32_t good = challenge();
    const Bytes request = PREFIX + Bytes{0x55} + le32(good);
    auto row = [](std::uint8_t index, std::string_view name, std::int32_t score, float seconds) {
        Bytes out = Bytes{index} + bytes(name) + Bytes{0} + le32(score);
        Bytes f(4);
        std::memcpy(f.data(), &seconds, 4);
        return out + f;
    };
    const Bytes first = PREFIX + Bytes{0x44, 3} + row(0, "Player1", 0, 0.0f) +
                        row(1, "robo", std::numeric_limits<std::int32_t>::max(), 0.0f) +
                        row(2, "delta", -3, 0.0f);
    EXPECT_EQ(*ask(request), first);
    now += 2.5;
    add_player(0, retail::TEAM1, "late");
    const Bytes later =
        PREFIX + Bytes{0x44, 4} + row(0, "late", 0, 0.0f) + row(1, "Player1", 0, 2.5f) +
        row(2, "robo", std::numeric_limits<std::int32_t>::max(), 2.5f) + row(3, "delta", -3, 2.5f);
    EXPECT_EQ(*ask(request), later);
}

TEST_F(A2STest, PlayerReplyStopsAt255Rows) {
    server.config.max_players = 255;
    for (int id = 0; id < 300; ++id) add_player(id, retail::TEAM1);
    const Bytes reply = *ask(PREFIX + Bytes{0x55} + le32(challenge()));
    EXPECT_EQ(reply[5], 255);
    const std::string text(reply.begin(), reply.end());
    EXPECT_NE(text.find(std::string("p254") + '\0'), std::string::npos);
    EXPECT_EQ(text.find(std::string("p255") + '\0'), std::string::npos);
}

TEST_F(A2STest, RulesReplyByteForByte) {
    server.config.respawn_time = 7.9;
    server.config.friendly_fire = true;
    server.teams.at(retail::TEAM1).score = 3;
    server.teams.erase(retail::TEAM2);
    auto rule = [](std::string_view key, std::string_view value) {
        return bytes(key) + Bytes{0} + bytes(value) + Bytes{0};
    };
    const std::string map = server.world_manager->map_name();
    const Bytes expected = PREFIX + Bytes{0x45, 9, 0} + rule("mode", "tdm") + rule("map", map) +
                           rule("friendly_fire", "1") + rule("fall_damage", "1") +
                           rule("respawn_time", "7") + rule("score_limit", "10") +
                           rule("team1", "TEAM1_COLOR") + rule("team2", "TEAM2_COLOR") +
                           rule("team1_score", "3");
    EXPECT_EQ(*ask(PREFIX + Bytes{0x56} + le32(challenge())), expected);
}

TEST_F(A2STest, LanInformationIsAsciiJson) {
    server.config.name = "Caf\xC3\xA9 \"quoted\" \xF0\x9F\x98\x80";
    add_player(0, retail::TEAM1);
    const std::string map = server.world_manager->map_name();
    const std::string expected =
        "{\"name\": \"Caf\\u00e9 \\\"quoted\\\" \\ud83d\\ude00\", \"players_current\": 1, "
        "\"players_max\": 24, \"map\": \"" +
        map + "\", \"game_mode\": \"tdm\", \"game_version\": \"1.0a1\"}";
    EXPECT_EQ(*ask(bytes("HELLOLAN")), bytes(expected));
}

}  // namespace
}  // namespace kelvarn
