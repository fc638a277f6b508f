/*
 * Runs a lesson course in which each player has a lane of their own. The method get_spawn_point
 * ties a new player to a free lane and a session, reveal_to starts that session's clock, and
 * on_tick moves it forward through the stages by time, position, input and destroyed targets. The
 * maps sessions_ and occupants_ are both keyed to the player's roster_identity and must be changed
 * together. Terrain changes arrive through a subscription made at mode start and are drained at
 * the start of a tick. The last stage counts down and disconnects the player, while the other
 * hooks give fixed answers or answer from the session's stage.
 */
#include "hosts/tutorial/tutorial_mode.h"

#include <algorithm>
#include <cmath>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "server/presentation/audio.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::tutorial {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("hosts.tutorial.mode");
    return logger;
}

const std::vector<int> SHOOTING_LOADOUT{retail::PISTOL_TOOL};
// Order matters: _grant_loadout puts the last entry in the player's hand, here the spade.
const std::vector<int> CLIMB_LOADOUT{retail::PISTOL_TOOL, retail::BLOCK_TOOL, retail::SPADE_TOOL};

}  // namespace

// The stage value is used directly as an index without a bounds check, so the enum must run from 0
// to 6 in the order of this table. The table is static, so the returned reference stays valid.
const std::vector<std::string_view>& help_for(TutorialStage stage) {
    static const std::array<std::vector<std::string_view>, 7> HELP_BY_STAGE{{
        {"TUTORIAL_INTRO"},
        {"TUTORIAL_BASIC_CONTROLS_1", "TUTORIAL_BASIC_CONTROLS_2", "TUTORIAL_BASIC_CONTROLS_3"},
        {"TUTORIAL_JUMP_1", "TUTORIAL_JUMP_2"},
        {"TUTORIAL_CROUCH_1", "TUTORIAL_CROUCH_2"},
        {"TUTORIAL_SHOOTING_1", "TUTORIAL_SHOOTING_2", "TUTORIAL_SHOOTING_3"},
        {"TUTORIAL_CLIMB1", "TUTORIAL_CLIMB2", "TUTORIAL_CLIMB3"},
        {"TUTORIAL_COMPLETE_1", "TUTORIAL_COMPLETE_2", "TUTORIAL_COMPLETE_3"},
    }};
    return HELP_BY_STAGE[static_cast<std::size_t>(stage)];
}

// The upper edges are exclusive, so lanes that touch do not share a cell. With an origin x of 100
// and an extent of 50, x from 100 to 149 belongs to the lane and 150 does not. A cell outside all
// lanes gives no value.
std::optional<std::size_t> lane_for_coordinate(int x, int y) {
    for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
        const LaneOrigin& origin = LANE_ORIGINS[lane];
        if (x >= origin.x && x < origin.x + LANE_EXTENT_X && y >= origin.y &&
            y < origin.y + LANE_EXTENT_Y) {
            return lane;
        }
    }
    return std::nullopt;
}

// --- construction and life ------------------------------------------------------------------

TutorialMode::TutorialMode(KelvarnServer& s) : BaseMode(s) {
    if (!s.config.tutorial_runtime) {
        throw std::runtime_error("TutorialMode is isolated; launch it with KelvarnTutorial");
    }
    name = "Tutorial";
    description = "Learn the basics of playing Cinderfall";
    mode_code = "tut";
    score_limit = 0;
    time_limit = 0.0;
    generic_scoring_enabled = false;
    escape_watch_enabled = false;
    smart_spawns = false;
    grief_exempt = true;
}

TutorialMode::~TutorialMode() {
    // The subscribed callback holds `this`, so it must not outlive the object. After deactivate
    // the token is empty and nothing is unsubscribed twice.
    if (mutation_token_ && server.world_manager) {
        server.world_manager->unsubscribe_mutations(*mutation_token_);
    }
}

asio::awaitable<void> TutorialMode::on_mode_start() {
    started = true;
    ended = false;
    winner.reset();
    start_time = wall_clock_seconds();
    elapsed_time = 0.0;
    // Both steps come before the subscription, so nothing that happens during them reaches the
    // callback.
    _capture_authored_targets();
    _load_pristine_map();
    // The token test keeps a second start without a deactivate in between from subscribing twice.
    if (server.world_manager && !mutation_token_) {
        mutation_token_ = server.world_manager->subscribe_mutations(
            [this](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) {
                _on_world_mutation(x, y, z, solid);
            });
    }
    log().info("Tutorial ready: %d lanes, pristine copy %s", LANE_COUNT,
               pristine_ ? "loaded" : "absent");
    co_return;
}

