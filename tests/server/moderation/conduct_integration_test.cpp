// Conduct through real clients: team damage that reaches the kick threshold is answered with
// the warning, then the kick and its announcement on the next second of the game loop; idle
// players are warned and kicked at the configured times.

#include <gtest/gtest.h>

#include <chrono>

#include "modes/base_mode.h"
#include "server/handlers/handler_modules.h"
#include "server/moderation/conduct.h"
#include "server/moderation/moderation_state.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

class LiveConduct : public test::JoinedClientsTest {};

TEST_F(LiveConduct, TeamDamageWarnsThenKicksOnTheNextSecond) {
    start({}, [] { register_social_handlers(); });
    test::TestClient alice_client, bob_client, carol_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 2);
    join(carol_client, "Carol", 3);

    // Real kills through Player::damage; the incident cap is lifted so one burst reaches the
    // limit without waiting for a second incident.
    live->call([&] { live->server().config.conduct.grief_incident_max_points = 0.0; });
    const auto hurt = [&](double amount) {
        live->call([&] {
            const PlayerPtr attacker = player(alice);
            const PlayerPtr victim = player(bob);
            victim->alive = true;
            victim->health = 100;
            victim->spawn_protection_cancelled = true;
            victim->damage(amount, attacker.get(), 0);
        });
    };
    for (int i = 0; i < 5; ++i) hurt(100.0);  // 5 deaths: 5 x (1 + 3) points
    ASSERT_TRUE(heard(alice_client, packets::SERVER_PLAYER_ID, conduct::GRIEF_WARNING));
    ASSERT_TRUE(alice_client.wait_disconnected(10s));
    EXPECT_EQ(alice_client.disconnect_reason(), retail::DISCONNECT::ERROR_KICK_GRIEFING);
    EXPECT_TRUE(
        heard(carol_client, packets::SERVER_PLAYER_ID, "Alice was kicked for team griefing."));
}

TEST_F(LiveConduct, IdlePlayersAreWarnedAndKickedAtTheirLimits) {
    start();
    test::TestClient idle_client, spectator_client;
    const int idle = join(idle_client, "Idle", 2);
    const int spectator = join(spectator_client, "Watcher", 0);
    // The loop's own conduct tick also runs once a second, so each step sets the clocks and
    // ticks in one call on the loop thread.
    const auto idle_of = [&](Player& p) {
        if (!p.moderation.afk) p.moderation.afk.emplace();
        return &p.moderation.afk->idle_seconds;
    };
    const auto step = [&](int id, double before, double dt) {
        live->call([&] {
            live->server().mode->started = true;
            *idle_of(*player(id)) = before;
            conduct::tick(live->server(), dt);
        });
    };

    // A dead playing player's clock stands still; a spectator's runs.
    live->call([&] {
        live->server().mode->started = true;
        player(idle)->alive = false;
        *idle_of(*player(idle)) = 0.0;
        *idle_of(*player(spectator)) = 0.0;
        conduct::tick(live->server(), 100.0);
        EXPECT_EQ(*idle_of(*player(idle)), 0.0);
        EXPECT_EQ(*idle_of(*player(spectator)), 100.0);
        player(idle)->alive = true;
    });

    step(idle, 539.5, 0.5);
    EXPECT_TRUE(heard(idle_client, packets::SERVER_PLAYER_ID,
                      "You are AFK. Move or you will be kicked in 60 seconds."));
    step(idle, 599.5, 0.5);
    ASSERT_TRUE(idle_client.wait_disconnected(10s));
    EXPECT_EQ(idle_client.disconnect_reason(), retail::DISCONNECT::ERROR_AFK_TIMEOUT);

    // The spectator: 1740 s warns with the same 60 s lead, 1800 s kicks.
    step(spectator, 1739.5, 0.5);
    EXPECT_TRUE(heard(spectator_client, packets::SERVER_PLAYER_ID,
                      "You are AFK. Move or you will be kicked in 60 seconds."));
    step(spectator, 1799.5, 0.5);
    ASSERT_TRUE(spectator_client.wait_disconnected(10s));
    EXPECT_EQ(spectator_client.disconnect_reason(), retail::DISCONNECT::ERROR_AFK_TIMEOUT);
}

TEST_F(LiveConduct, NoIdleKicksAtAllWithAZeroLimitAndNoWarningPastIt) {
    start([](ServerConfig& config) { config.conduct.afk_kick_seconds = 0.0; });
    test::TestClient spectator_client, player_client;
    const int spectator = join(spectator_client, "Watcher", 0);
    live->call([&] {
        live->server().mode->started = true;
        conduct::tick(live->server(), 5000.0);
    });
    EXPECT_FALSE(spectator_client.wait_disconnected(300ms));
    EXPECT_FALSE(with_player(spectator, [](Player& p) { return p.moderation.afk.has_value(); }));

    live->call([&] {
        live->server().config.conduct.afk_kick_seconds = 100.0;
        live->server().config.conduct.afk_warn_seconds = 100.0;
    });
    const int playing = join(player_client, "Player", 2);
    // Looked at in the same call: the loop's own second of idle would reach the limit next.
    live->call([&] {
        live->server().mode->started = true;
        Player& p = *player(playing);
        p.moderation.afk.emplace();
        conduct::tick(live->server(), 99.0);
        ASSERT_TRUE(p.moderation.afk.has_value());
        EXPECT_GE(p.moderation.afk->idle_seconds, 99.0);
        EXPECT_FALSE(p.moderation.afk->warned);
    });
}

}  // namespace
}  // namespace kelvarn
