// The state gates of the terrain and shot handlers, routed through the dispatcher onto the
// flat map. A packet that passes its gates reaches the combat authority, which shows in the
// map, the player and the combat tables; the prefab service does not run here, so a prefab
// packet that passes its gates ends in the DEBUG line that names the missing service.

#include <gtest/gtest.h>

#include <string>

#include "route_fixture.h"
#include "server/combat/combat_system.h"
#include "server/world/prefab_actions.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/tool_packets.h"
#include "support/flat_ground.h"
#include "support/flat_world.h"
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

using test::EYE_Z;
using test::GROUND;

// The flat world is shared by the program's tests: cells made solid above the ground are made
// air again afterwards.
class TerrainHandlers : public test::RouteFixture {
  protected:
    TerrainHandlers() { test::borrow_flat_world(server); }
    // Sweeps x and y from 90 to 110 and the ten layers above the ground; z grows downward, so
    // those are GROUND - 10 to GROUND - 1. A test that leaves a solid cell outside this box, or
    // digs into layer GROUND, is not undone here and would show in later tests that borrow the
    // same map. The sweep has to run before the world is handed back.
    ~TerrainHandlers() override {
        world::WorldManager& world = *server.world_manager;
        for (int x = 90; x <= 110; ++x)
            for (int y = 90; y <= 110; ++y)
                for (int z = GROUND - 10; z < GROUND; ++z)
                    if (world.get_solid(x, y, z)) world.set_block(x, y, z, false);
        test::return_flat_world(server);
    }

    // A living builder on the ground of the flat map, holding blocks; in the roster, as the
    // queue's callbacks need.
    PlayerPtr builder(int id, const std::string& name) {
        PlayerPtr player = living(id, name);
        player->set_position(100.5, 100.5, EYE_Z);
        player->set_tool(retail::BLOCK_TOOL, true);
        player->blocks = 10;
        server.players.add(player);
        return player;
    }

    bool solid(int x, int y, int z) { return server.world_manager->get_solid(x, y, z); }
};

// Outside the map creator the packet itself is the offence, so the life of a human makes no
// difference: the dead one is counted and kicked as well. In the map creator nothing is counted,
// and life then decides whether the removal is accepted.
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
        // All rows share one fixture. Without these two resets the second row would read a count
        // of 2, and the row with the kick switched off would still see the reason set by an
        // earlier kick.
        metrics.client_check_failures.clear();
        connection.disconnect_reason.reset();
        server.config.ugc_runtime = c.ugc_runtime;
        server.config.anticheat.kick_on_protocol_violation = c.kick_on_violation;
        // Each row gets a new id, 1 to 6. The combat system's table is looked up by player id, so
        // reusing one would let the dead editor's row find the entry that the living editor left
        // behind.
        const PlayerPtr player = builder(id++, "Editor");
        player->alive = c.alive;
        player->is_bot = c.bot;

        BlockLiberate packet;
        packet.x = 101;
        packet.y = 100;
        packet.z = GROUND;
        route(player, packet.generate());
        EXPECT_EQ(count("protocol:block_liberate"), c.counted);
        EXPECT_EQ(connection.disconnect_reason.has_value(), c.kicked);
        if (c.kicked) {
            EXPECT_EQ(*connection.disconnect_reason, retail::ERROR_KICK_HACKING);
        }
        // A block-tool removal the combat authority accepted waits in the mutation queue.
        EXPECT_EQ(get_combat_system(server)._block_liberate_next.contains(player->id),
                  c.reaches_combat);
        // The accepted removal aims at layer GROUND, which the destructor does not restore, so it
        // is cancelled while still queued and the cell stays solid.
        server.world_mutations->cancel_all();
    }
}

