// Placed entities as real clients on loopback see them: a medpack heals a teammate, a sticky
// grenade sticks to a player, a rocket turret kills its target, and placed explosives end
// exactly once: one blast (the terrain Damage naming the charge) and one DestroyEntity, whether
// the fuse runs out, the voxel under it is dug away, or blasts reach it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/entities/entity_behaviors.h"
#include "server/handlers/handler_modules.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

using test::JOINED_EYE_Z;
using test::JOINED_GROUND_Z;

class LiveEntities : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start({}, [] { register_deployable_handlers(); });
    }

    // Stands the player at (x, y) on the ground as `class_id` holding `tool`.
    void equip(int id, double x, double y, int class_id, int tool) {
        with_player(id, [&](Player& player) {
            player.set_position(x, y, JOINED_EYE_Z);
            player.class_id = class_id;
            player.loadout = {retail::RIFLE_TOOL, tool};
            player.set_tool(tool);
            player._deployable_next_use.clear();
        });
    }

    static bool created(const test::TestClient& client, int type) {
        for (const auto& entity : collected<packets::CreateEntity>(client))
            if (entity.entity.type == type) return true;
        return false;
    }
};

TEST_F(LiveEntities, APlacedMedpackHealsATeammateOnceAStepForItsThreeUses) {
    test::TestClient medic_client, mate_client;
    const int medic = join(medic_client, "Medic", 2);
    const int mate = join(mate_client, "Mate", 2);
    equip(medic, 256.5, 256.5, retail::CLASS_MEDIC, retail::MEDPACK_TOOL);
    with_player(mate, [](Player& player) {
        player.set_position(250.5, 250.5, JOINED_EYE_Z);
        player.health = 40;
    });
    packets::PlaceMedPack place;
    place.x = 256;
    place.y = 259;
    place.z = JOINED_GROUND_Z - 1;
    place.face = 4;
    medic_client.send_packet(place);
    int pack = -1;
    ASSERT_TRUE(mate_client.wait_until(
        [&] {
            for (const auto& create : collected<packets::CreateEntity>(mate_client))
                if (create.entity.type == retail::MEDPACK_ENTITY) pack = create.entity.entity_id;
            return pack >= 0;
        },
        milliseconds(8000)));
    EXPECT_EQ(with_player(mate,
                          [](Player& player) {
                              const int far_off = player.health;
                              player.set_position(256.5, 259.5, JOINED_EYE_Z);
                              return far_off;
                          }),
              40)
        << "healed from 10 cells away";

    // Every step he stands on it takes a use, so the health between two heals lasts one step
    // at most: none when a late loop runs its steps back to back. What the mate's client is
    // told keeps every heal, in order.
    const auto heals = [&] {
        std::vector<int> hp;
        for (const auto& set : collected<packets::SetHP>(mate_client))
            if (set.damage_type == packets::HP_HEAL) hp.push_back(set.hp);
        return hp;
    };
    const auto gone = [&](const test::TestClient& client) {
        for (const auto& destroy : collected<packets::DestroyEntity>(client))
            if (destroy.entity_id == pack) return true;
        return false;
    };
    EXPECT_TRUE(mate_client.wait_until([&] { return gone(mate_client); }, milliseconds(8000)));
    EXPECT_EQ(heals(), (std::vector<int>{65, 90, 100}));
    EXPECT_TRUE(medic_client.wait_until([&] { return gone(medic_client); }, milliseconds(8000)));
    EXPECT_EQ(with_player(mate, [](Player& p) { return p.health; }), 100);
}

