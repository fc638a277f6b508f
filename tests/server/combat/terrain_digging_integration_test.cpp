// Terrain Damage as real clients on loopback receive it: a spade swing sent by a client, a dig
// that drops a floating structure (one packet; the collapse confirmed later by the repair
// lane), and a blast whose charge one peer never saw.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/handlers/handler_modules.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using combat::CellIndex;
using combat::Point;

using test::JOINED_GROUND_Z;
// z grows downwards, so looking down is +z and a smaller z is higher up.
constexpr Point DOWN{0, 0, 1}, EAST{1, 0, 0};

// The cast drops the fraction, which gives the containing cell for the non-negative coordinates
// used here, whether a packet carries a cell's corner or its centre.
CellIndex cell_of(const packets::Damage& packet) {
    return {static_cast<int>(packet.position[0]), static_cast<int>(packet.position[1]),
            static_cast<int>(packet.position[2])};
}

// Two joined clients on opposing teams: one digs, the other shows what a bystander receives.
// start_with() has to run first, since the player ids are -1 until then, and the helpers reach
// server state through live->call or with_player.
class TerrainDamageLive : public test::JoinedClientsTest {
  protected:
    // The delay is in ticks, 60 to the second: the default of 18 is 0.3 s.
    void start_with(int collapse_delay_ticks = 18) {
        start(
            [&](ServerConfig& config) {
                config.terrain_collapse_repair_delay_ticks = collapse_delay_ticks;
            },
            [] { register_combat_handlers(); });
        digger_id = join(digger, "Mole", retail::TEAM1);
        watcher_id = join(watcher, "Owl", retail::TEAM2);
        ASSERT_GE(digger_id, 0);
        ASSERT_GE(watcher_id, 0);
    }

    // The digger's eye at `eye`, aiming along `aim` with `tool` in hand and no blocks.
    void place_digger(const Point& eye, const Point& aim, int tool) {
        with_player(digger_id, [&](Player& player) {
            player.set_position(eye[0], eye[1], eye[2]);
            player.set_orientation_vector(aim[0], aim[1], aim[2]);
            player.set_tool(tool);
            // Puts the spawn a minute back, so the player does not count as newly spawned when the
            // swing arrives.
            player.spawned_at = monotonic_seconds() - 60;
            // Starting from zero makes the later block count equal to what the dig itself earned.
            player.blocks = 0;
        });
    }

    // Sends the swing over the client's own connection and returns at once, before the server has
    // handled it; tests must wait for the Damage packet before looking at the world. Eye and aim
    // should match those given to place_digger().
    void swing(const Point& eye, const Point& aim, std::int32_t label = 400) {
        packets::ShootPacket packet;
        packet.loop_count = label;
        packet.shooter_id = digger_id;
        packet.x = static_cast<float>(eye[0]);
        packet.y = static_cast<float>(eye[1]);
        packet.z = static_cast<float>(eye[2]);
        packet.ori_x = static_cast<float>(aim[0]);
        packet.ori_y = static_cast<float>(aim[1]);
        packet.ori_z = static_cast<float>(aim[2]);
        digger.send_packet(packet);
    }

    bool solid(const CellIndex& c) {
        return live->call(
            [&] { return live->server().world_manager->get_solid(c[0], c[1], c[2]); });
    }

    // Makes cells solid as map voxels (no recorded health).
    void make_solid(const std::vector<CellIndex>& cells) {
        // The server's world is changed directly, without a Damage packet, so the clients' packet
        // counts are not disturbed.
        live->call([&] {
            for (const CellIndex& c : cells)
                ASSERT_TRUE(
                    live->server().world_manager->set_block(c[0], c[1], c[2], true, 0x707070));
        });
    }

    test::TestClient digger;
    test::TestClient watcher;
    int digger_id = -1;
    int watcher_id = -1;
};

