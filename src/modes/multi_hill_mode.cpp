/*
 * Runs the round as two alternating phases driven by the tick. While hills are open, each step
 * refreshes who stands on them, pays teams and then players from that picture, and closes the
 * hills once their time is up; an intermission then waits for the next opening. The zones list is
 * built at round start, and active_zones holds copies of those now open. Owner, contested flag and
 * occupants sit in maps keyed by zone index, written on opening and by the control pass, and read
 * by the scoring code. Minimap clears are built from active_zones, so they must go out before that
 * list is emptied.
 */
#include "modes/multi_hill_mode.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "modes/mode_settings.h"
#include "modes/objective_airstrike.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/retail_mode_tables.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn {

using namespace mode_settings;

namespace {

constexpr std::string_view MODE_CODE = "mh";
constexpr std::array<int, 3> WHITE{255, 255, 255};
// The two anchors and the surface height below serve only when there is no world manager to ask
// for team bases and dry ground.
constexpr std::array<double, 3> FALLBACK_ANCHOR_TEAM1{64.0, 256.0, 58.0};
constexpr std::array<double, 3> FALLBACK_ANCHOR_TEAM2{448.0, 256.0, 58.0};
constexpr double FALLBACK_SURFACE_Z = 58.0;

Logger log() {
    return get_logger("server.modes.multi_hill_mode");
}

}  // namespace

MultiHillMode::MultiHillMode(KelvarnServer& server_)
    : BaseMode(server_), resupply(server_, MODE_CODE) {
    name = "Multi-Hill";
    description = "Both teams fight to control changing Hill points. Watch out for airstrikes!";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    const mode_data::ModeData& data = mode_data::get(MODE_CODE);
    // The floor of 1 matters because the limit is tested at the first whole score tick even if
    // nobody scored: with a limit of 0 the round would end there as a 0:0 draw.
    score_limit = std::max<std::int64_t>(
        1, strict_integer(config, MODE_CODE, "score_limit").value_or(data.default_score_limit));
    // Never more at once than a map can hold hills.
    max_active_bases = static_cast<int>(std::clamp(
        strict_ruled_real(config, MODE_CODE, "max_active_bases", "RULE_MULTIHILL_MAX_ACTIVE_BASES")
            .value_or(retail::MH_DEFAULT_NUMBER_OF_BASE_TO_ACTIVATE_AT_ONCE()),
        1.0, static_cast<double>(MAX_HILLS)));
    base_active_time = std::max(
        1.0, strict_ruled_real(config, MODE_CODE, "base_active_time", "RULE_BASE_ACTIVE_TIME")
                 .value_or(retail::MH_DEFAULT_BASE_AUTO_TIMEOUT()));
    time_limit = config.configured_time_limit(MODE_CODE, DEFAULT_TIME_LIMIT);
}

// --- round ------------------------------------------------------------------------------------

asio::awaitable<void> MultiHillMode::on_mode_start() {
    // The old active_zones must survive until _clear_active_zones has sent its packets, and
    // _build_hills must run before the per-zone maps are filled, since they are keyed by the new
    // indices. _activate_next comes after all resets because it sets the phase, the owners and the
    // timers itself.
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    const double now = wall_clock_seconds();
    _clear_active_zones();
    _build_hills();
    active_zones.clear();
    zone_owner.clear();
    zone_contested.clear();
    for (const ObjectiveZone& zone : zones) {
        zone_owner[zone.index] = std::nullopt;
        zone_contested[zone.index] = false;
    }
    zone_occupants.clear();
    _occupant_players.clear();
    _first_paid.clear();
    _contested_shout_at.clear();
    resupply.reset();
    phase = "waiting";
    // Every round opens the rotation at the first zone, whatever the previous round reached.
    _rotation_cursor = 0;
    _last_score_at = now;
    _activate_next(now);
    broadcast_start_cue();
    log().info("Multi-Hill started with %d zones (%d active, %.0fs rotation)", zones.size(),
               active_zones.size(), base_active_time);
}

