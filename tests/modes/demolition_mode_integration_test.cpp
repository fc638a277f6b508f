// Demolition as real clients on loopback see it, on a small flat map whose sidecar authors both
// bases around the ground: the build-phase lock of a joiner, the release when the build ends,
// the strike on a destroyed base and the end it brings (a win and a draw) with the headline of
// the statistics screen, and a mode change into the mode that keeps the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "modes/demolition_mode.h"
#include "modes/objective_airstrike.h"
#include "server/base/clock.h"
#include "server/host/match_transition.h"
#include "server/moderation/vote_manager.h"
#include "server/presentation/audio.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/progress_packets.h"
#include "shared/packets/zone_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
using std::chrono::milliseconds;
// Layers count downwards, so a smaller z is higher: the box around z 200 reaches from the air
// layer 199 to the ground layer 201.
constexpr int DEMOLITION_GROUND_Z = 200;
// Both maps take stock names, so the statistics screen (and its headline) is shown for them.
constexpr const char* MAP = "Trenches";
// Only written as terrain, with no sidecar; the tests that play a round to its end name it as the
// next map.
constexpr const char* NEXT_MAP = "Crossroads";

// Blue's base at x 100 and Green's at x 400, each a 3 x 3 x 3 box whose lower two layers are
// ground: 18 objective cells per base.
class DemolitionMap {
  public:
    DemolitionMap() {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        // Both maps get the same terrain, but the sidecar below is written for MAP alone.
        for (const char* name : {MAP, NEXT_MAP}) {
            VxlWriter writer(512, 240);
            writer.heightmap([](int, int) { return DEMOLITION_GROUND_Z; }, 0xFF446688u);
            writer.remove(0, 0, DEMOLITION_GROUND_Z);
            writer.write(maps / (std::string(name) + ".vxl"));
        }
        // A size of 2 reaches one cell to each side of the point, both ends included: x 100
        // becomes 99 to 101. Three by three columns with ground at z 200 and 201 give the 18 cells
        // the tests count on.
        nlohmann::json sidecar{{"team_one_base_point", {100, 256, DEMOLITION_GROUND_Z}},
                               {"team_one_base_w_h_d", {2, 2, 2}},
                               {"team_two_base_point", {400, 256, DEMOLITION_GROUND_Z}},
                               {"team_two_base_w_h_d", {2, 2, 2}}};
        std::ofstream(maps / (std::string(MAP) + ".json")) << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    TempDir dir_;
};

// Built on first use and shared by the tests of this process, so the map files are written once
// and the directory lasts until the process exits. Tests must not change the files.
DemolitionMap& demolition_map() {
    static DemolitionMap map;
    return map;
}

class DemolitionLive : public JoinedClientsTest {
  protected:
    // A length of 0 opens the round active at once. A long one holds the build phase open until a
    // test moves build_end_time itself.
    void start_demolition(double build_seconds) {
        start([build_seconds](ServerConfig& config) {
            config.maps_path = demolition_map().maps();
            config.default_map = MAP;
            config.default_mode = "dem";
            config.end_screen_seconds = 1.0;
            config.mode_settings["dem"] = ConfigTable{{"build_state_length", build_seconds}};
        });
    }

    // Call it inside live->call, since the mode belongs to the loop thread. The cast throws
    // std::bad_cast if another mode is running.
    DemolitionMode& mode() { return dynamic_cast<DemolitionMode&>(*live->server().mode); }

    // Joins without settling, then lets the first ClientData settle the connection (the world
    // reveal); what the join and the reveal sent.
    std::vector<ServerPacket> join_and_reveal(TestClient& client, const std::string& name, int& id,
                                              int team) {
        id = join(client, name, team, false);
        packets::ClientData frame;
        frame.loop_count = 1;
        client.send_packet(frame);
        // An EXPECT, because the fatal ASSERT forms cannot be used in a function that returns a
        // value. The connection is tested for null before in_game is read.
        EXPECT_TRUE(client.wait_until([&] {
            return live->call([&] {
                const auto connection = connection_of(id);
                return connection && connection->in_game;
            });
        }));
        return received(client, id);
    }

