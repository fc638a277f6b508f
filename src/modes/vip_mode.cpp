/*
 * Runs a match as a series of rounds in which each team protects one VIP. on_tick moves the phase
 * from WAITING to SELECTING, ACTIVE, INTERMISSION, RESETTING and back to WAITING. The per-team
 * maps vips, vip_alive and respawn_enabled are shared by the hooks, which use them to judge
 * deaths, respawns, team changes and scores. Deaths and departures reach _kill_vip or
 * _check_team_elimination, and these end the round through _finish_round. With sudden death on,
 * losing the VIP stops that team's respawns and starts timed damage; with it off, the round ends
 * at once.
 */
#include "modes/vip_mode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "modes/mode_settings.h"
#include "server/base/clock.h"
#include "server/base/config_switch.h"
#include "server/base/logging.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "shared/packets/change_player_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

constexpr std::string_view MODE_CODE = "vip";
// Loops over the teams follow this order, so TEAM1 is handled first wherever one team's outcome
// can end the round before the other is looked at.
constexpr std::array<int, 2> TEAMS{retail::TEAM1, retail::TEAM2};
constexpr std::array<int, 4> ORDINARY_GANGSTERS{retail::CLASS_GANGSTER_1, retail::CLASS_GANGSTER_2,
                                                retail::CLASS_GANGSTER_3, retail::CLASS_GANGSTER_4};
// Kill type for the deaths this mode causes itself when it changes a player's class.
// on_player_death compares against it to tell a promotion from a real death.
constexpr int KILL_CLASS_CHANGE = 10;
// Upper bound for the hp written into a SetHP packet. _promote_vip caps a VIP's health at the same
// figure, so the client sees the true number.
constexpr int MAX_WIRE_HP = 255;

Logger log() {
    return get_logger("server.modes.vip_mode");
}

bool is_ordinary_gangster(int class_id) {
    return std::find(ORDINARY_GANGSTERS.begin(), ORDINARY_GANGSTERS.end(), class_id) !=
           ORDINARY_GANGSTERS.end();
}

// Any team other than TEAM1 gets the second boss class, so callers must pass a playable team.
int boss_class(int team) {
    return team == retail::TEAM1 ? retail::CLASS_GANGSTER_VIP_1 : retail::CLASS_GANGSTER_VIP_2;
}

bool live_and_spawned(const Player& player) {
    return player.alive && player.spawned;
}

double squared_distance(const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Compares squares to avoid a square root, and the edge counts as inside: offsets of 3, 4 and 0
// give 25, which is within a radius of 5.
bool within(const Player& a, const Player& b, double radius) {
    return squared_distance(a.position(), b.position()) <= radius * radius;
}

// The configured value of a game rule, or none when the catalogue cannot give one.
std::optional<ConfigValue> rule(const ServerConfig& config, std::string_view key) {
    return mode_settings::rule_value(config, key);
}

}  // namespace

std::string vip_phase_name(VIPPhase phase) {
    switch (phase) {
        case VIPPhase::WAITING:
            return "waiting";
        case VIPPhase::RESETTING:
            return "resetting";
        case VIPPhase::SELECTING:
            return "selecting";
        case VIPPhase::ACTIVE:
            return "active";
        case VIPPhase::INTERMISSION:
            return "intermission";
    }
    // Reached only if phase holds a value outside the enumerators; it then reads as waiting.
    return "waiting";
}

VIPMode::VIPMode(KelvarnServer& server_) : BaseMode(server_), _random(std::random_device{}()) {
    name = "VIP";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    using namespace mode_settings;

    // The mode's own table wins, then the game rule, then the retail constant. The limit counts
    // rounds played, not rounds won, and is at least 1, so a configured 0 still gives one round.
    auto rounds = strict_integer(config, MODE_CODE, "score_limit");
    if (!rounds) {
        if (auto value = rule(config, "RULE_VIP_NOOF_ROUNDS")) rounds = setting_integer(*value);
    }
    score_limit =
        std::max<std::int64_t>(1, rounds.value_or(retail::VIP_NOOF_ROUNDS_BEFORE_NEXT_MAP()));
    // The result is not kept here; time_limit takes its value from configured_time_limit on the
    // next statement.
    strict_real(config, MODE_CODE, "time_limit");
    time_limit = config.configured_time_limit(MODE_CODE, DEFAULT_TIME_LIMIT);
    selection_delay = std::max(
        0.0,
        strict_real(config, MODE_CODE, "selection_delay").value_or(retail::VIP_SELECTION_DELAY()));
    round_intermission = std::max(
        0.0,
        strict_real(config, MODE_CODE, "round_intermission").value_or(DEFAULT_ROUND_INTERMISSION));
    // Must stay at least 1: _drain_round_reset spends this as its budget per tick, and with 0 the
    // queue would never empty and the mode would stay in RESETTING.
    round_respawns_per_tick =
        std::max<std::int64_t>(1, strict_integer(config, MODE_CODE, "round_respawns_per_tick")
                                      .value_or(DEFAULT_RESPAWNS_PER_TICK));
    // The floor of 1 means a round never starts with an empty team, whatever the table says.
    minimum_team_size =
        std::max<std::int64_t>(1, strict_integer(config, MODE_CODE, "minimum_team_size")
                                      .value_or(retail::VIP_MINIMUM_TEAM_SIZE_TO_START()));

    // Same order of sources as the round count: mode table, then game rule, then a default, here
    // enabled.
    auto sudden = strict_flag(config, MODE_CODE, "sudden_death");
    if (!sudden) {
        if (auto value = rule(config, "RULE_ENABLE_SUDDEN_DEATH")) sudden = setting_bool(*value);
    }
    sudden_death_enabled = sudden.value_or(true);

    auto multiplier = strict_real(config, MODE_CODE, "vip_health_multiplier");
    if (!multiplier) {
        if (auto value = rule(config, "RULE_VIP_HEALTH")) multiplier = setting_real(*value);
    }
    vip_health_multiplier = multiplier.value_or(1.0);

    // A policy it does not know is named and replaced, not fatal: either policy is a sound game.
    if (const ConfigValue* policy = table_value(config, MODE_CODE, "leave_policy")) {
        const std::string* written = policy->as_string();
        // Case and surrounding blanks are ignored, so " Death " is read as "death". A value that
        // is not a string becomes an empty word and takes the warning branch, leaving leave_policy
        // at its initial value.
        const std::string word = written ? text::to_lower(text::strip(*written)) : std::string();
        if (word == "reassign" || word == "death") {
            leave_policy = word;
        } else {
            warn_once(config, "server.modes.vip_mode",
                      "Unknown [modes.vip] leave_policy " + shown_config_value(*policy) +
                          "; using 'reassign'");
        }
    }
    // Creates both keys in every map up front. The const methods _live_vip and bot_retire_safe
    // read them with at(), which throws when a key is absent.
    for (const int team : TEAMS) {
        vips[team] = nullptr;
        vip_alive[team] = false;
        respawn_enabled[team] = true;
    }
}