asio::awaitable<void> MultiHillMode::deactivate() {
    // The clears are sent while the list still names the open hills; emptying it first would leave
    // their icons on the clients' minimaps.
    _clear_active_zones();
    active_zones.clear();
    zone_occupants.clear();
    co_await BaseMode::deactivate();
}

// Fills the zone list from the map's authored zones, or from computed spots when the map gives
// fewer than two. In both cases a zone's index equals its place in the list, and the rotation and
// the per-zone maps rely on those indices being distinct.
void MultiHillMode::_build_hills() {
    zones.clear();
    world::WorldManager* world = server.world_manager.get();
    if (world != nullptr) {
        const auto& authored = world->map_metadata().neutral_base_zones;
        const int shift = world->map() ? world->map()->source_z_shift() : 0;
        const std::size_t count = std::min(authored.size(), MAX_HILLS);
        for (std::size_t i = 0; i < count; ++i)
            zones.push_back(from_map_zone(static_cast<int>(i), authored[i], shift));
    }
    // A single authored hill is dropped as well, because a rotation needs at least two places to
    // move between.
    if (zones.size() >= 2) return;
    zones.clear();

    std::array<double, 3> a = FALLBACK_ANCHOR_TEAM1, b = FALLBACK_ANCHOR_TEAM2;
    if (world != nullptr) {
        a = world->team_base_anchor(retail::TEAM1);
        b = world->team_base_anchor(retail::TEAM2);
    }
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    // The lower bound of 1 keeps the division below defined when both anchors coincide. The
    // perpendicular is then zero, all five candidates fall on one point, and the check for fewer
    // than two zones takes over.
    const double distance = std::max(1.0, std::hypot(dx, dy));
    const double px = -dy / distance, py = dx / distance;
    const double lateral = std::min(FALLBACK_MAX_LATERAL, 0.2 * distance);
    // Three spots lie along the line between the bases and two beside its midpoint. With the
    // built-in anchors dx is 384 and dy is 0, so lateral is min(80, 76.8) = 76.8. The spots are x
    // 198.4, 256 and 313.6 at y 256, then (256, 332.8) and (256, 179.2).
    const std::array<std::array<double, 2>, 5> candidates{{
        {a[0] + 0.35 * dx, a[1] + 0.35 * dy},
        {a[0] + 0.5 * dx, a[1] + 0.5 * dy},
        {a[0] + 0.65 * dx, a[1] + 0.65 * dy},
        {a[0] + 0.5 * dx + lateral * px, a[1] + 0.5 * dy + lateral * py},
        {a[0] + 0.5 * dx - lateral * px, a[1] + 0.5 * dy - lateral * py},
    }};
    std::vector<std::array<double, 2>> taken;
    for (const auto& [x, y] : candidates) {
        std::array<double, 3> centre{x, y, FALLBACK_SURFACE_Z};
        if (world != nullptr) centre = world->dry_ground_anchor(x, y, FALLBACK_ANCHOR_SEARCH);
        // Searching for dry ground can move two candidates to the same place. Comparing whole
        // block columns drops the second one, which would otherwise be a hill on top of another.
        const std::array<double, 2> whole{std::floor(centre[0]), std::floor(centre[1])};
        if (std::find(taken.begin(), taken.end(), whole) != taken.end()) continue;
        taken.push_back(whole);
        // The index comes from the current list size and not from the candidate number, so a
        // skipped candidate leaves no gap.
        zones.push_back(around(static_cast<int>(zones.size()), centre, FALLBACK_HILL_RADIUS,
                               FALLBACK_HILL_ABOVE, FALLBACK_HILL_BELOW));
    }
    // Last resort when the candidates collapsed into one spot: a hill on each team's anchor, which
    // guarantees two entries.
    if (zones.size() < 2) {
        zones = {around(0, a, FALLBACK_HILL_RADIUS), around(1, b, FALLBACK_HILL_RADIUS)};
    }
    const std::string map_name =
        world != nullptr && !world->map_name().empty() ? world->map_name() : "<unknown>";
    log().warning("Map %s has no complete Multi-Hill sidecar; using %d dry fallback zones",
                  map_name, zones.size());
}