asio::awaitable<void> TutorialMode::on_mode_end(std::optional<int> /*winner*/) {
    co_await deactivate();
}

// Unsubscribing comes first so that no new change is queued after the terrain work has been
// cleared. The sessions and lanes are emptied before the co_await, where other work may run, so a
// tick in that gap finds no session to advance.
asio::awaitable<void> TutorialMode::deactivate() {
    if (mutation_token_ && server.world_manager) {
        server.world_manager->unsubscribe_mutations(*mutation_token_);
    }
    // Reset outside the test, so the token is dropped even when the world manager is already gone.
    mutation_token_.reset();
    sessions_.clear();
    occupants_.fill(std::nullopt);
    _forget_terrain_work();
    co_await BaseMode::deactivate();
    ended = true;
}

// The queue, the touched cells, the overflow flags and the pending lists describe the same
// unfinished work and are emptied together; leaving one filled would carry old changes into the
// next run.
void TutorialMode::_forget_terrain_work() {
    while (mutations_.try_pop()) {
    }
    for (auto& touched : lane_touched_) touched.clear();
    lane_overflowed_.fill(false);
    for (auto& builds : pending_builds_) builds.clear();
    for (auto& removals : pending_removals_) removals.clear();
}

// --- sessions -------------------------------------------------------------------------------

PlayerPtr TutorialMode::_player_of(const TutorialSession& session) const {
    PlayerPtr player = server.players.get(session.player_id);
    // The id alone is not enough: if it now belongs to somebody else, the identity differs and the
    // session counts as having no player.
    if (!player || player->roster_identity != session.player_identity) return nullptr;
    return player;
}

// The shared pointer keeps the session alive for the caller even if it is erased from the map
// meanwhile.
SessionPtr TutorialMode::_session_ptr(const Player& player) const {
    const auto found = sessions_.find(player.roster_identity);
    return found == sessions_.end() ? nullptr : found->second;
}

// The raw pointer is good only as long as the session stays in sessions_; it is null for a player
// without a lane.
const TutorialSession* TutorialMode::session_for(const Player& player) const {
    return _session_ptr(player).get();
}

// Null covers a lane number out of range, an empty lane, and an occupant whose session or player
// can no longer be found.
PlayerPtr TutorialMode::lane_occupant(std::size_t lane) const {
    if (lane >= LANE_COUNT || !occupants_[lane]) return nullptr;
    const auto found = sessions_.find(*occupants_[lane]);
    return found == sessions_.end() ? nullptr : _player_of(*found->second);
}

// Only the first call for a player assigns a lane. Later calls find the session and return the
// same spot, so a respawn keeps both lane and progress.
std::optional<SpawnPosition> TutorialMode::get_spawn_point(Player& player) {
    SessionPtr session = _session_ptr(player);
    if (!session) {
        std::optional<std::size_t> free;
        // Takes the lowest free index: with lanes 0, 1 and 3 occupied, the newcomer gets 2.
        for (std::size_t lane = 0; lane < LANE_COUNT && !free; ++lane) {
            if (!occupants_[lane]) free = lane;
        }
        if (!free) throw std::runtime_error("all twelve tutorial lanes are occupied");
        session = std::make_shared<TutorialSession>();
        session->player_id = player.id;
        session->player_identity = player.roster_identity;
        session->lane_index = *free;
        sessions_[player.roster_identity] = session;
        occupants_[*free] = player.roster_identity;
        // Done only when a lane is handed to a new player, so a respawn does not bring back
        // targets already destroyed.
        _restore_lane_targets(*free);
    }
    const LaneOrigin& origin = LANE_ORIGINS[session->lane_index];
    return SpawnPosition{origin.x + SPAWN_OFFSET_X, origin.y + SPAWN_OFFSET_Y, SPAWN_Z};
}

std::optional<SpawnPosition> TutorialMode::get_spawn_orientation(Player& /*player*/) {
    // Faces towards lower x, the direction in which the stage thresholds in on_tick are passed.
    return SpawnPosition{-1.0, 0.0, 0.0};
}

asio::awaitable<void> TutorialMode::on_player_leave(PlayerPtr player) {
    if (!player) co_return;
    const auto found = sessions_.find(player->roster_identity);
    if (found == sessions_.end()) co_return;
    // Copied before the erase, which invalidates the iterator.
    const std::size_t lane = found->second->lane_index;
    sessions_.erase(found);
    // Frees the lane only if it is still recorded for this player. A repeated call for the same
    // player finds no session and has returned before this point.
    if (occupants_[lane] == player->roster_identity) occupants_[lane].reset();
}

