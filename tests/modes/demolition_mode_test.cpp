/*
 * Checks the demolition rules by calling the mode directly on a server inside the test, with no
 * network client. start() installs a mode that records its announcements, and run_awaitable then
 * drives each hook or tick to its end, so time moves only where a test ticks or sets a time field.
 * Terrain changes reach the mode through world().set_block, while credit for digging and building
 * comes through the block hooks, which the tests call themselves. Several tests also fill the
 * mode's cell sets or phase by hand to reach an exact ratio or state.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mode_fixture.h"
#include "modes/demolition_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

class DemolitionOnFlatGround : public FlatServerTest {
  protected:
    DemolitionOnFlatGround() : FlatServerTest(FlatMap::own) {}
    // The mode holds on to the server, so it is destroyed here, before the base class takes the
    // server down.
    ~DemolitionOnFlatGround() override { server.mode.reset(); }

    // The setting must be in the config before the mode is constructed, as the constructor reads
    // it. Moving the pointer leaves the object where it is, so the returned reference stays valid
    // until the next start() replaces the mode.
    Announcing<DemolitionMode>& start(double build_seconds) {
        server.config.mode_settings["dem"] = ConfigTable{{"build_state_length", build_seconds}};
        auto mode = std::make_unique<Announcing<DemolitionMode>>(server);
        auto& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        return ref;
    }
    // Runs one tick without advancing loop_count.
    void tick() { run_awaitable(io, server.mode->on_tick(server.loop_count)); }

    // The first `count` objective cells of `team`.
    static std::vector<CellTriple> cells_of(DemolitionMode& mode, int team, std::size_t count) {
        // Gives fewer cells if the team has fewer. Two calls on an unchanged set return the same
        // cells in the same order, which the duplicate check below uses.
        std::vector<CellTriple> out;
        for (const auto& cell : mode.objective_cells.at(team)) {
            if (out.size() == count) break;
            out.push_back(cell);
        }
        return out;
    }
    static bool announced(const Announcing<DemolitionMode>& mode, const std::string& id) {
        for (const auto& a : mode.announced)
            if (a.string_id == id) return true;
        return false;
    }
};

TEST(DemolitionSettings, TheRegistryBuildsItUnderBothNamesAndABadBuildLengthNamesItsKey) {
    // The last name shows that the lookup ignores case and surrounding spaces.
    for (const char* name : {"dem", "demolition", " Demolition "}) {
        const auto* cls = modes::get_mode_class(name);
        ASSERT_NE(cls, nullptr) << name;
        EXPECT_EQ(cls->name, "DemolitionMode");
        EXPECT_NE(cls->create, nullptr);
    }
    // Never run; it only supplies the executor the servers are built with.
    asio::io_context io;
    ServerConfig config;
    {
        // Scoped, so this server is gone before the config is changed for the second one. The mode
        // is only constructed, not started, hence the phase "waiting".
        KelvarnServer server(io.get_executor(), config);
        const DemolitionMode mode(server);
        EXPECT_DOUBLE_EQ(mode.build_state_length, 30.0);
        EXPECT_DOUBLE_EQ(mode.time_limit, 900.0);
        EXPECT_EQ(mode.score_limit, 1);
        EXPECT_EQ(mode.phase, "waiting");
    }
    config.mode_settings["dem"] = ConfigTable{{"build_state_length", "soon"}};
    KelvarnServer server(io.get_executor(), config);
    // A try block rather than EXPECT_THROW, because the text of the error has to be looked at: it
    // must name the setting.
    try {
        const DemolitionMode mode(server);
        ADD_FAILURE() << "a build length that is no number was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("build_state_length"), std::string::npos);
    }
}

TEST_F(DemolitionOnFlatGround, WithoutABuildPhaseTheRoundOpensActiveOnTheFallbackSurface) {
    auto& mode = start(0.0);
    EXPECT_EQ(mode.phase, "active");
    // This map authors no base, so the mode falls back to a patch of surface around the point it
    // picks.
    EXPECT_FALSE(mode._authored_base.at(TEAM1));
    // A 5 x 5 patch of surface cells per base.
    for (const int team : {TEAM1, TEAM2}) {
        ASSERT_EQ(mode.objective_cells.at(team).size(), 25u);
        for (const auto& cell : mode.objective_cells.at(team))
            EXPECT_EQ(cell[2], world::FLAT_MAP_GROUND_Z);
    }
    tick();
    // The announcement belongs to the end of a build phase, and here there was none.
    EXPECT_FALSE(announced(mode, "DEMOLITION_START"));
    // Counted from start_time against the default limit of 900: after 100 seconds, 800 are left.
    EXPECT_EQ(mode.countdown_seconds_remaining(mode.start_time + 100.0), 800.0);
}

TEST_F(DemolitionOnFlatGround, TheBuildPhaseFreezesNothingUntilItEndsAndTheClockShowsIt) {
    auto& mode = start(30.0);
    EXPECT_EQ(mode.phase, "building");
    // Cells are recorded when the build ends, so whatever stands at that moment becomes the
    // objective.
    EXPECT_TRUE(mode.objective_cells.at(TEAM1).empty());
    // During the build the clock shows the rest of the build, not of the round. The tolerance
    // covers the time the test itself takes.
    EXPECT_NEAR(*mode.countdown_seconds_remaining(wall_clock_seconds()), 30.0, 1.0);
    // Cells changed while building count for nothing.
    world().set_block(0, 0, world::FLAT_MAP_GROUND_Z, false);
    // Ends the build without waiting; the phase changes only in the tick that follows.
    mode.build_end_time = wall_clock_seconds() - 0.1;
    tick();
    EXPECT_EQ(mode.phase, "active");
    EXPECT_TRUE(announced(mode, "DEMOLITION_START"));
    EXPECT_EQ(mode.objective_cells.at(TEAM2).size(), 25u);
    EXPECT_TRUE(mode.destroyed_cells.at(TEAM2).empty());
}

TEST_F(DemolitionOnFlatGround, TheTerrainFeedTracksDestroyedAndRebuiltObjectiveCells) {
    auto& mode = start(0.0);
    // A copy, so it stays usable whatever happens to the set.
    const CellTriple cell = *mode.objective_cells.at(TEAM1).begin();
    // The change is counted at once, with no tick in between. Putting the block back takes the
    // cell off the destroyed set again.
    world().set_block(cell[0], cell[1], cell[2], false);
    EXPECT_EQ(mode.destroyed_cells.at(TEAM1).size(), 1u);
    world().set_block(cell[0], cell[1], cell[2], true, 0x808080u);
    EXPECT_TRUE(mode.destroyed_cells.at(TEAM1).empty());
    // The airstrike's own destruction also counts; nobody is credited for it.
    for (const auto& c : mode.objective_cells.at(TEAM2)) world().set_block(c[0], c[1], c[2], false);
    EXPECT_EQ(mode.destroyed_cells.at(TEAM2).size(), 25u);
    // The terrain feed only keeps the count; it is the tick that finds the base gone and plans the
    // strike five seconds ahead.
    tick();
    EXPECT_EQ(mode.phase, "airstrike");
    EXPECT_EQ(mode.destroyed_teams, std::vector<int>{TEAM2});
    EXPECT_NEAR(mode.strike_time - wall_clock_seconds(), 5.0, 1.0);
}

TEST_F(DemolitionOnFlatGround, DestructionPaysPerFiftyEnemyCellsAndKeepsTheRest) {
    auto& mode = start(0.0);
    const auto blue = add_player(1, TEAM1);
    blue->alive = blue->spawned = true;
    // The score is the running total after the step, not the pay of that step: 25 from before plus
    // 50 makes 75.
    struct Step {
        std::int64_t count;
        std::int64_t score;
        std::int64_t left;
    };
    // 49 pay nothing, the 50th pays 25; 120 at once pay 50 and keep 20 (with the 0 left over).
    for (const Step step : {Step{49, 0, 49}, Step{1, 25, 0}, Step{120, 75, 20}}) {
        // The last numbers are the cells needed for one payment and its points. What is left over
        // is kept by player id.
        mode._credit_blocks(blue, mode._destroy_progress, step.count, 50, 25,
                            retail::DEM_DESTROY_SCORE_REASON);
        EXPECT_EQ(blue->score, step.score) << step.count;
        EXPECT_EQ(mode._destroy_progress.at(1), step.left) << step.count;
    }
    // Only cells of the enemy's objective count; own cells dug out are remembered instead.
    blue->score = 0;
    mode._destroy_progress.clear();
    // Green's 25 cells are listed twice, so repeats count each time: 50 cells, one payment of 25
    // and nothing left over. Had the stray cell or Blue's own two counted, the remainder would not
    // be 0.
    auto positions = cells_of(mode, TEAM2, 25);
    for (const auto& cell : cells_of(mode, TEAM2, 25)) positions.push_back(cell);
    positions.push_back({1, 1, 1});
    const auto own = cells_of(mode, TEAM1, 2);
    positions.insert(positions.end(), own.begin(), own.end());
    run_awaitable(io, mode.on_blocks_destroyed(blue, positions, true));
    EXPECT_EQ(blue->score, 25);
    EXPECT_EQ(mode._destroy_progress.at(1), 0);
    // Digging in one's own base is remembered by team, so that rebuilding it can be refused pay
    // later.
    EXPECT_EQ(mode._self_damaged.at(TEAM1).size(), 2u);
    // The id leaves: its leftovers go with it.
    run_awaitable(io, mode.on_player_leave(blue));
    EXPECT_FALSE(mode._destroy_progress.contains(1));
}

TEST_F(DemolitionOnFlatGround, RebuildingWhatATeammateDugOutPaysNothingButAnEnemyHoleDoes) {
    auto& mode = start(0.0);
    const auto blue = add_player(1, TEAM1);
    blue->alive = blue->spawned = true;
    const auto green = add_player(2, TEAM2);
    const std::vector<CellTriple> cell = cells_of(mode, TEAM1, 1);
    // The hooks are called directly and the terrain stays as it is; only the mode's bookkeeping is
    // under test.
    run_awaitable(io, mode.on_blocks_destroyed(blue, cell, true));
    run_awaitable(io, mode.on_blocks_built(blue, cell));
    // One rebuild uses up the memory of the hole, and the repair is not counted.
    EXPECT_TRUE(mode._self_damaged.at(TEAM1).empty());
    EXPECT_FALSE(mode._repair_progress.contains(1));
    // The same cell, now opened by an enemy: with the earlier entry gone, Blue's repair counts as
    // one.
    run_awaitable(io, mode.on_blocks_destroyed(green, cell, true));
    run_awaitable(io, mode.on_blocks_built(blue, cell));
    EXPECT_EQ(mode._repair_progress.at(1), 1);
    // Fifty repairs pay 50.
    mode._credit_blocks(blue, mode._repair_progress, 49, 50, 50, retail::DEM_REPAIR_SCORE_REASON);
    EXPECT_EQ(blue->score, 50);
}

TEST_F(DemolitionOnFlatGround, TheRepairWarningFallsDueAtSeventyFivePercentAndRearmsAbove) {
    auto& mode = start(0.0);
    // With a hundred cells, each destroyed cell is exactly one percent.
    DemolitionMode::CellSet hundred;
    for (int i = 0; i < 100; ++i) hundred.insert({i, 0, 0});
    mode.objective_cells[TEAM1] = hundred;
    // Sets the number of destroyed cells afresh on each call rather than adding to it, so a
    // smaller number stands for repairs. Returns whether the warning is now due.
    const auto destroy = [&](int n) {
        mode.destroyed_cells[TEAM1].clear();
        for (int i = 0; i < n; ++i) mode.destroyed_cells[TEAM1].insert({i, 0, 0});
        mode._update_repair_warning(TEAM1);
        return mode._repair_warning_armed.at(TEAM1);
    };
    // The limit itself belongs to the warning: 24 destroyed leave 76 percent and it stays off, 25
    // leave 75 percent and it is on.
    EXPECT_FALSE(destroy(24));  // 76 % intact
    EXPECT_TRUE(destroy(25));   // 75 %
    EXPECT_TRUE(destroy(30));
    EXPECT_FALSE(destroy(20));  // repaired above 75 %
    EXPECT_TRUE(destroy(25));
}

TEST_F(DemolitionOnFlatGround, TheTimeOutGoesToTheLargerIntactShareAndIsDrawnWhileBuilding) {
    {
        // The block ends the life of this reference before the second start() destroys the mode
        // behind it.
        auto& mode = start(0.0);
        const auto blue_cells = cells_of(mode, TEAM1, 10);   // 40 % destroyed
        const auto green_cells = cells_of(mode, TEAM2, 15);  // 60 %
        // Filled by hand with 10 and 15 of 25 cells: Blue keeps 60 percent and Green 40, so Blue
        // wins.
        mode.destroyed_cells[TEAM1] = {blue_cells.begin(), blue_cells.end()};
        mode.destroyed_cells[TEAM2] = {green_cells.begin(), green_cells.end()};
        run_awaitable(io, mode._end_by_time());
        EXPECT_TRUE(mode.ended);
        EXPECT_EQ(mode.winner, TEAM1);
        EXPECT_TRUE(announced(mode, "TEAM_DEFEAT"));
        EXPECT_EQ(mode.end_message_id(mode.winner), retail::DEMOLITION_END_MESSAGE);
        // Ending the round begins an end sequence; it is cancelled before the next start()
        // replaces this mode.
        run_awaitable(io, mode.cancel_end_sequence());
    }
    auto& mode = start(30.0);
    // While building neither team has objective cells, so there are no shares to compare and the
    // result is a draw.
    run_awaitable(io, mode._end_by_time());
    EXPECT_TRUE(mode.ended);
    EXPECT_FALSE(mode.winner.has_value());
    EXPECT_TRUE(announced(mode, "GAME_DRAWN"));
    EXPECT_EQ(mode.end_message_id(std::nullopt), TEAM_SCORES_DRAW);
    run_awaitable(io, mode.cancel_end_sequence());
}

// A kill pays `defend` near the killer's own base, else `assault` near the victim's, in the active
// phase only; the generic kill score is measured with both players far from either base.
TEST_F(DemolitionOnFlatGround, KillEventsPayDefendBeforeAssaultNearTheBasesOnly) {
    auto& mode = start(0.0);
    const auto blue = add_player(1, TEAM1);
    const auto green = add_player(2, TEAM2);
    const auto mate = add_player(3, TEAM1);
    for (const auto& p : {blue, green, mate}) p->alive = p->spawned = true;
    const auto& blue_base = mode.base_zones.at(TEAM1).center;
    const auto& green_base = mode.base_zones.at(TEAM2).center;
    // Towards the map's middle, so every offset stays on the map.
    const auto near = [](const ZonePoint& centre, double distance) {
        const double step = centre[0] < 256.0 ? distance : -distance;
        return std::array<double, 3>{centre[0] + step, centre[1], centre[2]};
    };
    const std::array<double, 3> far{256.0, 500.0, blue_base[2]};
    // Makes sure the neutral spot is well outside both bases' reach, which the cases place between
    // 19.5 and 20.5.
    for (const auto& centre : {blue_base, green_base})
        ASSERT_GT(std::hypot(far[0] - centre[0], far[1] - centre[1], far[2] - centre[2]), 40.0);
    // The defaults describe an ordinary weapon kill of an enemy in the active phase, so a case
    // names only what differs.
    struct Case {
        const char* name;
        std::array<double, 3> killer_at, victim_at;
        std::int64_t paid;
        const char* phase = "active";
        bool teammate = false;
        int kill_type = retail::WEAPON_KILL;
    };
    // Defend depends on where the victim stands and assault on where the killer stands. When both
    // hold, only defend is paid: 100, not 150.
    const std::vector<Case> cases{
        {"defend", far, near(blue_base, 19.5), 100},
        {"too far to defend", far, near(blue_base, 20.5), 0},
        {"assault", near(green_base, 19.5), far, 50},
        {"too far to assault", near(green_base, 20.5), far, 0},
        {"defend comes first", near(green_base, 5.0), near(blue_base, 5.0), 100},
        {"the victim at his own base", far, near(green_base, 1.0), 0},
        {"the killer at his own base", near(blue_base, 1.0), far, 0},
        {"while building", far, near(blue_base, 1.0), 0, "building"},
        {"after the strike", near(green_base, 1.0), far, 0, "airstrike"},
        {"a teammate", far, near(blue_base, 1.0), 0, "active", true},
        {"a team change", far, near(blue_base, 1.0), 0, "active", false, retail::TEAM_CHANGE_KILL},
    };
    for (const Case& c : cases) {
        // Set directly and kept, since no tick runs during the cases.
        mode.phase = c.phase;
        const auto victim = c.teammate ? mate : green;
        const auto kill_from = [&](const std::array<double, 3>& killer_at,
                                   const std::array<double, 3>& victim_at) {
            // Cleared before each kill, so the returned score is that of this kill alone.
            blue->score = 0;
            blue->set_position(killer_at[0], killer_at[1], killer_at[2]);
            victim->set_position(victim_at[0], victim_at[1], victim_at[2]);
            run_awaitable(io, mode.on_player_kill(blue, victim, c.kill_type));
            return blue->score;
        };
        // Measured again for each case with the same victim, phase and kill type, so whatever the
        // kill itself scores cancels out and only the base bonus remains.
        const std::int64_t generic = kill_from(far, far);
        EXPECT_EQ(kill_from(c.killer_at, c.victim_at) - generic, c.paid) << c.name;
    }
}

}  // namespace
}  // namespace kelvarn::test
