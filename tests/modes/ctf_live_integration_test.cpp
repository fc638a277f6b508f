// Capture the flag as real clients on loopback see it, on a small flat map whose sidecar authors
// both bases: the zones and intels of a joiner's reveal, a pickup refused behind a wall and
// taken in sight, a capture and the end by score, and mode changes that keep every client; in
// classic capture the flag a death leaves a classic corpse.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modes/classic_ctf_mode.h"
#include "modes/ctf_mode.h"
#include "server/entities/corpse_lifecycle.h"
#include "server/host/match_transition.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/change_player_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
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
using test::decode;
using test::ServerPacket;

using retail::TEAM1;
using retail::TEAM2;
// Height grows toward smaller z, so CTF_GROUND_Z - 1 is the first free cell above the ground and
// CTF_GROUND_Z - 2 lies one higher.
constexpr int CTF_GROUND_Z = 200;

// A flat map with a sidecar that puts Blue's base at x 100 and Green's at x 400.
class CTFMap {
  public:
    // Writes the map and its sidecar side by side under the same base name. The directory has to
    // exist first, because neither the writer's path nor an ofstream brings its parent directory
    // along.
    CTFMap() {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return CTF_GROUND_Z; }, 0xFF446688u);
        writer.remove(0, 0, CTF_GROUND_Z);
        writer.write(maps / "ctfmap.vxl");
        nlohmann::json sidecar{
            {"ctf_base_points", {{100, 256, CTF_GROUND_Z - 2}, {400, 256, CTF_GROUND_Z - 2}}},
            {"ctf_base_w_h_d", {{10, 10, 8}, {10, 10, 8}}}};
        // The temporary stream is closed at the end of this statement, so the sidecar is complete
        // on disk before a server is started on it.
        std::ofstream(maps / "ctfmap.json") << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    // Held as a member so that the directory lasts as long as the map object.
    test::TempDir dir_;
};

// Built on the first call and then shared by the tests of this process. The tests change blocks in
// the server's loaded world, not in these files, so one copy serves them all.
CTFMap& ctf_map() {
    static CTFMap map;
    return map;
}

// Decodes the packets whose id is P's and skips the rest, keeping their order. The zone checks
// index into the result and rely on that order. No match gives an empty vector.
template <class P>
std::vector<P> all_of(const std::vector<ServerPacket>& packets) {
    std::vector<P> out;
    for (const auto& packet : packets)
        if (packet.id() == P::id) out.push_back(decode<P>(packet));
    return out;
}

// Runs a live server on the authored map with a score limit of 1, so that a single capture ends
// the round. Tests reach the server's state through live->call and use soon for results that the
// running loop brings about in its own time.
class CTFLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) {
            config.maps_path = ctf_map().maps();
            config.default_map = "ctfmap";
            config.default_mode = "ctf";
            config.mode_settings["ctf"] = ConfigTable{{"score_limit", std::int64_t{1}}};
        });
    }

    // The reference belongs to the mode installed at this moment, so fetch it anew instead of
    // keeping it across a mode change. The cast throws std::bad_cast when the current mode is no
    // CTFMode.
    CTFMode& mode() { return dynamic_cast<CTFMode&>(*live->server().mode); }

    // Joins through the whole road, then lets its first ClientData settle it (the reveal); what
    // the reveal sent.
    std::vector<ServerPacket> join_and_reveal(test::TestClient& client, const std::string& name,
                                              int& id, int team) {
        id = join(client, name, team, false);
        packets::ClientData frame;
        frame.loop_count = 1;
        client.send_packet(frame);
        // The reveal follows from the frame just sent, so the packets are collected after in_game
        // turns true; collecting earlier could miss part of it. The connection is tested first
        // because the lookup may give none.
        EXPECT_TRUE(client.wait_until([&] {
            return live->call([&] {
                const auto connection = connection_of(id);
                return connection && connection->in_game;
            });
        }));
        return received(client, id);
    }

    void place(int id, const SpawnPosition& at) {
        with_player(id, [&](Player& player) { player.set_position(at[0], at[1], at[2]); });
    }

    void set_block(int x, int y, int z, bool solid) {
        live->call([&] { live->server().world_manager->set_block(x, y, z, solid, 0x808080u); });
    }
};

