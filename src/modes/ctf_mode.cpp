/*
 * Runs capture the flag as a small state machine per intel, kept in maps keyed by the team that
 * owns the intel, not by the team carrying it. A holder means carried; no holder with a drop time
 * of 0 means at home; no holder with a positive drop time means lying where it fell. on_mode_start
 * lays out bases and intels, on_tick drives touches, captures and timed returns, and the player
 * hooks drop what a carrier held. Each transition updates the holder, position and drop time
 * together with the Team record and the map entity, so a new transition has to touch them all.
 */
#include "modes/ctf_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "modes/mode_settings.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "server/data/weapons.h"
#include "server/entities/entity_registry.h"
#include "server/entities/pickups.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/change_player_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn {

using namespace mode_settings;

namespace {

constexpr std::array<int, 2> TEAMS{retail::TEAM1, retail::TEAM2};
// Used when no world is loaded. The two x values lie 192 to either side of 256, so the bases
// mirror each other.
constexpr double DEFAULT_FALLBACK_BASE_X1 = 64.0;
constexpr double DEFAULT_FALLBACK_BASE_X2 = 448.0;
constexpr double DEFAULT_FALLBACK_BASE_Y = 256.0;

Logger log() {
    return get_logger("server.modes.ctf_mode");
}

int enemy_of(int team) {
    return team == retail::TEAM1 ? retail::TEAM2 : retail::TEAM1;
}

int clamp_rounded(double value, int high) {
    // nearbyint follows the current rounding mode, by default half to even, so 2.5 gives 2 and 3.5
    // gives 4.
    const double rounded = std::nearbyint(value);
    // Written as a negated comparison so that NaN also ends up as 0. The upper bound is tested
    // before the cast because converting a double that does not fit an int is undefined.
    if (!(rounded >= 0.0)) return 0;
    return rounded > high ? high : static_cast<int>(rounded);
}

std::string position_text(const SpawnPosition& p) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "(%.1f, %.1f, %.1f)", p[0], p[1], p[2]);
    return buffer;
}

// Shares its keys with kill_event_reasons. An event name added to one table needs an entry in the
// other, since award_kill_event is handed both for the same event.
const std::map<std::string, std::int64_t, std::less<>>& kill_event_amounts() {
    static const std::map<std::string, std::int64_t, std::less<>> table{
        {"intercept", retail::CTF_SCORE_INTERCEPT()},
        {"carrier_defend", retail::CTF_SCORE_CARRIER_DEFEND()},
        {"defend", retail::CTF_SCORE_DEFEND()},
        {"assault", retail::CTF_SCORE_ASSAULT()},
        {"assault_enemy", retail::CTF_SCORE_ASSAULT_ENEMY()},
        {"distract", retail::CTF_SCORE_DISTRACT()}};
    return table;
}

const std::map<std::string, int, std::less<>>& kill_event_reasons() {
    static const std::map<std::string, int, std::less<>> table{
        {"intercept", retail::CTF_INTERCEPT_SCORE_REASON},
        {"carrier_defend", retail::CTF_CARRIER_DEFEND_SCORE_REASON},
        {"defend", retail::CTF_DEFEND_SCORE_REASON},
        {"assault", retail::CTF_ASSAULT_SCORE_REASON},
        {"assault_enemy", retail::CTF_ASSAULT_ENEMY_SCORE_REASON},
        {"distract", retail::CTF_DISTRACT_SCORE_REASON}};
    return table;
}

}  // namespace

CTFMode::CTFMode(KelvarnServer& server_, const CTFVariant& variant) : BaseMode(server_) {
    name = std::string(variant.name);
    // Has to be set before the lambdas below run, because they look settings up under this mode
    // code.
    mode_code = std::string(variant.mode_code);
    intel_offset_from_base = variant.intel_offset_from_base;
    intel_fallback_offset_from_base = variant.intel_fallback_offset_from_base;
    const ServerConfig& config = server.config;
    const auto table_bool = [&](std::string_view key) {
        return mode_settings::strict_flag(config, mode_code, key);
    };
    const auto rule_bool = [&](std::string_view key) -> std::optional<bool> {
        const auto value = rule_value(config, key);
        return value ? setting_bool(*value) : std::nullopt;
    };
    // Ignores a rule that was not set explicitly, so that its stock value cannot override the
    // variant's own default. The plain rule_bool has no such check and suits the settings whose
    // default is the same for all variants.
    const auto named_rule_bool = [&](std::string_view key) -> std::optional<bool> {
        return config.game_rules.is_explicit(key) ? rule_bool(key) : std::nullopt;
    };

    // The mode's own table wins over the game rule, and 5 applies when neither gives a number. A
    // negative limit is raised to 0.
    std::optional<std::int64_t> limit =
        mode_settings::strict_integer(config, mode_code, "score_limit");
    if (!limit) {
        if (auto rule = rule_value(config, "RULE_CTF_SCORE_TARGET")) limit = setting_integer(*rule);
    }
    score_limit = std::max<std::int64_t>(0, limit.value_or(5));
    time_limit =
        config.configured_time_limit(mode_code, mode_data::get(mode_code).default_time_limit);
    // Picks the first setting that is present, not the first that is true: a table value of false
    // beats a rule value of true.
    const auto either = [](std::optional<bool> first, std::optional<bool> second) {
        return first ? first : second;
    };
    intel_auto_return = either(table_bool("intel_auto_return"),
                               named_rule_bool("RULE_CTF_ENABLE_INTEL_AUTO_RETURN"))
                            .value_or(variant.intel_auto_return_default);
    intel_return_on_touch = either(table_bool("intel_return_on_touch"),
                                   rule_bool("RULE_CTF_ENABLE_INTEL_RETURN_ON_TOUCH"))
                                .value_or(false);
    intel_in_own_base_to_score = either(table_bool("intel_in_own_base_to_score"),
                                        rule_bool("RULE_CTF_ENABLE_INTEL_IN_OWN_BASE_TO_SCORE"))
                                     .value_or(false);
    shoot_with_intel =
        either(table_bool("shoot_with_intel"), named_rule_bool("RULE_CTF_ENABLE_SHOOT_WITH_INTEL"))
            .value_or(variant.shoot_with_intel_default);
    // Creates the entry for both teams up front. _base_zone_packet reads base_bounds with at,
    // which throws on a missing key.
    for (const int team : TEAMS) {
        intel_holder[team] = nullptr;
        intel_drop_time[team] = 0.0;
        base_bounds[team] = {0, 0, 0, 0, 0, 0};
    }
    _reset_carry_state();
}

