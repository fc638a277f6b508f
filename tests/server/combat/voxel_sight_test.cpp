/*
 * Checks the geometry that decides whether a player can see or reach a voxel. segment_clear walks
 * a segment cell by cell and asks a solidity callback about the cells it enters; cell_visible runs
 * that walk from the given eyes to sample points of one cell, taking the cell itself as air. The
 * player helpers supply the eyes and the tolerance for such tests. Small hand-made worlds stand in
 * for the map through an untyped pointer, and the last fixture repeats the main cases on a real
 * flat map that it borrows and has to give back.
 */
#include "server/combat/voxel_sight.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"

namespace kelvarn::combat {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A handful of solid cells, or every cell when `all_solid`.
struct TinyWorld {
    CellSet solid;
    bool all_solid = false;
    // Mutable because the callback sees the world as const; the count shows how many cells a walk
    // asked about.
    mutable int queries = 0;
};

// Has the shape of the SolidQuery callback. The cast is unchecked, so the pointer passed beside it
// must be a TinyWorld.
bool tiny_solid(const void* world, int x, int y, int z) {
    const auto& tiny = *static_cast<const TinyWorld*>(world);
    ++tiny.queries;
    return tiny.all_solid || tiny.solid.contains(CellIndex{x, y, z});
}

// Both shortenings default to zero here, while segment_clear called without them shortens the
// segment by 0.6 in total; tests that rely on the real defaults call it directly.
bool clear(const TinyWorld& world, const Point& a, const Point& b, double shrink_start = 0.0,
           double shrink_end = 0.0) {
    return segment_clear(&tiny_solid, &world, a, b, shrink_start, shrink_end);
}

bool visible(const TinyWorld& world, const std::vector<Point>& eyes, const CellIndex& cell) {
    return cell_visible(&tiny_solid, &world, eyes, cell);
}

// ---------------------------------------------------------------------------------------------
// Segment walk

TEST(SegmentClear, AUsableLengthOfNothingIsClearEvenThroughRock) {
    // Every cell is solid, so a clear result can only mean that no usable length was left to test.
    TinyWorld rock{{}, true};
    struct Case {
        double length;
        bool clear;
    };
    // The default shortenings take 0.6 off the length. A remainder of 1e-7 still counts as
    // nothing, while 0.61 leaves 0.01, enough to test the cell it lies in and be blocked.
    for (const Case c : {Case{0.0, true}, Case{0.3, true}, Case{0.6, true}, Case{0.6 + 1e-7, true},
                         Case{0.61, false}, Case{3.0, false}}) {
        const Point start{10.2, 10.5, 10.5};
        const Point end{10.2 + c.length, 10.5, 10.5};
        EXPECT_EQ(segment_clear(&tiny_solid, &rock, start, end), c.clear) << c.length;
    }
}

TEST(SegmentClear, ANonFiniteEndBlocksButAWorldWithoutSolidityClearsEverything) {
    // No cell is solid, so each refusal below comes from the numbers and not from a wall.
    TinyWorld air;
    const Point good{1.5, 1.5, 1.5};
    for (const Point bad : {Point{NaN, 1.5, 1.5}, Point{1.5, INF, 1.5}, Point{1.5, 1.5, -INF}}) {
        EXPECT_FALSE(clear(air, bad, good));
        EXPECT_FALSE(clear(air, good, bad));
        // The missing solidity source is looked at before the coordinates, so even a broken point
        // is clear. The casts pick the overload, as a bare nullptr would not say which one is
        // meant.
        EXPECT_TRUE(segment_clear(static_cast<SolidQuery>(nullptr), nullptr, bad, good));
        EXPECT_TRUE(segment_clear(static_cast<const world::WorldManager*>(nullptr), bad, good));
    }
    // A shortening that is not a number blocks just as a broken end does; the next line shows that
    // the same segment is otherwise clear.
    EXPECT_FALSE(segment_clear(&tiny_solid, &air, good, Point{5.5, 1.5, 1.5}, NaN, 0.0));
    EXPECT_TRUE(clear(air, good, Point{5.5, 1.5, 1.5}));
}

TEST(SegmentClear, TheFirstAndLastCellsAreTestedAndTheEndShorteningCanLeaveASolidCell) {
    // The solid cell spans x from 5 to 6 on the line that the segments below follow.
    TinyWorld world{{{5, 1, 1}}};
    const Point eye{0.5, 1.5, 1.5};
    // The end sits 0.3 deep inside the solid cell.
    const Point inside{5.3, 1.5, 1.5};
    EXPECT_FALSE(clear(world, eye, inside, 0.3, 0.0));
    // Shortening by 0.29 ends the walk at x 5.01, still inside the cell; 0.31 ends it at 4.99, one
    // cell before.
    EXPECT_FALSE(clear(world, eye, inside, 0.3, 0.29));
    EXPECT_TRUE(clear(world, eye, inside, 0.3, 0.31));
    // The cell holding the shortened start blocks as well.
    EXPECT_FALSE(clear(world, Point{5.5, 1.5, 1.5}, Point{9.5, 1.5, 1.5}, 0.3, 0.0));
    // From x 5.5, a start shortening of 0.3 gives 5.8, inside the solid cell, while 0.6 gives 6.1,
    // past it.
    EXPECT_TRUE(clear(world, Point{5.5, 1.5, 1.5}, Point{9.5, 1.5, 1.5}, 0.6, 0.0));
    // A visibility test of that cell treats it as air.
    EXPECT_TRUE(visible(world, {eye}, CellIndex{5, 1, 1}));
    // The ignore set has the same effect as the target rule of cell_visible: the cell is passed
    // through as if it were air.
    const CellSet ignore{{5, 1, 1}};
    EXPECT_TRUE(segment_clear(&tiny_solid, &world, eye, inside, 0.3, 0.0, &ignore));
}

TEST(SegmentClear, EqualBoundaryDistancesStepXThenYThenZ) {
    // Each segment passes exactly through lattice edges or corners; only the cells the tie
    // order visits can block it.
    struct Case {
        // Each case holds a single solid cell, so `blocks` says whether the walk enters exactly
        // that cell.
        const char* what;
        Point start, end;
        CellIndex cell;
        bool blocks;
    };
    // From (0.5, 0.5) towards (3.5, 3.5) the boundaries x = 1 and y = 1 are equally far. Stepping
    // x first visits {1,0,0} and then {1,1,0}, never {0,1,0}. With three equal distances the order
    // is {1,0,0}, {1,1,0}, {1,1,1}. Negative directions keep the same axis order, so from (3.5,
    // 3.5) the walk enters {2,3,0} first.
    const Case cases[] = {
        {"xy: x first", {0.5, 0.5, 0.5}, {3.5, 3.5, 0.5}, {1, 0, 0}, true},
        {"xy: y skipped", {0.5, 0.5, 0.5}, {3.5, 3.5, 0.5}, {0, 1, 0}, false},
        {"yz: y first", {0.5, 0.5, 0.5}, {0.5, 3.5, 3.5}, {0, 1, 0}, true},
        {"yz: z skipped", {0.5, 0.5, 0.5}, {0.5, 3.5, 3.5}, {0, 0, 1}, false},
        {"xz: x first", {0.5, 0.5, 0.5}, {3.5, 0.5, 3.5}, {1, 0, 0}, true},
        {"xz: z skipped", {0.5, 0.5, 0.5}, {3.5, 0.5, 3.5}, {0, 0, 1}, false},
        {"xyz: x", {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, {1, 0, 0}, true},
        {"xyz: then y", {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, {1, 1, 0}, true},
        {"xyz: then z", {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, {1, 1, 1}, true},
        {"xyz: no y first", {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, {0, 1, 0}, false},
        {"xyz: no z first", {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, {0, 0, 1}, false},
        {"xyz: no xz", {0.5, 0.5, 0.5}, {3.5, 3.5, 3.5}, {1, 0, 1}, false},
        {"-x -y: x first", {3.5, 3.5, 0.5}, {0.5, 0.5, 0.5}, {2, 3, 0}, true},
        {"-x -y: y skipped", {3.5, 3.5, 0.5}, {0.5, 0.5, 0.5}, {3, 2, 0}, false},
    };
    for (const Case& c : cases) {
        TinyWorld world{{c.cell}};
        EXPECT_EQ(clear(world, c.start, c.end), !c.blocks) << c.what;
    }
}

TEST(SegmentClear, CellsOutsideTheMapAreAirHoweverFarTheSegmentReaches) {
    TinyWorld world{{{0, 5, 5}}};
    // From far outside the map into it: the edge cell still blocks, and the walk stays short.
    EXPECT_FALSE(clear(world, Point{-1e9, 5.5, 5.5}, Point{3.5, 5.5, 5.5}));
    // The segment is a billion blocks long, yet fewer than 64 cells are asked about, so the
    // stretch outside the map must be skipped and not stepped through.
    EXPECT_LT(world.queries, 64);
    EXPECT_FALSE(clear(world, Point{3.5, 5.5, 5.5}, Point{-1e300, 5.5, 5.5}));
    // A world that claims every cell solid cannot block where the map is not.
    TinyWorld rock{{}, true};
    // This segment ends at x -10, before the map begins, so no cell of it may be tested even
    // though the callback would call each one solid.
    EXPECT_TRUE(clear(rock, Point{-1e12, 5.5, 5.5}, Point{-10.0, 5.5, 5.5}));
    EXPECT_TRUE(clear(rock, Point{100.5, 100.5, -1e6}, Point{100.5, 100.5, -5.0}));
    // Runs along z just beside the map, at x -0.5. It has no movement in x that could bring it
    // inside, so it must count as outside for its whole length.
    EXPECT_TRUE(clear(rock, Point{-0.5, 5.5, 5.5}, Point{-0.5, 5.5, 300.5}));
    // Both ends are outside, but the line crosses the map between them and is blocked there.
    EXPECT_FALSE(clear(rock, Point{-1e9, 5.5, 5.5}, Point{1e9, 5.5, 5.5}));
    // Ends too far apart for their distance to be a number are no usable segment.
    EXPECT_FALSE(clear(TinyWorld{}, Point{1e308, 0.0, 0.0}, Point{-1e308, 0.0, 0.0}));
}

// ---------------------------------------------------------------------------------------------
// Cell visibility

TEST(CellSamplePoints, CentreThenFacesPerAxisThenCornersXSlowest) {
    // The points lie 0.1 inside the faces, so cell x 2 gives 2.1, 2.5 and 2.9. Index 0 is the
    // centre, 1 to 6 the faces in low and high pairs for x, y and z, and 7 to 14 the corners with
    // z changing fastest.
    const auto points = cell_sample_points(CellIndex{2, 3, 4});
    const Point expected[15] = {
        {2.5, 3.5, 4.5}, {2.1, 3.5, 4.5}, {2.9, 3.5, 4.5}, {2.5, 3.1, 4.5}, {2.5, 3.9, 4.5},
        {2.5, 3.5, 4.1}, {2.5, 3.5, 4.9}, {2.1, 3.1, 4.1}, {2.1, 3.1, 4.9}, {2.1, 3.9, 4.1},
        {2.1, 3.9, 4.9}, {2.9, 3.1, 4.1}, {2.9, 3.1, 4.9}, {2.9, 3.9, 4.1}, {2.9, 3.9, 4.9},
    };
    for (int i = 0; i < 15; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(points[i][axis], expected[i][axis], 1e-12) << i << "/" << axis;
        }
    }
    // An inset of 0.25 moves the last corner, high on all three axes, to 1 - 0.25 = 0.75.
    EXPECT_NEAR(cell_sample_points(CellIndex{0, 0, 0}, 0.25)[14][0], 0.75, 1e-12);
}

TEST(CellVisible, AHiddenCentreWithOneCornerInSightIsVisible) {
    const CellIndex target{5, 5, 5};
    const Point eye{0.5, 6.5, 7.5};
    // These three cells hide the centre, every face point and every corner but the
    // high-x, high-y, high-z one from this eye.
    TinyWorld partial{{{4, 5, 5}, {4, 5, 6}, {4, 6, 5}}};
    EXPECT_TRUE(visible(partial, {eye}, target));
    const auto points = cell_sample_points(target);
    // Stops before index 14, the high corner on all axes, which is the one point left in sight;
    // this depends on the order of the sample points.
    for (int i = 0; i < 14; ++i) {
        // The target is ignored as in cell_visible, so a blocked walk is due to the three other
        // cells and not to the target itself.
        CellSet air{target};
        EXPECT_FALSE(segment_clear(&tiny_solid, &partial, eye, points[i], LOS_SHRINK, 0.0, &air))
            << i;
    }
    // The fourth cell closes the gap.
    TinyWorld closed = partial;
    // The line to the last corner (5.9, 5.9, 5.9) crosses x 4 at about y 6.11, z 6.46 and reaches
    // x 5 at y 6.0, z 6.17, so it runs through this cell.
    closed.solid.insert({4, 6, 6});
    EXPECT_FALSE(visible(closed, {eye}, target));
    // An extra ignored cell is air too.
    const CellSet ignore{{4, 6, 6}};
    EXPECT_TRUE(cell_visible(&tiny_solid, &closed, {eye}, target, &ignore));
}

TEST(CellVisible, AWallHidesACellFromEveryEyeAndAnyClearEyeSuffices) {
    TinyWorld wall;
    // Twelve by twelve cells suffice: the eyes and the target all lie between 0 and 12 in y and z,
    // so no line between them can pass around the wall.
    for (int y = 0; y < 12; ++y) {
        for (int z = 0; z < 12; ++z) wall.solid.insert({3, y, z});
    }
    const CellIndex target{5, 5, 5};
    const std::vector<Point> behind{{0.5, 5.5, 5.5}, {1.5, 1.5, 1.5}, {2.5, 10.5, 2.5}};
    EXPECT_FALSE(visible(wall, behind, target));
    std::vector<Point> with_clear_eye = behind;
    // Stands on the target's side of the wall and comes last, so the search has to go on past
    // three blocked eyes.
    with_clear_eye.push_back({8.5, 5.5, 5.5});
    EXPECT_TRUE(visible(wall, with_clear_eye, target));
    // With no eye, or only a broken one, nothing is visible even in empty air.
    EXPECT_FALSE(visible(TinyWorld{}, {}, target));
    EXPECT_FALSE(visible(TinyWorld{}, {{NaN, 0.0, 0.0}}, target));
    // A missing world hides nothing, the same rule as for segments.
    EXPECT_TRUE(cell_visible(static_cast<const world::WorldManager*>(nullptr), behind, target));
}

// ---------------------------------------------------------------------------------------------
// Reference eyes, slack and reach

class PlayerGeometry : public ::testing::Test {
  protected:
    void put_eye(std::int64_t label, const Point& eye) {
        // The orientation is a filler, as the tests here compare positions only.
        player._eye_history.put(label, EyeRecord{eye, {1.0, 0.0, 0.0}});
    }
    void set_eye(const Point& eye) {
        player.eye_x = eye[0];
        player.eye_y = eye[1];
        player.eye_z = eye[2];
    }

    Player player{1, "alice", retail::TEAM1, retail::RIFLE_TOOL, nullptr};
};

// The list starts with the eye at the requested label, if there is one, then the current eye, then
// history entries 6, 12 and 24 labels before the last applied one, with equal positions listed
// once.
TEST_F(PlayerGeometry, ReferenceEyesListTheLabelTheCurrentEyeAndTheLookbackOnce) {
    const Point now{10.0, 10.0, 50.0};
    set_eye(now);
    player.last_applied_input_loop = 100;
    // Sixty labels behind the applied one, so it appears only when a test asks for label 40.
    put_eye(40, {1.0, 1.0, 1.0});
    put_eye(94, {2.0, 2.0, 2.0});
    put_eye(88, now);  // the same as the current eye
    // Label 100 - 24, the oldest entry the lookback reaches here.
    put_eye(76, {4.0, 4.0, 4.0});

    ReferenceEyes plain = reference_eyes(player);
    // An eye asked for by label is reported apart from the list, so a caller can tell a real match
    // from a fallback; with no label given it stays empty.
    EXPECT_FALSE(plain.at_label);
    EXPECT_EQ(plain.candidates, (std::vector<Point>{now, {2.0, 2.0, 2.0}, {4.0, 4.0, 4.0}}));

    ReferenceEyes labelled = reference_eyes(player, 40);
    ASSERT_TRUE(labelled.at_label);
    EXPECT_EQ(*labelled.at_label, (Point{1.0, 1.0, 1.0}));
    EXPECT_EQ(labelled.candidates,
              (std::vector<Point>{{1.0, 1.0, 1.0}, now, {2.0, 2.0, 2.0}, {4.0, 4.0, 4.0}}));

    // The eye at the label equal to the lookback eye is listed once, first.
    ReferenceEyes same = reference_eyes(player, 94);
    EXPECT_EQ(same.candidates, (std::vector<Point>{{2.0, 2.0, 2.0}, now, {4.0, 4.0, 4.0}}));

    // A label without an entry leaves the first element empty; a broken eye is skipped.
    put_eye(112, {NaN, 0.0, 0.0});
    set_eye({INF, 0.0, 0.0});
    ReferenceEyes missing = reference_eyes(player, 41);
    EXPECT_FALSE(missing.at_label);
    // The history entry that equalled the current eye is listed now in its own place.
    EXPECT_EQ(missing.candidates, (std::vector<Point>{{2.0, 2.0, 2.0}, now, {4.0, 4.0, 4.0}}));
    // Label 112 does have an entry, but its position is not finite, so it counts as missing.
    EXPECT_FALSE(reference_eyes(player, 112).at_label);

    // Without an applied label only the label's eye and the current one count.
    set_eye(now);
    // The lookback is counted from the applied label, so without one the entries at 94, 88 and 76
    // are not consulted.
    player.last_applied_input_loop.reset();
    EXPECT_EQ(reference_eyes(player, 40).candidates, (std::vector<Point>{{1.0, 1.0, 1.0}, now}));
}

TEST_F(PlayerGeometry, LagSlackIsThreeTenthsOfASecondOfMovementCappedAtFourBlocks) {
    struct Case {
        Point velocity;
        double slack;
    };
    // The slack is 9.6 times the speed: 1/96 gives 0.1 and 0.41 gives 3.936. A velocity of (0.3,
    // 0.4) has speed 0.5, which would give 4.8 and is cut to 4.0. A velocity that is not finite
    // earns no slack, rather than the full four blocks.
    for (const Case& c : {Case{{0.0, 0.0, 0.0}, 0.0}, Case{{1.0 / 96.0, 0.0, 0.0}, 0.1},
                          Case{{0.0, 0.0, -1.0 / 48.0}, 0.2}, Case{{0.3, 0.4, 0.0}, 4.0},
                          Case{{0.42, 0.0, 0.0}, 4.0}, Case{{0.41, 0.0, 0.0}, 0.41 * 9.6},
                          Case{{NaN, 0.0, 0.0}, 0.0}, Case{{0.0, INF, 0.0}, 0.0}}) {
        player.vx = c.velocity[0];
        player.vy = c.velocity[1];
        player.vz = c.velocity[2];
        EXPECT_NEAR(lag_slack(player), c.slack, 1e-12) << c.velocity[0] << "," << c.velocity[1];
    }
}

TEST_F(PlayerGeometry, ReachAndMapBoundsRefuseWhatIsOutside) {
    // Valid cells run from 0 to 511 in x and y and from 0 to 239 in z; the table steps one past
    // each limit.
    for (const auto& [cell, in] : std::vector<std::pair<CellIndex, bool>>{{{0, 0, 0}, true},
                                                                          {{511, 511, 239}, true},
                                                                          {{0, 0, 240}, false},
                                                                          {{512, 0, 0}, false},
                                                                          {{0, 512, 0}, false},
                                                                          {{-1, 0, 0}, false},
                                                                          {{0, -1, 0}, false},
                                                                          {{0, 0, -1}, false}}) {
        EXPECT_EQ(_cell_in_map(cell), in) << cell[0] << "," << cell[1] << "," << cell[2];
    }

    set_eye({10.5, 10.5, 10.5});
    // Measured from the eye to the cell centre with the limit included: 29.5 - 10.5 is exactly
    // 19.0 and passes, while the next cell is 20.0 away.
    EXPECT_TRUE(_cell_within_reach(player, {10, 10, 29}, 19.0));
    EXPECT_FALSE(_cell_within_reach(player, {10, 10, 30}, 19.0));
    set_eye({10.5, NaN, 10.5});
    // A broken eye reaches nothing, however large the limit.
    EXPECT_FALSE(_cell_within_reach(player, {10, 10, 10}, 1e9));

    const std::vector<Point> eyes{{0.0, 0.0, 0.0}, {10.0, 0.0, 0.0}};
    const std::vector<Point> none;
    // A null list means that no check is wanted, so even a broken point passes; an empty list
    // means that no eye can vouch for the point, so it fails.
    EXPECT_TRUE(_within_eye_reach(nullptr, {NaN, 0.0, 0.0}, 1.0));
    EXPECT_FALSE(_within_eye_reach(&none, {0.0, 0.0, 0.0}, 1.0));
    EXPECT_FALSE(_within_eye_reach(&eyes, {NaN, 0.0, 0.0}, 1e9));
    // One eye in range is enough. The point is 3 and 4 blocks from the second eye along x and y,
    // so 5.0 away, and the limit is inclusive; the first eye is more than 13 away.
    EXPECT_TRUE(_within_eye_reach(&eyes, {13.0, 4.0, 0.0}, 5.0));
    EXPECT_FALSE(_within_eye_reach(&eyes, {13.0, 4.0, 0.0}, 4.99));
}

TEST(VectorHelpers, NormalizeRefusesWhatHasNoDirection) {
    const auto unit = _normalize(3.0, 0.0, -4.0);
    ASSERT_TRUE(unit);
    EXPECT_NEAR((*unit)[0], 0.6, 1e-12);
    EXPECT_NEAR((*unit)[2], -0.8, 1e-12);
    // The length must exceed 1e-6. The small y part lifts this vector just above that, while the
    // next one has exactly that length and is refused.
    EXPECT_TRUE(_normalize(1e-6, 1e-7, 0.0));
    EXPECT_FALSE(_normalize(1e-6, 0.0, 0.0));
    EXPECT_FALSE(_normalize(Point{0.0, 0.0, 0.0}));
    EXPECT_FALSE(_normalize(NaN, 1.0, 0.0));
    EXPECT_FALSE(_normalize(INF, 1.0, 0.0));
    // Takes any number of arguments of mixed number types; one bad value is enough to fail.
    EXPECT_TRUE(_finite(1, 2.5, -3.0f));
    EXPECT_FALSE(_finite(1.0, NaN));
}

// ---------------------------------------------------------------------------------------------
// The real flat map

class FlatMapSight : public ::testing::Test {
  protected:
    // The flat world is shared with other tests, so this fixture must leave its cells as they are.
    // The destructor body hands it back before the members, and with them the server, are
    // destroyed.
    FlatMapSight() : server(io.get_executor(), ServerConfig{}) { test::borrow_flat_world(server); }
    ~FlatMapSight() override { test::return_flat_world(server); }

    // Declared before the server, which is built on its executor: members are constructed in this
    // order and destroyed in reverse, so the context outlives the server.
    asio::io_context io;
    KelvarnServer server;
};

TEST_F(FlatMapSight, TheGroundBlocksSightAndTheAirAboveItDoesNot) {
    // A corner of the shared map that other tests leave alone.
    constexpr int X = 400, Y = 430, GROUND = world::FLAT_MAP_GROUND_Z;
    const world::WorldManager* world = server.world_manager.get();
    ASSERT_TRUE(world->get_solid(X, Y, GROUND));
    ASSERT_FALSE(world->get_solid(X, Y, GROUND - 1));
    // 2.25 blocks above the ground surface, as z grows downward.
    const Point eye{X + 0.5, Y + 0.5, GROUND - 2.25};

    EXPECT_TRUE(segment_clear(world, eye, Point{X + 100.5, Y + 70.5, GROUND - 2.25}));
    EXPECT_FALSE(segment_clear(world, eye, Point{X + 40.5, Y + 0.5, GROUND + 3.5}));
    // The top cell is seen from above; the one under it is not, whatever the eyes.
    EXPECT_TRUE(cell_visible(world, {eye}, CellIndex{X + 10, Y, GROUND}));
    // One eye at standing height, one high above and one just half a block over the ground. The
    // cell asked about is buried, so whichever way a line comes in, it meets other ground first.
    const std::vector<Point> eyes{
        eye, {X + 20.5, Y - 9.5, 10.0}, {X - 60.5, Y + 0.5, GROUND - 0.5}};
    EXPECT_FALSE(cell_visible(world, eyes, CellIndex{X + 10, Y, GROUND + 1}));
    // At a grazing angle the ground in front hides the top of a far cell.
    EXPECT_TRUE(cell_visible(world, {eye}, CellIndex{X + 20, Y, GROUND}));
    // The highest sample points lie 0.1 below the surface, so a line from 2.25 above it goes
    // underground after 2.25 / 2.35 = 0.957 of its way. Towards the far edge of cell X + 20 that
    // happens at about X + 20.03, already inside the target; for X + 60 it is near X + 58.3, two
    // cells short.
    EXPECT_FALSE(cell_visible(world, {eye}, CellIndex{X + 60, Y, GROUND}));
}

}  // namespace
}  // namespace kelvarn::combat