TEST_F(TerrainDamageLive, ASpadeSwingAtTheGroundSendsOneQuantisedDamageToEveryClient) {
    start_with();
    // The eye is over the middle of column (150, 150), 2.25 above the top ground cell, so a ray
    // straight down meets that cell first.
    const Point eye{150.5, 150.5, JOINED_GROUND_Z - 2.25};
    place_digger(eye, DOWN, retail::SPADE_TOOL);
    swing(eye, DOWN);
    // Both clients are waited for before anything is counted, as the packet may reach them at
    // different times.
    for (test::TestClient* client : {&digger, &watcher})
        ASSERT_NE(client->wait_for_packet(packets::Damage::id), nullptr);

    for (auto [client, id] : {std::pair{&digger, digger_id}, std::pair{&watcher, watcher_id}}) {
        const auto damage = collected<packets::Damage>(received(*client, id));
        // One packet although two cells go: it names the hit cell, and the clients derive the rest
        // of the spade's column from the damage type.
        ASSERT_EQ(damage.size(), 1u);
        EXPECT_EQ(damage[0].type, retail::SPADE_DAMAGE);
        EXPECT_FLOAT_EQ(damage[0].damage, 5.0f);
        EXPECT_EQ(cell_of(damage[0]), (CellIndex{150, 150, JOINED_GROUND_Z}));
        EXPECT_EQ(damage[0].chunk_check, 1);
        EXPECT_EQ(damage[0].seed, 0);
        EXPECT_EQ(damage[0].player_id, digger_id);
        EXPECT_EQ(damage[0].causer_id, digger_id);
    }
    EXPECT_FALSE(solid({150, 150, JOINED_GROUND_Z}));
    EXPECT_FALSE(solid({150, 150, JOINED_GROUND_Z + 1}));
    EXPECT_TRUE(solid({150, 150, JOINED_GROUND_Z + 2}));
    // The spade takes the hit cell and its neighbours above and below. Above the ground there is
    // only air, so two blocks are earned, and the cell two below the surface stays.
    EXPECT_EQ(with_player(digger_id, [](Player& p) { return p.blocks; }), 2);

    // A hit from any other source goes out as the client will decode it.
    live->call([&] {
        // Uses a fresh cell away from the hole. 2.13 is 8.52 quarters, which rounds to 9, so the
        // clients must read 2.25.
        EXPECT_TRUE(get_combat_system(live->server())
                        ._apply_block_damage(live->server().players.get(digger_id).get(),
                                             {160, 150, JOINED_GROUND_Z}, 2.13));
    });
    for (test::TestClient* client : {&digger, &watcher}) {
        const test::ServerPacket* hit = client->wait_for_packet(packets::Damage::id);
        ASSERT_NE(hit, nullptr);
        EXPECT_FLOAT_EQ(test::decode<packets::Damage>(*hit).damage, 2.25f);
    }
}

TEST_F(TerrainDamageLive, ADigThatDropsAFloatingStructureReachesEveryClientOnce) {
    // The collapse confirmations wait 90 ticks (1.5 s), long after the dig's own packet.
    start_with(90);
    // A pillar with a two-cell neck; an arm hangs on the neck's upper cell. The spade's column
    // at the neck's lower cell takes the neck and the pillar's top, and the arm falls.
    const int top = JOINED_GROUND_Z - 8;
    // Eight pillar cells stand on the ground, followed by the two neck cells above them. The arm
    // touches the rest through the cell at top - 2 alone, so losing that cell leaves it without
    // support.
    std::vector<CellIndex> structure;
    for (int z = top; z < JOINED_GROUND_Z; ++z) structure.push_back({160, 150, z});
    structure.push_back({160, 150, top - 1});
    structure.push_back({160, 150, top - 2});
    const std::vector<CellIndex> arm{{161, 150, top - 2}, {162, 150, top - 2}, {163, 150, top - 2}};
    structure.insert(structure.end(), arm.begin(), arm.end());
    make_solid(structure);

    // top - 0.5 lies inside the cell layer top - 1, so the level ray strikes the neck's lower
    // cell, 2.5 blocks ahead at x = 160.
    const Point eye{157.5, 150.5, top - 0.5};
    place_digger(eye, EAST, retail::SPADE_TOOL);
    swing(eye, EAST);
    for (test::TestClient* client : {&digger, &watcher})
        ASSERT_NE(client->wait_for_packet(packets::Damage::id), nullptr);

    // Read once both clients have the dig packet but well within the 90 ticks, so the three arm
    // cells are still waiting for confirmation.
    const std::size_t queued =
        live->call([&] { return live->server().terrain_repair->pending_count(); });
    EXPECT_EQ(queued, arm.size());
    for (auto [client, id] : {std::pair{&digger, digger_id}, std::pair{&watcher, watcher_id}}) {
        const auto damage = collected<packets::Damage>(received(*client, id));
        ASSERT_EQ(damage.size(), 1u) << "one packet; each client drops the arm itself";
        EXPECT_EQ(damage[0].chunk_check, 1);
        EXPECT_EQ(cell_of(damage[0]), (CellIndex{160, 150, top - 1}));
    }
    // The server has already removed the arm from its own world; the queue holds confirmations for
    // the clients, not pending removals.
    for (const CellIndex& cell : arm) EXPECT_FALSE(solid(cell));
    EXPECT_TRUE(solid({160, 150, top + 1}));
    // Three blocks for the column top - 2 to top. The three fallen arm cells earn nothing, or the
    // count would be 6.
    EXPECT_EQ(with_player(digger_id, [](Player& p) { return p.blocks; }), 3);

    // Later the repair lane confirms each fallen cell with an exact, non-collapsing removal.
    for (test::TestClient* client : {&digger, &watcher}) {
        std::set<CellIndex> confirmed;
        const bool all = client->wait_until(
            [&] {
                // Goes through all packets collected so far on each poll; the set keeps repeated
                // cells from being counted twice. The dig's own packet has chunk_check 1 and is
                // skipped. 31.75 is exact in a float, so == is sound here.
                for (const auto& packet : collected<packets::Damage>(*client)) {
                    if (packet.chunk_check == 0 && packet.damage == 31.75f)
                        confirmed.insert(cell_of(packet));
                }
                return confirmed.size() >= arm.size();
            },
            std::chrono::milliseconds(10000));
        EXPECT_TRUE(all);
        // The wait ends on a number of cells, so the set is compared as well to make sure they are
        // the arm's cells and no others.
        EXPECT_EQ(confirmed, std::set<CellIndex>(arm.begin(), arm.end()));
    }
}