TEST_F(CTFLive, AJoinerSeesBothBaseZonesAndBothIntelsButNoBaseEntity) {
    test::TestClient client;
    int id = -1;
    const auto revealed = join_and_reveal(client, "Ayla", id, TEAM1);
    const auto zones = all_of<packets::MinimapZone>(revealed);
    ASSERT_EQ(zones.size(), 2u);
    for (const auto& zone : zones) {
        EXPECT_EQ(zone.icon_id, CTFMode::ZONE_ICON_CTF);
        EXPECT_EQ(zone.key, retail::TEAM_NEUTRAL);
    }
    // The sidecar's width of 10 is centred on the base: x 100 gives the edges 95 and 105, and x
    // 400 starts at 395.
    EXPECT_EQ(zones[0].A2018, 95);
    EXPECT_EQ(zones[0].A2019, 105);
    EXPECT_EQ(zones[1].A2018, 395);
    int intels = 0;
    for (const auto& created : all_of<packets::CreateEntity>(revealed)) {
        EXPECT_NE(created.entity.type, retail::BASE);
        intels += created.entity.type == retail::INTEL_PICKUP;
    }
    EXPECT_EQ(intels, 2);
}

TEST_F(CTFLive, AWalledIntelIsRefusedAnIntelInSightIsTakenAndTheCaptureEndsTheRound) {
    test::TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    // The lambda returns by value, so this is a snapshot that stays put while the server goes on
    // changing its own map.
    const auto intel = live->call([&] { return mode().intel_positions.at(TEAM2); });
    const int ix = static_cast<int>(intel[0]);
    const int iy = static_cast<int>(intel[1]);
    // Two blocks short of the intel, behind a wall three high.
    for (int z = CTF_GROUND_Z - 3; z < CTF_GROUND_Z; ++z) set_block(ix - 1, iy, z, true);
    place(id, {intel[0] - 2.0, intel[1], intel[2]});
    // A refusal sends nothing that could be waited for, so the loop is simply given time in which
    // it could have made the pickup.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(live->call([&] { return mode().intel_holder.at(TEAM2) == nullptr; }));

    // The player has not moved. Taking away the wall is the one change, which shows that sight and
    // not distance held the pickup back.
    for (int z = CTF_GROUND_Z - 3; z < CTF_GROUND_Z; ++z) set_block(ix - 1, iy, z, false);
    ASSERT_TRUE(soon([&] { return mode().intel_holder.at(TEAM2) == player(id); }));
    const auto picked = received(client, id);
    const auto pickups = all_of<packets::PickPickup>(picked);
    ASSERT_EQ(pickups.size(), 1u);
    EXPECT_EQ(pickups[0].pickup_id, retail::INTEL_PICKUP);
    EXPECT_EQ(pickups[0].burdensome, 1);

    const auto base = live->call([&] { return mode().base_positions.at(TEAM1); });
    place(id, base);
    ASSERT_TRUE(soon([&] { return live->server().mode->ended; }));
    const auto captured = received(client, id);
    EXPECT_EQ(all_of<packets::DropPickup>(captured).size(), 1u);
    // The batch may carry other score rows, so one row has to match in type, team, value and
    // reason together.
    bool team_point = false;
    for (const auto& row : all_of<packets::SetScore>(captured))
        team_point |= row.type == packets::SCORE_TEAM && row.specifier == TEAM1 && row.value == 1 &&
                      row.reason == retail::CTF_CAPTURE_SCORE_REASON;
    EXPECT_TRUE(team_point);
    bool defeat = false;
    for (const auto& message : all_of<packets::LocalisedMessage>(captured))
        defeat |= message.string_id == "TEAM_DEFEAT";
    EXPECT_TRUE(defeat);
    EXPECT_EQ(live->call([&] { return player(id)->captures; }), 1);
}

TEST_F(CTFLive, ACarrierWhoDiesDropsTheIntelAndTheCarrierBecomesVisibleAfterItsTime) {
    test::TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    const auto intel = live->call([&] { return mode().intel_positions.at(TEAM2); });
    place(id, intel);
    ASSERT_TRUE(soon([&] { return mode().intel_holder.at(TEAM2) == player(id); }));
    // Holding the intel does not yet mean that the carry clock runs. The optional must be filled
    // before the next step dereferences it.
    ASSERT_TRUE(soon([&] { return mode()._carry_started.at(TEAM2).has_value(); }));
    // Moving the start back by 30 seconds makes the exposure due at once, without a real wait.
    live->call([&] { *mode()._carry_started[TEAM2] -= 30.0; });
    ASSERT_TRUE(soon([&] { return mode()._carrier_exposed.at(TEAM2); }));
    const auto marked = received(client, id);
    bool shown = false;
    // The id is checked before decoding, since the bytes of another packet are no ChangePlayer.
    // The player id and the visibility flag must then match in the same packet.
    for (const auto& packet : marked) {
        if (packet.id() != packets::ChangePlayer::id) continue;
        const auto change = decode<packets::ChangePlayer>(packet);
        shown |= change.player_id == id && change.high_minimap_visibility == 1;
    }
    EXPECT_TRUE(shown);

    // The running server carries this death to the mode by itself; nothing here calls the mode's
    // death handler.
    with_player(id, [&](Player& player) { player.die(nullptr, retail::FALL_KILL); });
    ASSERT_TRUE(soon([&] { return mode().intel_holder.at(TEAM2) == nullptr; }));
    const auto dropped = received(client, id);
    EXPECT_EQ(all_of<packets::DropPickup>(dropped).size(), 1u);
    // The two intels of the reveal were collected on joining, so the one counted here is the intel
    // put back on the ground.
    int intels = 0;
    for (const auto& created : all_of<packets::CreateEntity>(dropped))
        intels += created.entity.type == retail::INTEL_PICKUP;
    EXPECT_EQ(intels, 1);
}

