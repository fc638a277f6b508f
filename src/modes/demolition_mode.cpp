/*
 * Runs a round in which each team's base is recorded as a set of solid cells, and a base falls
 * when its whole set has been destroyed. The phase string steers nearly everything: on_tick moves
 * it from building to active to airstrike and then ends the round. A world subscription keeps the
 * destroyed cells current and flags progress, which the next active tick broadcasts. The block
 * hooks pay personal score apart from that count. Zones must be built before cells are frozen,
 * because the snapshot is read from the zone bounds, and the snapshot must exist before progress
 * is sent.
 */
#include "modes/demolition_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>

#include "modes/mode_settings.h"
#include "modes/objective_airstrike.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/combat_scores.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/presentation/hud_packets.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn {

namespace {

constexpr std::string_view MODE_CODE = "dem";
constexpr std::array<int, 2> TEAMS{retail::TEAM1, retail::TEAM2};
// These anchors are used when there is no world manager; with one, team_base_anchor supplies the
// point for a team without an authored zone.
constexpr SpawnPosition DRY_ANCHOR_TEAM1{96.0, 256.0, 58.0};
constexpr SpawnPosition DRY_ANCHOR_TEAM2{416.0, 256.0, 58.0};
constexpr std::array<int, 3> WHITE{255, 255, 255};

Logger log() {
    return get_logger("server.modes.demolition_mode");
}

std::string bounds_text(const Bounds& b) {
    std::string out = "(";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(b[i]);
    }
    return out + ")";
}

// The table is built on the first call, so the score amounts are read once and kept for the life
// of the process. Its keys must stay the same as those in kill_event_reasons, because both tables
// are passed together for one event.
const std::map<std::string, std::int64_t, std::less<>>& kill_event_amounts() {
    static const std::map<std::string, std::int64_t, std::less<>> table{
        {"defend", retail::DEM_SCORE_DEFEND()}, {"assault", retail::DEM_SCORE_ASSAULT()}};
    return table;
}

const std::map<std::string, int, std::less<>>& kill_event_reasons() {
    static const std::map<std::string, int, std::less<>> table{
        {"defend", retail::DEM_DEFEND_SCORE_REASON}, {"assault", retail::DEM_ASSAULT_SCORE_REASON}};
    return table;
}

}  // namespace

DemolitionMode::DemolitionMode(KelvarnServer& server_) : BaseMode(server_) {
    name = "Demolition";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    // The mode's own key wins; an unreadable one fails the construction.
    std::optional<double> length =
        mode_settings::strict_real(config, MODE_CODE, "build_state_length");
    // The shared rule is consulted only when the mode's own key gave no value; if neither does,
    // DEM_DEFAULT_BUILD_TIME applies below.
    if (!length) {
        if (auto rule = mode_settings::rule_value(config, "RULE_BUILD_STATE_LENGTH"))
            length = mode_settings::setting_real(*rule);
    }
    // A negative length becomes 0, and 0 makes on_mode_start skip the building phase.
    build_state_length = std::max(0.0, length.value_or(DEM_DEFAULT_BUILD_TIME));
    // The result is discarded here; the limit itself comes from configured_time_limit on the next
    // line.
    mode_settings::strict_real(config, MODE_CODE, "time_limit");
    time_limit = config.configured_time_limit(MODE_CODE, DEM_DEFAULT_TIME_LIMIT);
    // One destroyed base decides the round: on_tick sets the winner's score to exactly 1.
    score_limit = 1;
    // Both teams get an entry in each map now, because the const packet builders read base_zones,
    // destroyed_cells and objective_cells with at(), which throws on a missing key. The bare
    // subscripts insert empty sets.
    for (const int team : TEAMS) {
        base_zones[team] = ObjectiveZone{};
        _authored_base[team] = false;
        objective_cells[team];
        destroyed_cells[team];
        _self_damaged[team];
        _repair_warning_armed[team] = false;
    }
}

// The world's callback captures this, so it must be removed before the object is gone.
DemolitionMode::~DemolitionMode() {
    _unsubscribe_mutations();
}

// --- round ------------------------------------------------------------------------------------

