// Occupation as real clients on loopback see it, on a small flat map whose sidecar authors the
// target and one bomb point: the joiner's target zone and bomb, the fuse that starts at the
// first drop, a blast in the target and a carrier kill with their scores, and a mode change
// into occupation that keeps the client.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "modes/occupation_mode.h"
#include "server/base/clock.h"
#include "server/host/match_transition.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/zone_packets.h"
#include "shared/retail_constants.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::ServerPacket;

using retail::TEAM1;
using retail::TEAM2;
constexpr int OCCUPATION_GROUND_Z = 200;
constexpr double OCCUPATION_STANDING_Z = OCCUPATION_GROUND_Z - 2.25;

// Flat ground; Green's target is 20 by 20 around x 400, the one bomb point lies at x 200.
class OccupationMap {
  public:
    OccupationMap() {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return OCCUPATION_GROUND_Z; }, 0xFF446688u);
        writer.remove(0, 0, OCCUPATION_GROUND_Z);
        writer.write(maps / "ocmap.vxl");
        nlohmann::json sidecar{{"occupation_base_point", {400, 256, OCCUPATION_GROUND_Z - 2}},
                               {"occupation_base_w_h_d", {20, 20, 8}},
                               {"occupation_bomb_points", {{200, 256, OCCUPATION_GROUND_Z}}}};
        std::ofstream(maps / "ocmap.json") << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

OccupationMap& occupation_map() {
    static OccupationMap map;
    return map;
}

class OccupationLive : public test::JoinedClientsTest {
  protected:
    void start_in(const std::string& mode) {
        start([&](ServerConfig& config) {
            config.maps_path = occupation_map().maps();
            config.default_map = "ocmap";
            config.default_mode = mode;
            config.respawn_time = 600.0;  // nobody comes back during a test
        });
    }
    void SetUp() override { start_in("occupation"); }

    OccupationMode& mode() { return dynamic_cast<OccupationMode&>(*live->server().mode); }

    // Joins through the whole road and lets its first ClientData settle it (the reveal); what
    // the reveal sent.
    std::vector<ServerPacket> join_and_reveal(test::TestClient& client, const std::string& name,
                                              int& id, int team) {
        id = join(client, name, team, false);
        packets::ClientData frame;
        frame.loop_count = 1;
        client.send_packet(frame);
        EXPECT_TRUE(soon([&] {
            const auto connection = connection_of(id);
            return connection && connection->in_game;
        }));
        return received(client, id);
    }

    // Ayla on Blue and Bren on Green, both revealed and serviced.
    void join_both_sides(test::TestClient& blue_client, int& blue, test::TestClient& green_client,
                         int& green) {
        serviced = {&blue_client, &green_client};
        join_and_reveal(blue_client, "Ayla", blue, TEAM1);
        join_and_reveal(green_client, "Bren", green, TEAM2);
    }

    void place(int id, double x, double y) {
        with_player(id, [&](Player& player) { player.set_position(x, y, OCCUPATION_STANDING_Z); });
    }

    // The real client path of a throw: DropPickup at the player's own position.
    void send_drop(test::TestClient& client, int id) {
        const auto at = with_player(id, [](Player& player) { return player.position(); });
        packets::DropPickup drop;
        drop.player_id = id;
        drop.pickup_id = retail::BOMB_PICKUP;
        drop.position = {static_cast<float>(at[0]), static_cast<float>(at[1]),
                         static_cast<float>(at[2])};
        client.send_packet(drop);
    }

    // The one bomb, copied on the loop thread.
    OccupationBomb bomb() {
        return live->call([&] { return mode().bombs.begin()->second; });
    }

    template <class P>
    static std::vector<P> all_of(const std::vector<ServerPacket>& packets) {
        return collected<P>(packets);
    }

