/*
 * Keeps one AI worker process running from a bridge thread and passes data between it and the
 * gameplay thread. The gameplay thread only fills or empties mutex-guarded queues; the bridge loop
 * owns the child and repeats a pass that restarts it if needed, sends the map snapshot, then
 * terrain changes, then perception frames, and finally collects the child's records. Frames and
 * snapshots open leases that acknowledgements close, and a lease that stays open too long gets the
 * child terminated. Where snapshot_mutex_ and terrain_mutex_ are both held, the snapshot one is
 * taken first; the other mutexes are taken one at a time.
 */
#include "server/bots/runtime/process_supervisor.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/bots/runtime/snapshot_transfer.h"
#include "server/bots/runtime/worker_process.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

// Seconds to wait before a restart, indexed by the consecutive failure count less one.
constexpr std::array<double, 4> RESTART_BACKOFF{1.0, 2.0, 5.0, 30.0};
// The two per-pass limits bound how long one pass can stay in a single step, so that neither a
// frame backlog nor a talkative child holds up the stop flag and the stall check.
constexpr std::size_t FRAMES_PER_PASS = 16;
constexpr std::size_t CHILD_RECORDS_PER_PASS = 32;
constexpr double PASS_INTERVAL = 0.005;

std::string optional_text(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "None";
}

}  // namespace

// A snapshot transfer in progress. It outlives a pass because the child's input queue may fill
// before the last message; next_message marks where the following pass resumes.
struct AIWorkerSupervisor::Outbound {
    std::int64_t snapshot_serial = 0;
    std::int64_t transfer_id = 0;
    std::int64_t map_epoch = -1;
    std::string map_name;
    std::vector<WorkerInput> messages;
    // The pending cells as they stood when the snapshot was built. The snapshot already contains
    // them, so they leave pending_ once it has gone out whole.
    std::vector<VoxelChange> captured_pending;
    std::size_t next_message = 0;
};

// Lives on the bridge thread's stack and is touched by no other thread, which is why it has no
// mutex.
struct AIWorkerSupervisor::BridgeState {
    std::optional<WorkerProcess> child;
    int failures = 0;
    double next_start_at = 0.0;
    // Serial of the last map sent in full to the present child. It goes back to -1 with each new
    // child, which makes the current map go out again.
    std::int64_t sent_serial = -1;
    std::optional<Outbound> outbound;
};

// ---- ordered pending cells ----

void AIWorkerSupervisor::OrderedCells::put(const VoxelChange& change) {
    // A cell that is already waiting keeps its place in the order and only takes the newer value,
    // so repeated edits of one cell cost one entry.
    auto found = cells_.find(change.coordinate());
    if (found != cells_.end()) {
        found->second.first = change;
        return;
    }
    order_.push_back(change.coordinate());
    // The map keeps an iterator into order_, so remove_if_equal can take a cell out of the middle
    // without a search. The two containers must change together.
    cells_.emplace(change.coordinate(), std::pair{change, std::prev(order_.end())});
}

// Returns cells of a delta that could not be sent. If the same cell changed again in the meantime,
// the waiting value is the newer one and stays.
void AIWorkerSupervisor::OrderedCells::append_if_absent(const VoxelChange& change) {
    if (!cells_.contains(change.coordinate())) put(change);
}

// The cells are removed here, before anything is sent, so the caller must put them back if the
// send fails.
std::vector<VoxelChange> AIWorkerSupervisor::OrderedCells::take_front(std::size_t count) {
    std::vector<VoxelChange> out;
    while (!order_.empty() && out.size() < count) {
        auto found = cells_.find(order_.front());
        out.push_back(found->second.first);
        cells_.erase(found);
        order_.pop_front();
    }
    return out;
}

void AIWorkerSupervisor::OrderedCells::remove_if_equal(const VoxelChange& change) {
    auto found = cells_.find(change.coordinate());
    // The value is compared as well as the cell: if a cell was captured as A and became B while
    // the snapshot was being sent, B stays pending and follows as a delta.
    if (found == cells_.end() || !(found->second.first == change)) return;
    order_.erase(found->second.second);
    cells_.erase(found);
}

