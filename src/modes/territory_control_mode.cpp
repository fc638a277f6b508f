/*
 * Runs a round in which two teams capture zones laid out between their bases. Each territory keeps
 * a progress value from 0.0 (TEAM1) through 0.5 (neutral) to 1.0 (TEAM2), and its owner follows
 * from where that value moves. A timed capture tick finds who stands in each zone, reports entries
 * and exits, moves progress and collects captures; a slower timer pays the occupants recorded by
 * the last capture tick. The team score is the number of territories owned, so owning all of them
 * ends the round.
 */
#include "modes/territory_control_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "modes/mode_settings.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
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

constexpr std::string_view MODE_CODE = "tc";
constexpr std::array<int, 3> WHITE{255, 255, 255};
// These anchors serve only when there is no world to ask; they lie on one line along x.
constexpr std::array<double, 3> FALLBACK_ANCHOR_TEAM1{64.0, 256.0, 58.0};
constexpr std::array<double, 3> FALLBACK_ANCHOR_TEAM2{448.0, 256.0, 58.0};
constexpr double FALLBACK_SURFACE_Z = 58.0;
// Shares of the way from TEAM1's anchor to TEAM2's, symmetric about the middle. Between the
// fallback anchors they give x = 121.6, 188.8, 256, 323.2 and 390.4.
constexpr std::array<double, 5> FALLBACK_FRACTIONS{0.15, 0.325, 0.5, 0.675, 0.85};
constexpr double SNAP = 1e-9;
// A multiplier of zero would freeze captures and a negative one would run them backwards, so the
// setting is held above both.
constexpr double MIN_CAPTURE_MULTIPLIER = 0.1;

Logger log() {
    return get_logger("server.modes.territory_control_mode");
}

// Dead or unspawned players do not count as present, so dying inside a zone is treated as leaving
// it.
bool eligible_body(const Player& player) {
    return weapons::is_playable_team(player.team) && player.alive && player.spawned;
}

// Per-player HUD states go only to a client in the game scene.
void send_to_player(const Player& player, const packets::Bytes& bytes) {
    Connection* connection = player.connection;
    if (connection == nullptr || !connection->in_game) return;
    connection->send(bytes, true);
}

}  // namespace

// Linear interpolation over (player count, percent) points, which must be in rising order of
// count. If the table held (1, 10) and (3, 20), two players would give 15. Counts beyond the last
// point get the last rate.
double tc_capture_percent_per_tick(int players) {
    if (players <= 0) return 0.0;
    std::vector<std::pair<double, double>> points;
    for (const retail::RetailValue& point : retail::TC_CAPTURE_RATE().items())
        points.emplace_back(point.items().at(0).as_double(), point.items().at(1).as_double());
    const double count = players;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const auto [x0, y0] = points[i - 1];
        const auto [x1, y1] = points[i];
        if (count <= x1) return y0 + (y1 - y0) * (count - x0) / (x1 - x0);
    }
    return points.empty() ? 0.0 : points.back().second;
}

// An index outside the name table falls back to a number counted from one, so index 7 would read
// "8".
std::string territory_name(int index) {
    const auto& names = retail::TC_BASENAMES().items();
    if (index >= 0 && static_cast<std::size_t>(index) < names.size())
        return names[static_cast<std::size_t>(index)].as_text();
    return std::to_string(index + 1);
}

// Turns progress into the pair sent to clients: who is gaining, and how far in percent. It is
// measured from the owner's resting point, where half the line is 100 percent. TEAM1's territory
// at 0.25 gives TEAM2 at 50; a neutral one at 0.4 gives TEAM1 at 20.
std::pair<int, double> _wire_capture(const Territory& territory) {
    const double anchor = territory.owner == retail::TEAM1   ? 0.0
                          : territory.owner == retail::TEAM2 ? 1.0
                                                             : 0.5;
    const double delta = territory.progress - anchor;
    const double amount = std::min(100.0, std::fabs(delta) / 0.5 * 100.0);
    // At the resting point the sign says nothing about a side, so the attacker recorded by the
    // capture tick is reported instead.
    if (amount == 0.0) return {territory.attacker, 0.0};
    return {delta > 0.0 ? retail::TEAM2 : retail::TEAM1, amount};
}

