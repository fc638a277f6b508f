// Prefabs and map constructs with real clients on loopback: a placement from the builder's
// BuildPrefabAction to what every client receives (one echo, the completion, the build cue), a
// refused placement that sends nothing, and the map constructs that reach only a client that
// negotiated the flight capability.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/map_constructs.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/prefab_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/kv6_fixture.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using Cell = std::array<int, 3>;

// Both clients may receive other sounds too, so the cue checks compare PlaySound.sound_id with
// this value instead of counting every sound.
constexpr int SND_PREFAB_BUILD = 32;

// A test calls start_prefabs first, then join_both, then send_prefab: the start measures ground,
// and the join needs ground for positions and fills in the ids that the packets and checks use.
class LivePrefabs : public test::JoinedClientsTest {
  protected:
    LivePrefabs() {
        // The box is 4 x 17 x 1 = 68 voxels, which is where the charge, the solid count and the
        // stock of 67 in the refusal test come from.
        test::write_kv6(prefab_dir / "prefab_fort_wall.kv6", test::kv6_box(4, 17, 1, 200, 100, 50));
    }

    void start_prefabs(const std::function<void(ServerConfig&)>& adjust = {}) {
        start(
            [&](ServerConfig& config) {
                config.prefabs_path = prefab_dir.path().string();
                // An empty std::function throws when called, so the default argument must be
                // skipped here. Running adjust after prefabs_path is set lets a test override that
                // too.
                if (adjust) adjust(config);
            },
            [] { register_block_handlers(); });
        ground = live->call([&] {
            // z grows downwards, so the scan goes from the sky to the first solid cell of the
            // column under the builder. The bound ends it at 239 if the column holds nothing.
            int z = 0;
            while (z < 239 && !live->server().world_manager->get_solid(256, 256, z)) ++z;
            return z;
        });
    }

    // Returns void because the ASSERT macros leave the function with a plain return. Everything a
    // placement needs from the builder is set here, so a test changes only the condition it is
    // about.
    void join_both() {
        builder_id = join(builder, "Mason", 2);
        watcher_id = join(watcher, "Watcher", 3);
        ASSERT_GE(builder_id, 0);
        ASSERT_GE(watcher_id, 0);
        with_player(builder_id, [this](Player& p) {
            ASSERT_TRUE(p.alive && p.spawned);
            // Standing at x 256.5 leaves the builder's body outside the footprint, which starts at
            // x 259, while y 256.5 lies within its span of 248 to 264.
            p.set_position(256.5, 256.5, ground - 2.25);
            p.set_class_id(retail::CLASS_SOLDIER);
            p.loadout = {retail::BLOCK_TOOL, retail::PREFAB_TOOL};
            p.set_tool(retail::PREFAB_TOOL, true);
            p.blocks = 100;
        });
        // More than 40 cells away on both axes, so the watcher's body can't block the footprint.
        with_player(watcher_id, [this](Player& p) { p.set_position(300.5, 300.5, ground - 2.25); });
    }

    // The label travels in loop_count, a field the server fills with its own tick in the echo.
    // Nothing here waits, so callers must wait for a packet or drain the client before they read
    // server state.
    void send_prefab(Cell anchor, std::int32_t label) {
        packets::BuildPrefabAction request;
        request.loop_count = label;
        request.prefab_name = "prefab_fort_wall";
        request.player_id = builder_id;
        request.position = {float(anchor[0]), float(anchor[1]), float(anchor[2])};
        request.color = {10, 20, 30};
        builder.send_packet(request);
    }

    std::int64_t blocks() {
        return with_player(builder_id, [](Player& p) { return p.blocks; });
    }
    // Counts the layer at the anchor's z over the same 4 x 17 footprint as the model, so the
    // result runs from 0 to 68.
    std::size_t solid_cells(Cell anchor) {
        return live->call([&] {
            std::size_t n = 0;
            for (int x = 0; x < 4; ++x)
                for (int y = 0; y < 17; ++y)
                    n += live->server().world_manager->get_solid(anchor[0] + x, anchor[1] + y,
                                                                 anchor[2])
                             ? 1
                             : 0;
            return n;
        });
    }

    test::TempDir prefab_dir;
    test::TestClient builder;
    test::TestClient watcher;
    // Stays 0 until start_prefabs has scanned the map; the anchors are built from it, so they must
    // be computed after that call.
    int ground = 0;
    int builder_id = -1;
    int watcher_id = -1;
};