// Gives an empty string for a team the server does not have, so announcements can use the result
// without a check.
std::string VIPMode::team_name(int team) const {
    const auto it = server.teams.find(team);
    return it == server.teams.end() ? std::string() : it->second.name;
}

// --- candidates, selections, markers -----------------------------------------------------------

std::vector<PlayerPtr> VIPMode::_team_candidates(int team, const Player* exclude) const {
    // Works on a snapshot and does not ask whether a player is alive: a dead but connected player
    // can be counted and chosen, since _promote_vip respawns the choice anyway. exclude leaves out
    // a player who is on the way out but may still be listed.
    std::vector<PlayerPtr> out;
    for (const auto& player : server.players.snapshot()) {
        if (player.get() == exclude || player->team != team) continue;
        if (player->connection == nullptr || !player->connection->in_game) continue;
        out.push_back(player);
    }
    return out;
}

bool VIPMode::_teams_ready(const Player* exclude) const {
    for (const int team : TEAMS)
        if (static_cast<std::int64_t>(_team_candidates(team, exclude).size()) < minimum_team_size)
            return false;
    return true;
}

// Keeps the player's gangster class if it is one of the four ordinary ones and otherwise draws one
// at random. This is how the previous round's VIP loses the boss class. The loadout, prefabs and
// tools are passed through normalize_server_selection with the class.
ClassSelection VIPMode::_ordinary_selection(Player& player) {
    int class_id = player.class_id;
    if (!is_ordinary_gangster(class_id)) {
        std::uniform_int_distribution<std::size_t> pick(0, ORDINARY_GANGSTERS.size() - 1);
        class_id = ORDINARY_GANGSTERS[pick(_random)];
    }
    return normalize_server_selection(server.config, class_id, player.loadout, player.prefabs,
                                      player.ugc_tools);
}

// With a connection the marker goes to that client alone, as reveal_to needs for a newcomer; with
// nullptr it is broadcast to the server.
void VIPMode::_set_vip_marker(const Player& player, bool visible, Connection* connection) {
    packets::ChangePlayer packet;
    packet.player_id = player.id;
    packet.type = packets::CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY;
    packet.high_minimap_visibility = visible ? 1 : 0;
    const auto bytes = packet.generate();
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes);
    }
}

// Reads vips, so it has to run before those entries are cleared or the old VIPs would keep their
// markers on the clients. The set ensures one packet per player even if both entries name the same
// one.
void VIPMode::_hide_vip_markers() {
    std::set<const Player*> hidden;
    for (const int team : TEAMS) {
        const PlayerPtr& vip = vips[team];
        if (!vip || !_is_connected(vip.get()) || !hidden.insert(vip.get()).second) continue;
        _set_vip_marker(*vip, false);
    }
}

// --- start and retirement ---------------------------------------------------------------------

asio::awaitable<void> VIPMode::on_mode_start() {
    // Leftovers of an earlier run go first. A stale resume time or queue entry would otherwise act
    // on the new match, and the old markers can only be hidden while vips still names their
    // owners.
    _round_resume_at.reset();
    _round_reset_queue.clear();
    _promotion_deaths.clear();
    _hide_vip_markers();
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    rounds_played = 0;
    for (const auto& player : server.players.snapshot()) {
        if (!weapons::is_playable_team(player->team) || player->connection == nullptr) continue;
        // Only stages the class; no one is killed or respawned here, which is why _begin_round is
        // then called without a player reset.
        player->stage_class_selection(_ordinary_selection(*player));
    }
    co_await _begin_round(false);
    log().info("VIP mode started (rounds=%d selection=%.1fs intermission=%.1fs)", score_limit,
               selection_delay, round_intermission);
}

asio::awaitable<void> VIPMode::deactivate() {
    _round_resume_at.reset();
    _round_reset_queue.clear();
    _promotion_deaths.clear();
    _clear_sudden_death();
    _hide_vip_markers();
    co_await BaseMode::deactivate();
}