// Sends the same three packets twice and changes only the player's life in between, so what the
// first round lacks can be put down to death and not to a bad packet. The second round proves that
// the packets are acceptable.
TEST_F(TerrainHandlers, DeadPlayersBlocksAndShotsNeverReachTheCombatAuthority) {
    const PlayerPtr player = builder(2, "Builder");
    BlockBuild build;
    build.x = 101;
    build.y = 101;
    build.z = GROUND - 1;
    // Three cells, x 101 to 103 at y 99, in the layer resting on the ground. Together with the
    // single build that makes four blocks to pay for.
    BlockLine line;
    line.x1 = 101;
    line.x2 = 103;
    line.y1 = line.y2 = 99;
    line.z1 = line.z2 = GROUND - 1;
    line.loop_count = 20;
    ShootPacket shot;
    shot.x = 100.5f;
    shot.y = 100.5f;
    shot.z = static_cast<float>(EYE_Z);
    shot.ori_x = 1.0f;
    // Building is sent with the block tool in hand and the shot with the weapon. The tool is set
    // again at the start because the previous round ended on the weapon.
    const auto send_all = [&] {
        player->set_tool(retail::BLOCK_TOOL, true);
        route(player, build.generate());
        route(player, line.generate());
        player->set_tool(player->weapon, true);
        route(player, shot.generate());
    };

    // An accepted build would end the disguise, so a disguise that survives the round is further
    // evidence that neither building packet got through.
    player->alive = false;
    player->disguised = true;
    {
        test::LogCapture logs;
        send_all();
        // The dead player's packets are refused silently: no dropped shot is logged and no handler
        // error either. The missing statistics show that the shot was not judged, since the living
        // round below creates them.
        EXPECT_EQ(logs.count("shot dropped"), 0u);
        EXPECT_FALSE(player->_anticheat_stats.has_value());
        EXPECT_EQ(logs.count("Error handling packet"), 0u);
    }
    EXPECT_EQ(player->blocks, 10);
    EXPECT_EQ(server.world_mutations->pending_count(), 0u);
    EXPECT_TRUE(player->disguised);

    player->alive = true;
    send_all();
    // Both were accepted and wait for the builder's simulation; accepting ends the disguise.
    EXPECT_EQ(player->blocks, 6);
    // The line waits as one entry for its three cells, so two packets give two entries. The blocks
    // are already paid at this point, 10 - 1 - 3 = 6, although nothing is solid yet.
    EXPECT_EQ(server.world_mutations->pending_count(), 2u);
    EXPECT_FALSE(player->disguised);
    // The shot reached the combat authority too, which accepted it from the player's eye.
    ASSERT_TRUE(player->_anticheat_stats.has_value());
    EXPECT_EQ(player->_anticheat_stats->shots, 1);
    // The line carries loop label 20. Moving the player's applied input up to 20 lets the queue
    // commit it; until then commit_ready would have to leave it waiting.
    player->last_applied_input_loop = 20;
    server.world_mutations->commit_ready();
    EXPECT_TRUE(solid(101, 101, GROUND - 1));
    EXPECT_TRUE(solid(103, 99, GROUND - 1));
}

TEST_F(TerrainHandlers, ARefusedBuildKeepsTheDisguise) {
    const PlayerPtr player = builder(3, "Hidden");
    player->disguised = true;
    BlockBuild floating;
    floating.x = 101;
    floating.y = 101;
    // Layers GROUND - 1 and GROUND - 2 below this cell are air, so the block would hang free and
    // is refused. A refusal costs no block.
    floating.z = GROUND - 3;
    route(player, floating.generate());
    EXPECT_TRUE(player->disguised);
    EXPECT_EQ(player->blocks, 10);
    EXPECT_EQ(server.terrain_repair->pending_count(), 1u) << "the predicted cell is repaired";
}

TEST_F(TerrainHandlers, PaintGoesToTheCombatAuthorityWhichJudgesLifeItself) {
    const PlayerPtr player = builder(4, "Painter");
    PaintBlockPacket paint;
    paint.x = 101;
    paint.y = 100;
    paint.z = GROUND - 1;
    paint.color = {1, 2, 3};
    // Paint changes the colour of an existing block, so a grey one is put there first; it also
    // gives the dead player's attempt a known colour to leave alone.
    ASSERT_TRUE(server.world_manager->set_block(101, 100, GROUND - 1, true, 0x808080));
    // The mask keeps the low 24 bits, so whatever the map stores above them does not disturb the
    // comparison. The painted {1, 2, 3} then reads as 0x010203, first component highest.
    const auto colour = [&] {
        return server.world_manager->get_color(101, 100, GROUND - 1) & 0xFFFFFFu;
    };

    player->alive = false;
    route(player, paint.generate());
    EXPECT_EQ(colour(), 0x808080u);
    player->alive = true;
    route(player, paint.generate());
    EXPECT_EQ(colour(), 0x010203u);
}

