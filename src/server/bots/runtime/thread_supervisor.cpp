/*
 * Runs the bots' decisions on one background thread and passes data between it and the gameplay
 * thread through fields guarded by mutex_. The gameplay side publishes maps, voxel changes and
 * perception frames and drains intents; _run loops over _take_batch, which swaps the inputs out,
 * decides the frames, and returns the results through _finish_batch. A change or frame that finds
 * the lock taken is staged and handed over by a later call. Raising serial_ makes the worker load
 * the map again, from base_ plus overlay_. start() spawns the thread, and recover_if_stopped()
 * replaces one that died.
 */
#include "server/bots/runtime/thread_supervisor.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/bots/construction/prefab_policy.h"
#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/controller/worker_loop.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/worker_priority.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

constexpr double WAKE_INTERVAL_SECONDS = 0.25;

std::map<VoxelCoordinate, VoxelChange> overlay_of(const std::vector<VoxelChange>& changes) {
    std::map<VoxelCoordinate, VoxelChange> out;
    for (const VoxelChange& change : changes) out.insert_or_assign(change.coordinate(), change);
    return out;
}

std::vector<VoxelChange> changes_of(const std::map<VoxelCoordinate, VoxelChange>& cells) {
    std::vector<VoxelChange> out;
    out.reserve(cells.size());
    for (const auto& [cell, change] : cells) out.push_back(change);
    return out;
}

// The base snapshot with the changes since it, as a worker that starts over loads it.
Shared<MapSnapshot> restored_snapshot(const MapSnapshot& base, std::int64_t topology_version,
                                      std::vector<VoxelChange> overlay) {
    auto copy = std::make_shared<MapSnapshot>(base);
    copy->topology_version = topology_version;
    // Replaced, not appended: the overlay was seeded from the base's own changed_cells in start()
    // or publish_map(), so it already covers them. The base itself is shared and stays untouched.
    copy->changed_cells = std::move(overlay);
    return copy;
}

}  // namespace

// One batch's inputs, taken under the lock.
struct AIThreadSupervisor::Batch {
    Shared<MapSnapshot> load;
    // The serial_ of the map last taken. When the two differ, _take_batch hands over a full map.
    std::int64_t serial = 0;
    std::vector<VoxelChange> changes;
    std::int64_t epoch = -1;
    std::int64_t version = -1;
    std::vector<Shared<PerceptionFrame>> frames;
};

