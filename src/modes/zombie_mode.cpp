/*
 * Runs an infection mode in rounds: players start as survivors, some are turned into zombies when
 * a countdown ends, and a survivor who dies during the round joins the zombies. The phase field
 * drives everything, going from WAITING through COUNTDOWN, ACTIVE and INTERMISSION to RESETTING
 * and back; on_tick moves it along, while deaths, departures and the round clock can end or abort
 * a round. Team membership decides the winner, so code that changes sides follows up with a
 * population check or a marker refresh. The pause between rounds is a separate coroutine, which
 * must be cancelled before the mode restarts or is torn down.
 */
#include "modes/zombie_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/mode_settings.h"
#include "server/base/async_tools.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/escape_watch.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "shared/packets/change_player_packets.h"
#include "shared/retail_constants.h"

namespace kelvarn {

namespace {

constexpr std::string_view MODE_CODE = "zom";
constexpr std::int64_t DEFAULT_RESPAWNS_PER_TICK = 4;
constexpr std::int64_t DEFAULT_MINIMUM_PLAYERS = 2;

Logger log() {
    return get_logger("server.modes.zombie_mode");
}

// A game rule as a whole number; none when the catalogue has no readable value.
std::optional<std::int64_t> rule_integer(const ServerConfig& config, std::string_view rule) {
    const auto value = mode_settings::rule_value(config, rule);
    return value ? mode_settings::setting_integer(*value) : std::nullopt;
}

// Vetoes NaN and infinite coordinates before _infect stores a position.
bool finite_position(const Vec3& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

std::string_view zombie_phase_name(ZombiePhase phase) {
    switch (phase) {
        case ZombiePhase::WAITING:
            return "waiting";
        case ZombiePhase::COUNTDOWN:
            return "countdown";
        case ZombiePhase::ACTIVE:
            return "active";
        case ZombiePhase::INTERMISSION:
            return "intermission";
        case ZombiePhase::RESETTING:
            return "resetting";
    }
    // Reached for a value outside the enumerators, which a cast could produce; it then reads as
    // waiting.
    return "waiting";
}

// The pending intermission wait. Shared with the task's frame so the cancellation signal lives
// as long as the task, even once the mode has forgotten it.
struct ZombieMode::RoundTask {
    asio::cancellation_signal signal;
    bool finished = false;
    bool cancel_requested = false;
    // Timers on which _cancel_round_task sleeps. They have no real expiry, so finish() is what
    // wakes them.
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;

    // The flag is set before the timers are cancelled, because a woken waiter tests it again and
    // would go back to sleep on false. A second call finds no waiters and does nothing more.
    void finish() {
        finished = true;
        for (auto& waiter : waiters) waiter->cancel();
        waiters.clear();
    }
};

// Settings resolve from the most specific source down: the mode's own key, for some a game rule,
// then a built-in default. Most are clamped here, so later code can rely on their ranges; a
// score_limit of 0, for example, becomes 1.
ZombieMode::ZombieMode(KelvarnServer& server_)
    : BaseMode(server_), _random(std::random_device{}()) {
    using namespace mode_settings;
    name = "Zombie";
    mode_code = std::string(MODE_CODE);
    generic_scoring_enabled = false;

    const ServerConfig& config = server.config;
    auto rounds = strict_integer(config, MODE_CODE, "score_limit");
    if (!rounds) rounds = rule_integer(config, "RULE_ZOMBIE_NOOF_ROUNDS");
    score_limit =
        std::max<std::int64_t>(1, rounds.value_or(retail::ZOM_NOOF_ROUNDS_BEFORE_NEXT_MAP()));

    round_intermission =
        std::max(0.0, strict_real(config, MODE_CODE, "round_intermission")
                          .value_or(retail::ZOM_TIME_AFTER_ZOMBIE_WIN_BEFORE_SCORES()));
    // Must be at least 1: with a budget of 0, _drain_round_reset would take nobody from its queue
    // and the phase would stay RESETTING.
    round_respawns_per_tick =
        std::max<std::int64_t>(1, strict_integer(config, MODE_CODE, "round_respawns_per_tick")
                                      .value_or(DEFAULT_RESPAWNS_PER_TICK));
    // The strict read only vets the key; the configuration's own reader then resolves it.
    strict_real(config, MODE_CODE, "time_limit");
    time_limit = std::max(0.0, config.configured_time_limit(MODE_CODE, retail::ZOM_ROUND_TIME()));
    // Stored without a clamp; _arm_countdown_if_ready treats a negative delay as 0 when it sets
    // the deadline.
    infection_delay = strict_real(config, MODE_CODE, "infection_delay")
                          .value_or(static_cast<double>(retail::ZOM_TIME_BEFORE_FIRST_INFECTION()));

    auto first = strict_integer(config, MODE_CODE, "first_infected");
    if (!first) first = rule_integer(config, "RULE_NOOF_FIRST_INFECTED_ZOMBIES");
    first_infected_count =
        std::max<std::int64_t>(1, first.value_or(retail::ZOM_NOOF_FIRST_INFECTION_ZOMBIES()));
    // Two is the floor because a round needs one zombie and one survivor at the same time.
    minimum_players = std::max<std::int64_t>(
        2, strict_integer(config, MODE_CODE, "minimum_players").value_or(DEFAULT_MINIMUM_PLAYERS));
    zombie_respawn_time = std::max(0.0, strict_real(config, MODE_CODE, "zombie_respawn_time")
                                            .value_or(retail::ZOM_RESPAWN_AS_ZOMBIE_TIME()));
}

// A destructor cannot await the task, so it only signals it. The coroutine holds its own reference
// to the RoundTask, which therefore outlives the mode.
ZombieMode::~ZombieMode() {
    if (_round_task && !_round_task->finished) {
        // The task returns on cancellation without touching the mode again.
        _round_task->cancel_requested = true;
        _round_task->signal.emit(asio::cancellation_type::terminal);
    }
}

// --- roster views -----------------------------------------------------------------------------

bool ZombieMode::_playing(const Player& player) const {
    // Spectators and entries without a connection don't count towards the minimum, the sides or
    // the respawn queue.
    return player.connection != nullptr && player.team != retail::TEAM_SPECTATOR;
}

// A non-null exclude gives the roster as if that player had already gone, which on_player_leave
// needs while the leaver may still be listed.
std::vector<PlayerPtr> ZombieMode::_connected_players(const Player* exclude) const {
    std::vector<PlayerPtr> out;
    for (const auto& player : server.players)
        if (player && player.get() != exclude && _playing(*player)) out.push_back(player);
    return out;
}

std::vector<PlayerPtr> ZombieMode::_survivors(const Player* exclude) const {
    std::vector<PlayerPtr> out;
    for (const auto& player : _connected_players(exclude))
        if (player->team == SURVIVOR_TEAM) out.push_back(player);
    return out;
}

// Narrower than _survivors: someone waiting to respawn still counts for the side, but can't be
// picked as a first zombie or paid for surviving.
std::vector<PlayerPtr> ZombieMode::_living_survivors() const {
    std::vector<PlayerPtr> out;
    for (const auto& player : _survivors())
        if (player->alive && player->spawned) out.push_back(player);
    return out;
}

std::vector<PlayerPtr> ZombieMode::_zombies(const Player* exclude) const {
    std::vector<PlayerPtr> out;
    for (const auto& player : _connected_players(exclude))
        if (player->team == ZOMBIE_TEAM) out.push_back(player);
    return out;
}

// --- life cycle -------------------------------------------------------------------------------

asio::awaitable<void> ZombieMode::on_mode_start() {
    // Waits until an old intermission task has finished, so that it can't start a round in the
    // middle of this restart.
    co_await _cancel_round_task();
    _round_reset_queue.clear();
    _clear_last_survivor_marker();
    co_await BaseMode::on_mode_start();
    rounds_played = 0;
    // With the remembered selections gone, _assign_survivor below uses the player's current class
    // if it is a survivor class, else the soldier.
    _survivor_selection_by_player.clear();
    _reset_round_state();
    // The locks are worked out from phase, so they are sent after the reset has set it to WAITING.
    _publish_team_locks();
    for (auto& [id, team] : server.teams) team.reset();
    // Nobody is killed here: an in-place restart respawns everybody afterwards.
    for (const auto& player : _connected_players()) _assign_survivor(*player);
    _arm_countdown_if_ready(wall_clock_seconds());
    log().info("Zombie mode started (round=%.0fs outbreak=%.0fs first=%d)", time_limit,
               infection_delay, first_infected_count);
}

asio::awaitable<void> ZombieMode::on_mode_end(std::optional<int> winner_) {
    // Clears the marker on the clients while last_survivor_id still says whom it belongs to.
    _clear_last_survivor_marker();
    co_await BaseMode::on_mode_end(winner_);
}

asio::awaitable<void> ZombieMode::deactivate() {
    // The task goes first, since it could otherwise refill the queue that is emptied next.
    co_await _cancel_round_task();
    _round_reset_queue.clear();
    _clear_last_survivor_marker();
    _infection_spawn_by_player.clear();
    _survivor_selection_by_player.clear();
    co_await BaseMode::deactivate();
}

// --- tick -------------------------------------------------------------------------------------

bool ZombieMode::_is_final_round() const {
    // rounds_played counts finished rounds, hence the + 1 for the current one. With score_limit 3
    // and two rounds played, 2 + 1 >= 3 makes this the last.
    return rounds_played + 1 >= score_limit;
}

// The checks run in phase order, so one tick can pass through several phases: with infection_delay
// 0 and enough living players, WAITING becomes COUNTDOWN and then ACTIVE in the same call. The
// base tick is reached in ACTIVE alone.
asio::awaitable<void> ZombieMode::on_tick(std::int64_t loop_count) {
    if (ended) co_return;
    const double now = wall_clock_seconds();
    if (phase == ZombiePhase::INTERMISSION) co_return;
    if (phase == ZombiePhase::RESETTING) {
        _drain_round_reset(now);
        co_return;
    }
    if (phase == ZombiePhase::WAITING) _arm_countdown_if_ready(now);
    if (phase == ZombiePhase::COUNTDOWN &&
        static_cast<std::int64_t>(_connected_players().size()) < minimum_players) {
        // The HUD's once-a-second refresh shows 0 from here on; nothing else is said.
        phase = ZombiePhase::WAITING;
        infection_deadline.reset();
    }
    _sound_pick_timer_if_due(now);
    if (phase == ZombiePhase::COUNTDOWN && infection_deadline && now >= *infection_deadline)
        _start_outbreak(now);
    if (phase != ZombiePhase::ACTIVE) co_return;

    if (_abort_if_underpopulated()) co_return;
    // The next-map vote belongs to the last round of a map.
    round_clock_opens_map_vote = _is_final_round();
    co_await BaseMode::on_tick(loop_count);
    // The round or the match may have ended during the awaited base tick, so both are tested again
    // before any points are paid.
    if (ended || phase != ZombiePhase::ACTIVE) co_return;
    _pay_periodic_scores(wall_clock_seconds());
    co_await _check_population();
}

// Can be called at any time: it does nothing unless the phase is WAITING and enough players are
// present.
void ZombieMode::_arm_countdown_if_ready(double now) {
    if (phase != ZombiePhase::WAITING) return;
    if (static_cast<std::int64_t>(_connected_players().size()) < minimum_players) return;
    phase = ZombiePhase::COUNTDOWN;
    infection_deadline = now + std::max(0.0, infection_delay);
    _pick_timer_sounded = false;
    // Covers a delay shorter than the sound's lead, where the cue is due as soon as the countdown
    // starts.
    _sound_pick_timer_if_due(now);
    scoreboard::send_round_timer(server, *infection_deadline - now);
    broadcast_start_cue();
    announce_localised("ZOMBIE_VIRUS_RELEASED");
}

void ZombieMode::_sound_pick_timer_if_due(double now) {
    // The flag limits the cue to one per countdown. A retry in _start_outbreak moves the deadline
    // without clearing it, so the sample isn't played again.
    if (phase != ZombiePhase::COUNTDOWN || !infection_deadline || _pick_timer_sounded) return;
    if (*infection_deadline - now > audio::ZOMBIE_TIMER_SOUND_LEAD) return;
    // The client's sample runs eight seconds and ends on the pick.
    _pick_timer_sounded = true;
    audio::play_sound(server, audio::SND_ZOMBIE_TIMER);
}

// Turns the countdown into a live round, or leaves the phase unchanged and retries later when too
// few survivors are alive. The caller has already checked that the deadline has passed.
void ZombieMode::_start_outbreak(double now) {
    std::vector<PlayerPtr> candidates = _living_survivors();
    // Infecting one of fewer than two would leave no living survivor. If the roster itself is too
    // small the countdown is dropped, otherwise it is extended a little.
    if (candidates.size() < 2) {
        if (static_cast<std::int64_t>(_connected_players().size()) < minimum_players) {
            phase = ZombiePhase::WAITING;
            infection_deadline.reset();
        } else {
            // A candidate may be between lives.
            infection_deadline = now + OUTBREAK_RETRY_SECONDS;
        }
        return;
    }
    // At least one survivor always remains.
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(
        first_infected_count, static_cast<std::int64_t>(candidates.size()) - 1));
    // Bots and players whose connection is in game are preferred. If they are too few to fill the
    // count, all living survivors are drawn from instead.
    std::vector<PlayerPtr> pool;
    for (const auto& player : candidates)
        if (player->is_bot || (player->connection != nullptr && player->connection->in_game))
            pool.push_back(player);
    if (pool.size() < count) pool = candidates;
    // Shuffling and then cutting the list to size picks distinct players at random, with no repeat
    // draws to handle.
    std::shuffle(pool.begin(), pool.end(), _random);
    pool.resize(count);

    // The phase changes before _publish_team_locks, which reads it to decide which side is open.
    phase = ZombiePhase::ACTIVE;
    infection_deadline.reset();
    start_time = now;
    elapsed_time = 0.0;
    _timeout_music_played = false;
    _timeout_events_remaining.reset();
    _countdown_fired.clear();
    _countdown_last_remaining = std::numeric_limits<double>::infinity();
    // The first survival points fall due one full interval after the outbreak, not at once.
    _next_survival_score_at = now + retail::ZOM_SCORE_SURVIVE_INTERVAL();
    _next_last_man_score_at = now + retail::ZOM_SCORE_LASTMAN_INTERVAL();
    _publish_team_locks();
    for (const auto& player : pool) _infect(*player, true);
    announce_localised_to_team(SURVIVOR_TEAM, "ZOMBIE_INFECTION_DETECTED", {}, nullptr, false,
                               true);
    audio::play_sound(server, audio::SND_ZOMBIE_BECOME);
    scoreboard::send_round_timer(server, time_limit);
    // Runs after the whole batch is infected, so that nobody is marked halfway through. In a round
    // of two players, one is infected here and the other becomes last survivor immediately.
    _refresh_last_survivor_marker();
}

// --- sides ------------------------------------------------------------------------------------

bool ZombieMode::is_survivor_class(int class_id) {
    return std::find(SURVIVOR_CLASSES.begin(), SURVIVOR_CLASSES.end(), class_id) !=
           SURVIVOR_CLASSES.end();
}

// Built anew for each call with an empty loadout and the fixed zombie prefabs, so nothing of the
// survivor's equipment carries over.
ClassSelection ZombieMode::zombie_selection() {
    return normalize_class_selection(
        ZOMBIE_CLASS, {}, std::vector<std::string>(ZOMBIE_PREFABS.begin(), ZOMBIE_PREFABS.end()));
}

// Keeps player.team and the team records in step. The old record must be looked up before the
// field is overwritten; a team without a record is skipped.
void ZombieMode::_move_to_team(Player& player, int team) {
    if (Team* old = server.team(player.team)) old->remove_player(&player);
    player.team = team;
    if (Team* record = server.team(team)) record->add_player(&player);
}

// Moves a survivor to the zombie side in place. The order matters: the selection and position are
// saved first, then the character is removed, and the team and class change last. A player who is
// already a zombie is left alone.
void ZombieMode::_infect(Player& player, bool patient_zero) {
    if (player.team == ZOMBIE_TEAM) return;
    if (is_survivor_class(player.class_id)) {
        // Remembered so that _assign_survivor can give the same class and equipment back for the
        // next round. It has to happen before the zombie selection is applied below.
        _survivor_selection_by_player.insert_or_assign(
            player.id, normalize_class_selection(player.class_id, player.loadout, player.prefabs,
                                                 player.ugc_tools));
    }
    // Read before die(), while the position still belongs to the living character. A position that
    // isn't finite is not stored.
    const Vec3 at = player.position();
    if (finite_position(at)) _infection_spawn_by_player[player.id] = {at[0], at[1], at[2]};
    // The character is replaced, not killed: no death is counted.
    if (player.alive) player.die(nullptr, retail::TEAM_CHANGE_KILL);
    _move_to_team(player, ZOMBIE_TEAM);
    player.apply_class_selection(zombie_selection());
    // Drops any queued class change, so that a choice made as a survivor doesn't outlast the
    // switch.
    player.pending_selection.reset();
    player.pending_class_id.reset();
    player.pending_loadout.reset();
    if (patient_zero) {
        patient_zero_ids.insert(player.id);
        // Registers protection only if the roster's entry for this id is this very object, and
        // keeps the roster's shared handle, since the function has just a reference.
        if (PlayerPtr entry = server.players.get(player.id); entry.get() == &player)
            _patient_zero_protection_pending[player.id] = entry;
    }
    announce_localised_to_player(player, "YOU_HAVE_BEEN_INFECTED", {}, false, true);
}

// Puts a player back on the survivor side without killing or respawning; callers deal with that.
// The class comes from the selection saved by _infect, then from the current class if survivors
// may use it, then from the soldier default.
void ZombieMode::_assign_survivor(Player& player) {
    _move_to_team(player, SURVIVOR_TEAM);
    std::optional<ClassSelection> selection;
    if (auto it = _survivor_selection_by_player.find(player.id);
        it != _survivor_selection_by_player.end()) {
        // Used once and erased, so the next infection records whatever the player carries by then.
        selection = std::move(it->second);
        _survivor_selection_by_player.erase(it);
    } else if (is_survivor_class(player.class_id)) {
        selection = normalize_class_selection(player.class_id, player.loadout, player.prefabs,
                                              player.ugc_tools);
    } else {
        selection = normalize_class_selection(retail::CLASS_SOLDIER);
    }
    player.apply_class_selection(*selection);
    // A queued survivor class is kept as the player's valid choice; only choices outside the
    // survivor classes are discarded.
    if (player.pending_selection && !is_survivor_class(player.pending_selection->class_id()))
        player.pending_selection.reset();
    if (player.pending_class_id && !is_survivor_class(*player.pending_class_id)) {
        player.pending_class_id.reset();
        player.pending_loadout.reset();
    }
}

// Unlike _infect, this doesn't end the current life, save the survivor selection or position, or
// record a patient zero.
void ZombieMode::_assign_zombie(Player& player) {
    _move_to_team(player, ZOMBIE_TEAM);
    player.apply_class_selection(zombie_selection());
    player.pending_selection.reset();
    player.pending_class_id.reset();
    player.pending_loadout.reset();
}

// --- deaths, kills, departures ----------------------------------------------------------------

asio::awaitable<void> ZombieMode::on_player_death(PlayerPtr victim, PlayerPtr killer,
                                                  int kill_type) {
    // No generic penalty and no death record: every survivor death infects, whatever caused it.
    if (ended || Player::is_transition_kill(kill_type) || phase != ZombiePhase::ACTIVE) co_return;
    if (!victim || victim->team != SURVIVOR_TEAM || !_owns_slot(victim.get())) co_return;
    // A death without a killer, by the player's own hand or by a teammate pays nobody, yet still
    // infects the victim below.
    if (killer && killer != victim && killer->team == ZOMBIE_TEAM)
        _pay(killer, retail::ZOM_SCORE_KILL_SURVIVOR(), retail::ZOM_KILLSURVIVOR_SCORE_REASON);
    // The victim must have changed sides before the population check, or the last survivor's death
    // would still count as one survivor left.
    _infect(*victim, false);
    co_await _check_population();
}

// Pays just one case, a zombie killed by the player currently recorded as last survivor.
asio::awaitable<void> ZombieMode::on_player_kill(PlayerPtr killer, PlayerPtr victim, int) {
    if (ended || phase != ZombiePhase::ACTIVE || !killer || !victim) co_return;
    if (killer->team == SURVIVOR_TEAM && last_survivor_id == killer->id &&
        victim->team == ZOMBIE_TEAM) {
        _pay(killer, retail::ZOM_SCORE_LASTMAN_ZOMBIEKILL(),
             retail::ZOM_LASTMAN_ZOMBIEKILL_SCORE_REASON);
    }
}

// Forgets everything stored under the leaver's id, so that a later player with the same id can't
// inherit it, then rebalances the round. From here on the leaver is passed as exclude.
asio::awaitable<void> ZombieMode::on_player_leave(PlayerPtr player) {
    if (!player) co_return;
    const int id = player->id;
    patient_zero_ids.erase(id);
    _patient_zero_protection_pending.erase(id);
    _infection_spawn_by_player.erase(id);
    _survivor_selection_by_player.erase(id);
    if (last_survivor_id == id) last_survivor_id.reset();  // gone: nobody needs the marker cleared
    if (ended) co_return;
    const Player* leaver = player.get();
    // Falls back to WAITING straight away instead of on the next tick.
    if (phase == ZombiePhase::COUNTDOWN) {
        if (static_cast<std::int64_t>(_connected_players(leaver).size()) < minimum_players) {
            phase = ZombiePhase::WAITING;
            infection_deadline.reset();
        }
        co_return;
    }
    if (phase != ZombiePhase::ACTIVE) co_return;
    // Tested before a replacement zombie is chosen, as an aborted round needs none.
    if (_abort_if_underpopulated(leaver)) co_return;
    const std::vector<PlayerPtr> survivors = _survivors(leaver);
    // With two survivors left and the minimum at 2, one is infected and the other stays, and the
    // population check below then marks that one as last survivor.
    if (_zombies(leaver).empty() && !survivors.empty()) {
        // A departing last zombie never leaves the round without zombies.
        std::uniform_int_distribution<std::size_t> pick(0, survivors.size() - 1);
        _infect(*survivors[pick(_random)], true);
        announce_localised_to_team(SURVIVOR_TEAM, "ZOMBIE_INFECTION_DETECTED", {}, nullptr, false,
                                   true);
    }
    co_await _check_population(leaver);
}

// The zombies win once no survivors remain but somebody is still playing. With nobody connected
// there is no winner, and just the marker is updated.
asio::awaitable<void> ZombieMode::_check_population(const Player* exclude) {
    if (_survivors(exclude).empty() && !_connected_players(exclude).empty()) {
        co_await _finish_round(ZOMBIE_TEAM, "ZOMBIE_WIN");
        co_return;
    }
    _refresh_last_survivor_marker(exclude);
}

// Returns true when it has cancelled the round, and the caller must then stop, because the phase
// is already WAITING. rounds_played and the team scores stay as they were.
bool ZombieMode::_abort_if_underpopulated(const Player* exclude) {
    if (phase != ZombiePhase::ACTIVE) return false;
    const std::vector<PlayerPtr> playing = _connected_players(exclude);
    if (static_cast<std::int64_t>(playing.size()) >= minimum_players) return false;
    // A departure is no zombie victory: the round does not count and nobody scores.
    log().info("Zombie round aborted: %d player(s) left (minimum %d)", playing.size(),
               minimum_players);
    _clear_last_survivor_marker();
    _reset_round_state();
    _restore_gameplay_music();
    _publish_team_locks();
    // The phase left ACTIVE above, so on_player_death would ignore these deaths and infect nobody.
    // Players already on the survivor side keep their current life.
    for (const auto& player : playing) {
        if (player->team == SURVIVOR_TEAM) continue;
        if (player->alive) player->die(nullptr, retail::TEAM_CHANGE_KILL);
        _assign_survivor(*player);
    }
    return true;
}

// --- last survivor ----------------------------------------------------------------------------

void ZombieMode::_send_marker(int player_id, bool visible, Connection* connection) {
    packets::ChangePlayer packet;
    packet.player_id = player_id;
    packet.type = packets::CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY;
    packet.high_minimap_visibility = visible ? 1 : 0;
    const auto bytes = packet.generate();
    // With a connection given, one client is told; with null, the packet goes to everybody.
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes);
    }
}

