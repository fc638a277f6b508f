/*
 * Drives ConstructionSafetyService inside a real server and checks which build footprints it
 * refuses, and with which text. Footprints pass through `reason` to rejection_reason, which
 * answers with a refusal or with an empty string when the cells are acceptable; the reserve calls
 * leave tokens behind that later checks collide with. Time is the fixture's `now`, read through a
 * lambda, so a test expires reservations by assigning to it. The flat world is borrowed, so the
 * fixture has to undo its metadata and block changes before handing it back.
 */
#include "server/world/construction_safety.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/map_metadata.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"

namespace kelvarn {
namespace {

using Cells = std::vector<ConstructionCell>;

// Refusal texts are compared by content, so they must match the service's wording exactly. One
// call reports one reason, so a case aimed at a later check must not trip an earlier one.
constexpr const char* EMPTY = "empty or oversized footprint";
constexpr const char* BODY = "player body overlap";
constexpr const char* PROTECTED = "spawn or objective zone";
constexpr const char* RESERVED = "reserved construction or friendly path";
constexpr const char* SEALING = "sole friendly exit";
constexpr const char* CAPACITY = "reservation capacity reached";

// A real server on the shared flat map (ground at z 62, open air above) with a service on a
// clock the test moves. Zones and cells a test adds are taken away again afterwards.
class ConstructionSafetyTest : public ::testing::Test {
  protected:
    ConstructionSafetyTest()
        : server(io.get_executor(), ServerConfig{}), safety(server, [this] { return now; }) {
        // The world has to be borrowed before its metadata can be saved. Blank metadata then keeps
        // the map's own zones from refusing cells that a test expects to be accepted.
        test::borrow_flat_world(server);
        saved_metadata = server.world_manager->map_metadata();
        server.world_manager->map_metadata() = world::MapMetadata{};
    }
    ~ConstructionSafetyTest() override {
        // Both undo steps go through server.world_manager, so they come before the world is
        // returned.
        for (const auto& cell : solid_)
            server.world_manager->set_block(cell[0], cell[1], cell[2], false);
        server.world_manager->map_metadata() = saved_metadata;
        test::return_flat_world(server);
    }

    PlayerPtr add(int id, int team, double x, double y, double z, bool alive = true) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, nullptr);
        player->spawn(x, y, z);
        player->set_position(x, y, z);
        // The flag is cleared after the spawn, so a dead player differs from a living one in
        // `alive` alone and still has a real position.
        if (!alive) player->alive = false;
        server.players.add(player);
        return player;
    }

    void solid(int x, int y, int z) {
        // A failed ASSERT in a helper leaves the helper, not the test: the cell is then not
        // recorded for removal, and the test body carries on, already marked as failed.
        ASSERT_TRUE(server.world_manager->set_block(x, y, z, true, 0x808080));
        solid_.push_back({x, y, z});
    }

    // Owner 10 is not the id of any player these tests add, so by default the builder has no body
    // on the map.
    std::string reason(const Cells& cells, int owner = 10, int team = retail::TEAM1) {
        return safety.rejection_reason(owner, team, cells);
    }

    // Declaration order matters here: the server takes its executor from `io`, and the clock
    // lambda handed to `safety` reads `now`, so both must be initialised first.
    asio::io_context io;
    KelvarnServer server;
    double now = 1000.0;
    ConstructionSafetyService safety;
    world::MapMetadata saved_metadata;
    std::vector<ConstructionCell> solid_;
};