TerritoryControlMode::TerritoryControlMode(KelvarnServer& server_)
    : BaseMode(server_), resupply(server_, MODE_CODE) {
    name = "Territory Control";
    description = "Capture and hold all active territories.";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    // The choice of zones divides by this count minus one, so it must be at least 2. The cast
    // drops a fraction: 3.7 becomes 3.
    max_active_bases = static_cast<int>(std::clamp(
        strict_ruled_real(config, MODE_CODE, "max_active_bases", "RULE_TC_MAX_ACTIVE_BASES")
            .value_or(retail::TC_DEFAULT_BASE_COUNT_TO_USE()),
        2.0, 5.0));
    capture_multiplier = std::max(
        MIN_CAPTURE_MULTIPLIER,
        strict_ruled_real(config, MODE_CODE, "capture_rate", "RULE_CAPTURE_RATE").value_or(1.0));
    // Holds only until the round starts, when the limit becomes the number of territories really
    // built.
    score_limit = retail::TC_DEFAULT_BASE_COUNT_TO_USE();
    time_limit = config.configured_time_limit(MODE_CODE, DEFAULT_TIME_LIMIT);
}

// --- round ------------------------------------------------------------------------------------

asio::awaitable<void> TerritoryControlMode::on_mode_start() {
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    _build_territories();
    // Must follow the build, since it counts its result. The floor of 1 keeps a score of zero from
    // ever meeting the limit.
    score_limit = std::max<std::int64_t>(1, static_cast<std::int64_t>(territories.size()));
    _enter_shout_at.clear();
    resupply.reset();
    const double now = wall_clock_seconds();
    // The first step after the start already runs a capture tick, while presence points wait a
    // full interval.
    _next_capture_at = now;
    _next_personal_score_at = now + retail::TC_SCORE_OCCUPY_INTERVAL();
    for (const Territory& territory : territories) {
        _send_zone(territory);
        _broadcast_state(territory, retail::TC_INITIAL_INFO);
        _broadcast_state(territory, retail::TC_BASE_ACTIVATE);
    }
    _publish_scores();
    broadcast_start_cue();
    log().info("Territory Control started with %d active bases at %.2fx capture rate",
               territories.size(), capture_multiplier);
}

asio::awaitable<void> TerritoryControlMode::deactivate() {
    // Clients are told that the territories are off before the base mode shuts down.
    for (const Territory& territory : territories)
        _broadcast_state(territory, retail::TC_BASE_DEACTIVATE);
    co_await BaseMode::deactivate();
}

