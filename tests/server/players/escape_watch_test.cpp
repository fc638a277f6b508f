// The escape watch on a real server object and the flat map: what counts as out of place, the
// sealed-pocket fill on dug-out rooms, and the hold and clear timing of its checks (driven with
// chosen monotonic times). The markers clients see are in the integration test.

#include "server/players/escape_watch.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using escape_watch::Condition;
using Cell = std::array<int, 3>;

// Every ordered comparison with NaN is false, so a range check written as "below the minimum or at
// the maximum" would let this value through. The non-finite z case uses it to show that such a
// position still counts as out of bounds.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_VALUE = std::numeric_limits<double>::infinity();
// An eye standing on the flat map's ground (its top cell is FLAT_MAP_GROUND_Z).
using test::EYE_Z;

// A mode that names objective players and owns markers as a test says.
class WatchMode : public BaseMode {
  public:
    explicit WatchMode(KelvarnServer& server) : BaseMode(server) { started = true; }
    bool mode_marks_player(const Player& player) const override {
        return marked.contains(player.id);
    }
    bool escape_watch_objective_player(const Player& player) const override {
        return objective.contains(player.id);
    }
    // Both sets hold ids, not player objects. An id stays listed after its player has left, and a
    // later player under the same id inherits the entry.
    std::set<int> marked;
    std::set<int> objective;
};

// Cells made air in a test's own flat world, made solid again on the way out.
class DugCells {
  public:
    // Only a reference to the world is kept, so the world must outlive this object. Copying is
    // deleted because a second object with the same list would put the cells back a second time.
    explicit DugCells(world::WorldManager& world) : world_(world) {}
    DugCells(const DugCells&) = delete;
    DugCells& operator=(const DugCells&) = delete;
    ~DugCells() {
        // Goes through the list backwards, undoing the latest dig first, and gives each cell the
        // colour it had before it was dug.
        for (auto it = removed_.rbegin(); it != removed_.rend(); ++it)
            world_.set_block(it->first[0], it->first[1], it->first[2], true, it->second);
    }
    // Digs the inclusive box.
    void box(Cell from, Cell to) {
        for (int x = from[0]; x <= to[0]; ++x)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int z = from[2]; z <= to[2]; ++z) {
                    // A cell that is already air is not recorded. This lets boxes overlap without
                    // listing a cell twice, and air that was there before the first dig is not
                    // turned solid by the destructor.
                    if (!world_.get_solid(x, y, z)) continue;
                    // The colour has to be read before the block is cleared on the next line. The
                    // mask keeps the low 24 bits of it.
                    removed_.push_back({{x, y, z}, world_.get_color(x, y, z) & 0xFFFFFFu});
                    world_.set_block(x, y, z, false);
                }
    }

  private:
    world::WorldManager& world_;
    std::vector<std::pair<Cell, std::uint32_t>> removed_;
};

// Puts a WatchMode into the test server and drives the watch by hand. A test places players with
// standing() or place(), runs a pass with check() at a time it picks, then reads the outcome with
// flagged(). No real time passes, so hold times depend just on the numbers given to check().
class EscapeWatchTest : public test::FlatServerTest {
  protected:
    explicit EscapeWatchTest(test::FlatMap map = test::FlatMap::shared) : FlatServerTest(map) {
        auto mode = std::make_unique<WatchMode>(server);
        // The raw pointer is taken before ownership moves to the server, because the local
        // unique_ptr is null after the move.
        mode_ = mode.get();
        server.mode = std::move(mode);
    }

    WatchMode& mode() { return *mode_; }

    // A living, spawned player of TEAM1 at the eye position.
    PlayerPtr standing(int id, double x, double y, double z) {
        PlayerPtr player = add_player(id, retail::TEAM1);
        player->alive = true;
        player->spawned = true;
        place(*player, x, y, z);
        return player;
    }
    // Lets one test run several cases from a fresh start. Dropping the watch state as well removes
    // tracks and timing left by the previous case, so the next one can start again at the same
    // monotonic time. The mode and its id sets are left as they are.
    void clear_roster() {
        server.players.clear();
        for (auto& [id, team] : server.teams) team.players.clear();
        server._escape_watch.reset();
    }
    static void place(Player& player, double x, double y, double z) {
        player.x = x;
        player.y = y;
        player.z = z;
    }
    // One forced pass at monotonic `now`.
    void check(double now) { escape_watch::tick(server, mode_, now, true); }
    // Turns "no flag" into "-", so that expectations compare plain strings and a failure prints a
    // readable value.
    std::string flagged(const Player& player) {
        const auto condition = escape_watch::is_flagged(server, player);
        return condition ? std::string(*condition) : std::string("-");
    }

