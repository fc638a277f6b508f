// The map's crates and lights and the player flares as a real ENet client on loopback sees
// them: the rebuilds at mode start and after, a crate's refill, pickup sound, removal and return
// by air, and flares that stay on a static light and drop with the ground they stand on.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/combat/combat_scores.h"
#include "server/entities/flare_blocks.h"
#include "server/entities/map_resources.h"
#include "server/entities/pickup_crates.h"
#include "server/world/world_manager.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::TestClient;

// Runs a live server on a small generated map and checks, through a joined client, what the map's
// crates, its light and player flares look like on the wire. Server state is read and changed
// inside live->call, on the loop thread, while packets are gathered on the test's side with
// wait_until or pump. Taking packets empties the client's queue, so the order of those steps
// decides what a later check can still see. z grows downward here too: the ground is at 200 and
// the first air row at 199.
constexpr int MAP_GROUND = 200;
// Names the .vxl and its .json sidecar as well as the configured default map; the three must agree
// for the light's colour to be found.
constexpr const char* MAP = "beacons";
// A green marker voxel hanging in the air; the sidecar gives its family a colour.
constexpr int LIGHT_X = 300, LIGHT_Y = 300, LIGHT_Z = 190;

// Writes the map and its sidecar into a temporary folder that this object owns, so the files last
// as long as it does. Flat ground at z 200 and one voxel at z 190 leave the light with no terrain
// near it.
class BeaconMap {
  public:
    BeaconMap() {
        // The sidecar goes first: writing it makes the maps folder.
        dir_.write("maps/" + std::string(MAP) + ".json",
                   R"({"static_light_color0": [255, 128, 0]})");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return MAP_GROUND; }, 0xFF446688u);
        writer.remove(0, 0, MAP_GROUND);  // one water column: the file is not lowered
        writer.set(LIGHT_X, LIGHT_Y, LIGHT_Z, 0x7F00F000u);
        writer.write(dir_ / ("maps/" + std::string(MAP) + ".vxl"));
    }
    std::string maps() const { return (dir_ / "maps").string(); }

  private:
    test::TempDir dir_;
};

// Built on first use and kept until the process ends, so the tests share one set of files and a
// server never outlives the folder it loads from.
BeaconMap& beacon_map() {
    static BeaconMap map;
    return map;
}

class MapResourcesLive : public test::JoinedClientsTest {
  protected:
    // The client joins after the server has started, so it did not see the resources being placed
    // at mode start. Tests that need their CreateEntity packets have to cause new ones.
    void SetUp() override {
        start([](ServerConfig& config) {
            config.maps_path = beacon_map().maps();
            config.default_map = MAP;
            config.respawn_time = 600.0;
        });
        id = join(client, "collector");
    }

    // The objects behind this belong to the loop thread; use it inside live->call.
    KelvarnServer& server() { return live->server(); }

    // The map-owned entities of the registry, placement order (loop thread).
    std::vector<MapEntityPtr> map_owned() {
        std::vector<MapEntityPtr> out;
        for (const auto& entity : server().entity_registry.all()) {
            // Entities with `alive` false are listed too. The crate test depends on this, since it
            // switches crates off and later looks them up again by type.
            if (is_map_resource_kind(entity->kind)) out.push_back(entity);
        }
        return out;
    }

    // Collects until `count` packets with `packet_id` have arrived; those packets.
    std::vector<test::ServerPacket> collect(int packet_id, std::size_t count,
                                            milliseconds timeout = milliseconds(3000)) {
        // Packets with other ids are taken from the queue and dropped, so a later call cannot find
        // them. On a timeout the result is shorter than `count`, and it can be longer when the
        // last batch holds extra matches, so callers check the size.
        std::vector<test::ServerPacket> out;
        client.wait_until(
            [&] {
                for (auto& packet : client.take_packets()) {
                    if (packet.id() == packet_id) out.push_back(std::move(packet));
                }
                return out.size() >= count;
            },
            timeout);
        return out;
    }

    TestClient client;
    // Stays -1 until SetUp has joined the client.
    int id = -1;
};

