// Queries through a real UDP socket against a running server whose two players joined as the
// retail client does.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/online/a2s_handler.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/query_flood.h"
#include "support/raw_datagrams.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket bound to one loopback address, so each test has a rate-limit bucket of its own.
class QuerySocket {
  public:
    explicit QuerySocket(const char* local) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, local, &address.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~QuerySocket() { ::close(fd_); }
    void send(int port, const Bytes& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        asked_ = static_cast<std::uint16_t>(port);
    }
    // The next datagram from the port last asked within `wait`, or none.
    std::optional<Bytes> receive(std::chrono::milliseconds wait) {
        Bytes data(65536);
        const long n = test::receive_from_port(fd_, asked_, data.data(), data.size(), wait);
        if (n < 0) return std::nullopt;
        data.resize(static_cast<std::size_t>(n));
        return data;
    }
    std::optional<Bytes> ask(int port, const Bytes& data,
                             std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        send(port, data);
        return receive(wait);
    }

  private:
    int fd_ = -1;
    std::uint16_t asked_ = 0;
};

const Bytes PREFIX{0xFF, 0xFF, 0xFF, 0xFF};

Bytes with(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

class A2SLive : public test::JoinedClientsTest {};

TEST_F(A2SLive, QueriesOfARunningServerWithTwoPlayers) {
    start([](ServerConfig& config) { config.name = "Live Query"; });
    test::TestClient first;
    test::TestClient second;
    join(first, "alpha");
    join(second, "bravo");
    QuerySocket socket("127.0.0.2");
    const int port = live->port();

    // The reply a running server sends is the one its handler builds from the same state.
    const auto info = socket.ask(port, with(PREFIX, {0x54}));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, live->call([&] { return live->server().a2s_handler->_make_info_response(); }));
    EXPECT_EQ((*info)[4], 0x49);
    const std::string info_text(info->begin(), info->end());
    EXPECT_NE(info_text.find(std::string("Live Query") + '\0'), std::string::npos);

    const auto challenge = socket.ask(port, with(with(PREFIX, {0x55}), {0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->size(), 9u);
    ASSERT_EQ((*challenge)[4], 0x41);
    const Bytes value(challenge->begin() + 5, challenge->end());
    const auto players = socket.ask(port, with(with(PREFIX, {0x55}), value));
    ASSERT_TRUE(players);
    ASSERT_GE(players->size(), 6u);
    EXPECT_EQ((*players)[4], 0x44);
    EXPECT_EQ((*players)[5], 2);
    const std::string player_text(players->begin(), players->end());
    EXPECT_NE(player_text.find(std::string("alpha") + '\0'), std::string::npos);
    EXPECT_NE(player_text.find(std::string("bravo") + '\0'), std::string::npos);

    const auto rules = socket.ask(port, with(with(PREFIX, {0x56}), value));
    ASSERT_TRUE(rules);
    EXPECT_EQ((*rules)[4], 0x45);

    EXPECT_EQ(socket.ask(port, text("HELLO")), text("HI"));
    const auto lan = socket.ask(port, text("HELLOLAN"));
    ASSERT_TRUE(lan);
    const std::string lan_text(lan->begin(), lan->end());
    EXPECT_NE(lan_text.find("\"players_current\": 2, \"players_max\": 24"), std::string::npos);

    // Near-misses and malformed requests get silence, and the players stay connected.
    for (const Bytes& bad : {text("HELLO "), text("hello"), text("HELLOLAN!"),
                             with(PREFIX, {0x54, 1, 2, 3, 4, 5}), with(PREFIX, {0x42}), PREFIX}) {
        socket.send(port, bad);
    }
    EXPECT_FALSE(socket.receive(std::chrono::milliseconds(300)));
    EXPECT_EQ(socket.ask(port, text("HELLO")), text("HI"));
    EXPECT_EQ(live->call([&] { return live->server().connections.size(); }), 2u);
}

TEST_F(A2SLive, OneSourceGetsNoMoreThanItsRateLimit) {
    start();
    QuerySocket socket("127.0.0.3");
    const int port = live->port();
    const A2SRateLimit limit = live->call([&] { return live->server().a2s_handler->rate_limit; });
    const auto sent_at = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) socket.send(port, with(PREFIX, {0x54}));
    // The first answer may be slow to come on a busy machine; the rest follow it closely.
    int replies = socket.receive(std::chrono::seconds(5)) ? 1 : 0;
    while (replies > 0 && socket.receive(std::chrono::milliseconds(500))) ++replies;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
    EXPECT_GE(replies, static_cast<int>(limit.burst) / 2);
    EXPECT_LE(replies, static_cast<int>(limit.burst + limit.per_second * seconds) + 1);
    // Another source is not held back by the first one's flood.
    QuerySocket other("127.0.0.4");
    EXPECT_EQ(other.ask(port, text("HELLO")), text("HI"));
}

// Spoofed requests from more sources than the source table holds, 20,000 and 120,000 a second
// (at most: the sender keeps to the server's receive queue), packed in a few hundred /24s or
// spread over 65,000 of them, each source new when it comes back or every datagram from a new
// one: browsers arriving meanwhile from new addresses, speaking the protocol with its challenge,
// are answered (a browser tries again after a quarter second unanswered, for up to two seconds),
// and what the flood gets stays within the budgets all sources share. The flood never fills more
// than half of the server's receive buffer: on two cores under the test suites the kernel dropped
// half of it, browsers' requests alike, and left three of twelve browsers unanswered after eight
// tries.
TEST_F(A2SLive, BrowsersAreAnsweredWhileRotatingSpoofedSourcesFlood) {
    start();
    const int port = live->port();
    const int server_socket = live->call([&] { return live->server().host->socket; });
    const A2SRateLimit limit = live->call([&] { return live->server().a2s_handler->rate_limit; });
    struct Flood {
        int sources;
        double rate;
        int prefixes;  // 0: 127.2.0.0 upwards
        // Datagrams sent before the browsers come: more sources than the table holds, and for a
        // flood that repeats its sources, each of them seen three times.
        std::uint64_t before_browsers;
    };
    const Flood floods[] = {{20000, 20000.0, 0, 16385},
                            {40000, 20000.0, 0, 16385},
                            {40000, 120000.0, 0, 16385},
                            {65000 * 256, 120000.0, 65000, 16385},
                            {20000, 120000.0, 20000, 20000 * 4}};
    for (const Flood& f : floods) {
        SCOPED_TRACE(std::to_string(f.sources) + " sources in " + std::to_string(f.prefixes) +
                     " /24s, " + std::to_string(f.rate) + " a second");
        const std::uint64_t answered_before =
            live->call([&] { return live->server().a2s_handler->answered; });
        const auto began = std::chrono::steady_clock::now();
        test::QueryFlood flood(static_cast<std::uint16_t>(port), f.sources, f.rate, f.prefixes);
        flood.pace_to(server_socket);
        flood.start(false);
        // A fixed second was not enough for a sender starved on two busy cores (13,353 sent).
        ASSERT_TRUE(test::eventually([&] { return flood.sent() >= f.before_browsers; },
                                     std::chrono::seconds(30)));
        int first_try = 0;
        int answered = 0;
        constexpr int BROWSERS = 12;
        // A sanitized server beside other sanitized suites can stand still for a second, past
        // all eight of a browser's quarter-second tries; there each try waits a second.
        const auto wait = test::sanitized_build() ? std::chrono::milliseconds(1000)
                                                  : std::chrono::milliseconds(250);
        for (int i = 0; i < BROWSERS; ++i) {
            if (flood.probe(wait)) {
                ++first_try;
                ++answered;
            } else {
                answered += flood.probe(wait, 7) ? 1 : 0;
            }
        }
        flood.stop();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::uint64_t replies =
            live->call([&] { return live->server().a2s_handler->answered; }) - answered_before;
        EXPECT_EQ(answered, BROWSERS) << "answered at the first try: " << first_try;
        EXPECT_LE(static_cast<double>(replies),
                  limit.small_burst + limit.total_burst +
                      (limit.small_per_second + limit.total_per_second) * seconds)
            << "sent " << flood.sent() << " in " << seconds << " s";
    }
    // Only the browsers proved their addresses; the spoofed sources never entered that table.
    EXPECT_LE(live->call([&] { return live->server().a2s_handler->proven_sources(); }), 120u);
}

}  // namespace
}  // namespace kelvarn
