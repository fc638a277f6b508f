#include "server/bots/legacy/legacy_thread_supervisor.h"

#include <algorithm>

#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/bots/construction/prefab_policy.h"

namespace kelvarn::bots::legacy {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

}  // namespace

LegacyThreadSupervisor::LegacyThreadSupervisor(std::int64_t seed, double decision_hz,
                                               double path_requests_per_second,
                                               NativeNavigatorFactory native)
    : seed_(seed),
      decision_hz_(std::max(1.0, decision_hz)),
      path_requests_per_second_(std::max(1.0, path_requests_per_second)),
      native_(std::move(native)) {}

LegacyThreadSupervisor::~LegacyThreadSupervisor() {
    close();
}

void LegacyThreadSupervisor::launch() {
    input_ = std::make_unique<WorkerInputQueue>(LEGACY_INPUT_LIMIT);
    output_ = std::make_unique<WorkerOutputQueue>(LEGACY_OUTPUT_LIMIT);
    finished_ = false;
    failed_ = false;
    if (Shared<MapSnapshot> snapshot = restore_snapshot())
        input_->put_now(WorkerInput(std::move(snapshot)));
    WorkerOptions options;
    options.seed = seed_;
    options.decision_hz = decision_hz_;
    options.path_requests_per_second = path_requests_per_second_;
    options.native = native_;
    // Fixed tables only, so safe on the worker thread.
    options.services.prefab_block_count = bot_prefab_block_count;
    options.services.prefab_is_suitable = bot_prefab_is_suitable;
    thread_ = std::thread([this, options = std::move(options)]() mutable {
        set_current_thread_name("KelvarnLegacyAI");
        try {
            run_worker(*input_, *output_, std::move(options));
        } catch (const std::exception& error) {
            log().exception(error, "Legacy AI worker failed");
            failed_ = true;
        }
        finished_ = true;
    });
    running_ = true;
    log().info("Legacy AI worker started");
}

void LegacyThreadSupervisor::stop_thread() {
    if (!thread_.joinable()) return;
    // Close drops every queued input anyway; make room for the shutdown.
    while (input_->take_now()) {
    }
    input_->put_now(WorkerInput(std::make_shared<const WorkerShutdown>()));
    thread_.join();
    running_ = false;
}

void LegacyThreadSupervisor::start(Shared<MapSnapshot> snapshot) {
    if (thread_.joinable()) return;
    base_ = std::move(snapshot);
    overlay_.clear();
    launch();
}

void LegacyThreadSupervisor::close(double) {
    if (!thread_.joinable()) return;
    stop_thread();
    log().info("Legacy AI worker stopped");
}

bool LegacyThreadSupervisor::recover_if_stopped() {
    if (!thread_.joinable() || !finished_ || !failed_) return false;
    thread_.join();
    ++restarts_;
    ++crash_restarts_;
    log().warning("Legacy AI worker ended unexpectedly; restarting it");
    launch();
    return true;
}

Shared<MapSnapshot> LegacyThreadSupervisor::restore_snapshot() const {
    if (!base_ || overlay_.empty()) return base_;
    auto copy = std::make_shared<MapSnapshot>(*base_);
    for (const auto& [cell, change] : overlay_) copy->changed_cells.push_back(change);
    copy->topology_version = std::max(copy->topology_version, overlay_version_);
    return copy;
}

void LegacyThreadSupervisor::publish_map(Shared<MapSnapshot> snapshot) {
    base_ = std::move(snapshot);
    overlay_.clear();
    rebase_needed_ = false;
    if (!thread_.joinable() || !base_) return;
    if (!input_->put_now(WorkerInput(base_))) {
        // A full queue cannot take the map: start over from it.
        stop_thread();
        launch();
    }
}

void LegacyThreadSupervisor::discard_timeline() {
    if (!output_) return;
    while (output_->take_now()) {
    }
}

void LegacyThreadSupervisor::request_restart() {
    if (!thread_.joinable()) return;
    stop_thread();
    ++restarts_;
    ++planned_recycles_;
    launch();
}

void LegacyThreadSupervisor::publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                                  std::int64_t topology_version) {
    if (base_ && map_epoch != base_->map_epoch) return;
    overlay_[change.coordinate()] = change;
    overlay_epoch_ = map_epoch;
    overlay_version_ = topology_version;
    if (overlay_.size() > LEGACY_REBASE_THRESHOLD) rebase_needed_ = true;
    if (!thread_.joinable()) return;
    auto delta = std::make_shared<WorldDelta>();
    delta->map_epoch = map_epoch;
    delta->topology_version = topology_version;
    delta->changed_cells.push_back(change);
    if (!input_->put_now(WorkerInput(Shared<WorldDelta>(std::move(delta))))) rebase_needed_ = true;
}

bool LegacyThreadSupervisor::snapshot_required() const {
    return rebase_needed_;
}

bool LegacyThreadSupervisor::submit_frame(Shared<PerceptionFrame> frame) {
    if (!thread_.joinable() || !frame) return false;
    if (input_->put_now(WorkerInput(std::move(frame)))) return true;
    ++dropped_frames_;
    return false;
}

std::vector<Shared<BotIntent>> LegacyThreadSupervisor::drain_intents(int limit) {
    std::vector<Shared<BotIntent>> out;
    if (!output_) return out;
    while (static_cast<int>(out.size()) < limit) {
        auto message = output_->take_now();
        if (!message) break;
        if (auto* heartbeat = std::get_if<Shared<WorkerHeartbeat>>(&*message)) {
            if (*heartbeat) {
                last_batch_id_ = (*heartbeat)->batch_id;
                last_heartbeat_frame_id_ = (*heartbeat)->processed_frame_id;
                last_acknowledged_frame_id_ =
                    std::max(last_acknowledged_frame_id_, (*heartbeat)->processed_frame_id);
            }
        } else if (auto* intent = std::get_if<Shared<BotIntent>>(&*message)) {
            if (*intent) out.push_back(std::move(*intent));
        }
    }
    return out;
}

WorkerStatus LegacyThreadSupervisor::status() const {
    WorkerStatus s;
    s.running = running_ && !finished_;
    s.restarts = restarts_;
    s.queued_frames = input_ ? static_cast<std::int64_t>(input_->size()) : 0;
    s.queued_intents = output_ ? static_cast<std::int64_t>(output_->size()) : 0;
    s.dropped_frames = dropped_frames_;
    s.snapshot_required = rebase_needed_;
    s.last_acknowledged_frame_id = last_acknowledged_frame_id_;
    s.last_heartbeat_batch_id = last_batch_id_;
    s.last_heartbeat_frame_id = last_heartbeat_frame_id_;
    s.planned_recycles = planned_recycles_;
    s.crash_restarts = crash_restarts_;
    return s;
}

}  // namespace kelvarn::bots::legacy