void DemolitionMode::_reset_round_state() {
    for (const int team : TEAMS) {
        objective_cells[team].clear();
        destroyed_cells[team].clear();
        _self_damaged[team].clear();
        _repair_warning_armed[team] = false;
    }
    build_end_time = 0.0;
    strike_time = 0.0;
    round_end_time = 0.0;
    strike_launched = false;
    destroyed_teams.clear();
    pending_winner.reset();
    _destroy_progress.clear();
    _repair_progress.clear();
    // Makes the next active tick broadcast progress even if no cell changes, unless _send_progress
    // has cleared the flag first.
    _progress_pending = true;
}

asio::awaitable<void> DemolitionMode::on_mode_start() {
    // An earlier subscription has to go first: _subscribe_mutations overwrites the token, and
    // without it the old callback could no longer be removed.
    _unsubscribe_mutations();
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    _build_base_zones();
    _reset_round_state();
    const double now = wall_clock_seconds();
    build_end_time = now + build_state_length;
    // With no build time the round opens in the active phase and takes its snapshot at once, from
    // the map as it stands. Otherwise on_tick takes it when building ends.
    phase = build_state_length > 0.0 ? "building" : "active";
    _subscribe_mutations();
    _send_base_zones();
    if (phase == "building") {
        _send_current_locks();
    } else {
        // The freeze comes before the progress packet, whose denominator is the snapshot size.
        _freeze_objective_cells();
        _send_progress();
    }
    _send_phase_timer(now);
    log().info("Demolition started with %.0fs build phase and base bounds %s", build_state_length,
               bounds_text(base_zones[retail::TEAM1].bounds) + " " +
                   bounds_text(base_zones[retail::TEAM2].bounds));
}

asio::awaitable<void> DemolitionMode::deactivate() {
    _unsubscribe_mutations();
    // Zone locks confine players only while building, so later phases have none to lift. Leaving
    // the building phase also makes any later _send_player_lock send the world-wide zone instead
    // of a base.
    if (phase == "building") {
        _release_all_locks();
        phase = "waiting";
    }
    for (const int team : TEAMS)
        server.broadcast(minimap_zone_clear_packet(base_zones[team]).generate());
    co_await BaseMode::deactivate();
}

// Chooses a volume for each team separately: the first authored zone of the map if there is one,
// otherwise a box around an anchor. One team can therefore have an authored zone while the other
// uses the fallback, and _authored_base remembers which, since the freeze treats the two
// differently.
void DemolitionMode::_build_base_zones() {
    world::WorldManager* world = server.world_manager.get();
    bool complete = world != nullptr;
    for (const int team : TEAMS) {
        const int index = team == retail::TEAM1 ? 0 : 1;
        const world::MapZone* authored = nullptr;
        if (world != nullptr) {
            const auto& zones = world->map_metadata().base_zones;
            if (const auto it = zones.find(team); it != zones.end() && !it->second.empty())
                authored = &it->second.front();
        }
        _authored_base[team] = authored != nullptr;
        if (authored != nullptr) {
            const int shift = world->map() ? world->map()->source_z_shift() : 0;
            base_zones[team] = from_map_zone(index, *authored, shift);
            continue;
        }
        // A single team without an authored zone is enough to trigger the warning after the loop.
        complete = false;
        SpawnPosition anchor = team == retail::TEAM1 ? DRY_ANCHOR_TEAM1 : DRY_ANCHOR_TEAM2;
        if (world != nullptr) anchor = world->team_base_anchor(team);
        base_zones[team] =
            around(index, anchor, FALLBACK_HALF_WIDTH, FALLBACK_HEIGHT_ABOVE, FALLBACK_DEPTH_BELOW);
    }
    if (!complete) {
        const std::string map_name =
            world != nullptr && !world->map_name().empty() ? world->map_name() : "<unknown>";
        log().warning("Map %s has no complete Demolition sidecar; using dry team-anchor volumes",
                      map_name);
    }
}