void TerritoryControlMode::_build_territories() {
    territories.clear();
    world::WorldManager* world = server.world_manager.get();
    std::array<double, 3> a = FALLBACK_ANCHOR_TEAM1, b = FALLBACK_ANCHOR_TEAM2;
    if (world != nullptr) {
        // With a world present, its own base anchors replace the constants. They set the direction
        // in which zones are ordered and the line on which fallback zones are placed.
        a = world->team_base_anchor(retail::TEAM1);
        b = world->team_base_anchor(retail::TEAM2);
    }
    const double dx = b[0] - a[0], dy = b[1] - a[1];

    std::vector<ObjectiveZone> zones;
    if (world != nullptr) {
        const auto& authored = world->map_metadata().neutral_base_zones;
        const int shift = world->map() ? world->map()->source_z_shift() : 0;
        // Entries past MAX_AUTHORED are dropped in file order, before any sorting by position.
        const std::size_t count = std::min(authored.size(), MAX_AUTHORED);
        for (std::size_t i = 0; i < count; ++i)
            zones.push_back(from_map_zone(static_cast<int>(i), authored[i], shift));
    }
    // Two zones are the least that give each team one, so a map with fewer uses the generated set.
    if (zones.size() >= 2) {
        // If both anchors share the same x and y there is no direction to sort along, and the
        // authored order stands.
        if (std::fabs(dx) + std::fabs(dy) >= 1e-6) {
            // Projects the zone's centre onto the line from TEAM1's anchor to TEAM2's; a larger
            // key is nearer TEAM2. The later split of owners relies on this order. The key is not
            // normalised, as only comparisons matter.
            const auto key = [&](const ObjectiveZone& zone) {
                return (zone.center[0] - a[0]) * dx + (zone.center[1] - a[1]) * dy;
            };
            std::stable_sort(
                zones.begin(), zones.end(),
                [&](const ObjectiveZone& l, const ObjectiveZone& r) { return key(l) < key(r); });
        }
    } else {
        // A lone authored zone is thrown away too, so that the generated ones are numbered from 0.
        zones.clear();
        for (const double fraction : FALLBACK_FRACTIONS) {
            const double x = a[0] + dx * fraction, y = a[1] + dy * fraction;
            std::array<double, 3> centre{x, y, FALLBACK_SURFACE_Z};
            if (world != nullptr) centre = world->dry_ground_anchor(x, y, FALLBACK_ANCHOR_SEARCH);
            zones.push_back(around(static_cast<int>(zones.size()), centre, FALLBACK_RADIUS,
                                   FALLBACK_ABOVE, FALLBACK_BELOW));
        }
        const std::string map_name =
            world != nullptr && !world->map_name().empty() ? world->map_name() : "<unknown>";
        log().warning("Map %s has no complete TC objective sidecar; using dry corridor bases",
                      map_name);
    }

    // Spread the territories in play evenly along the line, both ends kept.
    const std::size_t n = zones.size();
    const auto k = static_cast<std::size_t>(max_active_bases);
    std::vector<ObjectiveZone> chosen;
    if (n <= k) {
        chosen = zones;
    } else {
        // Picks k of n zones at even spacing: 5 zones with k = 3 give indexes 0, 2 and 4; 4 zones
        // with k = 3 give 0, 1.5 rounded to 2, and 3. As n is greater than k the spacing exceeds
        // one, so no zone is picked twice.
        for (std::size_t i = 0; i < k; ++i) {
            const double at =
                std::nearbyint(static_cast<double>(i * (n - 1)) / static_cast<double>(k - 1));
            chosen.push_back(zones[static_cast<std::size_t>(at)]);
        }
    }
    const int m = static_cast<int>(chosen.size());
    for (int i = 0; i < m; ++i) {
        Territory territory;
        territory.zone = chosen[static_cast<std::size_t>(i)];
        // Renumbered by position among the chosen zones, because the wire index, map icon,
        // territory name and shout cooldown key all derive from it.
        territory.zone.index = i;
        // The first half goes to TEAM1 and the last half to TEAM2. With 5 territories, 0 and 1 are
        // TEAM1's, 3 and 4 TEAM2's, and 2 takes neither branch; with 4 there is no middle one.
        if (i < m / 2) {
            territory.owner = retail::TEAM1;
            territory.progress = 0.0;
        } else if (i > (m - 1) / 2) {
            territory.owner = retail::TEAM2;
            territory.progress = 1.0;
        }
        territory.last_non_neutral_owner = territory.owner;
        territories.push_back(std::move(territory));
    }
}

// --- packets ----------------------------------------------------------------------------------

packets::TerritoryBaseState TerritoryControlMode::_state_packet(const Territory& territory,
                                                                int action) const {
    packets::TerritoryBaseState packet;
    packet.base_index = territory.zone.index;
    packet.action = action;
    packet.controlled_by = territory.owner;
    const auto [attacked_by, amount] = _wire_capture(territory);
    packet.attacked_by = attacked_by;
    packet.capture_amount = static_cast<float>(amount);
    return packet;
}

void TerritoryControlMode::_broadcast_state(const Territory& territory, int action) {
    server.broadcast(_state_packet(territory, action).generate());
}

