#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "server/base/config_text.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/bots_command.h"
#include "server/data/weapons.h"
#include "server/players/class_selection.h"
#include "server/players/team_balance.h"
#include "shared/utf8.h"
#include "support/flat_server.h"
#include "support/log_capture.h"
#include "support/queued_supervisor.h"
#include "support/run_awaitable.h"

namespace kelvarn::bots {
namespace {

using test::run_awaitable;

class BotDirectorTest : public test::FlatServerTest {
  protected:
    BotDirectorTest() {
        server.mode = modes::get_mode_class("tdm")->create(server);
        run_awaitable(io, server.mode->on_mode_start());
        server.config.bots.population_mode = "admin";
        server.config.bots.seed = 9;
    }
    ~BotDirectorTest() override {
        if (director) run_awaitable(io, director->close());
    }

    BotDirector& make(std::optional<int> count = 0) {
        director = std::make_unique<BotDirector>(server);
        run_awaitable(io, director->start(count));
        return *director;
    }
    PlayerPtr add(std::optional<int> team = std::nullopt) {
        return run_awaitable(io, director->add_bot(team));
    }
    bool remove(const PlayerPtr& bot, bool force = false) {
        return run_awaitable(io, director->remove_bot(bot, force));
    }
    void population() {
        director->request_population_refresh();
        run_awaitable(io, director->update(server.tick_interval));
    }

    std::unique_ptr<BotDirector> director;
};

TEST_F(BotDirectorTest, BotsJoinAsPlayersWithGrowingGenerationsPerId) {
    make();
    const PlayerPtr first = add();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_bot);
    EXPECT_TRUE(first->alive && first->spawned);
    EXPECT_TRUE(first->name.starts_with("[BOT]"));
    EXPECT_EQ(server.players.get(first->id), first);
    EXPECT_EQ(first->bot_generation, 1);
    const int id = first->id;
    ASSERT_TRUE(remove(first));
    EXPECT_FALSE(server.players.contains(id));
    EXPECT_FALSE(server.reserved_player_ids.contains(id)) << "the held id is released";
    const PlayerPtr second = add();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, id);
    EXPECT_EQ(second->bot_generation, 2);
    // Across a close and a new start the counter goes on. The worker's thread ends only after
    // its batch (a new map's first one builds its navigation), which on a busy machine outlasts
    // the director's three seconds, and a start beside a thread still ending is refused; so
    // the restart here comes once the thread has ended.
    director->supervisor->close(30.0);
    run_awaitable(io, director->close());
    run_awaitable(io, director->start(1));
    ASSERT_EQ(director->bots.size(), 1u);
    EXPECT_EQ(director->bots[0]->bot_generation, 3);
}

TEST_F(BotDirectorTest, RosterLimitsAndTeams) {
    server.config.bots.max_bots = 3;
    make();
    std::vector<int> teams;
    for (int i = 0; i < 3; ++i) teams.push_back(add()->team);
    EXPECT_FALSE(add()) << "max_bots reached";
    // Equal sides and an even roster go to TEAM1, an odd one to TEAM2; otherwise the smaller.
    EXPECT_EQ(teams, (std::vector<int>{retail::TEAM1, retail::TEAM2, retail::TEAM1}));
    EXPECT_EQ(director->_balanced_team(), retail::TEAM2);
    server.config.bots.max_bots = 10;
    EXPECT_EQ(add(retail::TEAM1)->team, retail::TEAM1);
    // No free id: a warning and nothing.
    server.config.max_players = static_cast<std::int64_t>(server.players.size());
    EXPECT_FALSE(add());
}

TEST_F(BotDirectorTest, BotNamesAvoidTheCurrentNamesAsTheyAreNow) {
    server.config.bots.name_prefix = "";
    make();
    const PlayerPtr human = add_player(40, retail::TEAM1, "Grunt");
    const auto named = [&](const std::string& name) {
        const PlayerPtr bot = run_awaitable(io, director->add_bot(std::nullopt, name));
        return bot ? bot->name : std::string("(none)");
    };
    EXPECT_EQ(named("GRUNT"), "GRUNT~2");
    EXPECT_EQ(named("Gr_unt"), "Gr_unt~3");
    EXPECT_EQ(named("6runt"), "6runt");
    human->name = "Viper";
    EXPECT_EQ(named("Grunt"), "Grunt") << "the old name is free once its holder is renamed";
    EXPECT_EQ(named("V1per"), "V1per~2") << "the new name is taken";
    const PlayerPtr renamed_bot = director->bots.front();
    renamed_bot->name = "Ghost";
    EXPECT_EQ(named("GHOST"), "GHOST~2");
    EXPECT_EQ(named("GRUNT"), "GRUNT~2") << "its old name went with the rename too";
}