    static bool has_team_score(const std::vector<ServerPacket>& packets, int team, int value,
                               int reason) {
        for (const auto& row : all_of<packets::SetScore>(packets))
            if (row.type == packets::SCORE_TEAM && row.specifier == team && row.value == value &&
                row.reason == reason)
                return true;
        return false;
    }
    static bool has_player_score(const std::vector<ServerPacket>& packets, int id, int value,
                                 int reason) {
        for (const auto& row : all_of<packets::SetScore>(packets))
            if (row.type == packets::SCORE_PLAYER && row.specifier == id && row.value == value &&
                row.reason == reason)
                return true;
        return false;
    }
    static bool has_message(const std::vector<ServerPacket>& packets, const std::string& id) {
        for (const auto& message : all_of<packets::LocalisedMessage>(packets))
            if (message.string_id == id) return true;
        return false;
    }
};

TEST_F(OccupationLive, AJoinerGetsTheTargetZoneAndTheBombAndTheDefaultsHold) {
    test::TestClient client;
    serviced = {&client};
    int id = -1;
    const auto revealed = join_and_reveal(client, "Ayla", id, TEAM1);
    const auto zones = all_of<packets::MinimapZone>(revealed);
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].icon_id, retail::ZONE_ICON_OCCUPATION);
    EXPECT_EQ(zones[0].A2018, 390);
    EXPECT_EQ(zones[0].A2019, 410);
    int bombs = 0;
    for (const auto& created : all_of<packets::CreateEntity>(revealed))
        bombs += created.entity.type == retail::BOMB_PICKUP;
    EXPECT_EQ(bombs, 1);
    EXPECT_TRUE(has_message(revealed, "OCCUPATION_START_ATTACK"));

    const auto [limit, active, fuse, clock] = live->call([&] {
        return std::tuple{mode().score_limit, mode().max_active_bombs, mode().bomb_fuse_time,
                          mode().time_limit};
    });
    EXPECT_EQ(limit, 30);
    EXPECT_EQ(active, 1);
    EXPECT_DOUBLE_EQ(fuse, 10.0);
    EXPECT_DOUBLE_EQ(clock, 900.0);
}

TEST_F(OccupationLive, TheFuseStartsAtTheFirstDropAndARedropKeepsIt) {
    test::TestClient client;
    serviced = {&client};
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    const auto at = bomb().position;
    place(id, at[0], at[1]);
    ASSERT_TRUE(soon([&] { return mode().carriers.contains(id); }));
    EXPECT_FALSE(bomb().armed);  // carried, not yet put down
    const auto picked = received(client, id);
    const auto pickups = all_of<packets::PickPickup>(picked);
    ASSERT_EQ(pickups.size(), 1u);
    EXPECT_EQ(pickups[0].pickup_id, retail::BOMB_PICKUP);
    EXPECT_EQ(pickups[0].burdensome, 1);

    // A fuse no slow machine runs out during the test: the bomb must still lie there for the
    // redrop, and the default fuse is checked on its own above.
    constexpr double FUSE = 600.0;
    live->call([&] { mode().bomb_fuse_time = FUSE; });
    const double before = wall_clock_seconds();
    send_drop(client, id);
    // The dropper stands on the bomb and would take it back once the no-pickup time ran out;
    // it must not come back before the test lets it, however late the next look comes.
    ASSERT_TRUE(soon([&] {
        OccupationBomb& dropped = mode().bombs.begin()->second;
        if (!dropped.armed) return false;
        dropped.pickup_after = wall_clock_seconds() + FUSE;
        return true;
    }));
    const OccupationBomb armed = bomb();
    EXPECT_GE(armed.explode_at, before + FUSE);
    EXPECT_LE(armed.explode_at, wall_clock_seconds() + FUSE);
    const auto dropped = received(client, id);
    EXPECT_EQ(all_of<packets::DropPickup>(dropped).size(), 1u);
    int armed_entities = 0;
    for (const auto& created : all_of<packets::CreateEntity>(dropped))
        armed_entities += created.entity.type == retail::BOMB_PICKUP;
    EXPECT_EQ(armed_entities, 1);

    live->call([&] { mode().bombs.begin()->second.pickup_after = 0.0; });
    ASSERT_TRUE(soon([&] { return mode().carriers.contains(id); }));
    send_drop(client, id);
    ASSERT_TRUE(soon([&] { return !mode().carriers.contains(id); }));
    EXPECT_DOUBLE_EQ(bomb().explode_at, armed.explode_at);
}