std::vector<VoxelChange> AIWorkerSupervisor::OrderedCells::all() const {
    std::vector<VoxelChange> out;
    out.reserve(order_.size());
    for (const VoxelCoordinate& cell : order_) out.push_back(cells_.at(cell).first);
    return out;
}

void AIWorkerSupervisor::OrderedCells::clear() {
    order_.clear();
    cells_.clear();
}

// ---- gameplay-thread interface ----

AIWorkerSupervisor::AIWorkerSupervisor(std::int64_t seed, double decision_hz,
                                       double path_requests_per_second,
                                       std::filesystem::path program)
    : seed_(seed),
      decision_hz_(std::max(1.0, decision_hz)),
      path_requests_per_second_(std::max(1.0, path_requests_per_second)),
      program_(std::move(program)) {}

// close() gives up after its timeout and may leave the bridge running; the join that follows has
// no time limit.
AIWorkerSupervisor::~AIWorkerSupervisor() {
    close();
    // The bridge touches this object until its exit path ends, so it is always joined here.
    if (bridge_.joinable()) bridge_.join();
}

// Failures 1, 2 and 3 wait 1, 2 and 5 seconds, and 4 or more wait 30. The clamp also maps 0 to the
// first entry. The bridge sets the count back to zero only on a requested recycle.
double AIWorkerSupervisor::restart_backoff(int failures) {
    return RESTART_BACKOFF[static_cast<std::size_t>(std::clamp(failures - 1, 0, 3))];
}

// With a bridge already alive this only replaces the map; the running bridge notices the new
// serial and sends it.
void AIWorkerSupervisor::start(Shared<MapSnapshot> snapshot) {
    publish_map(std::move(snapshot));
    if (bridge_alive_) return;
    // A bridge that has ended by itself is still joinable, and assigning a new thread to a
    // joinable std::thread ends the program.
    if (bridge_.joinable()) bridge_.join();
    {
        std::lock_guard lock(signal_mutex_);
        stop_ = false;
    }
    restart_requested_ = false;
    // Set before the thread exists, so that a close() right after start() waits for the bridge
    // rather than taking it for finished.
    bridge_alive_ = true;
    bridge_ = std::thread([this] {
        set_current_thread_name("BotAIBridge");
        _bridge();
    });
}

void AIWorkerSupervisor::close(double timeout) {
    {
        // The flag changes under the mutex that _wait_stop waits with; otherwise the notification
        // could fall between its check and its sleep and be missed.
        std::lock_guard lock(signal_mutex_);
        stop_ = true;
    }
    stop_signal_.notify_all();
    // std::thread has no join with a timeout, so the flag is polled. On expiry the thread stays
    // joinable, and a later start() or the destructor joins it.
    const double until = monotonic_seconds() + std::max(0.0, timeout);
    while (bridge_alive_ && monotonic_seconds() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!bridge_alive_ && bridge_.joinable()) bridge_.join();
}

void AIWorkerSupervisor::publish_map(Shared<MapSnapshot> snapshot) {
    {
        std::lock_guard snapshot_lock(snapshot_mutex_);
        std::lock_guard terrain_lock(terrain_mutex_);
        base_ = std::move(snapshot);
        // The serial is how the bridge learns of a new map. Pending and overlay cells describe
        // changes to the old base and must go in the same locked step, or they would be applied to
        // the new one.
        ++serial_;
        pending_.clear();
        overlay_.clear();
        terrain_epoch_ = base_ ? base_->map_epoch : 0;
        terrain_version_ = base_ ? base_->topology_version : 0;
        rebase_ = false;
    }
    // Frames and intentions of the old map are dropped after both locks are released, since this
    // call takes three further mutexes in turn.
    discard_timeline();
}

void AIWorkerSupervisor::discard_timeline() {
    {
        std::lock_guard lock(frame_mutex_);
        frames_.clear();
        frame_order_.clear();
    }
    {
        std::lock_guard lock(intent_mutex_);
        intents_.clear();
    }
    std::lock_guard lock(status_mutex_);
    // The frame behind this lease belongs to the dropped timeline, so the stall check must not go
    // on waiting for its answer. A snapshot lease stays open.
    frame_lease_at_.reset();
    frame_lease_id_.reset();
}

