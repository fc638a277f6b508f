// The password steps of a real connection of a running server, seen by a real ENet client.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/session/password_gate.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/password_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/enet_client.h"
#include "support/live_server.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::EnetClient;
using Kind = EnetClient::Event::Kind;

using Frames = std::vector<std::vector<std::uint8_t>>;

const std::vector<std::uint8_t> PASSWORD_NEEDED_FRAME = {112};
constexpr auto KICKED = static_cast<std::uint32_t>(retail::DISCONNECT::ERROR_KICKED);
constexpr auto TIMED_OUT = static_cast<std::uint32_t>(retail::DISCONNECT::ERROR_TIMEOUT);

ServerConfig private_config(std::string password, double timeout = 60.0) {
    ServerConfig config;
    config.default_map = "no-such-map";  // the flat map
    config.join_password = std::move(password);
    config.password_timeout_seconds = timeout;
    return config;
}

// What a client saw until it was disconnected or `window` passed: the bodies, unframed.
struct Seen {
    Frames packets;
    std::optional<std::uint32_t> disconnect_reason;
};

// Stops early once `enough` packets came.
Seen watch(EnetClient& client, milliseconds window, std::size_t enough = SIZE_MAX) {
    Seen seen;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline && seen.packets.size() < enough) {
        auto event = client.wait(milliseconds(10));
        if (event.kind == Kind::received) {
            const auto packet = test::unframe_server_datagram(event.data);
            EXPECT_EQ(packet.prefix, PACKET_PREFIX);
            seen.packets.push_back(packet.body);
        }
        if (event.kind == Kind::disconnected) {
            seen.disconnect_reason = event.disconnect_data;
            break;
        }
    }
    return seen;
}

// The one packet a client was sent, however late a busy machine sends it, and whatever else
// came a while after it (nothing, where the gate works).
Seen watch_one(EnetClient& client) {
    Seen seen = watch(client, milliseconds(20000), 1);
    if (seen.disconnect_reason) return seen;
    Seen more = watch(client, milliseconds(300));
    seen.packets.insert(seen.packets.end(), more.packets.begin(), more.packets.end());
    seen.disconnect_reason = more.disconnect_reason;
    return seen;
}

class PasswordGateLive : public ::testing::Test {
  protected:
    explicit PasswordGateLive(ServerConfig config = private_config("letmein"))
        : live(std::move(config)) {}

    void SetUp() override { live.start(); }

    void TearDown() override {
        // Challenges and their timers live on the loop thread.
        live.call([&] {
            challenges.clear();
            connections.clear();
            slot.reset();
        });
    }

    // Connects `client` and gives its server-side connection a challenge; returns its index.
    std::size_t connect(EnetClient& client) {
        const auto known = live.call([&] {
            std::set<const Connection*> out;
            for (const auto& c : live.server().connections) out.insert(c.get());
            return out;
        });
        EXPECT_EQ(
            client.connect(static_cast<std::uint16_t>(live.port()), CLIENT_PROTOCOL_VERSION).kind,
            Kind::connected);
        std::shared_ptr<Connection> fresh;
        EXPECT_TRUE(test::eventually([&] {
            fresh = live.call([&]() -> std::shared_ptr<Connection> {
                for (const auto& c : live.server().connections) {
                    if (!known.contains(c.get())) return c;
                }
                return nullptr;
            });
            return fresh != nullptr;
        }));
        return live.call([&] {
            connections.push_back(fresh);
            challenges.push_back(std::make_unique<JoinPasswordChallenge>(*fresh));
            return challenges.size() - 1;
        });
    }

    JoinPasswordGate& gate() { return gate_for(slot, live.server().config); }

    PasswordAsk ask(std::size_t index, double now) {
        return live.call([&] { return challenges[index]->ask(gate(), now); });
    }

    std::optional<PasswordOutcome> answer(std::size_t index, const packets::Bytes& packet,
                                          double now) {
        return live.call([&] {
            packets::ByteReader reader(std::span<const std::uint8_t>(packet).subspan(1));
            return challenges[index]->on_answer(gate(), reader, now);
        });
    }