// Records which solid cells count as each team's objective. The set stays fixed for the rest of
// the round, so blocks added later at other positions never enlarge it, and rebuilding a recorded
// cell can undo its loss.
void DemolitionMode::_freeze_objective_cells() {
    world::WorldManager* world = server.world_manager.get();
    for (const int team : TEAMS) {
        CellSet& cells = objective_cells[team];
        cells.clear();
        destroyed_cells[team].clear();
        // Without a world the sets stay empty, and the size check in on_tick keeps an empty
        // objective from counting as destroyed.
        if (world == nullptr) continue;
        const Bounds& b = base_zones[team].bounds;
        if (_authored_base[team]) {
            // Bounds run min x, max x, min y, max y, min z, max z, with both ends included: x from
            // 10 to 12 visits three columns. An authored zone takes each solid cell in the volume.
            for (int x = b[0]; x <= b[1]; ++x)
                for (int y = b[2]; y <= b[3]; ++y)
                    for (int z = b[4]; z <= b[5]; ++z)
                        if (world->get_solid(x, y, z)) cells.insert({x, y, z});
        } else {
            // nearbyint rounds halves to even under the default rounding mode.
            const int cx = static_cast<int>(std::nearbyint(base_zones[team].center[0]));
            const int cy = static_cast<int>(std::nearbyint(base_zones[team].center[1]));
            // The fallback looks at a square around the rounded centre, clipped to the bounds. A
            // reach of 3 gives at most 7 by 7 columns.
            for (int x = std::max(b[0], cx - FALLBACK_OBJECTIVE_REACH);
                 x <= std::min(b[1], cx + FALLBACK_OBJECTIVE_REACH); ++x) {
                for (int y = std::max(b[2], cy - FALLBACK_OBJECTIVE_REACH);
                     y <= std::min(b[3], cy + FALLBACK_OBJECTIVE_REACH); ++y) {
                    for (int z = b[4]; z <= b[5]; ++z) {
                        if (!world->get_solid(x, y, z)) continue;
                        cells.insert({x, y, z});
                        // Stopping at the first solid cell keeps one cell per column, the one with
                        // the lowest z, so the ground beneath it does not become part of the
                        // objective.
                        break;
                    }
                }
            }
        }
        const auto& minimums = world->map_metadata().base_min_destruction;
        const auto minimum = minimums.find(team);
        // Falling short of the authored minimum is only logged; the round goes on with the cells
        // that were found.
        if (minimum != minimums.end() && minimum->second > 0 &&
            static_cast<std::int64_t>(cells.size()) < minimum->second) {
            log().warning("Demolition team %d zone contains %d blocks (authored minimum %d)", team,
                          cells.size(), minimum->second);
        }
    }
    _progress_pending = true;
    log().info("Demolition objective snapshot: blue=%d green=%d blocks",
               objective_cells[retail::TEAM1].size(), objective_cells[retail::TEAM2].size());
}

void DemolitionMode::_subscribe_mutations() {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return;
    // The token is the handle _unsubscribe_mutations needs, and the callback is valid only as long
    // as this object lives.
    _mutation_token =
        world->subscribe_mutations([this](int x, int y, int z, bool solid, std::uint32_t,
                                          std::uint64_t) { _on_world_mutation(x, y, z, solid); });
}

void DemolitionMode::_unsubscribe_mutations() {
    // Having no token means nothing is subscribed, which lets the start, deactivate and destructor
    // paths call this repeatedly.
    if (!_mutation_token) return;
    if (world::WorldManager* world = server.world_manager.get())
        world->unsubscribe_mutations(*_mutation_token);
    _mutation_token.reset();
}

void DemolitionMode::_on_world_mutation(int x, int y, int z, bool solid) {
    // Changes made while building are ignored because the snapshot is not taken yet. Counting
    // continues during the airstrike, though the outcome is already fixed by then.
    if (phase != "active" && phase != "airstrike") return;
    const CellTriple cell{x, y, z};
    for (const int team : TEAMS) {
        if (!objective_cells[team].contains(cell)) continue;
        CellSet& destroyed = destroyed_cells[team];
        // Solid again means repaired, so the cell leaves the destroyed set; otherwise it enters
        // it. Both calls report whether the set really changed, so a repeated event for the same
        // cell causes no new broadcast.
        const bool changed = solid ? destroyed.erase(cell) > 0 : destroyed.insert(cell).second;
        if (changed) _progress_pending = true;
        return;
    }
}

// --- tick and end -----------------------------------------------------------------------------