TEST_F(BotDirectorTest, BanterKnowsABotByItsCallsignAndAGivenNameIsCutOnCharacters) {
    make();
    int differs = 0;
    for (int i = 0; i < 4; ++i) {
        const PlayerPtr bot = add();
        ASSERT_TRUE(bot);
        const std::string& callsign = director->_runtime.at(bot->id)->profile.name;
        ASSERT_NE(bot->name, callsign) << "the display name carries the label";
        EXPECT_EQ(director->banter.chance_of(bot->id), BotBanter::chance_for(callsign));
        if (BotBanter::chance_for(callsign) != BotBanter::chance_for(bot->name)) ++differs;
    }
    ASSERT_GT(differs, 0) << "no bot here tells the two keys apart";
    std::string long_name;
    for (int i = 0; i < 16; ++i) long_name += "\xC3\x89";
    const PlayerPtr named = run_awaitable(io, director->add_bot(std::nullopt, long_name));
    ASSERT_TRUE(named);
    const std::string& kept = director->_runtime.at(named->id)->profile.name;
    EXPECT_TRUE(utf8::is_valid(kept));
    EXPECT_EQ(config_text::char_length(kept), 15u);
}

TEST_F(BotDirectorTest, CarriersStayUnlessForcedAndRoomGoesToTheSafestBot) {
    make();
    const PlayerPtr carrier = add();
    const PlayerPtr dead = add();
    const PlayerPtr alive = add();
    carrier->pickup_id = 7;
    EXPECT_FALSE(director->_safe_to_retire(*carrier));
    EXPECT_FALSE(remove(carrier));
    EXPECT_EQ(director->bots.size(), 3u);
    dead->die(nullptr, 0);
    EXPECT_TRUE(director->_safe_to_retire(*dead));
    ASSERT_TRUE(run_awaitable(io, director->make_room_for_human()));
    EXPECT_FALSE(server.players.contains(dead->id)) << "dead and safe goes first";
    ASSERT_TRUE(run_awaitable(io, director->make_room_for_human()));
    EXPECT_FALSE(server.players.contains(alive->id));
    // The last resort is the carrier itself.
    ASSERT_TRUE(run_awaitable(io, director->make_room_for_human()));
    EXPECT_TRUE(director->bots.empty());
    EXPECT_FALSE(run_awaitable(io, director->make_room_for_human()));
}

TEST_F(BotDirectorTest, PopulationFollowsTheRule) {
    struct Case {
        const char* mode;
        std::int64_t fill_target, max_bots, max_players, reserve;
        int humans_on_teams, spectators;
        std::size_t expected;
    };
    const Case cases[] = {
        {"backfill", 12, 12, 16, 2, 3, 1, 9},
        {"fixed", 12, 12, 12, 0, 0, 0, 11},
        {"backfill", 2, 12, 16, 2, 3, 0, 0},
    };
    for (const Case& c : cases) {
        for (const PlayerPtr& player : server.players.snapshot())
            if (!player->is_bot) server.players.remove(player->id);
        for (int i = 0; i < c.humans_on_teams; ++i) add_player(40 + i, retail::TEAM1);
        for (int i = 0; i < c.spectators; ++i) add_player(50 + i, retail::TEAM_SPECTATOR);
        server.config.max_players = c.max_players;  // the humans' ids lie above it
        server.config.bots.population_mode = c.mode;
        server.config.bots.fill_target = c.fill_target;
        server.config.bots.max_bots = c.max_bots;
        server.config.bots.reserve_human_slots = c.reserve;
        if (!director) make();
        population();
        EXPECT_EQ(director->bots.size(), c.expected) << c.mode << " " << c.fill_target;
    }
    // Admin mode changes nothing: the roster an admin made stays, above or below every target.
    server.config.bots.population_mode = "admin";
    ASSERT_TRUE(add());
    ASSERT_TRUE(add());
    for (const std::int64_t target : {0, 12}) {
        server.config.bots.fill_target = target;
        server.config.bots.max_bots = target;
        population();
        EXPECT_EQ(director->bots.size(), 2u) << "fill target " << target;
    }
}

