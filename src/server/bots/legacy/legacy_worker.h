#pragma once

// The legacy worker's entry loop: takes input messages in batches of at most 64, keeps the
// private terrain copy current, lets the brain decide the newest frame of each bot life, and
// answers with one heartbeat and the batch's intents. It speaks the same records as the current
// worker. Runs on one thread of its own; the two queues are the only shared objects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/base/bounded_queue.h"
#include "server/bots/legacy/bot_brain.h"
#include "server/bots/legacy/worker_voxel_world.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots::legacy {

inline constexpr std::size_t WORKER_BATCH_LIMIT = 64;
inline constexpr double WORKER_IDLE_WAIT_SECONDS = 0.25;
inline constexpr double HEARTBEAT_PUT_SECONDS = 0.05;
inline constexpr int TACTICAL_CELLS_PER_WAKE = 64;

// A bounded queue with the four operations the loop needs; none of them blocks past its
// time-out. Safe between threads.
template <class T>
class MessageQueue {
  public:
    explicit MessageQueue(std::size_t capacity) : queue_(capacity) {}

    /// One message, waiting at most `seconds`; none when the queue stayed empty.
    std::optional<T> take(double seconds) {
        return queue_.pop_for(std::chrono::duration<double>(seconds));
    }
    /// One message without waiting.
    std::optional<T> take_now() { return queue_.try_pop(); }
    /// Puts the message, waiting at most `seconds` for room; false when the queue stayed full.
    bool put(T message, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        while (!queue_.try_push(message)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    /// Puts the message unless the queue is full.
    bool put_now(T message) { return queue_.try_push(std::move(message)); }
    std::size_t size() const { return queue_.size(); }
    /// Between two puts of a single producer only the consumer changes the answer, and only
    /// from true to false.
    bool full() const { return queue_.size() >= queue_.capacity(); }

  private:
    BoundedQueue<T> queue_;
};

using WorkerInputQueue = MessageQueue<WorkerInput>;
using WorkerOutputQueue = MessageQueue<WorkerOutput>;

struct WorkerOptions {
    std::int64_t seed = 0;
    double decision_hz = 8.0;
    double path_requests_per_second = 24.0;
    BrainServices services;
    NativeNavigatorFactory native = make_recast_navigator;
};

/// Runs until a WorkerShutdown (normal return). Whole snapshots and chunked snapshot transfers
/// are both taken; rethrows what a malformed transfer stream or a failing batch raises.
void run_worker(WorkerInputQueue& input, WorkerOutputQueue& output, WorkerOptions options = {});

/// Applies one decoded batch; returns (shutdown requested, the intents).
std::pair<bool, std::vector<BotIntent>> _process_worker_batch(
    WorkerVoxelWorld& world, BotBrain& brain, const std::vector<WorkerInput>& messages);

}  // namespace kelvarn::bots::legacy
