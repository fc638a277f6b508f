// Throws and detonations as real clients on loopback see them: the rebroadcast of a throw
// without an entity, the entity and blast of a rocket, the drill's bore, the snowball's voxel and
// the native and cell-by-cell terrain Damage of blasts. The server's own game loop flies every
// projectile.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "server/combat/projectiles.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/oriented_throw.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

using test::throw_of;

// Two clients in the game: the thrower and a witness.
class ProjectilesLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start();
        thrower_id = join(thrower, "Kite", retail::TEAM1);
        witness_id = join(witness, "Lark", retail::TEAM2);
        ASSERT_GE(thrower_id, 0);
        ASSERT_GE(witness_id, 0);
        // The map is flat. Its top row may be the waterbed, which no damage reaches, so tests
        // build what they strike on top of it.
        top = live->call([&] { return live->server().world_manager->get_height(150, 150); });
        above = top - 1;
    }

    // Starts the throw on the loop thread; the projectile's entity id, or -1 without one.
    int launch(const packets::UseOrientedItem& packet) {
        return live->call([&] {
            KelvarnServer& server = live->server();
            EXPECT_TRUE(server.spawn_grenade(*server.players.get(thrower_id), packet));
            const auto& flying = server.projectile_engine.projectiles;
            return flying.empty() || !flying.back()->entity_id ? -1 : *flying.back()->entity_id;
        });
    }

    // Waits until `client` holds a packet that `match` accepts.
    template <class Packet, class Match>
    static bool wait_for(test::TestClient& client, Match match,
                         milliseconds timeout = milliseconds(3000)) {
        return client.wait_until(
            [&] {
                for (const auto& packet : collected<Packet>(client))
                    if (match(packet)) return true;
                return false;
            },
            timeout);
    }

    // Makes the box of cells solid (loop thread only).
    void build(int x0, int x1, int y0, int y1, int z0, int z1) {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                for (int z = z0; z <= z1; ++z)
                    live->server().world_manager->set_block(x, y, z, true, 0x808080);
    }

    static std::size_t index_of(const std::vector<test::ServerPacket>& packets, int id) {
        for (std::size_t i = 0; i < packets.size(); ++i)
            if (packets[i].id() == id) return i;
        return packets.size();
    }

    test::TestClient thrower;
    test::TestClient witness;
    int thrower_id = -1;
    int witness_id = -1;
    int top = 0;    // the topmost solid z of every column
    int above = 0;  // the free z just above it
};

TEST_F(ProjectilesLive, AThrowWithoutAnEntityIsRebroadcastWithItsClampedFuseToEveryoneElse) {
    test::TestClient loading;
    const int loading_id = join(loading, "Wren", retail::TEAM2, false);
    launch(throw_of(retail::GRENADE_TOOL, {100.5, 100.5, 150.0}, {3.0, -2.0, 1.0}, 12.0));

    const auto seen = received(witness, witness_id);
    const auto rebroadcasts = collected<packets::UseOrientedItem>(seen);
    ASSERT_EQ(rebroadcasts.size(), 1u);
    EXPECT_EQ(rebroadcasts[0].player_id, thrower_id);
    EXPECT_EQ(rebroadcasts[0].tool, retail::GRENADE_TOOL);
    EXPECT_FLOAT_EQ(rebroadcasts[0].value, 10.0f);
    EXPECT_EQ(rebroadcasts[0].position, (packets::Vec3f{100.5f, 100.5f, 150.0f}));
    EXPECT_EQ(rebroadcasts[0].velocity, (packets::Vec3f{3.0f, -2.0f, 1.0f}));
    EXPECT_TRUE(collected<packets::UseOrientedItem>(received(thrower, thrower_id)).empty());
    EXPECT_TRUE(collected<packets::UseOrientedItem>(received(loading, loading_id)).empty());
}

