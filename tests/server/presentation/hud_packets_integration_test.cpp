// Who receives the minimap billboards, their clears and the team rule flags, as real ENet
// clients see them, and what the replay gives a client entering the game scene.

#include "server/presentation/hud_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "server/entities/entity_registry.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using retail::TEAM1;

// Joins real clients to a live server, makes HUD calls on the server's loop through live->call,
// and compares the packets that each client then gets from received. A test first empties the
// clients' lists, so that what it reads later stems from its own calls. Clients differ in being in
// the game scene, knowing an entity or being named as a recipient, and a client that must stay
// silent is checked beside one that hears. Server objects are touched inside live->call, and plain
// values such as ids come out of it.
class HudLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override { start(); }

    // Keeps arrival order and duplicates, so comparing with a one-element vector also proves that
    // the clear came exactly once.
    std::vector<int> cleared(const std::vector<test::ServerPacket>& packets) {
        std::vector<int> ids;
        for (const auto& clear : collected<packets::MinimapBillboardClear>(packets))
            ids.push_back(clear.entity_id);
        return ids;
    }
};

TEST_F(HudLive, TrackingBillboardWaitsUntilTheClientKnowsItsEntity) {
    test::TestClient a, b;
    const int a_id = join(a, "Alpha");
    const int b_id = join(b, "Bravo");
    // Both lists still hold the packets of the joins; reading them here leaves later reads with
    // what the HUD calls sent.
    received(a, a_id);
    received(b, b_id);
    const int entity_id = live->call([&] {
        KelvarnServer& server = live->server();
        const auto entity = server.entity_registry.place(retail::BOMB_PICKUP, 10.0, 20.0, 199.0);
        // Only a is told about the entity. Both clients are in the game scene, so this is the one
        // difference that decides who gets the billboard below.
        send_create_entity_to(*connection_of(a_id), *entity);
        // x lies outside the packet range and arrives as 511.984375, while -3 passes through
        // unchanged.
        const std::array<double, 3> far{600.0, 20.0, -3.0};
        EXPECT_TRUE(hud::add_billboard(server, entity->entity_id, 4, "map_bomb_16", far, true,
                                       hud::ColourSpec{std::int64_t{0x00FF80}}));
        return entity->entity_id;
    });
    const auto at_a = collected<packets::MinimapBillboard>(received(a, a_id));
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].entity_id, entity_id);
    EXPECT_EQ(at_a[0].key, 4);
    EXPECT_EQ(at_a[0].icon_name, "map_bomb_16");
    EXPECT_EQ(at_a[0].tracking, 1);
    EXPECT_FLOAT_EQ(at_a[0].x, 511.984375f);
    EXPECT_FLOAT_EQ(at_a[0].z, -3.0f);
    EXPECT_EQ(at_a[0].color, (std::array<std::uint8_t, 3>{0, 255, 128}));
    EXPECT_TRUE(collected<packets::MinimapBillboard>(received(b, b_id)).empty());

    // Once told about the entity, the replay brings the billboard, after the entity.
    const int replayed = live->call([&] {
        KelvarnServer& server = live->server();
        const auto entity = server.entity_registry.get(entity_id);
        // Without this packet the replay would pass over the tracking billboard and return 0
        // instead of 1.
        send_create_entity_to(*connection_of(b_id), *entity);
        return hud::reveal_billboards(server, *connection_of(b_id));
    });
    EXPECT_EQ(replayed, 1);
    const auto at_b = received(b, b_id);
    // Other packet types are left out, so the comparison checks just the order of these two and
    // that each came once.
    std::vector<int> order;
    for (const auto& packet : at_b)
        if (packet.id() == packets::CreateEntity::id ||
            packet.id() == packets::MinimapBillboard::id)
            order.push_back(packet.id());
    EXPECT_EQ(order, (std::vector<int>{packets::CreateEntity::id, packets::MinimapBillboard::id}));
}

TEST_F(HudLive, RemovalReachesOnlyItsAudienceAndForgetsWhenNobodyIsLeft) {
    test::TestClient a, b, c, joiner;
    const int a_id = join(a, "Alpha");
    const int b_id = join(b, "Bravo");
    const int c_id = join(c, "Charlie");
    // The last argument keeps this client out of the game scene, so live sends pass it by.
    const int joiner_id = join(joiner, "Joiner", TEAM1, false);
    for (auto [client, id] : {std::pair{&a, a_id}, {&b, b_id}, {&c, c_id}, {&joiner, joiner_id}})
        received(*client, id);
    constexpr int MARKER = hud::BILLBOARD_ID_BASE + 3;
    live->call([&] {
        KelvarnServer& server = live->server();
        const std::array<double, 3> spot{1.0, 2.0, 3.0};
        EXPECT_TRUE(hud::add_billboard(server, MARKER, 0, "marker_attack_16", spot));
        // One recipient is given as a Player and the other as a Connection; both forms must lead
        // to the client behind them.
        EXPECT_TRUE(
            hud::remove_billboard(server, MARKER,
                                  std::vector<hud::Recipient>{connection_of(a_id)->player.get(),
                                                              connection_of(b_id).get()}));
    });
    EXPECT_EQ(cleared(received(a, a_id)), std::vector<int>{MARKER});
    EXPECT_EQ(cleared(received(b, b_id)), std::vector<int>{MARKER});
    const auto at_c = received(c, c_id);
    EXPECT_EQ(collected<packets::MinimapBillboard>(at_c).size(), 1u);
    EXPECT_TRUE(cleared(at_c).empty());
    // The not-yet-in-game joiner got nothing live, and its replay skips a billboard whose
    // audience is now only Charlie.
    EXPECT_EQ(live->call([&] {
        return hud::reveal_billboards(live->server(), *connection_of(joiner_id));
    }),
              0);
    EXPECT_TRUE(collected<packets::MinimapBillboard>(received(joiner, joiner_id)).empty());

    const bool forgotten = live->call([&] {
        KelvarnServer& server = live->server();
        // Charlie is the last of the audience, so this removal empties it and the record is erased
        // rather than kept with an empty set.
        EXPECT_TRUE(hud::remove_billboard(server, MARKER,
                                          std::vector<hud::Recipient>{connection_of(c_id).get()}));
        return !server._hud_packets_state->billboards.contains(MARKER);
    });
    EXPECT_TRUE(forgotten);
    EXPECT_EQ(cleared(received(c, c_id)), std::vector<int>{MARKER});
    // a lost the billboard in the first removal and is not named in the second, so no further
    // clear may arrive.
    EXPECT_TRUE(cleared(received(a, a_id)).empty());
}

