/*
 * Checks team-harm scoring, blast attribution and idle detection through direct calls with
 * hand-picked times, so decay and time windows come out as exact numbers. The fixture registers
 * players on a server without network peers; harm adds points to the source's moderation.grief,
 * and conduct::tick later turns a pending kick into a disconnect reason on the connection. A blast
 * scope holds for as long as its object lives and can change whom damage is charged to. Captured
 * log lines are compared as text.
 */
#include "server/moderation/conduct.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cmath>
#include <memory>
#include <string>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

// Players with peerless connections: human to conduct, and a kick lands in `disconnect_reason`.
class Conduct : public ::testing::Test {
  protected:
    Conduct() : server(io.get_executor(), ServerConfig{}) {}

    // The player gets just a raw connection pointer and the local shared pointer ends with this
    // function, so adding the connection to the server is what lets a test read source->connection
    // afterwards.
    PlayerPtr human(int id, int team = retail::TEAM1, bool in_game = true) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        connection->in_game = in_game;
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection.get());
        player->alive = true;
        connection->player = player;
        server.players.add(player);
        server.connections.add(connection);
        return player;
    }

    // Returns the points this one hit earned, not the running total; now is in seconds. The
    // wrapped call takes the victim before the source, the reverse of the order here.
    double harm(Player& source, Player& victim, double hp, double now, bool killed = false,
                int kill_type = 0) {
        return conduct::record_team_harm(&server, &victim, &source, hp, killed, kill_type, now);
    }

    // Members are built from top to bottom: the capture is running before the server can log, and
    // io exists before the server takes its executor. Teardown runs the other way, so the server
    // goes before the io_context it uses.
    test::LogCapture logs;
    asio::io_context io;
    KelvarnServer server;
};

TEST_F(Conduct, IncidentsCapBurstsAndTheSecondReachesTheKickOnTheNextTick) {
    const PlayerPtr source = human(1);
    const PlayerPtr victim = human(2);
    // One grenade: 900 hit points within the 3-second window are 9 points, capped to 6.
    EXPECT_DOUBLE_EQ(harm(*source, *victim, 300, 100.0), 3.0);
    EXPECT_DOUBLE_EQ(harm(*source, *victim, 300, 101.0), 3.0);
    // 102.5 is still within 3 seconds of the first hit, and the two earlier hits used up the cap
    // of 6, so this one earns nothing.
    EXPECT_DOUBLE_EQ(harm(*source, *victim, 300, 102.5), 0.0);
    EXPECT_TRUE(source->moderation.grief->warned);  // 6 >= 5 warns
    // Four seconds later a new incident adds up to 6 more; decay took 4/60 off first.
    harm(*source, *victim, 500, 104.0);
    const auto& grief = *source->moderation.grief;
    // Decay runs at one point per 60 seconds from the first hit at 100.0, giving about 10.93. The
    // 500 hit points are worth 5, which fits under the new incident's own cap.
    EXPECT_NEAR(grief.points, 6.0 - 4.0 / 60.0 + 5.0, 1e-9);
    EXPECT_TRUE(grief.kick_pending);
    EXPECT_FALSE(source->connection->disconnect_reason.has_value());  // not before the tick
    conduct::tick(server, 1.0, 105.0);
    EXPECT_EQ(source->connection->disconnect_reason,
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_KICK_GRIEFING));
    // The kick clears the points but keeps the grief record itself, so it can still be
    // dereferenced.
    EXPECT_EQ(source->moderation.grief->points, 0.0);
    // 1400 is 3 x 300 + 500: the hit that earned no points because of the cap still counts as
    // damage.
    EXPECT_TRUE(logs.contains(
        "conduct kick player=1 name='p1' reason=griefing team_kills=0 team_damage=1400"));
    // This is the line of the first hit; by the second one the total is already close to 6.
    EXPECT_TRUE(
        logs.contains("conduct team-harm source=1 name='p1' victim=2 name='p2' hp=300 "
                      "killed=False kill_type=0 indirect=False +3.00 points=3.00"));
}