TEST_F(CTFLive, ModeChangesKeepEveryClientConnected) {
    test::TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    // Going to classic and back tests both directions, and the second change starts from a mode
    // that was itself reached by a change.
    for (const std::string code : {"cctf", "ctf"}) {
        // Clears what has already arrived, so that the InitialInfo awaited below belongs to this
        // change and not to the join.
        client.take_packets();
        bool done = false;
        // The change runs as a coroutine on the server's own executor, and the call returns once
        // it is launched. The flag says that the coroutine has ended, not that it succeeded,
        // because the handler ignores the exception and the result; the mode_code check below
        // settles that.
        live->call([&] {
            asio::co_spawn(live->server().executor,
                           live->server().match_transition->change_mode(code),
                           [&done](std::exception_ptr, TransitionResult) { done = true; });
        });
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr)
            << code;
        const auto info =
            decode<packets::InitialInfo>(*client.wait_for_packet(packets::InitialInfo::id));
        EXPECT_EQ(info.classic, code == "cctf" ? 1 : 0) << code;
        // The test plays the client's part of the map handshake by hand: this answer goes out
        // after InitialInfo and before the wait for SkyboxData.
        client.send_packet(packets::MapDataValidation{});
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        ASSERT_TRUE(soon([&] { return done; })) << code;
        EXPECT_TRUE(client.connected()) << code;
        EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), code);
    }
}

// Replaces the whole SetUp without calling the base version, so the server is started once and the
// score limit set for "ctf" is not applied. The joining and placing helpers are inherited
// unchanged.
class ClassicCTFLive : public CTFLive {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) {
            config.maps_path = ctf_map().maps();
            config.default_map = "ctfmap";
            config.default_mode = "cctf";
            config.respawn_time = 600.0;  // the body stands until the test ends
        });
    }
};

TEST_F(ClassicCTFLive, ADeathLeavesAClassicCorpseInsteadOfABurstAndAGrave) {
    test::TestClient victim_client, killer_client;
    int victim = -1, killer = -1;
    join_and_reveal(victim_client, "Ayla", victim, TEAM1);
    join_and_reveal(killer_client, "Bren", killer, TEAM2);
    EXPECT_EQ(live->call([&] { return live->server().mode->death_representation; }),
              "classic_corpse");
    // Both players are looked up inside the call, so the raw killer pointer is taken and used
    // within one step on the server.
    live->call([&] { player(victim)->die(player(killer).get(), retail::WEAPON_KILL); });
    ASSERT_TRUE(soon([&] { return live->server().corpse_lifecycle->get(victim) != nullptr; }));
    // A few ticks on, an ordinary body would have burst and left its grave by now.
    const auto tick = live->call([&] { return live->server().loop_count; });
    ASSERT_TRUE(soon([&] { return live->server().loop_count > tick + 10; }));
    // Read from the killer's client, because what matters is how a bystander to the body sees the
    // death.
    const auto seen = received(killer_client, killer);
    EXPECT_EQ(all_of<packets::KillAction>(seen).size(), 1u);
    EXPECT_TRUE(all_of<packets::ExplodeCorpse>(seen).empty());
    for (const auto& created : all_of<packets::CreateEntity>(seen))
        EXPECT_NE(created.entity.type, retail::GRAVE_ENTITY);
    // The corpse must still be registered after those ticks; having seen it once would not rule
    // out that it was removed since.
    EXPECT_TRUE(
        live->call([&] { return live->server().corpse_lifecycle->get(victim) != nullptr; }));
}

}  // namespace
}  // namespace kelvarn
