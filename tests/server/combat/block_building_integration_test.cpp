// Block lines of real clients on loopback, from the packet through the mutation queue to what
// every client receives: the builder's echo and colour pins, the observers' colored builds and
// health rows, and the repair of every cell a refused or cancelled line had predicted.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using Cell = std::array<int, 3>;

constexpr std::uint32_t PALETTE = 0x3366CC;
constexpr int REPAIR_DELAY_TICKS = 30;

// One user row of a BlockManagerState: a cell and its health in quarters.
struct UserRow {
    Cell cell;
    int quarters = 0;
    bool operator==(const UserRow&) const = default;
};

std::int32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                     b.at(at + 3) << 24);
}
int le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b.at(at) | b.at(at + 1) << 8);
}

// The user rows of every BlockManagerState among `packets`; a damaged row fails the test.
std::vector<UserRow> user_rows(const std::vector<test::ServerPacket>& packets) {
    std::vector<UserRow> rows;
    for (const auto& packet : packets) {
        if (packet.id() != 38) continue;
        const auto& b = packet.body;
        EXPECT_EQ(le32(b, 1), 0) << "no damaged rows";
        const std::int32_t users = le32(b, 5);
        for (std::int32_t i = 0; i < users; ++i) {
            const std::size_t at = 9 + 7 * static_cast<std::size_t>(i);
            rows.push_back({{le16(b, at), le16(b, at + 2), le16(b, at + 4)}, b.at(at + 6)});
        }
        EXPECT_EQ(b.size(), 13 + 7 * static_cast<std::size_t>(users));
    }
    return rows;
}

// The cells of exact one-cell removals (the repair of an air cell) among `packets`.
std::set<Cell> removals(const std::vector<test::ServerPacket>& packets) {
    std::set<Cell> cells;
    for (const auto& damage : test::JoinedClientsTest::collected<packets::Damage>(packets)) {
        EXPECT_EQ(damage.chunk_check, 0);
        EXPECT_EQ(damage.type, 6);
        cells.insert({static_cast<int>(damage.position[0]), static_cast<int>(damage.position[1]),
                      static_cast<int>(damage.position[2])});
    }
    return cells;
}

class LiveBuilding : public test::JoinedClientsTest {
  protected:
    void start_building(const std::function<void(ServerConfig&)>& adjust = {}) {
        start(
            [&](ServerConfig& config) {
                config.terrain_repair_delay_ticks = REPAIR_DELAY_TICKS;
                if (adjust) adjust(config);
            },
            [] {
                register_block_handlers();
                register_movement_handlers();
            });
        // The loader may lower a map whose columns end above the last row: the ground is read
        // from the server rather than taken from the file.
        ground = live->call([&] {
            int z = 0;
            while (z < 239 && !live->server().world_manager->get_solid(256, 256, z)) ++z;
            return z;
        });
        air = ground - 1;
        builder_id = join(builder, "Mason", 2);
        watcher_id = join(watcher, "Watcher", 3);
        ASSERT_GE(builder_id, 0);
        ASSERT_GE(watcher_id, 0);
        with_player(builder_id, [this](Player& p) {
            ASSERT_TRUE(p.alive && p.spawned);
            p.set_position(256.5, 256.5, ground - 2.25);
            p.set_orientation_vector(1, 0, 0);
            p.set_color(PALETTE);
            p.set_tool(retail::BLOCK_TOOL, true);
            p.blocks = 20;
        });
        with_player(watcher_id, [this](Player& p) { p.set_position(300.5, 300.5, ground - 2.25); });
    }

    // A frame (labelled `label` unless `frame_label` is given) that keeps the block tool, then
    // the line under `label`.
    void send_line(const Cell& a, const Cell& b, std::int32_t label,
                   std::optional<std::int32_t> frame_label = std::nullopt) {
        packets::ClientData frame;
        frame.loop_count = frame_label.value_or(label);
        frame.player_id = builder_id;
        frame.tool_id = retail::BLOCK_TOOL;
        frame.o_x = 1.0f;
        builder.send_packet(frame);
        packets::BlockLine line;
        line.loop_count = label;
        line.player_id = builder_id;
        line.x1 = a[0];
        line.y1 = a[1];
        line.z1 = a[2];
        line.x2 = b[0];
        line.y2 = b[1];
        line.z2 = b[2];
        builder.send_packet(line);
    }

    std::int64_t blocks() {
        return with_player(builder_id, [](Player& p) { return p.blocks; });
    }
    bool solid(const Cell& c) {
        return live->call(
            [&] { return live->server().world_manager->get_solid(c[0], c[1], c[2]); });
    }
    std::size_t queued() {
        return live->call([&] { return live->server().world_mutations->pending_count(); });
    }
    std::int64_t tick() {
        return live->call([&] { return live->server().loop_count; });
    }

