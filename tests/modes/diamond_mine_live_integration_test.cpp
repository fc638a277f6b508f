// Diamond mine as real clients on loopback see it, on a flat map whose sidecar authors one
// drop-off: a spade swing uncovers a diamond, a cash-in scores its reason, the ballot opens at
// its count and the winning count ends the round; a mode change into the mode keeps the client.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "modes/diamond_mine_mode.h"
#include "server/base/clock.h"
#include "server/handlers/team_change.h"
#include "server/host/match_transition.h"
#include "server/moderation/vote_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/zone_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

using retail::TEAM1;
constexpr int MINE_GROUND_Z = 200;
constexpr double MINE_STANDING_Z = MINE_GROUND_Z - 2.25;

// Flat ground with one drop-off around (300, 256); a second map gives the ballot a candidate.
class DiamondMap {
  public:
    DiamondMap() {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return MINE_GROUND_Z; }, 0xFF446688u);
        writer.remove(0, 0, MINE_GROUND_Z);
        writer.write(maps / "diamap.vxl");
        writer.write(maps / "diamap2.vxl");
        nlohmann::json sidecar{{"diamond_base_points", {{300, 256, MINE_GROUND_Z - 2}}},
                               {"diamond_base_w_h_d", {{10, 10, 8}}}};
        std::ofstream(maps / "diamap.json") << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

DiamondMap& diamond_map() {
    static DiamondMap map;
    return map;
}

class DiamondMineLive : public test::JoinedClientsTest {
  protected:
    void start_in(const std::string& mode) {
        start([&](ServerConfig& config) {
            config.maps_path = diamond_map().maps();
            config.default_map = "diamap";
            config.default_mode = mode;
            config.map_rotation = {"diamap", "diamap2"};
            config.mode_settings["dia"] = ConfigTable{{"score_limit", std::int64_t{4}}};
        });
    }
    void SetUp() override { start_in("dia"); }

    DiamondMineMode& mode() { return dynamic_cast<DiamondMineMode&>(*live->server().mode); }

    std::int32_t swing_label_ = 400;

    void place(int id, double x, double y, double z = MINE_STANDING_Z) {
        with_player(id, [&](Player& player) { player.set_position(x, y, z); });
    }

    // A spade swing straight down from above column (x, 150) through the real shot path, with
    // the next dig certain to uncover a diamond.
    void dig(test::TestClient& client, int id, double x) {
        live->call([&] {
            mode()._next_discovery_at = 0.0;
            mode()._mined_since_discovery = mode().discovery_guarantee_blocks;
        });
        with_player(id, [&](Player& player) {
            // A new life there gives the shot check an eye history at that spot.
            player.spawn(x, 150.5, MINE_STANDING_Z);
            player.set_orientation_vector(0, 0, 1);
            player.set_tool(retail::SPADE_TOOL);
            player.spawned_at = monotonic_seconds() - 60;
            player.blocks = 0;
        });
        // The swing is judged against the eye the server simulated: let it see the new one.
        const auto placed_at = live->call([&] { return live->server().loop_count; });
        ASSERT_TRUE(soon([&] { return live->server().loop_count > placed_at + 3; }));
        packets::ShootPacket swing;
        swing.loop_count = ++swing_label_;
        swing.shooter_id = id;
        swing.x = static_cast<float>(x);
        swing.y = 150.5f;
        swing.z = static_cast<float>(MINE_STANDING_Z);
        swing.ori_z = 1.0f;
        client.send_packet(swing);
    }

    // The digger stands over the hole, so he may take the diamond in the tick that uncovered it.
    bool diamond_out(int id) {
        return soon(
            [&] { return !mode().ground_diamonds.empty() || mode().carriers.contains(id); });
    }

    // Walks onto the one ground diamond, unless he holds it already, and into the open drop-off.
    void carry_home(int id) {
        const auto lying = live->call([&] {
            return mode().ground_diamonds.empty() ? std::optional<std::array<double, 3>>()
                                                  : mode().ground_diamonds.begin()->second.position;
        });
        if (lying) place(id, (*lying)[0], (*lying)[1], (*lying)[2] - 2.25);
        ASSERT_TRUE(soon([&] { return mode().carriers.contains(id); }));
        place(id, 300.5, 256.5);
        ASSERT_TRUE(soon([&] { return !mode().carriers.contains(id); }));
    }
};

