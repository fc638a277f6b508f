/*
 * Checks the voxel line walk, the ray cast, the point solidity test and the gravity setting of the
 * world library. The line tests call a free function and need no map: one compares exact paths,
 * the other checks properties on random endpoints. The remaining tests share a fixture that builds
 * a small wall in a map and hands that map to a world, so edits to the map show up in the world's
 * answers. Height runs downward: smaller z is higher.
 */
#include "vrnlib/world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace kelvarn::vrnlib {
namespace {

TEST(CubeLine, TableOfCases) {
    struct Case {
        Cell a, b;
        std::vector<Cell> cells;
    };
    // Order matters as well as membership. Equal distances step x, then y, then z, while unequal
    // ones interleave: (0,0,0) to (2,1,0) goes x, y, x.
    std::vector<Case> cases = {
        {{5, 5, 5}, {5, 5, 5}, {{5, 5, 5}}},
        {{0, 0, 0}, {3, 0, 0}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
        {{0, 0, 0}, {-2, 0, 0}, {{0, 0, 0}, {-1, 0, 0}, {-2, 0, 0}}},
        {{4, 4, 4}, {4, 4, 2}, {{4, 4, 4}, {4, 4, 3}, {4, 4, 2}}},
        {{0, 0, 0}, {1, 1, 0}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}},
        {{0, 0, 0}, {2, 1, 0}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 1, 0}}},
        {{0, 0, 0}, {-1, -1, -1}, {{0, 0, 0}, {-1, 0, 0}, {-1, -1, 0}, {-1, -1, -1}}},
        {{10, 20, 30}, {10, 18, 31}, {{10, 20, 30}, {10, 19, 30}, {10, 19, 31}, {10, 18, 31}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cube_line(c.a.x, c.a.y, c.a.z, c.b.x, c.b.y, c.b.z), c.cells)
            << c.a.x << "," << c.a.y << "," << c.a.z << " -> " << c.b.x << "," << c.b.y << ","
            << c.b.z;
    }
}

TEST(CubeLine, EveryLineIsFaceConnectedFromFirstToSecond) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-40, 40);
    for (int i = 0; i < 2000; ++i) {
        // Braced initialisers evaluate left to right, so the draws fill x, y, z in a fixed order.
        Cell a{d(rng), d(rng), d(rng)};
        Cell b{d(rng), d(rng), d(rng)};
        auto cells = cube_line(a.x, a.y, a.z, b.x, b.y, b.z);
        const int span = std::abs(b.x - a.x) + std::abs(b.y - a.y) + std::abs(b.z - a.z);
        // One cell per unit step plus the start: offsets 2, 1, 0 give 4 cells. Asserting this
        // first also guarantees front() and back() have an element.
        ASSERT_EQ(cells.size(), std::size_t(span + 1));
        ASSERT_EQ(cells.front(), a);
        ASSERT_EQ(cells.back(), b);
        for (std::size_t k = 1; k < cells.size(); ++k) {
            const Cell& p = cells[k - 1];
            const Cell& q = cells[k];
            const int moved = std::abs(q.x - p.x) + std::abs(q.y - p.y) + std::abs(q.z - p.z);
            ASSERT_EQ(moved, 1);
            // Never steps away from the far end.
            const int before = std::abs(b.x - p.x) + std::abs(b.y - p.y) + std::abs(b.z - p.z);
            const int after = std::abs(b.x - q.x) + std::abs(b.y - q.y) + std::abs(b.z - q.z);
            ASSERT_EQ(after, before - 1);
        }
    }
}

// Each test gets a fresh map and world, so blocks or gravity changed in one test don't reach
// another.
class WallWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        map = std::make_shared<VXL>();
        // A wall in the plane x = 20: y 0..40, z 100..140.
        for (int y = 0; y <= 40; ++y) {
            for (int z = 100; z <= 140; ++z) map->set_point(20, y, z, 0x80FFFFFFu);
        }
        world = std::make_shared<World>(map);
    }
    std::shared_ptr<VXL> map;
    std::shared_ptr<World> world;
};

