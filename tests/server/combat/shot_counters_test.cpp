// Shot counters, seed skew and the rate-limited shot-log lines, on a real server on the flat map.

#include "server/combat/shot_counters.h"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/combat/action_clock.h"
#include "server/combat/combat_system.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_world.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using combat::AIM_ANGLE_BUCKETS;
using combat::ORIGIN_ERROR_BUCKETS;

// --- free functions ---------------------------------------------------------------------------

TEST(ShotCounterBuckets, LabelsNameTheFirstBoundNotExceeded) {
    // The aim flag chooses the table of bounds: true reads the value against AIM_ANGLE_BUCKETS,
    // false against ORIGIN_ERROR_BUCKETS.
    struct Case {
        double value;
        bool aim;
        const char* label;
    };
    // Bounds are inclusive, so 0.1 stays in "<=0.1" while 0.10001 moves on to "<=0.25". There is
    // no lower limit, which puts -1.0 in the first bucket, and a value past the last bound takes
    // that bound with ">", as 8.01 does with ">8".
    for (const Case& c : std::vector<Case>{{0.0, false, "<=0.1"},
                                           {-1.0, false, "<=0.1"},
                                           {0.1, false, "<=0.1"},
                                           {0.10001, false, "<=0.25"},
                                           {0.25, false, "<=0.25"},
                                           {1.0, false, "<=1"},
                                           {1.2, false, "<=1.5"},
                                           {8.0, false, "<=8"},
                                           {8.01, false, ">8"},
                                           {0.5, true, "<=0.5"},
                                           {10.0, true, "<=10"},
                                           {90.0, true, "<=90"},
                                           {95.0, true, ">90"}}) {
        SCOPED_TRACE(c.value);
        // The table matters as much as the value: 10.0 is "<=10" as an aim angle but would be past
        // the last bound, 8, as an origin error.
        if (c.aim) {
            EXPECT_EQ(combat::bucket_label(c.value, AIM_ANGLE_BUCKETS), c.label);
        } else {
            EXPECT_EQ(combat::bucket_label(c.value, ORIGIN_ERROR_BUCKETS), c.label);
        }
    }
}

TEST(ShotCounterSeeds, ChiSquareAndSkewThresholds) {
    // An empty histogram has no expected count to divide by, so the result is pinned to exactly
    // zero rather than compared with a tolerance.
    EXPECT_EQ(combat::seed_chi_square({}), 0.0);
    std::map<int, std::int64_t> even;
    // 512 shots spread evenly give an expected count of 2 per seed, and 256 * 2^2 / 2 - 512 = 0.
    for (int seed = 0; seed < 256; ++seed) even[seed] = 2;
    EXPECT_NEAR(combat::seed_chi_square(even), 0.0, 1e-9);
    // 32 of one seed: 32^2 / (32 / 256) - 32.
    EXPECT_NEAR(combat::seed_chi_square({{9, 32}}), 8160.0, 1e-9);
    // Four shots over 256 possible seeds expect 1/64 each. The squares sum to 9 + 1 = 10, so the
    // result is 10 * 64 - 4 = 636. Seeds that never occurred still count in the 256.
    EXPECT_NEAR(combat::seed_chi_square({{1, 3}, {2, 1}}), 10.0 * 64.0 - 4.0, 1e-9);

    // The most frequent seed must reach a fifth of all seeds once 32 are counted.
    auto counts_with_top = [](std::int64_t top, int singles) {
        // Seed 0 is the frequent one and seeds 1 to `singles` occur once each, so the total is top
        // + singles.
        std::map<int, std::int64_t> counts{{0, top}};
        for (int seed = 1; seed <= singles; ++seed) counts[seed] = 1;
        return counts;
    };
    // The share is tested at its edge: 8 of 40 is exactly a fifth and counts as skew, 7 of 40 is
    // 0.175 and does not. With 31 shots even a single repeated seed gives no verdict, because the
    // minimum of 32 is not met.
    EXPECT_TRUE(combat::seed_skew_details(counts_with_top(8, 32)));   // 8 of 40
    EXPECT_FALSE(combat::seed_skew_details(counts_with_top(7, 33)));  // 7 of 40
    EXPECT_FALSE(combat::seed_skew_details(counts_with_top(31, 0)));  // too few
    const auto details = combat::seed_skew_details(counts_with_top(32, 0));
    ASSERT_TRUE(details);
    // Details compare as an ordered list, so the order of the keys is part of the expectation, as
    // is the one decimal of chi_square: 32^2 * 256 / 32 - 32 = 8160.
    EXPECT_EQ(*details, (combat::Details{
                            {"shots", "32"}, {"top_seed_count", "32"}, {"chi_square", "8160.0"}}));
}

