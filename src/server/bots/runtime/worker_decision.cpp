#include "server/bots/runtime/worker_decision.h"

#include <cmath>
#include <limits>
#include <span>

#include "vrnlib/vxl.h"

namespace kelvarn::bots {

WorkerTerrain::WorkerTerrain() = default;
WorkerTerrain::~WorkerTerrain() = default;
WorkerTerrain::WorkerTerrain(WorkerTerrain&&) noexcept = default;
WorkerTerrain& WorkerTerrain::operator=(WorkerTerrain&&) noexcept = default;

void WorkerTerrain::load(const MapSnapshot& snapshot) {
    map_.reset();
    map_epoch_.reset();
    const std::string bytes = map_snapshot_vxl_bytes(snapshot);
    if (!bytes.empty()) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        map_ = std::make_unique<vrnlib::VXL>(vrnlib::VXL::from_bytes({data, bytes.size()}));
    }
    for (const VoxelChange& change : snapshot.changed_cells) apply_change(change);
    map_epoch_ = snapshot.map_epoch;
    topology_version_ = snapshot.topology_version;
}

void WorkerTerrain::apply(const WorldDelta& delta) {
    if (!map_epoch_ || delta.map_epoch != *map_epoch_) return;
    for (const VoxelChange& change : delta.changed_cells) apply_change(change);
    topology_version_ = std::max(topology_version_, delta.topology_version);
}

void WorkerTerrain::apply_change(const VoxelChange& change) {
    if (!map_) return;
    if (change.solid) {
        map_->set_point(change.x, change.y, change.z, change.color);
    } else {
        map_->remove_point_nochecks(change.x, change.y, change.z);
    }
}

bool WorkerTerrain::solid(int x, int y, int z) const {
    return map_ && map_->get_solid(x, y, z);
}

std::optional<BotIntent> decide_frame(const WorkerTerrain& terrain, const PerceptionFrame& frame,
                                      double now) {
    if (terrain.map_epoch() != frame.map_epoch) return std::nullopt;
    const PlayerSnapshot* self = nullptr;
    for (const PlayerSnapshot& player : frame.players)
        if (player.player_id == frame.observer_id) self = &player;
    if (self == nullptr) return std::nullopt;

    BotIntent intent;
    intent.bot_id = frame.observer_id;
    intent.bot_generation = frame.observer_generation;
    intent.frame_id = frame.frame_id;
    intent.map_epoch = frame.map_epoch;
    intent.mode_epoch = frame.mode_epoch;
    intent.topology_version = std::min(frame.topology_version, terrain.topology_version());
    intent.created_at = now;
    intent.expires_at = now + WORKER_INTENT_LIFETIME;
    intent.life_id = self->life_id;
    intent.debug_role = "idle";
    if (!self->alive || !self->spawned) return intent;

    const PlayerSnapshot* goal = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const PlayerSnapshot& other : frame.players) {
        if (other.player_id == self->player_id || !other.alive || !other.spawned) continue;
        if (other.team == self->team) continue;
        const double dx = other.position.x - self->position.x;
        const double dy = other.position.y - self->position.y;
        const double distance = dx * dx + dy * dy;
        if (distance < best) {
            best = distance;
            goal = &other;
        }
    }
    if (goal == nullptr) return intent;
    const double dx = goal->position.x - self->position.x;
    const double dy = goal->position.y - self->position.y;
    const double length = std::hypot(dx, dy);
    intent.debug_role = "walk_to_goal";
    intent.debug_goal = goal->position;
    intent.look = LookIntent{goal->eye, false, goal->player_id, goal->generation, 0.0};
    // Close enough: stand and face it rather than push into it.
    if (length > 2.0) intent.movement.direction = {dx / length, dy / length, 0.0};
    return intent;
}

}  // namespace kelvarn::bots
