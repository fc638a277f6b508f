/*
 * Checks what an airstrike sends to a joined client and what it leaves in the projectile engine.
 * Each test joins a client, triggers the strike inside live->call, and decodes the sounds and
 * shells from the packets received. A siren sounded ahead as a warning is remembered by its
 * target, and a later strike on exactly that target uses up the entry instead of sounding a second
 * siren.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "modes/objective_airstrike.h"
#include "server/presentation/audio.h"
#include "server/world/world_manager.h"
#include "shared/packets/entity_packets.h"
#include "support/joined_clients.h"

namespace kelvarn::test {
namespace {

// Ids keep their order of arrival, so comparing the list also checks that the siren comes before
// the flyby. The packet id is tested first because decode needs the matching type.
std::vector<int> sounds_in(const std::vector<ServerPacket>& got) {
    std::vector<int> ids;
    for (const auto& packet : got)
        if (packet.id() == packets::PlaySound::id)
            ids.push_back(decode<packets::PlaySound>(packet).sound_id);
    return ids;
}

// Keeps the order of creation, which lets the caller match each shell to its place in the cross.
std::vector<packets::Entity> shells_in(const std::vector<ServerPacket>& got) {
    std::vector<packets::Entity> shells;
    for (const auto& packet : got)
        if (packet.id() == packets::CreateEntity::id) {
            const auto entity = decode<packets::CreateEntity>(packet).entity;
            if (entity.type == retail::AIRSTRIKE_ENTITY) shells.push_back(entity);
        }
    return shells;
}

class AirstrikeTest : public JoinedClientsTest {};

TEST_F(AirstrikeTest, StrikeSendsSirenFlybyAndFiveOwnerlessShellsOnTheCross) {
    start();
    TestClient client;
    const int self = join(client, "watcher");
    const projectiles::Vec3 target{100.0, 120.0, 150.0};
    const int spawned = live->call([&] { return trigger_airstrike(live->server(), target); });
    EXPECT_EQ(spawned, 5);
    const auto got = received(client, self);
    EXPECT_EQ(sounds_in(got),
              (std::vector<int>{audio::SND_AIRSTRIKE_SIREN, audio::SND_AIRSTRIKE_FLYBY}));
    const auto shells = shells_in(got);
    ASSERT_EQ(shells.size(), 5u);
    // The target's own column comes first, then five blocks to either side in x, then in y.
    const std::vector<std::array<float, 2>> cross{
        {100, 120}, {95, 120}, {105, 120}, {100, 115}, {100, 125}};
    for (std::size_t i = 0; i < shells.size(); ++i) {
        EXPECT_EQ(shells[i].player_id, NO_OWNER_PLAYER_ID);
        EXPECT_FLOAT_EQ(shells[i].pos_x, cross[i][0]);
        EXPECT_FLOAT_EQ(shells[i].pos_y, cross[i][1]);
        // z grows downwards: the shells start 48 above the target, 150 - 48 = 102, and fall with a
        // positive vel_z.
        EXPECT_FLOAT_EQ(shells[i].pos_z, 102.0f);
        EXPECT_FLOAT_EQ(shells[i].vel_z, 100.0f);
    }
    live->call([&] {
        // The engine marks a shell without an owner by -1 in thrower_id, while the packet carries
        // NO_OWNER_PLAYER_ID.
        int owned = 0;
        for (const auto& shell : live->server().projectile_engine.projectiles)
            if (shell->spec == AIRSTRIKE_SPEC() && shell->thrower_id == -1) ++owned;
        EXPECT_EQ(owned, 5);
    });
}

TEST_F(AirstrikeTest, WarnedStrikeSoundsOneSirenAndLunarMapsTheSpaceFlyby) {
    start();
    TestClient client;
    const int self = join(client, "watcher");
    const projectiles::Vec3 target{60.0, 60.0, 40.0};  // low z: the shells start at 1.0
    live->call([&] {
        // This name and User_Lunar.txt below both choose the space flyby, so the skybox name need
        // not begin with Lunar.
        live->server().world_manager->map_metadata().skybox_name = "LunarBase.txt";
        sound_airstrike_siren(live->server(), target, true);
    });
    EXPECT_EQ(sounds_in(received(client, self)), std::vector<int>{audio::SND_AIRSTRIKE_SIREN});
    // The target equals the warned one, so the siren is skipped and only the flyby sounds.
    live->call([&] { trigger_airstrike(live->server(), target); });
    const auto got = received(client, self);
    EXPECT_EQ(sounds_in(got), std::vector<int>{audio::SND_AIRSTRIKE_FLYBY_SPACE});
    // 40 - 48 would be -8, beyond the top of the map, so the start height is held at 1.0.
    for (const auto& shell : shells_in(got)) EXPECT_FLOAT_EQ(shell.pos_z, 1.0f);
    // A warning for a slightly different target stays and the strike sounds its own siren.
    live->call([&] {
        live->server().world_manager->map_metadata().skybox_name = "User_Lunar.txt";
        sound_airstrike_siren(live->server(), {10.0, 10.0, 100.0}, true);
        trigger_airstrike(live->server(), {10.0, 10.0, 100.000001});
        // The match is exact: 100.000001 is not 100.0, so this warning remains. The warning from
        // the first part was used up by its strike, or there would be two.
        EXPECT_EQ(live->server().airstrike_warned_targets.size(), 1u);
    });
    EXPECT_EQ(sounds_in(received(client, self)),
              (std::vector<int>{audio::SND_AIRSTRIKE_SIREN, audio::SND_AIRSTRIKE_SIREN,
                                audio::SND_AIRSTRIKE_FLYBY_SPACE}));
}

}  // namespace
}  // namespace kelvarn::test
