/*
 * Checks the password rules without a network or a real clock: each time is a plain number handed
 * in, so a lockout of a minute or a day takes no time to test. A gate built from a configuration
 * is tried on its comparison of secrets, its limits and its table of locked-out hosts. Scripted
 * answers then go to a session, which keeps the attempt count and the cleared state itself while
 * the gate it asks stays const. Hosts are locked by address without a port, and the last cases
 * check how that form is made.
 */
#include "server/session/password_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/base/server_config.h"

namespace kelvarn {
namespace {

// Only the secret is set. The limits keep their defaults of 3 attempts, 60 seconds to answer and
// 60 seconds of lockout, and the times used further down are worked out from these.
ServerConfig config_with(std::string password) {
    ServerConfig config;
    config.join_password = std::move(password);
    return config;
}

TEST(JoinPasswordGate, MatchesOnlyTheExactSecret) {
    // 64 bytes is the longest secret tried that still matches itself.
    const std::string long_secret(64, 'a');
    struct Case {
        std::string secret;
        // nullopt is an answer without readable text, which is not the same as an empty one.
        std::optional<std::string> candidate;
        bool matches;
    };
    // Secrets are compared byte by byte. The two spellings of "päss" look alike on screen, but one
    // has a single letter and the other an "a" with a combining mark, so they differ.
    const std::vector<Case> cases = {
        {"hunter22", "hunter22", true},
        {"hunter22", "hunter2", false},
        {"hunter22", "hunter222", false},
        {"hunter22", "Hunter22", false},
        {"hunter22", "", false},
        {"hunter22", std::nullopt, false},
        {"p\u00E4ss", "p\u00E4ss", true},
        {"p\u00E4ss", "pa\u0308ss", false},  // no normalisation of secrets
        {long_secret, long_secret, true},
        {long_secret, long_secret + "a", false},  // 65 bytes never match
        {"", "", false},                          // no secret: nothing matches
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const JoinPasswordGate gate(config_with(c.secret));
        // An empty secret switches the gate off, yet matches() still says false for it. A caller
        // must therefore ask enabled() first, or nobody could join an open server.
        EXPECT_EQ(gate.enabled(), !c.secret.empty());
        const auto candidate =
            c.candidate ? std::optional<std::string_view>(*c.candidate) : std::nullopt;
        EXPECT_EQ(gate.matches(candidate), c.matches)
            << c.secret << " / " << c.candidate.value_or("<none>");
    }
}

TEST(JoinPasswordGate, LimitsAreKeptInRange) {
    ServerConfig config = config_with("x");
    // Each limit starts below its floor: 0 attempts become 1, 0.25 seconds become 1.0 and a
    // lockout of -5 becomes 0. Only the lockout may be zero.
    config.password_max_attempts = 0;
    config.password_timeout_seconds = 0.25;
    config.password_lockout_seconds = -5.0;
    const JoinPasswordGate gate(config);
    EXPECT_EQ(gate.max_attempts(), 1);
    EXPECT_EQ(gate.timeout(), 1.0);
    EXPECT_EQ(gate.lockout(), 0.0);
    const JoinPasswordGate defaults(ServerConfig{});
    EXPECT_EQ(defaults.max_attempts(), 3);
    EXPECT_EQ(defaults.timeout(), 60.0);
    EXPECT_EQ(defaults.lockout(), 60.0);
    EXPECT_FALSE(defaults.enabled());
}

TEST(JoinPasswordGate, LockoutEndsAfterItsTime) {
    JoinPasswordGate gate(config_with("x"));
    EXPECT_FALSE(gate.locked_out("10.0.0.1", 100.0));
    gate.lock("10.0.0.1", 100.0);
    EXPECT_TRUE(gate.locked_out("10.0.0.1", 100.0));
    // The lock was set at 100 and lasts 60 seconds, so it ends at 160.
    EXPECT_TRUE(gate.locked_out("10.0.0.1", 159.9));
    EXPECT_FALSE(gate.locked_out("10.0.0.2", 120.0));
    // A repeated lock extends it.
    gate.lock("10.0.0.1", 150.0);
    // The second lock moved the end from 160 to 150 + 60 = 210.
    EXPECT_TRUE(gate.locked_out("10.0.0.1", 200.0));
    // At the end time the entry is gone.
    EXPECT_FALSE(gate.locked_out("10.0.0.1", 210.0));
    // The lookup at 210 both answered no and dropped the entry, so the end time itself is already
    // outside the lockout.
    EXPECT_EQ(gate.tracked_addresses(), 0u);
}

TEST(JoinPasswordGate, ZeroLockoutNeverLocks) {
    ServerConfig config = config_with("x");
    config.password_lockout_seconds = 0.0;
    JoinPasswordGate gate(config);
    gate.lock("10.0.0.1", 100.0);
    // Asked at the very moment of the lock. With no duration nothing is stored either, as the
    // count shows.
    EXPECT_FALSE(gate.locked_out("10.0.0.1", 100.0));
    EXPECT_EQ(gate.tracked_addresses(), 0u);
}

TEST(JoinPasswordGate, FullTableShedsTheQuarterThatEndsFirst) {
    ServerConfig config = config_with("x");
    // A whole day keeps the earliest lock, made at 1000, running until 87400. No entry can run out
    // during the test, so a missing host was shed to make room.
    config.password_lockout_seconds = 86400.0;
    JoinPasswordGate gate(config);
    const auto host = [](int i) {
        return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    };
    // Each lock starts a second after the one before, so the order of the ends is the order of i,
    // and the quarter that ends first is hosts 0 to 1023.
    for (int i = 0; i < 4096; ++i) gate.lock(host(i), 1000.0 + i);
    EXPECT_EQ(gate.tracked_addresses(), 4096u);
    // The table is full at 4096, so this new host costs 1024 old entries before it is added, which
    // leaves 3073.
    gate.lock("192.168.0.1", 6000.0);
    EXPECT_EQ(gate.tracked_addresses(), 4096u - 1024u + 1u);
    const double now = 7000.0;  // every lockout above is still running
    EXPECT_FALSE(gate.locked_out(host(0), now));
    // 1023 and 1024 are the two sides of the cut.
    EXPECT_FALSE(gate.locked_out(host(1023), now));
    EXPECT_TRUE(gate.locked_out(host(1024), now));
    EXPECT_TRUE(gate.locked_out(host(4095), now));
    EXPECT_TRUE(gate.locked_out("192.168.0.1", now));
}

TEST(JoinPasswordGate, LockoutSurvivesARebuildForANewConfiguration) {
    std::optional<JoinPasswordGate> slot;
    ServerConfig first = config_with("old");
    JoinPasswordGate& gate = gate_for(slot, first);
    gate.lock("10.0.0.1", 100.0);

    // A map or mode change replaces the configuration object.
    auto second = std::make_unique<ServerConfig>(config_with("new"));
    second->password_max_attempts = 5;
    JoinPasswordGate& rebuilt = gate_for(slot, *second);
    // The reference taken earlier still names the gate in the slot. An optional keeps its value in
    // place, so this alone would not show that the table survived; the next check does.
    EXPECT_EQ(&rebuilt, &gate);
    EXPECT_TRUE(rebuilt.locked_out("10.0.0.1", 120.0));
    EXPECT_TRUE(rebuilt.matches("new"));
    EXPECT_FALSE(rebuilt.matches("old"));
    EXPECT_EQ(rebuilt.max_attempts(), 5);

    // Switching the password off opens the gate; the table still stays.
    gate_for(slot, ServerConfig{});
    // The configuration passed in was a temporary and is gone by now, so these answers have to
    // come from the gate's own state.
    EXPECT_FALSE(slot->enabled());
    EXPECT_TRUE(slot->locked_out("10.0.0.1", 120.0));
}

TEST(JoinPasswordSession, AnswersCountAndEarlyAnswersNeverClear) {
    struct Answer {
        // Seconds after the ask, since asked_at is set to 0 below.
        double at;
        std::optional<std::string> candidate;
        PasswordOutcome outcome;
    };
    struct Case {
        const char* name;
        std::vector<Answer> answers;
    };
    using enum PasswordOutcome;
    // After a wrong answer the next one must not come too soon. A right answer 0.3 seconds later
    // is turned down and uses up an attempt, while one 0.5 seconds after that clears. The first
    // answer has no such wait, so "right at once" passes at 0.0.
    const std::vector<Case> cases = {
        {"right at once", {{0.0, "secret", ACCEPTED}}},
        {"three wrong", {{0.0, "a", RETRY}, {1.0, "b", RETRY}, {2.0, "c", REFUSED}}},
        {"early right then right",
         {{0.0, "a", RETRY}, {0.3, "secret", RETRY}, {0.8, "secret", ACCEPTED}}},
        {"early right three times",
         {{0.0, "a", RETRY}, {0.1, "secret", RETRY}, {0.2, "secret", REFUSED}}},
        {"unreadable then right", {{0.0, std::nullopt, RETRY}, {5.0, "secret", ACCEPTED}}},
        {"over-long then right", {{0.0, std::string(65, 's'), RETRY}, {1.0, "secret", ACCEPTED}}},
    };
    const JoinPasswordGate gate(config_with("secret"));
    for (const auto& c : cases) {
        JoinPasswordSession session;
        // Set by hand, as no ask is sent here.
        session.asked_at = 0.0;
        for (const auto& a : c.answers) {
            const auto candidate =
                a.candidate ? std::optional<std::string_view>(*a.candidate) : std::nullopt;
            EXPECT_EQ(session.answer(gate, candidate, a.at), a.outcome) << c.name << " @" << a.at;
        }
        const bool accepted = c.answers.back().outcome == ACCEPTED;
        EXPECT_EQ(session.cleared, accepted) << c.name;
        // The session stays pending even after REFUSED, so acting on the refusal is left to its
        // owner.
        EXPECT_EQ(session.pending(), !accepted) << c.name;
        // Only answers that did not clear are counted: wrong, early and then right gives three
        // answers but two attempts.
        EXPECT_EQ(session.attempts, static_cast<int>(c.answers.size()) - (accepted ? 1 : 0))
            << c.name;
    }
}

TEST(JoinPasswordSession, OutcomeTexts) {
    EXPECT_EQ(password_outcome_text(PasswordOutcome::ACCEPTED), "accepted");
    EXPECT_EQ(password_outcome_text(PasswordOutcome::RETRY), "retry");
    EXPECT_EQ(password_outcome_text(PasswordOutcome::REFUSED), "refused");
}

TEST(PeerHost, AddressWithoutThePort) {
    struct Case {
        std::string address;
        std::string host;
    };
    // A port is cut off only if it is a number, so "host:" and "host:port" come back whole. A bare
    // "::1" has to stay whole too, although a number follows its last colon; brackets mark where
    // an IPv6 host ends.
    const std::vector<Case> cases = {
        {"127.0.0.1:32887", "127.0.0.1"},
        {"10.0.0.7:1", "10.0.0.7"},
        {"[::1]:5000", "::1"},
        {"::1", "::1"},
        {"unknown", "unknown"},
        {"host:", "host:"},
        {"host:port", "host:port"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_host(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace kelvarn
