// One shot's resolution: validation against the shooter's eye and aim, the lag-compensation
// scope, the seeded expansion of 8 pellets and each pellet traced against the terrain and 32
// players, as a fraction of the 16.7 ms budget of a 60 Hz tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/combat/combat_system.h"
#include "server/combat/lag_compensation.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"

#include "bench_budget.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr double EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;

void BM_ShotResolution(benchmark::State& state) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("bench-missing-map");  // the flat map
    Connection connection(server, nullptr);
    auto shooter =
        std::make_shared<Player>(0, "shooter", retail::TEAM1, retail::SHOTGUN_TOOL, &connection);
    server.players.add(shooter);
    shooter->spawn(200.5, 200.5, EYE_Z);
    shooter->set_orientation_vector(0, 1, 0);
    // 32 enemies in a column in front of the shooter, in god mode so the bench kills nobody;
    // every ray still tests every body.
    std::vector<PlayerPtr> targets;
    for (int i = 1; i <= 32; ++i) {
        auto target = std::make_shared<Player>(i, "target" + std::to_string(i), retail::TEAM2,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(target);
        target->spawn(200.5 + 0.6 * (i % 4 - 1.5), 205.5 + 1.5 * i, EYE_Z);
        target->god_mode = true;
        targets.push_back(target);
    }
    for (std::int64_t tick = 0; tick < 128; ++tick) {
        server.loop_count = tick + 1;
        for (const auto& player : server.players) lag_compensation::record_player(*player, tick);
    }
    weapons::WeaponProfile profile = shooter->get_weapon_profile();
    profile.pellet_count = 8;

    packets::ShootPacket packet;
    packet.loop_count = 100;
    packet.x = 200.5f;
    packet.y = 200.5f;
    packet.z = static_cast<float>(EYE_Z);
    packet.ori_y = 1.0f;
    packet.ori_z = 0.02f;
    CombatSystem& combat = get_combat_system(server);
    int seed = 0;
    for (auto _ : state) {
        packet.seed = ++seed & 0xFF;
        const auto validation = combat._validate_shot_packet(*shooter, packet);
        const auto scope = lag_compensation::compensated(combat, server, *shooter, packet);
        bool hit = false;
        for (const auto& pellet : combat._seeded_pellet_directions(
                 *shooter, {0.0, 0.99980004, 0.019996}, profile, packet, 1.0)) {
            hit = combat._resolve_hitscan(*shooter, pellet, combat::Point{200.5, 200.5, EYE_Z}) ||
                  hit;
        }
        benchmark::DoNotOptimize(validation);
        benchmark::DoNotOptimize(hit);
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_ShotResolution);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();