TEST_F(BotDirectorTest, ExcessBotsRetireFromTheLargerTeamDeadFirstThenTheLowerId) {
    server.config.bots.population_mode = "fixed";
    server.config.bots.max_bots = 5;
    server.config.max_players = 16;
    make();
    std::vector<PlayerPtr> roster;
    for (int team : {retail::TEAM1, retail::TEAM1, retail::TEAM1, retail::TEAM2, retail::TEAM2})
        roster.push_back(add(team));
    for (const PlayerPtr& bot : roster) ASSERT_TRUE(bot);
    roster[2]->alive = false;  // dead on the larger team
    roster[3]->alive = false;  // dead on the smaller team
    // Each step lowers the target by one: the one that goes is the first by (larger team, dead,
    // not carrying, lower id), the team sizes counted afresh each time.
    std::vector<int> retired;
    for (std::int64_t target = 4; target >= 1; --target) {
        server.config.bots.max_bots = target;
        std::set<int> before;
        for (const PlayerPtr& bot : director->bots) before.insert(bot->id);
        population();
        ASSERT_EQ(director->bots.size(), static_cast<std::size_t>(target));
        for (const PlayerPtr& bot : director->bots) before.erase(bot->id);
        ASSERT_EQ(before.size(), 1u);
        retired.push_back(*before.begin());
    }
    // 3 against 2: team 1's dead bot; 2 against 2: team 2's dead bot before any living one;
    // 2 against 1: team 1's lower id; 1 against 1: the lower id of the two.
    EXPECT_EQ(retired,
              (std::vector<int>{roster[2]->id, roster[3]->id, roster[0]->id, roster[1]->id}));
}

TEST_F(BotDirectorTest, ChoicesAreReproducibleForASeed) {
    auto roster = [this] {
        BotDirector d(server);
        std::vector<std::tuple<std::string, int, std::vector<int>>> out;
        run_awaitable(io, d.start(0));
        for (int i = 0; i < 6; ++i) {
            const PlayerPtr bot = run_awaitable(io, d.add_bot());
            out.emplace_back(bot->name, bot->class_id, bot->loadout);
        }
        run_awaitable(io, d.close());
        return out;
    };
    EXPECT_EQ(roster(), roster());
}