asio::awaitable<void> DemolitionMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    // Checked after the awaited base tick, so a round that has ended by then takes no further
    // phase step.
    if (ended) co_return;
    const double now = wall_clock_seconds();
    if (phase == "building") {
        if (now < build_end_time) co_return;
        // The phase changes first because the packets below depend on it: the zone packet carries
        // a building flag, and the timer switches from build time to the time limit. The freeze
        // follows the build phase so that blocks the teams have just placed inside their zones can
        // count.
        phase = "active";
        _freeze_objective_cells();
        _release_all_locks();
        _send_base_zones();
        _send_progress();
        announce_localised("DEMOLITION_START");
        _send_phase_timer(now);
        co_return;
    }
    if (phase == "active") {
        // However many cells changed since the last tick, they go out as one broadcast per team.
        if (_progress_pending) _send_progress();
        std::vector<int> destroyed;
        for (const int team : TEAMS) {
            const auto size = objective_cells[team].size();
            // A base falls only when its full snapshot is gone: with 40 cells, 39 destroyed keeps
            // the round active. Both teams may qualify in the same tick.
            if (size > 0 && destroyed_cells[team].size() >= size) destroyed.push_back(team);
        }
        if (destroyed.empty()) co_return;
        // The list is fixed at this moment, so cells rebuilt before the strike do not save the
        // base.
        destroyed_teams = destroyed;
        phase = "airstrike";
        strike_time = now + DEM_TIME_TO_WAIT_FOR_AIRSTRIKE;
        for (const int team : destroyed_teams)
            sound_airstrike_siren(server, base_zones[team].center, true);
        _send_progress();
        co_return;
    }
    if (phase != "airstrike") co_return;
    if (!strike_launched) {
        if (now < strike_time || destroyed_teams.empty()) co_return;
        for (const int team : destroyed_teams) trigger_airstrike(server, base_zones[team].center);
        _focus_airstrike(destroyed_teams);
        // With one fallen base the other team wins. With two, no score is set and pending_winner
        // stays empty, which leads to the draw below.
        if (destroyed_teams.size() == 1) {
            const int winner_team = weapons::get_enemy_team(destroyed_teams.front());
            if (Team* side = server.team(winner_team)) {
                side->score = 1;
                server.broadcast_set_score(*side, retail::DEM_DESTROY_SCORE_REASON);
            }
            pending_winner = winner_team;
        }
        // From here on ticks skip the launch block and just wait for round_end_time, so the strike
        // fires and the score is set once.
        strike_launched = true;
        round_end_time = now + AIRSTRIKE_IMPACT_DELAY;
        co_return;
    }
    if (now < round_end_time) co_return;
    if (pending_winner) {
        co_await _end_by_score(*pending_winner);
    } else if (!retiring) {
        announce_localised("GAME_DRAWN");
        co_await on_mode_end(std::nullopt);
    }
}

// Decides by the share of each snapshot still intact, not by block counts. Losing 25 of 100 cells
// leaves 0.75 and losing 20 of 40 leaves 0.5, so the first team leads despite losing more blocks.
// Equal shares are a draw.
asio::awaitable<void> DemolitionMode::_end_by_time() {
    if (ended || retiring) co_return;
    const auto intact = [this](int team) {
        // The floor of 1 avoids dividing by zero; an empty snapshot counts as fully intact.
        const double size =
            std::max<double>(1.0, static_cast<double>(objective_cells[team].size()));
        return 1.0 - static_cast<double>(destroyed_cells[team].size()) / size;
    };
    const double first = intact(retail::TEAM1);
    const double second = intact(retail::TEAM2);
    std::optional<int> leader;
    if (first > second) leader = retail::TEAM1;
    if (second > first) leader = retail::TEAM2;
    if (leader) {
        if (const Team* side = server.team(*leader))
            announce_localised("TEAM_DEFEAT", {side->name}, true);
    } else {
        announce_localised("GAME_DRAWN");
    }
    co_await on_mode_end(leader);
}