// The id is cleared even when the player has left the roster; in that case there is just no packet
// to send.
void ZombieMode::_clear_last_survivor_marker() {
    if (!last_survivor_id) return;
    const int id = *last_survivor_id;
    last_survivor_id.reset();
    if (server.players.get(id)) _send_marker(id, false);
}

// Moves the marker to the sole survivor, or removes it when there are none or several. If ids 7
// and 9 survive and 9 is infected, the candidate becomes 7.
void ZombieMode::_refresh_last_survivor_marker(const Player* exclude) {
    const std::vector<PlayerPtr> survivors = _survivors(exclude);
    std::optional<int> candidate;
    if (survivors.size() == 1) candidate = survivors.front()->id;
    // Without this return, each population check would repeat the announcements and push the bonus
    // timer back.
    if (candidate == last_survivor_id) return;
    _clear_last_survivor_marker();
    if (!candidate || !server.players.get(*candidate)) return;
    last_survivor_id = candidate;
    _send_marker(*candidate, true);
    // Counts from the moment of becoming last survivor, so the time before that earns no last-man
    // points.
    _next_last_man_score_at = wall_clock_seconds() + retail::ZOM_SCORE_LASTMAN_INTERVAL();
    announce_localised("LAST_MAN_STANDING");
    announce_localised_to_player(*survivors.front(), "ZOMBIE_LAST_MAN", {}, false, true);
    if (audio::play_last_man_music(server)) _round_music_changed = true;
}