// Puts the per-round state back to its start. With reset_players the connected players are queued
// and the phase becomes RESETTING, so selection waits until _drain_round_reset has worked through
// them. Without it, or with nobody to queue, the mode goes straight to WAITING and tries to arm
// the selection.
asio::awaitable<void> VIPMode::_begin_round(bool reset_players) {
    _hide_vip_markers();
    for (const int team : TEAMS) {
        vips[team] = nullptr;
        vip_alive[team] = false;
        respawn_enabled[team] = true;
    }
    selection_deadline.reset();
    _last_man_announced.clear();
    // Zero makes the next audit due on the first tick that reaches the check.
    _next_roster_audit = 0.0;
    // Both score timers stay at NEVER until _select_vips sets them from the moment the VIPs are
    // chosen.
    _next_vip_survival_score = NEVER;
    _next_escort_score = NEVER;
    _round_reset_queue.clear();
    _promotion_deaths.clear();
    _clear_sudden_death();
    if (reset_players) {
        for (const auto& player : server.players.snapshot())
            if (weapons::is_playable_team(player->team) && player->connection != nullptr)
                _round_reset_queue.push_back(player);
        if (!_round_reset_queue.empty()) {
            phase = VIPPhase::RESETTING;
            co_return;
        }
    }
    phase = VIPPhase::WAITING;
    _arm_selection_if_ready(monotonic_seconds());
}

// Handles at most round_respawns_per_tick queue entries per call, spreading the respawn cost over
// ticks: 30 queued players at 4 per tick take 8 calls. The call that empties the queue also moves
// on to WAITING, so no extra tick is lost.
asio::awaitable<void> VIPMode::_drain_round_reset(double now) {
    std::int64_t budget = round_respawns_per_tick;
    while (budget > 0 && !_round_reset_queue.empty()) {
        // Spent before the checks below, so an entry skipped because its player left or changed to
        // a non-playable team also uses up budget.
        --budget;
        const PlayerPtr player = _round_reset_queue.front();
        _round_reset_queue.erase(_round_reset_queue.begin());
        if (!player || !_is_connected(player.get()) || !weapons::is_playable_team(player->team) ||
            player->connection == nullptr) {
            continue;
        }
        // The catch sits inside the loop so that one player's failed respawn is logged and the
        // rest of the queue is still served.
        try {
            if (player->alive) player->die(nullptr, KILL_CLASS_CHANGE);
            player->stage_class_selection(_ordinary_selection(*player));
            server.respawn_player(player);
        } catch (const std::exception& error) {
            log().exception(error, "VIP sub-round respawn failed for player %s", player->id);
        }
    }
    if (!_round_reset_queue.empty()) co_return;
    phase = VIPPhase::WAITING;
    _arm_selection_if_ready(now);
}

// Starts the selection countdown when both teams are large enough and cancels it when one no
// longer is. It may be called as often as wanted: from any phase but WAITING and SELECTING it
// returns without effect.
void VIPMode::_arm_selection_if_ready(double now, const Player* exclude) {
    if (!match_running()) return;
    if (phase != VIPPhase::WAITING && phase != VIPPhase::SELECTING) return;
    if (!_teams_ready(exclude)) {
        phase = VIPPhase::WAITING;
        selection_deadline.reset();
        return;
    }
    // A countdown already running keeps its deadline. Without this return every roster audit would
    // push the deadline back and repeat the announcement.
    if (phase == VIPPhase::SELECTING) return;
    phase = VIPPhase::SELECTING;
    selection_deadline = now + std::max(0.0, selection_delay);
    announce_localised("VIP_AWAITING_CHOICE", {}, false, true);
}

// Draws a VIP for both teams before changing any state, so a team that has shrunk during the
// countdown sends the mode back to WAITING with no one half promoted.
asio::awaitable<void> VIPMode::_select_vips(double now) {
    std::map<int, PlayerPtr> chosen;
    for (const int team : TEAMS) {
        const auto candidates = _team_candidates(team);
        // Must come before the draw: for an empty list size() - 1 wraps to a huge number and the
        // pick would index outside the vector.
        if (candidates.empty() ||
            static_cast<std::int64_t>(candidates.size()) < minimum_team_size) {
            phase = VIPPhase::WAITING;
            selection_deadline.reset();
            co_return;
        }
        std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
        chosen[team] = candidates[pick(_random)];
    }
    for (const int team : TEAMS) {
        vips[team] = chosen[team];
        // Stays false while the promotions run, because _promote_vip kills a living player first
        // and that death must not count as the loss of a VIP. Both flags are raised only after
        // both promotions.
        vip_alive[team] = false;
        respawn_enabled[team] = true;
    }
    selection_deadline.reset();
    _next_vip_survival_score = now + retail::VIP_SCORE_LIVEVIP_INTERVAL();
    _next_escort_score = now + retail::VIP_SCORE_ESCORT_INTERVAL();
    for (const int team : TEAMS) _promote_vip(team, chosen[team]);
    for (const int team : TEAMS) vip_alive[team] = true;
    phase = VIPPhase::ACTIVE;
    announce_localised("VIP_START", {}, false, true);
}