TEST_F(Conduct, TeamKillDecayAndWarningRearm) {
    const PlayerPtr source = human(1);
    const PlayerPtr victim = human(2);
    EXPECT_DOUBLE_EQ(harm(*source, *victim, 100, 10.0, true), 4.0);  // 1 + 3 for the kill
    EXPECT_EQ(source->moderation.grief->team_kills, 1);
    // Same time as the kill, so nothing decays in between: 4 + 1 = 5 lands exactly on the warning
    // threshold, which is enough to warn.
    harm(*source, *victim, 100, 10.0);  // 5 points, warned
    auto& grief = *source->moderation.grief;
    EXPECT_TRUE(grief.warned);
    // Sixty seconds take off one point. Asking for the points also updates the stored state, which
    // is why the warned flag is read again through the reference after each call.
    EXPECT_NEAR(conduct::grief_points(&server, *source, 70.0), 4.0, 1e-9);
    EXPECT_TRUE(grief.warned);
    // 4 - 91/60 is about 2.48, just under half of 5. At 160.0 the total would be exactly 2.5, so
    // the extra second is what puts it below the half.
    EXPECT_NEAR(conduct::grief_points(&server, *source, 161.0), 4.0 - 91.0 / 60.0, 1e-9);
    EXPECT_FALSE(grief.warned);  // below half of the warning threshold
}

TEST_F(Conduct, ExemptSourcesAndKillTypesEarnNothing) {
    const PlayerPtr victim = human(1);
    const PlayerPtr spectator = human(2, retail::TEAM_SPECTATOR);
    const PlayerPtr admin = human(3);
    admin->admin = true;
    const PlayerPtr bot = human(4);
    bot->is_bot = true;
    const PlayerPtr enemy = human(5, retail::TEAM2);
    const PlayerPtr mate = human(6);
    spectator->team = retail::TEAM_SPECTATOR;
    // On the victim's team like the others, so the missing connection is the one thing that
    // exempts it.
    Player unconnected(7, "ghost", retail::TEAM1, retail::RIFLE_TOOL, nullptr);

    EXPECT_EQ(harm(*admin, *victim, 100, 1.0), 0.0);
    EXPECT_EQ(harm(*bot, *victim, 100, 1.0), 0.0);
    EXPECT_EQ(harm(*enemy, *victim, 100, 1.0), 0.0);
    EXPECT_EQ(harm(unconnected, *victim, 100, 1.0), 0.0);
    EXPECT_EQ(harm(*victim, *victim, 100, 1.0), 0.0);
    EXPECT_EQ(harm(*mate, *victim, 0, 1.0), 0.0);
    // NaN compares false with everything, so a plain test for hp <= 0 would let it through into
    // the points.
    EXPECT_EQ(harm(*mate, *victim, std::nan(""), 1.0), 0.0);
    // Each call reports a kill with 100 hit points, which would earn 4 points under kill type 0.
    for (int kill_type :
         {retail::FORCED_TEAM_CHANGE_KILL, retail::TEAM_CHANGE_KILL, retail::CLASS_CHANGE_KILL}) {
        EXPECT_EQ(harm(*mate, *victim, 100, 1.0, true, kill_type), 0.0) << kill_type;
    }
    // A spectator harming a "teammate" of its own team earns nothing either.
    const PlayerPtr other_spectator = human(8, retail::TEAM_SPECTATOR);
    EXPECT_EQ(harm(*spectator, *other_spectator, 100, 1.0), 0.0);
    server.config.conduct.grief_exempt_admins = false;
    // The same call earned 0 above, so the exemption alone held it back, and the setting is read
    // at the time of the hit.
    EXPECT_DOUBLE_EQ(harm(*admin, *victim, 100, 1.0), 1.0);
}

