// Shots of real clients on loopback: the rewind by the shooter's round trip, a headshot kill
// through damage and death with the kill announcement and the scores of the team round, and
// the assist of a teammate with the award rows it feeds.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "server/base/clock.h"
#include "server/combat/combat_scores.h"
#include "server/combat/lag_compensation.h"
#include "server/combat/shot_counters.h"
#include "server/handlers/handler_modules.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/scoreboard.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/combat_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using combat::Point;
using std::chrono::milliseconds;

using test::JOINED_EYE_Z;
constexpr Point SHOOTER_EYE{100.5, 100.5, JOINED_EYE_Z};
constexpr Point TARGET_LIVE{100.5, 110.5, JOINED_EYE_Z};
// Where the target stood until the moment the test starts: three blocks to the side.
constexpr Point TARGET_BEFORE{103.5, 110.5, JOINED_EYE_Z};
constexpr double TORSO_DOWN = 0.8;  // below the body position, inside the torso box

Point unit_towards(const Point& from, const Point& to) {
    const double dx = to[0] - from[0], dy = to[1] - from[1], dz = to[2] - from[2];
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    return {dx / length, dy / length, dz / length};
}

class ShotsLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start({}, [] { register_combat_handlers(); });
        shooter_id = join(shooter, "Hawk", retail::TEAM1);
        target_id = join(target, "Wren", retail::TEAM2);
        ASSERT_GE(shooter_id, 0);
        ASSERT_GE(target_id, 0);
    }

    // Places both players and gives the target a history in which it stood at TARGET_BEFORE
    // until the current tick, which it returns; the shooter's peer reports `rtt_ms` and faces
    // `aim`.
    std::int64_t arrange(std::uint32_t rtt_ms, const Point& aim) {
        return live->call([&] { return arranged_here(rtt_ms, aim); });
    }
    // arrange() on the loop thread.
    std::int64_t arranged_here(std::uint32_t rtt_ms, const Point& aim) {
        KelvarnServer& server = live->server();
        const PlayerPtr gun = server.players.get(shooter_id);
        const PlayerPtr body = server.players.get(target_id);
        gun->set_position(SHOOTER_EYE[0], SHOOTER_EYE[1], SHOOTER_EYE[2]);
        gun->set_orientation_vector(aim[0], aim[1], aim[2]);
        gun->spawned_at = monotonic_seconds() - 60;
        body->spawned_at = monotonic_seconds() - 60;
        const std::int64_t now = lag_compensation::current_tick(server);
        body->set_position(TARGET_BEFORE[0], TARGET_BEFORE[1], TARGET_BEFORE[2]);
        for (std::int64_t tick = now - 60; tick <= now; ++tick) {
            lag_compensation::record_player(*body, tick);
        }
        body->set_position(TARGET_LIVE[0], TARGET_LIVE[1], TARGET_LIVE[2]);
        connection_of(shooter_id)->peer()->roundTripTime = rtt_ms;
        return now;
    }

    std::int64_t current_tick() {
        return live->call([&] { return lag_compensation::current_tick(live->server()); });
    }

    void fire(const Point& aim, std::int32_t label = 500) {
        packets::ShootPacket packet;
        packet.loop_count = label;
        packet.shooter_id = shooter_id;
        packet.x = static_cast<float>(SHOOTER_EYE[0]);
        packet.y = static_cast<float>(SHOOTER_EYE[1]);
        packet.z = static_cast<float>(SHOOTER_EYE[2]);
        packet.ori_x = static_cast<float>(aim[0]);
        packet.ori_y = static_cast<float>(aim[1]);
        packet.ori_z = static_cast<float>(aim[2]);
        packet.seed = 77;
        shooter.send_packet(packet);
    }

    // Waits until the server counted `shots` accepted shots of the shooter.
    bool shots_counted(std::int64_t shots) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::int64_t counted = live->call([&] {
                const PlayerPtr gun = live->server().players.get(shooter_id);
                return gun->_anticheat_stats ? gun->_anticheat_stats->shots : std::int64_t{0};
            });
            if (counted >= shots) return true;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }

    int target_health() {
        return live->call([&] { return live->server().players.get(target_id)->health; });
    }

    test::TestClient shooter;
    test::TestClient target;
    int shooter_id = -1;
    int target_id = -1;
};