// Turns a player into the boss class by killing, restaging and respawning them, then sets the
// health, tells the client and shows the marker. Callers set vips[team] beforehand and keep
// vip_alive[team] false until it returns. It can throw, which _reassign_vip relies on catching.
void VIPMode::_promote_vip(int team, const PlayerPtr& vip) {
    if (vip->alive) {
        // Recorded before die() so that on_player_death can recognise this death and drop it,
        // rather than running elimination checks on it.
        _promotion_deaths.insert(vip->id);
        vip->die(nullptr, KILL_CLASS_CHANGE);
    }
    vip->stage_class_selection(normalize_server_selection(server.config, boss_class(team)));
    server.respawn_player(vip);
    // Rounded, then held between 1 and 255. If MAX_HEALTH() were 100, a multiplier of 1.5 would
    // give 150, 3.0 would be cut from 300 to 255, and 0 would be raised to 1. A result that is not
    // finite also becomes 1, as converting it to int would be undefined.
    const double scaled = std::nearbyint(weapons::MAX_HEALTH() * vip_health_multiplier);
    const int health =
        static_cast<int>(std::max(1.0, std::min(255.0, std::isfinite(scaled) ? scaled : 1.0)));
    // Written after the respawn, so that the scaled figures are the ones that remain.
    vip->health = health;
    vip->max_health = health;
    if (vip->connection != nullptr) {
        packets::SetHP packet;
        packet.hp = std::clamp(health, 0, MAX_WIRE_HP);
        packet.damage_type = packets::HP_PLAIN;
        const Vec3 at = vip->position();
        packet.source_x = static_cast<float>(at[0]);
        packet.source_y = static_cast<float>(at[1]);
        packet.source_z = static_cast<float>(at[2]);
        vip->connection->send(packet.generate(), true);
    }
    _set_vip_marker(*vip, true);
    announce_localised_to_team(team, "VIP_NAME_IS_VIP", {vip->name}, vip.get());
}

// --- deaths, departures, elimination ----------------------------------------------------------

asio::awaitable<void> VIPMode::_kill_vip(int team, PlayerPtr vip, PlayerPtr killer) {
    // Lowered first, so that any hook running during the steps below no longer sees a living VIP
    // and cannot handle the same death twice.
    vip_alive[team] = false;
    respawn_enabled[team] = !sudden_death_enabled;
    // Taken out before the map entry is cleared, because _pay_vip_kill still needs the list for
    // its assist awards. A moved-from map has no specified content, hence the explicit clear.
    const auto attackers = std::move(_vip_attackers[team]);
    _vip_attackers[team].clear();
    if (sudden_death_enabled) {
        // First of two timers. When it expires, _advance_sudden_death announces sudden death and
        // sets the second, which governs the damage.
        _sudden_death_activate_at[team] =
            monotonic_seconds() + retail::VIP_SUDDEN_DEATH_DELAY_AFTER_VIP_KILL();
        _sudden_death_damage_at.erase(team);
    }
    if (_is_connected(vip.get())) _set_vip_marker(*vip, false);
    announce_localised_to_team(team, "VIP_KILLED_VIP_YOURTEAM");
    announce_localised_to_team(weapons::get_enemy_team(team), "VIP_KILLED_VIP_OPPOSITION");
    audio::play_team_relative(server, weapons::get_enemy_team(team), audio::SND_VIP_KILLED_THEIRS,
                              audio::SND_VIP_YOURS_IS_DEAD);
    // Paid before the round can finish below, since _finish_round clears the sudden death state
    // and may end the whole match.
    if (killer && killer != vip) _pay_vip_kill(team, vip, killer, attackers);
    if (!sudden_death_enabled) co_await _finish_round(weapons::get_enemy_team(team));
}

// Falls through to a VIP death without a killer when the policy is "death", or when "reassign"
// finds no successor or the hand-over fails.
asio::awaitable<void> VIPMode::_resolve_vip_departure(int team, PlayerPtr vip) {
    if (leave_policy == "reassign" && _reassign_vip(team, vip)) co_return;
    co_await _kill_vip(team, vip, nullptr);
}

// Hands the role to a teammate, preferring one who is alive and spawned and falling back on any
// candidate. Returns false with the departed player back in vips if there is no one or the
// promotion throws; the caller then treats the departure as a death.
bool VIPMode::_reassign_vip(int team, const PlayerPtr& departed) {
    const auto candidates = _team_candidates(team, departed.get());
    if (candidates.empty()) return false;
    std::vector<PlayerPtr> living;
    for (const auto& candidate : candidates)
        if (live_and_spawned(*candidate)) living.push_back(candidate);
    const auto& pool = living.empty() ? candidates : living;
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    const PlayerPtr successor = pool[pick(_random)];
    // Lowered while the successor is promoted. The phase is still ACTIVE here, so with the flag up
    // the successor's class-change death would look like a VIP kill. The attackers are dropped
    // because their hits were on the previous VIP.
    vip_alive[team] = false;
    _vip_attackers[team].clear();
    vips[team] = successor;
    try {
        _promote_vip(team, successor);
    } catch (const std::exception& error) {
        log().exception(error, "VIP hand-over failed for team %s (player %s)", team_name(team),
                        successor->id);
        vips[team] = departed;
        return false;
    }
    vip_alive[team] = true;
    log().info("VIP of team %s left; %s is the new VIP", team_name(team), successor->name);
    return true;
}

// Catches a living VIP who is no longer connected, in game or on the team, in case no hook dealt
// with it.
asio::awaitable<void> VIPMode::_audit_vips() {
    for (const int team : TEAMS) {
        // Checked again for each team, since resolving the first team's departure may have ended
        // the round.
        if (phase != VIPPhase::ACTIVE || !match_running()) co_return;
        const PlayerPtr vip = vips[team];
        if (!vip || !vip_alive[team]) continue;
        const bool present = _is_connected(vip.get()) && vip->team == team &&
                             vip->connection != nullptr && vip->connection->in_game;
        if (!present) co_await _resolve_vip_departure(team, vip);
    }
    co_await _check_team_elimination();
}

