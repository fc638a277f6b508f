// One shot's resolution: validation against the shooter's eye and aim, the lag-compensation
// scope, the seeded expansion of 8 pellets and each pellet traced against the terrain and 32
// players, as a fraction of the 16.7 ms budget of a 60 Hz tick. The hill bench is a shot of a
// full server: 64 players on the load tool's hill map, every pellet traced against terrain,
// players, entities and corpses, live or under a rewind built afresh for each shot.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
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
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

#include "bench_budget.h"
#include "hill_server.h"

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

// range(0): pellets of the shot (1: a rifle, 8: a shotgun); range(1): 1 when the shot is a
// human's, rewound by its 100 ms round trip, 0 when it is a bot's, tested live. `entities`
// placed about the shooter are traced by every pellet, as a long round's graves and pickups.
// `flood`: the shots go through the shot authority with one frame label, as a client firing
// faster than its weapon sends them: after the first, each is dropped for its cadence.
void shot_among_players_on_hills(benchmark::State& state, int entities, bool flood = false) {
    const int pellets = static_cast<int>(state.range(0));
    const bool rewound = state.range(1) != 0;
    bench::HillServer hill;
    KelvarnServer& server = hill.server;
    world::WorldManager& world = *server.world_manager;
    Connection connection(server, nullptr);
    // The shooter's connection sits on an unconnected peer with a 100 ms round trip; nothing is
    // sent through it. A bot's shot is never rewound.
    ENetPeer peer{};
    peer.roundTripTime = 100;
    Connection linked(server, &peer);
    const auto eye_at = [&](double x, double y) {
        return world.get_height(static_cast<int>(x), static_cast<int>(y)) - 2.25;
    };
    auto shooter =
        std::make_shared<Player>(0, "shooter", retail::TEAM1, retail::SHOTGUN_TOOL, &linked);
    shooter->is_bot = !rewound;
    server.players.add(shooter);
    shooter->spawn(230.5, 230.5, eye_at(230.5, 230.5));
    // 31 allies and 32 enemies scattered over 60 x 60 blocks about the shooter, walking, in god
    // mode so the bench kills nobody.
    std::vector<PlayerPtr> others;
    std::uint32_t random = 12345;
    const auto next = [&random] {
        random = random * 1103515245U + 12345U;
        return static_cast<double>((random >> 8) % 6000) / 100.0;
    };
    for (int i = 1; i < 64; ++i) {
        auto other = std::make_shared<Player>(i, "player" + std::to_string(i),
                                              i % 2 == 0 ? retail::TEAM1 : retail::TEAM2,
                                              retail::RIFLE_TOOL, &connection);
        server.players.add(other);
        const double x = 200.5 + next(), y = 200.5 + next();
        other->spawn(x, y, eye_at(x, y));
        other->set_orientation_vector(0.6, 0.8, 0.0);
        other->god_mode = true;
        others.push_back(other);
    }
    for (std::int64_t tick = 0; tick < 128; ++tick) {
        server.loop_count = tick + 1;
        for (const auto& other : others) {
            const double x = other->x + 0.05, y = other->y;
            other->set_position(x, y, eye_at(x, y));
        }
        for (const auto& player : server.players) lag_compensation::record_player(*player, tick);
    }
    for (int i = 0; i < entities; ++i) {
        const double x = 200.5 + next(), y = 200.5 + next();
        EntityPlacement placement;
        placement.kind = "grave";
        server.entity_registry.place(retail::GRAVE_ENTITY, x, y, eye_at(x, y) + 1.5, placement);
    }
    // Aimed at the torso of the first enemy where it stood a hundred milliseconds ago.
    const PlayerPtr& mark = others[0];
    const combat::Point eye = shooter->eye();
    const combat::Point aim =
        combat::_normalize(mark->x - 6 * 0.05 - eye[0], mark->y - eye[1], mark->z + 0.8 - eye[2])
            .value_or(combat::Point{0, 1, 0});
    shooter->set_orientation_vector(aim[0], aim[1], aim[2]);
    weapons::WeaponProfile profile = shooter->get_weapon_profile();
    profile.pellet_count = pellets;

    packets::ShootPacket packet;
    packet.loop_count = 127;
    packet.x = static_cast<float>(eye[0]);
    packet.y = static_cast<float>(eye[1]);
    packet.z = static_cast<float>(eye[2]);
    packet.ori_x = static_cast<float>(aim[0]);
    packet.ori_y = static_cast<float>(aim[1]);
    packet.ori_z = static_cast<float>(aim[2]);
    CombatSystem& combat = get_combat_system(server);
    int seed = 0;
    int hits = 0;
    if (flood) {
        const int clip = shooter->ammo_clip;
        for (auto _ : state) {
            packet.seed = ++seed & 0xFF;
            benchmark::DoNotOptimize(combat.handle_shot(*shooter, packet));
        }
        state.counters["admitted"] = clip - shooter->ammo_clip;
        state.counters["budget_fraction"] = budget_fraction(state);
        return;
    }
    for (auto _ : state) {
        packet.seed = ++seed & 0xFF;
        const auto validation = combat._validate_shot_packet(*shooter, packet);
        const auto rewind = lag_compensation::compensated(combat, server, *shooter, packet);
        combat._observe_pellet_seed(*shooter, packet);
        for (const auto& pellet :
             combat._seeded_pellet_directions(*shooter, aim, profile, packet, 1.0)) {
            const auto trace =
                combat._trace_authoritative_hit(*shooter, eye, pellet, profile.max_range);
            if (trace && trace->kind == TraceKind::player) ++hits;
        }
        benchmark::DoNotOptimize(validation);
    }
    state.counters["player_hits_per_shot"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["budget_fraction"] = budget_fraction(state);
}
void BM_ShotAmongPlayersOnHills(benchmark::State& state) {
    shot_among_players_on_hills(state, 0);
}
BENCHMARK(BM_ShotAmongPlayersOnHills)
    ->ArgNames({"pellets", "rewound"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMicrosecond);

// The same shot with range(2) entities about the shooter.
void BM_ShotAmongPlayersAndEntitiesOnHills(benchmark::State& state) {
    shot_among_players_on_hills(state, static_cast<int>(state.range(2)));
}
// A human's shots among 63 players, every one after the first dropped for its cadence, its
// "shot dropped" line held back by the log's limit after the first few.
void BM_ShotFloodOnHills(benchmark::State& state) {
    shot_among_players_on_hills(state, 0, true);
}
BENCHMARK(BM_ShotFloodOnHills)
    ->ArgNames({"pellets", "rewound"})
    ->Args({8, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ShotAmongPlayersAndEntitiesOnHills)
    ->ArgNames({"pellets", "rewound", "entities"})
    ->Args({8, 1, 64})
    ->Args({8, 1, 256})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();