TEST_F(HudLive, ScoreUnlockSendsTheFlagThenTheTeamRowAndJoinersGetTheReplay) {
    test::TestClient a, joiner;
    const int a_id = join(a, "Alpha");
    const int joiner_id = join(joiner, "Joiner", TEAM1, false);
    received(a, a_id);
    received(joiner, joiner_id);
    live->call([&] {
        KelvarnServer& server = live->server();
        // A score other than zero shows that the row sent on unlocking carries the team's current
        // value.
        server.teams.at(TEAM1).score = 7;
        EXPECT_TRUE(hud::set_team_lock_score(server, TEAM1, true));
    });
    const auto locked = received(a, a_id);
    ASSERT_EQ(collected<packets::TeamLockScore>(locked).size(), 1u);
    EXPECT_EQ(collected<packets::TeamLockScore>(locked)[0].team_id, 2);
    EXPECT_EQ(collected<packets::TeamLockScore>(locked)[0].locked, 1);
    // Locking sends the flag alone; the score row belongs to unlocking.
    EXPECT_TRUE(collected<packets::SetScore>(locked).empty());

    live->call([&] {
        KelvarnServer& server = live->server();
        EXPECT_TRUE(hud::set_team_lock_score(server, TEAM1, false));
        EXPECT_TRUE(hud::set_team_infinite_blocks(server, TEAM1, true));
    });
    std::vector<int> order;
    const auto unlocked = received(a, a_id);
    for (const auto& packet : unlocked) {
        const int id = packet.id();
        if (id == packets::TeamLockScore::id || id == packets::SetScore::id ||
            id == packets::TeamInfiniteBlocks::id)
            order.push_back(id);
    }
    EXPECT_EQ(order, (std::vector<int>{packets::TeamLockScore::id, packets::SetScore::id,
                                       packets::TeamInfiniteBlocks::id}));
    EXPECT_EQ(collected<packets::TeamLockScore>(unlocked)[0].locked, 0);
    // Copied, because the vector returned by collected is a temporary that is gone after this
    // line.
    const auto row = collected<packets::SetScore>(unlocked).at(0);
    EXPECT_EQ(row.type, packets::SCORE_TEAM);
    EXPECT_EQ(row.reason, 0);
    EXPECT_EQ(row.specifier, 2);
    EXPECT_EQ(row.value, 7);

    // The loading client heard none of it live; its replay gives the lock as off and the blocks.
    const auto live_to_joiner = received(joiner, joiner_id);
    EXPECT_TRUE(collected<packets::TeamLockScore>(live_to_joiner).empty());
    // Two packets: TEAM1's lock was set on and then off but counts once, with its last value, and
    // the block flag is the second.
    EXPECT_EQ(live->call(
                  [&] { return hud::reveal_hud_state(live->server(), *connection_of(joiner_id)); }),
              2);
    const auto replay = received(joiner, joiner_id);
    ASSERT_EQ(collected<packets::TeamLockScore>(replay).size(), 1u);
    EXPECT_EQ(collected<packets::TeamLockScore>(replay)[0].locked, 0);
    ASSERT_EQ(collected<packets::TeamInfiniteBlocks>(replay).size(), 1u);
    EXPECT_EQ(collected<packets::TeamInfiniteBlocks>(replay)[0].infinite_blocks, 1);
}

TEST_F(HudLive, CameraFocusGoesToTheNamedPlayersOnly) {
    test::TestClient a, b;
    const int a_id = join(a, "Alpha");
    const int b_id = join(b, "Bravo");
    received(a, a_id);
    received(b, b_id);
    live->call([&] {
        KelvarnServer& server = live->server();
        // x is clamped from -900 to -511.984375; y is inside the range and arrives as 40.5.
        const std::array<double, 3> target{-900.0, 40.5, 12.0};
        EXPECT_TRUE(hud::poi_focus(server, target,
                                   std::vector<hud::Recipient>{connection_of(b_id)->player.get()}));
    });
    // a is in the game scene too and stays without the packet just because it is not named.
    EXPECT_TRUE(collected<packets::POIFocus>(received(a, a_id)).empty());
    const auto focus = collected<packets::POIFocus>(received(b, b_id));
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_FLOAT_EQ(focus[0].target_x, -511.984375f);
    EXPECT_FLOAT_EQ(focus[0].target_y, 40.5f);
}

}  // namespace
}  // namespace kelvarn