bool ZombieMode::mode_marks_player(const Player& player) const {
    return last_survivor_id == player.id;
}

// --- scores -----------------------------------------------------------------------------------

bool ZombieMode::_pay(const PlayerPtr& player, std::int64_t points, int reason) {
    // A reward configured as zero or below is skipped, so these payments can't take points away.
    if (points <= 0) return false;
    return _add_generic_score(player, points, reason);
}

// Pays for time survived in whole intervals, catching up if ticks were late. The timers advance by
// multiples of the interval rather than from now, which keeps late ticks from causing drift.
void ZombieMode::_pay_periodic_scores(double now) {
    const std::vector<PlayerPtr> living = _living_survivors();
    if (living.empty()) return;
    std::vector<PlayerPtr> eligible;
    for (const auto& player : living)
        if (!escape_watch::is_flagged(server, *player)) eligible.push_back(player);

    const double survive_every = retail::ZOM_SCORE_SURVIVE_INTERVAL();
    const double last_man_every = retail::ZOM_SCORE_LASTMAN_INTERVAL();
    // Whole intervals due at `now` (at least one) for a timer that is due.
    const auto due_intervals = [now](double next, double every) {
        // With next at 100, an interval of 10 and now at 125, this is 1 + floor(2.5) = 3. Three
        // payments are made and the timer moves to 130. The caller must have checked that the
        // timer is due, or the result could be zero or negative.
        return 1 + static_cast<std::int64_t>(std::floor((now - next) / every));
    };
    const auto due = [now](const std::optional<double>& next) { return next && now >= *next; };

    if (eligible.empty()) {
        // Time spent flagged is never paid later.
        if (due(_next_survival_score_at))
            *_next_survival_score_at +=
                survive_every * due_intervals(*_next_survival_score_at, survive_every);
        if (due(_next_last_man_score_at))
            *_next_last_man_score_at +=
                last_man_every * due_intervals(*_next_last_man_score_at, last_man_every);
        return;
    }
    // One timer serves the whole side, so a flagged player misses the points of this payment while
    // the others receive them.
    if (due(_next_survival_score_at)) {
        const std::int64_t k = due_intervals(*_next_survival_score_at, survive_every);
        for (const auto& player : eligible)
            _pay(player, k * retail::ZOM_SCORE_SURVIVE(), retail::ZOM_SURVIVE_SCORE_REASON);
        *_next_survival_score_at += survive_every * static_cast<double>(k);
    }
    if (!last_survivor_id || !due(_next_last_man_score_at)) return;
    for (const auto& player : eligible) {
        // This comes on top of the survival points above; a last survivor is paid from both
        // timers.
        if (player->id != *last_survivor_id) continue;
        const std::int64_t k = due_intervals(*_next_last_man_score_at, last_man_every);
        _pay(player, k * retail::ZOM_SCORE_LASTMAN(), retail::ZOM_LASTMAN_SCORE_REASON);
        *_next_last_man_score_at += last_man_every * static_cast<double>(k);
    }
}

