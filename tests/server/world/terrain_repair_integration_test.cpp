// Terrain repair and the block health reveal as real clients on loopback receive them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "server/world/block_state.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using test::JoinedClientsMap;
using test::ServerPacket;
using test::TestClient;

using test::JOINED_GROUND_Z;
constexpr int AIR_Z = 150;
// Given to both the ordinary and the collapse delay, so cells recorded in the same turn through
// either call wait equally long and their order on arrival can be compared.
constexpr std::int64_t DELAY = 45;

// Keeps the packets that repairs and the health reveal are made of, so that other traffic to a
// client does not shift the positions the tests index. Packet 38 carries the block state rows that
// decode_rows reads.
bool terrain_packet(const ServerPacket& packet) {
    const int id = packet.id();
    return id == packets::BlockBuildColored::id || id == packets::PaintBlockPacket::id ||
           id == 38 || id == packets::Damage::id;
}

std::vector<ServerPacket> terrain_only(const std::vector<ServerPacket>& packets) {
    std::vector<ServerPacket> out;
    std::copy_if(packets.begin(), packets.end(), std::back_inserter(out), terrain_packet);
    return out;
}

std::vector<int> ids(const std::vector<ServerPacket>& packets) {
    std::vector<int> out;
    for (const auto& packet : packets) out.push_back(packet.id());
    return out;
}

class TerrainRepairIntegrationTest : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) {
            config.terrain_repair_delay_ticks = DELAY;
            config.terrain_collapse_repair_delay_ticks = DELAY;
        });
    }

    // These references reach into the running server. The tests use them inside live->call, so
    // that edits and the recording of cells happen together in one turn.
    world::WorldManager& world() { return *live->server().world_manager; }
    TerrainRepairService& repair() { return *live->server().terrain_repair; }

    // Waits until `client` holds `count` packets of `id`.
    static bool wait_for_count(TestClient& client, int id, std::size_t count) {
        // The test is "at least", so more packets than asked for also end the wait. Callers that
        // need an exact number must check it afterwards, and they assert the result because the
        // wait gives up after ten seconds.
        return client.wait_until(
            [&] {
                const auto& all = client.packets();
                return static_cast<std::size_t>(std::count_if(
                           all.begin(), all.end(), [&](const auto& p) { return p.id() == id; })) >=
                       count;
            },
            std::chrono::seconds(10));
    }
};

TEST_F(TerrainRepairIntegrationTest, CellsArriveInTheirOrderAfterTheQuietDelay) {
    TestClient client;
    const int id = join(client, "alpha");
    // The loop count is read in the same call that records the cells, which makes it the start of
    // the delay measured below.
    const std::int64_t recorded_at = live->call([&] {
        EXPECT_TRUE(world().set_block(10, 10, AIR_Z, true, 0x112233, 9.0));
        EXPECT_TRUE(world().set_block(10, 11, JOINED_GROUND_Z, false));
        EXPECT_TRUE(world().set_block(12, 12, JOINED_GROUND_Z, false));
        // The world is edited before the cells are recorded. A record holds coordinates and no
        // content: a cell that is solid goes out as a build, and one that is air as a removal.
        repair().record_cells({{10, 10, AIR_Z}, {10, 11, JOINED_GROUND_Z}});
        repair().record_collapse_cells({{12, 12, JOINED_GROUND_Z}});
        return live->server().loop_count;
    });
    // The two Damage packets are the collapse cell and the removed cell. The latter is expected
    // last, so once both are here the packets between them have arrived as well.
    ASSERT_TRUE(wait_for_count(client, packets::Damage::id, 2));
    // Three cells give five packets. Each cell that is now air takes one Damage packet (37), while
    // the built cell takes three: the coloured build (33), the paint (7) and the block state (38).
    const auto got = terrain_only(received(client, id));
    // The collapse confirmation first, then the prediction repairs: solid, then air.
    ASSERT_EQ(ids(got), (std::vector<int>{37, 33, 7, 38, 37}));
    EXPECT_EQ(test::decode<packets::Damage>(got[0]).position,
              (std::array<float, 3>{12, 12, JOINED_GROUND_Z}));

    const auto build = test::decode<packets::BlockBuildColored>(got[1]);
    EXPECT_GE(build.loop_count, recorded_at + DELAY) << "not before the quiet delay";
    EXPECT_EQ(build.loop_count % 3, 0) << "only on send ticks";
    // The repair names the receiving client itself as the player who built.
    EXPECT_EQ(build.player_id, id);
    EXPECT_EQ((std::array<int, 3>{build.x, build.y, build.z}), (std::array<int, 3>{10, 10, AIR_Z}));
    EXPECT_EQ(build.color, 0x112233u);
    EXPECT_EQ(test::decode<packets::PaintBlockPacket>(got[2]).color,
              (packets::Rgb8{0x11, 0x22, 0x33}));
    const auto removal = test::decode<packets::Damage>(got[4]);
    EXPECT_EQ(removal.position, (std::array<float, 3>{10, 11, JOINED_GROUND_Z}));
    EXPECT_EQ(removal.chunk_check, 0);
    EXPECT_FLOAT_EQ(removal.damage, 31.75f);
    EXPECT_EQ(removal.player_id, id);
    for (const auto& packet : got) EXPECT_NE(packet.flags & 1u, 0u) << "sent reliably";
}