// Decides the round once a team can no longer respawn. Such a team with nobody alive is
// eliminated; with exactly one left it gets the last-man message. A team that can still respawn is
// never eliminated, even with all its players dead. exclude ignores a leaver who may still be in
// the player list.
asio::awaitable<void> VIPMode::_check_team_elimination(const Player* exclude) {
    if (phase != VIPPhase::ACTIVE || !match_running()) co_return;
    std::map<int, int> living;
    std::map<int, bool> eliminated;
    for (const int team : TEAMS) {
        living[team] = 0;
        for (const auto& player : server.players.snapshot())
            if (player.get() != exclude && player->team == team && live_and_spawned(*player))
                ++living[team];
        eliminated[team] = !respawn_enabled[team] && living[team] == 0;
    }
    for (const int team : TEAMS) {
        if (respawn_enabled[team] || eliminated[team] || living[team] != 1) continue;
        // insert reports whether the team was new to the set, which limits the message to once per
        // team and round although this check runs after many deaths and on audits.
        if (!_last_man_announced.insert(team).second) continue;
        announce_localised("VIP_LAST_MAN_STANDING", {team_name(team)}, true);
    }
    // One wiped team gives the round to its enemy. If both are gone, an empty round_winner makes
    // it a draw.
    const bool first = eliminated[retail::TEAM1];
    const bool second = eliminated[retail::TEAM2];
    if (first != second) {
        const int wiped = first ? retail::TEAM1 : retail::TEAM2;
        announce_localised("VIP_TEAM_WIPED_OUT", {team_name(wiped)}, true);
        co_await _finish_round(weapons::get_enemy_team(wiped));
    } else if (first && second) {
        std::optional<int> round_winner;
        if (vip_alive[retail::TEAM1] != vip_alive[retail::TEAM2])
            round_winner = vip_alive[retail::TEAM1] ? retail::TEAM1 : retail::TEAM2;
        co_await _finish_round(round_winner);
    }
}

asio::awaitable<void> VIPMode::_finish_round(std::optional<int> round_winner) {
    // Together with the phase change on the next line this makes the call count once per round,
    // even when a death and a later elimination check both ask for it.
    if (phase == VIPPhase::INTERMISSION || !match_running()) co_return;
    phase = VIPPhase::INTERMISSION;
    _clear_sudden_death();
    _hide_vip_markers();
    _last_man_announced.clear();
    // Drawn rounds count as well, so with a score_limit of 5 the match ends after five rounds
    // however many points were given.
    ++rounds_played;
    const bool last = rounds_played >= score_limit;
    if (round_winner) {
        if (Team* side = server.team(*round_winner)) {
            side->add_score(1);
            scoreboard::send_team_score(server, *side);
        }
    }
    // The team point is added before this, so the last round is part of the final score. No resume
    // time is set on this path, so on_tick does not start another round.
    if (last) {
        co_await _end_by_time();
        co_return;
    }
    if (round_winner) {
        announce_localised("TEAM_DEFEAT", {team_name(*round_winner)}, true);
    } else {
        announce_localised("GAME_DRAWN");
    }
    _round_resume_at = monotonic_seconds() + std::max(0.0, round_intermission);
}

// Explains to a dead player why they cannot respawn: their team has lost its VIP and its respawns.
// player may be null, in which case the connection's own player is used. A failed send is only
// logged, so it cannot disturb the join or team change that led here.
void VIPMode::_tell_locked_out(Connection& connection, Player* player) {
    if (player == nullptr) player = connection.player.get();
    if (player == nullptr || !match_running() || phase != VIPPhase::ACTIVE) return;
    if (!weapons::is_playable_team(player->team) || player->alive) return;
    if (vip_alive[player->team] || respawn_enabled[player->team]) return;
    try {
        send_localised_message_to(connection, "VIP_ALREADY_DEAD");
    } catch (const std::exception&) {
        log().debug("VIP_ALREADY_DEAD skipped");
    }
}

// --- hooks ------------------------------------------------------------------------------------

asio::awaitable<void> VIPMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    if (!match_running()) co_return;
    const double now = monotonic_seconds();
    if (phase == VIPPhase::INTERMISSION) {
        if (!_round_resume_at || now < *_round_resume_at) co_return;
        // Cleared before the restart, so a failed attempt is not repeated by this branch on the
        // following ticks.
        _round_resume_at.reset();
        std::exception_ptr failure;
        try {
            co_await _begin_round(true);
        } catch (...) {
            // The exception is carried out of the handler because C++ does not allow co_await
            // inside a catch block, and the recovery is a coroutine.
            failure = std::current_exception();
        }
        if (failure) {
            log().exception(failure, "VIP sub-round restart failed");
            co_await _recover_failed_round_restart(std::nullopt);
        }
        co_return;
    }
    if (phase == VIPPhase::RESETTING) {
        co_await _drain_round_reset(now);
        co_return;
    }
    // One flag serves both uses below, the arming check and the VIP audit, so they share a single
    // interval.
    const bool audit_due = now >= _next_roster_audit;
    if (audit_due) _next_roster_audit = now + ROSTER_AUDIT_INTERVAL;
    if ((phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING) && audit_due)
        _arm_selection_if_ready(now);
    if (phase == VIPPhase::SELECTING && selection_deadline && now >= *selection_deadline) {
        co_await _select_vips(now);
        co_return;
    }
    if (phase != VIPPhase::ACTIVE) co_return;
    _award_periodic_scores(now);
    co_await _advance_sudden_death(now);
    // Sudden death damage can finish the round, after which an audit would act on a round already
    // decided.
    if (!match_running() || phase != VIPPhase::ACTIVE) co_return;
    if (audit_due) co_await _audit_vips();
}

asio::awaitable<void> VIPMode::on_player_join(PlayerPtr player) {
    co_await BaseMode::on_player_join(player);
    if (!match_running() || !player) co_return;
    // A player arriving during the reset joins the end of the queue unless already in it, so they
    // are respawned with the others and not twice.
    if (phase == VIPPhase::RESETTING) {
        if (weapons::is_playable_team(player->team) && player->connection != nullptr &&
            std::find(_round_reset_queue.begin(), _round_reset_queue.end(), player) ==
                _round_reset_queue.end()) {
            _round_reset_queue.push_back(player);
        }
        co_return;
    }
    if (phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING)
        _arm_selection_if_ready(monotonic_seconds());
}