TEST_F(ShotsLive, AHitLandsWhereTheTargetStoodOneRoundTripAgo) {
    const Point at_before =
        unit_towards(SHOOTER_EYE, {TARGET_BEFORE[0], TARGET_BEFORE[1], JOINED_EYE_Z + TORSO_DOWN});
    // 400 ms is rewound by the 250 ms cap: fifteen ticks, all of them before the move while
    // the shot is handled within fourteen ticks of it (one spare for the rewind's rounding).
    // Ticks follow the wall clock, so the shot is sent while the loop stands still right after
    // the arrangement and is handled in the next drain, a tick or two later however busy the
    // machine. One handled later still, when the rewind finds the live body, proves nothing and
    // the shot is arranged anew. A hit proves the rewind however late: the live body stands
    // three blocks off the aim.
    constexpr int ATTEMPTS = 8;
    constexpr std::int64_t WINDOW_TICKS = 14;
    bool hit = false;
    bool judged = false;
    for (int attempt = 0; attempt < ATTEMPTS && !hit && !judged; ++attempt) {
        if (attempt > 0) {
            // What the late attempt sent must not stand for the next one's.
            received(shooter, shooter_id);
            received(target, target_id);
            std::this_thread::sleep_for(milliseconds(600));  // the rifle's cadence
        }
        std::int64_t arranged = 0;
        in_one_drain(
            shooter, [&] { fire(at_before, 500 + 60 * attempt); },
            [&] { arranged = arranged_here(400, at_before); });
        ASSERT_TRUE(shots_counted(attempt + 1));
        // Read after the shot was counted: no earlier than the tick that handled it.
        const std::int64_t handled_by = current_tick();
        hit = target_health() < 100;
        judged = handled_by - arranged <= WINDOW_TICKS;
    }
    ASSERT_TRUE(hit) << (judged ? "missed although handled within the rewind of the history"
                                : "no attempt was handled within the rewind of the history");
    EXPECT_TRUE(target.wait_for_packet(packets::ShootFeedbackPacket::id) != nullptr);
    const test::ServerPacket* feedback = shooter.wait_for_packet(packets::ShootResponse::id);
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(test::decode<packets::ShootResponse>(*feedback).damage_by, shooter_id);
    // The shooter hears no feedback of its own shot.
    EXPECT_EQ(shooter.wait_for_packet(packets::ShootFeedbackPacket::id, milliseconds(0)), nullptr);
}

TEST_F(ShotsLive, WithoutARoundTripTheShotIsTestedAgainstTheLiveBody) {
    const Point at_before =
        unit_towards(SHOOTER_EYE, {TARGET_BEFORE[0], TARGET_BEFORE[1], JOINED_EYE_Z + TORSO_DOWN});
    arrange(0, at_before);
    fire(at_before, 500);
    ASSERT_TRUE(shots_counted(1));
    EXPECT_EQ(target_health(), 100);

    std::this_thread::sleep_for(milliseconds(600));  // the rifle's cadence
    const Point at_live =
        unit_towards(SHOOTER_EYE, {TARGET_LIVE[0], TARGET_LIVE[1], JOINED_EYE_Z + TORSO_DOWN});
    arrange(0, at_live);
    fire(at_live, 560);
    ASSERT_TRUE(shots_counted(2));
    EXPECT_LT(target_health(), 100);
}