// --- the combat service ---------------------------------------------------------------------

using test::EYE_Z;

// A shooter facing +x, an enemy five blocks ahead whose reference point passes 0.75 below the
// ray, and a teammate three blocks ahead squarely on it.
class ShotCountersTest : public ::testing::Test {
  protected:
    // The server takes its executor from `io` and the connection refers to the server, so this
    // initialisation depends on the order in which the members are declared.
    ShotCountersTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        // The world is on loan for the life of the fixture; the destructor hands it back while the
        // server still exists, since members are destroyed after the destructor body.
        test::borrow_flat_world(server);
        // z grows downwards. Shooter and target stand at the same z, and the target's reference
        // point lies 0.75 further down, which is the miss_by=0.75 expected throughout. The
        // teammate is placed 0.75 higher, which brings its reference point exactly onto the ray.
        shooter = add(0, "Shooter", retail::TEAM1, 100.5, EYE_Z);
        target = add(1, "Target", retail::TEAM2, 105.5, EYE_Z);
        mate = add(2, "Mate", retail::TEAM1, 103.5, EYE_Z - 0.75);
        shooter->set_orientation_vector(1, 0, 0);
        // Newer than the label 900 that shot() uses by default, so the test shots refer to an
        // earlier input than the latest one.
        shooter->_input_newest_label = 1000;
    }
    ~ShotCountersTest() override { test::return_flat_world(server); }

    PlayerPtr add(int id, const std::string& name, int team, double x, double z) {
        // The three players share one connection, which is enough because these tests read
        // counters and log lines, not sent packets.
        auto player = std::make_shared<Player>(id, name, team, retail::RIFLE_TOOL, &connection);
        server.players.add(player);
        server.teams.at(team).add_player(player.get());
        // y is the same 100.5 for everybody, so the players line up along x and a shot along +x
        // has no sideways error.
        player->spawn(x, 100.5, z);
        return player;
    }

    // The origin equals the shooter's spawn point and the ray points along +x; aim_y tilts it
    // sideways. Fields not set here, such as the seed, keep the packet's defaults, and tests that
    // need others change the returned copy.
    packets::ShootPacket shot(double aim_y = 0.0, std::int32_t label = 900) const {
        packets::ShootPacket packet;
        packet.loop_count = label;
        packet.x = 100.5f;
        packet.y = 100.5f;
        packet.z = static_cast<float>(EYE_Z);
        packet.ori_x = 1.0f;
        packet.ori_y = static_cast<float>(aim_y);
        return packet;
    }

    // The messages of the "combat.shots" logger that start with `prefix`.
    static std::vector<std::string> messages(test::LogCapture& logs, const std::string& prefix) {
        const std::string tag = "combat.shots: ";
        std::vector<std::string> out;
        for (const std::string& line : logs.lines()) {
            const auto at = line.find(tag);
            if (at == std::string::npos) continue;
            // Cuts off everything up to and including the logger tag, so the expected strings do
            // not depend on what the capture puts in front. The prefix is then matched against the
            // message itself, so "shot" finds both dropped and missed lines.
            std::string message = line.substr(at + tag.size());
            if (message.starts_with(prefix)) out.push_back(std::move(message));
        }
        return out;
    }

    // Goes straight to the logging step with a ready-made reason, so no weapon state has to be
    // arranged to produce a drop line.
    void drop(const std::string& reason = "fire_rate") {
        combat()._log_shot_drop(*shooter, shot(), reason);
    }

    // Looks the tool up with at(), so asking for a weapon that was never counted does not quietly
    // add an empty entry.
    const combat::WeaponShotCounts& weapon_counts(int tool) {
        return combat::anticheat_stats(*shooter).weapons.at(tool);
    }

    CombatSystem& combat() { return get_combat_system(server); }

    // Members are destroyed in reverse order: players first, then the connection, the server and
    // last the io_context whose executor the server was given. Keep this order when adding
    // members.
    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    PlayerPtr shooter, target, mate;
};