// Without a connection the zone goes to everyone. It is sent again whenever the owner changes,
// since the colour shows the owner; white stands for a territory without one.
void TerritoryControlMode::_send_zone(const Territory& territory, Connection* connection) {
    std::array<int, 3> colour = WHITE;
    if (weapons::is_playable_team(territory.owner)) {
        if (const Team* owner = server.team(territory.owner)) colour = owner->color;
    }
    const auto bytes = minimap_zone_packet(territory.zone, colour,
                                           retail::ZONE_ICON_TERRITORY_A + territory.zone.index,
                                           retail::TEAM_NEUTRAL)
                           .generate();
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes);
    }
}

int TerritoryControlMode::_owned_by(int team) const {
    return static_cast<int>(std::count_if(territories.begin(), territories.end(),
                                          [team](const Territory& t) { return t.owner == team; }));
}

// Sends both teams' counts. It runs at the start and after a tick that changed an owner, and must
// come before the score is compared with the limit.
void TerritoryControlMode::_publish_scores() {
    for (const int team : {retail::TEAM1, retail::TEAM2}) {
        if (Team* side = server.team(team)) {
            // Assigned, not added: the score is the territory count, lock or no lock.
            side->score = _owned_by(team);
            server.broadcast_set_score(*side, retail::TC_CONTROL_SCORE_REASON);
        }
    }
}

// --- tick ------------------------------------------------------------------------------------

asio::awaitable<void> TerritoryControlMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    co_await _step(wall_clock_seconds());
}

asio::awaitable<void> TerritoryControlMode::_step(double now) {
    // The base tick runs first and may already have ended the round.
    if (ended) co_return;
    const double rate = retail::TC_CAPTURE_TICK_RATE();
    if (now >= _next_capture_at) {
        // Time since the due moment plus one tick, so a late tick loses no capture time. With a
        // rate of 1 s, due at 100.0 and run at 100.3, it credits 1.3 s, and the next tick is due
        // at 101.3.
        const double elapsed = std::max(rate, now - _next_capture_at + rate);
        _next_capture_at = now + rate;
        // The cap keeps a long stall from turning into one huge capture step.
        co_await _capture_tick(std::min(elapsed, MAX_CAPTURE_ELAPSED), now);
    }
    // The capture tick may have ended the round, so this is checked again before paying.
    if (ended || now < _next_personal_score_at) co_return;
    const double interval = retail::TC_SCORE_OCCUPY_INTERVAL();
    // Counts every interval that has passed. With a 10 s interval, due at 100 and run at 125, it
    // pays 1 + floor(2.5) = 3 periods and sets the next due time to 130, keeping the original
    // rhythm.
    const auto periods = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(1 + std::floor((now - _next_personal_score_at) / interval)));
    _next_personal_score_at += static_cast<double>(periods) * interval;
    _award_presence_scores(periods);
}

