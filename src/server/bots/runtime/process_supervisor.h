#pragma once

// The bot worker in process mode: the decision-maker runs in a child process (see
// worker_process.h), so a planner that crashes or wedges is killed and started again while the
// server plays on. A bridge thread, "BotAIBridge", owns everything about the child: it starts
// it, streams the map snapshot in chunks, the coalesced terrain changes and the frames into its
// input queue, reads heartbeats and intents back, watches its health and restarts it with
// back-off.
//
// Threads: every public operation runs on the gameplay thread (status also on any other); the
// bridge on its own. Locks: frames, terrain, snapshot, status and intents; the only nesting is
// the snapshot lock around the terrain lock. Nothing on the gameplay thread waits for the child.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "server/bots/runtime/worker_supervisor.h"

namespace kelvarn::bots {

class WorkerProcess;

inline constexpr std::size_t SERVER_TO_BRIDGE_LIMIT = 64;
inline constexpr std::size_t BRIDGE_TO_SERVER_LIMIT = 128;
inline constexpr std::size_t TERRAIN_SNAPSHOT_THRESHOLD = 65536;
inline constexpr std::size_t TERRAIN_DELTA_BATCH_CELLS = 1024;
inline constexpr double WORKER_INITIAL_RESPONSE_TIMEOUT_SECONDS = 8.0;
inline constexpr double WORKER_STALL_TIMEOUT_SECONDS = 5.0;

class AIWorkerSupervisor : public WorkerSupervisor {
  public:
    /// Rates below 1.0 are raised to 1.0; the seed goes to the child unchanged. `program`:
    /// the executable started as the child (empty: this program).
    explicit AIWorkerSupervisor(std::int64_t seed = 0, double decision_hz = 8.0,
                                double path_requests_per_second = 24.0,
                                std::filesystem::path program = {});
    /// Stops the bridge and its child.
    ~AIWorkerSupervisor() override;

    void start(Shared<MapSnapshot> snapshot) override;
    void close(double timeout = 3.0) override;
    void publish_map(Shared<MapSnapshot> snapshot) override;
    void discard_timeline() override;
    void request_restart() override;
    void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                              std::int64_t topology_version) override;
    bool snapshot_required() const override;
    bool submit_frame(Shared<PerceptionFrame> frame) override;
    std::vector<Shared<BotIntent>> drain_intents(int limit = 12) override;
    WorkerStatus status() const override;

    /// The delay before restarting a child after `failures` unplanned exits in a row, seconds.
    static double restart_backoff(int failures);

  private:
    using FrameKey = std::pair<int, std::int64_t>;
    struct Outbound;
    struct BridgeState;

    // Cells in order of first insertion, one change each.
    class OrderedCells {
      public:
        void put(const VoxelChange& change);
        void append_if_absent(const VoxelChange& change);
        std::vector<VoxelChange> take_front(std::size_t count);
        void remove_if_equal(const VoxelChange& change);
        std::vector<VoxelChange> all() const;
        std::size_t size() const { return cells_.size(); }
        void clear();

      private:
        std::list<VoxelCoordinate> order_;
        std::map<VoxelCoordinate, std::pair<VoxelChange, std::list<VoxelCoordinate>::iterator>>
            cells_;
    };

    void _bridge();
    void _pass(BridgeState& state);
    void _stop_child(BridgeState& state, double polite_wait, double terminate_wait);
    std::int64_t _send_snapshot_if_needed(BridgeState& state);
    bool _stream_ready(const BridgeState& state);
    void _send_terrain(BridgeState& state);
    void _send_frames(BridgeState& state);
    void _note_frame_sent(const PerceptionFrame& frame);
    void _receive(BridgeState& state);
    void _acknowledge(std::int64_t frame_id, double at, const WorkerHeartbeat* heartbeat);
    /// After the child completed the awaited transfer, notes whether it holds that map.
    void _check_map(const BridgeState& state, const WorkerHeartbeat& heartbeat);
    bool _stalled(double now);
    void _close_leases_locked();
    bool _wait_stop(double seconds);

    const std::int64_t seed_;
    const double decision_hz_;
    const double path_requests_per_second_;
    const std::filesystem::path program_;

    // Frame lock.
    mutable std::mutex frame_mutex_;
    std::list<std::pair<FrameKey, Shared<PerceptionFrame>>> frame_order_;
    std::map<FrameKey, std::list<std::pair<FrameKey, Shared<PerceptionFrame>>>::iterator> frames_;

    mutable std::mutex intent_mutex_;
    std::deque<Shared<BotIntent>> intents_;

    // Snapshot lock (taken before the terrain lock).
    mutable std::mutex snapshot_mutex_;
    Shared<MapSnapshot> base_;
    std::int64_t serial_ = 0;

    // Terrain lock.
    mutable std::mutex terrain_mutex_;
    OrderedCells pending_;
    std::map<VoxelCoordinate, VoxelChange> overlay_;
    std::int64_t terrain_epoch_ = 0;
    std::int64_t terrain_version_ = 0;
    bool rebase_ = false;

    // Status lock.
    mutable std::mutex status_mutex_;
    bool running_ = false;
    std::optional<std::int64_t> process_id_;
    std::int64_t restarts_ = 0;
    std::int64_t planned_recycles_ = 0;
    std::int64_t crash_restarts_ = 0;
    std::int64_t stalled_restarts_ = 0;
    std::int64_t dropped_frames_ = 0;
    std::int64_t dropped_intents_ = 0;
    std::optional<double> child_started_at_;
    double last_record_at_ = 0.0;
    std::optional<double> frame_lease_at_;
    std::optional<std::int64_t> frame_lease_id_;
    std::int64_t last_acknowledged_frame_id_ = -1;
    std::int64_t last_heartbeat_batch_id_ = -1;
    std::int64_t last_heartbeat_frame_id_ = -1;
    std::optional<std::int64_t> snapshot_lease_id_;
    std::optional<double> snapshot_lease_at_;
    bool processed_frame_ = false;
    // The map of the last transfer sent to the current child, and whether the child refused it.
    struct ExpectedMap {
        std::int64_t transfer_id = 0;
        std::int64_t map_epoch = -1;
        std::string map_name;
        bool rejected = false;
    };
    std::optional<ExpectedMap> expected_map_;
    std::int64_t snapshot_rejections_ = 0;

    // Bridge only.
    std::int64_t next_transfer_id_ = 1;

    std::mutex signal_mutex_;
    std::condition_variable stop_signal_;
    bool stop_ = false;
    std::atomic<bool> restart_requested_{false};
    std::atomic<bool> bridge_alive_{false};
    std::thread bridge_;
};

}  // namespace kelvarn::bots