TEST_F(ShotCountersTest, TallyCountsPullsHitsHeadshotsAndPellets) {
    // A shotgun pull whose three pellets damage one player: one hit, three pellet hits.
    shooter->set_tool(retail::SHOTGUN_TOOL);
    // A tally runs as begin, any number of noted hits, then end. The counters are checked after
    // the end call, which also empties the single tally slot.
    combat()._begin_shot_tally(*shooter);
    // Each pellet is noted on its own, yet the pull yields hits=1 and pellet_hits=3, so accuracy
    // figures cannot exceed one hit per shot.
    for (int pellet = 0; pellet < 3; ++pellet) combat()._note_player_hit(*shooter, false);
    combat()._note_player_hit(*target, true);  // another attacker's hit is not this tally's
    combat()._end_shot_tally(*shooter);
    EXPECT_FALSE(combat()._shot_tally);
    // Held by reference, so the later pulls show up in it and the figures below are running
    // totals: shots go 1, 2, 3 and pellet_hits 3, 4.
    const combat::AnticheatStats& stats = combat::anticheat_stats(*shooter);
    EXPECT_EQ(stats.shots, 1);
    EXPECT_EQ(stats.hits, 1);
    EXPECT_EQ(stats.headshots, 0);
    EXPECT_EQ(stats.pellet_hits, 3);
    EXPECT_EQ(weapon_counts(retail::SHOTGUN_TOOL).shots, 1);
    EXPECT_EQ(weapon_counts(retail::SHOTGUN_TOOL).hits, 1);

    // A melee head hit counts a headshot though melee damage ignores the head.
    shooter->set_tool(retail::SPADE_TOOL);
    // The spade is in hand before the tally opens, and the counts land under it; the totals of the
    // player keep adding up across both weapons.
    combat()._begin_shot_tally(*shooter);
    combat()._note_player_hit(*shooter, true);
    combat()._end_shot_tally(*shooter);
    EXPECT_EQ(stats.shots, 2);
    EXPECT_EQ(stats.hits, 2);
    EXPECT_EQ(stats.headshots, 1);
    EXPECT_EQ(stats.pellet_hits, 4);
    EXPECT_EQ(weapon_counts(retail::SPADE_TOOL).headshots, 1);

    // A miss is a shot without a hit.
    combat()._begin_shot_tally(*shooter);
    // No hit was noted between begin and end. The spade now has two shots, the head hit and this
    // miss, while the hit total stays at 2.
    combat()._end_shot_tally(*shooter);
    EXPECT_EQ(stats.shots, 3);
    EXPECT_EQ(stats.hits, 2);
    EXPECT_EQ(weapon_counts(retail::SPADE_TOOL).shots, 2);
}

