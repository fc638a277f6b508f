// Admission as a real ENet client sees it: after the loader handshake, NewPlayerConnection makes
// the client a player announced to itself and given its first life.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const Bytes TICKET = {0x21, 0x42, 0x63};

// Writes a small flat map into a temporary directory. The directory belongs to this object, so the
// object has to outlive the servers that load from it.
class AdmissionMap {
  public:
    AdmissionMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        // Every column gets the same height and colour, so the place where a player spawns does
        // not matter to the tests.
        writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
        writer.write(dir.path() / "maps" / "admitmap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

AdmissionMap& admission_map() {
    // Built on the first call and then shared, so the map file is written once for all tests in
    // this program.
    static AdmissionMap map;
    return map;
}

class AdmissionLive : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerConfig config;
        config.maps_path = admission_map().maps();
        // The file name without its .vxl ending, looked up under maps_path.
        config.default_map = "admitmap";
        live = std::make_unique<test::LiveServer>(std::move(config));
        live->start();
    }
    void TearDown() override {
        // SetUp may have ended before the server was created, and TearDown runs even then.
        if (live) live->stop();
    }

    // Runs the loader handshake up to the sky (an empty roster follows nothing).
    void load(test::TestClient& client) {
        // Each step waits for the server's answer before the next one is sent: ticket, then
        // InitialInfo, then the map validation, then the sky. The last wait spans the map transfer
        // and therefore has its own timeout.
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(TICKET);
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        packets::MapDataValidation validation;
        validation.crc = 0;
        client.send_packet(validation);
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        // Drops the handshake packets, so that later counts and positions cover only what the join
        // itself brings.
        client.take_packets();
    }

    std::unique_ptr<test::LiveServer> live;
};

TEST_F(AdmissionLive, JoinerGetsItsCreatePlayerAndFirstLife) {
    test::TestClient client;
    load(client);

    // The staged loadout wins over the class byte of NewPlayerConnection.
    packets::SetClassLoadout loadout;
    // The loadout says engineer and the join packet says scout; they differ on purpose, so the
    // class in CreatePlayer shows which one was used.
    loadout.class_id = retail::CLASS_ENGINEER;
    client.send_packet(loadout);
    packets::NewPlayerConnection join;
    join.team = 3;
    join.class_id = retail::CLASS_SCOUT;
    join.name = "Newcomer";
    join.local_language = 7;
    client.send_packet(join);

    // Restock closes the admission sequence, so once it is the newest packet the whole sequence
    // has arrived and can be checked by position.
    ASSERT_TRUE(client.wait_until([&] {
        const auto& seen = client.packets();
        return !seen.empty() && seen.back().id() == packets::Restock::id;
    }));
    const auto seen = client.take_packets();
    // Exactly four packets in this order: CreatePlayer has to come first because it introduces the
    // player that the others act on.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].id(), packets::CreatePlayer::id);
    EXPECT_EQ(seen[1].id(), packets::SetColor::id);
    EXPECT_EQ(seen[2].id(), packets::SetHP::id);
    EXPECT_EQ(seen[3].id(), packets::Restock::id);

    const auto create = test::decode<packets::CreatePlayer>(seen[0]);
    EXPECT_EQ(create.name, "Newcomer");
    EXPECT_EQ(create.team, 3);
    EXPECT_EQ(create.dead, 0);
    EXPECT_EQ(create.class_id, retail::CLASS_ENGINEER);
    const auto health = test::decode<packets::SetHP>(seen[2]);
    EXPECT_EQ(health.hp, 100);
    EXPECT_EQ(health.damage_type, 2);
    EXPECT_EQ(test::decode<packets::Restock>(seen[3]).player_id, create.player_id);

    // Server state is read inside live->call and not directly from the test. The empty reservation
    // set shows that the id held during loading was released when the player took it.
    const bool bound = live->call([&] {
        const PlayerPtr player = live->server().players.get(create.player_id);
        return player && player->alive && player->team == retail::TEAM2 &&
               live->server().reserved_player_ids.empty();
    });
    EXPECT_TRUE(bound);

    // A later joiner's roster repeats the admitted player as it stands, language included.
    test::TestClient later;
    // The handshake is spelled out here because load() would discard the packets, and the roster's
    // CreatePlayer is among them. This client never sends a join; the roster reaches it while it
    // is still loading.
    ASSERT_TRUE(later.connect(static_cast<std::uint16_t>(live->port())));
    later.send_ticket(TICKET);
    ASSERT_NE(later.wait_for_packet(packets::InitialInfo::id), nullptr);
    later.send_packet(packets::MapDataValidation{});
    const test::ServerPacket* listed =
        later.wait_for_packet(packets::CreatePlayer::id, test::MAP_TRANSFER_TIMEOUT);
    ASSERT_NE(listed, nullptr);
    const auto roster = test::decode<packets::CreatePlayer>(*listed);
    EXPECT_EQ(roster.player_id, create.player_id);
    EXPECT_EQ(roster.name, "Newcomer");
    EXPECT_EQ(roster.local_language, 7);
    EXPECT_EQ(roster.class_id, retail::CLASS_ENGINEER);
    EXPECT_EQ(roster.team, 3);
}