// Sends one hill's minimap icon to a single connection, or to everybody when none is given. The
// zone is always sent as neutral, so the colour alone shows the owner: white while unclaimed, the
// team's colour afterwards.
void MultiHillMode::_send_hill(const ObjectiveZone& zone, Connection* connection) {
    std::array<int, 3> colour = WHITE;
    if (const auto it = zone_owner.find(zone.index); it != zone_owner.end() && it->second) {
        if (const Team* owner = server.team(*it->second)) colour = owner->color;
    }
    const auto bytes =
        minimap_zone_packet(zone, colour, retail::ZONE_ICON_MULTIHILL, retail::TEAM_NEUTRAL)
            .generate();
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes);
    }
}

// Only sends the packets and leaves active_zones as it is; the callers empty or refill the list
// afterwards.
void MultiHillMode::_clear_active_zones() {
    for (const ObjectiveZone& zone : active_zones)
        server.broadcast(minimap_zone_clear_packet(zone).generate());
}

// Opens the next hills of the rotation as unowned, uncontested and empty, and restarts the timers.
// It sends no clears for hills that were open before, so those have to be sent by the caller
// first.
void MultiHillMode::_activate_next(double now) {
    active_zones.clear();
    zone_occupants.clear();
    _occupant_players.clear();
    if (!zones.empty()) {
        // Capping the count at the number of zones keeps the modulo below from opening the same
        // hill twice in one batch.
        const std::size_t count = std::min<std::size_t>(zones.size(), max_active_bases);
        for (std::size_t i = 0; i < count; ++i) {
            // The index wraps around the end of the list. With 5 zones, 2 open at once and the
            // cursor at 4, zones 4 and 0 open and the cursor moves to (4 + 2) % 5 = 1.
            const ObjectiveZone& zone = zones[(_rotation_cursor + i) % zones.size()];
            active_zones.push_back(zone);
            // The reward for the first player on a hill is earned anew at each opening.
            _first_paid.erase(zone.index);
            zone_owner[zone.index] = std::nullopt;
            zone_contested[zone.index] = false;
            zone_occupants[zone.index] = {{retail::TEAM1, {}}, {retail::TEAM2, {}}};
            _send_hill(zone);
        }
        _rotation_cursor = (_rotation_cursor + count) % zones.size();
    }
    phase = "active";
    // Without this restart the time spent in the intermission would count as unpaid ticks, and the
    // first team to claim a hill would receive all of them at once.
    _last_score_at = now;
    _next_personal_score_at = now + retail::MH_SCORE_OCCUPY_INTERVAL();
    _next_rotation_at = now + base_active_time;
}

// Closes the open hills and starts the intermission. The strikes and the minimap clears both read
// active_zones, so the list is emptied only after them. Owners stay in zone_owner until the hill
// reopens, which is harmless to scoring because that walks the active hills only.
void MultiHillMode::_expire_hills(double now) {
    if (!active_zones.empty()) {
        announce_localised("BASE_DEPLETED", {}, false, true);
        for (const ObjectiveZone& zone : active_zones) trigger_airstrike(server, zone.center);
    }
    _clear_active_zones();
    active_zones.clear();
    zone_occupants.clear();
    _occupant_players.clear();
    phase = "intermission";
    _next_activation_at = now + retail::MH_TIME_BETWEEN_BASE_ACTIVATIONS();
}

// --- tick ------------------------------------------------------------------------------------

asio::awaitable<void> MultiHillMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    co_await _step(wall_clock_seconds());
}