AIThreadSupervisor::AIThreadSupervisor(std::int64_t /*seed*/, double decision_hz,
                                       double path_requests_per_second, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      decision_hz_(std::max(1.0, decision_hz)),
      path_requests_per_second_(std::max(1.0, path_requests_per_second)) {}

AIThreadSupervisor::~AIThreadSupervisor() {
    close();
    // A thread that outlived the time-out is still joined: it must not touch a freed object.
    if (thread_.joinable()) thread_.join();
}

double AIThreadSupervisor::failure_backoff(int failures) {
    // Gives 0.25 s after the first failure, 1 s after the fourth and 2 s from the eighth on.
    return std::min(2.0, WAKE_INTERVAL_SECONDS * std::max(0, failures));
}

// An ended thread stays joinable until it is joined, so the flag that _run clears on its way out
// is needed as well. The caller holds mutex_.
bool AIThreadSupervisor::_thread_alive() const {
    return thread_.joinable() && thread_alive_;
}

void AIThreadSupervisor::_wake() {
    bool signalled = false;
    {
        std::lock_guard lock(mutex_);
        signalled = _signal_locked();
    }
    if (!signalled) wake_signal_.notify_all();
}

// Returns whether a wake was already pending. On false the caller notifies after it has released
// mutex_, so the woken worker does not run straight into a held lock.
bool AIThreadSupervisor::_signal_locked() {
    // A wake still pending was notified when it was set: the worker sees it before it sleeps.
    return std::exchange(wake_, true);
}

void AIThreadSupervisor::_clear_timeline_locked() {
    staged_frames_.clear();
    frames_.clear();
    intents_.clear();
    awaiting_frame_id_.reset();
}

// Makes the snapshot the new base; `overlay` must be built from its changed_cells. The old
// containers move into `retired`, which callers declare outside the locked scope so that a large
// map is freed after the unlock. Changes still staged or pending belong to the replaced map and
// are dropped.
void AIThreadSupervisor::_install_base_locked(Shared<MapSnapshot> snapshot, Cells overlay,
                                              Retired& retired) {
    retired.base = std::exchange(base_, std::move(snapshot));
    ++serial_;
    terrain_epoch_ = base_->map_epoch;
    terrain_version_ = base_->topology_version;
    retired.pending.swap(pending_terrain_);
    pending_terrain_.clear();
    staged_changes_.clear();
    retired.overlay.swap(overlay_);
    overlay_ = std::move(overlay);
    _clear_timeline_locked();
    ready_ = false;
}

void AIThreadSupervisor::start(Shared<MapSnapshot> snapshot) {
    if (!snapshot) throw std::invalid_argument("AI thread needs a map snapshot");
    Retired retired;
    {
        std::unique_lock lock(mutex_);
        if (_thread_alive()) {
            if (stop_) throw std::runtime_error("previous AI thread is still shutting down");
            lock.unlock();
            publish_map(std::move(snapshot));
            return;
        }
        if (thread_.joinable()) thread_.join();  // ended already; only the handle is left
        Cells overlay = overlay_of(snapshot->changed_cells);
        _install_base_locked(std::move(snapshot), std::move(overlay), retired);
        // These flags are set before the thread exists, because _run clears running_ and
        // thread_alive_ when it ends; setting them afterwards could mark an ended thread as alive.
        // The clock reading makes the silence count from the start.
        running_ = true;
        last_batch_at_ = clock_();
        stop_ = false;
        thread_alive_ = true;
        stall_warned_ = false;
    }
    thread_ = std::thread([this] { _run(); });
    _wake();
}

// Asks the worker to stop and waits at most `timeout` seconds for it, a negative value counting as
// zero. The map, frames and intents are dropped in either case. A worker in the middle of a batch
// sees stop_ when it next calls _take_batch or pauses after a failure.
void AIThreadSupervisor::close(double timeout) {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        wake_ = true;
    }
    wake_signal_.notify_all();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    std::unique_lock lock(mutex_);
    wake_signal_.wait_until(lock, deadline, [this] { return !thread_alive_; });
    const bool ended = !thread_alive_;
    running_ = false;
    ready_ = false;
    base_.reset();
    _clear_timeline_locked();
    pending_terrain_.clear();
    staged_changes_.clear();
    overlay_.clear();
    lock.unlock();
    // A thread still alive keeps its handle, so a later start reports it.
    if (ended && thread_.joinable()) thread_.join();
}

// Finds a thread that ended without close() and starts another one with the current terrain. With
// a base at version 10 and changes published up to 14, start() receives a copy of the base at
// version 14 whose changed_cells are the whole overlay. A batch that throws a std::exception does
// not end the thread; _run rebuilds and goes on.
bool AIThreadSupervisor::recover_if_stopped() {
    Shared<MapSnapshot> restore;
    Freed freed;
    {
        std::lock_guard lock(mutex_);
        _hand_over_locked(freed);  // the restored map carries every change published
        _warn_if_stalled_locked(clock_());
        if (stop_ || !base_ || !thread_.joinable() || thread_alive_) return false;
        restore = restored_snapshot(*base_, terrain_version_, changes_of(overlay_));
        ++restarts_;
        ++crash_restarts_;
    }
    log().warning("AI thread exited unexpectedly; restoring current map and bots");
    start(std::move(restore));
    return true;
}