    static packets::Bytes password(std::string text) {
        packets::Password packet;
        packet.password = std::move(text);
        return packet.generate();
    }

    test::LiveServer live;
    std::optional<JoinPasswordGate> slot;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::unique_ptr<JoinPasswordChallenge>> challenges;
};

TEST_F(PasswordGateLive, RightAnswerClearsAndStopsTheTimeout) {
    EnetClient client;
    const auto c = connect(client);
    const double t = join_password_clock();
    EXPECT_FALSE(live.call([&] { return challenges[c]->cleared(gate()); }));
    // Answers before the ask are ignored.
    EXPECT_EQ(answer(c, password("letmein"), t), std::nullopt);
    EXPECT_EQ(ask(c, t), PasswordAsk::ASKED);
    // A repeated ticket sends nothing more.
    EXPECT_EQ(ask(c, t + 0.1), PasswordAsk::ALREADY_ASKED);
    packets::PasswordProvided provided;
    provided.password = "letmein";
    EXPECT_EQ(answer(c, provided.generate(), t + 1.0), PasswordOutcome::ACCEPTED);
    EXPECT_TRUE(live.call([&] { return challenges[c]->cleared(gate()); }));
    EXPECT_FALSE(live.call([&] { return challenges[c]->timer_running(); }));
    // Answers after clearing are ignored; asking again does nothing.
    EXPECT_EQ(answer(c, password("x"), t + 2.0), std::nullopt);
    EXPECT_EQ(ask(c, t + 3.0), PasswordAsk::CLEARED);

    const Seen seen = watch_one(client);
    EXPECT_EQ(seen.packets, (Frames{PASSWORD_NEEDED_FRAME}));
    EXPECT_FALSE(seen.disconnect_reason);
}

TEST_F(PasswordGateLive, WrongAnswersKickAndLockTheHostOutAcrossARebuild) {
    EnetClient client;
    const auto c = connect(client);
    const double t = join_password_clock();
    // The client answers each PasswordNeeded once it has it.
    const auto asked_again = [&] {
        const Seen seen = watch(client, milliseconds(3000), 1);
        EXPECT_EQ(seen.packets, (Frames{PASSWORD_NEEDED_FRAME}));
        EXPECT_FALSE(seen.disconnect_reason);
    };
    ASSERT_EQ(ask(c, t), PasswordAsk::ASKED);
    asked_again();
    EXPECT_EQ(answer(c, password("nope"), t + 1.0), PasswordOutcome::RETRY);
    asked_again();
    // Unreadable and over-long answers count as wrong, even when they begin with the secret.
    EXPECT_EQ(answer(c, {111, 'l', 'e', 't'}, t + 2.0), PasswordOutcome::RETRY);
    asked_again();
    EXPECT_EQ(answer(c, password("letmein" + std::string(60, ' ')), t + 3.0),
              PasswordOutcome::REFUSED);
    // After the refusal, even the right answer is ignored.
    EXPECT_EQ(answer(c, password("letmein"), t + 4.0), std::nullopt);

    const Seen seen = watch(client, milliseconds(3000));
    EXPECT_TRUE(seen.packets.empty());
    EXPECT_EQ(seen.disconnect_reason, KICKED);

    // A map change replaces the configuration: the host stays locked out.
    live.call([&] {
        ServerConfig next = private_config("another");
        live.server().config = next;
    });

    EnetClient again;
    const auto d = connect(again);
    EXPECT_EQ(ask(d, t + 10.0), PasswordAsk::LOCKED_OUT);
    const Seen refused = watch(again, milliseconds(3000));
    EXPECT_TRUE(refused.packets.empty());
    EXPECT_EQ(refused.disconnect_reason, KICKED);

    // Once the lockout has run out the host is asked again.
    EnetClient later;
    const auto e = connect(later);
    EXPECT_EQ(ask(e, t + 3.0 + 60.0), PasswordAsk::ASKED);
    EXPECT_EQ(watch_one(later).packets, (Frames{PASSWORD_NEEDED_FRAME}));
}