    test::LogCapture logs;

  private:
    // Not owning: server.mode holds the object. Once a test resets or replaces server.mode, this
    // pointer dangles, and neither mode() nor check() may be used after that.
    WatchMode* mode_ = nullptr;
};

// Tests that dig rooms get a flat map of their own.
class EscapeWatchRoomTest : public EscapeWatchTest {
  protected:
    EscapeWatchRoomTest() : EscapeWatchTest(test::FlatMap::own) {}
};

// classify() judges one position with no history, so hold times play no part here. A row with
// with_world false passes a null world, which shows that the bounds and floor conditions need no
// map while embedded does: the eye at z 100.5 gives embedded with the world and nothing without
// it.
TEST_F(EscapeWatchTest, ClassifiesByPositionInTheOrderOfTheConditions) {
    struct Case {
        std::string name;
        std::array<double, 3> position;
        bool crouch;
        bool with_world;
        std::optional<Condition> expected;
    };
    // Several rows come in pairs around a limit. Standing, z 238.74 passes and 238.76 is below the
    // floor; crouched, 238.76 still passes and 239.66 does not, since the feet are nearer to the
    // eye. The row at x 600 and z -5 meets both out_of_bounds and sky, and expects the first,
    // which fixes the order of the conditions.
    const std::vector<Case> cases = {
        {"x at the edge", {512.0, 100.0, EYE_Z}, false, false, Condition::out_of_bounds},
        {"x just inside", {511.99, 100.0, EYE_Z}, false, true, std::nullopt},
        {"negative y", {100.0, -0.01, EYE_Z}, false, false, Condition::out_of_bounds},
        {"non-finite z", {100.0, 100.0, NAN_VALUE}, false, false, Condition::out_of_bounds},
        {"infinite x", {INF_VALUE, 100.0, EYE_Z}, false, false, Condition::out_of_bounds},
        {"outside and above", {600.0, 100.0, -5.0}, false, false, Condition::out_of_bounds},
        {"standing, feet under the floor",
         {100.0, 100.0, 238.76},
         false,
         false,
         Condition::below_floor},
        {"standing, feet at the tolerance", {100.0, 100.0, 238.74}, false, false, std::nullopt},
        {"crouched at the same height", {100.0, 100.0, 238.76}, true, false, std::nullopt},
        {"crouched, feet under the floor",
         {100.0, 100.0, 239.66},
         true,
         false,
         Condition::below_floor},
        {"above the map", {100.0, 100.0, -0.5}, false, true, Condition::sky},
        {"at the top of the map", {100.0, 100.0, 0.0}, false, true, std::nullopt},
        {"on the ground", {100.5, 100.5, EYE_Z}, false, true, std::nullopt},
        {"eye in air, cell below solid", {100.5, 100.5, 61.5}, false, true, std::nullopt},
        {"inside the ground", {100.5, 100.5, 100.5}, false, true, Condition::embedded},
        {"inside the ground, no map asked", {100.5, 100.5, 100.5}, false, false, std::nullopt},
    };
    const PlayerPtr player = standing(0, 0.0, 0.0, 0.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(*player, c.position[0], c.position[1], c.position[2]);
        // One player serves all rows, so crouch is written each time; otherwise a crouched row
        // would carry over into the next one.
        player->input.crouch = c.crouch;
        EXPECT_EQ(escape_watch::classify(c.with_world ? &world() : nullptr, *player, true),
                  c.expected);
    }
}

