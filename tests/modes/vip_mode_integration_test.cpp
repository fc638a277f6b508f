// VIP as real clients on loopback see it: the crown markers of both VIPs, the halved damage a
// VIP takes, the dying VIP's kill record, the sub-round point of the team that wiped the other
// out, sudden death bleeding the last lives of a team that lost its VIP, and a mode change into
// the mode that keeps the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "modes/vip_mode.h"
#include "server/base/clock.h"
#include "server/host/match_transition.h"
#include "shared/packets/change_player_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "support/joined_clients.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
using std::chrono::milliseconds;

// Each use of mode() in these tests runs inside live->call, either directly or through soon(), so
// mode state is read and changed on the server's side and not from the test body. Packets are
// looked at through the clients instead.
class VIPLive : public JoinedClientsTest {
  protected:
    void start_vip() {
        start([](ServerConfig& config) {
            config.default_mode = "vip";
            // Without a delay the crowning follows as soon as both teams are ready, in place of
            // the default ten-second countdown.
            config.mode_settings["vip"] = ConfigTable{{"selection_delay", 0.0}};
        });
    }

    // The cast is made afresh on each call, so it follows a mode change. If another mode is
    // installed it throws std::bad_cast.
    VIPMode& mode() { return dynamic_cast<VIPMode&>(*live->server().mode); }

    // Polls a condition on server state while waiting on the client. It returns false when the
    // time runs out, so callers assert on it before reading state that depends on it.
    bool soon(TestClient& client, const std::function<bool()>& check,
              milliseconds timeout = milliseconds(20000)) {
        return client.wait_until([&] { return live->call(check); }, timeout);
    }

    // A hit from `attacker` on `victim` past any spawn protection.
    void hit(int victim, int attacker, double amount) {
        with_player(victim, [&](Player& p) {
            // The flag is set before every hit, because protection still running would distort the
            // exact health values checked later.
            p.spawn_protection_cancelled = true;
            p.damage(amount, player(attacker).get(), retail::WEAPON_KILL);
        });
    }

    // Looks for the string id anywhere in the packets and says nothing about order or number.
    static bool has_message(const std::vector<ServerPacket>& got, const std::string& string_id) {
        for (const auto& message : collected<packets::LocalisedMessage>(got))
            if (message.string_id == string_id) return true;
        return false;
    }

    // SetScore carries more than team scores, so the type has to match before the specifier can be
    // read as a team id.
    static bool team_scored(const std::vector<ServerPacket>& got, int team, int value) {
        for (const auto& row : collected<packets::SetScore>(got))
            if (row.type == packets::SCORE_TEAM && row.specifier == team && row.value == value)
                return true;
        return false;
    }
};

TEST_F(VIPLive, CrownedVipsTakeHalfDamageAndAFallenVipLosesTheSubRound) {
    start_vip();
    TestClient blue, green;
    const int b = join(blue, "blue", TEAM1);
    const int g = join(green, "green", TEAM2);
    ASSERT_TRUE(soon(blue, [&] { return mode().phase == VIPPhase::ACTIVE; }));
    EXPECT_EQ(live->call([&] { return mode().vips.at(TEAM1)->id; }), b);
    EXPECT_EQ(live->call([&] { return mode().vips.at(TEAM2)->id; }), g);

    const auto crowned = received(blue, b);
    std::vector<int> marked;
    for (const auto& change : collected<packets::ChangePlayer>(crowned))
        if (change.type == retail::SET_HIGH_MINIMAP_VISIBILITY && change.high_minimap_visibility)
            marked.push_back(change.player_id);
    // The order in which the two teams are marked is not part of the rule, so the ids are sorted.
    // Comparing the whole list also fails if a VIP is marked twice or someone else is marked.
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, (std::vector<int>{std::min(b, g), std::max(b, g)}));
    EXPECT_TRUE(has_message(crowned, "VIP_START"));
    EXPECT_EQ(with_player(b, [](Player& p) { return p.class_id; }), retail::CLASS_GANGSTER_VIP_1);
    EXPECT_EQ(with_player(g, [](Player& p) { return p.class_id; }), retail::CLASS_GANGSTER_VIP_2);

    // 5 takes 2 (2.5 to even), 7 takes 4 (3.5 to even), 1 takes 1.
    for (const double amount : {5.0, 7.0, 1.0}) hit(b, g, amount);
    std::vector<int> health;
    // SetHP packets with other damage types are left out, so only the three hits count. From 100
    // health they leave 100 - 2 = 98, 98 - 4 = 94 and 94 - 1 = 93. Half of the last hit would
    // round to 0, but a hit costs at least one point.
    for (const auto& hp : collected<packets::SetHP>(received(blue, b)))
        if (hp.damage_type == packets::HP_PLAYER_DAMAGE) health.push_back(hp.hp);
    EXPECT_EQ(health, (std::vector<int>{98, 94, 93}));

    // The green VIP falls: its kill record never respawns, with the VIP kill type.
    hit(g, b, 500.0);
    ASSERT_TRUE(soon(blue, [&] { return mode().phase == VIPPhase::INTERMISSION; }));
    const auto ended = received(blue, b);
    bool recorded = false;
    for (const auto& kill : collected<packets::KillAction>(ended))
        if (kill.player_id == g)
            recorded = kill.respawn_time == 255 && kill.kill_type == retail::VIP_MODE_KILL &&
                       kill.killer_id == b;
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(team_scored(ended, TEAM1, 1));
    EXPECT_TRUE(has_message(ended, "VIP_TEAM_WIPED_OUT"));
    EXPECT_TRUE(has_message(ended, "TEAM_DEFEAT"));
    // One sub-round has been counted, and a single win does not end the match.
    EXPECT_EQ(live->call([&] { return mode().rounds_played; }), 1);
    EXPECT_FALSE(live->call([&] { return mode().ended; }));
}