TEST_F(ShotCountersTest, TallyOfAnotherShooterOrABotCountsNothing) {
    // The slot belongs to the target; ending it for the shooter only clears it.
    combat()._begin_shot_tally(*target);
    combat()._note_player_hit(*target, false);
    combat()._end_shot_tally(*shooter);
    EXPECT_FALSE(combat()._shot_tally);
    // The stats object is still unset for both players: a discarded tally leaves no record, not
    // even one full of zeros.
    EXPECT_FALSE(shooter->_anticheat_stats);
    EXPECT_FALSE(target->_anticheat_stats);
    // A new tally replaces a running one.
    combat()._begin_shot_tally(*target);
    // The second begin overwrites the target's tally, so the end call for the target finds a slot
    // owned by the shooter and counts nothing.
    combat()._begin_shot_tally(*shooter);
    combat()._end_shot_tally(*target);
    EXPECT_FALSE(target->_anticheat_stats);

    // A bot goes through the same calls as a human: a full tally with a head hit, a rejection and
    // a seed observation. None of them may create its stats object.
    shooter->is_bot = true;
    combat()._begin_shot_tally(*shooter);
    combat()._note_player_hit(*shooter, true);
    combat()._end_shot_tally(*shooter);
    combat()._reject(*shooter, "shot_origin_far");
    combat()._observe_pellet_seed(*shooter, shot());
    EXPECT_FALSE(shooter->_anticheat_stats);
}

TEST_F(ShotCountersTest, RejectionsCountPerKind) {
    // The detail pairs do not take part in the key: one call with a distance and one without add
    // up to 2 for the same kind.
    combat()._reject(*shooter, "shot_origin_far", {{"distance", "9.00"}});
    combat()._reject(*shooter, "shot_origin_far");
    combat()._reject(*shooter, "melee_out_of_reach");
    // Comparing the whole map also rules out stray kinds, which a lookup of the two expected
    // entries would miss.
    EXPECT_EQ(
        combat::anticheat_stats(*shooter).rejected,
        (std::map<std::string, std::int64_t>{{"melee_out_of_reach", 1}, {"shot_origin_far", 2}}));
}

TEST_F(ShotCountersTest, SeedHistogramCountsLowBitsAndJudgesSkewFrom32Shots) {
    // Fetches the stats afresh on each call, because the test resets the stats object halfway and
    // a kept reference would dangle.
    const auto skewed = [&] {
        return combat::seed_skew_details(combat::anticheat_stats(*shooter).pellet_seeds);
    };
    packets::ShootPacket packet = shot();
    // 261 and 5 share their low eight bits, so the histogram must file this seed under 5.
    packet.seed = 256 + 5;
    // One short of the minimum: 31 identical seeds are counted but not judged, and the next
    // observation tips the verdict.
    for (int i = 0; i < 31; ++i) combat()._observe_pellet_seed(*shooter, packet);
    EXPECT_EQ(combat::anticheat_stats(*shooter).pellet_seeds,
              (std::map<int, std::int64_t>{{5, 31}}));
    EXPECT_FALSE(skewed());
    combat()._observe_pellet_seed(*shooter, packet);
    const auto details = skewed();
    ASSERT_TRUE(details);
    // Index 1 is the second pair in the order shots, top_seed_count, chi_square.
    EXPECT_EQ((*details)[1], (std::pair<std::string, std::string>{"top_seed_count", "32"}));

    // 32 distinct seeds are never skew.
    shooter->_anticheat_stats.reset();
    for (int seed = 0; seed < 32; ++seed) {
        // Multiples of 7 up to 31 * 7 = 217 stay below 256, so taking the low bits cannot merge
        // two of them. The most frequent seed then has 1 of 32 shots, well under a fifth.
        packet.seed = seed * 7;
        combat()._observe_pellet_seed(*shooter, packet);
    }
    EXPECT_EQ(combat::anticheat_stats(*shooter).pellet_seeds.size(), 32u);
    EXPECT_FALSE(skewed());
}