// --- end of a round ---------------------------------------------------------------------------

asio::awaitable<void> ZombieMode::_end_by_time() {
    if (ended || retiring) co_return;
    // Tests team membership rather than who is alive, so a survivor waiting to respawn is enough
    // for the side to win on time.
    if (!_survivors().empty()) {
        co_await _finish_round(SURVIVOR_TEAM, "SURVIVOR_WIN");
    } else {
        co_await _finish_round(ZOMBIE_TEAM, "ZOMBIE_WIN");
    }
}

// Ends a round exactly once: the winner is scored and announced, then either the match ends or the
// intermission starts. Further calls during INTERMISSION or RESETTING return at the first line.
asio::awaitable<void> ZombieMode::_finish_round(int winner_, std::string_view string_id) {
    if (ended || phase == ZombiePhase::INTERMISSION || phase == ZombiePhase::RESETTING) co_return;
    std::vector<PlayerPtr> bonus;
    if (winner_ == SURVIVOR_TEAM) bonus = _survivors();
    // Set ahead of the scoring and announcements, so that anything they trigger already finds the
    // round closed.
    phase = ZombiePhase::INTERMISSION;
    infection_deadline.reset();
    _publish_team_locks();
    _clear_last_survivor_marker();

    ++rounds_played;
    std::string team_name = std::to_string(winner_);
    if (Team* team = server.team(winner_)) {
        team->add_score(1);
        scoreboard::send_team_score(server, *team);
        team_name = team->name;
    }
    announce_localised(string_id);
    // With score_limit 3, the third finished round gives 3 < 3, which is false, and the match
    // ends.
    const bool more_rounds = rounds_played < score_limit;
    if (winner_ == SURVIVOR_TEAM && more_rounds && audio::play_ending_music(server))
        _round_music_changed = true;
    // Paid before on_mode_end, so the bonus is already in the scores when the match closes.
    for (const auto& player : bonus)
        _pay(player, retail::ZOM_EXTRA_INDIVIDUAL_SCORE_FOR_SURVIVAL(),
             retail::ZOM_SURVIVE_SCORE_REASON);
    if (!more_rounds) {
        // The match result is this last round's winner, whatever the tally.
        co_await on_mode_end(winner_);
        co_return;
    }
    log().info("Zombie round %d/%d won by team %s; next round in %.1fs", rounds_played, score_limit,
               team_name, round_intermission);
    _start_round_task(winner_);
}