void TutorialMode::reveal_to(Connection& connection) {
    const PlayerPtr player = connection.player;
    if (!player) return;
    const SessionPtr session = _session_ptr(*player);
    if (!session) return;
    audio::play_music_to(connection, TUTORIAL_MUSIC);
    const double now = monotonic_seconds();
    // Until this is set on_tick passes the session over, so no stage can advance earlier.
    // Restarting stage_started here makes the intro time run from the reveal and not from the
    // assignment of the lane.
    session->revealed = true;
    session->connection = &connection;
    session->revealed_at = now;
    session->stage_started = now;
    _send_help(*player, session->stage);
}

// --- the lesson clock -----------------------------------------------------------------------

asio::awaitable<void> TutorialMode::on_tick(std::int64_t /*loop_count*/) {
    if (ended) co_return;
    // Lesson timing uses the monotonic clock, so a change of the system time cannot shorten or
    // stretch a stage. The variable elapsed_time uses the wall clock because start_time was taken
    // from it.
    const double now = monotonic_seconds();
    elapsed_time = wall_clock_seconds() - start_time;
    // Runs before the sessions are visited, so the stage tests below come after the terrain
    // changes have been handled.
    _drain_world_mutations(now);
    // Iterates over a copy because handling a session can disconnect its player, and a leave
    // erases from sessions_.
    std::vector<SessionPtr> snapshot;
    snapshot.reserve(sessions_.size());
    for (const auto& [identity, session] : sessions_) snapshot.push_back(session);
    for (const SessionPtr& session : snapshot) {
        const auto current = sessions_.find(session->player_identity);
        // Skips a session that was removed, or replaced by a new one for the same identity, since
        // the copy was made.
        if (current == sessions_.end() || current->second != session) continue;
        const PlayerPtr player = _player_of(*session);
        if (!session->revealed || !player || !player->spawned) continue;

        if (!session->music_replayed && now - session->revealed_at >= MUSIC_REPLAY_SECONDS) {
            session->music_replayed = true;
            if (player->connection != nullptr) {
                audio::play_music_to(*player->connection, TUTORIAL_MUSIC);
            }
        }
        const double local_x = player->x - LANE_ORIGINS[session->lane_index].x;
        // Keeps the furthest point reached, so walking back does not undo progress. A lowest local
        // x of 40 stays 40 when the player returns to 55.
        session->minimum_local_x = std::min(session->minimum_local_x, local_x);
        // These flags are not cleared between stages, so a jump made during the basic controls
        // already counts for the jump stage.
        if (player->input.jump || player->last_trigger_jump) session->saw_jump = true;
        if (player->input.crouch) session->saw_crouch = true;

        const double least = session->minimum_local_x;
        // One case runs per tick, so a player who has passed several thresholds at once still goes
        // through the stages one tick at a time and is sent the help for each.
        switch (session->stage) {
            case TutorialStage::INTRO:
                if (now - session->stage_started >= INTRO_SECONDS) {
                    _enter_stage(*session, TutorialStage::BASIC_CONTROLS, now);
                }
                break;
            case TutorialStage::BASIC_CONTROLS:
                if (least <= BASIC_CONTROLS_X) _enter_stage(*session, TutorialStage::JUMP, now);
                break;
            case TutorialStage::JUMP:
                // With a jump seen the first threshold is enough. The second one advances the
                // player regardless, so an input that was not noticed cannot hold up the lesson.
                // The crouch stage works the same way.
                if ((session->saw_jump && least <= JUMP_SEEN_X) || least <= JUMP_PASSED_X) {
                    _enter_stage(*session, TutorialStage::CROUCH, now);
                }
                break;
            case TutorialStage::CROUCH:
                if ((session->saw_crouch && least <= CROUCH_SEEN_X) || least <= CROUCH_PASSED_X) {
                    _enter_stage(*session, TutorialStage::SHOOTING, now);
                }
                break;
            case TutorialStage::SHOOTING:
                if (session->destroyed_targets.size() >= static_cast<std::size_t>(TARGET_COUNT)) {
                    _enter_stage(*session, TutorialStage::CLIMB, now);
                }
                break;
            case TutorialStage::CLIMB:
                if (_on_tower_top(*session, *player)) {
                    session->reached_tower_top = true;
                    _enter_stage(*session, TutorialStage::COMPLETE, now);
                }
                break;
            case TutorialStage::COMPLETE:
                _tick_completion(*session, *player, now);
                break;
        }
        // Tested after the switch, so a session that has just entered the shooting stage is polled
        // in the same tick and one that has just left it is not. A hit found here is seen by the
        // switch on the next tick at the earliest.
        if (session->stage == TutorialStage::SHOOTING) _poll_target_hits(*session, now);
    }
    co_return;
}