// --- round start ------------------------------------------------------------------------------

asio::awaitable<void> CTFMode::on_mode_start() {
    // Starts a round in a fixed order: old carrier markers go first, then bases, intel homes,
    // bounds and entities, each step reading what the one before it stored.
    co_await BaseMode::on_mode_start();
    // Markers still shown from the previous round are switched off here, because the reset below
    // clears both the flags and the holders that say whom to unmark.
    for (const int team : TEAMS) {
        const PlayerPtr& holder = intel_holder[team];
        if (holder && _carrier_exposed[team] && _is_connected(holder.get()))
            _set_carrier_visibility(*holder, false);
    }
    _reset_carry_state();
    for (const int team : TEAMS) {
        intel_holder[team] = nullptr;
        intel_drop_time[team] = 0.0;
    }
    world::WorldManager* world = server.world_manager.get();
    // Both bases are found before any intel is placed, since each intel's home is measured along
    // the line towards the other team's base.
    for (const int team : TEAMS) {
        if (world != nullptr) {
            base_positions[team] = world->team_base_anchor(team);
        } else {
            base_positions[team] = _ground_anchor(
                team == retail::TEAM1 ? DEFAULT_FALLBACK_BASE_X1 : DEFAULT_FALLBACK_BASE_X2,
                DEFAULT_FALLBACK_BASE_Y);
        }
    }
    for (const int team : TEAMS) {
        const world::MapZone* zone = nullptr;
        if (world != nullptr) {
            const auto& zones = world->map_metadata().base_zones;
            // Only the first zone listed for a team counts as its base; _base_zone_bounds makes
            // the same choice, so the intel and the bounds refer to one zone.
            if (const auto it = zones.find(team); it != zones.end() && !it->second.empty())
                zone = &it->second.front();
        }
        const double offset =
            zone != nullptr ? intel_offset_from_base : intel_fallback_offset_from_base;
        intel_positions[team] = _intel_home(base_positions[team], base_positions[enemy_of(team)],
                                            offset, zone, team == retail::TEAM1 ? 1.0 : -1.0);
    }
    // The homes are a copy, so later drops can move intel_positions while returns and the claim
    // test still know the starting spot.
    intel_home_positions = intel_positions;
    // Without a map zone the bounds are built around base_positions, which therefore have to be
    // filled by now.
    for (const int team : TEAMS) base_bounds[team] = _base_zone_bounds(team);
    for (const int team : TEAMS) {
        if (Team* side = server.team(team)) {
            const auto& home = intel_home_positions[team];
            side->set_intel_position(home[0], home[1], home[2]);
        }
    }
    // Comes after the positions are final, as the entities are placed from them.
    _place_objective_entities();
    _send_base_zones();
    log().info("CTF mode started");
}