void AIThreadSupervisor::_warn_if_stalled_locked(double now) {
    // Warns once per stall; a finished batch or a new start re-arms it. Nothing is reported while
    // no frame is awaited.
    if (!running_ || !awaiting_frame_id_ || stall_warned_) return;
    const double silence = now - last_batch_at_;
    if (silence < THREAD_STALL_WARNING_SECONDS) return;
    // Thread mode cannot interrupt a batch; the warning is what makes a hung one visible.
    stall_warned_ = true;
    log().warning(
        "AI thread returned no intent for %.1fs (awaiting_frame=%d last_ack=%d batch=%d); its "
        "batch may be hung",
        silence, *awaiting_frame_id_, last_acknowledged_frame_id_, last_batch_id_);
}

void AIThreadSupervisor::publish_map(Shared<MapSnapshot> snapshot) {
    if (!snapshot) return;
    // A match's overlay of changed cells is built and the old one freed outside the lock: the
    // worker takes it for every batch.
    Cells overlay = overlay_of(snapshot->changed_cells);
    Retired retired;
    {
        std::lock_guard lock(mutex_);
        _install_base_locked(std::move(snapshot), std::move(overlay), retired);
    }
    _wake();
}

void AIThreadSupervisor::discard_timeline() {
    std::lock_guard lock(mutex_);
    _clear_timeline_locked();
}

// The thread itself keeps running: the raised serial makes it load base and overlay again, which
// also gives it a fresh brain. ready_ stays false until that load is done. Without a base there is
// nothing to reload, and the call does nothing.
void AIThreadSupervisor::request_restart() {
    {
        std::lock_guard lock(mutex_);
        if (!base_) return;
        ++serial_;
        _clear_timeline_locked();
        ready_ = false;
        ++restarts_;
        ++planned_recycles_;
    }
    _wake();
}

void AIThreadSupervisor::publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                              std::int64_t topology_version) {
    const StagedChange published{change, map_epoch, topology_version};
    Freed freed;
    bool signalled = true;
    {
        std::unique_lock lock(mutex_, std::try_to_lock);
        // The gameplay thread does not wait for the worker here. The staged list can grow without
        // the lock because the worker never touches it, and a later call that gets the lock hands
        // it over. Once the list is full the call blocks instead, since a lost change would leave
        // the worker's terrain wrong.
        if (!lock.owns_lock()) {
            if (staged_changes_.size() < STAGED_CHANGE_LIMIT) {
                staged_changes_.push_back(published);
                return;
            }
            lock.lock();
        }
        const bool handed = _hand_over_locked(freed);
        // The staged changes went in first, so the newest state of a cell wins. The apply call
        // stands left of || because a true `handed` in its place would skip it.
        if (_apply_change_locked(published) || handed) signalled = _signal_locked();
    }
    if (!signalled) wake_signal_.notify_all();
}

// Records the change twice: in pending_terrain_ for the next batch and in overlay_ for a later
// reload. A change from another map epoch is dropped. The version does not go back: after 7, a
// change stamped 5 still sets its cell but leaves the version at 7.
bool AIThreadSupervisor::_apply_change_locked(const StagedChange& staged) {
    if (staged.map_epoch != terrain_epoch_) return false;
    terrain_version_ = std::max(terrain_version_, staged.topology_version);
    const VoxelCoordinate at = staged.change.coordinate();
    pending_terrain_.insert_or_assign(at, staged.change);
    overlay_.insert_or_assign(at, staged.change);
    return true;
}

bool AIThreadSupervisor::_hand_over_locked(Freed& freed) {
    bool handed = false;
    for (const StagedChange& staged : staged_changes_)
        handed = _apply_change_locked(staged) || handed;
    staged_changes_.clear();
    for (auto& frame : staged_frames_)
        handed = _accept_frame_locked(std::move(frame), freed) || handed;
    staged_frames_.clear();
    return handed;
}

// A batch empties pending_terrain_, so the backlog reaches the threshold when changes arrive
// faster than the worker takes them.
bool AIThreadSupervisor::snapshot_required() const {
    std::lock_guard lock(mutex_);
    return pending_terrain_.size() >= TERRAIN_REBASE_THRESHOLD;
}