TEST_F(LiveEntities, AStickyGrenadeSticksToAPlayerAndBothClientsSeeIt) {
    test::TestClient thrower_client, target_client;
    const int thrower = join(thrower_client, "Thrower", 2);
    const int target = join(target_client, "Target", 3);
    equip(thrower, 256.5, 256.5, retail::CLASS_SOLDIER, retail::STICKY_GRENADE_TOOL);
    with_player(target, [](Player& player) { player.set_position(256.5, 259.5, JOINED_EYE_Z); });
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
        player.set_position(256.5, 268.5, JOINED_EYE_Z);
        player.health = 1;
    });
    packets::PlaceRocketTurret place;
    place.x = 256;
    place.y = 259;
    place.z = JOINED_GROUND_Z - 1;
    place.yaw = 0.0f;
    engineer_client.send_packet(place);
    ASSERT_TRUE(target_client.wait_until(
        [&] { return created(target_client, retail::ROCKET_TURRET_ENTITY); }, milliseconds(8000)));
    // The rocket's CreateEntity goes out a few steps before the death, in order with it. A
    // wait on the server's state alone ended with the rocket still unread in the socket when
    // the test thread had not run for those steps.
    std::optional<packets::KillAction> death;
    EXPECT_TRUE(target_client.wait_until(
        [&] {
            for (const auto& kill : collected<packets::KillAction>(target_client))
                if (kill.player_id == target) death = kill;
            return death.has_value();
        },
        milliseconds(15000)));
    EXPECT_TRUE(created(target_client, retail::ROCKET_ENTITY));
    ASSERT_TRUE(death.has_value());
    EXPECT_EQ(death->killer_id, engineer);
    EXPECT_EQ(death->kill_type, retail::ROCKET_TURRET_KILL);
}

class LiveExplosives : public LiveEntities {
  protected:
    // Sends `place` for `client` and waits for its CreateEntity of `type`; the new entity's id.
    template <class Packet>
    int placed(test::TestClient& client, int self, const Packet& place, int type) {
        with_player(self, [](Player& player) { player._deployable_next_use.clear(); });
        const std::size_t before = collected<packets::CreateEntity>(client).size();
        client.send_packet(place);
        int id = -1;
        const bool created = client.wait_until(
            [&] {
                const auto all = collected<packets::CreateEntity>(client);
                for (std::size_t i = before; i < all.size(); ++i)
                    if (all[i].entity.type == type) id = all[i].entity.entity_id;
                return id >= 0;
            },
            milliseconds(8000));
        EXPECT_TRUE(created) << "CreateEntity of type " << type;
        return id;
    }

    int mine_at(test::TestClient& client, int self, int x, int y) {
        packets::PlaceLandmine place;
        place.x = x;
        place.y = y;
        place.z = JOINED_GROUND_Z - 1;
        return placed(client, self, place, retail::LANDMINE_ENTITY);
    }

    bool registered(int entity_id) {
        return live->call([&] { return live->server().entity_registry.get(entity_id) != nullptr; });
    }

    // How often each of `ids` was named by a DestroyEntity and by a blast's Damage.
    struct Endings {
        std::vector<int> destroyed;
        std::vector<int> blasts;
    };
    static Endings endings(const std::vector<test::ServerPacket>& got,
                           const std::vector<int>& ids) {
        Endings out{std::vector<int>(ids.size()), std::vector<int>(ids.size())};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            for (const auto& destroy : collected<packets::DestroyEntity>(got))
                out.destroyed[i] += destroy.entity_id == ids[i];
            for (const auto& damage : collected<packets::Damage>(got))
                out.blasts[i] += damage.causer_id == ids[i];
        }
        return out;
    }
};

TEST_F(LiveExplosives, ALandmineEndsOnceHoweverItIsReached) {
    test::TestClient scout_client;
    const int scout = join(scout_client, "Scout", 2);

    struct Case {
        const char* what;
        int mines;  // placed side by side, 2 cells apart
        // Run on the loop thread with the first mine's position, in one go (one tick).
        std::function<void(KelvarnServer&, std::array<int, 3>)> reach;
    };
    const Case cases[] = {
        {"its voxel dug out", 1,
         [](KelvarnServer& server, std::array<int, 3> at) {
             server.world_manager->set_block(at[0], at[1], at[2] + 1, false);
         }},
        {"two blasts in one tick", 1,
         [](KelvarnServer& server, std::array<int, 3> at) {
             for (int i = 0; i < 2; ++i)
                 server._apply_blast(at[0] + 0.5, at[1] + 0.5, at[2] - 0.5, 100.0, 0.0,
                                     retail::ENTITY_KILL, nullptr, BlastOptions{});
         }},
        {"a chain from a neighbour dug out", 2,
         [](KelvarnServer& server, std::array<int, 3> at) {
             server.world_manager->set_block(at[0], at[1], at[2] + 1, false);
         }},
    };
    int x = 250;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh life each time: a blast of the case before may have killed the scout.
        with_player(scout, [&](Player& player) { player.spawn(x + 1.5, 256.5, JOINED_EYE_Z); });
        equip(scout, 256.5, 256.5, retail::CLASS_SCOUT, retail::LANDMINE_TOOL);
        with_player(scout,
                    [&](Player& player) { player.set_position(x + 1.5, 256.5, JOINED_EYE_Z); });
        std::vector<int> ids;
        for (int i = 0; i < c.mines; ++i)
            ids.push_back(mine_at(scout_client, scout, x + 2 * i, 258));
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.mines));
        received(scout_client, scout);
        live->call([&] { c.reach(live->server(), {x, 258, JOINED_GROUND_Z - 1}); });
        const Endings seen = endings(received(scout_client, scout), ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(seen.destroyed[i], 1) << "DestroyEntity of mine " << ids[i];
            EXPECT_EQ(seen.blasts[i], 1) << "blasts of mine " << ids[i];
            EXPECT_FALSE(registered(ids[i])) << "mine " << ids[i];
        }
        x -= 40;
    }
}

