/*
 * Checks the block sucker's timing, the reach of a placement and the gates of the routed
 * deployable packets. The timing tests call advance_block_sucker directly with made-up frames and
 * times, so no clock is involved; one BlockSuckerState carries what a call leaves for the next,
 * which makes the order of calls part of each test. The routed tests send generated packets
 * through the fixture's route and then read the player, the entity registry or a named counter. A
 * refusal mostly shows there as nothing having changed, so the cases start from a setup that would
 * otherwise be accepted or end with one.
 */
#include "server/handlers/deployable_handlers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "server/entities/flare_blocks.h"
#include "server/entities/machine_gun.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

constexpr int INACTIVE = packets::BLOCK_SUCKER_STATE_INACTIVE;
constexpr int WARMING = packets::BLOCK_SUCKER_STATE_WARMING_UP;
constexpr int FULL = packets::BLOCK_SUCKER_STATE_FULL_POWER;

// --- block sucker ------------------------------------------------------------------------------

TEST(BlockSucker, FullPowerNeedsTheWarmUpByWallTimeOrByFrames) {
    struct Case {
        const char* name;
        double after;         // seconds after the warm-up began
        std::int64_t frames;  // client frames after the warm-up began
        bool accepted;
    };
    // The cases bracket two ways to full power: wall time alone suffices somewhere between 0.64 s
    // and 0.66 s, while 58 frames suffice sooner, provided that at least some time between 0.2 s
    // and 0.3 s has passed. The wall-time cases stay at 20 frames so that the frame rule cannot
    // accept them.
    const Case cases[] = {
        {"0.3 s and 20 frames", 0.3, 20, false},
        {"0.64 s and 20 frames", 0.64, 20, false},
        {"0.66 s", 0.66, 20, true},
        {"0.3 s and 58 frames", 0.3, 58, true},
        {"0.3 s and 57 frames", 0.3, 57, false},
        {"0.2 s and 58 frames: too little wall time", 0.2, 58, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockSuckerState state;
        const double start = 1000.0;
        // Starts the warm-up at frame 500 and time 1000.0. The "58 frames" case then fires at
        // frame 558 and time 1000.3, and both differences are taken from this call.
        const auto warm = advance_block_sucker(state, 0, WARMING, false, 500, start);
        EXPECT_TRUE(warm.relay);
        EXPECT_FALSE(warm.shot);
        const auto fire =
            advance_block_sucker(state, 0, FULL, true, 500 + c.frames, start + c.after);
        EXPECT_EQ(fire.shot, c.accepted);
        EXPECT_TRUE(fire.relay);  // the state changed, so it is relayed either way
        // The elapsed time is reported only for a shot refused because of the warm-up, and it is
        // wall time even where frames were counted.
        EXPECT_EQ(fire.early_shot_elapsed.has_value(), !c.accepted);
        if (!c.accepted) {
            EXPECT_DOUBLE_EQ(*fire.early_shot_elapsed, c.after);
        }
    }
}

TEST(BlockSucker, ShotsAreSpacedAndUnchangedStatesAreNotRelayedAgain) {
    BlockSuckerState state;
    advance_block_sucker(state, 0, WARMING, false, 0, 10.0);
    // 1.0 s and 60 frames after the warm-up began, so both measures are met and only the spacing
    // between shots is left to refuse the later calls.
    const auto first = advance_block_sucker(state, 0, FULL, true, 60, 11.0);
    ASSERT_TRUE(first.shot);

    // 0.1 s and 6 frames after the accepted shot. The state is still full power and no shot was
    // accepted, so there is nothing to relay.
    const auto early = advance_block_sucker(state, 0, FULL, true, 66, 11.1);
    EXPECT_FALSE(early.shot);
    EXPECT_FALSE(early.relay);
    EXPECT_FALSE(early.early_shot_elapsed);  // warmed up, only too soon after the last shot

    // 0.25 s and 12 frames after the last accepted shot, the one at 11.0.
    const auto next = advance_block_sucker(state, 0, FULL, true, 72, 11.25);
    EXPECT_TRUE(next.shot);
    EXPECT_TRUE(next.relay);  // an accepted shot is always relayed

    const auto idle = advance_block_sucker(state, 0, FULL, false, 80, 11.3);
    EXPECT_FALSE(idle.relay);
}

TEST(BlockSucker, InactivityAndANewLifeStartCold) {
    BlockSuckerState state;
    advance_block_sucker(state, 3, WARMING, false, 0, 10.0);
    // Switching off forgets the warm-up: full power right after switching on again is early.
    EXPECT_TRUE(advance_block_sucker(state, 3, INACTIVE, false, 70, 11.0).relay);
    // The warm-up that began at 10.0 would be 1.1 s and 71 frames old by now, enough by either
    // measure. The reported 0.0 shows that the count starts again with this very call.
    const auto restarted = advance_block_sucker(state, 3, FULL, true, 71, 11.1);
    EXPECT_FALSE(restarted.shot);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(restarted.early_shot_elapsed);
    EXPECT_DOUBLE_EQ(*restarted.early_shot_elapsed, 0.0);

    // A death (the next life) forgets the warm-up and the relayed state.
    BlockSuckerState lived;
    advance_block_sucker(lived, 3, WARMING, false, 0, 10.0);
    // Relayed for the change of state although no shot is fired. It leaves full power as the last
    // relayed state, so the relay expected of the next call can come only from the new life.
    EXPECT_TRUE(advance_block_sucker(lived, 3, FULL, false, 10, 10.1).relay);
    // The second argument goes from 3 to 4, the next life. At 2.0 s and 200 frames after the
    // warm-up the same life would have been allowed to fire.
    const auto reborn = advance_block_sucker(lived, 4, FULL, true, 200, 12.0);
    EXPECT_FALSE(reborn.shot);
    EXPECT_TRUE(reborn.relay);  // same state as before, but a new life
}

// --- placement position ------------------------------------------------------------------------

TEST(DeployPosition, RefusesFarUnreadableAndHugePoints) {
    Player player(1, "Placer", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    player.x = 100;
    player.y = 100;
    player.z = 50;
    // The last argument is the reach, and the limit itself is still inside: 10 away passes and
    // 10.5 does not.
    EXPECT_TRUE(_deploy_pos(player, 110, 100, 50, 10));
    EXPECT_FALSE(_deploy_pos(player, 110.5, 100, 50, 10));
    // The offsets are 6 and 8, and the root of 36 + 64 is 10, so the distance is a straight line
    // and not a sum over the axes.
    EXPECT_TRUE(_deploy_pos(player, 106, 108, 50, 10));  // exactly 10 away
    EXPECT_TRUE(_deploy_pos(player, 114, 100, 50));      // 15 by default
    // NaN needs its own case because every ordered comparison with it is false: a test that only
    // refused distances greater than the reach would let it through.
    EXPECT_FALSE(_deploy_pos(player, std::nan(""), 100, 50, 10));
    EXPECT_FALSE(_deploy_pos(player, std::numeric_limits<double>::infinity(), 100, 50, 10));
    // The player stands on the point itself, so the distance is 0 and only the size of the
    // coordinate can refuse it.
    player.x = 2'000'000;
    EXPECT_FALSE(_deploy_pos(player, 2'000'000, 100, 50, 10));
}

// --- routed gates ------------------------------------------------------------------------------

class DeployableHandlers : public test::RouteFixture {
  protected:
    // A player who passes every flare gate once a map is loaded: alive, tool in the loadout and in
    // hand, and blocks for five flares at 10 each. Tests spoil one condition at a time.
    PlayerPtr flare_holder() {
        PlayerPtr player = living(7, "Flarer", 100.5, 100.5, 55);
        player->eye_x = 100.5;
        player->eye_y = 100.5;
        player->eye_z = 55;
        player->loadout = {retail::FLAREBLOCK_TOOL};
        player->tool = retail::FLAREBLOCK_TOOL;
        player->blocks = 50;
        return player;
    }

    // Whether the flare packet for the cell placed a flare there; a placed one is removed again
    // so that the next case finds the cell free.
    bool flare_placed(const PlayerPtr& player, int x, int y, int z) {
        packets::PlaceFlareBlock packet;
        packet.x = x;
        packet.y = y;
        packet.z = z;
        route(player, packet.generate());
        // The packet's effect is read from the registry. Only the first flare found is looked at,
        // which relies on no flare being left from an earlier call; one found at another cell is
        // removed too but counts as not placed.
        for (const auto& entity : server.entity_registry.all()) {
            if (entity->kind != FLARE_BLOCK_KIND) continue;
            server.entity_registry.remove(entity->entity_id);
            return entity->x == x && entity->y == y && entity->z == z;
        }
        return false;
    }
};

TEST_F(DeployableHandlers, FlareBlockGates) {
    const PlayerPtr player = flare_holder();
    EXPECT_FALSE(flare_placed(player, 100, 100, 61)) << "no map yet: nothing holds a flare";
    ASSERT_TRUE(server.world_manager->load_map("no-such-map"));  // flat: solid from z 62 down
    EXPECT_TRUE(flare_placed(player, 100, 100, 61));
    // A flare costs 10 blocks, 50 - 10 = 40. The refusals below reuse this cell, which has just
    // been shown to take a flare.
    EXPECT_EQ(player->blocks, 40);
    EXPECT_FALSE(flare_placed(player, 100, 100, 62)) << "solid cell";
    EXPECT_FALSE(flare_placed(player, 100, 100, 58)) << "nothing to stand on";
    EXPECT_FALSE(flare_placed(player, 111, 100, 61)) << "10.5 voxels away";
    // The player moves down too, to 4 voxels above the cell, so that the height limit and not the
    // reach refuses it.
    player->z = 235;
    EXPECT_FALSE(flare_placed(player, 100, 100, 239)) << "z 239 never takes a block";
    player->z = 55;
    // From x 508 the cell at 512 is about 7 voxels away, within the reach of 10, which leaves the
    // map's edge as the reason.
    player->x = 508;
    EXPECT_FALSE(flare_placed(player, 512, 100, 61)) << "outside the map";
    player->x = 100.5;

    player->tool = retail::BLOCK_TOOL;
    EXPECT_FALSE(flare_placed(player, 100, 100, 61)) << "another tool held";
    player->tool = retail::FLAREBLOCK_TOOL;
    // The flare tool is still in hand here, so holding it is not enough without the loadout entry.
    player->loadout = {retail::BLOCK_TOOL};
    EXPECT_FALSE(flare_placed(player, 100, 100, 61)) << "not in the loadout";
    player->loadout = {retail::FLAREBLOCK_TOOL};
    player->spawned = false;
    EXPECT_FALSE(flare_placed(player, 100, 100, 61)) << "not spawned";
    player->spawned = true;

    player->blocks = 9;
    EXPECT_FALSE(flare_placed(player, 100, 100, 61)) << "one block short";
    server.teams.at(retail::TEAM1).infinite_blocks = true;
    EXPECT_TRUE(flare_placed(player, 100, 100, 61)) << "the team builds for free";
    // The team's flag waives the price as well as the check: 9 blocks are too few for a flare, yet
    // all 9 remain.
    EXPECT_EQ(player->blocks, 9);
    server.teams.at(retail::TEAM1).infinite_blocks = false;

    server.config.game_rules.apply({{"RULE_ENABLE_FLARE_BLOCKS", false}});
    EXPECT_FALSE(flare_placed(player, 100, 100, 61)) << "flare blocks off";
}

TEST_F(DeployableHandlers, AnEnclosedFlareCellIsOccludedForClientsButNotForBots) {
    const PlayerPtr player = flare_holder();
    ASSERT_TRUE(server.world_manager->load_map("no-such-map"));
    const std::array<int, 3> cell{104, 100, 60};
    // Fills the 26 neighbours and leaves the cell itself empty. It is therefore free and
    // supported, and only the view to it is blocked.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz)
                if (dx != 0 || dy != 0 || dz != 0)
                    server.world_manager->set_block(cell[0] + dx, cell[1] + dy, cell[2] + dz, true);
    EXPECT_FALSE(flare_placed(player, cell[0], cell[1], cell[2]));
    EXPECT_EQ(count("placement_occluded"), 1u);
    player->is_bot = true;
    EXPECT_TRUE(flare_placed(player, cell[0], cell[1], cell[2]));
    // Still 1 from the refusal above: the bot's placement neither fails the sight check nor adds
    // to its counter.
    EXPECT_EQ(count("placement_occluded"), 1u);
}

TEST_F(DeployableHandlers, EarlyBlockSuckerShotsAreCountedOnlyForAnAuthorisedMiner) {
    const PlayerPtr player = living(8, "Miner");
    player->class_id = retail::CLASS_MINER;
    player->loadout = {retail::BLOCK_SUCKER_TOOL};
    player->tool = retail::BLOCK_SUCKER_TOOL;
    packets::BlockSuckerPacket packet;
    packet.state = FULL;
    packet.shot = 1;

    // Full power with a shot as the very first packet, with no warm-up before it, is an early
    // shot. It must count once before the two cases below can show that they add nothing.
    route(player, packet.generate());
    EXPECT_EQ(count("block_sucker_warmup"), 1u);

    // Loadout and tool stay as they were, so the class alone decides.
    player->class_id = retail::CLASS_SOLDIER;
    route(player, packet.generate());
    EXPECT_EQ(count("block_sucker_warmup"), 1u);

    player->class_id = retail::CLASS_MINER;
    packet.state = 3;  // no such state
    route(player, packet.generate());
    EXPECT_EQ(count("block_sucker_warmup"), 1u);
}

TEST_F(DeployableHandlers, DropPickupMustNameTheCarriedObjective) {
    const PlayerPtr player = living(9, "Carrier");
    packets::DropPickup drop;
    drop.pickup_id = retail::INTEL_PICKUP;
    drop.position = {static_cast<float>(player->x), static_cast<float>(player->y),
                     static_cast<float>(player->z)};
    // Judges a drop by the registry's growth, since an accepted drop puts the pickup on the ground
    // as a new entity.
    const auto dropped = [&] {
        const std::size_t before = server.entity_registry.size();
        route(player, drop.generate());
        return server.entity_registry.size() > before;
    };
    EXPECT_FALSE(dropped()) << "carries nothing";
    player->pickup_id = retail::DIAMOND_PICKUP;
    EXPECT_FALSE(dropped()) << "another pickup";
    player->pickup_id = retail::INTEL_PICKUP;
    player->alive = false;
    EXPECT_FALSE(dropped()) << "dead";
    player->alive = true;
    EXPECT_TRUE(dropped());
    // The carrier gives the objective up in the same step that puts it on the ground, so it never
    // exists twice.
    EXPECT_FALSE(player->pickup_id);
    // Must hold before front() is called, which is undefined on an empty container.
    ASSERT_EQ(server.entity_registry.size(), 1u);
    const MapEntityPtr ground = server.entity_registry.all().front();
    EXPECT_EQ(ground->type, retail::INTEL_PICKUP);
    EXPECT_EQ(ground->kind, "pickup");
}

TEST_F(DeployableHandlers, PlacementsDecodeTheirExactLayouts) {
    const PlayerPtr player = living(10, "Sapper");
    player->class_id = retail::CLASS_MINER;
    player->loadout = {retail::RIFLE_TOOL, retail::C4_TOOL};
    player->set_tool(retail::C4_TOOL);
    player->is_bot = true;  // this server has no map to see through; sight is tested elsewhere
    packets::Placement placement;
    placement.x = 100;
    placement.y = 100;
    placement.z = 50;
    placement.face = 2;
    // One Placement serves several packets; the id passed here selects the layout that is written.
    route(player, packets::generate_placement(packets::PlaceC4::id, placement));
    ASSERT_EQ(server.entity_registry.size(), 1u);
    const MapEntityPtr charge = server.entity_registry.all().front();
    EXPECT_EQ(charge->type, retail::C4_ENTITY);
    EXPECT_EQ(charge->face, 2);
    EXPECT_EQ(charge->support_cell, (EntityCell{100, 100, 50}));

    // One byte short of the machine gun's 13-byte body.
    auto short_mg = packets::generate_placement(packets::PlaceMG::id, placement);
    short_mg.pop_back();
    // The decoding error ends in a log line and does not leave route. The registry still holds
    // only the charge from before, so nothing was placed from the partial body.
    const auto refused = logged([&] { route(player, short_mg); });
    EXPECT_EQ(occurrences(refused, "Error handling packet 87 from Sapper"), 1u);
    EXPECT_EQ(server.entity_registry.size(), 1u);
}

TEST_F(DeployableHandlers, UseCommandMountsAndLeavesOnlyForTheLiving) {
    const PlayerPtr player = living(11, "Gunner");
    server.players.add(player);
    EntityPlacement options;
    options.kind = "machine_gun";
    options.player_id = UNMOUNTED_PLAYER_ID;
    options.behavior = std::make_shared<MachineGunBehavior>(3, retail::TEAM1);
    // The gun stands 2 voxels from the player and is free, so in the first attempt below only
    // being dead stands in the way.
    const MapEntityPtr gun = server.entity_registry.place(retail::MACHINE_GUN, player->x + 2.0,
                                                          player->y, player->z, options);
    player->alive = false;
    route(player, packets::UseCommand{}.generate());
    EXPECT_FALSE(player->mounted_entity_id);
    player->alive = true;
    route(player, packets::UseCommand{}.generate());
    // A mount is recorded on both sides, in the player's mounted_entity_id and in the gun's
    // player_id, and the two must change together.
    EXPECT_EQ(player->mounted_entity_id, gun->entity_id);
    EXPECT_EQ(gun->player_id, 11);
    // The same packet leaves the gun when the sender is already mounted; it carries no separate
    // request for that.
    route(player, packets::UseCommand{}.generate());
    EXPECT_FALSE(player->mounted_entity_id);
    EXPECT_EQ(gun->player_id, UNMOUNTED_PLAYER_ID);
}

}  // namespace
}  // namespace kelvarn
