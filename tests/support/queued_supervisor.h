#pragma once

// A worker supervisor for tests that decide in the test itself: every call but submit_frame is
// a no-op, and the intents a test queues go to the director in order, at most `limit` a tick.

#include <deque>
#include <vector>

#include "server/bots/runtime/worker_supervisor.h"

namespace kelvarn::test {

class QueuedIntentSupervisor : public bots::WorkerSupervisor {
  public:
    void start(bots::Shared<bots::MapSnapshot>) override {}
    void close(double) override {}
    void publish_map(bots::Shared<bots::MapSnapshot>) override {}
    void discard_timeline() override {}
    void request_restart() override {}
    void publish_world_change(const bots::VoxelChange&, std::int64_t, std::int64_t) override {}
    bool snapshot_required() const override { return false; }
    std::vector<bots::Shared<bots::BotIntent>> drain_intents(int limit) override {
        std::vector<bots::Shared<bots::BotIntent>> out;
        while (!intents.empty() && static_cast<int>(out.size()) < limit) {
            out.push_back(intents.front());
            intents.pop_front();
        }
        return out;
    }
    bots::WorkerStatus status() const override { return {}; }

    std::deque<bots::Shared<bots::BotIntent>> intents;
};

}  // namespace kelvarn::test