// A map change's refill for a fixed seed: each bot's display name, team, class, loadout, prefabs
// and generation, the first draw of its own stream and the director's stream after the refill,
// exactly as the refill gave them before it was made cheaper.
TEST_F(BotDirectorTest, ARefillAfterAMapChangeJoinsTheSameRosterForASeed) {
    BotDirector& d = make(12);
    run_awaitable(io, d.prepare_for_game_transition());
    run_awaitable(io, d.rebind_after_match_transition());
    ASSERT_EQ(d.bots.size(), 12u);
    std::string roster;
    for (const PlayerPtr& bot : d.bots) {
        roster += bot->name + " t" + std::to_string(bot->team) + " c" +
                  std::to_string(bot->class_id) + " g" + std::to_string(*bot->bot_generation) +
                  " [";
        for (int tool : bot->loadout) roster += std::to_string(tool) + ",";
        roster += "] [";
        for (const std::string& prefab : bot->prefabs) roster += prefab + ",";
        char draw[32];
        std::snprintf(draw, sizeof draw, "] %.12f\n", d._runtime.at(bot->id)->rng.random());
        roster += draw;
    }
    char after[32];
    std::snprintf(after, sizeof after, "%.12f", d.random.random());
    roster += after;
    EXPECT_EQ(
        roster,
        "[BOT]WildBrick t2 c0 g2 [5,1,60,12,32,23,30,25,26,] "
        "[prefab_superbarrier,prefab_supersmallwall,prefab_fort_wall,] 0.154830842485\n"
        "[BOT]SwiftHawk t3 c3 g2 [5,3,9,14,59,23,30,25,26,] [prefab_superpole,] 0.482895152060\n"
        "[BOT]Panda t2 c0 g2 [5,2,8,12,11,23,30,25,26,] "
        "[prefab_supersmallwall,prefab_fort_wall,prefab_superbarrier,] 0.651953490347\n"
        "[BOT]xXMoleXx t3 c2 g2 [5,0,7,16,66,23,30,25,26,] "
        "[prefab_safety_tube,prefab_caltrop,prefab_superminibunker,] 0.982118403358\n"
        "[BOT]Wobble t2 c3 g2 [5,3,9,14,59,23,30,25,26,] [prefab_superpole,] 0.979620470551\n"
        "[BOT]Intel t3 c1 g2 [5,0,19,17,56,23,30,25,26,] "
        "[prefab_superbridge,prefab_superminibunker,prefab_caltrop,] 0.774252468084\n"
        "[BOT]Koala t2 c17 g2 [5,0,61,52,51,23,30,25,26,] "
        "[prefab_superbridge,prefab_fort_wall,prefab_supersmallwall,] 0.370166736559\n"
        "[BOT]Frosty t3 c17 g2 [5,49,61,52,51,23,30,25,26,] "
        "[prefab_superbridge,prefab_supersmallwall,prefab_fort_wall,] 0.687252067642\n"
        "[BOT]Crumbs94 t2 c1 g2 [5,1,18,17,56,23,30,25,26,] "
        "[prefab_superbridge,prefab_caltrop,prefab_supertower,] 0.904602961802\n"
        "[BOT]SoggyRaven t3 c0 g2 [5,2,8,13,72,23,30,25,26,] "
        "[prefab_superbarrier,prefab_supersmallwall,prefab_fort_wall,] 0.037548582789\n"
        "[BOT]ping21 t2 c16 g2 [5,50,7,53,54,23,30,25,26,] "
        "[prefab_caltrop,prefab_superpole,prefab_fort_wall,] 0.712010645048\n"
        "[BOT]TheThunk t3 c3 g2 [5,3,9,63,21,23,30,25,26,] [prefab_superpole,] 0.961058054812\n"
        "0.222407868945");
}

// A map change's roster joins a few bots a tick: no stretch of the loop joins more than
// REJOINS_PER_TICK, the rebind's own stretch none, and the director stays in transition (no tick,
// no team balance) until the last bot has joined.
TEST_F(BotDirectorTest, ARebindJoinsItsRosterAFewATickAndStaysInTransitionUntilTheLast) {
    constexpr int COUNT = 2 * REJOINS_PER_TICK + 3;
    server.config.bots.max_bots = COUNT;
    BotDirector& d = make(COUNT);
    run_awaitable(io, d.prepare_for_game_transition());
    bool done = false;
    asio::co_spawn(io, d.rebind_after_match_transition(), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        done = true;
    });
    io.restart();
    ASSERT_GT(io.run_one(), 0u);
    EXPECT_TRUE(d.bots.empty()) << "the stretch that installed the new world joins nobody";
    std::vector<std::size_t> sizes;  // the roster after each stretch that grew it
    std::vector<bool> in_transition;
    while (!done) {
        ASSERT_GT(io.run_one(), 0u);
        if (d.bots.size() == (sizes.empty() ? 0u : sizes.back())) continue;
        sizes.push_back(d.bots.size());
        in_transition.push_back(d._reconnect_count.has_value());
    }
    const auto per_tick = static_cast<std::size_t>(REJOINS_PER_TICK);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{per_tick, 2 * per_tick, 2 * per_tick + 3}));
    EXPECT_EQ(in_transition, (std::vector<bool>{true, true, false}));
}

// A stop closes the director while its roster waits for the next batch: the rebind joins nobody
// after that and does not report a reconnected roster.
TEST_F(BotDirectorTest, ADirectorClosedWhileItsRosterRejoinsJoinsNoMore) {
    BotDirector& d = make(2 * REJOINS_PER_TICK);
    run_awaitable(io, d.prepare_for_game_transition());
    test::LogCapture logs;
    bool done = false;
    asio::co_spawn(io, d.rebind_after_match_transition(), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        done = true;
    });
    io.restart();
    while (d.bots.size() < static_cast<std::size_t>(REJOINS_PER_TICK)) ASSERT_GT(io.run_one(), 0u);
    run_awaitable(io, d.close());
    while (!done) ASSERT_GT(io.run_one(), 0u);
    EXPECT_TRUE(d.bots.empty());
    EXPECT_FALSE(d._started);
    EXPECT_FALSE(d._reconnect_count);
    EXPECT_EQ(logs.count("Reconnected"), 0u);
}