// While building, this counts down to build_end_time. Afterwards the limit is measured from
// start_time, not from the end of building: a limit of 600 started at 1000 shows 400 at time 1200.
// A result of 0 can also mean that there is no limit.
std::optional<double> DemolitionMode::countdown_seconds_remaining(double now) {
    if (phase == "building") return std::max(0.0, build_end_time - now);
    if (time_limit <= 0.0) return 0.0;
    return std::max(0.0, time_limit - (now - start_time));
}

int DemolitionMode::end_message_id(std::optional<int> winner_) const {
    return winner_ ? retail::DEMOLITION_END_MESSAGE : TEAM_SCORES_DRAW;
}

void DemolitionMode::configure_state_data(packets::StateData& packet) {
    packet.team1_show_score = false;
    packet.team2_show_score = false;
    packet.team1_show_max_score = false;
    packet.team2_show_max_score = false;
}

// --- packets ----------------------------------------------------------------------------------

packets::MinimapZone DemolitionMode::_base_zone_packet(int team) const {
    std::array<int, 3> colour = WHITE;
    if (const auto it = server.teams.find(team); it != server.teams.end())
        colour = it->second.color;
    // The last argument is true only while building, which is why the zones are sent again when
    // the active phase begins.
    return minimap_zone_packet(base_zones.at(team), colour, ZONE_ICON_DEMOLITION,
                               retail::TEAM_NEUTRAL, 1.0, phase == "building");
}

// A null connection means a broadcast; otherwise just that connection receives the zones.
// _send_progress follows the same convention.
void DemolitionMode::_send_base_zones(Connection* connection) {
    for (const int team : TEAMS) {
        const auto bytes = _base_zone_packet(team).generate();
        if (connection != nullptr) {
            connection->send(bytes, true);
        } else {
            server.broadcast(bytes);
        }
    }
}

packets::TeamProgress DemolitionMode::_progress_packet(int team) const {
    packets::TeamProgress packet;
    packet.team_id = team;
    packet.visible = 1;
    packet.show_particle = 0;
    packet.show_previous = 1;
    packet.show_as_percent = 0;
    packet.numerator = static_cast<int>(destroyed_cells.at(team).size());
    // An empty snapshot is sent as 0 of 1, so the denominator is never zero.
    packet.denominator = std::max(1, static_cast<int>(objective_cells.at(team).size()));
    packet.percent = 0.0f;
    packet.icon_id = 0;
    return packet;
}

void DemolitionMode::_send_progress(Connection* connection) {
    for (const int team : TEAMS) {
        const auto bytes = _progress_packet(team).generate();
        // Catching up one connection leaves the repair warning and the pending flag alone, because
        // the other players are still owed the next broadcast.
        if (connection != nullptr) {
            connection->send(bytes, true);
            continue;
        }
        server.broadcast(bytes);
        _update_repair_warning(team);
    }
    if (connection == nullptr) _progress_pending = false;
}

// Warns a team once when its base drops to the threshold, not on each broadcast below it. With 200
// cells and 150 destroyed the intact share is 25 percent.
void DemolitionMode::_update_repair_warning(int team) {
    const double size = std::max<double>(1.0, static_cast<double>(objective_cells[team].size()));
    const double intact = 100.0 * (size - static_cast<double>(destroyed_cells[team].size())) / size;
    const bool due = intact <= DEM_REPAIR_WARNING_PERCENT;
    if (due && !_repair_warning_armed[team]) {
        for (const auto& player : server.players.snapshot()) {
            if (player->team != team || !_settled(player->connection)) continue;
            // A failed send is caught per player, so the rest of the team still gets its message.
            try {
                send_localised_message_to(*player->connection, "REPAIR_BASE");
            } catch (const std::exception& error) {
                log().debug("REPAIR_BASE skipped: %s", error.what());
            }
        }
    }
    // Stored on every call, so a base repaired above the threshold can warn again the next time it
    // drops.
    _repair_warning_armed[team] = due;
}

void DemolitionMode::_send_phase_timer(double now) {
    // The build countdown is shown even without a time limit; later phases have nothing to show in
    // that case.
    if (phase != "building" && time_limit <= 0.0) return;
    try {
        scoreboard::send_round_timer(server, countdown_seconds_remaining(now).value_or(0.0), true);
    } catch (const std::exception& error) {
        log().debug("demolition phase timer failed: %s", error.what());
    }
}