TEST_F(TerrainRepairIntegrationTest, EachSettledClientGetsAtMostOneBatchPerSendTick) {
    TestClient alpha, bravo, loading;
    const int alpha_id = join(alpha, "alpha");
    const int bravo_id = join(bravo, "bravo", 3);
    // The last argument leaves this client unsettled, still loading the map, so it must be passed
    // over by the repairs.
    const int loading_id = join(loading, "charlie", 2, false);
    // With at most 8 cells per send tick, 20 cells need three ticks (8 + 8 + 4), which is the
    // number of ticks checked below.
    constexpr int CELLS = 20;
    live->call([&] {
        std::vector<RepairCell> cells;
        for (int x = 0; x < CELLS; ++x) {
            EXPECT_TRUE(world().set_block(100 + x, 100, AIR_Z, true, 0x010203, 9.0));
            cells.push_back({100 + x, 100, AIR_Z});
        }
        // All cells are recorded in one call, so they come due together and it is the batch limit
        // that spreads them out.
        repair().record_cells(cells);
    });
    for (auto [client, id] : {std::pair{&alpha, alpha_id}, std::pair{&bravo, bravo_id}}) {
        ASSERT_TRUE(wait_for_count(*client, packets::BlockBuildColored::id, CELLS)) << id;
        const auto builds =
            test::JoinedClientsTest::collected<packets::BlockBuildColored>(received(*client, id));
        // The wait accepts a surplus, so the exact number is asserted here. It also keeps the
        // indexing below in range.
        ASSERT_EQ(builds.size(), static_cast<std::size_t>(CELLS));
        // The loop count carried by each build tells which tick sent it, so counting by that value
        // gives the size of each batch.
        std::map<std::int32_t, int> per_tick;
        for (int i = 0; i < CELLS; ++i) {
            EXPECT_EQ(builds[i].x, 100 + i) << "queue order";
            EXPECT_EQ(builds[i].player_id, id) << "each recipient as its own actor";
            ++per_tick[builds[i].loop_count];
        }
        // Two ticks could carry no more than 16 cells, and a fourth would mean a batch went out
        // with room to spare.
        EXPECT_EQ(per_tick.size(), 3u);
        for (const auto& [tick, count] : per_tick) {
            EXPECT_LE(count, 8) << tick;
            EXPECT_EQ(tick % 3, 0) << tick;
        }
    }
    // This comes after both settled clients have all their builds, so an empty list means the
    // loading client was skipped and not that the batches were still to come.
    EXPECT_TRUE(terrain_only(received(loading, loading_id)).empty())
        << "a joiner still loading gets the catch-up instead";
}