TEST_F(VIPLive, SuddenDeathBleedsTheLastLivesOfATeamWithoutItsVip) {
    start_vip();
    // TEAM1 needs two players here: with the VIP alone, its death would wipe out the team and end
    // the sub-round before sudden death could begin.
    TestClient first, second, green;
    const int b1 = join(first, "first", TEAM1);
    const int b2 = join(second, "second", TEAM1);
    const int g = join(green, "green", TEAM2);
    ASSERT_TRUE(soon(green, [&] { return mode().phase == VIPPhase::ACTIVE; }));
    // Either player may have been crowned, so the mate and its client are worked out from the
    // VIP's id.
    const int vip = live->call([&] { return mode().vips.at(TEAM1)->id; });
    const int mate = vip == b1 ? b2 : b1;
    TestClient& mate_client = mate == b1 ? first : second;

    // The clock is read before the hit and again after the death was seen. The activation is set
    // five seconds after the death, so it must lie between the two readings plus five.
    const double before = live->call([] { return monotonic_seconds(); });
    hit(vip, g, 500.0);
    ASSERT_TRUE(soon(green, [&] { return !mode().vip_alive.at(TEAM1); }));
    const double activation =
        live->call([&] { return mode()._sudden_death_activate_at.at(TEAM1); });
    EXPECT_GE(activation, before + 5.0);
    EXPECT_LE(activation, live->call([] { return monotonic_seconds(); }) + 5.0);
    // The VIP's death turns off its team's respawns, but the sub-round stays ACTIVE while the mate
    // lives.
    EXPECT_FALSE(live->call([&] { return mode().respawn_enabled.at(TEAM1); }));
    EXPECT_EQ(live->call([&] { return mode().phase; }), VIPPhase::ACTIVE);

    // The announcement comes at the activation time, the first step a minute later.
    mate_client.take_packets();
    // Counted from the activation set here: counted from the read after the wait, a machine
    // that took a second to step past the activation would fail it.
    const double activated = live->call([&] {
        const double now = monotonic_seconds();
        // Moving the activation to the present skips the rest of the five-second wait.
        mode()._sudden_death_activate_at[TEAM1] = now;
        return now;
    });
    ASSERT_TRUE(soon(green, [&] { return mode()._sudden_death_damage_at.contains(TEAM1); }));
    const double first_step = live->call([&] { return mode()._sudden_death_damage_at.at(TEAM1); });
    EXPECT_GE(first_step - activated, 60.0 - 1e-6);
    // The first step is pulled forward too, so the test need not sit through the minute it has
    // just checked.
    live->call([&] { mode()._sudden_death_damage_at[TEAM1] = monotonic_seconds(); });
    // The count starts again from zero on each poll because it goes through all packets the client
    // holds. The condition reads only those packets, so it needs no live->call.
    ASSERT_TRUE(mate_client.wait_until(
        [&] {
            int steps = 0;
            for (const auto& hp : collected<packets::SetHP>(mate_client))
                steps += hp.damage_type == VIPMode::SUDDEN_DEATH_DAMAGE_TYPE;
            return steps >= 2;
        },
        milliseconds(15000)));
    std::vector<int> bleeding;
    for (const auto& hp : collected<packets::SetHP>(mate_client))
        if (hp.damage_type == VIPMode::SUDDEN_DEATH_DAMAGE_TYPE) bleeding.push_back(hp.hp);
    // A further step may arrive before the packets are read, so only the first two are compared.
    // Each costs one point: 100 to 99 to 98.
    ASSERT_GE(bleeding.size(), 2u);
    EXPECT_EQ(bleeding[0], 99);
    EXPECT_EQ(bleeding[1], 98);
    EXPECT_TRUE(has_message(mate_client.packets(), "VIP_SUDDEN_DEATH_ACTIVATED"));

    // The last hit point goes: nobody is credited and Green takes the sub-round.
    with_player(mate, [](Player& p) { p.health = 1; });
    ASSERT_TRUE(soon(green, [&] { return mode().phase == VIPPhase::INTERMISSION; }));
    const auto ended = received(green, g);
    bool bled_out = false;
    for (const auto& kill : collected<packets::KillAction>(ended))
        if (kill.player_id == mate)
            bled_out = kill.kill_type == retail::VIP_MODE_KILL && kill.killer_id == mate;
    EXPECT_TRUE(bled_out);
    EXPECT_TRUE(team_scored(ended, TEAM2, 1));
}