    // Waits until `client` collected removals of every cell of `cells`. A long wait services
    // `beside` as well, so that its peer does not time out unanswered meanwhile.
    static bool repaired(test::TestClient& client, const std::set<Cell>& cells,
                         milliseconds wait = milliseconds(5000),
                         test::TestClient* beside = nullptr) {
        return client.wait_until(
            [&] {
                if (beside != nullptr) beside->pump(milliseconds(1));
                const auto got = removals(client.packets());
                for (const Cell& c : cells)
                    if (!got.contains(c)) return false;
                return true;
            },
            wait);
    }

    test::TestClient builder;
    test::TestClient watcher;
    int ground = 0;
    int air = 0;  // the layer resting on the ground
    int builder_id = -1;
    int watcher_id = -1;
};

TEST_F(LiveBuilding, AnAcceptedLineReachesTheBuilderAndEveryObserver) {
    start_building();
    const Cell a{258, 256, air}, b{261, 256, air};
    send_line(a, b, 7);
    ASSERT_NE(builder.wait_for_packet(packets::BlockLine::id), nullptr);
    EXPECT_EQ(blocks(), 16);
    const std::vector<Cell> cells{{258, 256, air}, {259, 256, air}, {260, 256, air}, b};
    for (const Cell& c : cells) EXPECT_TRUE(solid(c));

    const auto mine = received(builder, builder_id);
    const auto echoes = collected<packets::BlockLine>(mine);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].loop_count, 7);
    EXPECT_EQ(echoes[0].player_id, builder_id);
    EXPECT_EQ((Cell{echoes[0].x1, echoes[0].y1, echoes[0].z1}), a);
    EXPECT_EQ((Cell{echoes[0].x2, echoes[0].y2, echoes[0].z2}), b);
    EXPECT_TRUE(collected<packets::BlockBuildColored>(mine).empty());
    EXPECT_TRUE(user_rows(mine).empty()) << "the builder made the cells itself";
    // The pins follow the echo on the same reliable stream.
    std::vector<Cell> pinned;
    bool echo_seen = false;
    for (const auto& packet : mine) {
        if (packet.id() == packets::BlockLine::id) echo_seen = true;
        if (packet.id() != packets::PaintBlockPacket::id) continue;
        EXPECT_TRUE(echo_seen);
        const auto pin = test::decode<packets::PaintBlockPacket>(packet);
        EXPECT_EQ(pin.loop_count, 7);
        EXPECT_EQ(pin.color, (packets::Rgb8{0x33, 0x66, 0xCC}));
        pinned.push_back({pin.x, pin.y, pin.z});
    }
    EXPECT_EQ(pinned, cells);

    const auto seen = received(watcher, watcher_id);
    std::vector<Cell> built;
    for (const auto& packet : collected<packets::BlockBuildColored>(seen)) {
        EXPECT_EQ(packet.player_id, builder_id);
        EXPECT_EQ(packet.loop_count, 7);
        EXPECT_EQ(packet.color, PALETTE);
        built.push_back({packet.x, packet.y, packet.z});
    }
    EXPECT_EQ(built, cells);
    std::vector<UserRow> expected;
    for (const Cell& c : cells) expected.push_back({c, 36});  // 9.0 in quarters
    EXPECT_EQ(user_rows(seen), expected);
    EXPECT_TRUE(collected<packets::BlockLine>(seen).empty());
    std::vector<packets::PlaySound> sounds;
    for (const auto& sound : collected<packets::PlaySound>(seen))
        if (sound.sound_id == 46) sounds.push_back(sound);
    ASSERT_EQ(sounds.size(), 1u) << "one build cue at the first cell";
    EXPECT_FLOAT_EQ(sounds[0].x, 258.5f);
    EXPECT_TRUE(removals(seen).empty()) << "a committed line is never repaired";
}

TEST_F(LiveBuilding, ASingleCellLineIsEchoedAsALine) {
    start_building();
    const Cell c{258, 257, air};
    send_line(c, c, 9);
    const test::ServerPacket* echo = builder.wait_for_packet(packets::BlockLine::id);
    ASSERT_NE(echo, nullptr);
    const auto mine = received(builder, builder_id);
    EXPECT_TRUE(collected<packets::BlockBuild>(mine).empty());
    EXPECT_EQ(collected<packets::PaintBlockPacket>(mine).size(), 1u);
    EXPECT_EQ(blocks(), 19);
}

TEST_F(LiveBuilding, InTheMapCreatorNoHealthRowsFollowTheBuilds) {
    start_building();
    live->call([&] { live->server().config.ugc_runtime = true; });
    send_line({258, 258, air}, {259, 258, air}, 7);
    ASSERT_NE(builder.wait_for_packet(packets::BlockLine::id), nullptr);
    const auto seen = received(watcher, watcher_id);
    EXPECT_EQ(collected<packets::BlockBuildColored>(seen).size(), 2u);
    EXPECT_TRUE(user_rows(seen).empty());
}