asio::awaitable<void> TerritoryControlMode::_capture_tick(double elapsed, double now) {
    bool owner_changed = false;
    std::vector<std::pair<const Territory*, bool>> captures;  // (territory, from the enemy)
    for (Territory& territory : territories) {
        // Both teams get an entry even when nobody is inside, because the transition code reads
        // them with `at`, which throws on a missing key.
        std::map<int, std::map<int, PlayerPtr>> current{{retail::TEAM1, {}}, {retail::TEAM2, {}}};
        for (const PlayerPtr& player : server.players.snapshot()) {
            if (!eligible_body(*player) || !territory.zone.contains(player->position())) continue;
            if (!objective_presence_eligible(*player)) continue;
            current[player->team][player->id] = player;
        }
        // Runs before progress moves, so entry shouts are judged against the owner from before
        // this tick.
        _send_presence_transitions(territory, current, now);

        const auto blue = static_cast<int>(current[retail::TEAM1].size());
        const auto green = static_cast<int>(current[retail::TEAM2].size());
        const bool contested = blue > 0 && green > 0;
        // Sent only when the state flips, not on each tick of a standing fight.
        if (contested != territory.contested) {
            territory.contested = contested;
            _broadcast_state(territory,
                             contested ? retail::TC_BASE_CONTENDED : retail::TC_BASE_UNCONTENDED);
        }
        // Supplies are offered only to the owner's players, and only while no enemy is inside.
        if (!contested && weapons::is_playable_team(territory.owner)) {
            for (const auto& [id, player] : current[territory.owner]) resupply.offer(*player, now);
        }
        // Positive pushes towards TEAM2, negative towards TEAM1. Any mix of both teams gives 0, so
        // 3 against 1 is a standstill, not a slow capture.
        const int net = contested ? 0 : green - blue;
        territory.attacker = net > 0   ? retail::TEAM2
                             : net < 0 ? retail::TEAM1
                                       : retail::TEAM_NEUTRAL;
        // An empty or contested territory keeps its progress; nothing drifts back towards the
        // owner.
        if (net == 0) continue;

        // The rate is a percentage of half the line, the stretch from neutral to owned. At 20
        // percent per tick, multiplier 1 and exactly one tick elapsed, the step is 0.1, so going
        // from 0.5 to 1.0 takes five ticks.
        const double step = tc_capture_percent_per_tick(std::abs(net)) / 100.0 * 0.5 *
                            capture_multiplier * (elapsed / retail::TC_CAPTURE_TICK_RATE());
        const double old_progress = territory.progress;
        double progress = old_progress + (net > 0 ? step : -step);
        // Repeated adding misses the exact anchors: five steps of 0.1 from 0.5 end at
        // 0.9999999999999999. Without the snap that capture would need one more tick.
        for (const double anchor : {0.0, 0.5, 1.0})
            if (std::fabs(progress - anchor) < SNAP) progress = anchor;
        progress = std::clamp(progress, 0.0, 1.0);
        territory.progress = progress;

        const int previous = territory.owner;
        // The ends are tested first, so a step large enough to cross the whole line hands the
        // territory over without a neutral stage.
        if (progress <= 0.0) {
            territory.owner = retail::TEAM1;
        } else if (progress >= 1.0) {
            territory.owner = retail::TEAM2;
        } else if (weapons::is_playable_team(previous) &&
                   (progress == 0.5 || (old_progress < 0.5) != (progress < 0.5))) {
            // An owner loses the territory on reaching or crossing the middle, as when TEAM1's
            // moves from 0.48 to 0.55. The loser is remembered to grade the next capture.
            territory.last_non_neutral_owner = previous;
            territory.owner = retail::TEAM_NEUTRAL;
        }
        if (territory.owner != previous) {
            owner_changed = true;
            _send_zone(territory);
            if (weapons::is_playable_team(territory.owner)) {
                // Tells a capture from the enemy from a mere claim. A team that retakes a
                // territory it was itself the last to own gets the claim award, as does the first
                // owner of one that began neutral.
                const bool was_enemy =
                    territory.last_non_neutral_owner == weapons::get_enemy_team(territory.owner);
                // The pointer stays valid because the territories vector is not resized during the
                // tick.
                captures.emplace_back(&territory, was_enemy);
                for (const auto& [id, player] : current[territory.owner]) {
                    _award_player(*player,
                                  was_enemy ? retail::TC_SCORE_CONTROL() : retail::TC_SCORE_CLAIM(),
                                  was_enemy ? retail::TC_CONTROL_SCORE_REASON
                                            : retail::TC_CLAIM_SCORE_REASON);
                }
                territory.last_non_neutral_owner = territory.owner;
            }
        }
        // Goes out on each tick with a one-sided presence, even if progress is already at its end.
        _broadcast_state(territory, retail::TC_BASE_CAPTURE_UPDATE);
    }
    if (!owner_changed) co_return;
    // Scores and announcements wait until all territories are processed, so the numbers in them
    // include every change of this tick.
    _publish_scores();
    for (const auto& [territory, was_enemy] : captures)
        _announce_capture(*territory, territory->owner, was_enemy);
    for (const int team : {retail::TEAM1, retail::TEAM2}) {
        const Team* side = server.team(team);
        if (side != nullptr && side->score >= score_limit) {
            co_await _end_by_score(team);
            co_return;
        }
    }
}