    // Waits until `check` holds on the loop thread, servicing `client` meanwhile so that its
    // connection stays alive through the long phases.
    bool soon(TestClient& client, const std::function<bool()>& check,
              milliseconds timeout = milliseconds(30000)) {
        // The check runs on the loop thread through live->call, so it may read mode and server
        // state without a race.
        return client.wait_until([&] { return live->call(check); }, timeout);
    }

    // Makes every objective cell of `team` air in one batch.
    void destroy_bases(const std::vector<int>& teams) {
        // Everything happens in one call on the loop thread, so no tick can see one base down and
        // the other still standing. The draw test depends on that.
        live->call([&] {
            std::vector<vrnlib::Cell> cells;
            for (const int team : teams)
                for (const auto& [x, y, z] : mode().objective_cells.at(team))
                    cells.push_back({x, y, z});
            live->server().world_manager->destroy_blocks(cells);
        });
    }

    // The six coordinates of a zone packet.
    template <class Packet>
    static std::array<int, 6> coordinates(const Packet& p) {
        // The order is lowest and highest x, then y, then z, the same as in Bounds, so the two can
        // be compared directly.
        return {p.A2018, p.A2019, p.A2020, p.A2021, p.A2022, p.A2023};
    }

    // Compares the string id alone; the message's parameters are not looked at.
    static bool has_message(const std::vector<ServerPacket>& got, const std::string& string_id) {
        for (const auto& message : collected<packets::LocalisedMessage>(got))
            if (message.string_id == string_id) return true;
        return false;
    }