// Clears the finished round and queues the roster for new lives. _reset_round_state leaves the
// phase at WAITING, which is replaced by RESETTING if there is anyone to respawn; an empty roster
// skips that step.
void ZombieMode::_begin_next_round() {
    _clear_last_survivor_marker();
    _reset_round_state();
    _restore_gameplay_music();
    _round_reset_queue.clear();
    for (const auto& player : _connected_players()) _round_reset_queue.push_back(player);
    if (!_round_reset_queue.empty()) {
        phase = ZombiePhase::RESETTING;
        _publish_team_locks();
        return;
    }
    _publish_team_locks();
    _arm_countdown_if_ready(wall_clock_seconds());
}

void ZombieMode::_drain_round_reset(double now) {
    // A whole roster's new lives in one tick would flood the reliable channel.
    std::int64_t budget = round_respawns_per_tick;
    // Skipped entries use up budget as well. Ten queued players at 4 per tick take three ticks,
    // handling 4, 4 and 2.
    while (budget > 0 && !_round_reset_queue.empty()) {
        // Removed from the queue before any work is done, so a player whose respawn throws isn't
        // tried again on the next tick.
        const PlayerPtr player = std::move(_round_reset_queue.front());
        _round_reset_queue.pop_front();
        --budget;
        // The queue may be several ticks old, and the player may have left or become a spectator
        // since.
        if (!_owns_slot(player.get()) || !_playing(*player)) continue;
        try {
            // The old life ends before the team changes, while player->team still tells which kind
            // of transition this is.
            if (player->alive)
                player->die(nullptr, player->team == ZOMBIE_TEAM ? retail::TEAM_CHANGE_KILL
                                                                 : retail::CLASS_CHANGE_KILL);
            _assign_survivor(*player);
            server.respawn_player(player);
        } catch (const std::exception& error) {
            log().exception(error, "Zombie round respawn failed for player %s", player->name);
        }
    }
    if (!_round_reset_queue.empty()) return;
    // The next countdown can start in the same tick that handles the last player.
    phase = ZombiePhase::WAITING;
    _arm_countdown_if_ready(now);
}