// Checks the size limit and the way out separately. The first room has 5 x 5 x 8 = 200 cells and
// is sealed, the second has 10 x 10 x 3 = 300 and is too large to count as a pocket. The third is
// the first room again with a shaft, so the open sky alone makes the difference.
TEST_F(EscapeWatchRoomTest, OnlyASmallClosedPocketIsSealed) {
    struct Case {
        std::string name;
        Cell far_corner;  // of a room dug from (200, 200, 70)
        bool shaft;       // a column of air from the room up to open sky
        bool sealed;
    };
    const std::vector<Case> cases = {
        {"200 cells", {204, 204, 77}, false, true},
        {"300 cells", {209, 209, 72}, false, false},
        {"200 cells with a shaft", {204, 204, 77}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_roster();
        // Lives for one turn of the loop, so the room is solid again before the next is dug. The
        // rooms share a corner, and without this they would run into each other and change the
        // cell counts.
        DugCells dug(world());
        dug.box({200, 200, 70}, c.far_corner);
        // z grows downwards, so this column runs from the top ground cell down to 69, directly
        // above the room's upper layer at 70.
        if (c.shaft) dug.box({202, 202, world::FLAT_MAP_GROUND_Z}, {202, 202, 69});
        // This eye is in cell (201, 201, 70), inside each of the rooms but one column away from
        // the shaft at (202, 202). The fill therefore has to spread sideways before it finds the
        // way up.
        const std::array<double, 3> eye{201.5, 201.5, 70.5};
        EXPECT_EQ(escape_watch::pocket_sealed(world(), eye), c.sealed);
        // Only an objective player can be entombed.
        const PlayerPtr carrier = standing(0, eye[0], eye[1], eye[2]);
        EXPECT_EQ(escape_watch::classify(&world(), *carrier, true),
                  c.sealed ? std::optional(Condition::entombed) : std::nullopt);
        EXPECT_EQ(escape_watch::classify(&world(), *carrier, false), std::nullopt);
    }
    // A start without any air counts as sealed.
    EXPECT_TRUE(escape_watch::pocket_sealed(world(), {100.5, 100.5, 100.5}));
    // Open ground is never a pocket.
    EXPECT_FALSE(escape_watch::pocket_sealed(world(), {100.5, 100.5, EYE_Z}));
}

// Runs a check each second from 1000.0 and notes the first one after which the player is flagged.
// For the player above the map, the check at 1000 sees the condition first and the one at 1005
// flags it, giving 5.0. A case with nullopt must stay unflagged through all eleven checks, up to
// 1010.
TEST_F(EscapeWatchRoomTest, EachConditionIsRevealedOnceItHasLastedItsHoldTime) {
    DugCells dug(world());
    dug.box({300, 300, 70}, {304, 304, 77});
    struct Case {
        std::string name;
        std::array<double, 3> position;
        bool objective;
        std::optional<double> revealed_after;  // seconds after the first check that saw it
    };
    const std::vector<Case> cases = {
        {"outside the map", {512.0, 100.0, EYE_Z}, false, 0.0},
        {"under the floor", {100.0, 100.0, 239.0}, false, 0.0},
        {"above the map", {100.0, 100.0, -3.0}, false, 5.0},
        {"in the ground", {100.5, 100.5, 100.5}, false, 3.0},
        {"entombed objective player", {301.5, 301.5, 70.5}, true, 5.0},
        {"ordinary player in the same room", {301.5, 301.5, 70.5}, false, std::nullopt},
        {"on the ground", {100.5, 100.5, EYE_Z}, false, std::nullopt},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_roster();
        // Ids go up from case to case because clear_roster() does not empty the mode's objective
        // set. The entombed player has id 4 and stays listed there; the ordinary player in the
        // same room gets id 5 and so is not taken for an objective player.
        const PlayerPtr player = standing(id++, c.position[0], c.position[1], c.position[2]);
        if (c.objective) mode().objective.insert(player->id);
        std::optional<double> revealed;
        for (double t = 0.0; t <= 10.0 && !revealed; t += 1.0) {
            check(1000.0 + t);
            if (escape_watch::is_flagged(server, *player)) revealed = t;
        }
        EXPECT_EQ(revealed, c.revealed_after);
    }
}

// The hold for sky is five seconds without a break. The checks from 100 to 104 cover four, and the
// clean one at 105 ends that run. Counting starts over at 106, so 110 is again four seconds and
// 111 is the fifth. Had the first run still counted, the flag would already be up at 106.
TEST_F(EscapeWatchTest, AnInterruptedFlightAboveTheMapStartsItsHoldAgain) {
    const PlayerPtr flyer = standing(0, 100.5, 100.5, -3.0);
    for (double t = 100.0; t <= 104.0; t += 1.0) check(t);  // four seconds up there
    place(*flyer, 100.5, 100.5, EYE_Z);
    check(105.0);
    EXPECT_EQ(flagged(*flyer), "-");
    place(*flyer, 100.5, 100.5, -3.0);
    for (double t = 106.0; t <= 110.0; t += 1.0) check(t);
    EXPECT_EQ(flagged(*flyer), "-");
    check(111.0);
    EXPECT_EQ(flagged(*flyer), "sky");
}

// Clearing takes two clean checks in a row, here 102 and 103. In between the flag keeps the last
// condition seen, below_floor. The change of condition at 101 is not a new reveal: the log has one
// revealing line with the first condition, and the closing line names the last.
TEST_F(EscapeWatchTest, ARevealedPlayerIsClearedAtTheSecondCleanCheck) {
    const PlayerPtr player = standing(0, 520.0, 100.0, EYE_Z);
    player->name = "Wanderer";
    check(100.0);
    EXPECT_EQ(flagged(*player), "out_of_bounds");
    // Flagged while out of place, the condition follows what the player is in now.
    place(*player, 100.0, 100.0, 239.5);
    check(101.0);
    EXPECT_EQ(flagged(*player), "below_floor");
    place(*player, 100.5, 100.5, EYE_Z);
    check(102.0);
    EXPECT_EQ(flagged(*player), "below_floor") << "one clean check keeps the flag";
    check(103.0);
    EXPECT_EQ(flagged(*player), "-");
    EXPECT_EQ(logs.count("escape watch: revealing Wanderer (out_of_bounds)"), 1u);
    EXPECT_EQ(logs.count("escape watch: Wanderer no longer below_floor"), 1u);
}

// These calls leave out the force argument, so the interval decides. The pass at 100.0 starts the
// two seconds: 101.9 is too early, and 102.0, exactly one interval later, runs.
TEST_F(EscapeWatchTest, PassesAreThrottledToTheConfiguredInterval) {
    server.config.escape_watch_interval = 2.0;
    const PlayerPtr player = standing(0, 100.5, 100.5, EYE_Z);
    escape_watch::tick(server, nullptr, 100.0);
    place(*player, 520.0, 100.0, EYE_Z);
    escape_watch::tick(server, nullptr, 101.9);
    EXPECT_EQ(flagged(*player), "-") << "between checks the call returns at once";
    escape_watch::tick(server, nullptr, 102.0);
    EXPECT_EQ(flagged(*player), "out_of_bounds");
}

TEST_F(EscapeWatchTest, OnlyLivingSpawnedPlayersOfAPlayingTeamAreWatched) {
    struct Case {
        std::string name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*change)(Player&);
    };
    const std::vector<Case> cases = {
        {"dead", [](Player& p) { p.alive = false; }},
        {"not spawned", [](Player& p) { p.spawned = false; }},
        {"spectator", [](Player& p) { p.team = retail::TEAM_SPECTATOR; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_roster();
        const PlayerPtr player = standing(0, 520.0, 100.0, EYE_Z);
        check(100.0);
        // An assertion, since the rest of the case means nothing unless the player was flagged to
        // begin with.
        ASSERT_EQ(flagged(*player), "out_of_bounds");
        c.change(*player);
        check(101.0);
        // One check is enough here, unlike the two clean checks a watched player needs, because
        // the player is no longer watched at all.
        EXPECT_EQ(flagged(*player), "-") << "the track goes with the watch";
        EXPECT_TRUE(server._escape_watch->tracks.empty());
    }
}

TEST_F(EscapeWatchTest, TheFlagBelongsToThePlayerObjectAndToTheModeInstance) {
    const PlayerPtr first = standing(0, 520.0, 100.0, EYE_Z);
    check(100.0);
    ASSERT_EQ(flagged(*first), "out_of_bounds");

    // A new player under the same id is not the flagged one.
    server.players.remove(0);
    // The local pointer to the first player keeps that object alive, so there are now two distinct
    // objects with id 0. The new one must read as unflagged even before another pass has run.
    const PlayerPtr reused = standing(0, 100.5, 100.5, EYE_Z);
    EXPECT_EQ(flagged(*reused), "-");
    check(101.0);
    EXPECT_EQ(flagged(*first), "-");

    // A new mode instance starts from nothing.
    place(*reused, 520.0, 100.0, EYE_Z);
    check(102.0);
    ASSERT_EQ(flagged(*reused), "out_of_bounds");
    auto next = std::make_unique<WatchMode>(server);
    // The new mode is handed to the pass directly and is not installed in the server, so the watch
    // has to notice the change by the mode's instance key.
    escape_watch::tick(server, next.get(), 103.0, true);
    EXPECT_EQ(server._escape_watch->mode_key, next->instance_key);
    EXPECT_EQ(flagged(*reused), "out_of_bounds") << "seen again at once under the new mode";
    // One line each from the passes at 100, 102 and 103. The third shows that the mode change
    // really dropped the flag, as a flag that was kept would not be announced again.
    EXPECT_EQ(logs.count("escape watch: revealing p0 (out_of_bounds)"), 3u);
}

// The watch holds its own references to the players it tracks, so they outlive the roster. They
// are let go in batches of RETIRED_RELEASES_PER_TICK instead of all in one tick, and the test
// counts the survivors after each tick.
TEST_F(EscapeWatchTest, DepartedPlayersAreFreedAFewPerTick) {
    // The roster of a finished game: every player watched, then gone with its mode.
    constexpr int ROSTER = 20;
    // Weak pointers see whether a player still exists without keeping it alive; a strong one here
    // would stop the count from ever reaching zero.
    std::vector<std::weak_ptr<Player>> departed;
    for (int id = 0; id < ROSTER; ++id) departed.push_back(standing(id, 100.5, 100.5, EYE_Z));
    check(100.0);
    ASSERT_EQ(server._escape_watch->tracks.size(), static_cast<std::size_t>(ROSTER));
    const auto alive = [&] {
        return std::count_if(departed.begin(), departed.end(),
                             [](const std::weak_ptr<Player>& p) { return !p.expired(); });
    };
    // Half leave the roster under the old mode, the rest go with the mode change.
    for (int id = 0; id < ROSTER / 2; ++id) server.players.remove(id);
    check(101.0);
    server.players.clear();
    // The team lists are emptied too, so that the watch is the one left holding the players when
    // the count is taken.
    for (auto& [id, team] : server.teams) team.players.clear();
    auto next = std::make_unique<WatchMode>(server);

    const auto per_tick = static_cast<long>(escape_watch::RETIRED_RELEASES_PER_TICK);
    long expected = ROSTER;  // the departed half waits for the next pass
    EXPECT_EQ(alive(), expected);
    double now = 102.0;
    while (expected > 0) {
        // These ticks are unforced, yet each must release a batch, including the first, which also
        // meets the new mode. If the batch size were 8, the survivors would go 20, 12, 4, 0; the
        // max above zero covers a last batch that is not full.
        escape_watch::tick(server, next.get(), now, false);
        now += 1.0 / 60.0;
        expected = std::max(0L, expected - per_tick);
        EXPECT_EQ(alive(), expected);
    }
    EXPECT_TRUE(server._escape_watch->retired.empty());
    EXPECT_TRUE(server._escape_watch->tracks.empty());
}

TEST_F(EscapeWatchTest, ForgetDropsOnlyThatPlayersTrack) {
    const PlayerPtr gone = standing(0, 520.0, 100.0, EYE_Z);
    const PlayerPtr stays = standing(1, 520.0, 200.0, EYE_Z);
    check(100.0);
    // The flag must be gone at once. No check follows, because this player is still on the roster
    // and still outside the map.
    escape_watch::forget(server, *gone);
    EXPECT_EQ(flagged(*gone), "-");
    EXPECT_EQ(flagged(*stays), "out_of_bounds");
}

// The server's setting and the mode's own switch are turned off one at a time with the other left
// on, so each is shown to be enough alone. The player is outside the map, a condition with no hold
// time, so a single active pass would have flagged them.
TEST_F(EscapeWatchTest, NothingIsWatchedWhenTheWatchOrTheModeSwitchesItOff) {
    const PlayerPtr player = standing(0, 520.0, 100.0, EYE_Z);
    server.config.escape_watch_enabled = false;
    check(100.0);
    EXPECT_EQ(flagged(*player), "-");
    server.config.escape_watch_enabled = true;
    mode().escape_watch_enabled = false;
    check(101.0);
    EXPECT_EQ(flagged(*player), "-");
    mode().escape_watch_enabled = true;
    server.mode.reset();
    // Calls tick() directly with a null mode, since check() would pass the pointer to the mode
    // just destroyed. With no mode in the server, the whole watch state is dropped, not just its
    // tracks.
    escape_watch::tick(server, nullptr, 102.0, true);
    EXPECT_EQ(server._escape_watch, nullptr);
}

}  // namespace
}  // namespace kelvarn