    // Waits until `client` has a ShowTextMessage; its headline id, or -1.
    int headline(TestClient& client) {
        // A timeout gives a null pointer, turned into -1 so that the caller's comparison fails
        // instead of the test crashing.
        const auto* shown =
            client.wait_for_packet(packets::ShowTextMessage::id, milliseconds(40000));
        return shown == nullptr ? -1 : decode<packets::ShowTextMessage>(*shown).message_id;
    }
};

TEST_F(DemolitionLive, AJoinerIsLockedIntoHisBaseUntilTheBuildPhaseEnds) {
    start_demolition(30.0);
    TestClient client;
    int id = -1;
    const auto revealed = join_and_reveal(client, "Ayla", id, TEAM1);
    // Copied out on the loop thread, so the later comparisons need no further access to the mode.
    const Bounds blue = live->call([&] { return mode().base_zones.at(TEAM1).bounds; });
    EXPECT_EQ(blue, (Bounds{99, 101, 255, 257, 199, 201}));

    const auto locks = collected<packets::LockToZone>(revealed);
    // The fatal form guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(locks.empty());
    EXPECT_EQ(coordinates(locks.back()), blue);
    const auto zones = collected<packets::MinimapZone>(revealed);
    // One zone for each base. While building, both are neutral and marked as locked.
    ASSERT_EQ(zones.size(), 2u);
    for (const auto& zone : zones) {
        EXPECT_EQ(zone.icon_id, DemolitionMode::ZONE_ICON_DEMOLITION);
        EXPECT_EQ(zone.key, retail::TEAM_NEUTRAL);
        EXPECT_EQ(zone.locked_in_zone, 1);
    }
    // No objective cells are recorded before the build ends, so there is no progress to show yet.
    EXPECT_TRUE(collected<packets::TeamProgress>(revealed).empty());
    // A respawn during the build re-sends the base lock.
    client.take_packets();
    // The packets of the join were dropped just before, so a lock seen from here on can only come
    // from this respawn.
    live->call([&] { live->server().respawn_player(player(id)); });
    ASSERT_TRUE(client.wait_until([&] { return !collected<packets::LockToZone>(client).empty(); },
                                  milliseconds(10000)));
    const auto respawned = collected<packets::LockToZone>(received(client, id));
    EXPECT_EQ(coordinates(respawned.back()), blue);

    // Moves the end of the build just into the past instead of waiting 30 seconds; the mode's own
    // tick then makes the change. The field is in wall clock time.
    live->call([&] { mode().build_end_time = wall_clock_seconds() - 0.1; });
    ASSERT_TRUE(soon(client, [&] { return mode().phase == "active"; }));
    const auto opened = received(client, id);
    const auto released = collected<packets::LockToZone>(opened);
    // Exactly one, which holds because the respawn's lock was already taken from the client above.
    ASSERT_EQ(released.size(), 1u);
    // The release is a lock to the whole map of 512 x 512 x 240 cells, given by its first and last
    // cell on each axis.
    EXPECT_EQ(coordinates(released[0]), (std::array<int, 6>{0, 511, 0, 511, 0, 239}));
    for (const auto& zone : collected<packets::MinimapZone>(opened))
        EXPECT_EQ(zone.locked_in_zone, 0);
    EXPECT_TRUE(has_message(opened, "DEMOLITION_START"));
    const auto progress = collected<packets::TeamProgress>(opened);
    // One row for each team, Blue's first. The numerator counts destroyed cells, so it starts at 0
    // of the 3 x 3 x 2 = 18.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].team_id, TEAM1);
    EXPECT_EQ(progress[1].team_id, TEAM2);
    for (const auto& row : progress) {
        EXPECT_EQ(row.numerator, 0);
        EXPECT_EQ(row.denominator, 18);
        EXPECT_EQ(row.show_previous, 1);
    }
}

TEST_F(DemolitionLive, ADestroyedBaseIsStruckAndTheOtherTeamWinsWithTheDemolitionHeadline) {
    start_demolition(0.0);
    TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    // Makes sure the objective is in place first; the numerator of 18 further down stands for the
    // whole base only if this holds.
    ASSERT_EQ(live->call([&] { return mode().objective_cells.at(TEAM2).size(); }), 18u);
    live->call([&] { live->server().vote_manager->next_map = NEXT_MAP; });

    // The clock is read on both sides of the change, so the strike time can be bounded without a
    // tolerance. If the readings are 1000.0 and 1000.2, the strike must lie between 1005.0 and
    // 1005.2.
    const double before = live->call([] { return wall_clock_seconds(); });
    destroy_bases({TEAM2});
    ASSERT_TRUE(soon(client, [&] { return mode().phase == "airstrike"; }));
    const double after = live->call([] { return wall_clock_seconds(); });
    const double strike_at = live->call([&] { return mode().strike_time; });
    EXPECT_GE(strike_at, before + 5.0);
    EXPECT_LE(strike_at, after + 5.0);
    const auto warned = received(client, id);
    // Other sounds may arrive in the same stretch, so one matching siren is enough.
    bool siren = false;
    for (const auto& sound : collected<packets::PlaySound>(warned))
        siren |= sound.sound_id == audio::SND_AIRSTRIKE_SIREN;
    EXPECT_TRUE(siren);
    const auto progress = collected<packets::TeamProgress>(warned);
    ASSERT_FALSE(progress.empty());
    // The last row is the state the client ends up showing: all 18 of Green's cells gone.
    EXPECT_EQ(progress.back().team_id, TEAM2);
    EXPECT_EQ(progress.back().numerator, 18);

    ASSERT_TRUE(soon(client, [&] { return mode().strike_launched; }));
    // The launch happens in a tick, so it may come a little after the planned time but not before
    // it.
    EXPECT_GE(live->call([] { return wall_clock_seconds(); }), strike_at);
    const double end_at = live->call([&] { return mode().round_end_time; });
    // A lower bound only, since the launch may lag strike_at by part of a tick.
    EXPECT_GE(end_at, strike_at + 3.0);
    const auto struck = received(client, id);
    int shells = 0;
    for (const auto& created : collected<packets::CreateEntity>(struck))
        shells += created.entity.type == retail::AIRSTRIKE_ENTITY;
    // Five shells fall on a struck base; the draw below expects ten for two.
    EXPECT_EQ(shells, 5);
    EXPECT_EQ(collected<packets::POIFocus>(struck).size(), 1u);
    bool scored = false;
    // Type, team, value and reason must all match in one and the same row. The single point
    // already meets the mode's score limit of 1.
    for (const auto& row : collected<packets::SetScore>(struck))
        scored |= row.type == packets::SCORE_TEAM && row.specifier == TEAM1 && row.value == 1 &&
                  row.reason == retail::DEM_DESTROY_SCORE_REASON;
    EXPECT_TRUE(scored);

    ASSERT_TRUE(soon(client, [&] { return mode().ended; }));
    // The round must not be closed before the end time read at the launch.
    EXPECT_GE(live->call([] { return wall_clock_seconds(); }), end_at);
    EXPECT_EQ(live->call([&] { return mode().winner; }), TEAM1);
    EXPECT_EQ(headline(client), retail::DEMOLITION_END_MESSAGE);
    // Reads client.packets() after the headline wait, which leaves the earlier messages in place.
    EXPECT_TRUE(has_message(client.packets(), "TEAM_DEFEAT"));
}

TEST_F(DemolitionLive, BothBasesDownInOneTickAreBothStruckAndTheRoundIsDrawn) {
    start_demolition(0.0);
    TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    live->call([&] { live->server().vote_manager->next_map = NEXT_MAP; });
    destroy_bases({TEAM1, TEAM2});
    ASSERT_TRUE(soon(client, [&] { return mode().strike_launched; }));
    // Both teams are listed, in team order, although one batch brought both bases down.
    EXPECT_EQ(live->call([&] { return mode().destroyed_teams; }), (std::vector<int>{TEAM1, TEAM2}));
    ASSERT_TRUE(soon(client, [&] { return mode().ended; }));
    // A draw is an empty winner, not a special team number, and it changes the headline to the one
    // for drawn scores.
    EXPECT_FALSE(live->call([&] { return mode().winner.has_value(); }));
    EXPECT_EQ(headline(client), TEAM_SCORES_DRAW);
    // Nothing was taken from the client since the reveal, so this holds the strike and the end
    // together.
    const auto got = client.packets();
    int shells = 0;
    for (const auto& created : collected<packets::CreateEntity>(got))
        shells += created.entity.type == retail::AIRSTRIKE_ENTITY;
    EXPECT_EQ(shells, 10);
    // Blue destroyed Green's base, so Blue watches it.
    const auto focus = collected<packets::POIFocus>(got);
    // One focus even though two bases are struck: the client is shown a single place.
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_FLOAT_EQ(focus[0].target_x, 400.0f);
    EXPECT_TRUE(has_message(got, "GAME_DRAWN"));
    // Rows with a team score of 0 are allowed; a draw must not give either team a point.
    for (const auto& row : collected<packets::SetScore>(got))
        EXPECT_FALSE(row.type == packets::SCORE_TEAM && row.value != 0);
}

TEST_F(DemolitionLive, AModeChangeIntoDemolitionKeepsTheClient) {
    // No build length is set here, so the mode entered later runs on its default.
    start([](ServerConfig& config) {
        config.maps_path = demolition_map().maps();
        config.default_map = MAP;
        config.default_mode = "tdm";
    });
    TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    // Drops the join's own InitialInfo, so the wait below can only be met by the one from the mode
    // change.
    client.take_packets();
    // Written by the completion handler and read through soon(), both on the loop thread, so a
    // plain bool is enough.
    bool done = false;
    live->call([&] {
        // The handler records only that the change has finished, not whether it worked; the checks
        // at the end of the test tell that.
        asio::co_spawn(live->server().executor,
                       live->server().match_transition->change_mode("demolition"),
                       [&done](std::exception_ptr, TransitionResult) { done = true; });
    });
    // The order matters: the client answers InitialInfo with its map validation before it waits
    // for SkyboxData.
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, MAP_TRANSFER_TIMEOUT), nullptr);
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, MAP_TRANSFER_TIMEOUT), nullptr);
    ASSERT_TRUE(soon(client, [&] { return done; }));
    EXPECT_TRUE(client.connected());
    // The change was asked for by the long name, but the mode reports its short code.
    EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), "dem");
    EXPECT_TRUE(live->call([&] { return mode().started; }));
}

}  // namespace
}  // namespace kelvarn::test