asio::awaitable<void> VIPMode::on_player_death(PlayerPtr victim, PlayerPtr killer, int kill_type) {
    co_await BaseMode::on_player_death(victim, killer, kill_type);
    if (!victim) co_return;
    // erase uses up the mark, so one promotion excuses one death. A class-change death without a
    // mark, such as those from _drain_round_reset, goes on to the checks below.
    if (kill_type == KILL_CLASS_CHANGE && _promotion_deaths.erase(victim->id) > 0) co_return;
    if (!match_running()) co_return;
    // Paid before the victim is examined, because _kill_vip may end the round, and the phase test
    // would then deny a VIP the points for killing the other VIP.
    if (phase == VIPPhase::ACTIVE && killer && killer != victim &&
        weapons::is_playable_team(killer->team) && weapons::is_playable_team(victim->team) &&
        killer->team != victim->team && vips[killer->team] == killer && vip_alive[killer->team]) {
        _award_player_score(killer, retail::VIP_SCORE_KILL_AS_VIP(), retail::VIP_KILL_SCORE_REASON);
    }
    if (phase == VIPPhase::ACTIVE && weapons::is_playable_team(victim->team) &&
        vips[victim->team] == victim && vip_alive[victim->team]) {
        co_await _kill_vip(victim->team, victim, killer);
    }
    co_await _check_team_elimination();
}

asio::awaitable<void> VIPMode::on_player_kill(PlayerPtr killer, PlayerPtr victim, int kill_type) {
    co_await BaseMode::on_player_kill(killer, victim, kill_type);
    if (phase != VIPPhase::ACTIVE || !match_running() || !killer || !victim || killer == victim)
        co_return;
    if (!weapons::is_playable_team(killer->team) || !weapons::is_playable_team(victim->team) ||
        killer->team == victim->team) {
        co_return;
    }
    // Compares with vips and not with vip_alive: the entry stays after the VIP's death, so this
    // holds even if on_player_death has already lowered the flag.
    for (const int team : TEAMS)
        if (vips[team] == victim) co_return;  // the VIP kill bonus pays for it
    // The same radius serves both awards, and defence comes first: a victim near both VIPs pays
    // the defend and distract scores and no assault score.
    const double radius = retail::VIP_THREAT_RADIUS();
    if (const PlayerPtr guarded = _live_vip(killer->team);
        guarded && guarded != killer && within(*victim, *guarded, radius)) {
        _award_player_score(killer, retail::VIP_SCORE_DEFEND(), retail::VIP_DEFEND_SCORE_REASON);
        _award_player_score(guarded, retail::VIP_SCORE_DISTRACT(),
                            retail::VIP_DISTRACT_SCORE_REASON);
        co_return;
    }
    if (const PlayerPtr target = _live_vip(victim->team);
        target && within(*victim, *target, radius))
        _award_player_score(killer, retail::CTF_SCORE_ASSAULT(), retail::VIP_ASSAULT_SCORE_REASON);
}

asio::awaitable<void> VIPMode::on_player_leave(PlayerPtr player) {
    co_await BaseMode::on_player_leave(player);
    if (!player) co_return;
    // Dropped even when no match is running, so the queue does not keep a departed player.
    std::erase(_round_reset_queue, player);
    if (!match_running()) co_return;
    if (phase == VIPPhase::ACTIVE && weapons::is_playable_team(player->team) &&
        vips[player->team] == player && vip_alive[player->team]) {
        // Comes before the elimination check, because it may replace the VIP or shut off the
        // team's respawns, and both change what that check finds.
        co_await _resolve_vip_departure(player->team, player);
    }
    co_await _check_team_elimination(player.get());
    if (phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING)
        _arm_selection_if_ready(monotonic_seconds(), player.get());
}

asio::awaitable<void> VIPMode::on_player_team_change(PlayerPtr player, int old_team, int new_team) {
    co_await BaseMode::on_player_team_change(player, old_team, new_team);
    if (!match_running() || !player) co_return;
    if (weapons::is_playable_team(old_team)) co_await _check_team_elimination();
    if (phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING)
        _arm_selection_if_ready(monotonic_seconds());
    // A player who moves to a team already locked out is told so at once.
    if (old_team != new_team && player->connection != nullptr && player->connection->in_game)
        _tell_locked_out(*player->connection, player.get());
}

// Gives newcomers an ordinary gangster class, so no one can join as a boss. A requested ordinary
// class is kept; non-playable teams pass through unchanged.
std::optional<ClassSelection> VIPMode::prepare_join_selection(int team,
                                                              const ClassSelection& selection) {
    if (!weapons::is_playable_team(team)) return selection;
    int class_id = selection.class_id();
    if (!is_ordinary_gangster(class_id)) {
        std::uniform_int_distribution<std::size_t> pick(0, ORDINARY_GANGSTERS.size() - 1);
        class_id = ORDINARY_GANGSTERS[pick(_random)];
    }
    return normalize_server_selection(server.config, class_id, selection.loadout(),
                                      selection.prefabs(), selection.ugc_tools());
}

std::optional<bool> VIPMode::allows_class_selection(Player&, const ClassSelection&) {
    return false;
}

bool VIPMode::owns_class_policy() const {
    return true;
}

std::optional<bool> VIPMode::allows_team_change(Player& player, int) {
    if (!weapons::is_playable_team(player.team)) return true;
    // A living VIP may not switch, and neither may a member of a team that has lost its respawns,
    // as that would be a way out of the elimination. Players outside the two teams may always
    // move.
    if (vips[player.team].get() == &player && vip_alive[player.team]) return false;
    if (match_running() && phase == VIPPhase::ACTIVE && !respawn_enabled[player.team]) return false;
    return true;
}

