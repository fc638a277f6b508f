/*
 * Supplies the behaviour shared by the game modes: the match clock, the end of a match, generic
 * player scoring, announcements and default answers for the hooks a mode may override. on_tick
 * measures time and ends the match through _end_by_time, a score win comes through _end_by_score,
 * and both meet in on_mode_end. That starts _end_sequence as a separate task, which shows the
 * scores and then changes the map or restarts the round; if it fails, a recovery path tries an
 * in-place restart. The flags ended, retiring and _end_sequence_running decide which of these
 * steps may still run, and on_mode_start clears them.
 */
#include "modes/base_mode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/objective_guards.h"
#include "server/base/async_tools.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/data/weapons.h"
#include "server/entities/map_resources.h"
#include "server/host/kelvarn_server.h"
#include "server/host/match_transition.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/players/class_selection.h"
#include "server/players/escape_watch.h"
#include "server/players/player.h"
#include "server/players/spawn_selection.h"
#include "server/presentation/announcements.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

Logger log() {
    return get_logger("server.modes.base_mode");
}

// These kinds mark a death caused by switching team or class; _generic_scoring_blocked uses this
// to keep them from changing a score.
bool is_transition_kill(int kill_type) {
    return kill_type == retail::FORCED_TEAM_CHANGE_KILL || kill_type == retail::TEAM_CHANGE_KILL ||
           kill_type == retail::CLASS_CHANGE_KILL;
}

// Whether the calling coroutine's own task has been asked to stop.
asio::awaitable<bool> caller_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Throws the error that a cancelled asio operation reports, so callers see one kind of
// cancellation.
void raise_aborted() {
    throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace

// One end-of-round task. Shared by the mode and the task's own frame, so the cancellation
// signal (which holds the task's cancellation state) outlives the task even when the mode
// forgets it while the task still runs.
struct BaseMode::EndTask {
    // Emitting on this signal is how the destructor and cancel_end_sequence ask the task to stop.
    asio::cancellation_signal signal;
    // The task's own cancellation slot, learned when it starts: a caller with the same slot
    // is the task itself.
    asio::cancellation_slot self;
    bool finished = false;
    // Tells the task that the mode may be destroyed. It must be set before the signal is emitted,
    // because the task reads it when it wakes to decide whether it may still touch the mode.
    bool cancel_requested = false;
    // Callers of cancel_end_sequence waiting for the task to finish.
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;

    // finished is set before the timers are cancelled, since a woken waiter tests it to tell the
    // end of the task from its own cancellation.
    void finish() {
        finished = true;
        for (auto& waiter : waiters) waiter->cancel();
        waiters.clear();
    }
};

BaseMode::BaseMode(KelvarnServer& server_) : server(server_) {}

// A destructor cannot wait for a coroutine, so it only requests the stop; the shared EndTask stays
// valid until the task's frame is gone.
BaseMode::~BaseMode() {
    if (_end_task && !_end_task->finished) {
        // The task returns at once on cancellation, without touching the mode again.
        _end_task->cancel_requested = true;
        _end_task->signal.emit(asio::cancellation_type::terminal);
    }
}

bool BaseMode::end_task_running() const {
    return _end_task && !_end_task->finished;
}

// --- life cycle -----------------------------------------------------------------------------

asio::awaitable<void> BaseMode::on_mode_start() {
    started = true;
    ended = false;
    retiring = false;
    winner.reset();
    _timeout_music_played = false;
    _end_sequence_running = false;

    start_time = wall_clock_seconds();
    elapsed_time = 0.0;
    // An empty value means no expiry has been seen. A count left from the last round would make
    // on_tick skip taking a new one.
    _timeout_events_remaining.reset();
    _countdown_fired.clear();
    // With infinity as the last value, the first call of _announce_countdown cannot look like a
    // jump in the remaining time.
    _countdown_last_remaining = std::numeric_limits<double>::infinity();

    scoreboard::reset_round_scores(server);
    audio::play_gameplay_music(server);
    if (server.map_resources) server.map_resources->rebuild();
    co_return;
}

asio::awaitable<void> BaseMode::on_mode_end(std::optional<int> winner_) {
    // Set even when the mode is retiring, so the clock and the scoring stop in either case.
    ended = true;
    if (retiring) co_return;  // a match transition owns the mode
    winner = winner_;
    // A second call while the sequence runs still replaces winner, but starts no second task; the
    // running one keeps the winner it was given.
    if (_end_sequence_running || server._stopping) co_return;
    if (VoteManager* votes = server.vote_manager.get()) {
        // A failed vote is only logged, because the end sequence below must start with or without
        // a next map to choose from.
        try {
            votes->ensure_round_end_map_vote(wall_clock_seconds());
        } catch (const std::exception& error) {
            log().exception(error, "round-end map vote failed");
        }
    }
    // Raised before the task exists, so a repeated on_mode_end cannot spawn another one.
    _end_sequence_running = true;
    auto task = std::make_shared<EndTask>();
    _end_task = task;
    // The call returns without waiting for the sequence. Binding the slot connects the task to its
    // signal; without it, emit would have no effect on the coroutine. The handler holds its own
    // reference to the EndTask and does not use the mode.
    asio::co_spawn(server.executor, _run_end_task(this, task, winner_),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                       // Errors were handled in the task; this covers a task cancelled before
                       // its body ran.
                       if (!task->finished) task->finish();
                   }));
}