bool TutorialMode::_on_tower_top(const TutorialSession& session, const Player& player) const {
    const LaneOrigin& origin = LANE_ORIGINS[session.lane_index];
    const double dx = player.x - origin.x - TOWER_OFFSET_X;
    const double dy = player.y - origin.y - TOWER_OFFSET_Y;
    // Compares squared distances and so needs no square root: offsets of 3 and 4 give 25. Smaller
    // z is higher up, hence the less-or-equal test for the top.
    return dx * dx + dy * dy <= TOWER_RADIUS_SQ && player.z <= TOWER_TOP_Z;
}

void TutorialMode::_enter_stage(TutorialSession& session, TutorialStage stage, double now) {
    // Stages only move forward. A repeated or late request for the current or an earlier stage
    // changes nothing, so the help and the loadout are not sent again.
    if (stage <= session.stage) return;
    session.stage = stage;
    session.stage_started = now;
    // The stage is already recorded at this point, so a missing player loses only the messages and
    // the loadout.
    const PlayerPtr player = _player_of(session);
    if (!player) return;
    if (stage == TutorialStage::SHOOTING) _grant_loadout(session, SHOOTING_LOADOUT);
    if (stage == TutorialStage::CLIMB) _grant_loadout(session, CLIMB_LOADOUT);
    _send_help(*player, stage);
    // The targets may all be gone when the stage begins. The session then goes straight on to
    // climbing instead of waiting for a hit that cannot come.
    if (stage == TutorialStage::SHOOTING &&
        session.destroyed_targets.size() >= static_cast<std::size_t>(TARGET_COUNT)) {
        _enter_stage(session, TutorialStage::CLIMB, now);
        return;
    }
    if (stage == TutorialStage::COMPLETE) {
        session.completion_deadline = now + COMPLETION_SECONDS;
        // Emptied so that the first _tick_completion sends a value whatever was shown before.
        session.last_countdown_value.reset();
        audio::play_sound_to(*player, audio::SND_TUTORIAL_COMPLETE);
        _send_countdown(*player, COMPLETION_SECONDS);
    }
}

void TutorialMode::_grant_loadout(TutorialSession& session, const std::vector<int>& loadout) {
    const PlayerPtr player = _player_of(session);
    // The empty test also protects the call to back() below.
    if (!player || loadout.empty()) return;
    player->apply_class_selection(ClassSelection(retail::CLASS_SOLDIER, loadout));
    player->set_tool(loadout.back(), true);
    packets::SetClassLoadout packet;
    packet.player_id = player->id;
    packet.class_id = retail::CLASS_SOLDIER;
    packet.instant = 1;
    packet.loadout = loadout;
    const auto bytes = packet.generate();
    player->send(bytes, true);
    server.broadcast(bytes, player.get(), true);
}

void TutorialMode::_send_help(Player& player, TutorialStage stage) {
    packets::HelpMessage packet;
    packet.delay = static_cast<float>(HELP_TRANSITION_DELAY);
    for (const auto id : help_for(stage)) packet.message_ids.emplace_back(id);
    player.send(packet.generate(), true);
}

void TutorialMode::_send_target_remaining(Player& player, int remaining) {
    player.send(announcements::build_localised_overlay("TUTORIAL_DESTROY_TARGET",
                                                       {std::to_string(remaining)}, false, true),
                true);
}

void TutorialMode::_send_countdown(Player& player, double seconds) {
    packets::DisplayCountdown packet;
    // Clamped so that a negative time is never sent.
    packet.timer = static_cast<float>(std::max(0.0, seconds));
    player.send(packet.generate(), true);
}