std::optional<bool> VIPMode::can_player_respawn(Player& player) {
    if (!match_running() || phase == VIPPhase::INTERMISSION || phase == VIPPhase::RESETTING)
        return false;
    if (!weapons::is_playable_team(player.team)) return false;
    return respawn_enabled[player.team];
}

// Separates two kinds of refusal: during ACTIVE a locked-out player or the living VIP gets the
// never value, while a player held back by the intermission or reset gets 0.0, since that wait is
// brief.
std::optional<double> VIPMode::respawn_time_for(Player& player) {
    const double never = retail::NEVER_RESPAWN_TIME();
    const bool playable = weapons::is_playable_team(player.team);
    if (playable && phase == VIPPhase::ACTIVE && vips[player.team].get() == &player &&
        vip_alive[player.team]) {
        return never;
    }
    if (!can_player_respawn(player).value_or(true)) {
        return match_running() && phase == VIPPhase::ACTIVE && playable ? never : 0.0;
    }
    return server.config.respawn_time;
}

// Relabels the death of a living VIP. It depends on vip_alive still being true, so it has to be
// asked before _kill_vip lowers the flag.
std::optional<int> VIPMode::death_kill_type_for(Player& victim, Player*, int kill_type) {
    if (phase == VIPPhase::ACTIVE && weapons::is_playable_team(victim.team) &&
        vips[victim.team].get() == &victim && vip_alive[victim.team]) {
        return retail::VIP_MODE_KILL;
    }
    return kill_type;
}

std::optional<double> VIPMode::modify_incoming_damage(Player& victim, double amount, Player* source,
                                                      int) {
    const bool crowned = weapons::is_playable_team(victim.team) &&
                         vips[victim.team].get() == &victim && vip_alive[victim.team];
    // Ordinary players take the amount with its fraction cut off: 7.9 becomes 7.
    if (!crowned) return std::trunc(amount);
    if (source != nullptr && source != &victim && weapons::is_playable_team(source->team) &&
        source->team == weapons::get_enemy_team(victim.team) && amount > 0.0) {
        // Looking the id up gives a PlayerPtr that can be stored, and the comparison drops a
        // source that is no longer the registered player. A later hit overwrites the time, so
        // _pay_vip_kill measures its window from the last one.
        const PlayerPtr entry = server.players.get(source->id);
        if (entry.get() == source)
            _vip_attackers[victim.team][source->id] = {entry, monotonic_seconds()};
    }
    // Written as a negation so that NaN also ends here and does no damage.
    if (!(amount > 0.0)) return 0.0;
    // nearbyint rounds halves to even under the default rounding mode.
    return std::max(1.0, std::nearbyint(amount * retail::VIP_DAMAGE_MULTIPLIER()));
}

void VIPMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    // The marker broadcasts went out before this client was there, so the living VIPs are sent to
    // it again.
    for (const int team : TEAMS) {
        const PlayerPtr& vip = vips[team];
        if (vip && vip_alive[team] && _is_connected(vip.get()))
            _set_vip_marker(*vip, true, &connection);
    }
    _tell_locked_out(connection);
}

int VIPMode::end_message_id(std::optional<int> winner_) const {
    if (winner_ == retail::TEAM1) return VIP_TEAM1_WIN_MESSAGE;
    if (winner_ == retail::TEAM2) return VIP_TEAM2_WIN_MESSAGE;
    return TEAM_SCORES_DRAW;
}

// Answers false in one case: the player is the last one alive on a team without respawns, so
// removing them would wipe the team out and decide the round.
bool VIPMode::bot_retire_safe(const Player& player) const {
    if (!match_running() || phase != VIPPhase::ACTIVE || !weapons::is_playable_team(player.team))
        return true;
    if (respawn_enabled.at(player.team) || !live_and_spawned(player)) return true;
    for (const auto& other : server.players)
        if (other && other.get() != &player && other->team == player.team &&
            live_and_spawned(*other)) {
            return true;
        }
    return false;
}

// Goes by vips alone, so a VIP who has died stays marked until _begin_round clears the entry.
bool VIPMode::mode_marks_player(const Player& player) const {
    for (const auto& [team, vip] : vips)
        if (vip.get() == &player) return true;
    return false;
}

bool VIPMode::escape_watch_objective_player(const Player& player) const {
    return mode_marks_player(player);
}

std::optional<std::vector<std::string>> VIPMode::stock_maps() const {
    return std::vector<std::string>{"Alcatraz", "CityOfChicago"};
}

// --- scoring and sudden death -----------------------------------------------------------------

void VIPMode::_award_player_score(const PlayerPtr& player, std::int64_t amount, int reason) {
    if (amount == 0 || !player || !_is_connected(player.get())) return;
    player->score += amount;
    scoreboard::send_player_score(server, *player, reason);
}

PlayerPtr VIPMode::_live_vip(int team) const {
    const auto it = vips.find(team);
    if (it == vips.end() || !it->second) return nullptr;
    const PlayerPtr& vip = it->second;
    if (!vip_alive.at(team) || !vip->alive || !_is_connected(vip.get())) return nullptr;
    return vip;
}

void VIPMode::_clear_sudden_death() {
    _sudden_death_activate_at.clear();
    _sudden_death_damage_at.clear();
    _vip_attackers.clear();
}