TEST_F(LiveExplosives, DynamiteBlastsAtItsFuseThenIsDestroyedForItsClients) {
    test::TestClient miner_client, watcher_client;
    const int miner = join(miner_client, "Miner", 2);
    const int watcher = join(watcher_client, "Watcher", 3);
    equip(miner, 256.5, 256.5, retail::CLASS_MINER, retail::DYNAMITE_TOOL);
    packets::PlaceDynamite place;
    place.x = 256;
    place.y = 259;
    place.z = JOINED_GROUND_Z;
    place.face = 4;
    const int stick = placed(miner_client, miner, place, retail::DYNAMITE_ENTITY);
    ASSERT_GE(stick, 0);
    ASSERT_TRUE(watcher_client.wait_until(
        [&] {
            for (const auto& create : collected<packets::CreateEntity>(watcher_client))
                if (create.entity.entity_id == stick) return true;
            return false;
        },
        milliseconds(8000)));
    received(miner_client, miner);
    received(watcher_client, watcher);

    // The fuse runs from the entity's first tick on the server's own loop. The turn that finds
    // it lit runs the registry's tick just before the fuse and at it (the server's own context,
    // only its clock set), so no tick of the loop comes between the two.
    struct Fuse {
        bool lit = false;
        bool burning_before = false;
        bool gone_at = false;
    };
    Fuse fuse;
    ASSERT_TRUE(miner_client.wait_until(
        [&] {
            fuse = live->call([&] {
                KelvarnServer& server = live->server();
                const MapEntityPtr entity = server.entity_registry.get(stick);
                const auto* burning =
                    entity ? dynamic_cast<const TimedExplosiveBehavior*>(entity->behavior.get())
                           : nullptr;
                if (!burning || !burning->_detonate_at) return Fuse{};
                const double due = *burning->_detonate_at;
                const auto tick_at = [&](double now) {
                    EntityContext ctx = server._build_entity_ctx();
                    ctx.now = now;
                    server.entity_registry.tick(ctx);
                    return server.entity_registry.get(stick) != nullptr;
                };
                Fuse out{true};
                out.burning_before = tick_at(due - 0.01);
                out.gone_at = !tick_at(due);
                return out;
            });
            return fuse.lit;
        },
        milliseconds(8000)));
    EXPECT_TRUE(fuse.burning_before) << "still burning just before its fuse";
    EXPECT_TRUE(fuse.gone_at);

    for (auto [client, id] :
         {std::pair{&miner_client, miner}, std::pair{&watcher_client, watcher}}) {
        const auto got = received(*client, id);
        const Endings seen = endings(got, {stick});
        EXPECT_EQ(seen.blasts[0], 1) << "client " << id;
        EXPECT_EQ(seen.destroyed[0], 1) << "client " << id;
        // The blast names the stick, so it must reach the client before the stick is gone.
        std::size_t blast_at = got.size(), destroy_at = got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].id() == packets::Damage::id && blast_at == got.size()) blast_at = i;
            if (got[i].id() == packets::DestroyEntity::id) destroy_at = i;
        }
        EXPECT_LT(blast_at, destroy_at) << "client " << id;
    }
}

}  // namespace
}  // namespace kelvarn
