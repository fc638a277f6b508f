#pragma once

// The building blocks of the bot worker's loop, shared by the worker child process and the
// thread supervisor's AI thread: applying one batch of boundary records, deciding one frame
// against the current terrain with per-bot failure isolation, keeping the planning queue fair
// across a batch, and the behaviour metrics. Worker owner thread only; no locks.

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

// Keys in a fixed order; empty for a brain without a cooperative coordinator.
using BehaviorMetrics = nlohmann::ordered_json;

struct WorkerBatchResult {
    bool shutdown = false;
    std::vector<BotIntent> intents;  // in decision order
};

/// Applies one decoded batch in order: snapshots load the world and reset the brain for their
/// epoch (dropping frames collected before them), deltas apply, the newest frame of each bot
/// life is decided in frame-id order. A shutdown returns at once with no intents. A snapshot
/// that cannot be loaded is logged and leaves the world without a map (epoch -1); other
/// failures than one bot's decision propagate.
WorkerBatchResult _process_worker_batch(nav::SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                        const std::vector<WorkerInput>& messages);

/// The intent for one frame against the world's terrain, or none: none for another map epoch
/// or a topology the world has not received; an older topology is decided as the world's. A
/// failing decision is logged, resets only that bot's controller and gives none.
std::optional<BotIntent> decide_current_frame(nav::SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame);

/// Sizes the planning budget to the batch's roster and keeps live waiters' queue places.
void refresh_planning_observers(nav::SimpleVoxelWorld& world,
                                const std::vector<Shared<PerceptionFrame>>& frames);

/// The cooperative layer's counters, events, projects and lives, copied.
BehaviorMetrics behavior_metrics_snapshot(const SimpleBotBrain& brain);

}  // namespace kelvarn::bots