TEST_F(TerrainHandlers, AHeldPaintbrushStrokesFromTheClientDataButtons) {
    // ClientData is handled by the movement handlers, which this test registers for itself.
    register_movement_handlers();
    server.config.ugc_runtime = true;
    const PlayerPtr editor = builder(5, "Editor");
    editor->class_id = retail::CLASS_UGCBUILDER;
    editor->loadout = {retail::BLOCK_TOOL, retail::PAINTBRUSH_TOOL};
    editor->set_color(0x445566);
    // A wall two blocks east of the eye.
    for (int z = GROUND - 4; z < GROUND; ++z)
        ASSERT_TRUE(server.world_manager->set_block(103, 100, z, true, 0x808080));
    // Reads the wall cell that a level look along x from the eye's height meets first.
    const auto colour = [&] {
        return server.world_manager->get_color(103, 100, GROUND - 3) & 0xFFFFFFu;
    };
    packets::ClientData frame;
    frame.tool_id = retail::PAINTBRUSH_TOOL;
    frame.o_x = 1.0f;
    int label = 0;
    // Every frame gets a new loop label. Clearing the next-stroke table afterwards keeps the
    // stroke interval from holding back the following frame; otherwise the last check could pass
    // because of the interval and not because of the tool.
    const auto send = [&](bool primary) {
        frame.loop_count = ++label;
        frame.primary = primary;
        route(editor, frame.generate());
        get_combat_system(server)._paintbrush_next_stroke.clear();
    };

    // A frame without the button still switches the held tool, here from the block tool to the
    // paintbrush, but paints nothing.
    send(false);
    EXPECT_EQ(editor->tool, retail::PAINTBRUSH_TOOL);
    EXPECT_EQ(colour(), 0x808080u) << "no button held";
    send(true);
    EXPECT_EQ(colour(), 0x445566u);

    // Another held tool never strokes.
    editor->set_color(0x112233);
    // The editor's colour is already a different one here, so a wrong stroke would turn the wall
    // 0x112233. With the old colour it would go unnoticed.
    frame.tool_id = retail::BLOCK_TOOL;
    send(true);
    EXPECT_EQ(colour(), 0x445566u);
}

TEST_F(TerrainHandlers, PrefabsNeedTheirRuleAndErasingNeedsTheMapCreator) {
    const PlayerPtr player = living(4, "Architect");
    // Without the service every packet that passes the handler's gates is logged as dropped.
    server.prefab_actions.reset();
    BuildPrefabAction build;
    build.prefab_name = "Bunker";
    ErasePrefabAction erase;
    erase.prefab_name = "Bunker";
    const std::string built = "BuildPrefabAction from Architect dropped: no prefab service";
    const std::string erased = "ErasePrefabAction from Architect dropped: no prefab service";
    // Returns what was logged while the packet was routed, so each check counts only the lines of
    // its own packet.
    const auto send = [&](const auto& packet) {
        return logged([&] { route(player, packet.generate()); });
    };

    // With the rule off, even the map creator setting does not let either packet through.
    server.config.game_rules.apply({{"RULE_ENABLE_PREFABS", false}});
    server.config.ugc_runtime = true;
    EXPECT_EQ(occurrences(send(build), built), 0u);
    EXPECT_EQ(occurrences(send(erase), erased), 0u);

    server.config.game_rules.apply({{"RULE_ENABLE_PREFABS", true}});
    server.config.ugc_runtime = false;
    EXPECT_EQ(occurrences(send(build), built), 1u);
    EXPECT_EQ(occurrences(send(erase), erased), 0u) << "an ordinary server never erases";

    server.config.ugc_runtime = true;
    // Rule and map creator are both on now, so the spawned flag alone separates the refused erase
    // from the accepted one after it.
    player->spawned = false;
    EXPECT_EQ(occurrences(send(erase), erased), 0u);
    player->spawned = true;
    EXPECT_EQ(occurrences(send(erase), erased), 1u);
}

// The refused requests come first because reloading stays false after them; once a reload has
// started, the flag could no longer show a refusal.
TEST_F(TerrainHandlers, ReloadStartsOnlyForALivingPlayerAskingToStart) {
    const PlayerPtr player = living(5, "Gunner");
    // A nearly empty clip and a reserve above zero leave something to reload, so the refusals
    // below are not due to ammunition.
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
    // Three bytes after the id are too few for a line's coordinates, so reading the body fails.
    // The error is logged with the packet id and the player's name, and no cell is queued for
    // repair.
    route(player, {BlockLine::id, 1, 2, 3});
    EXPECT_TRUE(logs.contains("Error handling packet 40 from Short"));
    EXPECT_EQ(server.terrain_repair->pending_count(), 0u);
}

}  // namespace
}  // namespace kelvarn