asio::awaitable<void> MultiHillMode::_step(double now) {
    if (ended) co_return;
    // During the intermission nothing is controlled or paid. The step that opens the hills returns
    // too, so their first control pass comes with the next step.
    if (phase == "intermission") {
        if (now >= _next_activation_at) _activate_next(now);
        co_return;
    }
    // No control pass runs once the rotation is due, so nobody can claim a hill whose time is up.
    // Pay is counted up to t, which is capped at that moment: with the rotation due at 100.0 and a
    // step at 100.3, everybody is paid up to 100.0 and then the hills expire.
    if (now < _next_rotation_at) _update_control(now);
    const double t = std::min(now, _next_rotation_at);
    // True means the score limit ended the round, so neither presence pay nor an airstrike may
    // follow.
    if (co_await _award_team_ticks(t)) co_return;
    if (ended) co_return;
    _award_presence_scores(t);
    if (now >= _next_rotation_at) _expire_hills(now);
}

// Rebuilds the occupants of each open hill from the roster, then derives contest, resupply and
// ownership from them. Ownership changes only when exactly one team is present: an empty or
// contested hill keeps the owner it had.
void MultiHillMode::_update_control(double now) {
    for (const ObjectiveZone& zone : active_zones) {
        const int index = zone.index;
        std::map<int, std::set<int>> present{{retail::TEAM1, {}}, {retail::TEAM2, {}}};
        std::map<int, PlayerPtr> by_id;
        for (const PlayerPtr& player : server.players.snapshot()) {
            if (!weapons::is_playable_team(player->team) || !player->alive || !player->spawned)
                continue;
            if (!zone.contains(player->position())) continue;
            if (!objective_presence_eligible(*player)) continue;
            present[player->team].insert(player->id);
            by_id[player->id] = player;
            _occupant_players[player->id] = player;
        }
        zone_occupants[index] = present;
        const auto& blue = present[retail::TEAM1];
        const auto& green = present[retail::TEAM2];

        // Pays one player per opening, even if both teams arrive together. The map is ordered by
        // id, so among several arrivals in the same pass the lowest id gets it.
        if (!_first_paid.contains(index) && !by_id.empty()) {
            _first_paid.insert(index);
            _award_player_score(*by_id.begin()->second, retail::MH_SCORE_FIRST(),
                                retail::MH_FIRST_SCORE_REASON);
        }

        const bool contested = !blue.empty() && !green.empty();
        const bool was_contested = zone_contested[index];
        zone_contested[index] = contested;
        // Announces only the change into a contest, and at most once per cooldown for each hill,
        // so players stepping in and out do not flood the chat. A contest that begins within the
        // cooldown stays silent for its whole length.
        if (contested && !was_contested) {
            const auto shouted = _contested_shout_at.find(index);
            if (shouted == _contested_shout_at.end() ||
                now - shouted->second >= retail::TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN()) {
                _contested_shout_at[index] = now;
                announce_localised("MULTIHILL_CONTESTED");
            }
        }

        // The owner is read before any claim in this pass, so a team that takes the hill now is
        // offered resupply from the next pass on.
        const std::optional<int> owner = zone_owner[index];
        if (!contested && owner) {
            for (const int id : present[*owner]) resupply.offer(*by_id.at(id), now);
        }
        // Beyond this point exactly one team is present, which is why an empty blue set is enough
        // to name the other team as claimant.
        if (contested || by_id.empty()) continue;
        const int claimant = blue.empty() ? retail::TEAM2 : retail::TEAM1;
        if (owner == claimant) continue;
        zone_owner[index] = claimant;
        _send_hill(zone);
        // Taking a hill from the other team pays the control score, while a hill without an owner
        // pays the claim score. Every eligible player of the claiming team on the hill receives
        // it.
        const bool taken = owner.has_value();
        for (const int id : present[claimant]) {
            _award_player_score(
                *by_id.at(id), taken ? retail::MH_SCORE_CONTROL() : retail::MH_SCORE_CLAIM(),
                taken ? retail::MH_CONTROL_SCORE_REASON : retail::MH_CLAIM_SCORE_REASON);
        }
        // The set is ordered, so the player named in the messages is the claimant with the lowest
        // id.
        _announce_claim(*by_id.at(*present[claimant].begin()), claimant, owner);
    }
}

