// Placed entities as real clients on loopback see them: a medpack heals a teammate, a sticky
// grenade sticks to a player, a rocket turret kills its target.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

constexpr int GROUND = test::JoinedClientsMap::GROUND_Z;
constexpr double EYE_Z = GROUND - 2.25;

class LiveEntities : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start({}, [] { register_deployable_handlers(); });
    }

    // Stands the player at (x, y) on the ground as `class_id` holding `tool`.
    void equip(int id, double x, double y, int class_id, int tool) {
        with_player(id, [&](Player& player) {
            player.set_position(x, y, EYE_Z);
            player.class_id = class_id;
            player.loadout = {retail::RIFLE_TOOL, tool};
            player.set_tool(tool);
        });
    }

    static bool created(const test::TestClient& client, int type) {
        for (const auto& entity : collected<packets::CreateEntity>(client))
            if (entity.entity.type == type) return true;
        return false;
    }
};

TEST_F(LiveEntities, APlacedMedpackHealsATeammate) {
    test::TestClient medic_client, mate_client;
    const int medic = join(medic_client, "Medic", 2);
    const int mate = join(mate_client, "Mate", 2);
    equip(medic, 256.5, 256.5, retail::CLASS_MEDIC, retail::MEDPACK_TOOL);
    with_player(mate, [](Player& player) {
        player.set_position(250.5, 250.5, EYE_Z);
        player.health = 40;
    });
    packets::PlaceMedPack place;
    place.x = 256;
    place.y = 259;
    place.z = GROUND - 1;
    place.face = 4;
    medic_client.send_packet(place);
    ASSERT_TRUE(mate_client.wait_until([&] { return created(mate_client, retail::MEDPACK_ENTITY); },
                                       milliseconds(8000)));
    EXPECT_TRUE(medic_client.wait_until(
        [&] { return created(medic_client, retail::MEDPACK_ENTITY); }, milliseconds(8000)));
    with_player(mate, [](Player& player) { player.set_position(256.5, 259.5, EYE_Z); });
    EXPECT_TRUE(mate_client.wait_until(
        [&] { return with_player(mate, [](Player& p) { return p.health; }) == 65; },
        milliseconds(8000)));
}

TEST_F(LiveEntities, AStickyGrenadeSticksToAPlayerAndBothClientsSeeIt) {
    test::TestClient thrower_client, target_client;
    const int thrower = join(thrower_client, "Thrower", 2);
    const int target = join(target_client, "Target", 3);
    equip(thrower, 256.5, 256.5, retail::CLASS_SOLDIER, retail::STICKY_GRENADE_TOOL);
    with_player(target, [](Player& player) { player.set_position(256.5, 259.5, EYE_Z); });
    live->call([&] {
        set_known(thrower, {player(thrower), player(target)});
        set_known(target, {player(thrower), player(target)});
    });
    const auto eye = with_player(thrower, [](Player& p) { return p.eye(); });
    packets::UseOrientedItem use;
    use.player_id = thrower;
    use.tool = retail::STICKY_GRENADE_TOOL;
    use.value = 3.0f;
    use.position = {static_cast<float>(eye[0]), static_cast<float>(eye[1] + 0.5),
                    static_cast<float>(eye[2] + 0.5)};
    use.velocity = {0.0f, 20.0f, 0.0f};
    thrower_client.send_packet(use);
    for (test::TestClient* client : {&thrower_client, &target_client}) {
        const bool followed = client->wait_until(
            [&] {
                if (!created(*client, retail::ATTACHED_STICKY_GRENADE_ENTITY)) return false;
                for (const auto& change : collected<packets::ChangeEntity>(*client))
                    if (change.action == packets::CHANGE_ENTITY_SET_TARGET &&
                        change.target_id == target)
                        return true;
                return false;
            },
            milliseconds(8000));
        EXPECT_TRUE(followed);
    }
}

TEST_F(LiveEntities, ARocketTurretKillsItsTarget) {
    test::TestClient engineer_client, target_client;
    const int engineer = join(engineer_client, "Engineer", 2);
    const int target = join(target_client, "Target", 3);
    equip(engineer, 256.5, 256.5, retail::CLASS_ENGINEER, retail::ROCKET_TURRET_TOOL);
    with_player(target, [](Player& player) {
        player.set_position(256.5, 268.5, EYE_Z);
        player.health = 1;
    });
    packets::PlaceRocketTurret place;
    place.x = 256;
    place.y = 259;
    place.z = GROUND - 1;
    place.yaw = 0.0f;
    engineer_client.send_packet(place);
    ASSERT_TRUE(target_client.wait_until(
        [&] { return created(target_client, retail::ROCKET_TURRET_ENTITY); }, milliseconds(8000)));
    EXPECT_TRUE(target_client.wait_until(
        [&] { return !with_player(target, [](Player& p) { return p.alive; }); },
        milliseconds(15000)));
    EXPECT_TRUE(created(target_client, retail::ROCKET_ENTITY));
}

}  // namespace
}  // namespace kelvarn