// Puts the intel a given distance from its base, straight towards the enemy base, and shortens the
// distance where the base zone would be left.
SpawnPosition CTFMode::_intel_home(const SpawnPosition& base, const SpawnPosition& enemy_base,
                                   double offset, const world::MapZone* base_zone,
                                   double fallback_sign) {
    double ux = enemy_base[0] - base[0];
    double uy = enemy_base[1] - base[1];
    const double length = std::hypot(ux, uy);
    // Two bases on the same spot give no direction and would divide by zero, so the caller's sign
    // picks one along x: +1 for TEAM1 and -1 for TEAM2.
    if (length < 1e-6) {
        ux = fallback_sign;
        uy = 0.0;
    } else {
        ux /= length;
        uy /= length;
    }
    double distance = std::max(0.0, offset);
    // Finds how far one can walk along the unit vector before meeting a zone edge. With the base
    // at x 64, a zone from 60 to 70 and direction (1, 0), the limit is (70 - 0.5 - 64) / 1 = 5.5,
    // so an offset of 3 stands and one of 10 becomes 5.5. In direction (-1, 0) it is (60 + 1.5 -
    // 64) / -1 = 2.5.
    if (base_zone != nullptr && distance > 0.0) {
        const auto xy = base_zone->xy_bounds();  // x0, x1, y0, y1
        double limit = distance;
        const std::array<double, 2> unit{ux, uy};
        for (std::size_t axis = 0; axis < 2; ++axis) {
            const double u = unit[axis];
            const double low = xy[axis * 2];
            const double high = xy[axis * 2 + 1];
            const double anchor = base[axis];
            // An axis with almost no movement is skipped: its edge is not approached, and the
            // division would blow up.
            if (u > 1e-9) limit = std::min(limit, (high - 0.5 - anchor) / u);
            if (u < -1e-9) limit = std::min(limit, (low + 1.5 - anchor) / u);
        }
        // The minimum radius takes precedence over the zone edge, but does not stretch the offset
        // itself. An offset of 3 with a limit of 1 and a radius of 2 gives 2, even though that
        // passes the edge.
        distance = std::max(
            limit, std::min(distance,
                            static_cast<double>(retail::CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE())));
    }
    return _ground_anchor(base[0] + ux * distance, base[1] + uy * distance);
}

// Turns a map column into a standing position. With no world, or when the lookup throws, x and y
// are kept and a fixed height is used, so callers get a position either way.
SpawnPosition CTFMode::_ground_anchor(double x, double y) {
    if (server.world_manager) {
        try {
            return server.world_manager->dry_ground_anchor(x, y, 24);
        } catch (const std::exception&) {
            // The fixed height below answers.
        }
    }
    return {x, y, FALLBACK_GROUND_Z};
}

// Gives the base box as x low, x high, y low, y high, z low, z high, the order that _is_at_base
// and the zone packet rely on.
Bounds CTFMode::_base_zone_bounds(int team) {
    std::array<double, 6> raw{};
    const world::MapZone* zone = nullptr;
    int shift = 0;
    if (server.world_manager) {
        const auto& zones = server.world_manager->map_metadata().base_zones;
        if (const auto it = zones.find(team); it != zones.end() && !it->second.empty())
            zone = &it->second.front();
        if (const auto* map = server.world_manager->map()) shift = map->source_z_shift();
    }
    if (zone != nullptr) {
        // The extents are relative to the zone's centre point. Only the z pair gets the map's
        // vertical shift; x and y need none.
        const auto& e = zone->extents;
        raw = {zone->x + e[0], zone->x + e[1],         zone->y + e[2],
               zone->y + e[3], zone->z + e[4] + shift, zone->z + e[5] + shift};
    } else {
        // Without a zone the box is built around the base anchor, reaching 3 down to lower z
        // values and 6 up to higher ones.
        const auto& b = base_positions[team];
        raw = {b[0] - BASE_HALF_WIDTH,
               b[0] + BASE_HALF_WIDTH,
               b[1] - BASE_HALF_WIDTH,
               b[1] + BASE_HALF_WIDTH,
               b[2] - 3.0,
               b[2] + 6.0};
    }
    Bounds out{};
    // The first four values are horizontal and end at 511, the last two are heights and end at
    // 239. A raw x of -2.4 becomes 0 and one of 515 becomes 511.
    for (std::size_t i = 0; i < 6; ++i) out[i] = clamp_rounded(raw[i], i < 4 ? 511 : 239);
    return out;
}

packets::MinimapZone CTFMode::_base_zone_packet(int team) const {
    packets::MinimapZone packet;
    packet.key = retail::TEAM_NEUTRAL;
    if (const auto it = server.teams.find(team); it != server.teams.end())
        packet.color = it->second.color;
    set_zone_coordinates(packet, base_bounds.at(team));
    packet.icon_scale = 1.0f;
    packet.icon_id = ZONE_ICON_CTF;
    packet.locked_in_zone = 0;
    return packet;
}

// A null connection sends the zones to everybody, as at round start; a given one gets them alone,
// as when reveal_to brings a client up to date.
void CTFMode::_send_base_zones(Connection* connection) {
    for (const int team : TEAMS) {
        const auto bytes = _base_zone_packet(team).generate();
        if (connection != nullptr) {
            connection->send(bytes, true);
        } else {
            server.broadcast(bytes);
        }
    }
}

void CTFMode::_place_objective_entities() {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return;
    EntityRegistry& registry = server.entity_registry;
    // Clears any base or intel entity by kind, not by stored id, so those that came from
    // elsewhere, such as the map, go too.
    for (const MapEntityPtr& entity : registry.all()) {
        if (entity->kind != "base" && entity->kind != "intel") continue;
        // Read before the removal. Clients are told to destroy only what was alive and visible on
        // the wire.
        const bool shown = entity->alive && entity->wire_visible;
        registry.remove(entity->entity_id);
        if (shown) server.broadcast_destroy_entity(entity->entity_id);
    }
    for (const int team : TEAMS) {
        _intel_entity_ids[team].reset();
        const auto& base = base_positions[team];
        const auto anchor = world->dry_surface_anchor(base[0], base[1]);
        EntityPlacement placement;
        placement.state = team;
        placement.kind = "base";
        // The base entity is kept off the wire; clients learn of the base through the zone
        // packets.
        placement.wire_visible = false;
        const MapEntityPtr placed =
            registry.place(retail::BASE, anchor[0], anchor[1], anchor[2], placement);
        _base_entity_ids[team] = placed ? std::optional(placed->entity_id) : std::nullopt;
        _set_intel_entity(team, true);
    }
}