// Each settled client gets, cell by cell in queue order, exactly the bytes of the cell's
// canonical packets with itself as the actor: the paint and health packets encoded once for
// every client are those each would have been encoded alone.
TEST_F(TerrainRepairIntegrationTest, EveryClientGetsEachCellsCanonicalPacketsAsItsActor) {
    TestClient alpha, bravo;
    const int alpha_id = join(alpha, "alpha");
    const int bravo_id = join(bravo, "bravo", 3);
    // A damaged painted build, a build left whole, a build in a colour only the client knows
    // (its hits replay) and a removal.
    const std::vector<RepairCell> cells{
        {40, 40, AIR_Z}, {41, 40, AIR_Z}, {42, 40, AIR_Z}, {43, 40, JOINED_GROUND_Z}};
    live->call([&] {
        EXPECT_TRUE(world().set_block(40, 40, AIR_Z, true, 0x405060, 9.0));
        EXPECT_TRUE(world().set_block(41, 40, AIR_Z, true, 0x0A0B0C, 7.0));
        EXPECT_TRUE(world().set_block(42, 40, AIR_Z, true, 0, 9.0));
        EXPECT_TRUE(world().set_block(43, 40, JOINED_GROUND_Z, false));
        world().apply_block_damage(40, 40, AIR_Z, 2.0);
        // Two hits of different size on the same cell, so that the replay has to keep them apart
        // and in order.
        world().apply_block_damage(42, 40, AIR_Z, 1.0);
        world().apply_block_damage(42, 40, AIR_Z, 1.5);
        repair().record_cells(cells);
    });
    for (auto [client, id] : {std::pair{&alpha, alpha_id}, std::pair{&bravo, bravo_id}}) {
        ASSERT_TRUE(wait_for_count(*client, packets::Damage::id, 1)) << id;
        const auto got = terrain_only(received(*client, id));
        ASSERT_FALSE(got.empty());
        // The builds carry the loop count of the tick that sent them. It is read from the first
        // packet so that the expected packets can be encoded with the same value.
        const auto sent_at = test::decode<packets::BlockBuildColored>(got[0]).loop_count;
        // The init capture copies the id into an ordinary variable, since a structured binding
        // cannot be captured directly under the C++17 rules.
        const std::vector<PacketBytes> expected = live->call([&, id = id] {
            // The packets as the send tick encoded them for this client alone.
            KelvarnServer& server = live->server();
            const std::int64_t now = server.loop_count;
            // The server's loop count is set back while the packets are encoded and restored
            // before the call ends. Without this the builds would carry a later count and their
            // bytes would differ, and without the restore the server would go on from the old
            // count.
            server.loop_count = sent_at;
            std::vector<PacketBytes> all;
            for (const RepairCell& cell : cells)
                for (auto& packet : repair().canonical_packets(cell, id))
                    all.push_back(std::move(packet));
            server.loop_count = now;
            return all;
        });
        ASSERT_EQ(got.size(), expected.size()) << id;
        // Whole bodies are compared, so a field that no test decodes still has to match.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, expected[i]) << i;
    }
}

TEST_F(TerrainRepairIntegrationTest, BlockHealthRevealSendsRowsThenShadesThenHitReplays) {
    TestClient client;
    // The client is left unsettled, and the reveal is then called by hand for it.
    const int id = join(client, "alpha", 2, false);
    const std::size_t rows = live->call([&] {
        // Colour 0 is one only the client knows: its hits are replayed, not summarised.
        EXPECT_TRUE(world().set_block(20, 20, AIR_Z, true, 0, 9.0));
        EXPECT_TRUE(world().set_block(21, 20, AIR_Z, true, 0x445566, 9.0));
        EXPECT_TRUE(world().set_block(22, 20, AIR_Z, true, 0x445566, 9.0));
        // Three separate hits of 1.0 must come back as three packets of 1.0 and not as one of 3.0.
        for (int hit = 0; hit < 3; ++hit) world().apply_block_damage(20, 20, AIR_Z, 1.0);
        world().apply_block_damage(21, 20, AIR_Z, 2.0);
        return reveal_block_state_to(live->server(), *connection_of(id));
    });
    // Cell 21 counts twice, once as a built cell and once as a damaged one. Cell 20 was hit too
    // but has no damaged row, because its hits are replayed.
    EXPECT_EQ(rows, 4u) << "three user rows and one damaged row";

    const auto got = terrain_only(received(client, id));
    // Two row packets and three replays are the minimum. The number of shade packets between them
    // is left open.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0].id(), 38);
    EXPECT_EQ(got[1].id(), 38);
    // User rows: cells in the order their health was recorded, the replayed cell at its
    // initial health.
    const test::Bytes& users = got[0].body;
    // The 13 fixed bytes are the packet id and three 4-byte row counts. A user row takes 7 bytes,
    // three 16-bit coordinates and one byte of health, so three rows make 34 bytes in all.
    ASSERT_EQ(users.size(), 13u + 3 * 7);
    EXPECT_EQ(users[1], 0) << "no damaged rows in the user packet";
    EXPECT_EQ(users[5], 3);
    // With no damaged rows, the first user row starts at byte 9 with its x. Its health is six
    // bytes further on, in quarters: 9.0 gives 36, which the three hits have not lowered.
    EXPECT_EQ(users[9], 20);
    EXPECT_EQ(users[15], 36);
    EXPECT_EQ(got[1].body[1], 1) << "one damaged row";
    // Here the damaged count is not zero, so its rows follow at once and byte 5 is the x of the
    // first one, where the other packet has its user count.
    EXPECT_EQ(got[1].body[5], 21);

    // Steps over however many shade packets there are. What is left must be the replays and
    // nothing else.
    std::size_t next = 2;
    while (next < got.size() && got[next].id() == packets::PaintBlockPacket::id) ++next;
    ASSERT_EQ(got.size() - next, 3u) << "one replay per hit, after every shade pin";
    for (; next < got.size(); ++next) {
        const auto replay = test::decode<packets::Damage>(got[next]);
        EXPECT_EQ(replay.type, 6);
        EXPECT_EQ(replay.chunk_check, 0);
        EXPECT_FLOAT_EQ(replay.damage, 1.0f);
        EXPECT_EQ(replay.player_id, id);
        EXPECT_EQ(replay.position, (std::array<float, 3>{20, 20, AIR_Z}));
    }
}

