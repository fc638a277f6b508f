#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "modes/objective_guards.h"
#include "support/flat_server.h"

namespace kelvarn::test {
namespace {

namespace guards = objective_guards;
constexpr int G = world::FLAT_MAP_GROUND_Z;

// Terrain changes on the shared flat world, undone at the end of each test.
class ObjectiveGuards : public FlatServerTest {
  protected:
    ~ObjectiveGuards() override {
        for (const auto& [cell, was] : changed_)
            world().set_block(cell[0], cell[1], cell[2], was, was ? 0x446688u : 0);
    }
    void set(int x, int y, int z, bool solid_cell) {
        changed_.push_back({{x, y, z}, world().get_solid(x, y, z)});
        world().set_block(x, y, z, solid_cell, 0x808080u);
    }
    std::optional<std::string> trapped(const guards::GuardPoint& at) {
        return guards::ground_objective_trapped(server.world_manager.get(), at, false);
    }

  private:
    std::vector<std::pair<std::array<int, 3>, bool>> changed_;
};

TEST_F(ObjectiveGuards, AGroundObjectiveIsBuriedSealedFloatingOrFree) {
    // Entity space: an objective resting on the ground has the ground's z.
    const guards::GuardPoint on_ground{100.5, 100.5, G};
    EXPECT_EQ(trapped(on_ground), std::nullopt);

    set(100, 100, G - 1, true);
    EXPECT_EQ(trapped(on_ground), "buried");

    // Two air cells under it: floating; a single air cell above solid ground is not.
    EXPECT_EQ(trapped({120.5, 120.5, G - 2}), "floating");
    EXPECT_EQ(trapped({120.5, 120.5, G - 1}), std::nullopt);

    // A three-cell hole under a one-block roof, walls of ground all round.
    set(140, 140, G, false);
    set(140, 140, G + 1, false);
    set(140, 140, G + 2, false);
    EXPECT_EQ(trapped({140.5, 140.5, G + 3}), std::nullopt);  // open to the sky
    set(140, 140, G - 1, true);
    EXPECT_EQ(trapped({140.5, 140.5, G + 3}), "sealed");
    // A tunnel of more than 48 cells from the hole counts as open.
    for (int x = 141; x < 141 + 50; ++x) set(x, 140, G + 2, false);
    EXPECT_EQ(trapped({140.5, 140.5, G + 3}), std::nullopt);

    // The waterbed row is never floating, though nothing lies below it.
    for (int z = G; z < 239; ++z) set(160, 160, z, false);
    EXPECT_EQ(trapped({160.5, 160.5, 239}), std::nullopt);
}

TEST_F(ObjectiveGuards, ResettlingRaisesABuriedObjectiveAndDropsAFloatingOne) {
    set(100, 100, G - 1, true);
    set(100, 100, G - 2, true);
    EXPECT_EQ(guards::resettle_surface(world(), {100.5, 100.5, G}, false),
              (guards::GuardPoint{100.5, 100.5, G - 2}));
    // In player space the answer keeps the standing height.
    EXPECT_EQ(guards::resettle_surface(world(), {100.5, 100.5, G - guards::STANDING}, true),
              (guards::GuardPoint{100.5, 100.5, G - 2 - guards::STANDING}));
    EXPECT_EQ(guards::resettle_surface(world(), {110.5, 110.5, G - 5}, false),
              (guards::GuardPoint{110.5, 110.5, G}));
}

TEST_F(ObjectiveGuards, APickupNeedsALineFromTheBody) {
    const auto player = add_player(0, retail::TEAM1);
    player->set_position(100.5, 100.5, G - guards::STANDING);
    const guards::GuardPoint intel{102.5, 100.5, G - guards::STANDING};  // player space
    EXPECT_TRUE(guards::pickup_line_of_sight(server, *player, intel, true));
    // A wall two blocks high between them blocks all three body points.
    set(101, 100, G - 1, true);
    set(101, 100, G - 2, true);
    set(101, 100, G - 3, true);
    EXPECT_FALSE(guards::pickup_line_of_sight(server, *player, intel, true));
    server.config.objective_pickup_requires_los = false;
    EXPECT_TRUE(guards::pickup_line_of_sight(server, *player, intel, true));
}

TEST_F(ObjectiveGuards, TheTrapClockFiresOnceAfterItsGraceAndForgetsAFreedObjective) {
    guards::TrapTimer<int> timer;
    EXPECT_FALSE(timer.due(1, true, 10.0, 5.0));
    EXPECT_FALSE(timer.due(1, true, 14.9, 5.0));
    EXPECT_TRUE(timer.due(1, true, 15.0, 5.0));
    EXPECT_FALSE(timer.due(1, true, 15.5, 5.0));  // a new grace period
    EXPECT_FALSE(timer.due(1, false, 16.0, 5.0));
    EXPECT_FALSE(timer.due(1, true, 20.9, 5.0));
    EXPECT_FALSE(timer.due(1, true, 25.0, 5.0));
    EXPECT_TRUE(timer.due(1, true, 25.9, 5.0));
}

TEST_F(ObjectiveGuards, AnIdlePlayerStopsCountingUntilItMovesOrTurns) {
    const auto player = add_player(0, retail::TEAM1);
    player->set_position(100.5, 100.5, G - guards::STANDING);
    EXPECT_TRUE(guards::presence_eligible(server, *player, 0.0));
    EXPECT_TRUE(guards::presence_eligible(server, *player, 59.9));
    EXPECT_FALSE(guards::presence_eligible(server, *player, 60.0));
    player->set_orientation_vector(0.0, 1.0, 0.0);
    EXPECT_TRUE(guards::presence_eligible(server, *player, 61.0));
    EXPECT_DOUBLE_EQ(guards::idle_seconds(server, *player, 70.0), 9.0);
    server.config.objective_afk_seconds = 0.0;
    EXPECT_TRUE(guards::presence_eligible(server, *player, 1000.0));
}

TEST_F(ObjectiveGuards, APickupEndsSpawnProtectionUnlessSwitchedOff) {
    server.config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    const auto player = add_player(0, retail::TEAM1);
    player->spawn(100.5, 100.5, G - guards::STANDING);
    ASSERT_GT(player->spawn_protection_remaining(), 0.0);
    server.config.objective_pickup_ends_spawn_protection = false;
    guards::end_spawn_protection_for_objective(server, *player);
    EXPECT_FALSE(player->spawn_protection_cancelled);
    server.config.objective_pickup_ends_spawn_protection = true;
    guards::end_spawn_protection_for_objective(server, *player);
    EXPECT_TRUE(player->spawn_protection_cancelled);
}

}  // namespace
}  // namespace kelvarn::test