TEST_F(TerrainDamageLive, ABlastSendsItsNativePacketOnlyToPeersThatSawTheCharge) {
    start_with();
    constexpr int CHARGE = 77;
    const Point centre{150.0, 150.0, JOINED_GROUND_Z};
    // The charge is just an id here. Listing it as known to the digger, and not to the watcher, is
    // what makes the two clients receive different packets.
    live->call([&] { connection_of(digger_id)->known_entity_ids.insert(CHARGE); });
    // Damage and broadcast run within one call on the server, and the outcome is returned so that
    // the packets can be compared with what was really applied.
    const NativeTerrainDamage outcome = live->call([&] {
        KelvarnServer& server = live->server();
        Player* actor = server.players.get(digger_id).get();
        CombatSystem& combat = get_combat_system(server);
        const NativeTerrainDamage applied =
            combat.apply_native_terrain_damage(actor, centre, retail::GRENADE_DAMAGE, 10.0, 42);
        combat.broadcast_native_radius_destroy(actor, centre, applied.destroyed, applied.amount,
                                               retail::GRENADE_DAMAGE, CHARGE, applied.seed,
                                               applied.damaged);
        return applied;
    });
    // Both lists must hold something, or one branch of the loop below would pass without checking
    // anything.
    ASSERT_FALSE(outcome.destroyed.empty());
    ASSERT_FALSE(outcome.damaged.empty());

    const auto native = collected<packets::Damage>(received(digger, digger_id));
    // A peer that knows the charge gets one packet with the centre, amount and seed, from which it
    // can work out the blast itself.
    ASSERT_EQ(native.size(), 1u);
    EXPECT_EQ(native[0].type, retail::GRENADE_DAMAGE);
    EXPECT_EQ(native[0].causer_id, CHARGE);
    EXPECT_EQ(native[0].seed, 42);
    EXPECT_FLOAT_EQ(native[0].damage, 10.0f);
    EXPECT_EQ(native[0].chunk_check, 1);
    EXPECT_EQ(cell_of(native[0]), (CellIndex{150, 150, JOINED_GROUND_Z}));

    const auto exact = collected<packets::Damage>(received(watcher, watcher_id));
    // The watcher gets one packet per affected cell instead, destroyed cells first and damaged
    // ones after, in the order of the outcome's lists.
    ASSERT_EQ(exact.size(), outcome.destroyed.size() + outcome.damaged.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        const bool removal = i < outcome.destroyed.size();
        SCOPED_TRACE(i);
        EXPECT_EQ(exact[i].type, retail::WEAPON_DAMAGE);
        // The digger stands in as causer, because the charge's id would mean nothing to this
        // client.
        EXPECT_EQ(exact[i].causer_id, digger_id);
        if (removal) {
            EXPECT_EQ(cell_of(exact[i]), outcome.destroyed[i]);
            EXPECT_FLOAT_EQ(exact[i].damage, 31.75f);
            EXPECT_EQ(exact[i].chunk_check, 1);
        } else {
            // Subtracting the number of destroyed cells turns the packet index into one for the
            // second list: with 3 destroyed, packet 3 is damaged[0].
            const auto& [cell, damage] = outcome.damaged[i - outcome.destroyed.size()];
            EXPECT_EQ(cell_of(exact[i]), cell);
            EXPECT_FLOAT_EQ(exact[i].damage, static_cast<float>(damage));
            // A damaged cell still stands, so no collapse check is asked for, unlike the removals
            // above.
            EXPECT_EQ(exact[i].chunk_check, 0);
        }
    }
}

}  // namespace
}  // namespace kelvarn