// Leaves rounds_played and the remembered selections alone, since the next round needs both.
// last_survivor_id is also untouched: callers clear the marker first, because the clients have to
// be told.
void ZombieMode::_reset_round_state() {
    phase = ZombiePhase::WAITING;
    infection_deadline.reset();
    patient_zero_ids.clear();
    _patient_zero_protection_pending.clear();
    _next_survival_score_at.reset();
    _next_last_man_score_at.reset();
    _infection_spawn_by_player.clear();
    elapsed_time = 0.0;
    _timeout_events_remaining.reset();
    _countdown_fired.clear();
    _countdown_last_remaining = std::numeric_limits<double>::infinity();
}

// Restarts the gameplay music only if this round replaced it, so an uneventful round doesn't
// interrupt the track.
void ZombieMode::_restore_gameplay_music() {
    if (!_timeout_music_played && !_round_music_changed) return;
    _timeout_music_played = false;
    _round_music_changed = false;
    audio::play_gameplay_music(server);
}

// In a live round the zombie team is open, while the survivor team and its classes are locked; in
// the other phases it is the reverse. Call it after phase enters or leaves ACTIVE; moving between
// WAITING and COUNTDOWN changes none of these values.
void ZombieMode::_publish_team_locks() {
    const bool active = phase == ZombiePhase::ACTIVE;
    scoreboard::send_lock_team(server, ZOMBIE_TEAM, !active);
    scoreboard::send_lock_team(server, SURVIVOR_TEAM, active);
    scoreboard::send_team_lock_class(server, SURVIVOR_TEAM, active);
}

