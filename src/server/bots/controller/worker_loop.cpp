/*
 * Turns a batch of messages into intents in two passes. The first changes the world in message
 * order but only stores frames, so a frame is decided against the terrain the whole batch leaves,
 * including deltas that came after it. The second sizes the planning budget and then hands the
 * stored frames to the brain one at a time. World and brain come in by reference and carry the
 * state from batch to batch; the logger is the only object kept here.
 */
#include "server/bots/controller/worker_loop.h"

#include <algorithm>
#include <map>

#include "server/base/logging.h"
#include "server/bots/construction/cooperative_behavior.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

template <class T>
const T* as(const WorkerInput& input) {
    // Null covers two cases: the message holds another type, or it holds a null pointer of this
    // one.
    const auto* held = std::get_if<Shared<T>>(&input);
    return held != nullptr ? held->get() : nullptr;
}

}  // namespace

WorkerBatchResult _process_worker_batch(nav::SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                        const std::vector<WorkerInput>& messages) {
    // First-insertion order of the bot lives, the newest frame of each.
    std::vector<ObserverKey> order;
    // The generation is part of the key, so two lives of one bot in a batch keep separate frames.
    std::map<ObserverKey, Shared<PerceptionFrame>> kept;
    for (const WorkerInput& message : messages) {
        // Loads and deltas earlier in the batch have already changed the world by now; only the
        // collected frames are dropped.
        if (as<WorkerShutdown>(message) != nullptr) return {true, {}};
        if (const MapSnapshot* snapshot = as<MapSnapshot>(message)) {
            order.clear();
            kept.clear();
            try {
                world.load(*snapshot);
            } catch (const std::exception& error) {
                // A map the server accepted must not crash-loop the worker: it holds no map
                // (epoch -1, so it answers nothing and reports itself not ready) until the
                // next snapshot.
                log().exception(error,
                                "Simple AI worker rejected map snapshot epoch %d (%s); waiting "
                                "for a new one",
                                snapshot->map_epoch, snapshot->map_name);
                MapSnapshot none;
                none.map_epoch = -1;
                none.topology_version = -1;
                world.load(none);
                continue;
            }
            brain.reset_for_map(snapshot->map_epoch);
        } else if (const WorldDelta* delta = as<WorldDelta>(message)) {
            // Frames collected earlier stay valid across a delta, because decide_current_frame
            // raises an older topology version to the world's.
            world.apply(*delta);
        } else if (const auto* frame = std::get_if<Shared<PerceptionFrame>>(&message)) {
            if (!*frame) continue;
            const ObserverKey key{(*frame)->observer_id, (*frame)->observer_generation};
            auto held = kept.find(key);
            if (held == kept.end()) {
                order.push_back(key);
                kept.emplace(key, *frame);
            } else if ((*frame)->frame_id > held->second->frame_id) {
                // An equal or older id is ignored: ids 7, 9, 8 for one life leave 9. The key keeps
                // its first place in the order.
                held->second = *frame;
            }
        }
    }
    std::vector<Shared<PerceptionFrame>> frames;
    frames.reserve(order.size());
    // The order and the map are filled and cleared together, so at() finds each key.
    for (const ObserverKey& key : order) frames.push_back(kept.at(key));
    // Has to come before the decisions, which plan under the budget set here.
    refresh_planning_observers(world, frames);
    // Stable, so frames with equal ids keep their first-insertion order.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const auto& a, const auto& b) { return a->frame_id < b->frame_id; });
    WorkerBatchResult result;
    for (const auto& frame : frames)
        if (auto intent = decide_current_frame(world, brain, *frame))
            result.intents.push_back(std::move(*intent));
    return result;
}

std::optional<BotIntent> decide_current_frame(nav::SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame) {
    if (frame.map_epoch != world.map_epoch() || frame.topology_version > world.topology_version())
        return std::nullopt;
    std::optional<PerceptionFrame> aligned;
    if (frame.topology_version < world.topology_version()) {
        // The frame is const and shared, so the version is raised on a copy, made only when the
        // versions differ.
        aligned = frame;
        aligned->topology_version = world.topology_version();
    }
    const PerceptionFrame& current = aligned ? *aligned : frame;
    world.begin_planning({frame.observer_id, frame.observer_generation}, frame.created_at);
    std::optional<BotIntent> intent;
    bool failed = false;
    try {
        intent = brain.decide(current);
    } catch (const std::exception& error) {
        failed = true;
        log().exception(error, "Bot %d/%d decision failed; resetting its controller",
                        frame.observer_id, frame.observer_generation);
        brain.reset_bot(frame.observer_id, frame.observer_generation);
    }
    // Closes begin_planning after a caught failure too. The flag is false only when the brain
    // returned no intent without throwing.
    world.end_planning(failed || intent.has_value());
    return intent;
}

void refresh_planning_observers(nav::SimpleVoxelWorld& world,
                                const std::vector<Shared<PerceptionFrame>>& frames) {
    nav::PlanningBudget* budget = world.planning_budget();
    if (budget == nullptr || frames.empty()) return;
    std::vector<ObserverKey> live;
    int roster = 0;
    double latest = frames.front()->created_at;
    for (const auto& frame : frames) {
        latest = std::max(latest, frame->created_at);
        int bots = 0;
        for (const PlayerSnapshot& player : frame->players) {
            if (player.is_bot) ++bots;
            // The observer counts as live only if its own row matches the generation and is alive
            // and spawned.
            if (player.player_id == frame->observer_id &&
                player.generation == frame->observer_generation && player.alive && player.spawned)
                live.emplace_back(frame->observer_id, frame->observer_generation);
        }
        roster = std::max(roster, bots);
    }
    // Rosters count dead bots too: a frame listing 6 bots with 4 live observers in the batch
    // scales for 6.
    budget->scale_for(std::max(roster, static_cast<int>(live.size())));
    budget->refresh_waiters(live, latest);
}

BehaviorMetrics behavior_metrics_snapshot(const SimpleBotBrain& brain) {
    if (!brain.cooperative) return BehaviorMetrics::object();
    return brain.cooperative->metrics_snapshot();
}

}  // namespace kelvarn::bots