TEST_F(WallWorld, HitscanFindsTheWall) {
    // The wall face is 9.5 away in x, so a range of 50 reaches it and the 9.0 used below stops
    // short.
    auto hit = world->hitscan_accurate({10.5, 20.5, 120.5}, {1, 0, 0}, 50.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->block, (Cell{20, 20, 120}));
    EXPECT_DOUBLE_EQ(hit->point.x, 20.0);
    EXPECT_DOUBLE_EQ(hit->point.y, 20.5);

    // Not normalised on input; slanted.
    hit = world->hitscan_accurate({10.5, 20.5, 120.5}, {2, 0.4, -0.2}, 50.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->block.x, 20);
    EXPECT_TRUE(map->get_solid(hit->block.x, hit->block.y, hit->block.z));

    EXPECT_FALSE(world->hitscan_accurate({10.5, 20.5, 120.5}, {1, 0, 0}, 9.0));
    // Leaving the map sideways is a miss, as are zero and NaN directions.
    EXPECT_FALSE(world->hitscan_accurate({10.5, 20.5, 120.5}, {-1, 0, 0}, 500.0));
    EXPECT_FALSE(world->hitscan_accurate({10.5, 20.5, 120.5}, {0, 0, 0}, 50.0));
    EXPECT_FALSE(world->hitscan_accurate({10.5, 20.5, 120.5}, {NAN, 0, 0}, 50.0));
    // Over the top of the wall.
    EXPECT_FALSE(world->hitscan_accurate({10.5, 20.5, 90.5}, {1, 0, 0}, 50.0));

    // Straight down onto the waterbed; from inside a solid cell, that cell.
    hit = world->hitscan_accurate({300.5, 300.5, 10.0}, {0, 0, 1}, 500.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->block, (Cell{300, 300, 239}));
    EXPECT_DOUBLE_EQ(hit->point.z, 239.0);
    hit = world->hitscan_accurate({20.5, 5.5, 110.5}, {0, 1, 0}, 5.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->block, (Cell{20, 5, 110}));
    // From outside the map into it.
    hit = world->hitscan_accurate({-30.5, 20.5, 120.5}, {1, 0, 0}, 100.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->block, (Cell{20, 20, 120}));
}

TEST_F(WallWorld, ClipboxAndGravity) {
    // Set after the world was built, so the next check passes only if the world reads the live
    // map.
    map->set_point(50, 50, 238, 0x80FFFFFFu);
    EXPECT_TRUE(world->clipbox(50.5, 50.5, 239.5));   // tests cell 238
    EXPECT_FALSE(world->clipbox(51.5, 50.5, 239.5));  // water: 238 is air there
    EXPECT_TRUE(world->clipbox(51.5, 50.5, 240.0));
    // Above the map is open, even over the wall's column, whereas leaving it sideways counts as
    // solid.
    EXPECT_FALSE(world->clipbox(20.5, 20.5, -1.0));
    EXPECT_TRUE(world->clipbox(-0.1, 20.5, 120.0));
    EXPECT_TRUE(world->clipbox(20.5, 512.0, 120.0));
    EXPECT_TRUE(world->clipbox(20.5, 20.5, 120.5));

    EXPECT_EQ(world->get_gravity(), 1.0);
    world->set_gravity(0.40625);
    // 0.40625 is 13/32, exact in binary, so strict equality holds.
    EXPECT_EQ(world->get_gravity(), 0.40625);
    EXPECT_THROW(world->set_gravity(NAN), WorldError);
    EXPECT_THROW(world->set_gravity(1000.0), WorldError);
    EXPECT_EQ(&world->map(), map.get());
}

}  // namespace
}  // namespace kelvarn::vrnlib
