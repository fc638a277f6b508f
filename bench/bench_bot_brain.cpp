// One decision of each of 32 bots on the hill map, heading for the far side under a planning
// budget sized for them, as a share of the 16.7 ms tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_budget.h"
#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/controller/worker_loop.h"
#include "support/vxl_writer.h"

namespace {

using namespace kelvarn;
using namespace kelvarn::bots;

void BM_BrainDecides32Bots(benchmark::State& state) {
    nav::SimpleVoxelWorld world(std::make_shared<nav::PlanningBudget>(24.0, 8.0));
    MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    const auto bytes = test::hill_map().bytes();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    world.load(snapshot);
    SimpleBotBrain brain(world);
    std::vector<PlayerSnapshot> players;
    // Even ids play for team 2 at x = 100 and odd ids for team 3 at x = 400, with y running from
    // 100 for id 0 to 348 for id 31.
    for (int id = 0; id < 32; ++id) {
        PlayerSnapshot p;
        p.player_id = id;
        p.generation = 1;
        p.team = id % 2 == 0 ? 2 : 3;
        p.alive = p.spawned = p.is_bot = true;
        const int x = id % 2 == 0 ? 100 : 400, y = 100 + id * 8;
        const auto node = world.surface(x, y, 0.0, 240);
        // A column without a surface node still gets a position, at z = 0.
        p.position = node ? node->position() : Vector3{x + 0.5, y + 0.5, 0.0};
        p.eye = {p.position.x, p.position.y, p.position.z - 1.0};
        p.life_id = 1;
        players.push_back(p);
    }
    // Keeps counting across iterations, so no two frames share an id: the first pass uses 1 to 32,
    // the second 33 to 64.
    std::int64_t frame_id = 0;
    double now = 1.0;
    for (auto _ : state) {
        // The frames are built inside the timed loop, so their allocation is part of the measured
        // share.
        std::vector<Shared<PerceptionFrame>> frames;
        for (const PlayerSnapshot& self : players) {
            auto frame = std::make_shared<PerceptionFrame>();
            frame->frame_id = ++frame_id;
            frame->map_epoch = 1;
            frame->observer_id = self.player_id;
            frame->observer_generation = 1;
            frame->created_at = now;
            // The observer is the only player in its frame, so no decision has an enemy listed
            // there.
            frame->players = {self};
            for (int team : {2, 3}) {
                ObjectiveSnapshot anchor;
                anchor.kind = "team_anchor";
                anchor.team = team;
                // Players 0 and 1 are the first of teams 2 and 3, so each anchor lies on its own
                // team's side.
                anchor.position = team == 2 ? players[0].position : players[1].position;
                frame->objectives.push_back(anchor);
            }
            frames.push_back(std::move(frame));
        }
        // Takes the whole batch before the first decision of the pass.
        refresh_planning_observers(world, frames);
        for (const auto& frame : frames)
            benchmark::DoNotOptimize(decide_current_frame(world, brain, *frame));
        // Frame time moves on by an eighth of a second per pass, from 1.0 to 2.0 after eight,
        // while the players stay where they were placed.
        now += 0.125;
    }
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_BrainDecides32Bots)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