bool AIThreadSupervisor::submit_frame(Shared<PerceptionFrame> frame) {
    if (!frame) return false;
    Freed freed;
    bool accepted = false;
    bool signalled = true;
    {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // True here means staged, not yet accepted: _accept_frame_locked may still drop the
            // frame as stale at the hand-over.
            if (staged_frames_.size() < FRAME_MAP_LIMIT) {
                staged_frames_.push_back(std::move(frame));
                return true;
            }
            lock.lock();
        }
        const bool handed = _hand_over_locked(freed);
        accepted = _accept_frame_locked(std::move(frame), freed);
        if (accepted || handed) signalled = _signal_locked();
    }
    if (!signalled) wake_signal_.notify_all();
    return accepted;
}

// Keeps one frame per observer id and generation, the newest. With frame 40 held, 39 and 40 are
// dropped and 41 takes its place; a replaced frame is not counted as dropped. At FRAME_MAP_LIMIT
// new observers are refused while known ones still update. Frames that lose go to `freed`, which
// the callers destroy after unlocking.
bool AIThreadSupervisor::_accept_frame_locked(Shared<PerceptionFrame> frame, Freed& freed) {
    const FrameKey key{frame->observer_id, frame->observer_generation};
    auto held = frames_.find(key);
    if (held != frames_.end() && held->second->frame_id >= frame->frame_id) {
        ++dropped_frames_;
        freed.push_back(std::move(frame));
        return false;
    }
    if (held == frames_.end() && frames_.size() >= FRAME_MAP_LIMIT) {
        ++dropped_frames_;
        freed.push_back(std::move(frame));
        return false;
    }
    // Stays at the first unanswered frame while later ones arrive, until _finish_batch reports an
    // equal or higher id.
    if (!awaiting_frame_id_) awaiting_frame_id_ = frame->frame_id;
    if (held != frames_.end())
        freed.push_back(std::exchange(held->second, std::move(frame)));
    else
        frames_.emplace(key, std::move(frame));
    return true;
}

std::vector<Shared<BotIntent>> AIThreadSupervisor::drain_intents(int limit) {
    std::vector<Shared<BotIntent>> out;
    Freed freed;
    bool signalled = true;
    {
        // A worker handing its batch over holds the lock for a moment; its intents wait a tick
        // rather than the tick waiting for it.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return out;
        if (_hand_over_locked(freed)) signalled = _signal_locked();
        while (!intents_.empty() && static_cast<int>(out.size()) < limit) {
            out.push_back(std::move(intents_.front()));
            intents_.pop_front();
        }
    }
    if (!signalled) wake_signal_.notify_all();
    return out;
}

WorkerStatus AIThreadSupervisor::status() const {
    std::lock_guard lock(mutex_);
    WorkerStatus s;
    s.running = running_ && ready_ && _thread_alive();
    s.restarts = restarts_;
    s.intent_silence_seconds =
        running_ && awaiting_frame_id_ ? std::max(0.0, clock_() - last_batch_at_) : 0.0;
    s.queued_frames = static_cast<std::int64_t>(frames_.size() + staged_frames_.size());
    s.queued_intents = static_cast<std::int64_t>(intents_.size());
    s.pending_terrain_cells =
        static_cast<std::int64_t>(pending_terrain_.size() + staged_changes_.size());
    s.dropped_frames = dropped_frames_;
    s.dropped_intents = dropped_intents_;
    s.snapshot_required = pending_terrain_.size() >= TERRAIN_REBASE_THRESHOLD;
    s.awaiting_frame_id = awaiting_frame_id_;
    s.last_acknowledged_frame_id = last_acknowledged_frame_id_;
    s.last_heartbeat_batch_id = last_batch_id_;
    s.last_heartbeat_frame_id = last_acknowledged_frame_id_;
    s.snapshot_rejections = snapshot_rejections_;
    s.planned_recycles = planned_recycles_;
    s.crash_restarts = crash_restarts_;
    return s;
}