// Words the message by the receiver's side: the named player, their teammates and the enemy each
// get their own. Enemies read that the hill was lost only if their team owned it; when it was
// neutral they read that it was occupied. Players on neither team get no text.
void MultiHillMode::_announce_claim(const Player& decisive, int team,
                                    std::optional<int> old_owner) {
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (player.get() == &decisive) {
            announce_localised_to_player(*player, "MULTIHILL_OCCUPIED_YOU", {decisive.name});
        } else if (player->team == team) {
            announce_localised_to_player(*player, "MULTIHILL_OCCUPIED_FRIENDLY", {decisive.name});
        } else if (player->team == weapons::get_enemy_team(team)) {
            if (old_owner == player->team) {
                announce_localised_to_player(*player, "MULTIHILL_LOST");
            } else {
                announce_localised_to_player(*player, "MULTIHILL_OCCUPIED_ENEMY", {decisive.name});
            }
        }
    }
    audio::play_team_relative(server, team, audio::SND_EVENT_POSITIVE, audio::SND_EVENT_NEGATIVE);
}

asio::awaitable<bool> MultiHillMode::_award_team_ticks(double t) {
    const double rate = retail::MH_TEAM_SCORE_TICK_RATE();
    // Counts whole ticks only. The lower bound of zero covers a wall clock that was set back,
    // where the difference is negative.
    const double ticks = std::max(0.0, std::floor((t - _last_score_at) / rate));
    if (ticks < 1.0) co_return false;
    // Advancing by the paid ticks and not to t carries the remainder over. With a rate of 1, a
    // last payment at 10.0 and t at 12.7, two ticks are paid and the mark moves to 12.0, leaving
    // 0.7 for later.
    _last_score_at += ticks * rate;
    const auto points = static_cast<std::int64_t>(ticks) * retail::MH_TEAM_SCORE_PER_TICK();
    std::set<int> added;
    // Every hill pays separately, so a team holding two uncontested hills gets the points twice.
    // The set of teams lets each new total be broadcast once, after all hills are added.
    for (const ObjectiveZone& zone : active_zones) {
        const std::optional<int> owner = zone_owner[zone.index];
        if (!owner || zone_contested[zone.index]) continue;
        if (Team* side = server.team(*owner)) {
            side->add_score(points);
            added.insert(*owner);
        }
    }
    for (const int team : {retail::TEAM1, retail::TEAM2}) {
        if (!added.contains(team)) continue;
        if (const Team* side = server.team(team))
            server.broadcast_set_score(*side, retail::MH_CONTROL_SCORE_REASON);
    }
    const Team* blue = server.team(retail::TEAM1);
    const Team* green = server.team(retail::TEAM2);
    if (blue == nullptr || green == nullptr) co_return false;
    // The limit is tested after both teams were paid, so both can pass it in the same call. The
    // higher score then wins, and only equal scores draw.
    if (blue->score < score_limit && green->score < score_limit) co_return false;
    if (blue->score == green->score) {
        announce_localised("GAME_DRAWN");
        co_await on_mode_end(std::nullopt);
    } else {
        co_await _end_by_score(blue->score > green->score ? retail::TEAM1 : retail::TEAM2);
    }
    co_return true;
}

