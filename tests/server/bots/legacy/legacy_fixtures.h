#pragma once

// Small fixture terrains, players and frames for the legacy brain and loop tests.

#include <functional>
#include <memory>
#include <string>

#include "server/bots/legacy/bot_brain.h"
#include "server/bots/legacy/worker_voxel_world.h"
#include "shared/retail_enums.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::legacy::fixture {

inline constexpr int GROUND = 200;  // support z of the flat fixtures

inline test::VxlWriter heights(const std::function<int(int, int)>& top) {
    test::VxlWriter writer(512, 240);
    writer.heightmap(top, 0xFF405060u);
    writer.fill_column(511, 511, 239, 0xFF405060u);
    return writer;
}

inline test::VxlWriter flat() {
    return heights([](int, int) { return GROUND; });
}

inline std::shared_ptr<MapSnapshot> snapshot_of(const test::VxlWriter& writer,
                                                std::int64_t epoch = 1, std::int64_t version = 0) {
    auto snapshot = std::make_shared<MapSnapshot>();
    snapshot->map_epoch = epoch;
    snapshot->topology_version = version;
    const auto bytes = writer.bytes();
    snapshot->raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    return snapshot;
}

/// A standing body on the support cell of column (x, y).
inline Vector3 body(double x, double y, int support = GROUND) {
    return {x + 0.5, y + 0.5, support - 2.25};
}

inline PlayerSnapshot player(int id, int team, const Vector3& position,
                             Vector3 facing = {1, 0, 0}) {
    PlayerSnapshot p;
    p.player_id = id;
    p.generation = 1;
    p.life_id = 1;
    p.team = team;
    p.class_id = retail::CLASS::SOLDIER;
    p.alive = true;
    p.spawned = true;
    p.position = position;
    p.eye = {position.x, position.y, position.z - 0.9};
    p.orientation = facing;
    p.health = 100;
    p.tool = retail::RIFLE_TOOL;
    p.weapon_tool = retail::RIFLE_TOOL;
    p.loadout = {retail::SPADE_TOOL, retail::BLOCK_TOOL, retail::RIFLE_TOOL};
    p.ammo_clip = 10;
    p.ammo_reserve = 50;
    p.blocks = 50;
    return p;
}

inline PerceptionFrame frame_of(std::int64_t frame_id, double now,
                                std::vector<PlayerSnapshot> players, int observer = -1) {
    PerceptionFrame f;
    f.frame_id = frame_id;
    f.map_epoch = 1;
    f.mode_epoch = 1;
    f.topology_version = 0;
    f.observer_id = observer >= 0 ? observer : players.front().player_id;
    f.observer_generation = 1;
    f.created_at = now;
    f.players = std::move(players);
    return f;
}

/// A world loaded from the writer, without the native binding.
inline std::unique_ptr<WorkerVoxelWorld> loaded(const test::VxlWriter& writer) {
    auto world = std::make_unique<WorkerVoxelWorld>(nullptr);
    world->load(*snapshot_of(writer));
    return world;
}

/// The flat fixture, loaded once per test program; brains over it must not change its terrain.
inline WorkerVoxelWorld& flat_world() {
    static const std::unique_ptr<WorkerVoxelWorld> world = loaded(flat());
    return *world;
}

// A brain over a loaded world, with a clock the test steps.
struct Rig {
    explicit Rig(WorkerVoxelWorld& world_, std::int64_t seed = 0, double decision_hz = 0.0)
        : world(world_), brain(world, seed, decision_hz, 24.0, [this] { return clock; }) {
        brain.reset_for_map(1);
    }
    double clock = 0.0;
    WorkerVoxelWorld& world;
    BotBrain brain;
};

}  // namespace kelvarn::bots::legacy::fixture