// Points each team's view at a falling base, preferring the enemy's. If only TEAM1 fell, TEAM2
// looks at its enemy's base and TEAM1, whose enemy still stands, looks at its own. If both fell,
// each team looks at the other's.
void DemolitionMode::_focus_airstrike(const std::vector<int>& destroyed) {
    if (destroyed.empty()) return;
    for (const int team : TEAMS) {
        const int enemy = weapons::get_enemy_team(team);
        const bool enemy_down =
            std::find(destroyed.begin(), destroyed.end(), enemy) != destroyed.end();
        const ZonePoint& target = base_zones[enemy_down ? enemy : destroyed.front()].center;
        std::vector<hud::Recipient> recipients;
        for (const auto& player : server.players.snapshot())
            if (player->team == team && !player->is_bot && _settled(player->connection))
                recipients.emplace_back(player.get());
        if (recipients.empty()) continue;
        hud::poi_focus(server, std::span<const double>(target.data(), target.size()),
                       std::move(recipients));
    }
}

// --- locks ------------------------------------------------------------------------------------

ObjectiveZone DemolitionMode::_world_zone() {
    // Covers x and y from 0 to 511 and z from 0 to 239. Sending a lock to this zone is how an
    // earlier base lock is lifted.
    ObjectiveZone zone;
    zone.bounds = {0, 511, 0, 511, 0, 239};
    return zone;
}

bool DemolitionMode::_settled(const Connection* connection) {
    return connection != nullptr && connection->in_game;
}

// Sends the zone that fits the current phase, so callers need not know whether they are locking or
// releasing. A reveal skips the in_game check, which the connection may not pass yet at that
// point.
void DemolitionMode::_send_player_lock(Player& player, Connection* connection, bool reveal) {
    if (connection == nullptr) connection = player.connection;
    if (connection == nullptr || (!reveal && !_settled(connection))) return;
    if (phase == "building") {
        // A player outside the two teams has no base to be locked to, and the check also keeps the
        // subscript below from adding an entry for such a team.
        if (!weapons::is_playable_team(player.team)) return;
        connection->send(lock_to_zone_packet(base_zones[player.team]).generate(), true);
        return;
    }
    connection->send(lock_to_zone_packet(_world_zone()).generate(), true);
}

void DemolitionMode::_send_current_locks() {
    for (const auto& player : server.players.snapshot()) _send_player_lock(*player);
}

void DemolitionMode::_release_all_locks() {
    const auto bytes = lock_to_zone_packet(_world_zone()).generate();
    // Goes through connections rather than players, so a settled connection is released whether or
    // not it has a player.
    for (const auto& connection : server.connections.snapshot())
        if (_settled(connection.get())) connection->send(bytes, true);
}

// --- hooks ------------------------------------------------------------------------------------

void DemolitionMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    _send_base_zones(&connection);
    // While building there is no snapshot yet, so there is no progress to show.
    if (phase != "building") _send_progress(&connection);
    if (connection.player) _send_player_lock(*connection.player, &connection, true);
}

asio::awaitable<void> DemolitionMode::on_player_spawn(PlayerPtr player) {
    co_await BaseMode::on_player_spawn(player);
    // The slot is checked after the await, since the player may have gone while the base hook was
    // suspended.
    if (player && _owns_slot(player.get())) _send_player_lock(*player);
}

asio::awaitable<void> DemolitionMode::on_player_team_change(PlayerPtr player, int old_team,
                                                            int new_team) {
    co_await BaseMode::on_player_team_change(player, old_team, new_team);
    // During building this moves the lock to the new team's base.
    if (player && _owns_slot(player.get())) _send_player_lock(*player);
}

asio::awaitable<void> DemolitionMode::on_player_leave(PlayerPtr player) {
    co_await BaseMode::on_player_leave(player);
    if (!player) co_return;
    // Remainders are keyed by player id, so they are erased here to keep a later player with the
    // same id from inheriting them.
    _destroy_progress.erase(player->id);
    _repair_progress.erase(player->id);
}