// Only raises a flag; the bridge replaces the child in its next pass. Map, overlay and pending
// cells are kept, and the new child gets them as a full snapshot.
void AIWorkerSupervisor::request_restart() {
    discard_timeline();
    restart_requested_ = true;
}

void AIWorkerSupervisor::publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                              std::int64_t topology_version) {
    std::lock_guard lock(terrain_mutex_);
    terrain_epoch_ = map_epoch;
    // The version never goes back within a map, even if changes are reported out of order.
    terrain_version_ = std::max(terrain_version_, topology_version);
    // overlay_ keeps the latest value of every cell changed since the base map and is not reduced
    // by sending; pending_ holds only what the child has yet to be sent. A new snapshot is the
    // base plus the overlay.
    overlay_[change.coordinate()] = change;
    pending_.put(change);
    // From here on deltas and frames are held back until a whole snapshot has gone out and the
    // count of distinct waiting cells is below the threshold again.
    if (pending_.size() >= TERRAIN_SNAPSHOT_THRESHOLD) rebase_ = true;
}

bool AIWorkerSupervisor::snapshot_required() const {
    std::lock_guard lock(terrain_mutex_);
    return rebase_;
}

bool AIWorkerSupervisor::submit_frame(Shared<PerceptionFrame> frame) {
    // One frame is held per observer and generation. A newer one replaces it and moves to the back
    // of the order, which is not counted as a drop.
    const FrameKey key{frame->observer_id, frame->observer_generation};
    bool evicted = false;
    {
        std::lock_guard lock(frame_mutex_);
        if (auto held = frames_.find(key); held != frames_.end()) {
            frame_order_.erase(held->second);
            frames_.erase(held);
        }
        // Checked after the observer's own old frame is gone, so only a frame that adds an entry
        // can evict the oldest one. The new frame is accepted either way, hence the constant true.
        if (frames_.size() >= SERVER_TO_BRIDGE_LIMIT) {
            frames_.erase(frame_order_.front().first);
            frame_order_.pop_front();
            evicted = true;
        }
        frame_order_.emplace_back(key, std::move(frame));
        frames_[key] = std::prev(frame_order_.end());
    }
    if (evicted) {
        std::lock_guard lock(status_mutex_);
        ++dropped_frames_;
    }
    return true;
}

std::vector<Shared<BotIntent>> AIWorkerSupervisor::drain_intents(int limit) {
    std::vector<Shared<BotIntent>> out;
    std::lock_guard lock(intent_mutex_);
    // Oldest first; what exceeds the limit stays for the next call, and a limit of zero or less
    // takes nothing.
    while (!intents_.empty() && static_cast<int>(out.size()) < limit) {
        out.push_back(std::move(intents_.front()));
        intents_.pop_front();
    }
    return out;
}

// The mutexes are taken one after the other, so the queue sizes may belong to slightly different
// moments than the counters.
WorkerStatus AIWorkerSupervisor::status() const {
    WorkerStatus s;
    const double now = monotonic_seconds();
    {
        std::lock_guard lock(status_mutex_);
        // A child without its map answers no bot: it is not serving, as in thread mode.
        s.running = running_ && !(expected_map_ && expected_map_->rejected);
        s.snapshot_rejections = snapshot_rejections_;
        s.process_id = process_id_;
        s.restarts = restarts_;
        s.stalled_restarts = stalled_restarts_;
        // Silence counts only while a frame awaits its answer, and from the later of the last
        // record and the sending of that frame. With a record at 100, a frame sent at 130 and the
        // time now 132, it is 2 seconds, not 32.
        if (running_ && frame_lease_at_)
            s.intent_silence_seconds =
                std::max(0.0, now - std::max(last_record_at_, *frame_lease_at_));
        s.dropped_frames = dropped_frames_;
        s.dropped_intents = dropped_intents_;
        s.awaiting_frame_id = frame_lease_id_;
        s.last_acknowledged_frame_id = last_acknowledged_frame_id_;
        s.last_heartbeat_batch_id = last_heartbeat_batch_id_;
        s.last_heartbeat_frame_id = last_heartbeat_frame_id_;
        s.awaiting_snapshot_transfer_id = snapshot_lease_id_;
        s.planned_recycles = planned_recycles_;
        s.crash_restarts = crash_restarts_;
    }
    {
        std::lock_guard lock(frame_mutex_);
        s.queued_frames = static_cast<std::int64_t>(frames_.size());
    }
    {
        std::lock_guard lock(intent_mutex_);
        s.queued_intents = static_cast<std::int64_t>(intents_.size());
    }
    std::lock_guard lock(terrain_mutex_);
    s.pending_terrain_cells = static_cast<std::int64_t>(pending_.size());
    s.snapshot_required = rebase_;
    return s;
}