TEST_F(MapResourcesLive, TheModeStartPlacesTheResourcesAndEveryRebuildReplacesThemOnClients) {
    // The mode start rebuilt them before anyone joined: nine fallback crates and the light.
    EXPECT_EQ(live->call([&] { return map_owned().size(); }), 10u);
    EXPECT_TRUE(live->call([&] { return server().world_manager->get_solid(300, 300, 190); }));

    live->call([&] { server().map_resources->rebuild(); });
    const auto first = collect(packets::CreateEntity::id, 10);
    ASSERT_EQ(first.size(), 10u);
    std::map<int, int> types;
    std::vector<int> first_ids;
    for (const auto& packet : first) {
        const auto entity = test::decode<packets::CreateEntity>(packet).entity;
        ++types[entity.type];
        // Kept in arrival order, because the second rebuild is expected to destroy them in the
        // same order.
        first_ids.push_back(entity.entity_id);
        EXPECT_EQ(entity.state, ENTITY_STATE_NEUTRAL);
        if (entity.type == retail::FLARE_BLOCK) {
            // The colour comes from the sidecar's static_light_color0, not from the green of the
            // voxel itself.
            EXPECT_EQ(entity.color, (std::array<std::uint8_t, 3>{255, 128, 0}));
            EXPECT_EQ(entity.pos_x, LIGHT_X);
            EXPECT_EQ(entity.pos_y, LIGHT_Y);
            EXPECT_EQ(entity.pos_z, LIGHT_Z);
        } else {
            // Crates are sent with the ground's own row, 200, and not the air row above it, 199.
            EXPECT_EQ(entity.pos_z, MAP_GROUND);
        }
    }
    EXPECT_EQ(types, (std::map<int, int>{{retail::AMMO_CRATE, 3},
                                         {retail::HEALTH_CRATE, 3},
                                         {retail::BLOCK_CRATE, 3},
                                         {retail::FLARE_BLOCK, 1}}));

    // The second rebuild takes the first set off this client before it shows the new one.
    live->call([&] { server().map_resources->rebuild(); });
    std::vector<int> destroyed;
    std::vector<int> created;
    client.wait_until([&] {
        for (const auto& packet : client.take_packets()) {
            if (packet.id() == packets::DestroyEntity::id) {
                // One CreateEntity ahead of a DestroyEntity would let old and new resources stand
                // on the client together, so the check runs as each packet arrives.
                EXPECT_TRUE(created.empty()) << "a DestroyEntity after a CreateEntity";
                destroyed.push_back(test::decode<packets::DestroyEntity>(packet).entity_id);
            } else if (packet.id() == packets::CreateEntity::id) {
                created.push_back(test::decode<packets::CreateEntity>(packet).entity.entity_id);
            }
        }
        // Waiting for the creates alone is enough: the destroys come first, so all of them have
        // been read by then.
        return created.size() >= 10;
    });
    EXPECT_EQ(destroyed, first_ids);
    EXPECT_EQ(created.size(), 10u);
    // Still 10 and not 20: a rebuild replaces the registry's entries as well as the client's.
    EXPECT_EQ(live->call([&] { return map_owned().size(); }), 10u);
}