TEST_F(OccupationLive, ABombExplodingInTheTargetScoresThreeAndEndsTheRoundAtTheLimit) {
    test::TestClient client;
    serviced = {&client};
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    live->call([&] { mode().score_limit = 3; });
    const auto at = bomb().position;
    place(id, at[0], at[1]);
    ASSERT_TRUE(soon([&] { return mode().carriers.contains(id); }));
    place(id, 400.5, 256.5);
    send_drop(client, id);
    // Off the bomb in the look that sees it down: a dropper still on it once the no-pickup
    // time ran out would carry it away, and it would go off at the carrier, outside the
    // target. Clear of the blast too, and the fuse waits for the test.
    ASSERT_TRUE(soon([&] {
        OccupationBomb& dropped = mode().bombs.begin()->second;
        if (!dropped.armed) return false;
        player(id)->set_position(300.5, 256.5, OCCUPATION_STANDING_Z);
        dropped.explode_at = wall_clock_seconds() + 600.0;
        return true;
    }));
    received(client, id);
    const auto score_before = with_player(id, [](Player& player) { return player.score; });
    live->call([&] { mode().bombs.begin()->second.explode_at = wall_clock_seconds(); });
    ASSERT_TRUE(soon([&] { return mode().ended; }));
    const auto scored = received(client, id);
    EXPECT_TRUE(has_team_score(scored, TEAM1, 3, retail::OCC_BOOM_SCORE_REASON));
    EXPECT_TRUE(has_player_score(
        scored, id, static_cast<int>(score_before + retail::OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE()),
        retail::OCC_BOOM_SCORE_REASON));
    EXPECT_TRUE(has_message(scored, "BOMB_SUCCESSFUL"));
    EXPECT_EQ(live->call([&] { return mode().winner; }), TEAM1);
    EXPECT_TRUE(client.connected());
}

TEST_F(OccupationLive, KillingTheEnemyCarrierScoresOneForTheKillersTeam) {
    test::TestClient attacker_client, defender_client;
    int attacker = -1, defender = -1;
    join_both_sides(attacker_client, attacker, defender_client, defender);
    const auto at = bomb().position;
    place(defender, at[0] + 40.0, at[1]);
    place(attacker, at[0], at[1]);
    ASSERT_TRUE(soon([&] { return mode().carriers.contains(attacker); }));
    received(defender_client, defender);
    live->call([&] { player(attacker)->die(player(defender).get(), retail::WEAPON_KILL); });
    ASSERT_TRUE(soon([&] { return mode().carriers.empty(); }));
    const auto seen = received(defender_client, defender);
    EXPECT_TRUE(has_team_score(seen, TEAM2, 1, retail::OCC_INTERCEPT_SCORE_REASON));
    EXPECT_TRUE(has_player_score(seen, defender, retail::OC_SCORE_INTERCEPT(),
                                 retail::OCC_INTERCEPT_SCORE_REASON));
    EXPECT_EQ(all_of<packets::DropPickup>(seen).size(), 1u);
    // The carrier's death put the bomb down: its fuse runs.
    EXPECT_TRUE(bomb().armed);
    EXPECT_FALSE(live->call([&] { return mode().ended; }));
}