// ---- bridge ----

bool AIWorkerSupervisor::_wait_stop(double seconds) {
    // Returns true as soon as a stop is requested, at once if it already was. The bridge uses it
    // in place of a plain sleep so that close() cuts the pause short.
    std::unique_lock lock(signal_mutex_);
    return stop_signal_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                 [this] { return stop_; });
}

// The caller must hold status_mutex_. Clearing processed_frame_ gives the next child the initial
// response limit again.
void AIWorkerSupervisor::_close_leases_locked() {
    frame_lease_at_.reset();
    frame_lease_id_.reset();
    snapshot_lease_id_.reset();
    snapshot_lease_at_.reset();
    processed_frame_ = false;
}

void AIWorkerSupervisor::_stop_child(BridgeState& state, double polite_wait,
                                     double terminate_wait) {
    // Asks with a shutdown record first and terminates only if the polite wait runs out. The child
    // object is left in place; the callers reset it.
    if (!state.child) return;
    WorkerProcess& child = *state.child;
    if (child.alive()) {
        (void)child.input.try_put(std::make_shared<const WorkerShutdown>());
        // No later pass will pump this queue, so the shutdown record has to be moved along here.
        child.input.pump();
        if (!child.wait(polite_wait)) {
            child.terminate();
            (void)child.wait(terminate_wait);
        }
    }
    // Relayed after the wait, so that lines written during the shutdown still reach the log before
    // the queues close.
    child.relay_log(true);
    child.close_queues();
}

void AIWorkerSupervisor::_bridge() {
    BridgeState state;
    // An exception that left the thread function would end the whole server. Here it ends only the
    // loop; the clean-up below still runs, and a later start() can launch a new bridge.
    try {
        for (;;) {
            {
                std::lock_guard lock(signal_mutex_);
                if (stop_) break;
            }
            _pass(state);
        }
    } catch (const std::exception& e) {
        log().exception(e, "AI bridge failed");
    } catch (...) {
    }
    _stop_child(state, 1.5, 1.0);
    state.child.reset();  // kills and reaps a child that outlived its terminate
    state.outbound.reset();
    {
        std::lock_guard lock(status_mutex_);
        running_ = false;
        process_id_.reset();
    }
    // Must stay the last statement: close() and start() read false as leave to join without a long
    // wait.
    bridge_alive_ = false;
}