// --- HUD and end screen -----------------------------------------------------------------------

std::optional<double> ZombieMode::countdown_seconds_remaining(double now) {
    // One HUD clock shows two things: time to the outbreak during the countdown, then time left in
    // the round. Other phases give 0.0 rather than no value.
    if (phase == ZombiePhase::COUNTDOWN && infection_deadline)
        return std::max(0.0, *infection_deadline - now);
    if (phase != ZombiePhase::ACTIVE) return 0.0;
    return std::max(0.0, time_limit - elapsed_time);
}

std::optional<std::string> ZombieMode::start_cue_for(const Player* player) const {
    if (player == nullptr) return std::nullopt;
    if (player->team == SURVIVOR_TEAM) return "ZOMBIE_START_SURVIVOR";
    if (player->team == ZOMBIE_TEAM) return "ZOMBIE_START_ZOMBIE";
    return std::nullopt;
}

// Anything but a survivor win, including no winner at all, gives the zombie message.
int ZombieMode::end_message_id(std::optional<int> winner_) const {
    return winner_ == SURVIVOR_TEAM ? retail::SURVIVOR_WIN_MESSAGE : retail::ZOMBIE_WIN_MESSAGE;
}

// --- the intermission task --------------------------------------------------------------------

void ZombieMode::_start_round_task(std::optional<int> winner_) {
    auto task = std::make_shared<RoundTask>();
    _round_task = task;
    // The handle is shared by the mode, the coroutine and this handler. The handler calls finish()
    // in case the body never ran far enough to do so itself; otherwise someone waiting in
    // _cancel_round_task would not wake.
    asio::co_spawn(server.executor, _run_round_task(this, task, winner_),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                       if (!task->finished) task->finish();
                   }));
}