TEST_F(LivePrefabs, APlacementSendsOneEchoToEveryClientAndChargesEachVoxel) {
    start_prefabs();
    join_both();
    // The layer directly above the ground, so every voxel of the wall has a solid cell beneath it.
    const Cell anchor{259, 248, ground - 1};
    send_prefab(anchor, 7);
    // The commit happens on a server tick, not when the request is sent. Waiting for the
    // completion makes the stock and the cells below final before they are read.
    ASSERT_NE(builder.wait_for_packet(packets::PrefabComplete::id), nullptr);
    EXPECT_EQ(blocks(), 100 - 68);
    EXPECT_EQ(solid_cells(anchor), 68u);

    // Both clients must get the same echo, so one check serves both. The tick isn't known to the
    // test, hence only a lower bound for loop_count.
    const auto check_echo = [&](const packets::BuildPrefabAction& echo) {
        EXPECT_EQ(echo.prefab_name, "prefab_fort_wall");
        EXPECT_EQ(echo.player_id, builder_id);
        EXPECT_EQ(echo.position, (packets::Vec3f{259.f, 248.f, float(ground - 1)}));
        EXPECT_EQ(echo.color, (packets::Rgb8{10, 20, 30}));
        EXPECT_EQ(echo.add_to_user_blocks, 1);
        EXPECT_EQ(echo.from_block_index, 0);
        EXPECT_EQ(echo.to_block_index, 0);
        EXPECT_GT(echo.loop_count, 0) << "the server's tick";
    };
    const auto mine = received(builder, builder_id);
    const auto my_echoes = collected<packets::BuildPrefabAction>(mine);
    ASSERT_EQ(my_echoes.size(), 1u);
    check_echo(my_echoes[0]);
    EXPECT_EQ(collected<packets::PrefabComplete>(mine).size(), 1u);
    // The echo comes before the completion on the same reliable stream.
    std::vector<int> order;
    // collected() sorts packets out by type and loses their relative order, so the ids are
    // gathered again from the mixed list. Comparing the whole vector also rules out a second
    // packet of either kind.
    for (const auto& packet : mine) {
        if (packet.id() == packets::BuildPrefabAction::id ||
            packet.id() == packets::PrefabComplete::id) {
            order.push_back(packet.id());
        }
    }
    EXPECT_EQ(order,
              (std::vector<int>{packets::BuildPrefabAction::id, packets::PrefabComplete::id}));

    const auto seen = received(watcher, watcher_id);
    const auto echoes = collected<packets::BuildPrefabAction>(seen);
    ASSERT_EQ(echoes.size(), 1u) << "one packet for the whole prefab";
    check_echo(echoes[0]);
    // Observers get the prefab as one packet, so 68 single block packets beside it would be a
    // duplicate build. The completion concerns the requester alone.
    EXPECT_TRUE(collected<packets::BlockBuildColored>(seen).empty());
    EXPECT_TRUE(collected<packets::PrefabComplete>(seen).empty());
    std::vector<packets::PlaySound> cues;
    for (const auto& sound : collected<packets::PlaySound>(seen))
        if (sound.sound_id == SND_PREFAB_BUILD) cues.push_back(sound);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_FLOAT_EQ(cues[0].x, 259.f);
    for (const auto& sound : collected<packets::PlaySound>(mine))
        EXPECT_NE(sound.sound_id, SND_PREFAB_BUILD) << "the builder hears its own client";
}

TEST_F(LivePrefabs, ARefusedPlacementSendsNothing) {
    start_prefabs();
    join_both();
    // One block short of 68. The refusal covers the whole prefab: no cell is placed with the 67
    // that are there.
    with_player(builder_id, [](Player& p) { p.blocks = 67; });
    const Cell anchor{259, 248, ground - 1};
    send_prefab(anchor, 7);
    const auto mine = received(builder, builder_id);
    const auto seen = received(watcher, watcher_id);
    for (const auto* list : {&mine, &seen}) {
        EXPECT_TRUE(collected<packets::BuildPrefabAction>(*list).empty());
        EXPECT_TRUE(collected<packets::PrefabComplete>(*list).empty());
    }
    EXPECT_EQ(blocks(), 67);
    EXPECT_EQ(solid_cells(anchor), 0u);

    // Without the rule the handler never reaches the service.
    live->call([&] { live->server().config.game_rules.apply({{"RULE_ENABLE_PREFABS", false}}); });
    // A stock of 100 would pay for the 68 voxels, so only the disabled rule can explain the
    // missing completion.
    with_player(builder_id, [](Player& p) { p.blocks = 100; });
    send_prefab(anchor, 8);
    EXPECT_TRUE(collected<packets::PrefabComplete>(received(builder, builder_id)).empty());
    EXPECT_EQ(blocks(), 100);
}

// The StateData a fresh client receives, with `trailer` after its session ticket.
packets::StateData state_data_for(test::TestClient& client, int port, const std::string& trailer) {
    // Plays the join by hand in its required order: connect, ticket with trailer, InitialInfo, map
    // validation, StateData. A function that returns a value can't use ASSERT, so failures are
    // recorded with EXPECT and ADD_FAILURE.
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    const std::vector<std::uint8_t> tail(trailer.begin(), trailer.end());
    EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(port)));
    client.send_ticket(ticket, tail);
    EXPECT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
    client.send_packet(packets::MapDataValidation{});
    const test::ServerPacket* state =
        client.wait_for_packet(packets::StateData::id, test::MAP_TRANSFER_TIMEOUT);
    // The default StateData has no prefabs and would satisfy the empty check of the stock client,
    // so the failure must be recorded before returning it.
    if (state == nullptr) {
        ADD_FAILURE() << "no StateData";
        return {};
    }
    return test::decode<packets::StateData>(*state);
}

TEST_F(LivePrefabs, MapConstructsReachOnlyFlightCapableClients) {
    start_prefabs([](ServerConfig& config) {
        // The second name has no model in the folder. It must be dropped from the offer, which is
        // why the capable client is expected to see one name and not two.
        config.map_prefabs = map_constructs::normalize_table(
            {{"JOINED", ConfigValue(ConfigArray{"prefab_fort_wall", "prefab_without_model"})}});
    });
    // Neither client goes through join(): the offer is part of StateData, and the trailer sent
    // with the ticket is the only difference between the two.
    test::TestClient capable;
    test::TestClient stock;
    const auto offered = state_data_for(capable, live->port(), std::string("QKCF") + '\x01');
    EXPECT_EQ(offered.prefabs, (std::vector<std::string>{"prefab_fort_wall"}));
    EXPECT_TRUE(state_data_for(stock, live->port(), "").prefabs.empty());
}

}  // namespace
}  // namespace kelvarn