void AIWorkerSupervisor::_pass(BridgeState& state) {
    // 1. A clean-slate recycle stops the child politely; this pass starts a new one.
    if (restart_requested_.exchange(false)) {
        _stop_child(state, 0.15, 0.5);
        state.child.reset();
        state.sent_serial = -1;
        // A requested recycle is no failure: with the count and start time cleared, the new child
        // starts in this same pass without backoff.
        state.failures = 0;
        state.next_start_at = 0.0;
        state.outbound.reset();
        {
            std::lock_guard lock(status_mutex_);
            running_ = false;
            process_id_.reset();
            ++restarts_;
            ++planned_recycles_;
            _close_leases_locked();
        }
        log().info("AI worker clean-slate recycle requested");
    }
    // 2. Child health.
    if (!state.child || !state.child->alive()) {
        // Also reached after this bridge killed the child over a stall or a malformed record, so
        // those count as failures and wait out the backoff too.
        if (state.child) {
            const std::optional<int> code = state.child->poll();
            state.child->relay_log(true);
            state.child->close_queues();
            (void)state.child->wait(0.1);
            state.child.reset();
            state.outbound.reset();
            ++state.failures;
            const double delay = restart_backoff(state.failures);
            state.next_start_at = monotonic_seconds() + delay;
            {
                std::lock_guard lock(status_mutex_);
                running_ = false;
                process_id_.reset();
                // restarts_ is the sum of planned recycles and crash restarts. A stalled child
                // raises stalled_restarts_ when it is terminated and normally the crash counter
                // here.
                ++restarts_;
                ++crash_restarts_;
                _close_leases_locked();
            }
            char delay_text[32];
            std::snprintf(delay_text, sizeof delay_text, "%.1f", delay);
            log().warning("AI worker exited code=%s; restart in %ss",
                          code ? std::to_string(*code) : std::string("None"),
                          std::string(delay_text));
        }
        const double remaining = state.next_start_at - monotonic_seconds();
        // Sleeps at most 0.05 seconds at a time, so a recycle request made during a 30 second
        // backoff takes effect almost at once.
        if (remaining > 0.0) {
            (void)_wait_stop(std::min(0.05, remaining));
            return;
        }
        WorkerLaunch launch;
        launch.program = program_;
        launch.seed = seed_;
        launch.decision_hz = decision_hz_;
        launch.path_requests_per_second = path_requests_per_second_;
        launch.input_capacity = SERVER_TO_BRIDGE_LIMIT;
        launch.output_capacity = BRIDGE_TO_SERVER_LIMIT;
        launch.relay_log = true;
        state.child.emplace(WorkerProcess::start(launch));
        // The new process has no map, and a half-sent transfer to its predecessor is useless to
        // it, so the snapshot starts again from the first message.
        state.sent_serial = -1;
        state.outbound.reset();
        const double now = monotonic_seconds();
        {
            std::lock_guard lock(status_mutex_);
            running_ = true;
            process_id_ = state.child->pid();
            child_started_at_ = now;
            last_record_at_ = now;
            // Leases and acknowledged ids describe the previous process. Left in place they could
            // make the new one look stalled or its answers look old.
            _close_leases_locked();
            last_acknowledged_frame_id_ = -1;
            last_heartbeat_batch_id_ = -1;
            last_heartbeat_frame_id_ = -1;
            expected_map_.reset();
        }
        log().info("AI worker started pid=%s", std::to_string(state.child->pid()));
    }
    // 3. and 4. The snapshot first, then terrain, then frames.
    state.sent_serial = _send_snapshot_if_needed(state);
    // False while a transfer is unfinished or the child lacks the current map; terrain and frames
    // would then refer to a map it does not hold.
    if (_stream_ready(state)) {
        _send_terrain(state);
        bool terrain_empty = false;
        {
            std::lock_guard lock(terrain_mutex_);
            terrain_empty = pending_.size() == 0;
        }
        // Frames wait until no terrain is pending, so the child receives the known changes before
        // the frames that follow them. One delta goes out per pass, so a large backlog holds
        // frames back for several passes.
        if (terrain_empty) _send_frames(state);
    }
    // 5. Child records.
    _receive(state);
    // 6. Stall check.
    if (state.child && _stalled(monotonic_seconds())) {
        // status() locks status_mutex_ itself, so it is called before that mutex is taken below.
        const WorkerStatus s = status();
        log().error(
            "AI worker pid=%s stopped returning intentions; terminating wedged process "
            "(awaiting_frame=%s last_ack=%s heartbeat_batch=%s heartbeat_frame=%s "
            "snapshot_transfer=%s)",
            std::to_string(state.child->pid()), optional_text(s.awaiting_frame_id),
            std::to_string(s.last_acknowledged_frame_id), std::to_string(s.last_heartbeat_batch_id),
            std::to_string(s.last_heartbeat_frame_id),
            optional_text(s.awaiting_snapshot_transfer_id));
        state.child->terminate();
        // A stopped process never acts on SIGTERM, so a wedged child that outlives it is killed.
        if (!state.child->wait(0.5)) {
            state.child->kill();
            (void)state.child->wait(0.5);
        }
        std::lock_guard lock(status_mutex_);
        ++stalled_restarts_;
        _close_leases_locked();
        // The next pass finds the dead child, does the remaining clean-up and sets the backoff.
        return;
    }
    if (state.child) state.child->input.pump();
    (void)_wait_stop(PASS_INTERVAL);
}

