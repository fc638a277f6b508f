#pragma once

// The world mutation queue. A client records its own movement before the echo of its block
// action arrives, so a terrain change it asked for must not enter the canonical map while the
// server still has that client's earlier input frames to simulate: they would run against a
// newer collision map than the client used. Each validated client-origin change waits here
// until the owner's simulation has consumed the frame whose label emitted the action, and
// commits after player physics within per-tick budgets; bots' changes are ready at once.
//
// Gameplay thread only; the callbacks run inline.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace kelvarn {

class KelvarnServer;

// One validated terrain change. Each one handed to `enqueue` ends with exactly one of its
// callbacks: `apply` when committed, `cancel` when refused, expired, orphaned or cleared (a
// throwing `apply` excepted).
struct PendingWorldMutation {
    int owner_id = 0;
    std::int64_t action_loop = 0;  // the action's loop label (callers raise a negative one to 0)
    std::int64_t enqueued_tick = 0;
    std::string kind;  // "block_build", "block_line" or "block_destroy"
    std::int64_t cell_count = 1;
    std::function<void()> apply;
    std::function<void()> cancel;
};

class WorldMutationService {
  public:
    explicit WorldMutationService(KelvarnServer& server);

    /// Queues the mutation; false when refused (its `cancel` has then already run).
    bool enqueue(PendingWorldMutation mutation);
    /// The commit pass of one tick; the number committed.
    std::size_t commit_ready();
    /// Cancels everything queued (round reset).
    void cancel_all();
    /// Cancels the owner's mutations in queue order; how many.
    std::size_t cancel_owner(int owner_id);
    /// The current queue depth.
    std::size_t pending_count() const { return queue_.size(); }

  private:
    KelvarnServer& server_;
    std::deque<PendingWorldMutation> queue_;
};

}  // namespace kelvarn
