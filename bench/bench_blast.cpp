// One grenade blast on the ground of the flat map: the seeded terrain footprint applied to the
// canonical map and broadcast, then 32 players in range with falloff, three sight rays each,
// the queued push and the damage call, as a fraction of the 16.7 ms budget of a 60 Hz tick.
// The footprint damages the ground without breaking it, so no collapse search is measured.
// The hill benches break ground: the load tool's hill map, a projectile or a placed charge
// whose footprint removes cells, the removals' collapse search, the journal entries and the
// ledger rows, one blast or a burst of them in one tick. The peers' hill blast is the same
// blast in a full server: 64 in-game humans on real loopback peers, every send framed for them.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/loopback_peers.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

#include "bench_budget.h"
#include "hill_server.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr double EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;

void BM_GrenadeBlast(benchmark::State& state) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("bench-missing-map");  // the flat map
    Connection connection(server, nullptr);
    auto thrower =
        std::make_shared<Player>(0, "thrower", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    server.players.add(thrower);
    thrower->spawn(300.5, 300.5, EYE_Z);
    // 32 enemies on a ring within the grenade's radius of 4, in god mode so the bench kills
    // nobody; each still takes the whole falloff, sight and push path.
    for (int i = 1; i <= 32; ++i) {
        auto target = std::make_shared<Player>(i, "target" + std::to_string(i), retail::TEAM2,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(target);
        const double angle = i * 0.19634954084936207;  // 2 pi / 32
        const double reach = 1.0 + (i % 3);
        target->spawn(200.5 + reach * std::cos(angle), 200.5 + reach * std::sin(angle), EYE_Z);
        target->god_mode = true;
    }
    BlastOptions options;
    options.terrain_damage_type = retail::GRENADE_DAMAGE;
    for (auto _ : state) {
        server._apply_blast(200.5, 200.5, world::FLAT_MAP_GROUND_Z - 0.5, 230.0, 4.0,
                            retail::GRENADE_KILL, thrower, options);
        // Outside the timing: the pushes wait for input frames that never come, and the
        // footprint's damage (4 points, below the 5 that break a map voxel) is forgotten, so
        // every blast meets the same ground.
        state.PauseTiming();
        for (const auto& player : server.players) player->_pending_explosion_impulses.clear();
        for (int x = 195; x <= 206; ++x)
            for (int y = 195; y <= 206; ++y)
                for (int z = world::FLAT_MAP_GROUND_Z; z <= world::FLAT_MAP_GROUND_Z + 5; ++z)
                    server.world_manager->clear_block_damage(x, y, z);
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_GrenadeBlast);

// The cells of a box as they stand, put back after each timed pass so every pass breaks the
// same ground.
class GroundRestore {
  public:
    GroundRestore(world::WorldManager& world, int x0, int y0, int x1, int y1)
        : world_(world), x0_(x0), y0_(y0), x1_(x1), y1_(y1) {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                for (int z = 0; z <= vrnlib::MAX_BUILD_Z; ++z)
                    cells_.push_back({world.get_solid(x, y, z), world.get_color(x, y, z)});
    }
    void restore() {
        std::size_t i = 0;
        for (int x = x0_; x <= x1_; ++x) {
            for (int y = y0_; y <= y1_; ++y) {
                for (int z = 0; z <= vrnlib::MAX_BUILD_Z; ++z, ++i) {
                    const auto [solid, colour] = cells_[i];
                    if (world_.get_solid(x, y, z) != solid)
                        world_.set_block(x, y, z, solid, colour);
                    world_.clear_block_damage(x, y, z);
                }
            }
        }
    }

  private:
    world::WorldManager& world_;
    int x0_, y0_, x1_, y1_;
    std::vector<std::pair<bool, std::uint32_t>> cells_;
};

struct HillBlast {
    int damage_type;
    double block_damage;
    double damage;
    int kill_type;
    bool charge;  // a placed charge: the packet names its entity
};

// Grenade, rocket 2 and a dynamite charge, the footprints of radius 4, 6 and 8.
constexpr std::array<HillBlast, 3> HILL_BLASTS{{
    {retail::GRENADE_DAMAGE, 4.0, 230.0, retail::GRENADE_KILL, false},
    {retail::ROCKET2_DAMAGE, 2.0, 40.0, retail::ROCKET2_KILL, false},
    {retail::DYNAMITE_DAMAGE, 5.0, 300.0, retail::DYNAMITE_KILL, true},
}};

// range(0): the row of HILL_BLASTS; range(1): blasts in the pass, each on its own stretch of
// hillside, as a burst of explosions lands in one tick.
void BM_HillBlast(benchmark::State& state) {
    const HillBlast& kind = HILL_BLASTS[static_cast<std::size_t>(state.range(0))];
    const int blasts = static_cast<int>(state.range(1));
    bench::HillServer hill;
    KelvarnServer& server = hill.server;
    world::WorldManager& world = *server.world_manager;
    Connection connection(server, nullptr);
    auto thrower =
        std::make_shared<Player>(0, "thrower", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    server.players.add(thrower);
    thrower->spawn(20.5, 20.5, world.get_height(20, 20) - 2.25);
    std::vector<std::array<double, 3>> centres;
    for (int i = 0; i < blasts; ++i) {
        const int x = 60 + (i % 8) * 48, y = 60 + (i / 8) * 48;
        centres.push_back({x + 0.5, y + 0.5, world.get_height(x, y) - 0.5});
    }
    // 32 enemies near the first blast, in god mode so nobody dies.
    for (int i = 1; i <= 32; ++i) {
        auto target = std::make_shared<Player>(i, "target" + std::to_string(i), retail::TEAM2,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(target);
        const double angle = i * 0.19634954084936207;
        const double reach = 2.0 + (i % 4);
        const double x = centres[0][0] + reach * std::cos(angle);
        const double y = centres[0][1] + reach * std::sin(angle);
        target->spawn(x, y, world.get_height(int(x), int(y)) - 2.25);
        target->god_mode = true;
    }
    std::vector<GroundRestore> ground;
    for (const auto& c : centres)
        ground.emplace_back(world, int(c[0]) - 10, int(c[1]) - 10, int(c[0]) + 10, int(c[1]) + 10);
    BlastOptions options;
    if (kind.charge) {
        options.native_damage_type = kind.damage_type;
        options.causer_entity_id = 900;
    } else {
        options.terrain_damage_type = kind.damage_type;
    }
    for (auto _ : state) {
        for (const auto& c : centres) {
            server._apply_blast(c[0], c[1], c[2], kind.damage, kind.block_damage, kind.kill_type,
                                thrower, options);
        }
        state.PauseTiming();
        for (const auto& player : server.players) player->_pending_explosion_impulses.clear();
        for (auto& box : ground) box.restore();
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_HillBlast)
    ->ArgNames({"kind", "blasts"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 16})
    ->Args({2, 16})
    ->Unit(benchmark::kMicrosecond);

constexpr int PEERS = 64;
// Enough that nobody in range dies, so every pass hurts the same living players.
constexpr int SURVIVING_HEALTH = 100000;

// range(0): the row of HILL_BLASTS (a charge's Damage names a charge every peer knows); range(1): 1
// where the players in range have their stock health, so the nearest die (KillAction, corpse), and
// are spawned again outside the timing. One blast on the hillside among 64 in-game humans, each on
// its own loopback peer: 32 enemies around the centre take the falloff, sight, push, damage and
// SetHP, the thrower and the rest stand away; every send of the blast reaches all 64 peers.
void BM_HillBlastAmongPeers(benchmark::State& state) {
    const HillBlast& kind = HILL_BLASTS[static_cast<std::size_t>(state.range(0))];
    const bool lethal = state.range(1) != 0;
    test::LoopbackPeers network(PEERS);
    bench::HillServer hill;
    KelvarnServer& server = hill.server;
    world::WorldManager& world = *server.world_manager;
    const double cx = 60.5, cy = 60.5, cz = world.get_height(60, 60) - 0.5;
    std::vector<PlayerPtr> players;
    std::vector<std::array<double, 3>> spots;
    for (int id = 0; id < PEERS; ++id) {
        auto connection = std::make_shared<Connection>(server, network.peers[id]);
        auto player = std::make_shared<Player>(id, "player" + std::to_string(id),
                                               id >= 1 && id <= 32 ? retail::TEAM2 : retail::TEAM1,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        connection->in_game = true;
        server.connections.add(connection);
        server.players.add(player);
        double x = 300.5 + 4.0 * (id % 8), y = 300.5 + 4.0 * (id / 8);
        if (id >= 1 && id <= 32) {
            const double angle = id * 0.19634954084936207;
            const double reach = 2.0 + (id % 4);
            x = cx + reach * std::cos(angle);
            y = cy + reach * std::sin(angle);
        }
        spots.push_back({x, y, world.get_height(int(x), int(y)) - 2.25});
        player->spawn(spots.back()[0], spots.back()[1], spots.back()[2]);
        players.push_back(player);
    }
    const PlayerPtr thrower = players.front();
    GroundRestore ground(world, int(cx) - 10, int(cy) - 10, int(cx) + 10, int(cy) + 10);
    BlastOptions options;
    if (kind.charge) {
        // A charge every peer was told about, away from the blast: its Damage names it.
        EntityPlacement placement;
        placement.kind = "blockgoo";
        placement.player_id = thrower->id;
        const double far = 400.5;
        const MapEntityPtr charge = server.entity_registry.place(
            retail::BLOCK_GOO_ENTITY, far, far, world.get_height(400, 400) - 0.5, placement);
        server.broadcast_create_entity(*charge);
        options.native_damage_type = kind.damage_type;
        options.causer_entity_id = charge->entity_id;
    } else {
        options.terrain_damage_type = kind.damage_type;
    }
    const auto settle = [&] {
        for (std::size_t i = 0; i < players.size(); ++i) {
            Player& player = *players[i];
            if (!player.alive) player.spawn(spots[i][0], spots[i][1], spots[i][2]);
            player._pending_explosion_impulses.clear();
            if (!lethal) player.health = SURVIVING_HEALTH;
        }
        ground.restore();
        enet_host_flush(network.server);
        network.drain();
    };
    settle();
    std::int64_t deaths = 0;
    for (auto _ : state) {
        server._apply_blast(cx, cy, cz, kind.damage, kind.block_damage, kind.kill_type, thrower,
                            options);
        state.PauseTiming();
        for (const auto& player : players) deaths += player->alive ? 0 : 1;
        settle();
        state.ResumeTiming();
    }
    server.connections.clear();
    state.counters["deaths"] =
        benchmark::Counter(static_cast<double>(deaths), benchmark::Counter::kAvgIterations);
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_HillBlastAmongPeers)
    ->ArgNames({"kind", "lethal"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();