// Replaces the intel entity instead of moving it: the old one is removed, and a new one is placed
// if it is to be visible. It reads intel_positions, so callers update the position first.
void CTFMode::_set_intel_entity(int team, bool visible, bool broadcast) {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return;
    EntityRegistry& registry = server.entity_registry;
    if (const auto id = _intel_entity_ids[team]) {
        // The destroy message goes out only if the registry really held the entity, so a stale id
        // causes no traffic.
        if (registry.remove(*id)) server.broadcast_destroy_entity(*id);
    }
    _intel_entity_ids[team].reset();
    if (!visible) return;
    const auto& at = intel_positions[team];
    // Only x and y of the stored position are used; the entity's height comes from the surface in
    // that column.
    const auto anchor = world->dry_surface_anchor(at[0], at[1]);
    EntityPlacement placement;
    placement.state = team;
    placement.kind = "intel";
    const MapEntityPtr placed =
        registry.place(retail::INTEL_PICKUP, anchor[0], anchor[1], anchor[2], placement);
    if (!placed) return;
    _intel_entity_ids[team] = placed->entity_id;
    if (broadcast && server.config.entities_wire_ready) server.broadcast_create_entity(*placed);
}

// --- tick -------------------------------------------------------------------------------------

asio::awaitable<void> CTFMode::on_tick(std::int64_t loop_count) {
    // Checks run in order: trapped intels, timed returns, then each player's touches and captures,
    // and last the carriers. The ended flag is tested again between steps because a capture can
    // finish the round midway.
    co_await BaseMode::on_tick(loop_count);
    if (ended) co_return;
    const double now = wall_clock_seconds();
    _guard_ground_intel();
    if (ended) co_return;
    if (intel_auto_return) {
        for (const int team : TEAMS) {
            const double dropped = intel_drop_time[team];
            // A drop time of 0 means at home, so an intel that was not dropped does not qualify
            // however large the elapsed time is.
            if (!intel_holder[team] && dropped > 0.0 && now - dropped >= INTEL_RETURN_SECONDS)
                _return_intel(team, nullptr);
        }
    }
    const double reach = retail::PICKUP_DISTANCE();
    // Works on a snapshot because the loop awaits, and the player list may change while it is
    // suspended.
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (ended) co_return;
        if (!player->alive || !weapons::is_playable_team(player->team)) continue;
        const int own = player->team;
        const int enemy = enemy_of(own);
        // The returning touch applies only to the player's own intel and only while it lies away
        // from home. The return resets the drop time to 0, so a second teammate in reach does not
        // return it again or get paid.
        if (intel_return_on_touch && !intel_holder[own] && intel_drop_time[own] > 0.0 &&
            _is_near(*player, intel_positions[own], reach) &&
            _sees(*player, intel_positions[own])) {
            _return_intel(own, player.get());
        }
        // The cooldown stops a carrier who has just dropped the intel from grabbing it again on
        // the next tick. At home the drop time is 0, so the whole clock reading counts as elapsed
        // and there is no wait.
        if (!intel_holder[enemy] && _is_near(*player, intel_positions[enemy], reach) &&
            _sees(*player, intel_positions[enemy]) &&
            now - intel_drop_time[enemy] > PICKUP_COOLDOWN) {
            co_await _pickup_intel(player, enemy);
        }
        // The holder is read again after the pickup, which may have been refused. A successful
        // pickup inside the player's own base can thus score within the same tick.
        if (intel_holder[enemy] == player && _is_at_base(*player, own)) {
            // Carried and dropped intels both count as away, so with the setting on a capture has
            // to wait until the own intel is back.
            const bool own_home = !intel_holder[own] && intel_drop_time[own] == 0.0;
            if (!intel_in_own_base_to_score || own_home) co_await _capture_intel(player, enemy);
        }
    }
    if (!ended) _tick_carriers(now);
}

// Compares squares and saves the root. The edge is included: an offset of (3, 4, 0) is within a
// radius of 5, as 25 <= 25.
bool CTFMode::_is_near(const Player& player, const SpawnPosition& p, double radius) const {
    const double dx = player.x - p[0], dy = player.y - p[1], dz = player.z - p[2];
    return dx * dx + dy * dy + dz * dz <= radius * radius;
}

bool CTFMode::_sees(const Player& player, const SpawnPosition& position) {
    return objective_guards::pickup_line_of_sight(server, player, position, true);
}