TEST(BotsDebugLine, TheRoleIsShownAndALongPathIsWhatTheLimitCuts) {
    DebugRow row;
    row.name = "[BOT]Alpha";
    row.action = "none";
    row.affordance = "walk";
    row.role = "team_assault_enemy_side:planning_wait";
    row.goal = Vector3{10, 20.5, 30};
    EXPECT_EQ(debug_row_line(row),
              "[BOT]Alpha action=none edge=walk role=team_assault_enemy_side:planning_wait "
              "goal=(10.0, 20.5, 30.0) path=()");
    row.path.assign(20, Vector3{100.25, 200.5, 60});
    const std::string cut = debug_row_line(row);
    EXPECT_EQ(cut.size(), 240u);
    EXPECT_TRUE(
        cut.starts_with("[BOT]Alpha action=none edge=walk "
                        "role=team_assault_enemy_side:planning_wait goal="))
        << cut;
}

TEST(BotChoice, PrefabPools) {
    BotRandom rng(4);
    EXPECT_TRUE(BotDirector::_choose_bot_prefabs({}, rng, 3, {}).empty());
    EXPECT_TRUE(BotDirector::_choose_bot_prefabs({"prefab_wall"}, rng, 0, {}).empty());
    const std::vector<std::string> zombies{"prefab_zombie_a", "prefab_zombie_b", "prefab_zombie_c",
                                           "prefab_zombie_d"};
    const auto sample = BotDirector::_choose_bot_prefabs(zombies, rng, 3, {});
    EXPECT_EQ(sample.size(), 3u);
    EXPECT_EQ(std::set<std::string>(sample.begin(), sample.end()).size(), 3u);
    // Without a prefab policy nothing else is suitable.
    EXPECT_TRUE(
        BotDirector::_choose_bot_prefabs({"prefab_bridge", "prefab_wall"}, rng, 3, {}).empty());
    const PrefabSuitability all = [](const std::string& name, std::string_view purpose) {
        return purpose != "variety" || name != "prefab_big";
    };
    const auto picked = BotDirector::_choose_bot_prefabs(
        {"prefab_wall", "prefab_bridge", "prefab_big", "prefab_crate"}, rng, 3, all);
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_EQ(picked[0], "prefab_bridge");
    EXPECT_EQ(picked[1], "prefab_wall");
    EXPECT_EQ(picked[2], "prefab_crate");
}

TEST(BotChoice, LoadoutTakesOneToolPerSlotAndAvoidsHiddenOnes) {
    BotRandom rng(1);
    const std::vector<int> soldier = BotDirector::_choose_bot_loadout(0, rng, {});
    EXPECT_FALSE(soldier.empty());
    EXPECT_EQ(std::set<int>(soldier.begin(), soldier.end()).size(), soldier.size());
    std::vector<int> hidden = soldier;
    BotRandom again(1);
    const std::vector<int> without = BotDirector::_choose_bot_loadout(0, again, hidden);
    for (int tool : without)
        EXPECT_EQ(std::find(hidden.begin(), hidden.end(), tool), hidden.end()) << tool;
    EXPECT_TRUE(BotDirector::_choose_bot_loadout(999, rng, {}).empty());
}

}  // namespace
}  // namespace kelvarn::bots