// Returns the serial the child has been sent in full, which stays the old one until the last
// message is queued.
std::int64_t AIWorkerSupervisor::_send_snapshot_if_needed(BridgeState& state) {
    // A transfer under way is always continued, even if a newer map was published since; the newer
    // map follows as its own transfer.
    if (!state.outbound) {
        std::int64_t serial = 0;
        Shared<MapSnapshot> base;
        bool rebase = false;
        std::vector<VoxelChange> overlay;
        std::vector<VoxelChange> pending;
        std::int64_t version = 0;
        {
            std::lock_guard snapshot_lock(snapshot_mutex_);
            std::lock_guard terrain_lock(terrain_mutex_);
            serial = serial_;
            base = base_;
            rebase = rebase_;
            // The cells are copied under the locks only when a snapshot is due; the encoding below
            // runs without them, so the gameplay thread is not blocked by it.
            if (base && (serial != state.sent_serial || rebase)) {
                overlay.reserve(overlay_.size());
                for (const auto& [cell, change] : overlay_) overlay.push_back(change);
                pending = pending_.all();
                version = terrain_version_;
            }
        }
        if (!base || (serial == state.sent_serial && !rebase)) return state.sent_serial;
        // A copy, because the published snapshot is shared and must not take on the overlay.
        MapSnapshot sending = *base;
        sending.topology_version = version;
        sending.changed_cells = std::move(overlay);
        // Ids keep rising across children and maps, which lets a heartbeat's id be compared with
        // >= to tell whether a transfer is complete.
        const std::int64_t transfer_id = next_transfer_id_++;
        Outbound outbound;
        outbound.snapshot_serial = serial;
        outbound.transfer_id = transfer_id;
        outbound.map_epoch = sending.map_epoch;
        outbound.map_name = sending.map_name;
        outbound.messages = encode_map_snapshot(sending, transfer_id).messages();
        outbound.captured_pending = std::move(pending);
        state.outbound = std::move(outbound);
    }
    Outbound& outbound = *state.outbound;
    while (outbound.next_message < outbound.messages.size()) {
        if (!state.child->input.try_put(to_record(outbound.messages[outbound.next_message])))
            return state.sent_serial;
        // The lease opens with the first message, not the last, so a child that stops reading
        // midway is noticed as well.
        if (outbound.next_message == 0) {
            std::lock_guard lock(status_mutex_);
            snapshot_lease_id_ = outbound.transfer_id;
            snapshot_lease_at_ = monotonic_seconds();
            expected_map_ =
                ExpectedMap{outbound.transfer_id, outbound.map_epoch, outbound.map_name, false};
        }
        ++outbound.next_message;
    }
    {
        std::lock_guard lock(terrain_mutex_);
        for (const VoxelChange& change : outbound.captured_pending)
            pending_.remove_if_equal(change);
        // Changes made during the transfer are still pending. If they alone reach the threshold,
        // another full snapshot follows.
        rebase_ = pending_.size() >= TERRAIN_SNAPSHOT_THRESHOLD;
    }
    // The serial of what was sent, not the current serial_. If map 5 was published while 4 was
    // going out, 4 is returned, differs from 5, and the next pass sends the new map.
    const std::int64_t sent = outbound.snapshot_serial;
    state.outbound.reset();
    return sent;
}

bool AIWorkerSupervisor::_stream_ready(const BridgeState& state) {
    if (state.outbound) return false;
    std::lock_guard snapshot_lock(snapshot_mutex_);
    std::lock_guard terrain_lock(terrain_mutex_);
    return base_ && state.sent_serial == serial_ && !rebase_;
}

