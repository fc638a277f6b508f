#pragma once

// Runs the legacy worker's loop on a background thread, "KelvarnLegacyAI", behind the worker
// supervisor interface: inputs go onto its bounded input queue in order, intents and heartbeats
// come back on the output queue. The committed changes since the base snapshot are kept so a
// restarted loop starts from the current terrain.
//
// Threads: every public operation runs on the gameplay thread; the loop on its own thread. The
// two queues are thread-safe, and each loop owns its queues and end flags together with its
// thread, so a loop told to stop that is still deciding a batch finishes on its own while a new
// one starts: the gameplay thread never waits for a batch except in `close`, and there at most
// its timeout.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/bots/legacy/legacy_worker.h"
#include "server/bots/runtime/worker_supervisor.h"

namespace kelvarn::bots::legacy {

inline constexpr std::size_t LEGACY_INPUT_LIMIT = 4096;
inline constexpr std::size_t LEGACY_OUTPUT_LIMIT = 256;
// Changes kept since the base snapshot before a new base is asked for.
inline constexpr std::size_t LEGACY_REBASE_THRESHOLD = 65536;

class LegacyThreadSupervisor : public WorkerSupervisor {
  public:
    /// Rates below 1.0 are raised to 1.0.
    explicit LegacyThreadSupervisor(std::int64_t seed = 0, double decision_hz = 8.0,
                                    double path_requests_per_second = 24.0,
                                    NativeNavigatorFactory native = make_recast_navigator);
    ~LegacyThreadSupervisor() override;

    void start(Shared<MapSnapshot> snapshot) override;
    void close(double timeout = 3.0) override;
    bool recover_if_stopped() override;
    void publish_map(Shared<MapSnapshot> snapshot) override;
    void discard_timeline() override;
    void request_restart() override;
    void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                              std::int64_t topology_version) override;
    bool snapshot_required() const override;
    bool submit_frame(Shared<PerceptionFrame> frame) override;
    std::vector<Shared<BotIntent>> drain_intents(int limit = 12) override;
    WorkerStatus status() const override;
    /// Fresh snapshots built from the base and its changes (each a copy of every changed cell).
    std::int64_t snapshots_built() const { return snapshots_built_; }

  private:
    // One started loop: what its thread uses, alive as long as the thread or the supervisor.
    struct Run {
        WorkerInputQueue input{LEGACY_INPUT_LIMIT};
        WorkerOutputQueue output{LEGACY_OUTPUT_LIMIT};
        std::atomic<bool> finished{false};
        std::atomic<bool> failed{false};
        std::thread thread;
    };

    void launch();
    /// Tells the loop to stop and waits at most `timeout` seconds for it; a loop still busy
    /// then ends by itself, its thread detached.
    void stop_thread(double timeout = 0.0);
    bool running() const;
    Shared<MapSnapshot> restore_snapshot() const;
    /// Queues the owed fresh snapshot (base and every change since); true when none is owed
    /// any more.
    bool rebase_if_needed();

    const std::int64_t seed_;
    const double decision_hz_;
    const double path_requests_per_second_;
    const NativeNavigatorFactory native_;

    std::shared_ptr<Run> run_;

    Shared<MapSnapshot> base_;
    std::map<VoxelCoordinate, VoxelChange> overlay_;
    std::int64_t overlay_epoch_ = -1;
    std::int64_t overlay_version_ = -1;
    bool rebase_needed_ = false;
    mutable std::int64_t snapshots_built_ = 0;

    bool running_ = false;
    std::int64_t restarts_ = 0;
    std::int64_t planned_recycles_ = 0;
    std::int64_t crash_restarts_ = 0;
    std::int64_t dropped_frames_ = 0;
    std::int64_t last_batch_id_ = -1;
    std::int64_t last_heartbeat_frame_id_ = -1;
    std::int64_t last_acknowledged_frame_id_ = -1;
};

}  // namespace kelvarn::bots::legacy