// Wraps _end_sequence so that its failures are handled inside the task. The task pointer is taken
// by value, which keeps the EndTask alive in this frame, while the mode is a plain pointer that
// may be used only as long as no cancellation was requested.
asio::awaitable<void> BaseMode::_run_end_task(BaseMode* mode, std::shared_ptr<EndTask> task,
                                              std::optional<int> winner) {
    // A frame destroyed with its event loop never finishes normally; the mode must then not
    // signal it any more.
    struct MarkFinished {
        EndTask& task;
        ~MarkFinished() { task.finished = true; }
    } mark_finished{*task};
    // Recorded before the sequence runs, because a step of the sequence may lead back to
    // cancel_end_sequence, which compares this slot with its caller's.
    task->self = (co_await asio::this_coro::cancellation_state).slot();
    std::exception_ptr failure;
    try {
        co_await mode->_end_sequence(winner);
    } catch (...) {
        // The exception is stored and handled further down, since co_await is not allowed inside a
        // catch block.
        failure = std::current_exception();
    }
    // A cancelled task ends here; its mode may already be gone.
    if (task->cancel_requested) {
        task->finish();
        co_return;
    }
    if (failure) {
        log().exception(failure, "end sequence failed");
        // Cleared before the recovery, so that a later on_mode_end can start a new sequence even
        // if the recovery achieves nothing.
        mode->_end_sequence_running = false;
        try {
            co_await mode->_recover_failed_end_sequence();
        } catch (...) {
            // A cancellation during the recovery is expected and not logged as a failure.
            if (!task->cancel_requested)
                log().exception(std::current_exception(), "end sequence recovery failed");
        }
    }
    task->finish();
}

