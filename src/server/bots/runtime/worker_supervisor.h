#pragma once

// The worker supervisor interface: how the bot director hands immutable inputs (a base map
// snapshot, committed voxel changes, one perception frame per bot decision) to a worker and
// collects the expiring intents that come back. Every operation is called from the gameplay
// thread and returns without waiting for planning.

#include <cstdint>
#include <optional>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

// A supervisor's state as `/bots status` shows it.
struct WorkerStatus {
    bool running = false;
    std::optional<std::int64_t> process_id;
    std::int64_t restarts = 0;
    std::int64_t stalled_restarts = 0;
    double intent_silence_seconds = 0.0;
    std::int64_t queued_frames = 0;
    std::int64_t queued_intents = 0;
    std::int64_t pending_terrain_cells = 0;
    std::int64_t dropped_frames = 0;
    std::int64_t dropped_intents = 0;
    bool snapshot_required = false;
    std::optional<std::int64_t> awaiting_frame_id;
    std::int64_t last_acknowledged_frame_id = -1;
    std::int64_t last_heartbeat_batch_id = -1;
    std::int64_t last_heartbeat_frame_id = -1;
    std::optional<std::int64_t> awaiting_snapshot_transfer_id;
    std::int64_t snapshot_rejections = 0;
    std::int64_t planned_recycles = 0;
    std::int64_t crash_restarts = 0;
};

class WorkerSupervisor {
  public:
    virtual ~WorkerSupervisor() = default;

    /// Starts the worker on the first snapshot.
    virtual void start(Shared<MapSnapshot> snapshot) = 0;
    /// Stops the worker, waiting at most `timeout` seconds, and drops every queued input.
    virtual void close(double timeout = 3.0) = 0;
    /// Restores a worker that ended unexpectedly; true when it did. Called once a second.
    virtual bool recover_if_stopped() { return false; }
    /// A new base map; queued frames and intents of the old one are discarded.
    virtual void publish_map(Shared<MapSnapshot> snapshot) = 0;
    /// Discards queued frames and intents (a same-map round restart).
    virtual void discard_timeline() = 0;
    /// A planned recycle: the worker rebuilds its world and brain from the current base.
    virtual void request_restart() = 0;
    /// One committed voxel change of the current map.
    virtual void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                      std::int64_t topology_version) = 0;
    /// Whether so many changes wait that a new base would be cheaper.
    virtual bool snapshot_required() const = 0;
    /// Offers one frame; false when it was refused.
    virtual bool submit_frame(Shared<PerceptionFrame> frame) = 0;
    /// Whether offered frames may carry only their perception cache, the worker filling in
    /// their players, entities and objectives (filled_perception_frame) before deciding.
    virtual bool fills_frames_from_cache() const { return false; }
    /// Up to `limit` intents, oldest first.
    virtual std::vector<Shared<BotIntent>> drain_intents(int limit = 12) = 0;
    virtual WorkerStatus status() const = 0;
};

}  // namespace kelvarn::bots