void MultiHillMode::_award_presence_scores(double t) {
    if (phase != "active" || t < _next_personal_score_at) return;
    const double interval = retail::MH_SCORE_OCCUPY_INTERVAL();
    // Counts every payment due by t, the first included. With an interval of 5, a due time of 105
    // and t at 112, periods is 1 + floor(7 / 5) = 2 and the next due time becomes 115.
    const auto periods =
        static_cast<std::int64_t>(1 + std::floor((t - _next_personal_score_at) / interval));
    _next_personal_score_at += static_cast<double>(periods) * interval;
    // The ids date from the last control pass, so each is looked up again: the player may have
    // left, died or changed team since then.
    const auto pay = [&](int team, const std::set<int>& ids, std::int64_t amount, int reason) {
        for (const int id : ids) {
            const PlayerPtr player = server.players.get(id);
            if (!player || !player->alive || player->team != team) continue;
            const auto recorded = _occupant_players.find(id);
            if (recorded == _occupant_players.end() || recorded->second.lock() != player) continue;
            _award_player_score(*player, amount, reason);
        }
    };
    for (const ObjectiveZone& zone : active_zones) {
        auto& occupants = zone_occupants[zone.index];
        // A contested hill pays the occupants of both teams, whoever owns it. An uncontested one
        // pays only its owner's occupants, and a hill without an owner pays nobody.
        if (zone_contested[zone.index]) {
            for (const int team : {retail::TEAM1, retail::TEAM2})
                pay(team, occupants[team], periods * retail::MH_SCORE_CONTEST(),
                    retail::MH_CONTEST_SCORE_REASON);
        } else if (const std::optional<int> owner = zone_owner[zone.index]) {
            pay(*owner, occupants[*owner], periods * retail::MH_SCORE_OCCUPY(),
                retail::MH_OCCUPY_SCORE_REASON);
        }
    }
}

// Common exit for all personal scores. A player object that no longer owns its slot gets neither
// points nor a packet.
void MultiHillMode::_award_player_score(Player& player, std::int64_t amount, int reason) {
    if (!_owns_slot(&player)) return;
    player.score += amount;
    scoreboard::send_player_score(server, player, reason);
}

// The pointer refers into active_zones and is valid only until that list changes.
const ObjectiveZone* MultiHillMode::_active_hill_at(const ZonePoint& position) const {
    for (const ObjectiveZone& zone : active_zones)
        if (zone.contains(position)) return &zone;
    return nullptr;
}

// --- hooks -----------------------------------------------------------------------------------

asio::awaitable<void> MultiHillMode::on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                                    int kill_type) {
    co_await BaseMode::on_player_kill(killer, victim, kill_type);
    // Checked after the base handler has been awaited, so a round that ended meanwhile pays
    // nothing. Suicides and kills within a team earn no objective score.
    if (ended || phase != "active" || !killer || !victim || killer == victim) co_return;
    if (!_owns_slot(killer.get())) co_return;
    if (!weapons::is_playable_team(killer->team) ||
        victim->team != weapons::get_enemy_team(killer->team))
        co_return;
    // A neutral hill holds an empty optional, which never equals a team, so it counts as not owned
    // by the killer.
    const auto owned_by_killer = [&](const ObjectiveZone& zone) {
        const auto it = zone_owner.find(zone.index);
        return it != zone_owner.end() && it->second == killer->team;
    };
    // A kill pays at most one bonus, and defending comes first: a killer standing on an own hill
    // who hits a victim on an enemy hill gets the defend score only. Assault depends on where the
    // victim stood, and a neutral hill qualifies.
    if (const ObjectiveZone* hill = _active_hill_at(killer->position());
        hill != nullptr && owned_by_killer(*hill)) {
        _award_player_score(*killer, retail::MH_SCORE_DEFEND(), retail::MH_DEFEND_SCORE_REASON);
    } else if (const ObjectiveZone* attacked = _active_hill_at(victim->position());
               attacked != nullptr && !owned_by_killer(*attacked)) {
        _award_player_score(*killer, retail::MH_SCORE_ASSAULT(), retail::MH_ASSAULT_SCORE_REASON);
    }
}

void MultiHillMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    // Gives a newcomer the open hills in their present owner colours; during an intermission the
    // list is empty and nothing is sent.
    for (const ObjectiveZone& zone : active_zones) _send_hill(zone, &connection);
    send_start_cue_to(connection);
}

std::optional<std::string> MultiHillMode::start_cue_for(const Player*) const {
    return "MULTI_HILL_START";
}

// Tells the escape watch that a player standing on any open hill is at an objective, whichever
// team owns it.
bool MultiHillMode::escape_watch_objective_player(const Player& player) const {
    return _active_hill_at(player.position()) != nullptr;
}

std::unique_ptr<BaseMode> make_multi_hill_mode(KelvarnServer& server) {
    return std::make_unique<MultiHillMode>(server);
}

}  // namespace kelvarn