TEST_F(ShotsLive, AHeadshotKillIsAnnouncedWithItsKillTypeAndScoresTheTeamRound) {
    const Point at_head = unit_towards(SHOOTER_EYE, TARGET_LIVE);
    arrange(0, at_head);
    fire(at_head);
    ASSERT_TRUE(shots_counted(1));
    for (test::TestClient* client : {&shooter, &target}) {
        const test::ServerPacket* kill = client->wait_for_packet(packets::KillAction::id);
        ASSERT_NE(kill, nullptr);
        const auto action = test::decode<packets::KillAction>(*kill);
        EXPECT_EQ(action.player_id, target_id);
        EXPECT_EQ(action.killer_id, shooter_id);
        EXPECT_EQ(action.kill_type, retail::HEADSHOT_KILL);
    }
    const bool team_scored = shooter.wait_until([&] {
        for (const auto& row : collected<packets::SetScore>(shooter)) {
            if (row.type == packets::SCORE_TEAM && row.specifier == retail::TEAM1 &&
                row.value == 1) {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(team_scored);
    live->call([&] {
        const PlayerPtr gun = live->server().players.get(shooter_id);
        EXPECT_EQ(gun->kills, 1);
        EXPECT_GT(gun->score, 0);
        EXPECT_EQ(gun->round_combat_stats.count(combat_scores::MOST_KILLS), 1);
        EXPECT_EQ(gun->round_combat_stats.count(combat_scores::MOST_HEADSHOTS), 1);
        const combat::AnticheatStats& stats = combat::anticheat_stats(*gun);
        EXPECT_EQ(stats.shots, 1);
        EXPECT_EQ(stats.hits, 1);
        EXPECT_EQ(stats.headshots, 1);
        EXPECT_FALSE(live->server().players.get(target_id)->alive);
    });
}

TEST_F(ShotsLive, ATeammatesEarlierHitEarnsAnAssistWithItsPointsAndAwardRows) {
    test::TestClient helper;
    const int helper_id = join(helper, "Kite", retail::TEAM1);
    ASSERT_GE(helper_id, 0);
    // The teammate's hit: 70 of the target's health, within the assist window.
    live->call([&] {
        KelvarnServer& server = live->server();
        const PlayerPtr mate = server.players.get(helper_id);
        const PlayerPtr body = server.players.get(target_id);
        body->spawned_at = monotonic_seconds() - 60;
        mate->spawned_at = monotonic_seconds() - 60;
        body->damage(70.0, mate.get(), retail::WEAPON_KILL);
    });
    const Point at_head = unit_towards(SHOOTER_EYE, TARGET_LIVE);
    arrange(0, at_head);
    fire(at_head);
    ASSERT_TRUE(shots_counted(1));

    const bool assist_paid = helper.wait_until([&] {
        for (const auto& row : collected<packets::SetScore>(helper)) {
            if (row.type == packets::SCORE_PLAYER && row.specifier == helper_id &&
                row.reason == retail::KILL_SCORE_ASSIST_REASON) {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(assist_paid);
    live->call([&] {
        KelvarnServer& server = live->server();
        const PlayerPtr mate = server.players.get(helper_id);
        const PlayerPtr gun = server.players.get(shooter_id);
        EXPECT_EQ(mate->round_combat_stats.count(combat_scores::MOST_ASSISTS), 1);
        EXPECT_EQ(mate->score, retail::GENERIC_SCORE_ASSIST());
        // Its own 30 against the teammate's 70: the kill was a steal.
        EXPECT_EQ(gun->round_combat_stats.count(combat_scores::MOST_KILL_STEALS), 1);
        std::mt19937 rng(5);
        const auto rows = scoreboard::choose_award_rows(server, retail::TEAM1, rng);
        ASSERT_FALSE(rows.empty());
        for (const auto& row : rows) {
            const PlayerPtr holder = server.players.get(row.player_id);
            ASSERT_NE(holder, nullptr);
            EXPECT_GT(holder->round_combat_stats.count(row.award), 0)
                << row.player_id << " " << row.award;
        }
    });
}

}  // namespace
}  // namespace kelvarn