// Tests the footprint against the bounds, but the height against the base anchor, not against the
// z values of the box.
bool CTFMode::_is_at_base(const Player& player, int team) {
    const auto& b = base_bounds[team];
    const double tolerance = retail::BASE_ZONE_DISTANCE_TOLERANCE();
    // The negated form also turns away a player whose position is NaN.
    if (!(b[0] - tolerance <= player.x && player.x <= b[1] + tolerance &&
          b[2] - tolerance <= player.y && player.y <= b[3] + tolerance))
        return false;
    const double dz = player.z - base_positions[team][2];
    if (std::fabs(dz) <= BASE_HEIGHT_BAND) return true;
    // Larger z is lower down, so this covers a player who stands beneath the base in a pit, down
    // to the configured depth.
    if (dz > BASE_HEIGHT_BAND && dz <= server.config.ctf_base_pit_depth) {
        world::WorldManager* world = server.world_manager.get();
        if (world == nullptr || world->map() == nullptr) return false;
        try {
            const int top = objective_guards::_column_top(*world, static_cast<int>(player.x),
                                                          static_cast<int>(player.y));
            // The pit has to be open above the player. At z 70.4 a column top of 72 passes, while
            // a top of 60 means ground overhead, as in a tunnel, and fails.
            return top >= static_cast<int>(player.z);
        } catch (const std::exception&) {
            // A column that cannot be read does not count as the base.
            return false;
        }
    }
    return false;
}

bool CTFMode::_is_connected(const Player* player) const {
    return _owns_slot(player);
}

std::optional<int> CTFMode::carried_intel(const Player& player) const {
    for (const int team : TEAMS) {
        const auto it = intel_holder.find(team);
        // Compares the object, not the id, so a newcomer who was given a reused id is not taken
        // for the carrier.
        if (it != intel_holder.end() && it->second.get() == &player) return team;
    }
    return std::nullopt;
}

// --- pickup, capture, drop, return -----------------------------------------------------------

asio::awaitable<void> CTFMode::_pickup_intel(PlayerPtr player, int intel_team) {
    if (ended) co_return;
    // A refused pickup leaves before any state has changed, so the intel stays on the ground and
    // can be tried again.
    if (!broadcast_pickup(server, *player, retail::INTEL_PICKUP, true, intel_team)) co_return;
    // The claim bonus is for taking the intel from its home, not for picking up a dropped one. It
    // is worked out before the lines below overwrite the drop time.
    const bool claim = intel_drop_time[intel_team] == 0.0 &&
                       intel_positions[intel_team] == intel_home_positions[intel_team];
    intel_holder[intel_team] = player;
    intel_drop_time[intel_team] = 0.0;
    if (claim)
        _award_player_score(*player, retail::CTF_SCORE_CLAIM(), retail::CTF_CLAIM_SCORE_REASON);
    if (Team* side = server.team(intel_team)) side->pick_up_intel(player.get());
    _set_intel_entity(intel_team, false);
    // Runs with the new holder already set, so the escort records are cleared for that player and
    // the carry clock starts afresh.
    _clear_carry_state(intel_team);
    objective_guards::end_spawn_protection_for_objective(server, *player);
    announce_localised_to_player(*player, "CTF_YOU_HAVE_FLAG");
    announce_localised_to_team(player->team, "CTF_TEAM_HAS_FLAG", {player->name}, player.get());
    announce_localised_to_team(intel_team, "CTF_ENEMY_HAS_FLAG", {player->name});
    audio::play_sound(server, audio::SND_CLASSIC_PICKUP, 1.0, player->position(), 1.0);
    const Team* owner = server.team(intel_team);
    log().info("%s picked up %s intel", player->name, owner ? owner->name : "?");
}

asio::awaitable<void> CTFMode::_capture_intel(PlayerPtr player, int intel_team) {
    if (ended) co_return;
    // Takes the intel out of the player's hands on the clients, with no velocity. The result is
    // ignored, as the capture counts regardless.
    broadcast_drop(server, *player, player->position(), {0.0, 0.0, 0.0});
    // Comes before the holder is cleared, because _clear_carry_state looks the holder up to forget
    // the escorts.
    if (_clear_carry_state(intel_team)) _set_carrier_visibility(*player, false);
    intel_holder[intel_team] = nullptr;
    intel_positions[intel_team] = intel_home_positions[intel_team];
    intel_drop_time[intel_team] = 0.0;
    if (Team* side = server.team(intel_team)) side->return_intel(intel_home_positions[intel_team]);
    // Needs the home position restored above, since the entity is placed from it.
    _set_intel_entity(intel_team, true);
    player->captures += 1;
    _award_player_score(*player, retail::CTF_INDIVIDUAL_SCORE_FOR_CAPTURED_INTEL(),
                        retail::CTF_CAPTURE_SCORE_REASON);
    Team* scoring = server.team(player->team);
    bool wins = false;
    if (scoring != nullptr) {
        scoring->add_capture();
        server.broadcast_set_score(*scoring, retail::CTF_CAPTURE_SCORE_REASON);
        // Only noted here. The round is ended at the bottom, after the score, messages and sound
        // for the capture have gone out. Without a Team record there is no score to compare and no
        // win.
        wins = scoring->score >= score_limit;
    }
    announce_localised_to_team(player->team, "CTF_TEAM_SCORE", {player->name});
    announce_localised_to_team(intel_team, "CTF_ENEMY_SCORE", {player->name});
    audio::play_team_relative(server, player->team);
    const Team* owner = server.team(intel_team);
    log().info("%s captured %s intel", player->name, owner ? owner->name : "?");
    if (wins) co_await _end_by_score(player->team);
}