void TerritoryControlMode::_send_presence_transitions(
    Territory& territory, const std::map<int, std::map<int, PlayerPtr>>& current, double now) {
    for (const int team : {retail::TEAM1, retail::TEAM2}) {
        const std::map<int, PlayerPtr>& here = current.at(team);
        // A reference into the stored set, which is replaced further down; everything that needs
        // the old occupants must come before that.
        const std::set<int>& before = territory.occupants[team];
        std::set<int> entrants;
        for (const auto& [id, player] : here) {
            if (before.contains(id)) continue;
            entrants.insert(id);
            send_to_player(*player, _state_packet(territory, retail::TC_BASE_ENTERING).generate());
        }
        for (const int id : before) {
            if (here.contains(id)) continue;
            // An id may have passed to another player since the last tick. The weak pointer
            // recorded with it makes sure that only the same player gets the leaving state.
            const PlayerPtr now_under_id = server.players.get(id);
            const PlayerPtr recorded = territory.occupant_players[team][id].lock();
            if (now_under_id && now_under_id == recorded)
                send_to_player(*now_under_id,
                               _state_packet(territory, retail::TC_BASE_LEAVING).generate());
        }
        // Read now, because the reference will see the new set after the move below.
        const bool was_empty = before.empty();
        std::set<int> ids;
        std::map<int, std::weak_ptr<Player>> players;
        for (const auto& [id, player] : here) {
            ids.insert(id);
            players[id] = player;
        }
        territory.occupants[team] = std::move(ids);
        territory.occupant_players[team] = std::move(players);
        // Only the first arrivals of a team are announced, and not in a territory the team already
        // owns. Further players joining them cause no shout.
        if (was_empty && !here.empty() && territory.owner != team)
            _announce_team_entered(territory, team, entrants, now);
    }
}

void TerritoryControlMode::_announce_team_entered(const Territory& territory, int team,
                                                  const std::set<int>& entrants, double now) {
    // The cooldown is kept for each pair of territory and team, so one team's entry does not
    // silence the other's.
    const std::pair<int, int> key{territory.zone.index, team};
    if (const auto it = _enter_shout_at.find(key);
        it != _enter_shout_at.end() &&
        now - it->second < retail::TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN()) {
        return;
    }
    if (entrants.empty()) return;
    _enter_shout_at[key] = now;
    // The set is ordered, so this is the entrant with the lowest id, not necessarily the first to
    // step in.
    const PlayerPtr leader = server.players.get(*entrants.begin());
    const std::string leader_name = leader ? leader->name : std::string();
    const std::string letter = territory_name(territory.zone.index);
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (player->team == team) {
            if (entrants.contains(player->id)) {
                announce_localised_to_player(*player, "TC_ENTER_BASE_PLAYER", {letter});
            } else {
                announce_localised_to_player(*player, "TC_ENTER_BASE_TEAMMATES",
                                             {letter, leader_name});
            }
        } else if (player->team == weapons::get_enemy_team(team)) {
            announce_localised_to_player(*player, "TC_ENTER_BASE_OPPOSITION",
                                         {letter, leader_name});
        }
    }
}

void TerritoryControlMode::_announce_capture(const Territory& territory, int capturer,
                                             bool was_enemy) {
    const std::string letter = territory_name(territory.zone.index);
    const int total = static_cast<int>(territories.size());
    const int loser = weapons::get_enemy_team(capturer);
    // The capturing team hears how many territories it still needs, the other side how many it has
    // left. If 3 of 5 are now the capturer's, it gets 2 and 5. The counts are taken live, after
    // all owner changes of the tick.
    announce_localised_to_team(
        capturer, was_enemy ? "TC_CAPTURED_CAPTURINGTEAM" : "TC_NEUTRALCAPTURED_CAPTURINGTEAM",
        {letter, std::to_string(total - _owned_by(capturer)), std::to_string(total)});
    announce_localised_to_team(
        loser, was_enemy ? "TC_CAPTURED_LOSINGTEAM" : "TC_NEUTRALCAPTURED_LOSINGTEAM",
        {letter, std::to_string(_owned_by(loser)), std::to_string(total)});
    audio::play_team_relative(server, capturer, audio::SND_EVENT_POSITIVE,
                              audio::SND_EVENT_NEGATIVE);
}

