/*
 * Steps the capture-the-flag rules on a flat map by hand: a test builds a mode, puts players on
 * exact spots and runs one tick or calls one rule directly. The mode keeps position, home, holder
 * and drop time of the intels in maps keyed by the team that owns the intel, not by the team of
 * its carrier. Tests read these maps and also overwrite them, to create a situation or to age a
 * timer without waiting. Settings have to be in the server's config before the mode is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "modes/classic_ctf_mode.h"
#include "modes/ctf_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"
#include "server/players/class_selection.h"
#include "server/world/construction_safety.h"
#include "shared/packets/state_packets.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
// The first free cell above the ground, since z grows downward; a block built here rests on the
// surface.
constexpr int G_BUILD = world::FLAT_MAP_GROUND_Z - 1;

// Fixture for a mode without a running loop: nothing advances unless a test calls tick or a method
// of the mode. It uses the shared flat map by default, so tests that change blocks take the
// derived fixture with its own map.
class CTFOnFlatGround : public FlatServerTest {
  protected:
    explicit CTFOnFlatGround(FlatMap map = FlatMap::shared) : FlatServerTest(map) {}
    // The mode was built on a reference to the server, so it is dropped first and the entities
    // after it, while the server still stands. A derived destructor's body runs before the base
    // class's members are destroyed.
    ~CTFOnFlatGround() override {
        server.mode.reset();
        server.entity_registry.clear();
    }
    template <class M = CTFMode>
    M& start() {
        auto mode = std::make_unique<M>(server);
        M& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        return ref;
    }
    // Runs one mode tick to completion. It does not advance loop_count, so timers are brought
    // forward by editing the mode's stored times.
    void tick() { run_awaitable(io, server.mode->on_tick(server.loop_count)); }
    int entities_of(std::string_view kind) {
        int count = 0;
        for (const auto& entity : server.entity_registry.all()) count += entity->kind == kind;
        return count;
    }
    // Sets the alive and spawned flags directly instead of going through a spawn, so the player
    // can act at once, wherever the test puts him.
    PlayerPtr fighter(int id, int team) {
        auto player = add_player(id, team);
        player->alive = true;
        player->spawned = true;
        return player;
    }
    void stand_at(Player& player, const SpawnPosition& p) { player.set_position(p[0], p[1], p[2]); }
};

TEST_F(CTFOnFlatGround, ARoundPlacesHiddenBasesAndVisibleIntelsTwelveBlocksTowardTheEnemy) {
    CTFMode& mode = start();
    EXPECT_EQ(entities_of("base"), 2);
    EXPECT_EQ(entities_of("intel"), 2);
    for (const auto& entity : server.entity_registry.all()) {
        if (entity->kind == "base") {
            EXPECT_FALSE(entity->wire_visible);
        }
        if (entity->kind == "intel") {
            EXPECT_EQ(entity->type, retail::INTEL_PICKUP);
        }
    }
    for (const int team : {TEAM1, TEAM2}) {
        const auto& base = mode.base_positions.at(team);
        const auto& intel = mode.intel_positions.at(team);
        // The distance is measured in the horizontal plane alone. With a tolerance of 1.5,
        // anything from 10.5 to 13.5 blocks passes.
        EXPECT_NEAR(std::hypot(intel[0] - base[0], intel[1] - base[1]), 12.0, 1.5) << team;
        const auto& box = mode.base_bounds.at(team);
        EXPECT_EQ(box[1] - box[0], 10) << team;
    }
    // A second start replaces the entities instead of adding to them.
    run_awaitable(io, mode.on_mode_start());
    EXPECT_EQ(entities_of("intel"), 2);
    EXPECT_EQ(mode.score_limit, 5);
    EXPECT_EQ(mode.time_limit, 1800.0);
}

TEST_F(CTFOnFlatGround, TakingTheEnemyIntelHomeScoresACaptureAndTheLimitEndsTheRound) {
    server.config.mode_settings["ctf"] = ConfigTable{{"score_limit", std::int64_t{2}}};
    CTFMode& mode = start();
    const auto runner = fighter(0, TEAM1);
    for (int capture = 1; capture <= 2; ++capture) {
        // The position is read anew in each round: after the first capture the intel must be back
        // on the ground for the second claim to work.
        stand_at(*runner, mode.intel_positions.at(TEAM2));
        tick();
        ASSERT_EQ(mode.intel_holder.at(TEAM2), runner) << capture;
        EXPECT_EQ(runner->pickup_id, retail::INTEL_PICKUP);
        // A carried intel has no entity on the ground, so the count falls from two to one and is
        // two again after the capture.
        EXPECT_EQ(entities_of("intel"), 1);
        stand_at(*runner, mode.base_positions.at(TEAM1));
        tick();
        EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);
        EXPECT_EQ(runner->pickup_id, std::nullopt);
        EXPECT_EQ(server.teams.at(TEAM1).score, capture);
        EXPECT_EQ(runner->captures, capture);
        EXPECT_EQ(entities_of("intel"), 2);
    }
    // Two claims at 100 and two captures at 10.
    EXPECT_EQ(runner->score, 220);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
}

TEST_F(CTFOnFlatGround, ADroppedIntelWaitsOutTheCooldownAndReturnsAfterItsTime) {
    CTFMode& mode = start();
    const auto runner = fighter(0, TEAM1);
    stand_at(*runner, mode.intel_positions.at(TEAM2));
    tick();
    ASSERT_EQ(mode.intel_holder.at(TEAM2), runner);
    // A drop too far from the carrier is refused and he keeps the intel.
    const auto far = runner->position();
    // The returned true means that the mode has dealt with the request, not that the intel was
    // dropped: a refusal answers true as well, and the holder stays the same. The spot asked for
    // is 6 blocks from the carrier.
    EXPECT_EQ(
        run_awaitable(io, mode.handle_drop_pickup(runner, {far[0] + 6, far[1], far[2]}, {0, 0, 0})),
        std::optional<bool>(true));
    EXPECT_EQ(mode.intel_holder.at(TEAM2), runner);
    // So is one whose velocity is not finite, however near.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(run_awaitable(io, mode.handle_drop_pickup(runner, far, {0, bad, 0})),
                  std::optional<bool>(true));
        EXPECT_EQ(mode.intel_holder.at(TEAM2), runner) << bad;
        EXPECT_EQ(runner->pickup_id, retail::INTEL_PICKUP) << bad;
    }

    const auto home = mode.intel_home_positions.at(TEAM2);
    // Four blocks away from the intel's home, so that a drop where he dies can be told from a
    // return home.
    stand_at(*runner, {home[0] + 4.0, home[1], home[2]});
    runner->die(nullptr, retail::FALL_KILL);
    // No running server passes the death on here, so the mode's handler is called by hand after
    // die.
    run_awaitable(io, mode.on_player_death(runner, nullptr, retail::FALL_KILL));
    EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);
    // A drop time of 0 stands for an intel that is not lying dropped; a positive value is the
    // wall-clock second of the drop.
    EXPECT_GT(mode.intel_drop_time.at(TEAM2), 0.0);
    EXPECT_NE(mode.intel_positions.at(TEAM2), mode.intel_home_positions.at(TEAM2));

    // Within the cooldown nobody takes it, not even standing on it.
    const auto other = fighter(1, TEAM1);
    stand_at(*other, mode.intel_positions.at(TEAM2));
    tick();
    EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);

    // Moved far away first. Once the cooldown is over he would otherwise be standing on the intel
    // and could take it in the same tick that should return it.
    stand_at(*other, {10, 10, 50});
    // Backdates the drop by 61 seconds, which is past the default return time, so the next tick
    // sends the intel home.
    mode.intel_drop_time[TEAM2] = wall_clock_seconds() - 61.0;
    tick();
    EXPECT_EQ(mode.intel_positions.at(TEAM2), mode.intel_home_positions.at(TEAM2));
    EXPECT_EQ(mode.intel_drop_time.at(TEAM2), 0.0);
}

TEST_F(CTFOnFlatGround, ACarrierIsExposedAfterThirtySecondsAndPaidEveryFiveWithHisEscorts) {
    CTFMode& mode = start();
    const auto runner = fighter(0, TEAM1);
    const auto escort = fighter(1, TEAM1);
    stand_at(*runner, mode.intel_positions.at(TEAM2));
    tick();
    ASSERT_EQ(mode.intel_holder.at(TEAM2), runner);
    const auto spot = runner->position();
    // Three blocks from the carrier, near enough to be paid as an escort.
    stand_at(*escort, {spot[0] + 3, spot[1], spot[2]});
    tick();  // the first carrier tick starts the clock
    ASSERT_TRUE(mode._carry_started.at(TEAM2).has_value());
    EXPECT_FALSE(mode.mode_marks_player(*runner));
    // Taken after the pickup, so the 100 points for the claim stay out of the difference checked
    // below.
    const std::int64_t before = runner->score;
    mode._carry_started[TEAM2] = *mode._carry_started[TEAM2] - 30.0;
    // At one payment every 5 seconds, 12 seconds overdue would cover more than one. The carrier
    // still gets a single 50 and the escort a single 10, so missed payments are not made up.
    mode._carry_next[TEAM2] = wall_clock_seconds() - 12.0;  // a stalled loop pays once
    tick();
    EXPECT_TRUE(mode.mode_marks_player(*runner));
    EXPECT_EQ(runner->score - before, 50);
    EXPECT_EQ(escort->score, 10);
    EXPECT_TRUE(mode.escape_watch_objective_player(*runner));
}

TEST_F(CTFOnFlatGround, KillsAroundCarriersAndIntelsPayTheirEvents) {
    CTFMode& mode = start();
    const auto carrier = fighter(0, TEAM1);
    const auto guard = fighter(1, TEAM1);
    const auto hunter = fighter(2, TEAM2);
    stand_at(*carrier, mode.intel_positions.at(TEAM2));
    tick();
    ASSERT_EQ(mode.intel_holder.at(TEAM2), carrier);
    // The guard kills a hunter next to his carrier: a carrier defence.
    const auto spot = carrier->position();
    stand_at(*hunter, {spot[0] + 4, spot[1], spot[2]});
    stand_at(*guard, {spot[0] + 8, spot[1], spot[2]});
    // The victim comes first, then the killer. Calling the award directly leaves the hunter alive,
    // so he can be the killer in the next step.
    mode._award_kill_events(hunter, guard, retail::WEAPON_KILL);
    EXPECT_EQ(guard->score, 100);
    // The hunter kills the carrier: an intercept for the hunter, and the intel drops.
    run_awaitable(io, mode.on_player_death(carrier, hunter, retail::WEAPON_KILL));
    EXPECT_EQ(hunter->score, 50);
    EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);
    // A team kill pays no event.
    const std::int64_t guard_score = guard->score;
    // Carrier and guard are both on TEAM1, which is what makes this a team kill.
    mode._award_kill_events(carrier, guard, retail::WEAPON_KILL);
    EXPECT_EQ(guard->score, guard_score);
}

TEST_F(CTFOnFlatGround, ConstructionNearTheBasesAndIntelsIsProtected) {
    CTFMode& mode = start();
    ASSERT_NE(server.mode->objective_base_bounds(), nullptr);
    const auto& intel = mode.intel_positions.at(TEAM2);
    const std::vector<ConstructionCell> at_intel{
        {static_cast<int>(intel[0]), static_cast<int>(intel[1]), G_BUILD}};
    // The answer is the reason for a refusal, and an empty string means that building is allowed.
    // Both cells have the same height, so their place on the map decides.
    EXPECT_EQ(server.construction->rejection_reason(9, TEAM1, at_intel), "spawn or objective zone");
    const std::vector<ConstructionCell> afield{{256, 40, G_BUILD}};
    EXPECT_EQ(server.construction->rejection_reason(9, TEAM1, afield), "");
}

TEST(ClassicCTF, EveryClassButTheClassicLoadoutIsRefused) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    ClassicCTFMode mode(server);
    EXPECT_EQ(mode.mode_code, "cctf");
    EXPECT_EQ(mode.death_representation, "classic_corpse");
    EXPECT_TRUE(mode.shoot_with_intel);
    EXPECT_FALSE(mode.intel_auto_return);
    EXPECT_EQ(mode.score_limit, 5);
    EXPECT_EQ(mode.time_limit, 5400.0);

    const ClassSelection smg(retail::CLASS_SOLDIER, {retail::CLASSIC_SMG_TOOL});
    // A joiner with a wrong choice is not turned away: his selection is replaced by the classic
    // soldier with the rifle.
    const auto joined = mode.prepare_join_selection(TEAM1, smg);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->class_id(), retail::CLASS_CLASSIC_SOLDIER);
    EXPECT_TRUE(std::count(joined->loadout().begin(), joined->loadout().end(), retail::RIFLE_TOOL));
    EXPECT_FALSE(
        std::count(joined->loadout().begin(), joined->loadout().end(), retail::CLASSIC_SMG_TOOL));
    EXPECT_EQ(mode.prepare_join_selection(0, smg), smg);  // a spectator keeps his

    Player player(0, "p", TEAM1, retail::RIFLE_TOOL, nullptr);
    // After the join a selection is accepted or refused, not replaced. The team counts too: the
    // loadout accepted for TEAM1 is refused once the player's team is 0.
    EXPECT_EQ(mode.allows_class_selection(player, smg), false);
    EXPECT_EQ(mode.allows_class_selection(player, *joined), true);
    player.team = 0;
    EXPECT_EQ(mode.allows_class_selection(player, *joined), false);

    packets::InitialInfo info;
    // Both fields start with values that the mode has to work on: the minimap is on so that
    // switching it off shows, and one tool is already disabled. That tool must appear once in the
    // result, with the other two added after it.
    info.enable_minimap = 1;
    info.disabled_tools = {retail::CLASSIC_SMG_TOOL};
    mode.configure_initial_info(info);
    EXPECT_EQ(info.classic, 1);
    EXPECT_EQ(info.enable_minimap, 0);
    EXPECT_EQ(info.allow_shooting_holding_intel, 1);
    EXPECT_EQ(info.disabled_tools,
              (std::vector<int>{retail::CLASSIC_SMG_TOOL, retail::FLAREBLOCK_TOOL,
                                retail::CLASSIC_SHOTGUN_TOOL}));
    packets::StateData state;
    mode.configure_state_data(state);
    EXPECT_EQ(state.team1_classes, std::vector<int>{retail::CLASS_CLASSIC_SOLDIER});
    EXPECT_TRUE(state.team2_locked_class);
    EXPECT_EQ(mode.stock_maps()->size(), 7u);
}

// Three sources are ranked: the mode's default of 5 gives way to the named rule's 3, and the mode
// table's 7 beats the rule. The second config is a copy of the first, so rule and table are both
// present when 7 wins.
TEST(ClassicCTF, ANamedScoreRuleOrATableLimitWins) {
    asio::io_context io;
    ServerConfig named;
    named.game_rules.apply({{"RULE_CTF_SCORE_TARGET", std::int64_t{3}}});
    KelvarnServer first(io.get_executor(), named);
    EXPECT_EQ(ClassicCTFMode(first).score_limit, 3);
    ServerConfig table = named;
    table.mode_settings["cctf"] = ConfigTable{{"score_limit", std::int64_t{7}}};
    KelvarnServer second(io.get_executor(), table);
    EXPECT_EQ(ClassicCTFMode(second).score_limit, 7);
}

TEST(CTFRegistry, BothCodesBuildTheirModes) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    for (const char* name : {"ctf", "cctf", "classic_ctf"}) {
        const auto* cls = modes::get_mode_class(name);
        ASSERT_NE(cls, nullptr);
        ASSERT_NE(cls->create, nullptr) << name;
        const auto mode = cls->create(server);
        // The mode reports its canonical code, which may differ from the name it was asked for by,
        // as with an alias.
        EXPECT_EQ(mode->mode_code, *modes::canonical_mode_code(name));
    }
}

// A map of its own, for tests that dig or build.
class CTFOnOwnGround : public CTFOnFlatGround {
  protected:
    CTFOnOwnGround() : CTFOnFlatGround(FlatMap::own) {}
    // Turns the cells from from_z down to to_z into air, both ends included. As z grows downward,
    // from_z is the upper end; if it is greater than to_z, nothing changes.
    void clear_column(int x, int y, int from_z, int to_z) {
        for (int z = from_z; z <= to_z; ++z) world().set_block(x, y, z, false);
    }
};

constexpr int G = world::FLAT_MAP_GROUND_Z;

// In the base's column box a carrier counts within 6 blocks of the base's height, and below
// that down to the pit depth only while nothing solid lies above him.
TEST_F(CTFOnOwnGround, ThePitRuleCountsAnOpenPitButNoTunnelNorDeeper) {
    CTFMode& mode = start();
    const auto carrier = fighter(0, TEAM1);
    const auto base = mode.base_positions.at(TEAM1);
    const int x = static_cast<int>(base[0]), y = static_cast<int>(base[1]);
    struct Case {
        const char* name;
        double dx, dz;                               // from the base anchor
        std::optional<std::pair<int, int>> cleared;  // cells of the column made air
        bool inside;
    };
    // The cells at the carrier's height 20 and 25 blocks below the anchor. Clearing stops one cell
    // above them, so he has air over him and ground beneath.
    const int under20 = static_cast<int>(base[2] + 20.0);
    const int under25 = static_cast<int>(base[2] + 25.0);
    // The box is 10 wide, so 7 blocks from its centre is outside. The tunnel clears just three
    // cells and keeps its roof, while the pits are open from the surface down. An open pit counts
    // at 20 below but not at 25, where it is too deep.
    const std::vector<Case> cases{
        {"at the base", 0.0, 0.0, {}, true},
        {"6 above", 0.0, -6.0, {}, true},
        {"7 above", 0.0, -7.0, {}, false},
        {"past the box's edge", 7.0, 0.0, {}, false},
        {"20 below in a covered tunnel", 0.0, 20.0, std::pair{under20 - 3, under20 - 1}, false},
        {"20 below in an open pit", 0.0, 20.0, std::pair{G, under20 - 1}, true},
        {"25 below in an open pit", 0.0, 25.0, std::pair{G, under25 - 1}, false},
    };
    // The order of the cases matters because the digging adds up in one column. The tunnel has to
    // come before the pits, since its roof is gone once the column has been opened from the
    // surface.
    for (const Case& c : cases) {
        if (c.cleared) clear_column(x, y, c.cleared->first, c.cleared->second);
        stand_at(*carrier, {base[0] + c.dx, base[1], base[2] + c.dz});
        EXPECT_EQ(mode._is_at_base(*carrier, TEAM1), c.inside) << c.name;
    }
}

// Touch return, the own-intel-at-home rule and a locked score, each from a fresh round.
TEST_F(CTFOnFlatGround, TouchReturnOwnBaseRuleAndLockedScoreDecideTheTick) {
    // Names the rule a case is about. The setting applies to that rule alone, and the other switch
    // is written as false, so one case cannot be decided by two rules.
    enum class Check { touch, own_base, locked };
    struct Case {
        const char* name;
        Check check;
        bool setting;
        double distance;  // of the toucher from his dropped intel
    };
    const std::vector<Case> cases{
        {"touch on, within reach: returned", Check::touch, true, 2.0},
        {"touch on, out of reach: stays", Check::touch, true, 4.0},
        {"touch off: stays", Check::touch, false, 2.0},
        {"own intel dropped: no capture until it is home", Check::own_base, true, 0.0},
        {"own intel dropped, rule off: captures", Check::own_base, false, 0.0},
        {"locked score: a capture without a point", Check::locked, false, 0.0},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.config.mode_settings["ctf"] =
            ConfigTable{{"score_limit", std::int64_t{1}},
                        {"intel_return_on_touch", c.check == Check::touch && c.setting},
                        {"intel_in_own_base_to_score", c.check == Check::own_base && c.setting}};
        // The locked case sets this flag on the server's team, which outlives the mode, so it is
        // cleared before each round.
        for (const int team : {TEAM1, TEAM2}) server.teams.at(team).locked_score = false;
        CTFMode& mode = start();
        const auto player = fighter(id++, TEAM1);
        // TEAM1's own intel lies dropped away from its home.
        const auto home = mode.intel_home_positions.at(TEAM1);
        const SpawnPosition lying{home[0] + 40.0, home[1], home[2]};
        mode.intel_positions[TEAM1] = lying;
        // Ten seconds is too short for the timed return, so an intel that goes home in the touch
        // cases was returned by the touch.
        mode.intel_drop_time[TEAM1] = wall_clock_seconds() - 10.0;
        if (c.check == Check::touch) {
            stand_at(*player, {lying[0] + c.distance, lying[1], lying[2]});
            const std::int64_t before = player->score;
            tick();
            const bool returned = mode.intel_positions.at(TEAM1) == home;
            // The reach lies between the two distances tried: 2 blocks returns the intel and 4
            // does not. A return pays the toucher 1 point and sets the drop time back to 0.
            EXPECT_EQ(returned, c.setting && c.distance < 3.0);
            EXPECT_EQ(player->score - before, returned ? 1 : 0);
            EXPECT_EQ(mode.intel_drop_time.at(TEAM1) == 0.0, returned);
        } else {
            // Puts TEAM1's own intel back home, so that the lock is the one thing that can
            // withhold the point.
            if (c.check == Check::locked) {
                mode.intel_positions[TEAM1] = home;
                mode.intel_drop_time[TEAM1] = 0.0;
                server.teams.at(TEAM1).locked_score = true;
            }
            stand_at(*player, mode.intel_positions.at(TEAM2));
            tick();
            ASSERT_EQ(mode.intel_holder.at(TEAM2), player);
            stand_at(*player, mode.base_positions.at(TEAM1));
            tick();
            const bool waits = c.check == Check::own_base && c.setting;
            EXPECT_EQ(mode.intel_holder.at(TEAM2) == player, waits);
            // With the rule on, the runner stands in his base and still holds the enemy intel.
            // Once his own intel is home, the next tick makes the capture without his moving.
            if (waits) {
                mode._return_intel(TEAM1, nullptr);
                tick();
                EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);
            }
            // The player's capture counts even when the team's score is locked. The team then
            // stays at 0, does not reach the limit of 1, and the round goes on.
            EXPECT_EQ(player->captures, 1);
            EXPECT_EQ(server.teams.at(TEAM1).score, c.check == Check::locked ? 0 : 1);
            EXPECT_EQ(mode.ended, c.check != Check::locked);
        }
        // Clears the round for the next case: the mode goes first, then the player leaves both the
        // server's list and his team. Resetting the teams matters because a leftover point would
        // already meet the score limit of 1.
        server.mode.reset();
        server.players.remove(player->id);
        server.teams.at(TEAM1).remove_player(player.get());
        for (const int team : {TEAM1, TEAM2}) server.teams.at(team).reset();
    }
}

// The ground-intel guard: a buried intel is recovered at the first check once the grace period
// (here none) has passed: home when dropped and auto return is on, else onto the blocks.
TEST_F(CTFOnOwnGround, TheGuardRecoversABuriedIntel) {
    // With no grace period a single call of the guard is enough to recover a buried intel.
    server.config.objective_entomb_seconds = 0.0;
    struct Case {
        const char* name;
        bool dropped, buried, auto_return;
        bool returned_home, raised;
    };
    const std::vector<Case> cases{
        {"dropped and free: left alone", true, false, true, false, false},
        {"dropped and buried, auto return: home", true, true, true, true, false},
        {"dropped and buried, no auto return: onto the blocks", true, true, false, false, true},
        {"at home and buried: home and intel onto the blocks", false, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.config.mode_settings["ctf"] = ConfigTable{{"intel_auto_return", c.auto_return}};
        CTFMode& mode = start();
        const auto home = mode.intel_home_positions.at(TEAM1);
        SpawnPosition at = home;
        if (c.dropped) {
            at = {home[0] + 30.0, home[1], home[2]};
            mode.intel_positions[TEAM1] = at;
            mode.intel_drop_time[TEAM1] = wall_clock_seconds() - 10.0;
        }
        const int x = static_cast<int>(std::floor(at[0])), y = static_cast<int>(std::floor(at[1]));
        // The intel's anchor is 2.25 above the ground. For example, a z of 197.75 gives the ground
        // cell 200, and one less is 199, the free cell just above it.
        const int cell = static_cast<int>(std::lround(at[2] + 2.25)) - 1;  // the air on the ground
        if (c.buried) ASSERT_TRUE(world().set_block(x, y, cell, true, 0x808080));
        // Forgets when the next check is due, so that the call below does its work now. Calling
        // the guard directly keeps the other rules of a tick out of the result.
        mode._guard_next_at.reset();
        mode._guard_ground_intel();
        const auto now_at = mode.intel_positions.at(TEAM1);
        if (c.returned_home) {
            EXPECT_EQ(now_at, home);
            EXPECT_EQ(mode.intel_drop_time.at(TEAM1), 0.0);
        } else if (c.raised) {
            // One block was put on the ground, so the intel rises by exactly 1, which is a smaller
            // z. It keeps its state: a dropped one still has its drop time, and one at home takes
            // its home position up with it.
            EXPECT_NEAR(now_at[2], at[2] - 1.0, 1e-9);
            EXPECT_EQ(mode.intel_drop_time.at(TEAM1) > 0.0, c.dropped);
            if (!c.dropped) EXPECT_EQ(mode.intel_home_positions.at(TEAM1), now_at);
        } else {
            EXPECT_EQ(now_at, at);
        }
        // The map is kept from case to case, so the block is taken away again; otherwise a later
        // case at the same spot would start out buried.
        if (c.buried) world().set_block(x, y, cell, false);
        server.mode.reset();
    }
}

}  // namespace
}  // namespace kelvarn::test
