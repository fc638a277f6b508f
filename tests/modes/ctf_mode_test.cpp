#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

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

constexpr int TEAM1 = retail::TEAM1;
constexpr int TEAM2 = retail::TEAM2;
constexpr int G_BUILD = world::FLAT_MAP_GROUND_Z - 1;

class CTFOnFlatGround : public FlatServerTest {
  protected:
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
    void tick() { run_awaitable(io, server.mode->on_tick(server.loop_count)); }
    int entities_of(std::string_view kind) {
        int count = 0;
        for (const auto& entity : server.entity_registry.all()) count += entity->kind == kind;
        return count;
    }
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
        stand_at(*runner, mode.intel_positions.at(TEAM2));
        tick();
        ASSERT_EQ(mode.intel_holder.at(TEAM2), runner) << capture;
        EXPECT_EQ(runner->pickup_id, retail::INTEL_PICKUP);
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
    stand_at(*runner, {home[0] + 4.0, home[1], home[2]});
    runner->die(nullptr, retail::FALL_KILL);
    run_awaitable(io, mode.on_player_death(runner, nullptr, retail::FALL_KILL));
    EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);
    EXPECT_GT(mode.intel_drop_time.at(TEAM2), 0.0);
    EXPECT_NE(mode.intel_positions.at(TEAM2), mode.intel_home_positions.at(TEAM2));

    // Within the cooldown nobody takes it, not even standing on it.
    const auto other = fighter(1, TEAM1);
    stand_at(*other, mode.intel_positions.at(TEAM2));
    tick();
    EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);

    stand_at(*other, {10, 10, 50});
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
    stand_at(*escort, {spot[0] + 3, spot[1], spot[2]});
    tick();  // the first carrier tick starts the clock
    ASSERT_TRUE(mode._carry_started.at(TEAM2).has_value());
    EXPECT_FALSE(mode.mode_marks_player(*runner));
    const std::int64_t before = runner->score;
    mode._carry_started[TEAM2] = *mode._carry_started[TEAM2] - 30.0;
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
    mode._award_kill_events(hunter, guard, retail::WEAPON_KILL);
    EXPECT_EQ(guard->score, 100);
    // The hunter kills the carrier: an intercept for the hunter, and the intel drops.
    run_awaitable(io, mode.on_player_death(carrier, hunter, retail::WEAPON_KILL));
    EXPECT_EQ(hunter->score, 50);
    EXPECT_EQ(mode.intel_holder.at(TEAM2), nullptr);
    // A team kill pays no event.
    const std::int64_t guard_score = guard->score;
    mode._award_kill_events(carrier, guard, retail::WEAPON_KILL);
    EXPECT_EQ(guard->score, guard_score);
}

TEST_F(CTFOnFlatGround, ConstructionNearTheBasesAndIntelsIsProtected) {
    CTFMode& mode = start();
    ASSERT_NE(server.mode->objective_base_bounds(), nullptr);
    const auto& intel = mode.intel_positions.at(TEAM2);
    const std::vector<ConstructionCell> at_intel{
        {static_cast<int>(intel[0]), static_cast<int>(intel[1]), G_BUILD}};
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
    const auto joined = mode.prepare_join_selection(TEAM1, smg);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->class_id(), retail::CLASS_CLASSIC_SOLDIER);
    EXPECT_TRUE(std::count(joined->loadout().begin(), joined->loadout().end(), retail::RIFLE_TOOL));
    EXPECT_FALSE(
        std::count(joined->loadout().begin(), joined->loadout().end(), retail::CLASSIC_SMG_TOOL));
    EXPECT_EQ(mode.prepare_join_selection(0, smg), smg);  // a spectator keeps his

    Player player(0, "p", TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_EQ(mode.allows_class_selection(player, smg), false);
    EXPECT_EQ(mode.allows_class_selection(player, *joined), true);
    player.team = 0;
    EXPECT_EQ(mode.allows_class_selection(player, *joined), false);

    packets::InitialInfo info;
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
        EXPECT_EQ(mode->mode_code, *modes::canonical_mode_code(name));
    }
}

}  // namespace
}  // namespace kelvarn::test
