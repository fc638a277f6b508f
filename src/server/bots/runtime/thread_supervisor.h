#pragma once

// The bot worker in thread mode: one background thread, "KelvarnAI", that owns a private
// terrain copy and the decision-maker, wakes when inputs arrive, decides every queued frame and
// publishes the intents. Inputs are coalesced so a slow batch never builds a backlog: only the
// newest frame of each bot life and the latest change of each cell wait for the worker.
//
// Threads: every public operation runs on the gameplay thread; the worker loop on its own
// thread. One mutex guards the shared state below; the worker holds it only to take a batch's
// inputs and to publish its results, never while it loads or decides.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/bots/runtime/worker_supervisor.h"

namespace kelvarn::bots {

inline constexpr std::size_t INTENT_LIMIT = 128;
// Bot lives whose frames may wait at once; far above any roster a server can hold.
inline constexpr std::size_t FRAME_MAP_LIMIT = 256;
inline constexpr std::size_t TERRAIN_REBASE_THRESHOLD = 65536;
// Terrain changes the gameplay thread keeps while the worker holds the lock, before it waits.
inline constexpr std::size_t STAGED_CHANGE_LIMIT = 4096;
// No intent back for this long while a frame waits counts as a stall, in seconds.
inline constexpr double THREAD_STALL_WARNING_SECONDS = 5.0;

class AIThreadSupervisor : public WorkerSupervisor {
  public:
    // Monotonic seconds; tests pass a manual clock.
    using Clock = std::function<double()>;

    /// Rates below 1.0 are raised to 1.0; the seed is not used by the thread worker.
    explicit AIThreadSupervisor(std::int64_t seed = 0, double decision_hz = 8.0,
                                double path_requests_per_second = 24.0, Clock clock = {});
    /// Stops the thread (close with the default time-out).
    ~AIThreadSupervisor() override;

    /// std::runtime_error "previous AI thread is still shutting down" while an earlier thread
    /// is still ending after close.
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
    bool fills_frames_from_cache() const override { return true; }
    std::vector<Shared<BotIntent>> drain_intents(int limit = 12) override;
    WorkerStatus status() const override;

    /// The planning budget's counters after the last batch.
    std::vector<std::pair<std::string, double>> planning_metrics() const;
    /// The behaviour metrics record after the last batch.
    nlohmann::ordered_json behavior_metrics() const;

    double decision_hz() const { return decision_hz_; }
    double path_requests_per_second() const { return path_requests_per_second_; }
    /// The back-off before the next batch after `failures` consecutive failed ones, seconds.
    static double failure_backoff(int failures);

  private:
    using FrameKey = std::pair<int, std::int64_t>;
    struct Batch;
    struct StagedChange {
        VoxelChange change;
        std::int64_t map_epoch;
        std::int64_t topology_version;
    };
    // Frames replaced or dropped under the lock, freed after it.
    using Freed = std::vector<Shared<PerceptionFrame>>;

    using Cells = std::map<VoxelCoordinate, VoxelChange>;
    // What an installed map replaces, freed by the caller once the lock is released.
    struct Retired {
        Shared<MapSnapshot> base;
        Cells pending;
        Cells overlay;
    };
    void _install_base_locked(Shared<MapSnapshot> snapshot, Cells overlay, Retired& retired);
    void _clear_timeline_locked();
    void _wake();
    bool _signal_locked();  // sets the wake signal; true when it was already set
    void _run();
    bool _take_batch(Batch& batch);
    /// Hands the batch's intents over and records it as the thread's `number`th (from 1).
    void _finish_batch(const Batch& batch, std::vector<Shared<BotIntent>>& produced,
                       std::int64_t number);
    void _warn_if_stalled_locked(double now);
    bool _accept_frame_locked(Shared<PerceptionFrame> frame, Freed& freed);
    bool _apply_change_locked(const StagedChange& change);
    bool _hand_over_locked(Freed& freed);  // true when anything reached the worker's inputs
    bool _thread_alive() const;

    const Clock clock_;
    const double decision_hz_;
    const double path_requests_per_second_;

    mutable std::mutex mutex_;
    std::condition_variable wake_signal_;
    bool wake_ = false;
    bool stop_ = false;
    std::thread thread_;
    bool thread_alive_ = false;

    Shared<MapSnapshot> base_;
    std::int64_t serial_ = 0;
    std::map<FrameKey, Shared<PerceptionFrame>> frames_;
    std::map<VoxelCoordinate, VoxelChange> pending_terrain_;
    std::map<VoxelCoordinate, VoxelChange> overlay_;
    std::int64_t terrain_epoch_ = -1;
    std::int64_t terrain_version_ = -1;
    std::deque<Shared<BotIntent>> intents_;  // at most INTENT_LIMIT, oldest dropped first
    std::vector<std::pair<std::string, double>> planning_metrics_;
    nlohmann::ordered_json behavior_metrics_ = nlohmann::ordered_json::object();

    bool running_ = false;
    bool ready_ = false;
    std::int64_t restarts_ = 0;
    std::int64_t planned_recycles_ = 0;
    std::int64_t crash_restarts_ = 0;
    std::int64_t snapshot_rejections_ = 0;
    std::int64_t dropped_frames_ = 0;
    std::int64_t dropped_intents_ = 0;
    double last_batch_at_ = 0.0;
    std::int64_t last_acknowledged_frame_id_ = -1;
    std::int64_t last_batch_id_ = -1;
    std::optional<std::int64_t> awaiting_frame_id_;
    bool stall_warned_ = false;

    // The gameplay thread never waits for the worker: what it submits while the worker holds
    // the lock waits here, in order, until its next call that gets the lock. Gameplay thread
    // only; bounded, beyond which it waits as before.
    std::vector<Shared<PerceptionFrame>> staged_frames_;
    std::vector<StagedChange> staged_changes_;
};

}  // namespace kelvarn::bots
