// The impact effects of hits as real clients on loopback receive them: HitEntity for an entity
// struck, ShootResponse only for a hit that took health.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/combat_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using combat::Point;
using std::chrono::milliseconds;

using test::JOINED_EYE_Z;
// The axes count in blocks, and z grows downward, so a shot along NORTH keeps its origin's x and z
// all the way to the impact.
constexpr Point NORTH{0, 1, 0};

// Joins two clients on opposite teams. The ids start at -1 so that a join that fails is caught in
// SetUp, before a test looks a player up by id.
class HitEffectsLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start();
        shooter_id = join(shooter, "Hawk", retail::TEAM1);
        target_id = join(target, "Wren", retail::TEAM2);
        ASSERT_GE(shooter_id, 0);
        ASSERT_GE(target_id, 0);
    }

    test::TestClient shooter;
    test::TestClient target;
    int shooter_id = -1;
    int target_id = -1;
};

TEST_F(HitEffectsLive, AnEntityHitShowsItsImpactToEveryClient) {
    const Point origin{150.5, 140.5, JOINED_EYE_Z};
    int entity_id = -1;
    // The id is written through a reference inside the call and compared after it, so the call has
    // to finish before the packets are checked.
    live->call([&] {
        KelvarnServer& server = live->server();
        EntityPlacement placement;
        placement.behavior = std::make_shared<DamageableEntityBehavior>(100.0);
        // Its hit sphere (radius 0.75) is centred 0.5 below the entity, 4 blocks ahead.
        entity_id = server.entity_registry
                        .place(retail::ENTITY::DYNAMITE, origin[0], origin[1] + 4.0,
                               origin[2] - 0.5, placement)
                        ->entity_id;
        EXPECT_TRUE(get_combat_system(server)._resolve_hitscan(*server.players.get(shooter_id),
                                                               NORTH, origin));
    });
    for (test::TestClient* client : {&shooter, &target}) {
        const test::ServerPacket* hit = client->wait_for_packet(packets::HitEntity::id);
        ASSERT_NE(hit, nullptr);
        const auto packet = test::decode<packets::HitEntity>(*hit);
        EXPECT_EQ(packet.entity_id, entity_id);
        EXPECT_EQ(packet.type, packets::HIT_ENTITY_PART);
        // The impact is where the ray enters the sphere, not its centre: 140.5 + 4.0 - 0.75 =
        // 143.75.
        EXPECT_NEAR(packet.y, origin[1] + 4.0 - 0.75, 1e-4);
        EXPECT_NEAR(packet.x, origin[0], 1e-4);
    }
}

TEST_F(HitEffectsLive, BloodFollowsOnlyAHitThatTookHealth) {
    // 0.8 below eye height, because z grows downward; that puts the level ray through the torso.
    const Point origin{100.5, 100.5, JOINED_EYE_Z + 0.8};
    const auto shoot = [&] {
        return live->call([&] {
            KelvarnServer& server = live->server();
            return get_combat_system(server)._resolve_hitscan(*server.players.get(shooter_id),
                                                              NORTH, origin);
        });
    };
    live->call([&] {
        KelvarnServer& server = live->server();
        // With a window of 3 seconds, a body whose spawn time is set to now is still protected
        // when the first shot is resolved.
        server.config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
        const PlayerPtr body = server.players.get(target_id);
        body->set_position(100.5, 105.5, JOINED_EYE_Z);
        // Side-on to a shot along +y, so the torso is entered 0.35 before the body's position, at
        // y = 105.15.
        body->set_orientation_vector(1, 0, 0);
        body->class_id = retail::CLASS_SOLDIER;
        body->spawned_at = monotonic_seconds();
        server.players.get(shooter_id)->set_position(100.5, 100.5, JOINED_EYE_Z);
    });

    // Protected: still a hit of the shot, but nothing was taken and nobody sees blood.
    EXPECT_TRUE(shoot());
    // Null means the 300 ms ran out with no packet. This has to be checked before the second shot,
    // which does send one.
    EXPECT_EQ(shooter.wait_for_packet(packets::ShootResponse::id, milliseconds(300)), nullptr);
    EXPECT_EQ(live->call([&] { return live->server().players.get(target_id)->health; }), 100);

    // Moving the spawn time back 60 seconds ends the 3 second protection without the test having
    // to wait for it.
    live->call(
        [&] { live->server().players.get(target_id)->spawned_at = monotonic_seconds() - 60; });
    EXPECT_TRUE(shoot());
    // Both the shooter and the body that was struck must receive the effect.
    for (test::TestClient* client : {&shooter, &target}) {
        const test::ServerPacket* blood = client->wait_for_packet(packets::ShootResponse::id);
        ASSERT_NE(blood, nullptr);
        const auto packet = test::decode<packets::ShootResponse>(*blood);
        EXPECT_EQ(packet.damage_by, shooter_id);
        EXPECT_EQ(packet.damaged, 1);
        EXPECT_EQ(packet.blood, 1);
        // The torso of a body aiming +x is entered 0.35 before it along +y.
        EXPECT_NEAR(packet.position_y, 105.5 - 0.35, 1e-3);
        EXPECT_NEAR(packet.position_z, origin[2], 1e-3);
    }
}

}  // namespace
}  // namespace kelvarn
