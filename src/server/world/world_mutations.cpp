#include "server/world/world_mutations.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/base/metrics.h"
#include "server/players/player.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.world_mutations");
    return logger;
}

// Configuration is read at every use; a value edited below its floor still leaves the queue
// working.
std::size_t at_least_one(std::int64_t value) {
    return static_cast<std::size_t>(std::max<std::int64_t>(1, value));
}

void run_cancel(PendingWorldMutation& mutation) {
    if (mutation.cancel) mutation.cancel();
}

}  // namespace

WorldMutationService::WorldMutationService(KelvarnServer& server) : server_(server) {}

bool WorldMutationService::enqueue(PendingWorldMutation mutation) {
    const std::size_t limit = at_least_one(server_.config.world_mutation_queue_limit);
    if (queue_.size() >= limit) {
        run_cancel(mutation);
        if (server_.metrics != nullptr) ++server_.metrics->rejected_world_mutations;
        return false;
    }
    queue_.push_back(std::move(mutation));
    if (server_.metrics != nullptr) {
        auto& peak = server_.metrics->world_mutation_queue_peak;
        peak = std::max<std::uint64_t>(peak, queue_.size());
    }
    return true;
}

std::size_t WorldMutationService::commit_ready() {
    if (queue_.empty()) return 0;
    const std::size_t mutation_budget = at_least_one(server_.config.world_mutation_batch_limit);
    const auto cell_budget =
        static_cast<std::int64_t>(at_least_one(server_.config.world_mutation_cell_budget));
    const auto timeout =
        static_cast<std::int64_t>(at_least_one(server_.config.world_mutation_timeout_ticks));
    std::size_t committed = 0;
    std::int64_t committed_cells = 0;

    // Exactly the mutations queued now are visited; one held back or queued by a callback goes
    // behind them.
    const std::size_t to_visit = queue_.size();
    for (std::size_t visited = 0; visited < to_visit && !queue_.empty(); ++visited) {
        PendingWorldMutation mutation = std::move(queue_.front());
        queue_.pop_front();

        const PlayerPtr owner = server_.players.get(mutation.owner_id);
        if (owner == nullptr || server_.loop_count - mutation.enqueued_tick >= timeout) {
            run_cancel(mutation);
            if (server_.metrics != nullptr) ++server_.metrics->expired_world_mutations;
            continue;
        }
        const bool ready =
            owner->is_bot || (owner->last_applied_input_loop.has_value() &&
                              *owner->last_applied_input_loop >= mutation.action_loop);
        // Written against the remaining budget so that no cell count can overflow the sum.
        const std::int64_t cells = std::max<std::int64_t>(0, mutation.cell_count);
        const bool over_budget =
            committed >= mutation_budget || cells > cell_budget - committed_cells;
        if (!ready || over_budget) {
            queue_.push_back(std::move(mutation));
            continue;
        }
        try {
            if (mutation.apply) mutation.apply();
        } catch (...) {
            log().exception(std::current_exception(),
                            "World mutation apply failed: kind=%s owner=%d", mutation.kind,
                            mutation.owner_id);
            // The blocks were charged and the client may have predicted the change: refund and
            // repair rather than lose them. The pass ends; the rest stay queued.
            try {
                run_cancel(mutation);
            } catch (...) {
                log().exception(std::current_exception(),
                                "World mutation cancel failed: kind=%s owner=%d", mutation.kind,
                                mutation.owner_id);
            }
            return committed;
        }
        ++committed;
        if (server_.metrics != nullptr) ++server_.metrics->committed_world_mutations;
        committed_cells += cells;
    }
    return committed;
}

void WorldMutationService::cancel_all() {
    while (!queue_.empty()) {
        PendingWorldMutation mutation = std::move(queue_.front());
        queue_.pop_front();
        run_cancel(mutation);
    }
}

std::size_t WorldMutationService::cancel_owner(int owner_id) {
    std::deque<PendingWorldMutation> kept;
    std::deque<PendingWorldMutation> cancelled;
    for (auto& mutation : queue_) {
        if (mutation.owner_id == owner_id)
            cancelled.push_back(std::move(mutation));
        else
            kept.push_back(std::move(mutation));
    }
    // The queue is settled before any callback runs, so a callback that enqueues sees it whole.
    queue_ = std::move(kept);
    for (auto& mutation : cancelled) run_cancel(mutation);
    return cancelled.size();
}

}  // namespace kelvarn