void AIWorkerSupervisor::_send_terrain(BridgeState& state) {
    auto delta = std::make_shared<WorldDelta>();
    {
        std::lock_guard lock(terrain_mutex_);
        // rebase_ is tested again because the gameplay thread may have set it since _stream_ready
        // looked.
        if (pending_.size() == 0 || rebase_) return;
        delta->changed_cells = pending_.take_front(TERRAIN_DELTA_BATCH_CELLS);
        delta->map_epoch = terrain_epoch_;
        delta->topology_version = terrain_version_;
    }
    if (state.child->input.try_put(Shared<WorldDelta>(delta))) return;
    std::lock_guard lock(terrain_mutex_);
    // A new map was published while the lock was free; these cells belong to the old one and are
    // dropped.
    if (terrain_epoch_ != delta->map_epoch) return;
    // Refused cells go to the back of the order with the next passes to try them again.
    for (const VoxelChange& change : delta->changed_cells) pending_.append_if_absent(change);
}

void AIWorkerSupervisor::_send_frames(BridgeState& state) {
    std::vector<std::pair<FrameKey, Shared<PerceptionFrame>>> taken;
    {
        std::lock_guard lock(frame_mutex_);
        // Frames are taken out first and sent without the lock, so submit_frame never waits for
        // the child's queue.
        while (!frame_order_.empty() && taken.size() < FRAMES_PER_PASS) {
            taken.push_back(std::move(frame_order_.front()));
            frames_.erase(taken.back().first);
            frame_order_.pop_front();
        }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (state.child->input.try_put(taken[i].second)) {
            _note_frame_sent(*taken[i].second);
            continue;
        }
        std::lock_guard lock(frame_mutex_);
        // Starts at the refused frame itself: with 10 taken and the seventh refused, i is 6 and
        // four frames go back.
        for (std::size_t j = i; j < taken.size(); ++j) {
            if (frames_.contains(taken[j].first)) continue;  // a newer frame came meanwhile
            frame_order_.push_back(std::move(taken[j]));
            frames_[frame_order_.back().first] = std::prev(frame_order_.end());
        }
        return;
    }
}

void AIWorkerSupervisor::_note_frame_sent(const PerceptionFrame& frame) {
    const bool live = std::any_of(frame.players.begin(), frame.players.end(), [&](const auto& p) {
        return p.player_id == frame.observer_id && p.generation == frame.observer_generation &&
               p.alive && p.spawned;
    });
    // A frame whose observer is dead or not spawned opens no lease, so a lack of answers to it
    // never counts as a stall.
    if (!live) return;
    std::lock_guard lock(status_mutex_);
    // The oldest unanswered frame keeps the lease. With frame 40 sent at 10 seconds and 41 at 11,
    // the limit still runs from 10; otherwise a steady flow of frames would postpone it forever.
    if (frame_lease_at_) return;
    frame_lease_at_ = monotonic_seconds();
    frame_lease_id_ = frame.frame_id;
}

void AIWorkerSupervisor::_receive(BridgeState& state) {
    if (!state.child) return;
    state.child->relay_log();
    for (std::size_t i = 0; i < CHILD_RECORDS_PER_PASS; ++i) {
        std::optional<WorkerRecord> record;
        try {
            record = state.child->output.try_take();
        } catch (const RecordCodecError& e) {
            log().error("AI worker pid=%s sent a malformed record; terminating it: %s",
                        std::to_string(state.child->pid()), std::string(e.what()));
            // After a record that cannot be decoded nothing more is read from this child; the next
            // pass handles it as a crash.
            state.child->kill();
            (void)state.child->wait(0.5);
            return;
        }
        if (!record) return;
        const double now = monotonic_seconds();
        if (const auto* heartbeat = std::get_if<Shared<WorkerHeartbeat>>(&*record)) {
            _acknowledge((*heartbeat)->processed_frame_id, now, heartbeat->get());
            _check_map(state, **heartbeat);
            continue;
        }
        const auto* intent = std::get_if<Shared<BotIntent>>(&*record);
        if (!intent) continue;  // the child sends nothing else; an input record is ignored
        _acknowledge((*intent)->frame_id, now, nullptr);
        bool dropped = false;
        {
            std::lock_guard lock(intent_mutex_);
            if (intents_.size() >= BRIDGE_TO_SERVER_LIMIT) {
                // When the queue is full the oldest intention gives way, as the newest reflects
                // the latest state.
                intents_.pop_front();
                dropped = true;
            }
            intents_.push_back(*intent);
        }
        if (dropped) {
            std::lock_guard lock(status_mutex_);
            ++dropped_intents_;
        }
    }
}