// What a client's BlockManagerState packets say, row by row, in arrival order.
struct DecodedRows {
    std::vector<std::array<int, 4>> user;     // x, y, z, quarters
    std::vector<std::array<int, 7>> damaged;  // x, y, z, quarters, b, g, r
};

int le16(const test::Bytes& body, std::size_t at) {
    // The cast to 16 bits restores the sign, so the bytes FF FF read as -1 and not 65535.
    return static_cast<std::int16_t>(body[at] | body[at + 1] << 8);
}
int le32(const test::Bytes& body, std::size_t at) {
    // The top byte is widened to unsigned before its shift, because a value of 80 hex or more
    // moved up 24 places does not fit a signed int.
    return static_cast<std::int32_t>(body[at] | body[at + 1] << 8 | body[at + 2] << 16 |
                                     static_cast<std::uint32_t>(body[at + 3]) << 24);
}

// Walks each packet 38 in wire order: the damaged count and its 10-byte rows, the user count and
// its 7-byte rows, then the occupied count. Rows of successive packets are joined into the same
// lists, so the way the server splits them does not affect the comparison.
DecodedRows decode_rows(const std::vector<ServerPacket>& packets) {
    DecodedRows rows;
    for (const auto& packet : packets) {
        if (packet.id() != 38) continue;
        const test::Bytes& body = packet.body;
        std::size_t at = 1;
        const int damaged = le32(body, at);
        at += 4;
        for (int i = 0; i < damaged; ++i, at += 10)
            rows.damaged.push_back({le16(body, at), le16(body, at + 2), le16(body, at + 4),
                                    body[at + 6], body[at + 7], body[at + 8], body[at + 9]});
        const int users = le32(body, at);
        at += 4;
        for (int i = 0; i < users; ++i, at += 7)
            rows.user.push_back(
                {le16(body, at), le16(body, at + 2), le16(body, at + 4), body[at + 6]});
        EXPECT_EQ(le32(body, at), 0) << "no occupied rows";
        // After the occupied count nothing may be left. A wrong row size above would show up here.
        EXPECT_EQ(at + 4, body.size());
    }
    return rows;
}