// Returns false when stop_ is set. A sleep that runs out after 0.25 s still yields a batch, which
// may be empty.
bool AIThreadSupervisor::_take_batch(Batch& batch) {
    // The gameplay thread takes this lock for every frame it submits, so the worker holds it
    // only to swap the inputs out: the last batch is freed, and the new one sorted and copied,
    // outside it. A worker preempted inside a longer section would stall the tick.
    batch.frames.clear();
    batch.changes.clear();
    Shared<MapSnapshot> base;
    std::int64_t restored_version = 0;
    std::vector<VoxelChange> overlay;
    std::map<VoxelCoordinate, VoxelChange> taken;
    std::map<FrameKey, Shared<PerceptionFrame>> frames;
    {
        std::unique_lock lock(mutex_);
        wake_signal_.wait_for(lock, std::chrono::duration<double>(WAKE_INTERVAL_SECONDS),
                              [this] { return wake_ || stop_; });
        // Cleared under the same lock as the swap below, so a wake set later belongs to input that
        // this batch did not take.
        wake_ = false;
        if (stop_) return false;
        if (base_ && serial_ != batch.serial) {
            base = base_;
            restored_version = terrain_version_;
            overlay = changes_of(overlay_);
            batch.serial = serial_;
            pending_terrain_.clear();  // the overlay in the load snapshot carries them
        }
        taken.swap(pending_terrain_);
        batch.epoch = terrain_epoch_;
        batch.version = terrain_version_;
        frames.swap(frames_);
    }
    if (base) batch.load = restored_snapshot(*base, restored_version, std::move(overlay));
    batch.changes = changes_of(taken);
    batch.frames.reserve(frames.size());
    for (auto& [key, frame] : frames)
        batch.frames.push_back(filled_perception_frame(std::move(frame)));
    std::sort(batch.frames.begin(), batch.frames.end(),
              [](const auto& a, const auto& b) { return a->frame_id < b->frame_id; });
    return true;
}

// Frames count as answered even when they produced no intent. If frame 50 is awaited, a batch up
// to 53 clears the wait and acknowledges 53. An empty batch has highest -1 and changes neither,
// though it still refreshes last_batch_at_.
void AIThreadSupervisor::_finish_batch(const Batch& batch, std::vector<Shared<BotIntent>>& produced,
                                       std::int64_t number) {
    std::int64_t highest = -1;
    for (const auto& frame : batch.frames) highest = std::max(highest, frame->frame_id);
    std::lock_guard lock(mutex_);
    for (auto& intent : produced) {
        // The newest intents are the ones still worth acting on; the director drains 12 a
        // tick, so this happens only while it is not draining at all.
        if (intents_.size() >= INTENT_LIMIT) {
            intents_.pop_front();
            ++dropped_intents_;
        }
        intents_.push_back(std::move(intent));
    }
    last_batch_at_ = clock_();
    last_batch_id_ = number;
    stall_warned_ = false;
    last_acknowledged_frame_id_ = std::max(last_acknowledged_frame_id_, highest);
    if (awaiting_frame_id_ && highest >= *awaiting_frame_id_) awaiting_frame_id_.reset();
}