asio::awaitable<void> DemolitionMode::on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                                     int kill_type) {
    co_await BaseMode::on_player_kill(killer, victim, kill_type);
    if (phase != "active" || !round_live()) co_return;
    if (!combat_scores::eligible_kill(killer.get(), victim.get(), kill_type)) co_return;
    // The killer's own base is the place defended and the victim's base the place attacked, so
    // both roles are judged from where the teams' zones lie.
    const std::array<combat_scores::Position, 1> defend{base_zones[killer->team].center};
    const std::array<combat_scores::Position, 1> attack{base_zones[victim->team].center};
    const auto event = combat_scores::classify_objective_kill(*killer, *victim, false, {}, defend,
                                                              attack, 0.0, DEM_THREAT_RADIUS);
    if (!event) co_return;
    combat_scores::award_kill_event(&server, killer.get(), *event, kill_event_amounts(),
                                    kill_event_reasons(), this);
}

asio::awaitable<void> DemolitionMode::on_blocks_destroyed(PlayerPtr player,
                                                          std::vector<CellTriple> cells, bool) {
    if (phase != "active" || !round_live() || !player || !weapons::is_playable_team(player->team))
        co_return;
    if (!_owns_slot(player.get())) co_return;
    const int team = player->team;
    const CellSet& own = objective_cells[team];
    const CellSet& enemy = objective_cells[weapons::get_enemy_team(team)];
    std::int64_t count = 0;
    for (const CellTriple& cell : cells) {
        // Remembers cells a team broke in its own base, so that putting them back earns no repair
        // credit. The destroyed count itself is kept by _on_world_mutation, not here.
        if (own.contains(cell)) _self_damaged[team].insert(cell);
        if (enemy.contains(cell)) ++count;
    }
    if (count > 0) {
        // The profile statistic takes the raw block count, while personal score is paid per full
        // interval in _credit_blocks.
        profile_stats::add(player.get(), profile_stats::DEM_DAMAGE_TOTAL, count);
        _credit_blocks(player, _destroy_progress, count, retail::DEM_SCORE_DESTROY_INTERVAL(),
                       retail::DEM_SCORE_DESTROY_SCORE(), retail::DEM_DESTROY_SCORE_REASON);
    }
}

asio::awaitable<void> DemolitionMode::on_blocks_built(PlayerPtr player,
                                                      std::vector<CellTriple> cells) {
    if (!round_live() || phase != "active" || !player || !weapons::is_playable_team(player->team))
        co_return;
    if (!_owns_slot(player.get())) co_return;
    const int team = player->team;
    const CellSet& own = objective_cells[team];
    std::int64_t count = 0;
    for (const CellTriple& cell : cells) {
        if (!own.contains(cell)) continue;
        // Erasing the mark uses it up, so one rebuild goes unpaid. If an enemy destroys the same
        // cell later, repairing it counts again.
        if (_self_damaged[team].erase(cell) > 0) continue;
        ++count;
    }
    if (count > 0) {
        profile_stats::add(player.get(), profile_stats::DEM_REPAIR_TOTAL, count);
        _credit_blocks(player, _repair_progress, count, retail::DEM_SCORE_REPAIR_INTERVAL(),
                       retail::DEM_SCORE_REPAIR_SCORE(), retail::DEM_REPAIR_SCORE_REASON);
    }
}

// Turns block counts into score in whole intervals and carries the rest over. With an interval of
// 10, 7 blocks stored and 15 new ones, the total is 22: two payouts are made and 2 blocks stay
// stored.
void DemolitionMode::_credit_blocks(const PlayerPtr& player, std::map<int, std::int64_t>& progress,
                                    std::int64_t count, std::int64_t interval, std::int64_t points,
                                    int reason) {
    // Refusing an interval of zero or less also protects the division and remainder below.
    if (!player || !_owns_slot(player.get()) || interval <= 0) return;
    const std::int64_t total = progress[player->id] + count;
    const std::int64_t payouts = total / interval;
    // Stored before the early return, so blocks that do not yet fill an interval are kept for the
    // next call.
    progress[player->id] = total % interval;
    if (payouts < 1) return;
    player->score += payouts * points;
    scoreboard::send_player_score(server, *player, reason);
}

std::unique_ptr<BaseMode> make_demolition_mode(KelvarnServer& server) {
    return std::make_unique<DemolitionMode>(server);
}

}  // namespace kelvarn