TEST_F(ProjectilesLive, ARocketIntoTheGroundLosesItsEntityThenBlastsWithTypeEight) {
    const int slab = above - 8;
    live->call([&] { build(146, 154, 146, 154, slab, above); });
    const int entity_id =
        launch(throw_of(retail::RPG_TOOL, {150.5, 150.5, slab - 9.5}, {0, 0, 75}));
    ASSERT_GE(entity_id, 0);
    ASSERT_TRUE(wait_for<packets::Damage>(
        witness, [](const packets::Damage& d) { return d.type == retail::ROCKET_DAMAGE; }));
    const auto seen = received(witness, witness_id);

    const auto created = collected<packets::CreateEntity>(seen);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].entity.entity_id, entity_id);
    EXPECT_EQ(created[0].entity.type, 21);
    const auto damage = collected<packets::Damage>(seen);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].player_id, thrower_id);
    EXPECT_EQ(damage[0].causer_id, thrower_id);
    EXPECT_EQ(damage[0].chunk_check, 1);
    EXPECT_FLOAT_EQ(damage[0].damage, 5.0f);
    // The rocket stopped in the last free cell above the slab.
    EXPECT_LT(damage[0].position[2], static_cast<float>(slab));
    EXPECT_GT(damage[0].position[2], static_cast<float>(slab - 1));
    EXPECT_LT(index_of(seen, packets::DestroyEntity::id), index_of(seen, packets::Damage::id));
    EXPECT_EQ(collected<packets::DestroyEntity>(seen).at(0).entity_id, entity_id);
    live->call([&] { EXPECT_EQ(live->server().entity_registry.get(entity_id), nullptr); });
}

TEST_F(ProjectilesLive, AGrenadeOverOpenAirStillSendsItsOneNativeDamage) {
    launch(throw_of(retail::GRENADE_TOOL, {120.5, 120.5, 150.5}, {0, 0, 0}, 0.0));
    ASSERT_TRUE(wait_for<packets::Damage>(witness, [](const packets::Damage&) { return true; }));
    const auto damage = collected<packets::Damage>(received(witness, witness_id));
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].type, retail::GRENADE_DAMAGE);
    EXPECT_EQ(damage[0].causer_id, thrower_id);
    EXPECT_FLOAT_EQ(damage[0].damage, 4.0f);
    EXPECT_EQ(damage[0].position, (std::array<float, 3>{120.5f, 120.5f, 150.5f}));
}

TEST_F(ProjectilesLive, ADrillNamesItsEntityInEachBoreAndFallsBackToExactCellsWithoutIt) {
    // Deep enough to bore through for longer than the test watches.
    live->call([&] { build(158, 162, 158, 162, above - 78, above); });
    const int entity_id =
        launch(throw_of(retail::DRILLGUN_TOOL, {160.5, 160.5, above - 79.5}, {0, 0, 20}));
    ASSERT_GE(entity_id, 0);
    ASSERT_TRUE(wait_for<packets::Damage>(
        witness, [](const packets::Damage& d) { return d.type == retail::DRILL_DAMAGE; }));
    witness.pump(milliseconds(150));
    for (const auto& bore : collected<packets::Damage>(received(witness, witness_id))) {
        EXPECT_EQ(bore.type, retail::DRILL_DAMAGE);
        EXPECT_EQ(bore.causer_id, entity_id);
        EXPECT_EQ(bore.player_id, thrower_id);
        EXPECT_EQ(bore.chunk_check, 1);
        EXPECT_FLOAT_EQ(bore.damage, 20.0f);
        // The contact cell, as whole numbers.
        EXPECT_EQ(bore.position[2], std::floor(bore.position[2]));
    }

    // The entity vanishes from the registry (no client was told): every bore from then on goes
    // out cell by cell, as removals and partial damage of type 6.
    live->call([&] { live->server().entity_registry.remove(entity_id); });
    ASSERT_TRUE(wait_for<packets::Damage>(
        witness, [](const packets::Damage& d) { return d.type == retail::WEAPON_DAMAGE; }));
    witness.pump(milliseconds(100));
    const auto exact = collected<packets::Damage>(received(witness, witness_id));
    ASSERT_FALSE(exact.empty());
    for (const auto& cell : exact) {
        if (cell.type == retail::DRILL_DAMAGE) continue;  // the ones already on their way
        EXPECT_EQ(cell.type, retail::WEAPON_DAMAGE);
        EXPECT_EQ(cell.causer_id, thrower_id);
        EXPECT_EQ(cell.chunk_check, cell.damage == 31.75f ? 1 : 0);
    }
}

TEST_F(ProjectilesLive, ABoreThatChangesNoCellSendsNothing) {
    live->call([&] {
        KelvarnServer& server = live->server();
        const auto drill = server.projectile_engine.spawn(
            retail::DRILLGUN_TOOL, {300.5, 300.5, 100.5}, {}, {}, thrower_id);
        server._apply_drill_contact({drill, {300, 300, 101}});
    });
    EXPECT_TRUE(collected<packets::Damage>(received(witness, witness_id)).empty());
}