TEST_F(Conduct, BlastInstigatorsChargeTeammatesAndNestOutermostFirst) {
    const PlayerPtr owner = human(1);
    const PlayerPtr shooter = human(2);
    const PlayerPtr enemy = human(3, retail::TEAM2);
    EXPECT_EQ(conduct::current_blast_instigator(&server), nullptr);
    {
        // These objects work by scope: the constructor enters the instigator for this server and
        // the end of the block takes it out again. They need names, since an unnamed temporary
        // would be gone at the semicolon.
        const conduct::BlastInstigator outer(&server, shooter);
        {
            // A chained charge set off by the blast keeps the first shooter.
            const conduct::BlastInstigator inner(&server, owner);
            EXPECT_EQ(conduct::current_blast_instigator(&server), shooter.get());
            // The owner's own mine kills the owner: the teammate who shot it is charged.
            EXPECT_EQ(conduct::attribute_damage_source(&server, *owner, owner.get()),
                      shooter.get());
            // An enemy hit keeps the owner's credit; sourceless damage stays sourceless.
            EXPECT_EQ(conduct::attribute_damage_source(&server, *enemy, owner.get()), owner.get());
            EXPECT_EQ(conduct::attribute_damage_source(&server, *owner, nullptr), nullptr);
            // Another server sees none of these entries.
            asio::io_context other_io;
            KelvarnServer other(other_io.get_executor(), ServerConfig{});
            EXPECT_EQ(conduct::current_blast_instigator(&other), nullptr);
            // Recorded while a blast scope is open, so the log line checked below says
            // indirect=True; 4.00 is 1 for the damage plus 3 for the kill.
            EXPECT_DOUBLE_EQ(harm(*shooter, *owner, 100, 1.0, true), 4.0);
        }
        EXPECT_EQ(conduct::current_blast_instigator(&server), shooter.get());
    }
    EXPECT_EQ(conduct::current_blast_instigator(&server), nullptr);
    EXPECT_TRUE(logs.contains("killed=True kill_type=0 indirect=True +4.00 points=4.00"));
    // An enemy who sets off the owner's charge does not change who is charged.
    const conduct::BlastInstigator by_enemy(&server, enemy);
    // The scope is still open here, but the enemy is no teammate of the victim, so the given
    // source stands.
    EXPECT_EQ(conduct::attribute_damage_source(&server, *owner, owner.get()), owner.get());
}

TEST_F(Conduct, InputCountsOnlyRealChangesAndAimDriftAddsUp) {
    const PlayerPtr player = human(1);
    const std::array<bool, 8> idle{};
    const std::array<bool, 8> forward{true};
    std::array<bool, 8> firing{};
    firing[0] = true;
    std::array<bool, 8> picking{};
    picking[3] = true;                                                    // can_pickup is no input
    EXPECT_TRUE(conduct::observe_input(*player, idle, {1, 0, 0}, idle));  // first frame
    // The first frame created the afk record that this line dereferences. A non-zero value makes a
    // reset to 0 visible in the checks that follow.
    player->moderation.afk->idle_seconds = 30.0;
    EXPECT_FALSE(conduct::observe_input(*player, idle, {1, 0, 0}, idle));
    EXPECT_FALSE(conduct::observe_input(*player, idle, {1, 0, 0}, picking));
    EXPECT_EQ(player->moderation.afk->idle_seconds, 30.0);
    EXPECT_TRUE(conduct::observe_input(*player, forward, {1, 0, 0}, picking));
    EXPECT_EQ(player->moderation.afk->idle_seconds, 0.0);
    EXPECT_TRUE(conduct::observe_input(*player, forward, {1, 0, 0}, firing));
    // 0.01 per frame: the reference stays until the total passes 0.02.
    EXPECT_FALSE(conduct::observe_input(*player, forward, {0.99, 0, 0}, firing));
    // 0.981 is 0.019 away from the reference of 1, so it stays within 0.02.
    EXPECT_FALSE(conduct::observe_input(*player, forward, {0.981, 0, 0}, firing));
    // The step from the last frame is just 0.011, but the distance to the reference is 0.03.
    // Comparing neighbouring frames would miss a slow turn like this one.
    EXPECT_TRUE(conduct::observe_input(*player, forward, {0.97, 0, 0}, firing));
    EXPECT_FALSE(conduct::observe_input(*player, forward, {NAN, 0, 0}, firing));
}

}  // namespace
}  // namespace kelvarn