TEST_F(VIPLive, ADepartingVipPassesTheCrownToALivingMate) {
    start_vip();
    TestClient first, second, green;
    const int b1 = join(first, "first", TEAM1);
    const int b2 = join(second, "second", TEAM1);
    join(green, "green", TEAM2);
    ASSERT_TRUE(soon(green, [&] { return mode().phase == VIPPhase::ACTIVE; }));
    const int vip = live->call([&] { return mode().vips.at(TEAM1)->id; });
    const int mate = vip == b1 ? b2 : b1;
    (vip == b1 ? first : second).disconnect();
    ASSERT_TRUE(soon(green, [&] {
        // The crown may be empty for a moment between the departure and the new choice, so the
        // pointer is tested before its id is read.
        const PlayerPtr crowned = mode().vips.at(TEAM1);
        return crowned && crowned->id == mate && mode().vip_alive.at(TEAM1);
    }));
    EXPECT_EQ(live->call([&] { return mode().phase; }), VIPPhase::ACTIVE);
    // Leaving is not treated as the VIP's death: respawns stay on and no sudden death starts for
    // the team.
    EXPECT_TRUE(live->call([&] { return mode().respawn_enabled.at(TEAM1); }));
    EXPECT_EQ(with_player(mate, [](Player& p) { return p.class_id; }),
              retail::CLASS_GANGSTER_VIP_1);
    // The marker packet can reach green later than the state change seen above, so it needs a wait
    // of its own. Matching the mate's id keeps the first VIP's marker from counting.
    ASSERT_TRUE(green.wait_until([&] {
        for (const auto& change : collected<packets::ChangePlayer>(green))
            if (change.player_id == mate && change.high_minimap_visibility == 1) return true;
        return false;
    }));
}

TEST_F(VIPLive, AModeChangeIntoVipKeepsTheClient) {
    start([](ServerConfig& config) { config.default_mode = "tdm"; });
    TestClient client;
    const int id = join(client, "Ayla", TEAM1);
    (void)id;
    // The first join has its own packets. They are cleared so that the InitialInfo awaited below
    // belongs to the mode change.
    client.take_packets();
    bool done = false;
    live->call([&] {
        asio::co_spawn(live->server().executor, live->server().match_transition->change_mode("vip"),
                       [&done](std::exception_ptr, TransitionResult) { done = true; });
    });
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, MAP_TRANSFER_TIMEOUT), nullptr);
    // The client has to answer the new InitialInfo with its map validation before the test waits
    // for the skybox packet that follows.
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, MAP_TRANSFER_TIMEOUT), nullptr);
    ASSERT_TRUE(soon(client, [&] { return done; }));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), "vip");
    // Only TEAM1 has a player, so selection cannot start and the mode stays in WAITING.
    EXPECT_EQ(live->call([&] { return mode().phase; }), VIPPhase::WAITING);
}

}  // namespace
}  // namespace kelvarn::test