void VIPMode::_pay_vip_kill(int team, const PlayerPtr& vip, const PlayerPtr& killer,
                            const std::map<int, std::pair<PlayerPtr, double>>& attackers) {
    // A teammate who kills the VIP gets the own-VIP amount and nothing else, and the attackers get
    // no assist.
    if (killer->team == team) {
        _award_player_score(killer, retail::VIP_SCORE_OWN_VIP_KILL(),
                            retail::VIP_KILLENEMYVIP_SCORE_REASON);
        return;
    }
    if (!weapons::is_playable_team(killer->team)) return;
    // Truncated toward zero, so a VIP in debt costs its killer points.
    const std::int64_t bonus = retail::VIP_SCORE_VIP_KILL_CONSTANT() +
                               vip->score * retail::VIP_SCORE_VIP_KILL_PERCENT() / 100;
    _award_player_score(killer, bonus, retail::VIP_KILLENEMYVIP_SCORE_REASON);
    const double now = monotonic_seconds();
    // The killer is skipped because the bonus above covers them. Attackers count only if their
    // last hit lies within the window and they are still on the opposing team.
    for (const auto& [id, entry] : attackers) {
        const auto& [attacker, at] = entry;
        if (!attacker || attacker == killer) continue;
        if (now - at > VIP_ASSAULT_ENEMY_WINDOW) continue;
        if (attacker->team == team || !weapons::is_playable_team(attacker->team)) continue;
        _award_player_score(attacker, retail::CTF_SCORE_ASSAULT_ENEMY(),
                            retail::VIP_ASSAULT_ENEMY_SCORE_REASON);
    }
}

void VIPMode::_award_periodic_scores(double now) {
    const bool survival = now >= _next_vip_survival_score;
    const bool escort = now >= _next_escort_score;
    if (!survival && !escort) return;
    // The next time is counted from now and not from the missed due time, so a stalled loop pays
    // one award and does not catch up on the rest.
    if (survival) _next_vip_survival_score = now + retail::VIP_SCORE_LIVEVIP_INTERVAL();
    if (escort) _next_escort_score = now + retail::VIP_SCORE_ESCORT_INTERVAL();
    const double radius = retail::VIP_ESCORT_RADIUS();
    for (const int team : TEAMS) {
        const PlayerPtr vip = vips[team];
        if (!vip || !vip_alive[team] || !live_and_spawned(*vip) || !_is_connected(vip.get()))
            continue;
        if (survival)
            _award_player_score(vip, retail::VIP_SCORE_LIVEVIP_SCORE(),
                                retail::VIP_SURVIVE_SCORE_REASON);
        if (!escort) continue;
        for (const auto& mate : server.players.snapshot()) {
            if (mate == vip || mate->team != team || !live_and_spawned(*mate) ||
                !_is_connected(mate.get()) || !within(*mate, *vip, radius)) {
                continue;
            }
            _award_player_score(mate, retail::VIP_SCORE_ESCORT_SCORE(),
                                retail::VIP_ESCORT_SCORE_REASON);
        }
    }
}

// Each team goes through two stages: the activation time set by _kill_vip expires and schedules
// the first damage, and from then on every living member is hurt at each step.
asio::awaitable<void> VIPMode::_advance_sudden_death(double now) {
    for (const int team : TEAMS) {
        // Tested per team, since damage to the first team may have ended the round.
        if (!match_running() || phase != VIPPhase::ACTIVE) co_return;
        if (const auto it = _sudden_death_activate_at.find(team);
            it != _sudden_death_activate_at.end() && now >= it->second) {
            _sudden_death_activate_at.erase(it);
            _sudden_death_damage_at[team] = now + retail::VIP_SUDDEN_DEATH_TIME();
            announce_localised("VIP_SUDDEN_DEATH_ACTIVATED", {team_name(team)}, true);
        }
        const auto due = _sudden_death_damage_at.find(team);
        if (due == _sudden_death_damage_at.end() || now < due->second) continue;
        // Set before any damage is dealt: should a death end the round, _clear_sudden_death
        // empties this map and due would no longer be valid. The minimum step keeps a zero
        // frequency from causing damage on every tick.
        due->second =
            now + std::max(MIN_SUDDEN_DEATH_STEP,
                           static_cast<double>(retail::VIP_SUDDEN_DEATH_DAMAGE_FREQUENCY()));
        for (const auto& player : server.players.snapshot())
            if (player->team == team && live_and_spawned(*player))
                _apply_sudden_death_damage(player);
    }
    co_return;
}

// Lowers health directly, so the VIP multiplier and attacker list in modify_incoming_damage play
// no part. With 7 health and a step of 10 the result is 0, the client is told, and the player then
// dies without a killer, so no one scores.
void VIPMode::_apply_sudden_death_damage(const PlayerPtr& player) {
    const std::int64_t step = retail::VIP_SUDDEN_DEATH_DAMAGE();
    if (player->god_mode || step <= 0) return;
    player->health = static_cast<int>(std::max<std::int64_t>(0, player->health - step));
    player->_last_damage_at = wall_clock_seconds();
    if (player->connection != nullptr && player->connection->in_game) {
        packets::SetHP packet;
        packet.hp = std::clamp(player->health, 0, MAX_WIRE_HP);
        packet.damage_type = SUDDEN_DEATH_DAMAGE_TYPE;
        const Vec3 at = player->position();
        packet.source_x = static_cast<float>(at[0]);
        packet.source_y = static_cast<float>(at[1]);
        packet.source_z = static_cast<float>(at[2]);
        player->connection->send(packet.generate(), true);
    }
    if (player->health <= 0) player->die(nullptr, retail::VIP_MODE_KILL);
}

std::unique_ptr<BaseMode> make_vip_mode(KelvarnServer& server) {
    return std::make_unique<VIPMode>(server);
}

}  // namespace kelvarn