TEST_F(ShotCountersTest, DropLineNamesTheAimedAtEnemyAndKeepsTheContextOrder) {
    // The distance and miss_by expected below are derived from this position, so a spawn that
    // moved the player would be noticed here first.
    ASSERT_EQ(target->position(), (Vec3{105.5, 100.5, EYE_Z}));
    test::LogCapture logs;
    // The reason is written as given, parentheses included, and the extra pairs follow the target
    // keys in the order they were passed. The distance is 105.5 - 100.5 = 5.0.
    combat()._log_shot_drop(*shooter, shot(), "shot_origin_far(9.00)", {{"a", "1"}, {"b", "x"}});
    EXPECT_EQ(messages(logs, "shot dropped"),
              (std::vector<std::string>{
                  "shot dropped player=0 name='Shooter' reason=shot_origin_far(9.00) tool=6 "
                  "loop=900 target='Target' distance=5.0 miss_by=0.75 a=1 b=x"}));
}

TEST_F(ShotCountersTest, AimedAtPlayerIsTheNearestRayEnemyAliveAndAhead) {
    const combat::Point origin{100.5, 100.5, EYE_Z};
    // `along` is measured along the ray and `miss_by` across it. The teammate is both closer and
    // exactly on the ray, but is passed over while friendly fire is off.
    auto aimed = combat()._intended_target(*shooter, origin, {1.0, 0.0, 0.0});
    ASSERT_TRUE(aimed);
    EXPECT_EQ(aimed->target, target.get());
    EXPECT_DOUBLE_EQ(aimed->along, 5.0);
    EXPECT_DOUBLE_EQ(aimed->miss_by, 0.75);

    // Friendly fire makes the teammate squarely on the ray the aimed-at player.
    server.config.friendly_fire = true;
    aimed = combat()._intended_target(*shooter, origin, {1.0, 0.0, 0.0});
    ASSERT_TRUE(aimed);
    EXPECT_EQ(aimed->target, mate.get());
    EXPECT_DOUBLE_EQ(aimed->miss_by, 0.0);
    // Turned off again because the checks below expect no result with the teammate still alive and
    // ahead.
    server.config.friendly_fire = false;

    // Nobody behind the shooter, and the dead are not aimed at.
    EXPECT_FALSE(combat()._intended_target(*shooter, origin, {-1.0, 0.0, 0.0}));
    target->die();
    EXPECT_FALSE(combat()._intended_target(*shooter, origin, {1.0, 0.0, 0.0}));

    // A drop line without an aimed-at player, or with a non-finite origin, has no target keys.
    target->spawn(105.5, 100.5, EYE_Z);
    packets::ShootPacket packet = shot();
    packet.x = std::numeric_limits<float>::quiet_NaN();
    test::LogCapture logs;
    combat()._log_shot_drop(*shooter, packet, "non_finite_values");
    EXPECT_EQ(
        messages(logs, "shot dropped"),
        (std::vector<std::string>{
            "shot dropped player=0 name='Shooter' reason=non_finite_values tool=6 loop=900"}));
}

TEST_F(ShotCountersTest, TwentyLinesPerWindowThenTheNextWindowReportsTheSuppressed) {
    test::LogCapture logs;
    // Twenty lines are written; the twenty-first is counted as suppressed instead.
    for (int i = 0; i < 21; ++i) drop();
    ASSERT_TRUE(shooter->_shot_log_window);
    EXPECT_EQ(shooter->_shot_log_window->written, 20);
    EXPECT_EQ(shooter->_shot_log_window->suppressed, 1);
    // Still within the window: suppressed.
    shooter->_shot_log_window->started_at -= 9.5;
    drop();
    EXPECT_EQ(shooter->_shot_log_window->suppressed, 2);
    // The window has ended: the first line of the next one reports both, the second nothing.
    shooter->_shot_log_window->started_at -= 1.0;
    // The first line of the new window carries the count of 2 and clears it, so the line after it
    // has no such key.
    drop("reloading");
    drop("empty_clip");
    const auto lines = messages(logs, "shot dropped");
    // Twenty lines from the first window and two from the second; the two suppressed ones never
    // reached the log.
    ASSERT_EQ(lines.size(), 22u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(lines[i].find("suppressed_before"), std::string::npos) << i;
    }
    EXPECT_TRUE(lines[20].starts_with("shot dropped player=0 name='Shooter' reason=reloading "));
    // suppressed_before comes last on the line, after all other keys.
    EXPECT_TRUE(lines[20].ends_with(" suppressed_before=2")) << lines[20];
    EXPECT_EQ(lines[21].find("suppressed_before"), std::string::npos);
}