// Works through a plain pointer because the mode may be destroyed during the sleep. After the
// wait, the mode must not be touched until cancellation has been ruled out through the task, which
// the coroutine keeps alive.
asio::awaitable<void> ZombieMode::_run_round_task(ZombieMode* mode, std::shared_ptr<RoundTask> task,
                                                  std::optional<int> winner_) {
    // Runs finish() on every way out of the body, whether by return or by exception.
    struct MarkFinished {
        RoundTask& task;
        ~MarkFinished() { task.finish(); }
    } mark_finished{*task};
    const double wait = mode->round_intermission;
    try {
        co_await sleep_seconds(wait);
    } catch (...) {
        // Cancelled: the mode may be gone already.
        co_return;
    }
    // Catches a cancellation that came after the sleep had already completed, in which case no
    // exception is thrown.
    if (task->cancel_requested) co_return;
    // The mode lets go of the task before the restart work. Otherwise a restart that reaches
    // _cancel_round_task from inside this coroutine would wait for the coroutine itself and never
    // return.
    if (mode->_round_task == task) mode->_round_task.reset();
    if (mode->ended || mode->phase != ZombiePhase::INTERMISSION) co_return;
    // C++ doesn't allow co_await inside a catch block, so the failure is noted here and handled
    // after it.
    bool failed = false;
    try {
        mode->_begin_next_round();
    } catch (const std::exception& error) {
        log().exception(error, "Zombie round restart failed");
        failed = true;
    }
    // The round must never stay frozen: restart the match in place, else end it.
    if (failed) co_await mode->_recover_failed_round_restart(winner_);
}

// Cancels the intermission and returns once its coroutine is done, so the caller can change round
// state without interference. It returns at once if there is no task or it has already finished.
asio::awaitable<void> ZombieMode::_cancel_round_task() {
    std::shared_ptr<RoundTask> task = std::move(_round_task);
    _round_task.reset();
    if (!task || task->finished) co_return;
    task->cancel_requested = true;
    task->signal.emit(asio::cancellation_type::terminal);
    // Set to the latest possible time, the timer serves as a plain wake-up signal that finish()
    // triggers by cancelling it.
    auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
    task->waiters.push_back(waiter);
    // The flag decides, not the wake-up itself, so an early wake just waits again. The
    // cancellation error is the expected outcome here and is redirected instead of thrown.
    while (!task->finished) {
        asio::error_code ignored;
        co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

std::unique_ptr<BaseMode> make_zombie_mode(KelvarnServer& server) {
    return std::make_unique<ZombieMode>(server);
}

}  // namespace kelvarn