// Puts a carried intel on the ground. A voluntary drop can be refused and then changes nothing; a
// forced one goes through even if the player has left or the values are unusable.
void CTFMode::_drop_intel(const PlayerPtr& player, int intel_team,
                          std::optional<SpawnPosition> position,
                          std::optional<SpawnPosition> velocity, bool forced) {
    const SpawnPosition requested = position.value_or(player->position());
    SpawnPosition speed = velocity.value_or(player->velocity());
    // A voluntary drop with a velocity that is not finite is refused as any bad drop is; only a
    // forced one must go through.
    if (forced) {
        // A component that is infinite or NaN becomes 0, so that bad physics values do not get a
        // forced drop refused.
        for (double& c : speed)
            if (!std::isfinite(c)) c = 0.0;
    }
    const bool connected = _is_connected(player.get());
    std::optional<SpawnPosition> dropped_at;
    // A player who no longer owns the slot is not announced as dropping; the fallback below
    // handles the intel instead.
    if (connected) {
        if (const auto dropped = broadcast_drop(server, *player, requested, speed))
            dropped_at = dropped->position;
    }
    if (!dropped_at) {
        if (!forced) return;  // a refused voluntary drop: the carrier keeps the intel
        // The height is not checked, because only x and y go into the ground lookup further down.
        const bool usable = std::isfinite(requested[0]) && std::isfinite(requested[1]);
        dropped_at = usable ? requested : player->position();
        // No drop was broadcast on this path, so the player's carry is released directly.
        release_carry(*player);
    }
    // Has to precede the clearing of the holder. A departed player gets no marker message, since
    // the id may no longer be theirs.
    if (_clear_carry_state(intel_team) && connected) _set_carrier_visibility(*player, false);
    intel_holder[intel_team] = nullptr;
    // The intel rests on the ground of the column where the drop happened, not in mid-air at the
    // reported height.
    intel_positions[intel_team] = _ground_anchor((*dropped_at)[0], (*dropped_at)[1]);
    // Starts both the automatic return and the pickup cooldown. It uses the wall clock because
    // on_tick compares it with that clock.
    intel_drop_time[intel_team] = wall_clock_seconds();
    const auto& at = intel_positions[intel_team];
    if (Team* side = server.team(intel_team)) side->drop_intel(at[0], at[1], at[2]);
    _set_intel_entity(intel_team, true);
    const Team* owner = server.team(intel_team);
    log().info("%s dropped %s intel at %s%s", player->name, owner ? owner->name : "?",
               position_text(at), connected ? "" : " (departed)");
}

// Sends a grounded intel home. It does not clear the holder, so callers first make sure that
// nobody carries it. A null returned_by stands for a return without a player, by the timer or the
// ground guard.
void CTFMode::_return_intel(int intel_team, const Player* returned_by) {
    intel_positions[intel_team] = intel_home_positions[intel_team];
    intel_drop_time[intel_team] = 0.0;
    if (Team* side = server.team(intel_team)) side->return_intel(intel_home_positions[intel_team]);
    _set_intel_entity(intel_team, true);
    if (returned_by != nullptr) {
        // The registry lookup yields a player that may be changed, and the comparison drops the
        // reward if the id now belongs to someone else.
        if (PlayerPtr returner = server.players.get(returned_by->id);
            returner.get() == returned_by) {
            _award_player_score(*returner, retail::CTF_INDIVIDUAL_SCORE_FOR_RETURNING_INTEL(),
                                retail::NO_SCORE_REASON);
        }
    }
    audio::play_sound(server, audio::SND_FLAG_RETURNED);
    const Team* owner = server.team(intel_team);
    const std::string team_name = owner ? owner->name : "?";
    // A return without a named player plays the sound but shows no message, as there is no name to
    // put in it.
    if (returned_by != nullptr && !returned_by->name.empty()) {
        announce_localised("CTF_FLAG_RETURNED",
                           {announcements::localisation_safe_name(returned_by->name), team_name},
                           true);
    }
    log().info("%s intel returned (by=%s)", team_name,
               returned_by != nullptr ? returned_by->name : std::string("timer"));
}

void CTFMode::_award_player_score(Player& player, std::int64_t amount, int reason) {
    // Amounts of zero or less are skipped along with the score packet, and a player who has lost
    // the slot earns nothing.
    if (amount <= 0 || !_owns_slot(&player)) return;
    player.score += amount;
    scoreboard::send_player_score(server, player, reason);
}