// The prompts sent right before a refusal still reach the client: three wrong answers taken in
// one turn give two more PasswordNeeded, then the kick.
TEST_F(PasswordGateLive, PromptsSentJustBeforeTheRefusalArrive) {
    EnetClient client;
    const auto c = connect(client);
    const double t = join_password_clock();
    live.call([&] {
        ASSERT_EQ(challenges[c]->ask(gate(), t), PasswordAsk::ASKED);
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const packets::Bytes wrong = password("nope");
            packets::ByteReader reader(std::span<const std::uint8_t>(wrong).subspan(1));
            EXPECT_EQ(challenges[c]->on_answer(gate(), reader, t + attempt),
                      attempt < 3 ? PasswordOutcome::RETRY : PasswordOutcome::REFUSED);
        }
    });
    const Seen seen = watch(client, milliseconds(5000));
    EXPECT_EQ(seen.packets, Frames(3, PASSWORD_NEEDED_FRAME));
    EXPECT_EQ(seen.disconnect_reason, KICKED);
}

class OpenGateLive : public PasswordGateLive {
  protected:
    OpenGateLive() : PasswordGateLive(private_config("")) {}
};

TEST_F(OpenGateLive, NoPasswordMeansNothingIsAsked) {
    EnetClient client;
    const auto c = connect(client);
    EXPECT_TRUE(live.call([&] { return challenges[c]->cleared(gate()); }));
    EXPECT_EQ(ask(c, join_password_clock()), PasswordAsk::CLEARED);
    const Seen seen = watch(client, milliseconds(300));
    EXPECT_TRUE(seen.packets.empty());
    EXPECT_FALSE(seen.disconnect_reason);
}

class ShortTimeoutLive : public PasswordGateLive {
  protected:
    // The gate never waits less than one second.
    ShortTimeoutLive() : PasswordGateLive(private_config("letmein", 0.1)) {}
};

TEST_F(ShortTimeoutLive, SilenceTimesOut) {
    EnetClient client;
    const auto c = connect(client);
    ASSERT_EQ(ask(c, join_password_clock()), PasswordAsk::ASKED);
    const Seen seen = watch(client, milliseconds(5000));
    EXPECT_EQ(seen.packets, (Frames{PASSWORD_NEEDED_FRAME}));
    EXPECT_EQ(seen.disconnect_reason, TIMED_OUT);
    EXPECT_FALSE(live.call([&] { return challenges[c]->timer_running(); }));
}

TEST_F(ShortTimeoutLive, WrongAnswersDoNotStopTheTimeout) {
    EnetClient client;
    const auto c = connect(client);
    const double t = join_password_clock();
    ASSERT_EQ(ask(c, t), PasswordAsk::ASKED);
    EXPECT_EQ(answer(c, password("nope"), t + 0.6), PasswordOutcome::RETRY);
    const Seen seen = watch(client, milliseconds(5000));
    EXPECT_EQ(seen.packets, (Frames(2, PASSWORD_NEEDED_FRAME)));
    EXPECT_EQ(seen.disconnect_reason, TIMED_OUT);
}

TEST_F(ShortTimeoutLive, ClosingTheChallengeCancelsTheTimeout) {
    EnetClient client;
    const auto c = connect(client);
    ASSERT_EQ(ask(c, join_password_clock()), PasswordAsk::ASKED);
    live.call([&] { challenges[c]->cancel_timer(); });
    EnetClient other;
    const auto d = connect(other);
    ASSERT_EQ(ask(d, join_password_clock()), PasswordAsk::ASKED);
    // The connection's owner may drop the challenge before its timer fires.
    live.call([&] { challenges[d].reset(); });
    EXPECT_FALSE(watch(client, milliseconds(1800)).disconnect_reason);
    EXPECT_FALSE(watch(other, milliseconds(200)).disconnect_reason);
}

}  // namespace
}  // namespace kelvarn