TEST_F(ConstructionSafetyTest, FootprintOutsideTheBuildLayersOrOversizedIsEmpty) {
    struct Case {
        const char* name;
        Cells cells;
        bool accepted;
    };
    // Layers count downward from 0 at the top, and 1 to 238 can be built on. The "top layer 0"
    // case pairs a good cell with a bad one: a single bad cell voids the whole footprint instead
    // of being filtered out.
    const std::vector<Case> cases = {
        {"layer 1", {{5, 5, 1}}, true},
        {"layer 238", {{5, 5, 238}}, true},
        {"top layer 0", {{5, 5, 1}, {5, 5, 0}}, false},
        {"bottom layer 239", {{5, 5, 239}}, false},
        {"x past the map", {{512, 5, 20}}, false},
        {"negative y", {{5, -1, 20}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConstructionSafetyService::normalise(c.cells).empty(), !c.accepted) << c.name;
        EXPECT_EQ(reason(c.cells) == EMPTY, !c.accepted) << c.name;
    }

    Cells many;
    // Fills a 64 by 32 rectangle, from (0, 0) to (63, 31), which makes exactly 2048 distinct
    // cells, the largest footprint accepted.
    for (int i = 0; i < 2048; ++i) many.push_back({i % 64, i / 64, 20});
    many.push_back({0, 0, 20});  // a duplicate is not counted
    EXPECT_EQ(ConstructionSafetyService::normalise(many).size(), 2048u);
    EXPECT_EQ(reason(many), "");
    // This cell lies outside the rectangle, so it is the 2049th distinct one. The result is empty,
    // not cut down to 2048, and both reserve calls refuse it too.
    many.push_back({100, 100, 20});
    EXPECT_TRUE(ConstructionSafetyService::normalise(many).empty());
    EXPECT_EQ(safety.reserve_construction(10, retail::TEAM1, many).second, EMPTY);
    EXPECT_EQ(safety.reserve_path(10, retail::TEAM1, many), std::nullopt);
}

TEST_F(ConstructionSafetyTest, BodyCoversItsColumnsAndThreeLayers) {
    // At x 10.3 the body reaches over the edge into column 9 but not into 11, while at x 30.5 it
    // stays within column 30. With z 50.2 it fills layers 50, 51 and 52, since z grows downward
    // from the eye.
    add(1, retail::TEAM2, 10.3, 20.5, 50.2);
    add(2, retail::TEAM2, 30.5, 20.5, 50.0);
    struct Case {
        ConstructionCell cell;
        bool overlaps;
    };
    const std::vector<Case> cases = {
        {{9, 20, 50}, true},   {{10, 20, 50}, true},  {{11, 20, 50}, false}, {{10, 20, 51}, true},
        {{10, 20, 52}, true},  {{10, 20, 49}, false}, {{10, 20, 53}, false}, {{10, 19, 50}, false},
        {{29, 20, 50}, false}, {{30, 20, 50}, true},  {{31, 20, 50}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safety._overlaps_living_player({c.cell}), c.overlaps)
            << c.cell[0] << "," << c.cell[1] << "," << c.cell[2];
    }
    EXPECT_EQ(reason({{9, 20, 51}}), BODY);
}

TEST_F(ConstructionSafetyTest, OnlyLivingSpawnedBodiesCountAndAnUnreadableOneAlwaysDoes) {
    add(1, retail::TEAM1, 10.5, 10.5, 50.0, false);
    EXPECT_FALSE(safety._overlaps_living_player({{10, 10, 50}}));
    const PlayerPtr lost = add(2, retail::TEAM1, 100.5, 100.5, 50.0);
    // NaN compares false with everything, so a plain range test would miss this player. The
    // service reports an overlap instead, even for a cell 200 columns away.
    lost->x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(safety._overlaps_living_player({{300, 300, 20}}));
}

TEST_F(ConstructionSafetyTest, ReservationsConflictByOwnerKindAndTeam) {
    const Cells cells{{40, 40, 30}, {41, 40, 30}};
    const int owner = 10;
    const int mate = 11;
    const int enemy = 12;

    // No players exist in this test: reservations go by the owner and team numbers passed in.
    const auto own = safety.reserve_construction(owner, retail::TEAM1, cells);
    ASSERT_TRUE(own.first) << own.second;
    EXPECT_EQ(reason(cells, owner), "") << "the owner's own reservation never conflicts";
    EXPECT_EQ(reason({{41, 40, 30}}, enemy, retail::TEAM2), RESERVED)
        << "another owner's construction blocks whatever its team";
    EXPECT_EQ(reason({{41, 40, 30}}, mate, retail::TEAM1), RESERVED);
    safety.release(own.first);
    EXPECT_EQ(reason(cells, mate), "");

    // This path covers both cells and stays active to the end, so the refusals below come from the
    // teammate's path alone. That path shares one cell with the footprint, and one is enough.
    ASSERT_TRUE(safety.reserve_path(enemy, retail::TEAM2, cells));
    EXPECT_EQ(reason(cells, owner, retail::TEAM1), "") << "an enemy's path does not block";
    ASSERT_TRUE(safety.reserve_path(mate, retail::TEAM1, {{40, 40, 30}}));
    EXPECT_EQ(reason(cells, owner, retail::TEAM1), RESERVED) << "a teammate's path does";
    EXPECT_EQ(safety.reserve_construction(owner, retail::TEAM1, cells).second, RESERVED);
}

TEST_F(ConstructionSafetyTest, SpawnAndBaseZonesAreProtectedOneColumnBeyondTheirBounds) {
    world::MapZone spawn;
    spawn.kind = "spawn";
    spawn.team = retail::TEAM1;
    spawn.x = 100;
    spawn.y = 100;
    spawn.extents = {0, 10, 0, 10, -5, 5};  // columns 100..110
    // Copies keep the y and extents of `spawn`, so the base covers columns 300..310 in x. The
    // neutral zone even keeps kind "spawn" and a team; it goes unprotected because of the list it
    // is put in.
    world::MapZone base = spawn;
    base.kind = "base";
    base.team = retail::TEAM2;
    base.x = 300;
    world::MapZone neutral = spawn;
    neutral.x = 400;
    auto& metadata = server.world_manager->map_metadata();
    metadata.spawn_zones[retail::TEAM1] = {spawn};
    metadata.base_zones[retail::TEAM2] = {base};
    metadata.neutral_base_zones = {neutral};

    struct Case {
        ConstructionCell cell;
        const char* reason;
    };
    // Zone columns 100..110 widen to 99..111, so 99 and 111 are refused while 98 and 112 pass.
    // Layers 20 and 200 are both refused, so a zone protects its columns whatever the height.
    const std::vector<Case> cases = {
        {{105, 105, 200}, PROTECTED}, {{99, 105, 20}, PROTECTED}, {{98, 105, 20}, ""},
        {{111, 111, 20}, PROTECTED},  {{112, 105, 20}, ""},       {{105, 98, 20}, ""},
        {{299, 110, 20}, PROTECTED},  {{298, 110, 20}, ""},       {{405, 105, 20}, ""},
    };
    for (const auto& c : cases) {
        // Protection holds for either side's builder.
        EXPECT_EQ(reason({c.cell}, 10, retail::TEAM2), c.reason)
            << c.cell[0] << "," << c.cell[1] << "," << c.cell[2];
    }
    add(1, retail::TEAM1, 105.5, 105.5, 50.0);
    EXPECT_EQ(reason({{105, 105, 51}}), BODY) << "a body inside a zone is reported first";
}

TEST_F(ConstructionSafetyTest, ReservationExpiresAtItsTimeToLive) {
    const double t = now;
    ASSERT_TRUE(safety.reserve_construction(10, retail::TEAM1, {{60, 60, 30}}).first);
    // The default time to live is 1.5 s. Each time is set from a saved base, not by repeated
    // adding, so rounding does not build up near the exact expiry.
    now = t + 1.49;
    EXPECT_EQ(safety.active_count(), 1u);
    EXPECT_EQ(reason({{60, 60, 30}}, 11), RESERVED);
    now = t + 1.5;
    EXPECT_EQ(safety.active_count(), 0u) << "gone at exactly its expiry";
    EXPECT_EQ(reason({{60, 60, 30}}, 11), "");

    const double u = now;
    ASSERT_TRUE(safety.reserve_construction(10, retail::TEAM1, {{60, 60, 30}}, 0.0).first);
    now = u + 0.04;
    EXPECT_EQ(safety.active_count(), 1u) << "a time to live below 0.05 s is raised";
    now = u + 0.05;
    EXPECT_EQ(safety.active_count(), 0u);
    // A NaN expiry would never compare as reached, and the reservation would block its cells for
    // good; this one is gone after the 0.05 s minimum.
    ASSERT_TRUE(safety.reserve_path(10, retail::TEAM1, {{60, 60, 30}},
                                    std::numeric_limits<double>::quiet_NaN()));
    now = now + 0.05;
    EXPECT_EQ(safety.active_count(), 0u) << "an unusable time to live still expires";
}

TEST_F(ConstructionSafetyTest, CapacityRefusesUntilAReservationEnds) {
    std::optional<std::int64_t> first;
    for (int i = 0; i < 256; ++i) {
        // Owners and cells all differ, so no conflict can refuse one of these 256 and the limit is
        // the sole thing under test.
        const auto made = safety.reserve_construction(i, retail::TEAM1, {{i, 200, 30}}, 2.0);
        ASSERT_TRUE(made.first) << i << ": " << made.second;
        if (i == 0) first = made.first;
        if (i == 0) now += 1.0;  // the first expires a second before the others
    }
    EXPECT_EQ(safety.reserve_construction(300, retail::TEAM1, {{5, 300, 30}}).second, CAPACITY);
    EXPECT_EQ(safety.reserve_path(300, retail::TEAM1, {{5, 300, 30}}), std::nullopt);
    // The first reservation was made at 1000 and ends at 1002, the others at 1003. Now it is 1002,
    // so exactly one slot has opened.
    now += 1.0;
    const auto next = safety.reserve_construction(300, retail::TEAM1, {{5, 300, 30}});
    ASSERT_TRUE(next.first) << next.second;
    EXPECT_GT(*next.first, *first) << "tokens are never reused";
    safety.clear();
    EXPECT_EQ(safety.active_count(), 0u);
    EXPECT_EQ(*safety.reserve_path(1, retail::TEAM1, {{5, 5, 5}}), *next.first + 1)
        << "clear keeps the token counter";
}

TEST_F(ConstructionSafetyTest, OneOwnerHoldsOnePathAtATime) {
    const auto first = safety.reserve_path(10, retail::TEAM1, {{70, 70, 30}});
    const auto second = safety.reserve_path(10, retail::TEAM1, {{71, 70, 30}});
    // The second path replaces the first one of the same owner, which frees cell (70, 70, 30) for
    // others at once.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(safety.active_count(), 1u);
    EXPECT_EQ(reason({{70, 70, 30}}, 11), "");
    EXPECT_EQ(reason({{71, 70, 30}}, 11), RESERVED);

    // An empty footprint still gives the previous corridor up.
    EXPECT_EQ(safety.reserve_path(10, retail::TEAM1, {}), std::nullopt);
    EXPECT_EQ(safety.active_count(), 0u);

    // Releasing nothing, a token that has already ended or one that was not issued must do
    // nothing, so callers need not track whether a reservation is still alive.
    safety.release(std::nullopt);
    safety.release(*second);
    safety.release(12345);
    const auto third = safety.reserve_path(10, retail::TEAM1, {{72, 70, 30}});
    ASSERT_TRUE(third);
    safety.release(third);
    EXPECT_EQ(safety.active_count(), 0u);
}

TEST_F(ConstructionSafetyTest, WallingATeammateInOnItsLastSideIsRefused) {
    // A pocket at body layer 50 (eye at z 50.0) open only to +y.
    const int cx = 150, cy = 150, layer = 50;
    // Each wall takes one layer, 50 or 51. Blocking either of them closes a side, because leaving
    // needs both free.
    solid(cx + 1, cy, layer);
    solid(cx - 1, cy, layer);
    solid(cx, cy - 1, layer + 1);  // the layer below the eye blocks a side as well
    add(1, retail::TEAM1, cx + 0.5, cy + 0.5, layer + 0.0);

    EXPECT_EQ(reason({{cx, cy + 1, layer}}), SEALING);
    EXPECT_EQ(reason({{cx, cy + 1, layer + 1}}), SEALING);
    // Layer 52 is at the feet: 50 and 51 stay open above it, and the teammate can still get out.
    EXPECT_EQ(reason({{cx, cy + 1, layer + 2}}), "") << "a block at the feet leaves the gap";
    EXPECT_EQ(reason({{cx, cy + 1, layer}}, 10, retail::TEAM2), "") << "an enemy may be walled in";
    EXPECT_EQ(reason({{cx, cy + 1, layer}}, 1, retail::TEAM1), SEALING)
        << "the builder itself counts";
    EXPECT_EQ(reason({{cx + 5, cy + 5, layer}}), "") << "too far to matter";

    // Once the terrain closes the last side, the teammate has no exit left to lose: a block
    // under its feet (its way up a shaft) or beside the closed side is no seal.
    solid(cx, cy + 1, layer);
    // Layer 53 is just below the body's layers 50 to 52, so the body check does not refuse this
    // cell either.
    EXPECT_EQ(reason({{cx, cy, layer + 3}}, 1), "") << "the builder's own step up";
    EXPECT_EQ(reason({{cx, cy + 1, layer + 1}}), "");
    EXPECT_EQ(reason({{cx, cy + 2, layer}}), "");

    server.players.get(1)->alive = false;
    EXPECT_EQ(reason({{cx, cy + 1, layer}}), "");
}

TEST_F(ConstructionSafetyTest, WithoutAWorldEveryFootprintSeals) {
    // The world is put back before the assertion because the fixture's destructor dereferences
    // world_manager. No player was added, so the refusal comes from the missing world: exits that
    // cannot be checked count as sealed.
    auto world = std::move(server.world_manager);
    const std::string got = reason({{5, 5, 20}});
    server.world_manager = std::move(world);
    EXPECT_EQ(got, SEALING);
}

}  // namespace
}  // namespace kelvarn