// Takes each crate type through one full cycle: pickup under a motionless player, refill, removal,
// and return from the air. The packets of interest become short strings in arrival order, so a
// single comparison covers content, order and unexpected extras.
TEST_F(MapResourcesLive, ACrateRefillsItsCollectorVanishesAndReturnsByAir) {
    struct Case {
        int type;
        int sound;
        int award;
    };
    const std::vector<Case> cases{
        {retail::AMMO_CRATE, 13, combat_scores::MOST_AMMO_CRATES_COLLECTED},
        {retail::HEALTH_CRATE, 14, combat_scores::MOST_HEALTH_CRATES_COLLECTED},
        {retail::BLOCK_CRATE, 15, combat_scores::MOST_BLOCK_CRATES_COLLECTED},
    };
    // Only the crate under test stays out; the rest wait without ever coming back.
    live->call([&] {
        for (const auto& crate : map_owned()) {
            if (crate->type != retail::FLARE_BLOCK) crate->alive = false;
        }
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        struct Setup {
            int crate_id = -1;
            // The crate is moved to the player but its home is left alone, so the return can be
            // checked against a different place from the pickup.
            EntityVec home{};
            int max_health = 0;
        };
        // The player stands still (no input arrives), full of ammunition; the crate is put
        // under his feet and told about, as the world reveal would.
        const Setup setup = live->call([&] {
            Setup out;
            const PlayerPtr player = server().players.get(id);
            // Below the maximum, so that the health crate has something to restore and its SetHP
            // shows the full value.
            player->health = 40;
            out.max_health = player->max_health;
            for (const auto& crate : map_owned()) {
                if (crate->type != c.type) continue;
                crate->alive = true;
                crate->x = player->x;
                crate->y = player->y;
                // The player's z lies 2.25 above his feet, and down is positive, so adding brings
                // the crate to ground level.
                crate->z = player->z + 2.25;
                // The delay is set on this one crate's behavior; 0.3 s lets the return happen well
                // within the wait.
                std::dynamic_pointer_cast<PickupCrateBehavior>(crate->behavior)->respawn_delay =
                    0.3;
                // Moving the crate in the registry tells the client nothing by itself. This
                // CreateEntity is the one the loop below has to skip.
                send_create_entity_to(*connection_of(id), *crate);
                out.crate_id = crate->entity_id;
                out.home = crate->home;
                break;
            }
            return out;
        });
        // Still -1 if no crate of this type was found, in which case the wait below would have
        // nothing to match.
        ASSERT_GE(setup.crate_id, 0);

        std::vector<std::string> story;
        std::optional<packets::PlaySound> flyby;
        std::optional<packets::Entity> returned;
        client.wait_until([&] {
            for (const auto& packet : client.take_packets()) {
                switch (packet.id()) {
                    case packets::Restock::id: {
                        const auto restock = test::decode<packets::Restock>(packet);
                        if (restock.player_id == id) {
                            story.push_back("restock " + std::to_string(restock.type));
                        }
                        break;
                    }
                    case packets::PlaySound::id: {
                        // Only the crate sounds: pickups and the three fly-by families.
                        const auto sound = test::decode<packets::PlaySound>(packet);
                        // Lets through 13 to 15 and 24 to 26; other sounds, which may come from
                        // elsewhere in the game, would break the exact comparison of the story.
                        if (sound.sound_id < 13 || (sound.sound_id > 15 && sound.sound_id < 24) ||
                            sound.sound_id > 26) {
                            break;
                        }
                        story.push_back("sound " + std::to_string(sound.sound_id));
                        // The last positioned sound wins. The fly-by comes after the pickup sound,
                        // so it is the one compared below.
                        if (sound.positioned) flyby = sound;
                        break;
                    }
                    case packets::DestroyEntity::id:
                        if (test::decode<packets::DestroyEntity>(packet).entity_id ==
                            setup.crate_id) {
                            story.push_back("destroy");
                        }
                        break;
                    case packets::CreateEntity::id: {
                        // The first one is the reveal of the setup above.
                        const auto entity = test::decode<packets::CreateEntity>(packet).entity;
                        // An empty story means that nothing has been picked up yet, so this is the
                        // reveal. Once the refill has been noted, a create with the same id is the
                        // crate coming back.
                        if (entity.entity_id == setup.crate_id && !story.empty()) {
                            story.push_back("create");
                            returned = entity;
                        }
                        break;
                    }
                    default:
                        if (packet.id() == packets::SetHP::id) {
                            story.push_back(
                                "hp " + std::to_string(test::decode<packets::SetHP>(packet).hp));
                        }
                }
            }
            // The create is the last event of the cycle, so the wait ends as soon as it has been
            // read.
            return returned.has_value();
        });

        const std::string refill = c.type == retail::AMMO_CRATE ? "restock 3"
                                   : c.type == retail::HEALTH_CRATE
                                       ? "hp " + std::to_string(setup.max_health)
                                       : "restock 5";
        // For the ammunition crate this reads "restock 3", "sound 13", "destroy", "sound 25",
        // "create". The refill precedes the sound, and the crate leaves the client before its
        // return is announced.
        EXPECT_EQ(story, (std::vector<std::string>{refill, "sound " + std::to_string(c.sound),
                                                   "destroy", "sound 25", "create"}));
        // The fly-by sounds where the drop starts; the crate reappears high above its home.
        ASSERT_TRUE(flyby.has_value());
        ASSERT_TRUE(returned.has_value());
        EXPECT_EQ(flyby->attenuation, 0.25f);
        // Both the sound and the crate use the home column rounded down: a home x of 100.5 would
        // be sent as 100.
        EXPECT_EQ(flyby->x, std::floor(setup.home[0]));
        EXPECT_EQ(flyby->y, std::floor(setup.home[1]));
        EXPECT_EQ(flyby->z, 1.0f);
        EXPECT_EQ(returned->pos_x, std::floor(setup.home[0]));
        EXPECT_EQ(returned->pos_y, std::floor(setup.home[1]));
        EXPECT_EQ(returned->pos_z, 1.0f);
        // The crate is announced at rest, at the very start of its fall.
        EXPECT_EQ(returned->vel_z, 0.0f);

        const auto counted = live->call([&] {
            const PlayerPtr player = server().players.get(id);
            const MapEntityPtr crate = server().entity_registry.get(setup.crate_id);
            // The crate is alive again after its return; switching it off leaves the next case
            // with only its own crate in play.
            if (crate) crate->alive = false;  // done with it
            return player->round_combat_stats.count(c.award);
        });
        EXPECT_EQ(counted, 1);
    }
}

TEST_F(MapResourcesLive, FlaresStayOnALightAndDropWithTheGroundTheyStandOn) {
    // One row below the light, at z 191, with air down to the ground at 200, so the light's voxel
    // is its only hold.
    const std::vector<EntityCell> on_light{{LIGHT_X, LIGHT_Y, LIGHT_Z + 1}};
    // Listed from the ground up, 199, 198, 197; only the first touches terrain, and the other two
    // hang on it.
    const std::vector<EntityCell> on_ground{
        {310, 310, MAP_GROUND - 1}, {310, 310, MAP_GROUND - 2}, {310, 310, MAP_GROUND - 3}};
    std::vector<int> grounded_ids;
    // All four are placed in one call on the loop thread, which then returns the id of the flare
    // under the light. The call is waited for, so filling grounded_ids by reference is finished
    // before the test reads it.
    const int hanging_id = live->call([&] {
        const auto place = [&](const EntityCell& cell) {
            EntityPlacement options;
            options.kind = FLARE_BLOCK_KIND;
            options.color = EntityColor{10, 200, 30};
            options.player_id = id;
            options.behavior = std::make_shared<FlareBlockBehavior>();
            const auto flare = server().entity_registry.place(retail::FLARE_BLOCK, cell[0], cell[1],
                                                              cell[2], options);
            // Placing puts the flare in the registry; this broadcast is what shows it to the
            // client.
            server().broadcast_create_entity(*flare);
            return flare->entity_id;
        };
        for (const auto& cell : on_ground) grounded_ids.push_back(place(cell));
        return place(on_light[0]);
    });
    // Also clears the creates from the queue, so the check after the pause looks at later packets
    // only.
    EXPECT_EQ(collect(packets::CreateEntity::id, 4).size(), 4u);
    // Standing, they stay.
    client.pump(milliseconds(200));
    for (const auto& packet : client.take_packets()) {
        EXPECT_NE(packet.id(), packets::DestroyEntity::id);
    }

    live->call([&] { server().world_manager->destroy_blocks({{310, 310, MAP_GROUND}}); });
    const auto gone = collect(packets::DestroyEntity::id, 3);
    std::vector<int> gone_ids;
    for (const auto& packet : gone) {
        gone_ids.push_back(test::decode<packets::DestroyEntity>(packet).entity_id);
    }
    // The whole column goes, reported in placement order from the bottom up, and the flare under
    // the light is not among the ids.
    EXPECT_EQ(gone_ids, grounded_ids);
    // The flare under the light keeps its hold.
    client.pump(milliseconds(200));
    for (const auto& packet : client.take_packets()) {
        EXPECT_NE(packet.id(), packets::DestroyEntity::id);
    }
    // Silence on the wire would not reveal a flare that was dropped without a packet, so the
    // registry is asked as well.
    EXPECT_TRUE(live->call([&] {
        const auto flare = server().entity_registry.get(hanging_id);
        return flare != nullptr && flare->alive;
    }));
}

}  // namespace
}  // namespace kelvarn