TEST_F(ShotCountersTest, BotsWriteNoLineAndKeepNoWindow) {
    shooter->is_bot = true;
    test::LogCapture logs;
    drop();
    combat()._log_cadence_drop(*shooter, shot(), 0.0);
    // The same arguments produce a line for a human shooter, so the silence here comes from the
    // bot flag alone.
    combat()._log_near_miss(*shooter, shot(), {100.5, 100.5, EYE_Z}, {1.0, 0.0, 0.0},
                            weapons::get_weapon_profile(retail::RIFLE_TOOL));
    // The short prefix covers "shot dropped" and "shot missed" at once.
    EXPECT_TRUE(messages(logs, "shot").empty());
    EXPECT_FALSE(shooter->_shot_log_window);
    EXPECT_FALSE(shooter->_anticheat_stats);
}

TEST_F(ShotCountersTest, CadenceDropsAreClassifiedWithTheirDetails) {
    // The time is passed in, not read from a clock, so reload_left and due_in come out as exact
    // figures.
    constexpr double NOW = 500.0;
    struct Case {
        const char* what;
        std::function<void(Player&)> arrange;
        const char* tail;  // after "reason="
    };
    const std::vector<Case> cases{
        {"reloading",
         [](Player& p) {
             // The clip is empty as well, which shows that a running reload is named before an
             // empty clip. reload_left is the end time minus NOW, 0.250.
             p.reloading = true;
             p.reload_end_time = NOW + 0.25;
             p.ammo_clip = 0;
         },
         "reloading tool=6 loop=900 target='Target' distance=5.0 miss_by=0.75 clip=0 "
         "reserve=20 reload_left=0.250"},
        {"empty clip", [](Player& p) { p.ammo_clip = 0; },
         "empty_clip tool=6 loop=900 target='Target' distance=5.0 miss_by=0.75 clip=0 "
         "reserve=20"},
        {"fire rate without a lane", [](Player&) {},
         "fire_rate tool=6 loop=900 target='Target' distance=5.0 miss_by=0.75 clip=10 "
         "reserve=20"},
        {"fire rate with a labelled lane",
         [](Player& p) {
             // Indexing creates the lane, and the reference is needed for the writes to reach the
             // player. The shot's label 900 minus 896 gives label_gap=4, and due_in is the lane's
             // due time minus NOW.
             auto& lane = p._action_lanes[std::string(action_clock::FIRE_LANE)];
             lane.label = 896;
             lane.due = NOW + 0.05;
             lane.tokens = 0.4;
         },
         "fire_rate tool=6 loop=900 target='Target' distance=5.0 miss_by=0.75 clip=10 "
         "reserve=20 label_gap=4 due_in=0.050 tokens=0.40"},
        {"fire rate with an unlabelled lane",
         [](Player& p) {
             // The label is left unset, so label_gap is absent from the line. A due time already
             // past gives a negative due_in.
             auto& lane = p._action_lanes[std::string(action_clock::FIRE_LANE)];
             lane.due = NOW - 0.125;
             lane.tokens = 1.0;
         },
         "fire_rate tool=6 loop=900 target='Target' distance=5.0 miss_by=0.75 clip=10 "
         "reserve=20 due_in=-0.125 tokens=1.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share one shooter, so each starts from a fresh spawn. Nothing else in the loop
        // ends the reload of the first case. Ammunition is set after the spawn so that the clip
        // and reserve figures are those given here.
        shooter->spawn(100.5, 100.5, EYE_Z);
        shooter->_action_lanes.clear();
        shooter->ammo_clip = 10;
        shooter->ammo_reserve = 20;
        shooter->_shot_log_window.reset();
        c.arrange(*shooter);
        test::LogCapture logs;
        combat()._log_cadence_drop(*shooter, shot(), NOW);
        EXPECT_EQ(messages(logs, "shot dropped"),
                  (std::vector<std::string>{"shot dropped player=0 name='Shooter' reason=" +
                                            std::string(c.tail)}));
    }
}

TEST_F(ShotCountersTest, NearMissesOfSlowSinglePelletGunsWithinOneBlock) {
    const combat::Point origin{100.5, 100.5, EYE_Z};
    const combat::Point ahead{1.0, 0.0, 0.0};
    const auto& rifle = weapons::get_weapon_profile(retail::RIFLE_TOOL);
    {
        test::LogCapture logs;
        // With no rewind installed and no round-trip time known, both print as None rather than as
        // zero.
        combat()._log_near_miss(*shooter, shot(), origin, ahead, rifle);
        EXPECT_EQ(messages(logs, "shot missed"),
                  (std::vector<std::string>{
                      "shot missed player=0 name='Shooter' tool=6 target='Target' distance=5.0 "
                      "miss_by=0.75 rewind_ms=None zoom=False rtt_ms=None"}));
    }
    {
        // The installed rewind and the zoom of the shot's frame are shown.
        combat()._lag_rewind = lag_compensation::RewindContext{};
        combat()._lag_rewind->rewind_ms = 100.0;
        shooter->input.zoom = true;
        test::LogCapture logs;
        combat()._log_near_miss(*shooter, shot(), origin, ahead, rifle);
        const auto lines = messages(logs, "shot missed");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(" rewind_ms=100.0 zoom=True rtt_ms=None")) << lines[0];
        combat()._lag_rewind.reset();
        shooter->input.zoom = false;
    }
    // Each case breaks one condition of the line logged above: the first moves the origin, the
    // others keep it and change the weapon.
    struct Case {
        const char* what;
        int tool;
        combat::Point origin;
    };
    // Moving the origin to y 101.6 puts the ray 1.1 blocks to the side; with the 0.75 in height
    // the miss is about 1.33, over the limit of one block. The packet still says 100.5, so it is
    // the origin argument that counts.
    for (const Case& c : std::vector<Case>{
             {"more than a block off", retail::RIFLE_TOOL, {100.5, 101.6, EYE_Z}},
             {"a fast gun", retail::SMG_TOOL, origin},
             {"several pellets", retail::SHOTGUN_TOOL, origin},
             {"a melee tool", retail::SPADE_TOOL, origin},
         }) {
        SCOPED_TRACE(c.what);
        // The tool in hand and the profile passed below must describe the same weapon.
        shooter->set_tool(c.tool);
        test::LogCapture logs;
        combat()._log_near_miss(*shooter, shot(), c.origin, ahead,
                                weapons::get_weapon_profile(c.tool));
        EXPECT_TRUE(messages(logs, "shot missed").empty());
    }
}

TEST_F(ShotCountersTest, NearMissesShareTheDropWindow) {
    const combat::Point origin{100.5, 100.5, EYE_Z};
    const auto& rifle = weapons::get_weapon_profile(retail::RIFLE_TOOL);
    // Uses up the window exactly, with nothing suppressed so far.
    for (int i = 0; i < 20; ++i) drop();
    {
        test::LogCapture logs;
        // This near miss would be logged in a fresh window; here it becomes the first suppressed
        // entry.
        combat()._log_near_miss(*shooter, shot(), origin, {1.0, 0.0, 0.0}, rifle);
        EXPECT_TRUE(messages(logs, "shot missed").empty());
    }
    shooter->_shot_log_window->started_at -= 11.0;
    test::LogCapture logs;
    // The suppressed count is 1, the near miss above, since all twenty drops were written. Drops
    // and near misses therefore share both the allowance and the count.
    combat()._log_near_miss(*shooter, shot(), origin, {1.0, 0.0, 0.0}, rifle);
    const auto lines = messages(logs, "shot missed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" rtt_ms=None suppressed_before=1")) << lines[0];
}

}  // namespace
}  // namespace kelvarn