// Stops the end task and returns once it has finished, so the caller can then change the mode's
// state without the task running beside it. When no task is running it only clears the
// bookkeeping.
asio::awaitable<void> BaseMode::cancel_end_sequence() {
    std::shared_ptr<EndTask> task = _end_task;
    if (task && !task->finished) {
        const auto own = (co_await asio::this_coro::cancellation_state).slot();
        // A call from within the end task must not wait: the task would wait for its own end and
        // never reach it. In that case it is only forgotten here and runs on.
        const bool is_caller = task->self.is_connected() && own == task->self;
        if (!is_caller) {
            task->cancel_requested = true;
            task->signal.emit(asio::cancellation_type::terminal);
            // The timer never expires by itself and serves as an event: finish() cancels it to
            // wake this coroutine. If the task already ended during the emit, the loop below is
            // not entered, so registering the timer afterwards loses no wake-up.
            auto waiter = std::make_shared<asio::steady_timer>(
                co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            task->waiters.push_back(waiter);
            while (!task->finished) {
                asio::error_code ignored;
                // The error code is ignored because the wait is meant to end by cancellation; the
                // state of the task, tested next, tells what happened.
                co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                // Woken while the task still runs, the caller itself may have been cancelled. It
                // then leaves with an exception instead of waiting on.
                if (!task->finished && co_await caller_cancelled()) raise_aborted();
            }
        }
    }
    // Another task may have been installed during the wait, so the pointer is dropped only if it
    // still names the one handled here.
    if (_end_task == task) _end_task.reset();
    _end_sequence_running = false;
}

// Hands the mode over to a transition: from here on on_mode_end starts no sequence, and
// _end_by_score and _end_by_time return at once. Without end_round the clock and the scoring keep
// running.
void BaseMode::begin_retirement(bool end_round) {
    retiring = true;
    if (end_round) ended = true;
}

asio::awaitable<void> BaseMode::deactivate() {
    // Set before the wait, so that no new end sequence can start while the old one is being
    // stopped.
    retiring = true;
    co_await cancel_end_sequence();
    started = false;
    ended = true;
}

asio::awaitable<void> BaseMode::on_player_join(PlayerPtr) {
    co_return;
}

asio::awaitable<void> BaseMode::on_player_leave(PlayerPtr) {
    co_return;
}

// Brings one connection up to date with what is already on screen for the others. The two parts
// catch their errors separately, so a failed scoreboard does not cost the escape markers.
void BaseMode::reveal_to(Connection& connection) {
    reveal_round_state_to(connection);
    try {
        escape_watch::reveal_to(server, connection);
    } catch (const std::exception& error) {
        log().debug("escape marker reveal failed: %s", error.what());
    }
}

void BaseMode::reveal_round_state_to(Connection& connection) {
    try {
        // Only the time in which the end sequence holds the scoreboard up qualifies; a retiring
        // mode leaves the display to the transition.
        if (!ended || !_end_sequence_running || retiring) return;
        if (!server.config.end_round_scoreboard) return;
        packets::ForceShowScores held;
        held.forced = 1;
        connection.send(held.generate(), true);
    } catch (const std::exception& error) {
        log().debug("round state reveal failed: %s", error.what());
    }
}

// Gives a random ending track to someone who joins while such music is due, either during the end
// sequence or after the timeout music has begun. Otherwise the result is empty.
std::optional<std::string> BaseMode::join_music_track() const {
    const bool ending = ended && _end_sequence_running && !retiring;
    const bool final_minute = started && !ended && _timeout_music_played;
    if (!ending && !final_minute) return std::nullopt;
    return audio::random_track(audio::GAME_ENDING_TRACKS);
}

// --- queued events --------------------------------------------------------------------------

asio::awaitable<void> BaseMode::dispatch_event(const ModeEvent& event) {
    // Turns a queued event back into a hook call and waits for the hook to finish. The meaning of
    // first and second depends on the hook: for a death they are victim and killer, for a kill
    // they are killer and victim.
    switch (event.hook) {
        case ModeHook::on_player_death:
            co_await on_player_death(event.first, event.second, event.kill_type);
            break;
        case ModeHook::on_player_kill:
            co_await on_player_kill(event.first, event.second, event.kill_type);
            break;
        case ModeHook::on_player_team_change:
            co_await on_player_team_change(event.first, event.old_team, event.new_team);
            break;
        case ModeHook::on_player_spawn:
            co_await on_player_spawn(event.first);
            break;
        case ModeHook::on_blocks_built:
            co_await on_blocks_built(event.first, event.cells);
            break;
        case ModeHook::on_blocks_destroyed:
            co_await on_blocks_destroyed(event.first, event.cells, event.mined);
            break;
    }
}

asio::awaitable<void> BaseMode::on_player_death(PlayerPtr victim, PlayerPtr killer, int kill_type) {
    // Covers suicides and team kills only. The reward for killing an enemy is given in
    // on_player_kill, so one death is not scored twice.
    apply_generic_death_penalty(victim, killer, kill_type);
    if (victim) spawn_selection::record_death(server, *victim);
    co_return;
}

asio::awaitable<void> BaseMode::on_player_kill(PlayerPtr killer, PlayerPtr victim, int kill_type) {
    award_generic_kill_score(killer, victim, kill_type);
    co_return;
}

asio::awaitable<void> BaseMode::on_player_team_change(PlayerPtr, int, int) {
    co_return;
}

asio::awaitable<void> BaseMode::on_player_spawn(PlayerPtr) {
    co_return;
}

asio::awaitable<void> BaseMode::on_blocks_built(PlayerPtr, std::vector<CellTriple>) {
    co_return;
}

asio::awaitable<void> BaseMode::on_blocks_destroyed(PlayerPtr, std::vector<CellTriple>, bool) {
    co_return;
}

// --- queries --------------------------------------------------------------------------------

std::optional<SpawnPosition> BaseMode::get_spawn_point(Player& player) {
    // Tries the smart choice first. An empty choice and an exception both fall through to the
    // world manager's plain spawn point, so trouble in the chooser does not prevent a spawn. The
    // result is empty only when there is no world manager.
    if (smart_spawns) {
        try {
            if (auto chosen = spawn_selection::choose_team_spawn(server, player)) return *chosen;
        } catch (...) {
            log().exception(std::current_exception(),
                            "smart spawn failed; using the plain resolver");
        }
    }
    if (!server.world_manager) return std::nullopt;
    return server.world_manager->get_spawn_point(player.team);
}

// This and the following hooks are the defaults for modes without a special rule. An empty
// optional means that the mode has no opinion, which differs from an explicit false or 0.
bool BaseMode::mode_marks_player(const Player&) const {
    return false;
}

bool BaseMode::escape_watch_objective_player(const Player&) const {
    return false;
}

// Any bot may go by default; ArenaMode overrides this to protect the fighters of a live round.
bool BaseMode::bot_retire_safe(const Player&) const {
    return true;
}

int BaseMode::bot_retire_rank(const Player&) const {
    return 0;
}

bool BaseMode::prepare_player_spawn(Player&) {
    return false;
}

std::optional<SpawnPosition> BaseMode::get_spawn_orientation(Player&) {
    return std::nullopt;
}

// Empty rather than true: the base neither allows nor forbids the respawn, while ArenaMode gives a
// definite answer.
std::optional<bool> BaseMode::can_player_respawn(Player&) {
    return std::nullopt;
}

std::optional<double> BaseMode::respawn_time_for(Player&) {
    return std::nullopt;
}

std::optional<int> BaseMode::prepare_join_team(int) {
    return std::nullopt;
}

std::optional<ClassSelection> BaseMode::prepare_join_selection(int, const ClassSelection&) {
    return std::nullopt;
}

std::optional<double> BaseMode::countdown_seconds_remaining(double) {
    return std::nullopt;
}

std::optional<bool> BaseMode::allows_team_change(Player&, int) {
    return std::nullopt;
}

std::optional<bool> BaseMode::allows_class_selection(Player&, const ClassSelection&) {
    return std::nullopt;
}

bool BaseMode::owns_class_policy() const {
    return false;
}

// Empty leaves the damage without a verdict from the mode. Returning 0.0 would be a real answer,
// the one ArenaMode uses outside a live round.
std::optional<double> BaseMode::modify_incoming_damage(Player&, double, Player*, int) {
    return std::nullopt;
}

std::optional<int> BaseMode::death_kill_type_for(Player&, Player*, int) {
    return std::nullopt;
}

void BaseMode::configure_initial_info(packets::InitialInfo&) {}

void BaseMode::configure_state_data(packets::StateData&) {}

bool BaseMode::objective_presence_eligible(Player& player) {
    return objective_guards::presence_eligible(server, player);
}

std::optional<ClassSelection> BaseMode::prepare_bot_selection(int, const ClassSelection&, int) {
    return std::nullopt;
}

std::optional<bool> BaseMode::allows_equipped_tool(const Player&, int) const {
    return std::nullopt;
}

bool BaseMode::configure_initial_info_for(Connection&, packets::InitialInfo&) {
    return false;
}

bool BaseMode::send_post_state_data(Connection&) {
    return false;
}

bool BaseMode::has_pre_validation_map_data() const {
    return false;
}

void BaseMode::send_pre_validation_map_data(Connection&) {}

asio::awaitable<std::optional<bool>> BaseMode::handle_drop_pickup(PlayerPtr, std::array<double, 3>,
                                                                  std::array<double, 3>) {
    co_return std::nullopt;
}

std::optional<std::vector<std::string>> BaseMode::stock_maps() const {
    return std::nullopt;
}

std::optional<bool> BaseMode::auto_balance_enabled() const {
    return std::nullopt;
}

// The three objective lookups return a null pointer because the base keeps no such positions, so
// callers must test the pointer before using it.
const std::map<int, std::array<int, 6>>* BaseMode::objective_base_bounds() const {
    return nullptr;
}

const std::map<int, SpawnPosition>* BaseMode::objective_base_positions() const {
    return nullptr;
}

const std::map<int, SpawnPosition>* BaseMode::objective_intel_positions() const {
    return nullptr;
}

std::optional<bool> BaseMode::is_host(const Player& /*player*/) const {
    return std::nullopt;
}

std::optional<bool> BaseMode::set_title(Player& /*player*/, std::string_view /*title*/) {
    return std::nullopt;
}

std::optional<bool> BaseMode::on_single_paint(Player& /*player*/, int /*x*/, int /*y*/, int /*z*/) {
    return std::nullopt;
}

std::optional<bool> BaseMode::has_block_space() const {
    return std::nullopt;
}

bool ugc_capacity_full(const KelvarnServer& server) {
    if (!server.config.ugc_runtime || !server.mode) return false;
    // Only an explicit false counts as full. An empty optional compared with optional(false) is
    // unequal, so a mode without an opinion on block space is treated as not full.
    return server.mode->has_block_space() == std::optional<bool>(false);
}

bool ugc_watcher(const KelvarnServer& server, const Player& player) {
    if (!server.config.ugc_runtime || !server.mode) return false;
    // As above, a player is a watcher only if the mode expressly says he is not the host; an empty
    // answer makes nobody a watcher.
    return server.mode->is_host(player) == std::optional<bool>(false);
}

// --- round clock ----------------------------------------------------------------------------

asio::awaitable<void> BaseMode::on_tick(std::int64_t) {
    if (ended) co_return;  // elapsed_time stops at the end
    if (escape_watch_enabled) {
        // An error in the escape watch is logged here, because the clock below must advance on
        // each tick regardless.
        try {
            escape_watch::tick(server, this);
        } catch (const std::exception& error) {
            log().exception(error, "escape watch failed");
        }
    }
    const double now = wall_clock_seconds();
    elapsed_time = now - start_time;
    // Without a time limit this turns negative at once: 0 - 10 gives -10 after ten seconds. That
    // is why the uses below also test time_limit > 0.
    const double remaining = time_limit - elapsed_time;
    // The flag keeps the music from starting again on later ticks, and join_music_track reads it
    // for players who join afterwards.
    if (time_limit > 0.0 && !_timeout_music_played && remaining <= TIMEOUT_MUSIC_SECONDS) {
        _timeout_music_played = true;
        audio::play_timeout_music(server);
    }
    if (time_limit > 0.0) _announce_countdown(remaining);
    if (round_clock_opens_map_vote && time_limit > 0.0 && remaining <= MAP_VOTE_LEAD_SECONDS) {
        // Runs on each tick within the lead time, not only on the first.
        if (VoteManager* votes = server.vote_manager.get()) votes->ensure_map_vote(now);
    }
    // On the first tick past the limit the length of the event queue is stored. An empty queue
    // ends the round in that same tick; with three events waiting the count starts at 3, and the
    // round ends on a later tick that finds it at 0. Events queued after the expiry do not raise
    // the count.
    if (time_limit > 0.0 && elapsed_time >= time_limit) {
        // Events queued before the expiry still reach the mode before the round ends.
        if (!_timeout_events_remaining)
            _timeout_events_remaining = static_cast<std::int64_t>(server._mode_events.size());
        if (*_timeout_events_remaining == 0) co_await _end_by_time();
    } else {
        // If the limit is raised after an expiry, the old count is dropped and the next expiry
        // takes a fresh one.
        _timeout_events_remaining.reset();
    }
}

void BaseMode::_announce_countdown(double remaining) {
    // The remaining time normally falls from tick to tick. A rise beyond the tolerance means the
    // clock was extended, so cues already used must be able to sound again; smaller rises are
    // ignored to avoid repeats.
    if (remaining > _countdown_last_remaining + COUNTDOWN_REARM_JUMP) _countdown_fired.clear();
    _countdown_last_remaining = remaining;
    for (const auto& cue : COUNTDOWN_CUES) {
        if (_countdown_fired.contains(cue.threshold) || remaining > cue.threshold) continue;
        // Marked as used before the grace test, so a cue that came too late is dropped for good
        // and not tried again on the next tick.
        _countdown_fired.insert(cue.threshold);
        if (remaining <= cue.threshold - COUNTDOWN_CUE_GRACE) continue;  // passed silently
        std::vector<std::string> parameters;
        // An empty parameter is left out altogether rather than sent as an empty string.
        if (!cue.parameter.empty()) parameters.emplace_back(cue.parameter);
        announce_localised(cue.string_id, parameters, false, true);
    }
    for (int second = FINAL_COUNTDOWN_FROM; second >= 1; --second) {
        const auto value = static_cast<double>(second);
        // At 2.95 seconds left, 3 is due while 2 and 1 are still ahead. Both loops share the fired
        // set, so a cue above with the same threshold takes the place of the spoken second.
        if (_countdown_fired.contains(value) || remaining > value) continue;
        _countdown_fired.insert(value);
        // If the clock skips ahead, the seconds passed over are marked without being announced,
        // which prevents a burst of stale numbers in one tick.
        if (remaining <= value - FINAL_COUNTDOWN_GRACE) continue;
        announce_localised("COUNTDOWN_FROM_TEN", {std::to_string(second)}, false, true);
    }
}

asio::awaitable<void> BaseMode::_end_by_score(int winner_) {
    // Makes repeated calls harmless to a finished match: neither the announcement nor the end is
    // repeated.
    if (ended || retiring) co_return;
    // An unknown team id only loses the announcement; the match still ends with that id as the
    // winner.
    if (const auto it = server.teams.find(winner_); it != server.teams.end())
        announce_localised("TEAM_DEFEAT", {it->second.name}, true);
    co_await on_mode_end(winner_);
}

asio::awaitable<void> BaseMode::_end_by_time() {
    if (ended || retiring) co_return;
    std::vector<const Team*> order;
    for (const auto& [id, team] : server.teams) order.push_back(&team);
    std::stable_sort(order.begin(), order.end(),
                     [](const Team* a, const Team* b) { return a->score > b->score; });
    std::optional<int> leader;
    // Only a strict lead wins. Scores of 5, 3 and 2 give the first team the match, while 5, 5 and
    // 2 is a draw with no winner. A single team wins by itself, and no teams at all also counts as
    // a draw.
    if (order.size() == 1 || (order.size() >= 2 && order[0]->score > order[1]->score)) {
        leader = order[0]->id;
        announce_localised("TEAM_DEFEAT", {order[0]->name}, true);
    } else {
        announce_localised("GAME_DRAWN");
    }
    co_await on_mode_end(leader);
}

// Picks the headline by comparing the declared winner with the scores. If TEAM1 is declared the
// winner at 3 against 5, TEAM2 leads, so the result is VIP_TEAM1_WIN_MESSAGE. A tie with a
// declared winner has no leader and takes the same route.
int BaseMode::end_message_id(std::optional<int> winner_) const {
    if (!winner_) return TEAM_SCORES_DRAW;
    const auto score_of = [this](int id) -> std::int64_t {
        const auto it = server.teams.find(id);
        return it == server.teams.end() ? 0 : it->second.score;
    };
    const std::int64_t first = score_of(retail::TEAM1);
    const std::int64_t second = score_of(retail::TEAM2);
    std::optional<int> leader;
    if (first > second) leader = retail::TEAM1;
    if (second > first) leader = retail::TEAM2;
    if (leader && *winner_ == *leader) return TEAM_SCORES_MESSAGE;
    // The winner trails: an operator or a mode rule ended the round for it.
    if (*winner_ == retail::TEAM1) return VIP_TEAM1_WIN_MESSAGE;
    if (*winner_ == retail::TEAM2) return VIP_TEAM2_WIN_MESSAGE;
    // Reached for a winner that is neither of the two playing teams.
    return TEAM_SCORES_MESSAGE;
}

// --- end of round ---------------------------------------------------------------------------

asio::awaitable<void> BaseMode::_end_sequence(std::optional<int> winner_) {
    // The order here is what players see: music and scoreboard, a pause, the match statistics,
    // then the next round or map. Each wait is a point where cancel_end_sequence can stop the
    // task. Errors are not caught here; they travel to _run_end_task, which starts the recovery.
    audio::play_ending_music(server);
    if (server.config.end_round_scoreboard) scoreboard::force_show_scores(server, true);
    if (server.bots) server.bots->on_match_phase("end");
    co_await sleep_seconds(TIME_AFTER_WIN_BEFORE_SCORES);
    scoreboard::broadcast_game_stats(server, winner_);
    double dwell = server.config.end_screen_seconds;
    // NaN has to be replaced before the clamp, because std::clamp returns it unchanged and the
    // dwell time would stay undefined.
    if (std::isnan(dwell)) dwell = SCORES_SCREEN_SECONDS;
    dwell = std::clamp(dwell, 0.0, MAX_END_SCREEN_SECONDS);
    std::optional<std::string> next_map;
    if (VoteManager* votes = server.vote_manager.get()) {
        // The vote must be settled before its result is taken, otherwise the map could be read
        // while players are still voting.
        co_await votes->wait_for_map_result();
        next_map = votes->consume_next_map();
        // A vote for the map already set as default needs no map change. The comparison ignores
        // case, and clearing next_map leads to the plain restart below.
        if (next_map &&
            utf8::case_folded(*next_map) == utf8::case_folded(server.config.default_map))
            next_map.reset();
    }
    if (next_map && server.match_transition) {
        std::optional<int> headline;
        if (server.config.end_round_headline) headline = end_message_id(winner_);
        // The dwell time is handed to the transition here and is therefore not slept in this
        // branch, unlike in the restart below.
        TransitionResult changed = co_await server.match_transition->change_map_after_end_screen(
            *next_map, dwell, headline);
        // A change that had to disconnect the players already revived this round; restarting it
        // once more would be a second restart.
        if (!changed.ok && !changed.reconnect_required && server.mode.get() == this) {
            log().warning("voted map %s failed preflight; restarting current map: %s", *next_map,
                          changed.message);
            changed = co_await server.match_transition->restart_round();
        }
        // Thrown on purpose: _run_end_task catches it, logs the message and attempts the in-place
        // restart.
        if (!changed.ok) throw std::runtime_error(changed.message);
        co_return;
    }
    if (dwell > 0.0) co_await sleep_seconds(dwell);
    // Without a transition service the mode restarts itself. With one, the restart goes through it
    // and reports its outcome as a result, not as an exception.
    if (!server.match_transition) {
        co_await _restart_round();
        co_return;
    }
    const TransitionResult result = co_await server.match_transition->restart_round();
    if (!result.ok) throw std::runtime_error(result.message);
}

// The in-place restart of a recovery: its failure, or none; a cancellation passes through.
asio::awaitable<std::exception_ptr> BaseMode::_try_restart_round() {
    std::exception_ptr failure;
    try {
        co_await _restart_round();
    } catch (...) {
        failure = std::current_exception();
    }
    // Tells a real failure from a stop request: only the former is returned as a value, so a
    // cancelled caller does not go on to its next fallback step.
    if (failure && co_await caller_cancelled()) std::rethrow_exception(failure);
    co_return failure;
}

asio::awaitable<void> BaseMode::_recover_failed_end_sequence() {
    // The recovery applies only to the active mode with its match still over. If ended is already
    // false, on_mode_start has run and a second restart would throw away the new round.
    if (server._stopping || server.mode.get() != this || !ended) co_return;
    // A running transition restarts or replaces this mode itself.
    if (server.match_transition) {
        const auto own = (co_await asio::this_coro::cancellation_state).slot();
        if (server.match_transition->_transition_busy(true, own)) co_return;
    }
    const std::exception_ptr failure = co_await _try_restart_round();
    if (!failure) co_return;
    log().exception(failure, "fallback in-place restart failed");
    // With the restart failed, the scoreboard that _end_sequence forced open could stay on screen,
    // so it is released as the last step.
    if (!server.config.end_round_scoreboard) co_return;
    try {
        scoreboard::force_show_scores(server, false);
    } catch (const std::exception& error) {
        log().debug("failed to release forced scoreboard: %s", error.what());
    }
}

// Serves a mode whose restart between sub-rounds failed while the match was still running. It
// first tries the in-place restart, and if that fails too it ends the match with the given winner,
// so the players are not left in a round that never starts.
asio::awaitable<void> BaseMode::_recover_failed_round_restart(std::optional<int> winner_) {
    if (server._stopping || server.mode.get() != this || ended || retiring) co_return;
    const std::exception_ptr failure = co_await _try_restart_round();
    if (!failure) co_return;
    log().exception(failure, "fallback in-place restart after failed sub-round failed");
    // Tested again because the mode may have been replaced or begun retiring while the restart was
    // awaited.
    if (server.mode.get() != this || retiring) co_return;
    std::exception_ptr end_failure;
    try {
        co_await on_mode_end(winner_);
    } catch (...) {
        end_failure = std::current_exception();
    }
    if (end_failure)
        log().exception(end_failure, "failed to end the match after a failed sub-round");
}

// Restarts the match on the same mode object and map. The runtime and the team scores are reset
// before on_mode_start, and players come back only after it, because a mode may refuse respawns
// until its own state is fresh; ArenaMode does so while round_started is set.
asio::awaitable<void> BaseMode::_restart_round() {
    if (server.config.end_round_scoreboard) scoreboard::force_show_scores(server, false);
    if (server.bots) co_await server.bots->prepare_for_game_transition();
    server.reset_round_runtime();
    for (auto& [id, team] : server.teams) team.reset();
    co_await on_mode_start();
    // Sent after on_mode_start, so clients receive the scores as the mode has set them.
    for (const auto& [id, team] : server.teams) scoreboard::send_team_score(server, team);
    for (const auto& player : server.players.snapshot()) {
        // Leaves out players who are not on a playing team and those without a connection.
        if (!weapons::is_playable_team(player->team) || player->connection == nullptr) continue;
        try {
            // Caught for each player separately, so one failed respawn neither stops the others
            // nor makes the whole restart count as failed.
            server.respawn_player(player);
        } catch (...) {
            log().debug("restart respawn failed for %s", player->id);
        }
    }
    if (server.bots) co_await server.bots->reset_after_round_restart();
}

// --- scoring --------------------------------------------------------------------------------

bool BaseMode::_generic_scoring_blocked(std::initializer_list<const Player*> players,
                                        int kill_type) const {
    // Gathers the conditions under which no kill or death may change a score: the match is over,
    // scoring is switched off, the server or its default mode is of an excluded kind, the death
    // came from a team or class switch, or someone involved is not on a playing team. Null entries
    // in the list are skipped.
    if (ended || !generic_scoring_enabled) return true;
    if (server.config.ugc_runtime) return true;
    const std::string mode = text::to_lower(server.config.default_mode);
    if (mode == "tut" || mode == "ugc" || mode == "tutorial") return true;
    if (is_transition_kill(kill_type)) return true;
    for (const Player* player : players)
        if (player != nullptr && !weapons::is_playable_team(player->team)) return true;
    return false;
}

// Scores the killer for an enemy kill and returns the points granted. Suicides and team kills give
// 0 here, as apply_generic_death_penalty deals with them.
std::int64_t BaseMode::award_generic_kill_score(const PlayerPtr& killer, const PlayerPtr& victim,
                                                int kill_type) {
    if (!killer || !victim || killer == victim) return 0;
    if (_generic_scoring_blocked({killer.get(), victim.get()}, kill_type)) return 0;
    if (killer->team == victim->team) return 0;

    std::int64_t points = retail::GENERIC_SCORE_KILL();
    int reason = retail::KILL_SCORE_REASON;
    if (kill_type == retail::HEADSHOT_KILL) {
        // The headshot and melee values replace the plain kill value and are not added to it.
        points = retail::GENERIC_SCORE_HEADSHOT();
        reason = retail::KILL_SCORE_HEADSHOT_REASON;
    } else if (kill_type == retail::MELEE_KILL) {
        points = retail::GENERIC_SCORE_MELEE();
        reason = retail::KILL_SCORE_MELEE_REASON;
    }
    _add_generic_score(killer, points, reason);
    std::int64_t total = points;

    if (const auto it = killer->kill_bonuses.find(victim->id); it != killer->kill_bonuses.end()) {
        // Copied before the erase, which invalidates the iterator. The entry is removed so that
        // each bonus is paid once and must be earned anew.
        const KillBonus bonus = it->second;
        killer->kill_bonuses.erase(it);
        // Both bonuses can apply to one kill: a headshot with revenge and payback sends three
        // score updates, and total is the sum of the three values.
        if (bonus.revenge) {
            _add_generic_score(killer, retail::GENERIC_SCORE_REVENGE(),
                               retail::KILL_SCORE_REVENGE_REASON);
            total += retail::GENERIC_SCORE_REVENGE();
        }
        if (bonus.payback) {
            _add_generic_score(killer, retail::GENERIC_SCORE_PAYBACK(),
                               retail::KILL_SCORE_PAYBACK_REASON);
            total += retail::GENERIC_SCORE_PAYBACK();
        }
    }
    if (GENERIC_TEAMPLAY_AWARDS) total += _award_teamplay_kill_events(killer, victim);
    return total;
}

// Adds the extras for teamwork: one for a victim who died while reloading, and one for protecting
// teammates whom the victim had recently hurt. Only the killer's points are returned, not those
// given to teammates.
std::int64_t BaseMode::_award_teamplay_kill_events(const PlayerPtr& killer,
                                                   const PlayerPtr& victim) {
    std::int64_t total = 0;
    if (victim->died_reloading) {
        _add_generic_score(killer, retail::GENERIC_SCORE_RELOAD(),
                           retail::KILL_SCORE_RELOAD_REASON);
        total += retail::GENERIC_SCORE_RELOAD();
    }
    // Teammates of the killer whom the victim hurt within the damage-history window.
    const double now = monotonic_seconds();
    const double window = retail::PLAYER_INTERACTION_EXPIRY_SECONDS();
    std::vector<PlayerPtr> distracted;
    for (const auto& player : server.players) {
        if (player == killer || player == victim || !player->alive) continue;
        if (player->team != killer->team) continue;
        const auto it = player->damage_contributions.find(victim->id);
        if (it == player->damage_contributions.end()) continue;
        // The history is keyed by player id, which a newcomer may have taken over, so the entry
        // counts only if its attacker is this very victim. A lapsed attacker reference does not
        // match either.
        if (it->second.attacker.lock() != victim) continue;
        // Hits older than the window no longer count. The monotonic clock keeps this age correct
        // when the system time is changed.
        if (now - it->second.touched > window) continue;
        distracted.push_back(player);
    }
    // The killer gets a single defend award however many teammates were hurt, while each of those
    // teammates gets a distract award. With three hurt teammates that makes one defend and three
    // distract awards.
    if (!distracted.empty()) {
        if (_add_generic_score(killer, retail::GENERIC_SCORE_DEFEND(),
                               retail::KILL_SCORE_DEFEND_REASON)) {
            // The statistics rise only when the score was really booked, so a player who has lost
            // his slot collects neither.
            killer->round_combat_stats.increment(retail::MOST_DEFENDS);
        }
        total += retail::GENERIC_SCORE_DEFEND();
        for (const auto& teammate : distracted) {
            if (_add_generic_score(teammate, retail::TDM_SCORE_DISTRACT(),
                                   retail::KILL_SCORE_DISTRACT_REASON)) {
                teammate->round_combat_stats.increment(retail::MOST_DISTRACTIONS);
            }
        }
    }
    return total;
}

// Charges a suicide to the player and a team kill to the killer, and returns the amount used.
// Deaths by an enemy, by objective kill types or by unlisted world causes give 0.
std::int64_t BaseMode::apply_generic_death_penalty(const PlayerPtr& player, const PlayerPtr& killer,
                                                   int kill_type) {
    if (!player) return 0;
    if (player->death_penalty_exempt) {
        // The exemption covers one death only. It is cleared here before any other test, so it is
        // used up even by a death that would have cost nothing.
        player->death_penalty_exempt = false;
        return 0;
    }
    if (OBJECTIVE_KILL_TYPES.contains(kill_type)) return 0;
    // Without a killer, only causes listed as self-inflicted are treated like a suicide.
    if (!killer && !SELF_INFLICTED_WORLD_KILL_TYPES.contains(kill_type)) return 0;
    if (!killer || killer == player) {
        // Only the player is tested, as the killer is either null or the same person.
        if (_generic_scoring_blocked({player.get()}, kill_type)) return 0;
        _add_generic_score(player, retail::GENERIC_SCORE_SUICIDE(), retail::SUICIDE_SCORE_REASON);
        return retail::GENERIC_SCORE_SUICIDE();
    }
    if (_generic_scoring_blocked({player.get(), killer.get()}, kill_type)) return 0;
    if (player->team != killer->team) return 0;  // an enemy kill is scored by the kill hook
    _add_generic_score(killer, retail::GENERIC_SCORE_TEAMKILL(),
                       retail::KILL_SCORE_TEAMKILL_REASON);
    return retail::GENERIC_SCORE_TEAMKILL();
}

// The one place where the generic awards and penalties reach a score. It returns false and changes
// nothing if the player has lost his slot, for example by leaving before a queued event was
// handled.
bool BaseMode::_add_generic_score(const PlayerPtr& player, std::int64_t amount, int reason) {
    if (!_owns_slot(player.get())) return false;
    player->score += amount;
    scoreboard::send_player_score(server, *player, reason);
    return true;
}

bool BaseMode::_owns_slot(const Player* player) const {
    if (player == nullptr) return false;
    // Compares the object and not just the id, since an id can be given to a new player while an
    // old pointer is still held somewhere.
    return server.players.get(player->id).get() == player;
}

// --- announcements --------------------------------------------------------------------------

asio::awaitable<void> BaseMode::broadcast_message(std::string_view message) {
    // Finishes without suspending, but it starts only when awaited. The text is a view, so a
    // temporary string must be passed in the same expression as the co_await, as ArenaMode does.
    announcements::broadcast_overlay(server, message);
    co_return;
}

asio::awaitable<void> BaseMode::broadcast_localised_message(std::string_view string_id,
                                                            std::vector<std::string> parameters,
                                                            bool localise_parameters,
                                                            bool override_previous) {
    // Unlike announce_localised, this catches nothing, so a ValueError from building the message
    // reaches the caller.
    announcements::broadcast_localised_overlay(server, string_id, parameters, localise_parameters,
                                               override_previous);
    co_return;
}

void BaseMode::send_localised_message_to(Connection& connection, std::string_view string_id,
                                         const std::vector<std::string>& parameters,
                                         bool localise_parameters, bool override_previous) {
    const auto bytes = announcements::build_localised_overlay(
        string_id, parameters, localise_parameters, override_previous);
    connection.send(bytes, true);
}

// For announcements that must not disturb the game flow: a message that cannot be built is logged
// and skipped, so the clock or the end of the match that asked for it carries on.
void BaseMode::announce_localised(std::string_view string_id,
                                  const std::vector<std::string>& parameters,
                                  bool localise_parameters, bool override_previous) {
    try {
        announcements::broadcast_localised_overlay(server, string_id, parameters,
                                                   localise_parameters, override_previous);
    } catch (const ValueError&) {
        log().debug("announcement %s skipped", string_id);
    }
}

void BaseMode::announce_localised_to_team(int team, std::string_view string_id,
                                          const std::vector<std::string>& parameters,
                                          const Player* exclude, bool localise_parameters,
                                          bool override_previous) {
    packets::Bytes bytes;
    try {
        // Built once and then sent to each recipient. If building fails, nobody receives anything.
        bytes = announcements::build_localised_overlay(string_id, parameters, localise_parameters,
                                                       override_previous);
    } catch (const ValueError&) {
        log().debug("announcement %s skipped", string_id);
        return;
    }
    for (const auto& player : server.players.snapshot()) {
        if (player->team != team || player.get() == exclude) continue;
        Connection* connection = player->connection;
        // Players without a connection, or whose connection is not yet in the game, are passed
        // over.
        if (connection == nullptr || !connection->in_game) continue;
        connection->send(bytes, true);
    }
}

// Returns quietly when the player cannot receive messages, so callers need not check the
// connection first.
void BaseMode::announce_localised_to_player(Player& player, std::string_view string_id,
                                            const std::vector<std::string>& parameters,
                                            bool localise_parameters, bool override_previous) {
    Connection* connection = player.connection;
    if (connection == nullptr || !connection->in_game) return;
    try {
        send_localised_message_to(*connection, string_id, parameters, localise_parameters,
                                  override_previous);
    } catch (const ValueError&) {
        log().debug("announcement %s skipped", string_id);
    }
}

std::optional<std::string> BaseMode::start_cue_for(const Player*) const {
    return std::nullopt;
}

bool BaseMode::send_start_cue_to(Connection& connection, Player* player) {
    // Without an explicit player the connection's own is used. That may be null as well, so an
    // override of start_cue_for must accept a null pointer.
    if (player == nullptr) player = connection.player.get();
    const auto string_id = start_cue_for(player);
    if (!string_id) return false;
    try {
        // Sent with override_previous set and without parameters. False is returned both when
        // there is no cue and when sending it failed.
        send_localised_message_to(connection, *string_id, {}, false, true);
    } catch (const std::exception&) {
        log().debug("%s skipped", *string_id);
        return false;
    }
    return true;
}

void BaseMode::broadcast_start_cue() {
    for (const auto& player : server.players.snapshot()) {
        Connection* connection = player->connection;
        if (player->is_bot || connection == nullptr || !connection->in_game) continue;
        // The cue is looked up anew for each player, which lets a mode give different texts to
        // different teams or roles. Bots are left out above.
        send_start_cue_to(*connection, player.get());
    }
}

}  // namespace kelvarn
