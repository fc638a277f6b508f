// The state gates of the terrain and shot handlers, routed through the dispatcher. The combat
// authority and the prefab service do not run here, so a packet that passes its gates ends in
// the DEBUG line that names the missing authority; a packet refused earlier never gets there.

#include <gtest/gtest.h>

#include <string>

#include "route_fixture.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/tool_packets.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using packets::BlockBuild;
using packets::BlockLiberate;
using packets::BlockLine;
using packets::BuildPrefabAction;
using packets::ErasePrefabAction;
using packets::PaintBlockPacket;
using packets::ShootPacket;

class TerrainHandlers : public test::RouteFixture {};

TEST_F(TerrainHandlers, BlockLiberateOffTheMapCreatorIsAProtocolViolation) {
    struct Case {
        const char* name;
        bool ugc_runtime;
        bool kick_on_violation;
        bool bot;
        bool alive;
        std::uint64_t counted;
        bool kicked;
        bool reaches_combat;
    };
    const Case cases[] = {
        {"human kicked", false, true, false, true, 1, true, false},
        {"dead human kicked too", false, true, false, false, 1, true, false},
        {"kick switched off", false, false, false, true, 1, false, false},
        {"bot only counted", false, true, true, true, 1, false, false},
        {"map creator editor", true, true, false, true, 0, false, true},
        {"dead editor", true, true, false, false, 0, false, false},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metrics.client_check_failures.clear();
        connection.disconnect_reason.reset();
        server.config.ugc_runtime = c.ugc_runtime;
        server.config.anticheat.kick_on_protocol_violation = c.kick_on_violation;
        const PlayerPtr player = living(id++, "Editor");
        player->alive = c.alive;
        player->is_bot = c.bot;

        test::LogCapture logs;
        BlockLiberate packet;
        packet.x = 10;
        packet.y = 20;
        packet.z = 30;
        route(player, packet.generate());
        EXPECT_EQ(count("protocol:block_liberate"), c.counted);
        EXPECT_EQ(connection.disconnect_reason.has_value(), c.kicked);
        if (c.kicked) {
            EXPECT_EQ(*connection.disconnect_reason, retail::ERROR_KICK_HACKING);
        }
        EXPECT_EQ(logs.contains("BlockLiberate from Editor dropped: no combat authority"),
                  c.reaches_combat);
    }
}

TEST_F(TerrainHandlers, DeadPlayersBlocksAndShotsNeverReachTheCombatAuthority) {
    const PlayerPtr player = living(2, "Builder");
    BlockBuild build;
    build.x = 100;
    build.y = 100;
    build.z = 40;
    BlockLine line;
    line.x1 = line.x2 = 100;
    line.y1 = line.y2 = 101;
    line.z1 = line.z2 = 40;
    ShootPacket shot;
    shot.ori_x = 1.0f;
    const auto send_all = [&] {
        route(player, build.generate());
        route(player, line.generate());
        route(player, shot.generate());
    };

    player->alive = false;
    {
        test::LogCapture logs;
        send_all();
        EXPECT_EQ(logs.count("dropped: no combat authority"), 0u);
        EXPECT_EQ(logs.count("shot dropped"), 0u);
        EXPECT_FALSE(player->_anticheat_stats.has_value());
        EXPECT_EQ(logs.count("Error handling packet"), 0u);
    }
    player->alive = true;
    {
        test::LogCapture logs;
        send_all();
        EXPECT_TRUE(logs.contains("BlockBuild from Builder dropped: no combat authority"));
        EXPECT_TRUE(logs.contains("BlockLine from Builder dropped: no combat authority"));
        // The shot reached the combat authority, which accepted it from the player's eye.
        ASSERT_TRUE(player->_anticheat_stats.has_value());
        EXPECT_EQ(player->_anticheat_stats->shots, 1);
    }
}

TEST_F(TerrainHandlers, PaintGoesToTheCombatAuthorityWhichJudgesLifeItself) {
    const PlayerPtr player = living(3, "Painter");
    player->alive = false;
    test::LogCapture logs;
    PaintBlockPacket paint;
    paint.x = 1;
    paint.color = {1, 2, 3};
    route(player, paint.generate());
    EXPECT_TRUE(logs.contains("PaintBlockPacket from Painter dropped: no combat authority"));
}

TEST_F(TerrainHandlers, PrefabsNeedTheirRuleAndErasingNeedsTheMapCreator) {
    const PlayerPtr player = living(4, "Architect");
    BuildPrefabAction build;
    build.prefab_name = "Bunker";
    ErasePrefabAction erase;
    erase.prefab_name = "Bunker";
    const std::string built = "BuildPrefabAction from Architect dropped: no prefab service";
    const std::string erased = "ErasePrefabAction from Architect dropped: no prefab service";
    const auto send = [&](const auto& packet) {
        return logged([&] { route(player, packet.generate()); });
    };

    server.config.game_rules.apply({{"RULE_ENABLE_PREFABS", false}});
    server.config.ugc_runtime = true;
    EXPECT_EQ(occurrences(send(build), built), 0u);
    EXPECT_EQ(occurrences(send(erase), erased), 0u);

    server.config.game_rules.apply({{"RULE_ENABLE_PREFABS", true}});
    server.config.ugc_runtime = false;
    EXPECT_EQ(occurrences(send(build), built), 1u);
    EXPECT_EQ(occurrences(send(erase), erased), 0u) << "an ordinary server never erases";

    server.config.ugc_runtime = true;
    player->spawned = false;
    EXPECT_EQ(occurrences(send(erase), erased), 0u);
    player->spawned = true;
    EXPECT_EQ(occurrences(send(erase), erased), 1u);
}

TEST_F(TerrainHandlers, ReloadStartsOnlyForALivingPlayerAskingToStart) {
    const PlayerPtr player = living(5, "Gunner");
    player->ammo_clip = 1;
    ASSERT_GT(player->ammo_reserve, 0);
    packets::WeaponReload request;
    request.player_id = player->id;
    request.tool_id = player->tool;

    request.is_done = 1;  // the server keeps its own reload timer
    route(player, request.generate());
    EXPECT_FALSE(player->reloading);

    request.is_done = 0;
    player->alive = false;
    route(player, request.generate());
    EXPECT_FALSE(player->reloading);

    player->alive = true;
    route(player, request.generate());
    EXPECT_TRUE(player->reloading);
}

TEST_F(TerrainHandlers, MalformedBodiesAreLoggedAndDropped) {
    const PlayerPtr player = living(6, "Short");
    test::LogCapture logs;
    route(player, {BlockLine::id, 1, 2, 3});
    EXPECT_TRUE(logs.contains("Error handling packet 40 from Short"));
    EXPECT_FALSE(logs.contains("dropped: no combat authority"));
}

}  // namespace
}  // namespace kelvarn