// Rescues intels on the ground that have become trapped, for example by building. It keeps to the
// monotonic clock for its own timing, which must not be mixed with the wall-clock drop times.
void CTFMode::_guard_ground_intel() {
    const double now = monotonic_seconds();
    if (_guard_next_at && now < *_guard_next_at) return;
    // Set before the world check, so the interval also spaces out attempts made while no map is
    // loaded.
    _guard_next_at = now + GUARD_INTERVAL;
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr || world->map() == nullptr) return;
    const double grace = objective_guards::entomb_seconds(server);
    for (const int team : TEAMS) {
        if (intel_holder[team]) {
            // A carried intel is reported as not trapped, so time spent trapped before the pickup
            // is not held against it after the next drop.
            _intel_trap.due(team, false, now, grace);
            continue;
        }
        const auto reason =
            objective_guards::ground_objective_trapped(world, intel_positions[team], true);
        // Being trapped is not enough at once: the tracker also gets the grace period and decides
        // when to act.
        if (!_intel_trap.due(team, reason.has_value(), now, grace)) continue;
        const Team* owner = server.team(team);
        log().info("%s intel %s; recovering", owner ? owner->name : "?", *reason);
        const bool dropped = intel_drop_time[team] > 0.0;
        // With automatic return on, a dropped intel simply goes home early. Otherwise, or if it is
        // at home already, it is moved to a usable surface nearby.
        if (dropped && intel_auto_return) {
            _return_intel(team, nullptr);
            continue;
        }
        try {
            // The search may throw. Nothing has been changed by then, so the intel stays where it
            // was and a later check can try again.
            const auto moved =
                objective_guards::resettle_surface(*world, intel_positions[team], true);
            intel_positions[team] = moved;
            Team* side = server.team(team);
            if (!dropped) {
                // The home moves along with an intel that was at home. Otherwise the claim test,
                // which compares the two positions, would fail, and the next return would put it
                // back in the trapped spot.
                intel_home_positions[team] = moved;
                if (side) side->return_intel(moved);
            } else if (side) {
                // The drop time is left alone, so moving a dropped intel does not restart its
                // pickup cooldown.
                side->drop_intel(moved[0], moved[1], moved[2]);
            }
            _set_intel_entity(team, true);
        } catch (const std::exception& error) {
            log().exception(error, "intel resettle failed");
        }
    }
}

// --- hooks ------------------------------------------------------------------------------------

asio::awaitable<void> CTFMode::on_player_death(PlayerPtr victim, PlayerPtr killer, int kill_type) {
    co_await BaseMode::on_player_death(victim, killer, kill_type);
    if (!victim) co_return;
    // Scored before the drop, because the bonuses depend on who was carrying at the moment of
    // death, and the drop clears the holder.
    _award_kill_events(victim, killer, kill_type);
    if (const auto team = carried_intel(*victim)) _drop_intel(victim, *team);
}

asio::awaitable<void> CTFMode::on_player_leave(PlayerPtr player) {
    if (player) {
        // The intel would otherwise stay with a player who is gone, and nobody could pick it up.
        // _drop_intel copes with a slot that has already been given up.
        if (const auto team = carried_intel(*player)) _drop_intel(player, *team);
    }
    co_return;
}

asio::awaitable<void> CTFMode::on_player_team_change(PlayerPtr player, int, int) {
    if (player) {
        // A carrier who switched sides could be left holding the intel of the new team, so it is
        // dropped first.
        if (const auto team = carried_intel(*player)) _drop_intel(player, *team);
    }
    co_return;
}

asio::awaitable<std::optional<bool>> CTFMode::handle_drop_pickup(PlayerPtr player,
                                                                 std::array<double, 3> position,
                                                                 std::array<double, 3> velocity) {
    if (!player) co_return false;
    const auto team = carried_intel(*player);
    if (!team) co_return false;
    _drop_intel(player, *team, position, velocity, false);
    // True says that the player was carrying an intel, not that it was dropped: _drop_intel may
    // still have refused.
    co_return true;
}

// Replays to one client what was broadcast before it arrived: the base zones and the markers of
// carriers already exposed. Without this a late joiner would miss them until the next change.
void CTFMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    _send_base_zones(&connection);
    for (const int team : TEAMS) {
        const PlayerPtr& holder = intel_holder[team];
        if (holder && _carrier_exposed[team] && _is_connected(holder.get()))
            _set_carrier_visibility(*holder, true, &connection);
    }
}

void CTFMode::configure_initial_info(packets::InitialInfo& packet) {
    packet.allow_shooting_holding_intel = shoot_with_intel ? 1 : 0;
}

bool CTFMode::escape_watch_objective_player(const Player& player) const {
    return carried_intel(player).has_value();
}

// Agrees with the marker sent to clients, as it reads the same flag. A carrier is not marked until
// the exposure time has passed.
bool CTFMode::mode_marks_player(const Player& player) const {
    const auto team = carried_intel(player);
    if (!team) return false;
    const auto it = _carrier_exposed.find(*team);
    return it != _carrier_exposed.end() && it->second;
}

// Hands out a pointer to the live map, as the two methods below do. It stays valid for the life of
// the mode, and its contents change with the round.
const std::map<int, std::array<int, 6>>* CTFMode::objective_base_bounds() const {
    return &base_bounds;
}

const std::map<int, SpawnPosition>* CTFMode::objective_base_positions() const {
    return &base_positions;
}

