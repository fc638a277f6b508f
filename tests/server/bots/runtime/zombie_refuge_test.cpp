// The survivors' refuge: elections on small column-height fixtures, the breach test, the
// standing refuge through a round on a hand-stepped clock, and the region filter read from a
// real navigation cache file.

#include "server/bots/runtime/zombie_refuge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/botnav_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

constexpr int GROUND = 200;
constexpr int WATER = 239;

// Flat ground at GROUND.
int level(int, int) {
    return GROUND;
}

// Ground with a 5 x 5 mound of top 192 centred on (120, 100).
int mound(int x, int y) {
    return std::abs(x - 120) <= 2 && std::abs(y - 100) <= 2 ? 192 : GROUND;
}

// Water everywhere but an 11 x 11 island of top 230 centred on (140, 100).
int island(int x, int y) {
    return std::abs(x - 140) <= 5 && std::abs(y - 100) <= 5 ? 230 : WATER;
}

// Flat ground, but every column of even x is one level higher than its neighbours.
int ridges(int x, int) {
    return x % 2 == 0 ? GROUND - 2 : GROUND;
}

Vector3 refuge_on(int x, int y, int top) {
    return {x + 0.5, y + 0.5, top - refuge::PLAYER_ABOVE_SURFACE};
}

TEST(RefugeElection, ChoosesOnFixtureGrids) {
    struct Case {
        const char* name;
        SurfaceHeight surface;
        std::vector<Vector3> survivors;
        std::vector<Vector3> exclude;
        std::optional<Vector3> expected;
    };
    const Case cases[] = {
        {"the raised mound beats level ground nearer by",
         mound,
         {{100, 100, 197}},
         {},
         refuge_on(120, 100, 192)},
        {"level ground: the candidate nearest the survivors' centre",
         level,
         {{99, 97, 197}, {103.6, 100.4, 197}},
         {},
         refuge_on(100, 100, GROUND)},
        {"the only dry, flat spot in the water",
         island,
         {{100, 100, 236}},
         {},
         refuge_on(140, 100, 230)},
        {"all water: no refuge",
         [](int, int) { return WATER; },
         {{100, 100, 236}},
         {},
         std::nullopt},
        {"nothing flat: no refuge", ridges, {{100, 100, 197}}, {}, std::nullopt},
        {"a corner: columns below 2 are never candidates",
         level,
         {{1, 1, 197}},
         {},
         refuge_on(4, 4, GROUND)},
        {"an excluded point keeps 12 blocks clear; ties keep grid order",
         level,
         {{100, 100, 197}},
         {{100, 100, 197}},
         refuge_on(88, 96, GROUND)},
        {"no survivors: no refuge", level, {}, {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elect_refuge(c.surface, c.survivors, {}, c.exclude), c.expected) << c.name;
}

TEST(RefugeElection, RegionFilterAndHordeSide) {
    // The mound lies in another walkable region than the survivors: level ground wins.
    const RegionLookup regions = [](int x, int) -> std::uint32_t { return x < 110 ? 1 : 2; };
    EXPECT_EQ(elect_refuge(mound, {{100, 100, 197}}, {}, {}, regions), refuge_on(100, 100, GROUND));
    // A survivor on a column without a region leaves no filter.
    const RegionLookup none = [](int, int) -> std::uint32_t { return 0; };
    EXPECT_EQ(elect_refuge(mound, {{100, 100, 197}}, {}, {}, none),
              refuge_on(120, 100, GROUND - 8));

    // On level ground, of two candidates equally far from the survivors, the one away from
    // the horde wins.
    const auto chosen = elect_refuge(level, {{102, 102, 197}}, {{140, 102, 197}});
    ASSERT_TRUE(chosen);
    EXPECT_LT(chosen->x, 102.0);
}

TEST(RefugeElection, AStepExaminesOneCandidateAndTheJobEndsWithTheWholeResult) {
    RefugeElectionJob job(mound, {{100, 100, 197}});
    int steps = 1;
    while (!job.step()) ++steps;
    EXPECT_EQ(job.result(), elect_refuge(mound, {{100, 100, 197}}));
    EXPECT_EQ(steps, job.candidates() + 1);
    EXPECT_GT(job.candidates(), 500) << "a 56-block disc on a 4-block grid";
    EXPECT_LE(job.candidates(), refuge::MAX_CANDIDATES);

    RefugeElectionJob capped(level, {{100, 100, 197}}, {}, {}, {}, 56, 4, 10);
    while (!capped.step()) {
    }
    EXPECT_EQ(capped.candidates(), 11) << "the eleventh candidate ends the search";
    EXPECT_TRUE(capped.result());
}

TEST(RefugeElection, BreachNeedsPlanarReachAndHeight) {
    const Vector3 refuge = refuge_on(100, 100, 192);
    struct Case {
        Vector3 zombie;
        bool breached;
    };
    const Case cases[] = {
        {{105.5, 100.5, refuge.z}, true},         // 5 beside, same height
        {{105.5, 100.5, refuge.z + 4.0}, false},  // 5 beside, 4 lower
        {{106.6, 100.5, refuge.z}, false},        // 6.1 beside
        {{100.5, 104.5, refuge.z - 3.0}, true},   // 3 higher still counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(refuge_breached(refuge, {c.zombie}), c.breached)
            << c.zombie.x << "," << c.zombie.y << "," << c.zombie.z;
    EXPECT_FALSE(refuge_breached(refuge, {}));
}

// A round of the Zombie mode as the refuge sees it.
struct Round {
    int mode_token = 0;
    RefugeView view;
    Round() {
        view.mode = &mode_token;
        view.map_name = "fixture";
        view.phase = ZombiePhase::ACTIVE;
        view.survivors = {{100, 100, 197}};
        view.surface_z = mound;
    }
};

// A budget clock that stands still: every election runs to its end in one call.
SecondsClock frozen() {
    return [] { return 0.0; };
}

TEST(ZombieRefuge, RoundLifecycle) {
    ZombieRefuge refuges(frozen());
    Round round;

    round.view.phase = ZombiePhase::WAITING;
    EXPECT_FALSE(refuges.objective(round.view, 0.0));
    round.view.phase = ZombiePhase::COUNTDOWN;
    std::optional<ObjectiveSnapshot> o;
    for (int call = 0; call < 1000 && !o; ++call) o = refuges.objective(round.view, 1.0);
    ASSERT_TRUE(o) << "the countdown elects a refuge";
    EXPECT_EQ(o->kind, "zombie_refuge");
    EXPECT_EQ(o->team, ZombieMode::SURVIVOR_TEAM);
    EXPECT_EQ(o->position, refuge_on(120, 100, 192));
    EXPECT_EQ(o->state, 1);
    EXPECT_EQ(o->carrier_id, -1);
    EXPECT_EQ(o->attacker, -1);
    EXPECT_EQ(o->expires_in, -1.0);

    // The intermission publishes nothing but keeps the refuge.
    round.view.phase = ZombiePhase::INTERMISSION;
    EXPECT_FALSE(refuges.objective(round.view, 2.0));
    EXPECT_TRUE(refuges.standing());
    round.view.phase = ZombiePhase::ACTIVE;
    EXPECT_EQ(refuges.objective(round.view, 3.0)->state, 1);

    // No living survivor drops it; the next election starts again at 1.
    round.view.survivors.clear();
    EXPECT_FALSE(refuges.objective(round.view, 4.0));
    EXPECT_FALSE(refuges.standing());
    round.view.survivors = {{100, 100, 197}};
    for (int call = 0; call < 1000 && !refuges.standing(); ++call)
        refuges.objective(round.view, 5.0);
    EXPECT_EQ(refuges.standing()->generation, 1);

    // A new round waiting for players clears everything.
    round.view.phase = ZombiePhase::WAITING;
    EXPECT_FALSE(refuges.objective(round.view, 6.0));
    EXPECT_FALSE(refuges.standing());

    // So does another map.
    round.view.phase = ZombiePhase::ACTIVE;
    for (int call = 0; call < 1000 && !refuges.standing(); ++call)
        refuges.objective(round.view, 7.0);
    ASSERT_TRUE(refuges.standing());
    round.view.map_name = "other";
    round.view.phase = ZombiePhase::RESETTING;
    refuges.objective(round.view, 8.0);
    EXPECT_FALSE(refuges.standing());
}

// A budget clock that advances a fixed amount at every reading.
SecondsClock ticking(double per_read) {
    auto now = std::make_shared<double>(0.0);
    return [now, per_read] { return *now += per_read; };
}

TEST(ZombieRefuge, AnElectionSpreadsOverCallsWithinTheAllowance) {
    // Every reading of the budget clock costs 1/1024 s (exact in binary): three steps fit a
    // 2 ms call.
    ZombieRefuge refuges(ticking(1.0 / 1024.0));
    Round round;
    int calls = 0;
    std::optional<ObjectiveSnapshot> o;
    while (!o && calls < 1000) {
        o = refuges.objective(round.view, 1.0);
        ++calls;
        if (!o) {
            EXPECT_TRUE(refuges.electing());
        }
    }
    ASSERT_TRUE(o);
    RefugeElectionJob whole(mound, round.view.survivors);
    while (!whole.step()) {
    }
    EXPECT_EQ(o->position, *whole.result());
    EXPECT_EQ(calls, (whole.candidates() + 1 + 2) / 3) << "three steps a call, no more";
}

TEST(ZombieRefuge, AnElectionCarriedOverReadsTheHeightsOfTheCallThatStepsIt) {
    ZombieRefuge refuges(ticking(1.0 / 1024.0));
    Round round;
    const auto retired = std::make_shared<bool>(false);
    round.view.surface_z = [retired](int x, int y) {
        EXPECT_FALSE(*retired) << "the heights of an earlier call were read";
        return mound(x, y);
    };
    EXPECT_FALSE(refuges.objective(round.view, 1.0));
    ASSERT_TRUE(refuges.electing());
    *retired = true;
    round.view.surface_z = mound;
    std::optional<ObjectiveSnapshot> o;
    for (int call = 0; call < 1000 && !o; ++call) o = refuges.objective(round.view, 1.0);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->position, refuge_on(120, 100, 192));
}

TEST(ZombieRefuge, ReElectionWhenBreachedOrUnreached) {
    ZombieRefuge refuges(ticking(1.0 / 1024.0));
    Round round;
    round.view.surface_z = level;
    const auto settle = [&](double now) {
        std::optional<ObjectiveSnapshot> o;
        for (int call = 0; call < 1000; ++call) {
            o = refuges.objective(round.view, now);
            if (!refuges.electing()) break;
        }
        return o;
    };
    const auto first = settle(0.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->position, refuge_on(100, 100, GROUND));
    EXPECT_EQ(first->state, 1);

    // A zombie 5 blocks beside it at its height: while the new election runs the old refuge
    // stays published, then one at least 12 blocks away stands as generation 2.
    round.view.zombies = {{105.5, 100.5, first->position.z}};
    const auto during = refuges.objective(round.view, 10.0);
    EXPECT_TRUE(refuges.electing());
    ASSERT_TRUE(during);
    EXPECT_EQ(during->position, first->position);
    const auto second = settle(10.0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, 2);
    // The candidate's column corner lies more than 12 blocks from the excluded point.
    EXPECT_GT(std::hypot(second->position.x - 0.5 - first->position.x,
                         second->position.y - 0.5 - first->position.y),
              refuge::EXCLUSION_RADIUS);
    EXPECT_EQ(refuges.excluded(), 1U);

    // 45 s after its election a survivor within 12 blocks keeps it; one who came and went
    // does not.
    round.view.zombies.clear();
    round.view.survivors = {second->position};
    EXPECT_EQ(settle(56.0)->state, 2);
    round.view.survivors = {{second->position.x + 20.0, second->position.y, 197}};
    EXPECT_EQ(settle(54.0)->state, 2) << "not yet 45 s";
    const auto third = settle(56.0);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->state, 3);
    EXPECT_NE(third->position, second->position);

    // 90 s after they were excluded, the old spots may be chosen again.
    EXPECT_EQ(refuges.excluded(), 2U);
    round.view.survivors = {{100, 100, 197}};
    round.view.zombies = {{third->position.x + 1.0, third->position.y, third->position.z}};
    settle(101.0);
    EXPECT_EQ(refuges.excluded(), 2U) << "the breach of the third refuge replaced the first";
}

TEST(ZombieRefuge, AFailedReElectionWithdrawsTheRefuge) {
    ZombieRefuge refuges(frozen());
    Round round;
    round.view.surface_z = island;
    round.view.survivors = {{140, 100, 227}};
    ASSERT_EQ(refuges.objective(round.view, 0.0)->position, refuge_on(140, 100, 230));
    // The island's one spot is excluded once breached: nothing is left.
    round.view.zombies = {{141, 100, 227.75}};
    EXPECT_FALSE(refuges.objective(round.view, 1.0));
    EXPECT_FALSE(refuges.standing());
    EXPECT_FALSE(refuges.objective(round.view, 2.0)) << "an election still excludes it";
}

TEST(ZombieRefuge, AFailingHeightReadIsContained) {
    test::LogCapture logs;
    ZombieRefuge refuges(frozen());
    Round round;
    ASSERT_TRUE(refuges.objective(round.view, 0.0));
    round.view.surface_z = [](int, int) -> int { throw std::runtime_error("no heights"); };
    round.view.zombies = {{120.5, 100.5, 189.75}};
    EXPECT_FALSE(refuges.objective(round.view, 1.0));
    EXPECT_FALSE(refuges.standing());
    EXPECT_FALSE(refuges.electing());
    EXPECT_EQ(logs.count("zombie refuge election failed"), 1U);
}

// Ground at GROUND split by a water channel at 150 <= x < 160, with a mound east of it.
test::VxlWriter split_map() {
    test::VxlWriter writer(512, 240);
    writer.heightmap(
        [](int x, int y) {
            if (x >= 150 && x < 160) return WATER;
            return std::abs(x - 180) <= 2 && std::abs(y - 100) <= 2 ? 192 : GROUND;
        },
        0xFF557744u);
    return writer;
}

// Polls the cache until it answers (the loader runs on its own thread), at most 60 s.
RegionLookup await_lookup(RefugeRegionCache& cache, const std::string& name,
                          const std::shared_ptr<const std::string>& raw,
                          const std::filesystem::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    RegionLookup lookup;
    while (!(lookup = cache.lookup(name, 7, raw, folder)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lookup;
}

TEST(RefugeRegions, ReadFromTheMapsNavigationCache) {
    test::TempDir dir;
    const test::VxlWriter writer = split_map();
    const std::vector<std::uint8_t> bytes = writer.bytes();
    const auto raw = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    test::write_botnav_cache(dir.path(), "split", bytes);

    RefugeRegionCache cache;
    const RegionLookup regions = await_lookup(cache, "split", raw, dir.path());
    ASSERT_TRUE(regions) << "the verified cache gives a lookup";
    EXPECT_NE(regions(100, 100), 0U);
    EXPECT_NE(regions(100, 100), regions(200, 100)) << "the channel parts two regions";
    EXPECT_EQ(regions(-1, 5), 0U);
    // Survivors west of the channel never get the mound east of it.
    const SurfaceHeight heights = [&writer](int x, int y) {
        for (int z = 0; z < 240; ++z)
            if (writer.solid(x, y, z)) return z;
        return WATER;
    };
    EXPECT_EQ(elect_refuge(heights, {{140, 100, 197}}), refuge_on(180, 100, 192));
    EXPECT_EQ(elect_refuge(heights, {{140, 100, 197}}, {}, {}, regions),
              refuge_on(140, 100, GROUND));
}

TEST(RefugeRegions, ACacheOfOtherMapBytesIsNotUsedAndNotRetried) {
    test::LogCapture logs;
    test::TempDir dir;
    const test::VxlWriter writer = split_map();
    const std::vector<std::uint8_t> bytes = writer.bytes();
    test::write_botnav_cache(dir.path(), "split", bytes);
    std::vector<std::uint8_t> altered = bytes;
    altered.back() ^= 1;
    const auto raw = std::make_shared<const std::string>(altered.begin(), altered.end());

    RefugeRegionCache cache;
    EXPECT_FALSE(cache.lookup("split", 7, raw, dir.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cache.loading() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(cache.loading());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.lookup("split", 7, raw, dir.path()));
    EXPECT_FALSE(cache.loading()) << "not retried while the map stays";
    EXPECT_EQ(logs.count("refuge region lookup unavailable"), 1U) << "loaded once per map";
}

}  // namespace
}  // namespace kelvarn::bots