void TutorialMode::_tick_completion(TutorialSession& session, Player& player, double now) {
    if (!session.completion_deadline) return;
    const double remaining = std::max(0.0, *session.completion_deadline - now);
    // Rounded up so that zero appears only when the deadline is reached: 4.2 seconds left counts
    // as 5. The packet carries the exact remainder; the rounded value only decides when to send,
    // about once a second.
    const int shown = static_cast<int>(std::ceil(remaining));
    // An empty optional is unequal to any number, so the first call sends.
    if (session.last_countdown_value != shown) {
        session.last_countdown_value = shown;
        _send_countdown(player, remaining);
    }
    // The flag keeps the disconnect to one call, even if the player is still present on later
    // ticks.
    if (remaining <= 0.0 && !session.disconnect_sent) {
        session.disconnect_sent = true;
        player.disconnect(DISCONNECT_MATCH_ENDED);
    }
}

// --- hooks the server asks ------------------------------------------------------------------

bool TutorialMode::prepare_player_spawn(Player& player) {
    const SessionPtr session = _session_ptr(player);
    // True for the climbing stage and the one after it, so a respawn there puts the spade in hand,
    // as the climb loadout did.
    const bool climbing = session && session->stage >= TutorialStage::CLIMB;
    player.set_tool(climbing ? retail::SPADE_TOOL : retail::PISTOL_TOOL, true);
    return true;
}

std::optional<bool> TutorialMode::can_player_respawn(Player& /*player*/) {
    return !ended;
}

std::optional<double> TutorialMode::respawn_time_for(Player& /*player*/) {
    return 0.0;
}

std::optional<int> TutorialMode::prepare_join_team(int /*requested_team*/) {
    // The requested team is ignored; configure_state_data locks the other one to match.
    return retail::TEAM1;
}

std::optional<ClassSelection> TutorialMode::prepare_join_selection(
    int /*team*/, const ClassSelection& /*selection*/) {
    // Joins with an empty loadout, because the tools are granted later as the shooting and
    // climbing stages begin.
    return ClassSelection(retail::CLASS_SOLDIER, {});
}

std::optional<bool> TutorialMode::allows_class_selection(Player& /*player*/,
                                                         const ClassSelection& /*selection*/) {
    return false;
}

std::optional<bool> TutorialMode::allows_equipped_tool(const Player& player, int tool) const {
    const SessionPtr session = _session_ptr(player);
    // No tool is allowed before the shooting stage, nor for a player without a session. From
    // climbing on, the three tools of the climb loadout are allowed.
    if (!session || session->stage < TutorialStage::SHOOTING) return false;
    if (session->stage == TutorialStage::SHOOTING) return tool == retail::PISTOL_TOOL;
    return tool == retail::PISTOL_TOOL || tool == retail::BLOCK_TOOL || tool == retail::SPADE_TOOL;
}

std::optional<bool> TutorialMode::allows_team_change(Player& /*player*/, int /*new_team*/) {
    return false;
}

std::optional<double> TutorialMode::modify_incoming_damage(Player& /*victim*/, double /*amount*/,
                                                           Player* /*source*/, int /*kill_type*/) {
    // All damage is reduced to nothing, whatever its source or kind.
    return 0.0;
}

void TutorialMode::configure_state_data(packets::StateData& packet) {
    packet.team1_classes = {retail::CLASS_SOLDIER};
    packet.team2_classes = {};
    packet.team1_locked = false;
    packet.team2_locked = true;
    packet.team1_locked_class = true;
    packet.team2_locked_class = true;
    packet.lock_team_swap = true;
    packet.lock_spectator_swap = true;
    packet.team1_show_score = packet.team2_show_score = false;
    packet.team1_show_max_score = packet.team2_show_max_score = false;
    packet.team1_infinite_blocks = packet.team2_infinite_blocks = false;
    packet.score_limit = 0;
}

void TutorialMode::configure_initial_info(packets::InitialInfo& packet) {
    // Cleared first so that the list holds just the tools disabled here. The three left out are
    // those the lesson loadouts use, so a tool added to a loadout must also be added to this test
    // and to allows_equipped_tool.
    packet.disabled_tools.clear();
    for (int tool = 0; tool < retail::NOOF_SELECTABLE_TOOLS; ++tool) {
        if (tool != retail::PISTOL_TOOL && tool != retail::BLOCK_TOOL &&
            tool != retail::SPADE_TOOL) {
            packet.disabled_tools.push_back(tool);
        }
    }
    packet.disabled_classes.clear();
    for (int cls = 0; cls < retail::CLASS_NOOF; ++cls) {
        if (cls != retail::CLASS_SOLDIER) packet.disabled_classes.push_back(cls);
    }
    packet.enable_colour_picker = 0;
    packet.enable_colour_palette = 1;
    packet.enable_player_score = 0;
    packet.friendly_fire = 0;
}

}  // namespace kelvarn::tutorial