namespace kelvarn::bots {
namespace {

TEST_F(BotDirectorTest, TeamBalanceSwitchesDeadBotsBeforeAnyHuman) {
    test::LogCapture capture;
    make();
    std::vector<PlayerPtr> side;
    for (int i = 0; i < 4; ++i) side.push_back(add(retail::TEAM1));
    side[1]->die(nullptr, 0);
    side[3]->die(nullptr, 0);
    ASSERT_NE(server.team_balance, nullptr);
    EXPECT_EQ(run_awaitable(io, server.team_balance->force_balance()), 0)
        << "a director the server lacks is not asked";
    server.bots = std::move(director);
    EXPECT_EQ(run_awaitable(io, server.team_balance->force_balance()), 2);
    EXPECT_EQ(side[1]->team, retail::TEAM2);
    EXPECT_EQ(side[3]->team, retail::TEAM2);
    EXPECT_EQ(side[0]->team, retail::TEAM1);
    EXPECT_EQ(capture.count("Auto-balance: bot [BOT]"), 2u);
    run_awaitable(io, server.bots->close());
}

// A mode whose leave hook gives the loop a turn before it finishes, as a hook that waits on
// anything does.
class YieldingLeaveMode : public BaseMode {
  public:
    explicit YieldingLeaveMode(KelvarnServer& server) : BaseMode(server) { started = true; }
    asio::awaitable<void> on_player_leave(PlayerPtr player) override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await BaseMode::on_player_leave(std::move(player));
    }
};

// Counts the calls a round restart and a recycle make.
class CountingSupervisor : public test::QueuedIntentSupervisor {
  public:
    void discard_timeline() override { ++discards; }
    void request_restart() override { ++restarts; }
    bool submit_frame(Shared<PerceptionFrame>) override { return true; }
    int discards = 0;
    int restarts = 0;
};

// A same-map restart starts a new mode epoch with as many fresh bots (new generations), and
// with clean_slate_games 3 every third game recycles the planner.
TEST_F(BotDirectorTest, ARoundRestartJoinsAFreshRosterAndEveryThirdGameRecyclesThePlanner) {
    server.config.bots.clean_slate_games = 3;
    auto owned = std::make_unique<CountingSupervisor>();
    CountingSupervisor& counting = *owned;
    director = std::make_unique<BotDirector>(server, std::move(owned));
    run_awaitable(io, director->start(0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add());
    std::vector<int> recycled_after;
    for (int game = 1; game <= 6; ++game) {
        std::map<int, std::int64_t> generations;
        for (const PlayerPtr& bot : director->bots)
            generations[bot->id] = director->_runtime.at(bot->id)->generation;
        const std::int64_t epoch = director->_mode_epoch;
        const int restarts = counting.restarts;
        run_awaitable(io, director->reset_after_round_restart());
        EXPECT_EQ(director->_mode_epoch, epoch + 1) << game;
        EXPECT_EQ(counting.discards, game) << "the worker's timeline goes each time";
        ASSERT_EQ(director->bots.size(), 3u) << game;
        for (const PlayerPtr& bot : director->bots) {
            const auto before = generations.find(bot->id);
            if (before != generations.end())
                EXPECT_GT(director->_runtime.at(bot->id)->generation, before->second) << game;
        }
        if (counting.restarts > restarts) recycled_after.push_back(game);
    }
    EXPECT_EQ(recycled_after, (std::vector<int>{3, 6}));
}

// A bot keeps its first class for 3 lives, then stages a fresh choice and keeps that for 2 to 5.
TEST_F(BotDirectorTest, ABotStagesANewClassWhenItsClassLivesRunOut) {
    make();
    const PlayerPtr bot = add(retail::TEAM1);
    ASSERT_TRUE(bot);
    RuntimeBot& runtime = *director->_runtime.at(bot->id);
    EXPECT_EQ(runtime.class_lives_remaining, FIRST_CLASS_LIVES);
    const auto die_and_return = [&] {
        bot->alive = false;
        director->_update_class_lifetime(runtime);
        const bool staged = bot->pending_selection.has_value();
        bot->pending_selection.reset();
        bot->alive = true;
        director->_update_class_lifetime(runtime);
        return staged;
    };
    std::vector<bool> staged;
    for (int life = 0; life < FIRST_CLASS_LIVES; ++life) staged.push_back(die_and_return());
    EXPECT_EQ(staged, (std::vector<bool>{false, false, true}));
    EXPECT_GE(runtime.class_lives_remaining, 2);
    EXPECT_LE(runtime.class_lives_remaining, 5);
    const int lives = runtime.class_lives_remaining;
    for (int life = 1; life < lives; ++life) EXPECT_FALSE(die_and_return()) << life;
    EXPECT_TRUE(die_and_return()) << "the second class's lives ran out too";
    director->_update_class_lifetime(runtime);
    EXPECT_FALSE(bot->pending_selection) << "no death, no change";
}

// A leave hook that notes whether the departing id was held while it ran.
class WatchingLeaveMode : public BaseMode {
  public:
    explicit WatchingLeaveMode(KelvarnServer& server) : BaseMode(server) { started = true; }
    asio::awaitable<void> on_player_leave(PlayerPtr player) override {
        held_during_hook = server.reserved_player_ids.contains(player->id);
        still_listed = server.players.get(player->id) != nullptr;
        co_await BaseMode::on_player_leave(std::move(player));
    }
    bool held_during_hook = false;
    bool still_listed = true;
};

// A retiring bot's id is held while the mode's leave hook runs, so no joiner takes it then; it
// is freed afterwards unless someone had reserved it before.
TEST_F(BotDirectorTest, ARetiringBotsIdIsHeldDuringTheLeaveHookOnly) {
    auto owned = std::make_unique<WatchingLeaveMode>(server);
    WatchingLeaveMode& mode = *owned;
    server.mode = std::move(owned);
    make();
    for (const bool reserved_before : {false, true}) {
        const PlayerPtr bot = add();
        ASSERT_TRUE(bot);
        const int id = bot->id;
        if (reserved_before) server.reserved_player_ids.insert(id);
        mode.held_during_hook = false;
        mode.still_listed = true;
        ASSERT_TRUE(remove(bot, true));
        EXPECT_TRUE(mode.held_during_hook) << reserved_before;
        EXPECT_FALSE(mode.still_listed) << "out of the players before the hook";
        EXPECT_EQ(server.reserved_player_ids.contains(id), reserved_before)
            << "an earlier reservation stays, the retirement's own goes";
        server.reserved_player_ids.erase(id);
    }
}

// With only living bots on the bigger side the balancer retires one and joins its replacement
// on the smaller side, each move finished (the mode's hooks included) before the next is
// weighed.
TEST_F(BotDirectorTest, TeamBalanceRetiresLivingBotsOneMoveAtATime) {
    test::LogCapture capture;
    server.mode = std::make_unique<YieldingLeaveMode>(server);
    make();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(add(retail::TEAM1));
    server.bots = std::move(director);
    EXPECT_EQ(run_awaitable(io, server.team_balance->force_balance()), 2);
    const TeamCounts counts = team_counts(server);
    EXPECT_EQ(counts.team1, 2);
    EXPECT_EQ(counts.team2, 2);
    EXPECT_EQ(server.bots->bots.size(), 4u);
    EXPECT_EQ(capture.count("Auto-balance: retired bot [BOT]"), 2u);
    EXPECT_EQ(capture.count("Bot retired: [BOT]"), 2u);
    run_awaitable(io, server.bots->close());
}

// The round's key players are never retired without force: a VIP, and a patient zero while it
// is the only one.
TEST_F(BotDirectorTest, AVipAndTheOnlyPatientZeroAreNotSafeToRetire) {
    make();
    const PlayerPtr bot = add(retail::TEAM1);
    const PlayerPtr other = add(retail::TEAM2);
    std::unique_ptr<BaseMode> tdm = std::move(server.mode);
    struct Case {
        const char* mode;
        std::function<void(BaseMode&)> setup;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"vip", [&](BaseMode&) {}, true},
        {"vip", [&](BaseMode& m) { dynamic_cast<VIPMode&>(m).vips[retail::TEAM1] = bot; }, false},
        {"vip", [&](BaseMode& m) { dynamic_cast<VIPMode&>(m).vips[retail::TEAM2] = other; }, true},
        {"zom", [&](BaseMode& m) { dynamic_cast<ZombieMode&>(m).patient_zero_ids = {bot->id}; },
         false},
        {"zom",
         [&](BaseMode& m) {
             dynamic_cast<ZombieMode&>(m).patient_zero_ids = {bot->id, other->id};
         },
         true},
    };
    for (const Case& c : cases) {
        server.mode = modes::get_mode_class(c.mode)->create(server);
        c.setup(*server.mode);
        EXPECT_EQ(director->_safe_to_retire(*bot), c.safe) << c.mode;
        if (!c.safe) EXPECT_FALSE(remove(bot)) << c.mode;
    }
    EXPECT_EQ(director->bots.size(), 2u);
    server.mode = std::move(tdm);
}

}  // namespace
}  // namespace kelvarn::bots