void TerritoryControlMode::_award_presence_scores(std::int64_t periods) {
    for (Territory& territory : territories) {
        // Pays the occupants recorded by the last capture tick, who may have changed since. A
        // player who left, whose id was reused or who switched team gets nothing.
        const auto pay = [&](int team, std::int64_t amount, int reason) {
            for (const int id : territory.occupants[team]) {
                const PlayerPtr player = server.players.get(id);
                if (!player || player != territory.occupant_players[team][id].lock() ||
                    player->team != team)
                    continue;
                _award_player(*player, amount, reason);
            }
        };
        // A contested territory pays both teams at the contend rate. Otherwise only the owner's
        // occupants are paid, so lone attackers earn nothing until they capture.
        if (territory.contested) {
            for (const int team : {retail::TEAM1, retail::TEAM2})
                pay(team, periods * retail::TC_SCORE_CONTEND_HILL(),
                    retail::TC_CONTEND_SCORE_REASON);
        } else if (weapons::is_playable_team(territory.owner)) {
            pay(territory.owner, periods * retail::TC_SCORE_OCCUPY_PERHILL(),
                retail::TC_OCCUPY_SCORE_REASON);
        }
    }
}

// Presence, capture and kill points all pass through here, so a changed score is always sent with
// its reason.
void TerritoryControlMode::_award_player(Player& player, std::int64_t amount, int reason) {
    if (!_owns_slot(&player)) return;
    player.score += amount;
    scoreboard::send_player_score(server, player, reason);
}

// Returns the first match, so where zones overlap the lower index wins; null means the position is
// outside them all.
const Territory* TerritoryControlMode::_territory_at(const ZonePoint& position) const {
    for (const Territory& territory : territories)
        if (territory.zone.contains(position)) return &territory;
    return nullptr;
}

// --- hooks -----------------------------------------------------------------------------------

asio::awaitable<void> TerritoryControlMode::on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                                           int kill_type) {
    // The generic kill score is handled before the filters below, so it does not depend on where
    // the kill took place.
    co_await BaseMode::on_player_kill(killer, victim, kill_type);
    if (ended || !killer || !victim || killer == victim) co_return;
    if (!_owns_slot(killer.get())) co_return;
    if (!weapons::is_playable_team(killer->team) ||
        victim->team != weapons::get_enemy_team(killer->team))
        co_return;
    // At most one bonus per kill, and defending comes first: a killer inside his own territory
    // gets the defend award even if the victim stood in an enemy one.
    if (const Territory* held = _territory_at(killer->position());
        held != nullptr && held->owner == killer->team) {
        _award_player(*killer, retail::TC_SCORE_KILL_KILLERINHILL(),
                      retail::TC_DEFEND_SCORE_REASON);
    } else if (const Territory* attacked = _territory_at(victim->position());
               attacked != nullptr && attacked->owner != killer->team) {
        // Neutral territories count here as well, since the test is only that the killer's team
        // does not own it.
        _award_player(*killer, retail::TC_SCORE_KILL_VICTIMINHILL(),
                      retail::TC_ASSAULT_SCORE_REASON);
    }
}

void TerritoryControlMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    for (const Territory& territory : territories) {
        _send_zone(territory, &connection);
        connection.send(_state_packet(territory, retail::TC_INITIAL_INFO).generate(), true);
        connection.send(_state_packet(territory, retail::TC_BASE_ACTIVATE).generate(), true);
        // The contested state is otherwise broadcast only when it flips, so a joiner would miss a
        // fight already under way.
        if (territory.contested)
            connection.send(_state_packet(territory, retail::TC_BASE_CONTENDED).generate(), true);
    }
    send_start_cue_to(connection);
}

std::optional<std::string> TerritoryControlMode::start_cue_for(const Player*) const {
    return "TC_START";
}

// True inside any territory, whoever owns it.
bool TerritoryControlMode::escape_watch_objective_player(const Player& player) const {
    return _territory_at(player.position()) != nullptr;
}

std::unique_ptr<BaseMode> make_territory_control_mode(KelvarnServer& server) {
    return std::make_unique<TerritoryControlMode>(server);
}

}  // namespace kelvarn