TEST_F(AdmissionLive, APreJoinLoadoutIsCachedNormalisedAndTheJoinLineNamesThePlayerPlainly) {
    test::TestClient client;
    load(client);
    packets::SetClassLoadout loadout;
    loadout.class_id = retail::CLASS_ENGINEER;
    loadout.loadout = {200, 201};  // no option of any slot
    client.send_packet(loadout);
    // The cached selection is visible only on the server, so the test polls for it and pumps the
    // client on each turn to keep its traffic moving.
    ASSERT_TRUE(test::eventually([&] {
        client.pump(milliseconds(5));
        return live->call([&] {
            // This client is the only one connected, so the first connection is its own.
            const auto& connection = *live->server().connections.begin();
            if (!connection->pending_selection) return false;
            // The cache holds the selection's parts, not the request's.
            EXPECT_EQ(connection->pending_class_id, retail::CLASS_ENGINEER);
            EXPECT_EQ(connection->pending_loadout, connection->pending_selection->loadout());
            EXPECT_FALSE(connection->pending_loadout.empty());
            return true;
        });
    }));

    // Capture has to start before the join is sent, or the log line could be written too early to
    // be seen.
    test::LogCapture logs;
    packets::NewPlayerConnection join;
    join.team = 3;
    join.name = "Mia Rose";
    client.send_packet(join);
    ASSERT_NE(client.wait_for_packet(packets::Restock::id), nullptr);
    EXPECT_TRUE(logs.contains(
        "Player Mia Rose (ID 0, identity=legacy) joined wire team 3 as internal team 3"))
        << testing::PrintToString(logs.lines());
}

TEST_F(AdmissionLive, SecondNewPlayerConnectionDoesNotAdmitTwice) {
    test::TestClient client;
    load(client);
    // TDM offers no classic soldier: the joiner gets the mode's first class.
    packets::NewPlayerConnection join;
    join.class_id = retail::CLASS_CLASSIC_SOLDIER;
    join.name = "Once";
    client.send_packet(join);
    // Sent back to back, so the second packet can arrive while the first admission is barely done.
    client.send_packet(join);
    const test::ServerPacket* create = client.wait_for_packet(packets::CreatePlayer::id);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(test::decode<packets::CreatePlayer>(*create).class_id, retail::CLASS_SOLDIER);
    ASSERT_NE(client.wait_for_packet(packets::Restock::id), nullptr);
    // Restock ends the first admission; the extra 200 ms leave time for a wrongly repeated
    // CreatePlayer to arrive before the count.
    client.pump(milliseconds(200));
    int creates = 0;
    for (const auto& packet : client.packets()) creates += packet.id() == packets::CreatePlayer::id;
    EXPECT_EQ(creates, 1);
    // The roster is checked as well, since a second player could exist without having been
    // announced to this client.
    EXPECT_EQ(live->call([&] { return live->server().players.size(); }), 1u);
}

}  // namespace
}  // namespace kelvarn