TEST_F(TerrainRepairIntegrationTest, JoinersRevealedInOneTurnEachGetTheServersRows) {
    TestClient alpha, bravo, charlie;
    const std::vector<std::pair<TestClient*, int>> joiners = {
        {&alpha, join(alpha, "alpha", 2, false)},
        {&bravo, join(bravo, "bravo", 3, false)},
        {&charlie, join(charlie, "charlie", 2, false)}};
    // Built cells (user rows), hit map-coloured cells (damaged rows, some shaded) and
    // client-coloured cells (replayed hits), over several packets of rows.
    const auto [expected, shaded, replays] = live->call([&] {
        // The 300 cells fill three rows of 100. Every seventh has colour 0, every fifth takes a
        // hit and every tenth a second one. The cells that are both colour 0 and hit are the
        // multiples of 35, so 9 cells have hits to replay, 14 hits in all.
        for (int i = 0; i < 300; ++i) {
            const int x = 30 + i % 100;
            const int y = 30 + i / 100;
            EXPECT_TRUE(world().set_block(x, y, AIR_Z, true, i % 7 == 0 ? 0 : 0x203040 + i, 9.0));
            if (i % 5 == 0) world().apply_block_damage(x, y, AIR_Z, 1.25);
            if (i % 10 == 0) world().apply_block_damage(x, y, AIR_Z, 0.5);
        }
        for (int x = 200; x < 240; ++x) world().apply_block_damage(x, 200, JOINED_GROUND_Z, 2.0);
        // The expected rows are taken from the world in the same turn as the reveals, so no tick
        // can change them in between.
        const auto rows = world().block_manager_rows(std::nullopt, true);
        const std::size_t shades = world().block_shade_rows().size();
        std::size_t hits = 0;
        // A cell can hold several hits and each one is sent as its own packet, so the amounts are
        // added up and not the cells.
        for (const auto& replay : world().block_hit_replays()) hits += replay.amounts.size();
        const std::int64_t turn = live->server().loop_count;
        for (const auto& [client, id] : joiners)
            EXPECT_EQ(reveal_block_state_to(live->server(), *connection_of(id)),
                      rows.user.size() + rows.damaged.size());
        EXPECT_EQ(live->server().loop_count, turn) << "one turn";
        return std::tuple{rows, shades, hits};
    });
    // These guards make sure that every kind of packet is present. With an empty kind, the
    // comparisons below would pass without testing it.
    ASSERT_GT(expected.user.size(), 128u) << "more than one packet of user rows";
    ASSERT_FALSE(expected.damaged.empty());
    ASSERT_GT(shaded, 0u);
    ASSERT_GT(replays, 0u);

    DecodedRows want;
    // User health is rounded up to quarters: 7.75 gives 31, and 7.8 (31.2 quarters) gives 32. The
    // small subtraction keeps a floating-point error just above a whole number from adding a
    // quarter.
    for (const auto& row : expected.user)
        want.user.push_back({row.cell.x, row.cell.y, row.cell.z,
                             static_cast<int>(std::ceil(row.health * 4.0 - 1e-9))});
    // Damaged rows round to the nearest quarter instead, so 7.8 gives 31. The colour is turned
    // round because the packet stores blue first.
    for (const auto& row : expected.damaged)
        want.damaged.push_back({row.cell.x, row.cell.y, row.cell.z,
                                static_cast<int>(std::floor(row.remaining * 4.0 + 0.5)),
                                row.color[2], row.color[1], row.color[0]});
    for (const auto& [client, id] : joiners) {
        const auto got = terrain_only(received(*client, id));
        const DecodedRows rows = decode_rows(got);
        // The lists are compared in order, so each joiner must get the rows in the sequence the
        // world gave them.
        EXPECT_EQ(rows.user, want.user) << id;
        EXPECT_EQ(rows.damaged, want.damaged) << id;
        // Every row packet, then the shade pins, then this joiner's own hit replays.
        const auto first_other = std::find_if(got.begin(), got.end(),
                                              [](const auto& packet) { return packet.id() != 38; });
        // Asserted before the loops below, because their iterators step forward by the number of
        // shades and would run past the end if packets were missing.
        ASSERT_EQ(static_cast<std::size_t>(got.end() - first_other), shaded + replays) << id;
        for (auto it = first_other; it != first_other + static_cast<std::ptrdiff_t>(shaded); ++it)
            EXPECT_EQ(it->id(), packets::PaintBlockPacket::id) << id;
        // The row and shade packets are alike for every joiner, but a replay names a player, which
        // must be the joiner who receives it.
        for (auto it = first_other + static_cast<std::ptrdiff_t>(shaded); it != got.end(); ++it)
            EXPECT_EQ(test::decode<packets::Damage>(*it).player_id, id);
    }
}

}  // namespace
}  // namespace kelvarn
