/*
 * Turns queued world messages into bot intents. Each wake waits for one message, drains more up to
 * the batch limit, runs them through the snapshot assembler and hands the result to the batch
 * step, which brings the world up to date before the brain sees a frame. The heartbeat goes out
 * ahead of the intents, and an idle wake is spent on tactical rebuilding.
 */
#include "server/bots/legacy/legacy_worker.h"

#include <algorithm>
#include <map>
#include <variant>

#include "server/base/logging.h"
#include "server/bots/runtime/snapshot_transfer.h"

namespace kelvarn::bots::legacy {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

// Gives null both for another type and for an empty pointer of this type, so callers need one
// test. The result is borrowed from the message and must not outlive it.
template <class T>
const T* as(const WorkerInput& message) {
    const auto* held = std::get_if<Shared<T>>(&message);
    return held && *held ? held->get() : nullptr;
}

}  // namespace

std::pair<bool, std::vector<BotIntent>> _process_worker_batch(
    WorkerVoxelWorld& world, BotBrain& brain, const std::vector<WorkerInput>& messages) {
    std::map<std::pair<int, std::int64_t>, const PerceptionFrame*> frames;
    for (const WorkerInput& message : messages) {
        if (as<WorkerShutdown>(message)) return {true, {}};
        if (const auto* snapshot = as<MapSnapshot>(message)) {
            world.load(*snapshot);
            brain.reset_for_map(snapshot->map_epoch);
            // Frames queued before a snapshot belong to the map it replaces; those after it still
            // count.
            frames.clear();
        } else if (const auto* delta = as<WorldDelta>(message)) {
            world.apply(*delta);
        } else if (const auto* frame = as<PerceptionFrame>(message)) {
            const std::pair key{frame->observer_id, frame->observer_generation};
            auto it = frames.find(key);
            // Ids 7, 9, 8 leave frame 9; on an equal id the first one stays.
            if (it == frames.end() || frame->frame_id > it->second->frame_id) frames[key] = frame;
        }
    }
    std::vector<const PerceptionFrame*> ordered;
    for (const auto& [key, frame] : frames) ordered.push_back(frame);
    // Frames with equal ids keep the map's order, by observer id and then generation.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->frame_id < b->frame_id; });
    std::vector<BotIntent> intents;
    for (const PerceptionFrame* frame : ordered) {
        // Compared with the world as it stands after the whole batch, so a frame taken before a
        // later change of epoch or topology version gets no decision.
        if (frame->map_epoch != world.map_epoch ||
            frame->topology_version != world.topology_version)
            continue;
        if (auto intent = brain.decide(*frame)) intents.push_back(std::move(*intent));
    }
    return {false, std::move(intents)};
}

void run_worker(WorkerInputQueue& input, WorkerOutputQueue& output, WorkerOptions options) {
    WorkerVoxelWorld world(options.native);
    BotBrain brain(world, options.seed, options.decision_hz, options.path_requests_per_second, {},
                   options.services);
    MapSnapshotAssembler assembler;
    std::int64_t batch_id = 0;
    while (true) {
        std::optional<WorkerInput> first = input.take(WORKER_IDLE_WAIT_SECONDS);
        if (!first) {
            world.tactical().rebuild(TACTICAL_CELLS_PER_WAKE);
            continue;
        }
        std::vector<WorkerInput> batch{std::move(*first)};
        while (batch.size() < WORKER_BATCH_LIMIT) {
            auto next = input.take_now();
            if (!next) break;
            batch.push_back(std::move(*next));
        }
        try {
            batch = assembler.consume(batch);
        } catch (const std::exception& error) {
            log().exception(error, "AI worker rejected map snapshot transport");
            throw;
        }
        // Stays -1 when the batch has no frame, and also counts frames the batch step skips.
        std::int64_t processed_frame_id = -1;
        for (const WorkerInput& message : batch)
            if (const auto* frame = as<PerceptionFrame>(message))
                processed_frame_id = std::max(processed_frame_id, frame->frame_id);
        world.begin_batch();
        auto [shutdown, intents] = _process_worker_batch(world, brain, batch);
        if (shutdown) return;
        world.tactical().rebuild(TACTICAL_CELLS_PER_WAKE);
        auto heartbeat = std::make_shared<WorkerHeartbeat>();
        heartbeat->batch_id = ++batch_id;
        heartbeat->processed_frame_id = processed_frame_id;
        heartbeat->map_epoch = world.map_epoch;
        heartbeat->topology_version = world.topology_version;
        heartbeat->snapshot_transfer_id = assembler.last_completed_transfer_id;
        output.put(WorkerOutput(Shared<WorkerHeartbeat>(std::move(heartbeat))),
                   HEARTBEAT_PUT_SECONDS);
        // The first intent that finds the queue full ends the sending, so the loop never waits
        // here.
        for (BotIntent& intent : intents)
            if (!output.put_now(WorkerOutput(
                    Shared<BotIntent>(std::make_shared<BotIntent>(std::move(intent))))))
                break;
    }
}

}  // namespace kelvarn::bots::legacy