TEST_F(ProjectilesLive, ASnowballPredictsItsBlastThenBuildsItsVoxel) {
    live->call([&] {
        // A pillar to hit, and the thrower's colour at the time of the throw.
        build(180, 180, 170, 170, above - 40, above);
        live->server().players.get(thrower_id)->block_color = 0x336699;
    });
    const int entity_id =
        launch(throw_of(retail::SNOWBLOWER_TOOL, {176.5, 170.5, above - 19.5}, {60, 0, 0}));
    ASSERT_GE(entity_id, 0);
    live->call([&] { live->server().players.get(thrower_id)->block_color = 0xFFFFFF; });
    ASSERT_TRUE(wait_for<packets::BlockBuildColored>(
        witness, [](const packets::BlockBuildColored&) { return true; }));
    const auto seen = received(witness, witness_id);

    const auto predictions = collected<packets::Damage>(seen);
    ASSERT_EQ(predictions.size(), 1u);
    EXPECT_EQ(predictions[0].type, retail::SNOWBALL_DAMAGE);
    EXPECT_FLOAT_EQ(predictions[0].damage, 0.0f);
    EXPECT_EQ(predictions[0].chunk_check, 0);
    EXPECT_EQ(predictions[0].seed, 0);
    EXPECT_EQ(predictions[0].causer_id, entity_id);
    const auto built = collected<packets::BlockBuildColored>(seen);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].player_id, thrower_id);
    EXPECT_EQ(built[0].x, 179);
    EXPECT_EQ(built[0].y, 170);
    EXPECT_EQ(built[0].z, above - 20);
    EXPECT_EQ(built[0].color, 0x336699u);
    EXPECT_LT(index_of(seen, packets::Damage::id), index_of(seen, packets::DestroyEntity::id));
    EXPECT_LT(index_of(seen, packets::DestroyEntity::id),
              index_of(seen, packets::BlockBuildColored::id));
    live->call([&] { EXPECT_TRUE(live->server().world_manager->get_solid(179, 170, above - 20)); });
}

TEST_F(ProjectilesLive, ALaunchedMineOnTheGroundTurnsIntoALandmineEntity) {
    const int flight =
        launch(throw_of(retail::MINE_LAUNCHER_TOOL, {140.5, 140.5, top - 5.0}, {0, 0, 30}));
    ASSERT_GE(flight, 0);
    ASSERT_TRUE(wait_for<packets::CreateEntity>(witness, [](const packets::CreateEntity& c) {
        return c.entity.type == retail::LANDMINE_ENTITY;
    }));
    const auto seen = received(witness, witness_id);
    const auto created = collected<packets::CreateEntity>(seen);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].entity.type, 37);
    EXPECT_EQ(created[1].entity.player_id, thrower_id);
    EXPECT_EQ(collected<packets::DestroyEntity>(seen).at(0).entity_id, flight);
    EXPECT_TRUE(collected<packets::Damage>(seen).empty());
}

TEST_F(ProjectilesLive, ABlastWithoutAFootprintDamagesTheCraterCellByCell) {
    live->call([&] {
        KelvarnServer& server = live->server();
        BlastOptions options;
        options.terrain_damage_type = retail::WEAPON_DAMAGE;
        build(128, 134, 128, 134, above - 1, above);
        server._apply_blast(130.5, 130.5, above - 1.5, 0.0, 2.0, retail::ENTITY_KILL,
                            server.players.get(thrower_id), options);
    });
    const auto damage = collected<packets::Damage>(received(witness, witness_id));
    // The 3 x 3 x 3 cube around the cell (131, 131) of the slab's upper layer holds its two
    // layers: 18 solid cells.
    ASSERT_EQ(damage.size(), 18u);
    for (const auto& cell : damage) {
        EXPECT_EQ(cell.type, retail::WEAPON_DAMAGE);
        EXPECT_FLOAT_EQ(cell.damage, 2.0f);
        EXPECT_EQ(cell.seed, 0);
        EXPECT_GE(cell.position[2], static_cast<float>(above - 1));
        EXPECT_LE(std::abs(cell.position[0] - 131.0f), 1.0f);
    }
}

}  // namespace
}  // namespace kelvarn
