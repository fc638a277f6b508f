// Bot locomotion skills on a full 512 x 512 map: one ascent search up a six-level cliff, one that
// spends its whole expansion limit without a way up, and the skill driver's decisions (a running
// skill's next input, and an order that begins its search). Counters give each as a share of the
// search slice a decision may spend (12 ms) or of the one-shot plan's limit (20 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/bots/navigation/ascent_search.h"
#include "server/bots/navigation/locomotion_skill_driver.h"
#include "server/bots/navigation/skill_geometry.h"
#include "server/bots/navigation/voxel_world_reader.h"
#include "support/vxl_writer.h"

namespace {

using namespace kelvarn;
using namespace kelvarn::bots;

constexpr double DECISION_SLICE_SECONDS = SEARCH_SLICE_SECONDS;
constexpr double ONE_SHOT_SECONDS = 0.02;

benchmark::Counter share_of(const benchmark::State& state, double budget) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * budget,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Ground at 200 with a cliff six levels up east of x = 260.
nav::SimpleVoxelWorld& cliff_world() {
    static nav::SimpleVoxelWorld* world = [] {
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int x, int) { return x >= 260 ? 194 : 200; }, 0xFF405060u);
        writer.fill_column(511, 511, 239, 0xFF405060u);
        const auto bytes = writer.bytes();
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        auto* made = new nav::SimpleVoxelWorld();
        made->load(snapshot);
        return made;
    }();
    return *world;
}

PlayerSnapshot builder(int x, int y, int support) {
    PlayerSnapshot s;
    s.player_id = 1;
    s.generation = 1;
    s.life_id = 1;
    s.alive = true;
    s.spawned = true;
    s.position = node_position({x, y, support});
    s.eye = {s.position.x, s.position.y, s.position.z - 0.4};
    s.grounded = true;
    s.loadout = {2, 5};
    s.blocks = 50;
    return s;
}

const SliceClock FROZEN = [] { return 0.0; };

void BM_AscentSearchUpACliff(benchmark::State& state) {
    const VoxelWorldReader world(cliff_world());
    const auto abilities = ClimbAbilities::from_observer(builder(250, 256, 200));
    const Vector3 target = node_position({262, 256, 194});
    int expansions = 0;
    for (auto _ : state) {
        AscentSearch search(world, {250, 256, 200}, AscentGoal::toward(target), abilities,
                            {.radius = TOWARD_RADIUS, .max_expansions = SKILL_SEARCH_EXPANSIONS});
        if (search.advance(1e9, FROZEN) != "found") state.SkipWithError("no plan");
        expansions = search.expansions();
    }
    state.counters["expansions"] = expansions;
    state.counters["slice_share"] = share_of(state, DECISION_SLICE_SECONDS);
    state.counters["one_shot_share"] = share_of(state, ONE_SHOT_SECONDS);
}
BENCHMARK(BM_AscentSearchUpACliff)->Unit(benchmark::kMicrosecond);

void BM_AscentSearchExhausted(benchmark::State& state) {
    const VoxelWorldReader world(cliff_world());
    ClimbAbilities nothing;  // no tool, no blocks: the search spends its whole limit
    const Vector3 target = node_position({262, 256, 194});
    for (auto _ : state) {
        AscentSearch search(world, {250, 256, 200}, AscentGoal::toward(target), nothing,
                            {.radius = TOWARD_RADIUS, .max_expansions = SKILL_SEARCH_EXPANSIONS});
        benchmark::DoNotOptimize(search.advance(1e9, FROZEN));
    }
    state.counters["slice_share"] = share_of(state, DECISION_SLICE_SECONDS);
}
BENCHMARK(BM_AscentSearchExhausted)->Unit(benchmark::kMillisecond);

void BM_DriverRunningSkillDecision(benchmark::State& state) {
    LocomotionSkillDriver driver(cliff_world(), FROZEN);
    const PlayerSnapshot body = builder(250, 256, 200);
    const SkillRequest stairs{"pillar_up", std::nullopt, std::nullopt, 6, 0};
    if (!driver.request(body, std::nullopt, stairs, 1.0)) state.SkipWithError("no skill");
    double now = 1.0;
    for (auto _ : state) {
        now += 1e-6;  // within the step's time limits
        benchmark::DoNotOptimize(driver.step(body, std::nullopt, now));
    }
    state.counters["slice_share"] = share_of(state, DECISION_SLICE_SECONDS);
}
BENCHMARK(BM_DriverRunningSkillDecision)->Unit(benchmark::kMicrosecond);

void BM_DriverClimbOrderDecision(benchmark::State& state) {
    LocomotionSkillDriver driver(cliff_world());  // the real slice clock
    const PlayerSnapshot body = builder(250, 256, 200);
    const SkillRequest climb{"climb", node_position({262, 256, 194}), std::nullopt, 0, 0};
    double now = 1.0;
    for (auto _ : state) {
        driver.cancel(body);
        now += 0.1;
        benchmark::DoNotOptimize(driver.request(body, std::nullopt, climb, now));
    }
    state.counters["slice_share"] = share_of(state, DECISION_SLICE_SECONDS);
}
BENCHMARK(BM_DriverClimbOrderDecision)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
