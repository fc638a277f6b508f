/*
 * Keeps the worker's copy of the map and turns perception frames into bot intents against it.
 * `load` must come first: it sets the map epoch that `apply` checks deltas against and
 * `decide_frame` checks frames against. `decide_frame` only reads the terrain, using its
 * line-of-sight test to choose between shooting at an enemy and walking. It carries nothing from
 * one frame to the next, so the outcome depends on its arguments alone.
 */
#include "server/bots/runtime/worker_decision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "server/bots/controller/mode_policy.h"
#include "server/bots/senses/action_gateway.h"
#include "vrnlib/vxl.h"

namespace kelvarn::bots {

// These are defaulted here rather than in the header because `unique_ptr` needs the complete VXL
// type to destroy the map, and the header only forward-declares it.
WorkerTerrain::WorkerTerrain() = default;
WorkerTerrain::~WorkerTerrain() = default;
WorkerTerrain::WorkerTerrain(WorkerTerrain&&) noexcept = default;
WorkerTerrain& WorkerTerrain::operator=(WorkerTerrain&&) noexcept = default;

void WorkerTerrain::load(const MapSnapshot& snapshot) {
    // Map and epoch are cleared before decoding and the epoch is set again last, so an exception
    // on the way can't leave the old epoch paired with a missing or half-changed map.
    map_.reset();
    map_epoch_.reset();
    const std::string bytes = map_snapshot_vxl_bytes(snapshot);
    // Empty map bytes still load an epoch, but no map: cell changes are then dropped, every cell
    // reads as not solid, and frames of that epoch are still answered.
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
    // Within an epoch the version does not go back: at 12, a delta of version 9 leaves it at 12.
    // Only `load` can lower it.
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

bool WorkerTerrain::has_line_of_sight(const Vector3& origin, const Vector3& target) const {
    const double dx = target.x - origin.x, dy = target.y - origin.y, dz = target.z - origin.z;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (length <= 1e-6) return true;
    if (!map_) return false;
    // Two steps per block: a length of 10 gives 20 steps, half a block apart. Past 192 blocks the
    // cap widens the spacing, so 256 blocks are sampled every two thirds of a block.
    const int steps = std::max(1, std::min(384, static_cast<int>(std::ceil(length * 2.0))));
    // Both end points are skipped, so the cells holding the two eyes are not tested. A distance of
    // half a block or less has one step and no sample, and counts as clear.
    for (int i = 1; i < steps; ++i) {
        const double f = static_cast<double>(i) / steps;
        // Floor rather than a plain cast, which would round -0.5 to cell 0 instead of -1.
        const int x = static_cast<int>(std::floor(origin.x + dx * f));
        const int y = static_cast<int>(std::floor(origin.y + dy * f));
        const int z = static_cast<int>(std::floor(origin.z + dz * f));
        if (solid(x, y, z)) return false;
    }
    return true;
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
    // The older of the two versions is reported, so the intent claims no terrain knowledge that
    // either side lacked: frame 14 with terrain 12 gives 12.
    intent.topology_version = std::min(frame.topology_version, terrain.topology_version());
    intent.created_at = now;
    intent.expires_at = now + WORKER_INTENT_LIFETIME;
    intent.life_id = self->life_id;
    intent.debug_role = "idle";
    // A dead or unspawned observer still gets an answer, the idle intent with its ids and expiry
    // filled in.
    if (!self->alive || !self->spawned) return intent;

    // The nearest living enemy in sight gets shot at; the nearest at all gets walked to.
    const PlayerSnapshot* goal = nullptr;
    const PlayerSnapshot* seen = nullptr;
    double best = std::numeric_limits<double>::infinity();
    double best_seen = std::numeric_limits<double>::infinity();
    for (const PlayerSnapshot& other : frame.players) {
        if (other.player_id == self->player_id || !other.alive || !other.spawned) continue;
        if (other.team == self->team) continue;
        const double dx = other.position.x - self->position.x;
        const double dy = other.position.y - self->position.y;
        // Squared and horizontal only; height plays no part in which enemy is nearest. On a tie
        // the player listed first is kept.
        const double distance = dx * dx + dy * dy;
        if (distance < best) {
            best = distance;
            goal = &other;
        }
        // The ray test comes last because it can take hundreds of samples. An enemy 60 by 80
        // blocks away has 10000 against the limit of 9216, so it can become the goal but not be
        // seen.
        if (distance < best_seen && distance <= 96.0 * 96.0 &&
            terrain.has_line_of_sight(self->eye, other.eye)) {
            best_seen = distance;
            seen = &other;
        }
    }
    Vector3 target;
    // A visible enemy wins even when a hidden one is nearer.
    if (seen != nullptr) {
        target = seen->position;
        intent.debug_role = "engage_visible";
        intent.look = LookIntent{seen->eye, true, seen->player_id, seen->generation, 0.0};
        intent.priority = BotIntentPriority::COMBAT;
        // The first gun of the loadout, else whatever gun is in hand.
        int gun = -1;
        // A tool counts as a gun when it has a hitscan profile; loadout order decides among
        // several.
        for (int tool : self->loadout)
            if (hitscan_weapon_profile(tool) != nullptr) {
                gun = tool;
                break;
            }
        const int held = gun >= 0 ? gun : self->tool;
        const bool loaded = self->ammo_clip > 0 && !self->reloading;
        if (self->can_shoot && hitscan_weapon_profile(held) != nullptr) {
            intent.tool_id = gun;
            // An empty clip or a reload in progress asks for a reload instead of a shot.
            intent.action.kind = loaded ? BotActionKind::FIRE : BotActionKind::RELOAD;
            intent.action.tool_id = gun;
            if (loaded) intent.action.burst = 3;
            intent.action.burst_pause = 0.35;
        }
    } else if (goal != nullptr) {
        target = goal->position;
        intent.debug_role = "walk_to_goal";
        intent.look = LookIntent{goal->eye, false, goal->player_id, goal->generation, 0.0};
    } else if (const auto decision = objective_decision_for(frame, *self)) {
        // Reached only when the frame holds no living, spawned opponent, because any such player,
        // at any distance, would have become the goal.
        target = decision->position;
        intent.debug_role = decision->role;
    } else {
        return intent;
    }
    intent.debug_goal = target;
    const double dx = target.x - self->position.x;
    const double dy = target.y - self->position.y;
    const double length = std::hypot(dx, dy);
    // Close enough: stand and face it rather than push into it.
    if (length > (seen != nullptr ? 12.0 : 2.0)) {
        // The threshold also keeps the division away from zero. With an offset of 6 by 8 the
        // length is 10: the bot holds its ground against a visible enemy, but walks toward any
        // other target along (0.6, 0.8).
        intent.movement.direction = {dx / length, dy / length, 0.0};
        intent.movement.sprint = seen == nullptr;
    }
    return intent;
}

}  // namespace kelvarn::bots