// Each team is told who took the bomb, as the pickup table gives it: a defender before the
// fuse runs, an attacker, and a defender who takes the armed bomb (an interception).
TEST_F(OccupationLive, EachTeamHearsWhoTookTheBomb) {
    test::TestClient blue_client, green_client;
    int blue = -1, green = -1;
    join_both_sides(blue_client, blue, green_client, green);
    // The armed bomb must last until the interception, however slowly the test gets there.
    live->call([&] { mode().bomb_fuse_time = 600.0; });
    const auto at = bomb().position;
    const auto away_from_bomb = [&](int id) {
        return std::array<double, 2>{at[0] + (id == blue ? 40.0 : -40.0), at[1]};
    };
    const auto away = [&](int id) {
        const auto spot = away_from_bomb(id);
        place(id, spot[0], spot[1]);
    };
    away(blue);
    away(green);
    received(blue_client, blue);
    received(green_client, green);
    // The bomb announcements a client was sent about `name` since the last look.
    const auto heard = [&](test::TestClient& client, int id, const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& message : all_of<packets::LocalisedMessage>(received(client, id)))
            if (message.parameters == std::vector<std::string>{name} &&
                message.string_id.find("BOMB") != std::string::npos)
                ids.push_back(message.string_id);
        return ids;
    };
    const auto take = [&](int id) {
        live->call([&] { mode().bombs.begin()->second.pickup_after = 0.0; });
        const auto where = bomb().position;
        place(id, where[0], where[1]);
        return soon([&] { return mode().carriers.contains(id); });
    };
    using Ids = std::vector<std::string>;

    ASSERT_TRUE(take(green));
    EXPECT_EQ(heard(blue_client, blue, "Bren"), Ids{"DEFENDER_HAS_THE_BOMB_ATTACK"});
    EXPECT_EQ(heard(green_client, green, "Bren"), Ids{"DEFENDER_HAS_THE_BOMB_DEFEND"});

    send_drop(green_client, green);
    // Off the bomb in the look that sees it down, or once the no-pickup time ran out the
    // dropper would take it back before the attacker does.
    ASSERT_TRUE(soon([&] {
        if (!mode().carriers.empty()) return false;
        const auto spot = away_from_bomb(green);
        player(green)->set_position(spot[0], spot[1], OCCUPATION_STANDING_Z);
        return true;
    }));
    ASSERT_TRUE(bomb().armed);
    ASSERT_TRUE(take(blue));
    EXPECT_EQ(heard(blue_client, blue, "Ayla"), Ids{"PLAYER_HAS_BOMB_ATTACK"});
    EXPECT_EQ(heard(green_client, green, "Ayla"), Ids{"PLAYER_HAS_BOMB_DEFEND"});

    live->call([&] { player(blue)->die(player(green).get(), retail::WEAPON_KILL); });
    ASSERT_TRUE(soon([&] { return mode().carriers.empty(); }));
    ASSERT_TRUE(take(green));
    EXPECT_TRUE(bomb().intercepted);
    EXPECT_EQ(heard(blue_client, blue, "Bren"), Ids{"PLAYER_HAS_BOMB_KILL"});
    EXPECT_EQ(heard(green_client, green, "Bren"), Ids{"PLAYER_HAS_BOMB_HIDE"});
}

class OccupationModeChangeLive : public OccupationLive {
  protected:
    void SetUp() override { start_in("tdm"); }
};

TEST_F(OccupationModeChangeLive, ChangingFromTeamDeathmatchKeepsTheClientConnected) {
    test::TestClient client;
    serviced = {&client};
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    client.take_packets();
    bool done = false;
    live->call([&] {
        asio::co_spawn(live->server().executor,
                       live->server().match_transition->change_mode("occupation"),
                       [&done](std::exception_ptr, TransitionResult) { done = true; });
    });
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    ASSERT_TRUE(soon([&] { return done; }));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), "oc");
    EXPECT_EQ(live->call([&] { return mode().bombs.size(); }), 1u);
}

}  // namespace
}  // namespace kelvarn