TEST_F(DiamondMineLive, DiggingUncoversADiamondAndCashInsScoreUntilTheWinningCount) {
    test::TestClient client;
    serviced = {&client};
    const int id = join(client, "Mole", TEAM1);
    dig(client, id, 150.5);
    ASSERT_TRUE(diamond_out(id));
    const auto uncovered = received(client, id);
    int diamonds = 0;
    for (const auto& created : collected<packets::CreateEntity>(uncovered))
        diamonds += created.entity.type == retail::DIAMOND_PICKUP;
    EXPECT_EQ(diamonds, 1);
    bool finder_paid = false;
    for (const auto& row : collected<packets::SetScore>(uncovered))
        finder_paid |= row.type == packets::SCORE_PLAYER && row.specifier == id &&
                       row.reason == retail::DIA_UNCOVER_SCORE_REASON;
    EXPECT_TRUE(finder_paid);

    // The first cash-in reaches the ballot's count (the limit of 4 less three).
    carry_home(id);
    const auto cashed = received(client, id);
    bool team_point = false;
    for (const auto& row : collected<packets::SetScore>(cashed))
        team_point |= row.type == packets::SCORE_TEAM && row.specifier == TEAM1 && row.value == 1 &&
                      row.reason == retail::DIA_CAPTURE_SCORE_REASON;
    EXPECT_TRUE(team_point);
    EXPECT_TRUE(live->call([&] {
        const VoteManager* votes = live->server().vote_manager.get();
        return votes != nullptr && votes->active && votes->kind == "map";
    }));
    EXPECT_FALSE(live->call([&] { return mode().ended; }));

    // One short of the limit, the next cash-in wins the round.
    live->call([&] { live->server().teams.at(TEAM1).score = 3; });
    dig(client, id, 160.5);
    ASSERT_TRUE(diamond_out(id));
    carry_home(id);
    ASSERT_TRUE(soon([&] { return mode().ended; }));
    EXPECT_EQ(live->call([&] { return mode().winner; }), TEAM1);
    EXPECT_TRUE(client.connected());
}

class DiamondMineModeChangeLive : public DiamondMineLive {
  protected:
    void SetUp() override { start_in("tdm"); }
};

TEST_F(DiamondMineModeChangeLive, ChangingIntoDiamondMineKeepsTheClientConnected) {
    test::TestClient client;
    serviced = {&client};
    join(client, "Mole", TEAM1);
    client.take_packets();
    bool done = false;
    live->call([&] {
        asio::co_spawn(live->server().executor,
                       live->server().match_transition->change_mode("diamond"),
                       [&done](std::exception_ptr, TransitionResult) { done = true; });
    });
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    ASSERT_TRUE(soon([&] { return done; }));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), "dia");
}

// A carrier who changes team drops the diamond through the team-change death the server
// queues; a loose cash-in where it lands counts for the side he carried it for.
TEST_F(DiamondMineLive, ATeamChangeInADropOffCreditsTheLooseCashInToTheOldTeam) {
    test::TestClient client;
    serviced = {&client};
    const int id = join(client, "Turncoat", TEAM1);
    dig(client, id, 150.5);
    ASSERT_TRUE(diamond_out(id));
    const auto lying = live->call([&] {
        return mode().ground_diamonds.empty() ? std::optional<std::array<double, 3>>()
                                              : mode().ground_diamonds.begin()->second.position;
    });
    if (lying) place(id, (*lying)[0], (*lying)[1], (*lying)[2] - 2.25);
    ASSERT_TRUE(soon([&] { return mode().carriers.contains(id); }));
    live->call([&] {
        const PlayerPtr p = player(id);
        // Into the drop-off and over to the other side before the mode's next tick.
        p->set_position(300.5, 256.5, MINE_STANDING_Z);
        ASSERT_TRUE(change_team(live->server(), p, retail::TEAM2));
    });
    ASSERT_TRUE(
        soon([&] { return !mode().carriers.contains(id) && mode().ground_diamonds.empty(); }));
    live->call([&] {
        EXPECT_EQ(live->server().teams.at(TEAM1).score, 1);
        EXPECT_EQ(live->server().teams.at(retail::TEAM2).score, 0);
    });
}

}  // namespace
}  // namespace kelvarn