const std::map<int, SpawnPosition>* CTFMode::objective_intel_positions() const {
    return &intel_positions;
}

// --- carrier marker and bonus scoring --------------------------------------------------------

void CTFMode::_reset_carry_state() {
    for (const int team : TEAMS) {
        _carry_started[team].reset();
        _carry_next[team].reset();
        _carrier_exposed[team] = false;
    }
    _escorts.reset();
}

// Ends one intel's carry and returns whether the marker was showing, so the caller knows if it has
// to send the message that hides it. The holder has to be still set when this is called.
bool CTFMode::_clear_carry_state(int intel_team) {
    if (const PlayerPtr& holder = intel_holder[intel_team]) _escorts.forget_carrier(*holder);
    const bool shown = _carrier_exposed[intel_team];
    _carry_started[intel_team].reset();
    _carry_next[intel_team].reset();
    _carrier_exposed[intel_team] = false;
    return shown;
}

void CTFMode::_set_carrier_visibility(const Player& player, bool visible, Connection* connection) {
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

// Exposes long-standing carriers on the minimap and pays them and their escorts at intervals.
void CTFMode::_tick_carriers(double now) {
    for (const int team : TEAMS) {
        // A copy, not a reference, so the player object stays alive even if the holder entry
        // changes while points are being awarded.
        const PlayerPtr holder = intel_holder[team];
        if (!holder || !_is_connected(holder.get())) continue;
        // Pickup leaves the clock unset, and the first pass here starts it. The first payment is
        // therefore due one full interval later.
        if (!_carry_started[team]) {
            _carry_started[team] = now;
            _carry_next[team] = now + CARRY_INTERVAL;
            continue;
        }
        // The flag makes this a single message per carry, not one per tick.
        if (!_carrier_exposed[team] && now - *_carry_started[team] >= EXPOSURE_SECONDS) {
            _set_carrier_visibility(*holder, true);
            _carrier_exposed[team] = true;
        }
        if (now < _carry_next[team].value_or(now)) continue;
        // Counted from now, not from the missed due time, so a long stall leads to one payment and
        // not to a burst of them. With an interval of 10, a payment due at 20 but made at 23 puts
        // the next at 33.
        _carry_next[team] = now + CARRY_INTERVAL;
        if (!holder->alive) continue;
        combat_scores::award_score_event(&server, holder.get(), retail::CTF_SCORE_CARRY_SCORE(),
                                         retail::CTF_CARRY_SCORE_REASON, std::nullopt, this);
        const auto roster = server.players.snapshot();
        for (const PlayerPtr& escort : _escorts.escorts(*holder, roster)) {
            combat_scores::award_score_event(&server, escort.get(),
                                             retail::CTF_SCORE_ESCORT_SCORE(),
                                             retail::CTF_ESCORT_SCORE_REASON, std::nullopt, this);
        }
    }
}

void CTFMode::_award_kill_events(const PlayerPtr& victim, const PlayerPtr& killer, int kill_type) {
    // Has to come first, as the lines below dereference both players.
    if (ended || !combat_scores::eligible_kill(killer.get(), victim.get(), kill_type)) return;
    const int k = killer->team;
    const int v = victim->team;
    // The map is keyed by the intel's owner, so this asks whether the victim held the intel of the
    // killer's team.
    const bool victim_carrying = intel_holder[k] == victim;
    std::vector<const Player*> killer_carriers;
    // A teammate of the killer who holds the victims' intel; kills near that carrier can count as
    // protecting it.
    if (const PlayerPtr& carrier = intel_holder[v]; carrier && carrier->team == k)
        killer_carriers.push_back(carrier.get());
    std::vector<combat_scores::Position> defend_points;
    // An intel that is being carried is no fixed point to defend or attack, so only those on the
    // ground are listed.
    if (!intel_holder[k]) defend_points.push_back(intel_positions[k]);
    std::vector<combat_scores::Position> attack_points;
    if (!intel_holder[v]) attack_points.push_back(intel_positions[v]);
    const auto event = combat_scores::classify_objective_kill(
        *killer, *victim, victim_carrying, killer_carriers, defend_points, attack_points,
        CARRIER_THREAT_RADIUS, THREAT_RADIUS);
    if (event) {
        combat_scores::award_kill_event(&server, killer.get(), *event, kill_event_amounts(),
                                        kill_event_reasons(), this);
    }
    // The mirror image of the list above: a carrier on the victim's side. The distraction bonus
    // goes to the victim, and it is checked apart from the killer's event, so one kill can pay
    // both.
    std::vector<const Player*> victim_carriers;
    if (const PlayerPtr& carrier = intel_holder[k]; carrier && carrier->team == v)
        victim_carriers.push_back(carrier.get());
    if (combat_scores::is_distraction(*victim, killer.get(), kill_type, victim_carriers,
                                      ESCORT_RADIUS)) {
        combat_scores::award_kill_event(&server, victim.get(), "distract", kill_event_amounts(),
                                        kill_event_reasons(), this);
    }
}

std::unique_ptr<BaseMode> make_ctf_mode(KelvarnServer& server) {
    return std::make_unique<CTFMode>(server);
}

}  // namespace kelvarn