void AIThreadSupervisor::_run() {
    set_current_thread_name("KelvarnAI");
    mark_background_worker_thread();
    try {
        // The world and the brain live on this thread only; a fresh pair replaces them after
        // a failure so nothing of a broken batch survives.
        const auto fresh_world = [this] {
            return std::make_unique<nav::SimpleVoxelWorld>(
                std::make_shared<nav::PlanningBudget>(path_requests_per_second_, decision_hz_));
        };
        const auto fresh_brain = [this](nav::SimpleVoxelWorld& on) {
            auto made = std::make_unique<SimpleBotBrain>(on, decision_hz_);
            made->prefab_suitable = bot_prefab_is_suitable;
            made->prefab_block_count = bot_prefab_block_count;
            return made;
        };
        // The brain is built on the world, so the world is declared first and destroyed last;
        // rebuild() drops them in the same order.
        std::unique_ptr<nav::SimpleVoxelWorld> world = fresh_world();
        auto brain = fresh_brain(*world);
        const auto rebuild = [&] {
            brain.reset();
            world = fresh_world();
            brain = fresh_brain(*world);
        };
        Batch batch;
        batch.serial = -1;
        int failures = 0;
        std::int64_t completed = 0;  // this thread's batches; the first is number 1
        // Frames are answered only against a map the worker holds; after a rejected snapshot
        // they wait unanswered, so the stall warning shows the worker is not serving.
        bool has_terrain = false;
        while (true) {
            batch.load.reset();
            if (!_take_batch(batch)) break;
            std::vector<Shared<BotIntent>> produced;
            try {
                if (batch.load) {
                    try {
                        world->load(*batch.load);
                    } catch (const std::exception& error) {
                        log().exception(error,
                                        "AI thread rejected map snapshot serial %d (%s); "
                                        "waiting for a new one",
                                        batch.serial, batch.load->map_name);
                        // batch.serial keeps its value, so the same snapshot is not tried again at
                        // once; the worker serves nothing until publish_map or request_restart
                        // raises serial_.
                        rebuild();
                        has_terrain = false;
                        std::lock_guard lock(mutex_);
                        ++snapshot_rejections_;
                        ready_ = false;
                        continue;
                    }
                    has_terrain = true;
                    brain = fresh_brain(*world);
                    brain->reset_for_map(batch.load->map_epoch);
                    std::lock_guard lock(mutex_);
                    // A newer map may have been published while this one loaded; then the worker
                    // is not ready until it has loaded that one too.
                    ready_ = serial_ == batch.serial;
                } else if (!has_terrain) {
                    // Changes taken in this state are not lost, because overlay_ keeps them for
                    // the next load.
                    continue;
                } else if (!batch.changes.empty()) {
                    world->apply(WorldDelta{batch.epoch, batch.version, batch.changes});
                }
                refresh_planning_observers(*world, batch.frames);
                for (const auto& frame : batch.frames)
                    if (auto intent = decide_current_frame(*world, *brain, *frame))
                        produced.push_back(std::make_shared<BotIntent>(std::move(*intent)));
            } catch (const std::exception& error) {
                log().exception(error, "Bounded AI thread batch failed; rebuilding");
                rebuild();
                has_terrain = false;
                // Unlike a rejected map, a failed batch asks for the same map again, with the
                // current overlay. Its frames and the intents made so far are dropped.
                batch.serial = -1;
                ++failures;
                std::unique_lock lock(mutex_);
                ++restarts_;
                ++crash_restarts_;
                ready_ = false;
                // New input does not cut this pause short, only stop_ does. The mutex is free
                // while the worker waits.
                wake_signal_.wait_for(lock,
                                      std::chrono::duration<double>(failure_backoff(failures)),
                                      [this] { return stop_; });
                continue;
            }
            failures = 0;
            auto planning = world->planning_budget() != nullptr
                                ? world->planning_budget()->snapshot()
                                : std::vector<std::pair<std::string, double>>{};
            auto behavior = behavior_metrics_snapshot(*brain);
            {
                std::lock_guard lock(mutex_);
                planning_metrics_ = std::move(planning);
                behavior_metrics_ = std::move(behavior);
            }
            _finish_batch(batch, produced, ++completed);
        }
    } catch (const std::exception& error) {
        // Reached when building the world or taking a batch throws. The block below then clears
        // thread_alive_ without stop_ being set, which is the state recover_if_stopped() looks
        // for.
        log().exception(error, "AI thread ended");
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        ready_ = false;
        thread_alive_ = false;
    }
    wake_signal_.notify_all();
}

// Copies what the last completed batch stored, so the caller does not reach into the world that
// the worker is using.
std::vector<std::pair<std::string, double>> AIThreadSupervisor::planning_metrics() const {
    std::lock_guard lock(mutex_);
    return planning_metrics_;
}

nlohmann::ordered_json AIThreadSupervisor::behavior_metrics() const {
    std::lock_guard lock(mutex_);
    return behavior_metrics_;
}

}  // namespace kelvarn::bots