TEST_F(LiveBuilding, ALineBeyondTheStockIsRefusedAndItsCellsRepairedLater) {
    start_building();
    with_player(builder_id, [](Player& p) { p.blocks = 2; });
    const std::set<Cell> cells{{258, 259, air}, {259, 259, air}, {260, 259, air}};
    send_line({258, 259, air}, {260, 259, air}, 7);
    ASSERT_TRUE(builder.wait_until([&] {
        return live->call([&] { return live->server().terrain_repair->pending_count(); }) == 3;
    }));

    // Nothing came at once: the repair waits for its delay.
    const auto at_once = received(builder, builder_id);
    EXPECT_TRUE(collected<packets::BlockLine>(at_once).empty());
    EXPECT_TRUE(removals(at_once).empty());
    EXPECT_EQ(blocks(), 2);

    EXPECT_TRUE(repaired(builder, cells));
    EXPECT_TRUE(repaired(watcher, cells));
    for (const Cell& c : cells) EXPECT_FALSE(solid(c));
}

TEST_F(LiveBuilding, ALivingBodyInTheLineCancelsItWhole) {
    start_building();
    // The watcher stands on the line's third cell.
    with_player(watcher_id, [this](Player& p) { p.set_position(260.5, 260.5, ground - 2.25); });
    const std::set<Cell> cells{{258, 260, air}, {259, 260, air}, {260, 260, air}, {261, 260, air}};
    send_line({258, 260, air}, {261, 260, air}, 7);

    EXPECT_TRUE(repaired(builder, cells));
    EXPECT_TRUE(repaired(watcher, cells));
    EXPECT_EQ(blocks(), 20);
    for (const Cell& c : cells) EXPECT_FALSE(solid(c));
    EXPECT_TRUE(collected<packets::BlockLine>(builder).empty()) << "no echo";
    EXPECT_TRUE(collected<packets::BlockBuildColored>(watcher).empty());

    // Once the watcher has stepped off, the same line builds.
    with_player(watcher_id, [this](Player& p) { p.set_position(300.5, 300.5, ground - 2.25); });
    send_line({258, 260, air}, {261, 260, air}, 8);
    ASSERT_NE(builder.wait_for_packet(packets::BlockLine::id), nullptr);
    for (const Cell& c : cells) EXPECT_TRUE(solid(c));
}

TEST_F(LiveBuilding, AFullQueueAndAFarFutureLabelEachCancelWithRefundAndRepair) {
    start_building([](ServerConfig& config) {
        config.world_mutation_queue_limit = 1;
        // Five seconds of game: the test's own steps until the second line is cancelled fit in
        // it on a busy machine, where one second did not always.
        config.world_mutation_timeout_ticks = 300;
    });
    // A label the builder's simulation will not reach for a long time.
    const std::int64_t queued_at = tick();
    send_line({258, 261, air}, {259, 261, air}, 100000, 5);
    ASSERT_TRUE(builder.wait_until([&] { return queued() == 1; }));
    EXPECT_EQ(blocks(), 18);
    // The queue holds one: the next line is cancelled at once.
    send_line({258, 262, air}, {260, 262, air}, 100000, 6);
    EXPECT_TRUE(repaired(watcher, {{258, 262, air}, {259, 262, air}, {260, 262, air}}));
    EXPECT_EQ(blocks(), 18);

    // The first waits, then expires with its timeout: looked at before it, in the same turn of
    // the loop, it is still queued, however late the test looks.
    const auto [still_waiting, waiting] = live->call([&] {
        return std::pair{live->server().loop_count,
                         live->server().world_mutations->pending_count()};
    });
    if (still_waiting - queued_at < 300) EXPECT_EQ(waiting, 1u);
    EXPECT_TRUE(
        repaired(watcher, {{258, 261, air}, {259, 261, air}}, milliseconds(60000), &builder));
    EXPECT_GE(tick() - queued_at, 300);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(blocks(), 20);
    EXPECT_FALSE(solid({258, 261, air}));
    EXPECT_TRUE(collected<packets::BlockLine>(builder).empty());
}

TEST_F(LiveBuilding, ABuilderWhoLeavesTakesItsQueuedLineWithIt) {
    start_building();
    send_line({258, 263, air}, {260, 263, air}, 100000, 5);
    ASSERT_TRUE(builder.wait_until([&] { return queued() == 1; }));
    builder.disconnect();
    EXPECT_TRUE(repaired(watcher, {{258, 263, air}, {259, 263, air}, {260, 263, air}}));
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(solid({259, 263, air}));
}

}  // namespace
}  // namespace kelvarn
