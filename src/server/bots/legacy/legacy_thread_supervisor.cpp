#include "server/bots/legacy/legacy_thread_supervisor.h"

#include <algorithm>
#include <chrono>

#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/bots/construction/prefab_policy.h"
#include "server/bots/runtime/worker_priority.h"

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
    auto run = std::make_shared<Run>();
    if (Shared<MapSnapshot> snapshot = restore_snapshot())
        run->input.put_now(WorkerInput(std::move(snapshot)));
    WorkerOptions options;
    options.seed = seed_;
    options.decision_hz = decision_hz_;
    options.path_requests_per_second = path_requests_per_second_;
    options.native = native_;
    // Fixed tables only, so safe on the worker thread.
    options.services.prefab_block_count = bot_prefab_block_count;
    options.services.prefab_is_suitable = bot_prefab_is_suitable;
    run->thread = std::thread([run, options = std::move(options)]() mutable {
        set_current_thread_name("KelvarnLegacyAI");
        mark_background_worker_thread();
        try {
            run_worker(run->input, run->output, std::move(options));
        } catch (const std::exception& error) {
            log().exception(error, "Legacy AI worker failed");
            run->failed = true;
        }
        run->finished = true;
    });
    run_ = std::move(run);
    running_ = true;
    log().info("Legacy AI worker started");
}

void LegacyThreadSupervisor::stop_thread(double timeout) {
    if (!running()) return;
    const std::shared_ptr<Run> run = std::move(run_);
    running_ = false;
    // Close drops every queued input anyway; make room for the shutdown.
    while (run->input.take_now()) {
    }
    run->input.put_now(WorkerInput(std::make_shared<const WorkerShutdown>()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!run->finished && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (run->finished) {
        run->thread.join();
        return;
    }
    // Its own record keeps the queues alive until its batch ends and it reads the shutdown.
    run->thread.detach();
}

bool LegacyThreadSupervisor::running() const {
    return run_ && run_->thread.joinable();
}

void LegacyThreadSupervisor::start(Shared<MapSnapshot> snapshot) {
    if (running()) return;
    base_ = std::move(snapshot);
    overlay_.clear();
    launch();
}

void LegacyThreadSupervisor::close(double timeout) {
    if (!running()) return;
    stop_thread(timeout);
    log().info("Legacy AI worker stopped");
}

bool LegacyThreadSupervisor::recover_if_stopped() {
    if (!running() || !run_->finished || !run_->failed) return false;
    run_->thread.join();
    ++restarts_;
    ++crash_restarts_;
    log().warning("Legacy AI worker ended unexpectedly; restarting it");
    launch();
    return true;
}

Shared<MapSnapshot> LegacyThreadSupervisor::restore_snapshot() const {
    if (!base_ || overlay_.empty()) return base_;
    ++snapshots_built_;
    auto copy = std::make_shared<MapSnapshot>(*base_);
    for (const auto& [cell, change] : overlay_) copy->changed_cells.push_back(change);
    copy->topology_version = std::max(copy->topology_version, overlay_version_);
    return copy;
}

void LegacyThreadSupervisor::publish_map(Shared<MapSnapshot> snapshot) {
    base_ = std::move(snapshot);
    overlay_.clear();
    rebase_needed_ = false;
    if (!running() || !base_) return;
    if (!run_->input.put_now(WorkerInput(base_))) {
        // A full queue cannot take the map: start over from it.
        stop_thread();
        launch();
    }
}

void LegacyThreadSupervisor::discard_timeline() {
    if (!run_) return;
    while (run_->output.take_now()) {
    }
}

void LegacyThreadSupervisor::request_restart() {
    if (!running()) return;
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
    if (!running()) return;
    // While a rebase is owed the fresh snapshot carries this change with the rest.
    if (!rebase_if_needed()) return;
    auto delta = std::make_shared<WorldDelta>();
    delta->map_epoch = map_epoch;
    delta->topology_version = topology_version;
    delta->changed_cells.push_back(change);
    if (!run_->input.put_now(WorkerInput(Shared<WorldDelta>(std::move(delta)))))
        rebase_needed_ = true;
}

bool LegacyThreadSupervisor::rebase_if_needed() {
    if (!rebase_needed_) return true;
    if (!running() || !base_) return false;
    // The worker decides only frames of its own terrain version, so a lost change would leave
    // every bot standing until a restart: the base with every change since replaces its map.
    // The copy holds every changed cell, so it is built only when the queue has room for it;
    // only this thread fills the queue, so the room is still there at the put.
    if (run_->input.full()) return false;
    Shared<MapSnapshot> rebased = restore_snapshot();
    if (!run_->input.put_now(WorkerInput(rebased))) return false;
    base_ = std::move(rebased);
    overlay_.clear();
    rebase_needed_ = false;
    log().info("Legacy AI worker terrain rebased at version %d", base_->topology_version);
    return true;
}

bool LegacyThreadSupervisor::snapshot_required() const {
    return rebase_needed_;
}

bool LegacyThreadSupervisor::submit_frame(Shared<PerceptionFrame> frame) {
    if (!running() || !frame) return false;
    // A frame queued before the owed snapshot would be decided against the wrong terrain, and
    // its room is what the snapshot needs.
    if (rebase_if_needed() && run_->input.put_now(WorkerInput(std::move(frame)))) return true;
    ++dropped_frames_;
    return false;
}

std::vector<Shared<BotIntent>> LegacyThreadSupervisor::drain_intents(int limit) {
    std::vector<Shared<BotIntent>> out;
    if (!run_) return out;
    while (static_cast<int>(out.size()) < limit) {
        auto message = run_->output.take_now();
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
    s.running = running_ && run_ && !run_->finished;
    s.restarts = restarts_;
    s.queued_frames = run_ ? static_cast<std::int64_t>(run_->input.size()) : 0;
    s.queued_intents = run_ ? static_cast<std::int64_t>(run_->output.size()) : 0;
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