void AIWorkerSupervisor::_acknowledge(std::int64_t frame_id, double at,
                                      const WorkerHeartbeat* heartbeat) {
    std::lock_guard lock(status_mutex_);
    last_record_at_ = at;
    // An answer to an earlier frame that arrives late must not lower the acknowledged id.
    last_acknowledged_frame_id_ = std::max(last_acknowledged_frame_id_, frame_id);
    if (heartbeat) {
        last_heartbeat_batch_id_ = heartbeat->batch_id;
        last_heartbeat_frame_id_ = frame_id;
        if (snapshot_lease_id_) {
            // Each heartbeat renews the snapshot timer, so a child that is slow to load but still
            // reports is not taken for stalled. Intentions do not renew it.
            snapshot_lease_at_ = at;
            if (heartbeat->snapshot_transfer_id >= *snapshot_lease_id_) {
                snapshot_lease_id_.reset();
                snapshot_lease_at_.reset();
            }
        }
    }
    // A negative id means no frame has been processed yet, so such heartbeats leave the initial
    // response limit in force.
    if (frame_id >= 0) processed_frame_ = true;
    // An answer to a later frame settles the lease too: with 40 awaited, an acknowledgement of 42
    // closes it.
    if (frame_lease_id_ && frame_id >= *frame_lease_id_) {
        frame_lease_id_.reset();
        frame_lease_at_.reset();
    }
}

void AIWorkerSupervisor::_check_map(const BridgeState& state, const WorkerHeartbeat& heartbeat) {
    std::optional<ExpectedMap> rejected;
    {
        std::lock_guard lock(status_mutex_);
        // A heartbeat from before the transfer was complete says nothing about whether the new map
        // was accepted.
        if (!expected_map_ || heartbeat.snapshot_transfer_id < expected_map_->transfer_id) return;
        // The transfer is complete: the child holds its map, or it refused it and holds none.
        const bool holds = heartbeat.map_epoch == expected_map_->map_epoch;
        // Only the change from not rejected to rejected goes on to the counter and the log, so
        // repeated heartbeats of a child without its map report it once. A later matching epoch
        // clears the mark.
        if (holds || expected_map_->rejected) {
            expected_map_->rejected = !holds;
            return;
        }
        expected_map_->rejected = true;
        ++snapshot_rejections_;
        // Copied out so that the error is logged after status_mutex_ is released.
        rejected = expected_map_;
    }
    log().error(
        "AI worker pid=%s rejected map snapshot epoch %d (%s); its bots stand until a "
        "new map",
        std::to_string(state.child ? state.child->pid() : -1), rejected->map_epoch,
        rejected->map_name);
}

bool AIWorkerSupervisor::_stalled(double now) {
    std::lock_guard lock(status_mutex_);
    // Measured from the last heartbeat during a transfer, or from its first message if none has
    // come.
    if (snapshot_lease_at_ && now - *snapshot_lease_at_ >= WORKER_INITIAL_RESPONSE_TIMEOUT_SECONDS)
        return true;
    if (!frame_lease_at_ || !child_started_at_) return false;
    // The frame lease is not renewed by heartbeats that repeat an old frame id, so a child that
    // still reports but no longer gets through frames is caught here.
    const double limit =
        processed_frame_ ? WORKER_STALL_TIMEOUT_SECONDS : WORKER_INITIAL_RESPONSE_TIMEOUT_SECONDS;
    return now - *frame_lease_at_ >= limit;
}

}  // namespace kelvarn::bots
