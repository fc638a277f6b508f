/*
 * Runs rounds in which TEAM1 carries bombs into a target zone and TEAM2 carries them away. A bomb
 * rests as a map entity, moves with a carrier, is armed by its first drop and detonates from
 * on_tick once its fuse has run out, which queues a replacement. The maps bombs, carriers and
 * entity_to_bomb describe the same bombs by serial, so a pickup, drop or removal has to update
 * them together. The zone and spawn points must be built before the first bomb is spawned, and a
 * death must be scored before the victim's bomb is dropped.
 */
#include "modes/occupation_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "modes/mode_settings.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/combat_scores.h"
#include "server/data/mode_data.h"
#include "server/data/weapons.h"
#include "server/entities/entity_registry.h"
#include "server/entities/pickups.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn {

using namespace mode_settings;

namespace {

constexpr std::string_view MODE_CODE = "oc";
constexpr std::string_view KIND_IDLE = "occupation_bomb";
constexpr std::string_view KIND_ARMED = "occupation_bomb_armed";
constexpr std::string_view KIND_EXPLODING = "occupation_bomb_exploding";
constexpr std::array<double, 3> TEAM1_ANCHOR{64.0, 256.0, 58.0};
constexpr std::array<double, 3> TEAM2_ANCHOR{448.0, 256.0, 58.0};
constexpr int CORRIDOR_SEARCH = 48;
constexpr std::array<double, 3> ZERO{0.0, 0.0, 0.0};

Logger log() {
    return get_logger("server.modes.occupation_mode");
}

// False as soon as one coordinate is NaN or infinite; the drop and detonation paths use it before
// trusting a position for placement.
bool finite(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Left squared to avoid a root, so callers compare it with the radius times itself.
double distance_squared(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Filled on first use and then kept, so the score values are read once. It is passed to
// award_kill_event together with kill_event_reasons, so a new event name needs an entry in both
// tables.
const std::map<std::string, std::int64_t, std::less<>>& kill_event_amounts() {
    static const std::map<std::string, std::int64_t, std::less<>> table{
        {"carrier_defend", retail::OC_SCORE_CARRIER_DEFEND()},
        {"defend", retail::OC_SCORE_DEFEND()},
        {"assault", retail::OC_SCORE_ASSAULT()},
        {"distract", retail::OC_SCORE_DISTRACT()}};
    return table;
}

const std::map<std::string, int, std::less<>>& kill_event_reasons() {
    static const std::map<std::string, int, std::less<>> table{
        {"carrier_defend", retail::OCC_CARRIER_DEFEND_SCORE_REASON},
        {"defend", retail::OCC_DEFEND_SCORE_REASON},
        {"assault", retail::OCC_ASSAULT_SCORE_REASON},
        {"distract", retail::OCC_DISTRACT_SCORE_REASON}};
    return table;
}

// A setting from the mode's table, else the game rule; none falls to the built-in default.
// Off is an answer only where it means "none" (the score target); a table value that is no
// number stops the construction naming its key.
std::optional<double> occupation_setting(const ServerConfig& config, std::string_view key,
                                         std::string_view rule, bool off_is_zero) {
    // A plain false means 0 for the score limit, which turns the target off, but no value for the
    // bomb count and fuse, where the caller's default then applies.
    const auto off = [off_is_zero]() -> std::optional<double> {
        return off_is_zero ? std::optional<double>(0.0) : std::nullopt;
    };
    // The mode's own table wins outright: a false found here returns at once and the game rule is
    // not consulted.
    if (const ConfigValue* value = table_value(config, MODE_CODE, key)) {
        if (const bool* flag = value->as_bool(); flag && !*flag) return off();
        return strict_real(config, MODE_CODE, key);
    }
    if (const auto value = rule_value(config, rule)) {
        if (const bool* flag = value->as_bool(); flag && !*flag) return off();
        return setting_real(*value);
    }
    return std::nullopt;
}

}  // namespace

OccupationMode::OccupationMode(KelvarnServer& server_) : BaseMode(server_) {
    name = "Occupation";
    mode_code = std::string(MODE_CODE);
    const ServerConfig& config = server.config;
    const auto limit = occupation_setting(config, "score_limit", "RULE_OCC_SCORE_TARGET", true);
    // The fraction is cut off and negatives become 0, so 30.9 gives 30 and -5 gives 0. A limit of
    // 0 disables the end by score.
    score_limit = std::max<std::int64_t>(0, static_cast<std::int64_t>(limit.value_or(30.0)));
    const auto bombs_setting =
        occupation_setting(config, "max_active_bombs", "RULE_MAX_ACTIVE_BOMBS", false);
    // Clamped while still a double, then truncated: 0 gives 1, 2.7 gives 2 and 9 gives 3.
    max_active_bombs = static_cast<int>(std::clamp(bombs_setting.value_or(1.0), 1.0, 3.0));
    const auto fuse = occupation_setting(config, "bomb_fuse_time", "RULE_BOMB_FUSE_TIME", false);
    // At least one second, so a configured 0 or negative fuse cannot make a bomb explode in the
    // tick that arms it.
    bomb_fuse_time = std::max(1.0, fuse.value_or(retail::BOMB_EXPLOSION_FUSE()));
    time_limit = std::max(
        0.0, config.configured_time_limit(MODE_CODE, mode_data::get(MODE_CODE).default_time_limit));
}

// --- round ------------------------------------------------------------------------------------

asio::awaitable<void> OccupationMode::on_mode_start() {
    // Bombs and carries of an earlier round go first, while the old maps still say who holds what.
    // The serial counter is not rewound, so a new bomb does not share a serial with an old one.
    _clear_bombs();
    co_await BaseMode::on_mode_start();
    for (auto& [id, team] : server.teams) team.reset();
    // Both must come before the spawn loop below: _spawn_bomb refuses to work with an empty point
    // list.
    _build_target_zone();
    _build_bomb_spawn_points();
    _pending_spawns.clear();
    _spawn_cursor = 0;
    _carriers_in_base.clear();
    _base_occupied_shout_at = 0.0;
    _send_target_zone();
    const double now = wall_clock_seconds();
    // Counts bombs that were really placed, so the wave is announced only when there is something
    // to pick up.
    int spawned = 0;
    for (int i = 0; i < max_active_bombs; ++i) spawned += _spawn_bomb(now) ? 1 : 0;
    broadcast_start_cue();
    if (spawned > 0) _announce_bomb_wave(false);
    // The first carry and occupation payout comes one full interval after the start, not at once.
    _next_personal_score_at = now + retail::OC_SCORE_CARRY_INTERVAL();
    log().info("Occupation started with %d bombs, %.1fs fuse, score target %s", spawned,
               bomb_fuse_time, score_limit > 0 ? std::to_string(score_limit) : "disabled");
}

asio::awaitable<void> OccupationMode::deactivate() {
    _clear_bombs();
    co_await BaseMode::deactivate();
}

// Tries three sources in order: the map's own Occupation zone, the first TEAM2 base zone, then a
// box around an anchor. A target zone therefore exists after this call even without a world.
void OccupationMode::_build_target_zone() {
    target_zone.reset();
    world::WorldManager* world = server.world_manager.get();
    if (world != nullptr) {
        const auto& metadata = world->map_metadata();
        // Authored heights are relative to the source map, so they need the loaded map's shift;
        // without a map it is 0.
        const int shift = world->map() ? world->map()->source_z_shift() : 0;
        if (metadata.occupation_base_zone) {
            target_zone = from_map_zone(0, *metadata.occupation_base_zone, shift);
            return;
        }
        const auto bases = metadata.base_zones.find(retail::TEAM2);
        if (bases != metadata.base_zones.end() && !bases->second.empty()) {
            target_zone = from_map_zone(0, bases->second.front(), shift);
            return;
        }
    }
    const std::string map_name =
        world != nullptr && !world->map_name().empty() ? world->map_name() : "<unknown>";
    log().warning("Map %s has no Occupation base; using Green's dry base anchor", map_name);
    // With the built-in anchor at z 58, 12 above and 16 below give heights 46 to 74.
    const auto anchor = world != nullptr ? world->team_base_anchor(retail::TEAM2) : TEAM2_ANCHOR;
    target_zone = around(0, anchor, TARGET_RADIUS, 12.0, 16.0);
}

// Uses at most MAX_BOMB_POINTS authored points. Only when there are none does it derive three
// points between the two bases, so the list is never left empty.
void OccupationMode::_build_bomb_spawn_points() {
    bomb_spawn_points.clear();
    world::WorldManager* world = server.world_manager.get();
    if (world != nullptr) {
        const auto& points = world->map_metadata().occupation_bomb_points;
        const double shift = world->map() ? world->map()->source_z_shift() : 0;
        for (std::size_t i = 0; i < points.size() && i < MAX_BOMB_POINTS; ++i)
            bomb_spawn_points.push_back({points[i][0], points[i][1], points[i][2] + shift});
    }
    if (!bomb_spawn_points.empty()) return;
    auto a = TEAM1_ANCHOR, b = TEAM2_ANCHOR;
    if (world != nullptr) {
        a = world->team_base_anchor(retail::TEAM1);
        b = world->team_base_anchor(retail::TEAM2);
    }
    // Fractions of the way from TEAM1's anchor to TEAM2's. With the built-in anchors, x runs from
    // 64 to 448, which gives 198.4, 236.8 and 275.2 at y 256.
    for (const double fraction : {0.35, 0.45, 0.55}) {
        const double x = a[0] + (b[0] - a[0]) * fraction;
        const double y = a[1] + (b[1] - a[1]) * fraction;
        bomb_spawn_points.push_back(world != nullptr
                                        ? world->dry_surface_anchor(x, y, CORRIDOR_SEARCH)
                                        : std::array<double, 3>{x, y, FALLBACK_SURFACE_Z});
    }
    const std::string map_name =
        world != nullptr && !world->map_name().empty() ? world->map_name() : "<unknown>";
    log().warning("Map %s has no Occupation bomb points; using dry corridor spawns", map_name);
}

// With a connection the packet goes to that client alone, as reveal_to needs for a late joiner;
// without one it goes to everybody. The colour is TEAM2's, or green when that team does not exist.
void OccupationMode::_send_target_zone(Connection* connection) {
    if (!target_zone) return;
    std::array<int, 3> colour{0, 255, 0};
    if (const Team* defenders = server.team(retail::TEAM2)) colour = defenders->color;
    const auto bytes =
        minimap_zone_packet(*target_zone, colour, retail::ZONE_ICON_OCCUPATION).generate();
    if (connection != nullptr) {
        connection->send(bytes, true);
    } else {
        server.broadcast(bytes);
    }
}

void OccupationMode::_announce_bomb_wave(bool override_previous) {
    // Each team gets its own wording of the same event, and the override flag is passed on so that
    // a respawn wave can replace an earlier message while the opening wave does not.
    announce_localised_to_team(retail::TEAM1, "TAKE_BOMB_TO_ENEMY_BASE", {}, nullptr, false,
                               override_previous);
    announce_localised_to_team(retail::TEAM2, "STOP_BOMB_REACHING_BASE", {}, nullptr, false,
                               override_previous);
}

// --- bomb entities ----------------------------------------------------------------------------

bool OccupationMode::_place_bomb_entity(OccupationBomb& bomb, const std::string& kind,
                                        double fuse) {
    // Creates the entity at bomb.position, so callers set the position first. The state is neutral
    // because either team may pick the bomb up.
    EntityPlacement placement;
    placement.state = retail::TEAM_NEUTRAL;
    placement.kind = kind;
    placement.radius = 0.5;
    placement.fuse = fuse;
    const MapEntityPtr entity = server.entity_registry.place(
        retail::BOMB_PICKUP, bomb.position[0], bomb.position[1], bomb.position[2], placement);
    // On refusal the bomb record is untouched and nothing is broadcast; the caller decides whether
    // a bomb without an entity is acceptable.
    if (!entity) return false;
    server.broadcast_create_entity(*entity);
    // The id in the bomb and the reverse entry are written together here and removed together in
    // _remove_bomb_entity.
    bomb.entity_id = entity->entity_id;
    entity_to_bomb[entity->entity_id] = bomb.serial;
    return true;
}

// Does nothing for a bomb without an entity, such as a carried one, so a second call has no
// effect. Clients are told only if the registry really held the entity.
void OccupationMode::_remove_bomb_entity(OccupationBomb& bomb) {
    if (!bomb.entity_id) return;
    const int id = *bomb.entity_id;
    bomb.entity_id.reset();
    entity_to_bomb.erase(id);
    if (server.entity_registry.remove(id)) server.broadcast_destroy_entity(id);
}

// Returns false without adding a bomb when there are no spawn points or the entity is refused.
bool OccupationMode::_spawn_bomb(double now) {
    if (bomb_spawn_points.empty()) return false;
    OccupationBomb bomb;
    bomb.serial = _serial;
    // The points are used in turn: with three points, cursor values 0, 1, 2 and 3 pick points 0,
    // 1, 2 and 0.
    bomb.position = bomb_spawn_points[_spawn_cursor % bomb_spawn_points.size()];
    // Advanced before the placement, so a refused point is not tried again by the next spawn. The
    // serial, in contrast, is used up only on success.
    ++_spawn_cursor;
    bomb.pickup_after = now;
    if (!_place_bomb_entity(bomb, std::string(KIND_IDLE), 0.0)) return false;
    ++_serial;
    bombs[bomb.serial] = bomb;
    return true;
}

// Takes every bomb out of play: carries first, then entities, then the records. The order matters
// because the first loop reads carriers and the trap loop reads bombs, both emptied at the end.
void OccupationMode::_clear_bombs() {
    for (const auto& [id, serial] : carriers) {
        // A carrier who has left, or whose hands now hold something other than this very bomb, is
        // skipped so that an unrelated pickup is not taken away.
        const PlayerPtr carrier = server.players.get(id);
        if (!carrier || carrier->pickup_id != retail::BOMB_PICKUP ||
            carrier->pickup_state != serial) {
            continue;
        }
        // A refused drop broadcast must not leave the bomb in the player's hands, so the carry is
        // then released directly.
        if (!broadcast_drop(server, *carrier, carrier->position(), ZERO)) release_carry(*carrier);
    }
    for (const MapEntityPtr& entity : server.entity_registry.all()) {
        // The idle kind is a prefix of the armed and exploding kinds, so one test catches all
        // three. Searching the registry also finds bomb entities that no record names any more.
        if (!entity->kind.starts_with(KIND_IDLE)) continue;
        if (server.entity_registry.remove(entity->entity_id))
            server.broadcast_destroy_entity(entity->entity_id);
    }
    // Reporting "not trapped" makes the timer forget the serial; the time arguments play no part
    // in that branch.
    for (const auto& [serial, bomb] : bombs) _bomb_trap.due(serial, false, 0.0, 0.0);
    bombs.clear();
    entity_to_bomb.clear();
    carriers.clear();
    _pending_spawns.clear();
}

// --- pickup, drop, detonation -----------------------------------------------------------------

void OccupationMode::_pickup_bomb(const PlayerPtr& player, OccupationBomb& bomb) {
    // Asked first: if the pickup is refused, the bomb stays on the ground with its entity and no
    // record has changed.
    if (!broadcast_pickup(server, *player, retail::BOMB_PICKUP, true, bomb.serial)) return;
    _remove_bomb_entity(bomb);
    bomb.carrier_id = player->id;
    // Both the id and the object are remembered, because an id may later belong to someone else.
    // The team is stored as it was at pickup, and scoring relies on that even if the player
    // switches sides afterwards.
    bomb.last_carrier_id = player->id;
    bomb.last_carrier = player;
    bomb.last_carrier_team = player->team;
    // Set when TEAM2 takes a bomb whose fuse is already burning, and not reset by later pickups or
    // drops. It selects the messages below and the higher-level disposal reason at detonation. The
    // pickup leaves the fuse itself running.
    if (bomb.armed && player->team == retail::TEAM2) bomb.intercepted = true;
    carriers[player->id] = bomb.serial;
    objective_guards::end_spawn_protection_for_objective(server, *player);
    const std::vector<std::string> who{player->name};
    const char* to_attackers = "PLAYER_HAS_BOMB_ATTACK";
    const char* to_defenders = "PLAYER_HAS_BOMB_DEFEND";
    if (player->team == retail::TEAM2) {
        to_attackers = bomb.intercepted ? "PLAYER_HAS_BOMB_KILL" : "DEFENDER_HAS_THE_BOMB_ATTACK";
        to_defenders = bomb.intercepted ? "PLAYER_HAS_BOMB_HIDE" : "DEFENDER_HAS_THE_BOMB_DEFEND";
    }
    announce_localised_to_team(retail::TEAM1, to_attackers, who);
    announce_localised_to_team(retail::TEAM2, to_defenders, who);
    log().info("%s picked up bomb %d%s", player->name, bomb.serial, bomb.armed ? " (armed)" : "");
}

// Puts the carried bomb on the ground and arms it. A voluntary drop may be refused, and then
// nothing changes; a forced one, for a death, a departure or a team change, always takes the bomb
// from the player. A missing position or velocity is read from the player.
asio::awaitable<void> OccupationMode::_drop_bomb(PlayerPtr player,
                                                 std::optional<std::array<double, 3>> position,
                                                 std::optional<std::array<double, 3>> velocity,
                                                 bool forced) {
    if (!player) co_return;
    const auto carried = carriers.find(player->id);
    if (carried == carriers.end()) co_return;
    const int serial = carried->second;
    const auto found = bombs.find(serial);
    if (ended || found == bombs.end()) {
        // Bookkeeping only: the carry is released, nothing lands and no fuse starts.
        if (player->pickup_id == retail::BOMB_PICKUP && player->pickup_state == serial &&
            !broadcast_drop(server, *player, player->position(), ZERO)) {
            release_carry(*player);
        }
        carriers.erase(carried);
        if (found != bombs.end()) found->second.carrier_id.reset();
        co_return;
    }
    OccupationBomb& bomb = found->second;
    const auto at = position.value_or(player->position());
    const auto speed = velocity.value_or(player->velocity());
    std::array<double, 3> landing{};
    // The broadcast reports where the bomb lands, which may differ from the position asked for.
    if (const auto dropped = broadcast_drop(server, *player, at, speed)) {
        landing = dropped->position;
    } else {
        if (!forced) co_return;  // a refused voluntary drop: the carrier keeps the bomb
        release_carry(*player);
        // Takes the first usable position: the one requested, the player's own, or the bomb's last
        // resting place, so no NaN reaches the surface search.
        landing = finite(at) ? at : finite(player->position()) ? player->position() : bomb.position;
        log().warning("bomb %d drop by %s refused; released at (%.1f, %.1f, %.1f)", serial,
                      player->name, landing[0], landing[1], landing[2]);
    }
    carriers.erase(player->id);
    bomb.carrier_id.reset();
    bomb.last_carrier_id = player->id;
    bomb.last_carrier = player;
    // Only x and y of the landing matter; the height comes from a dry surface, so the bomb comes
    // to rest where it can be reached.
    bomb.position = server.world_manager
                        ? server.world_manager->dry_surface_anchor(landing[0], landing[1])
                        : std::array<double, 3>{landing[0], landing[1], FALLBACK_SURFACE_Z};
    audio::play_sound(server, audio::SND_BOMB_DROP, 1.0, bomb.position);
    const double now = wall_clock_seconds();
    // Only the first drop starts the fuse. With a 20 second fuse, a drop at 100 sets the explosion
    // to 120; a pickup and second drop at 110 keep 120, and the new entity shows 10 seconds.
    if (!bomb.armed) {
        bomb.armed = true;
        bomb.explode_at = now + bomb_fuse_time;
    }
    // The remaining time may be close to zero or already past, so the entity gets at least
    // MIN_ARMED_FUSE. The explosion itself follows explode_at, not this value.
    _place_bomb_entity(bomb, std::string(KIND_ARMED),
                       std::max(MIN_ARMED_FUSE, bomb.explode_at - now));
    // Keeps the bomb from jumping straight back to the player who dropped it, who is still within
    // reach on the next tick.
    bomb.pickup_after = now + retail::NO_PICKUP_AFTER_DROP_TIME();
}

// Ignores height, unlike ObjectiveZone::contains, so a bomb that explodes in a pit below the base
// or on a roof above it still counts as inside.
bool OccupationMode::_inside_footprint(const std::array<double, 3>& position) const {
    if (!target_zone) return false;
    const Bounds& b = target_zone->bounds;
    return b[0] <= position[0] && position[0] <= b[1] && b[2] <= position[1] && position[1] <= b[3];
}

// Measures to the nearest edge of the box and gives 0 inside it or without a zone. For x 100 to
// 120 and y 200 to 220, the point (123, 224) is 3 and 4 away, so the result is 5.
double OccupationMode::_horizontal_distance_to_target(const std::array<double, 3>& p) const {
    if (!target_zone) return 0.0;
    const Bounds& b = target_zone->bounds;
    const double dx = std::max({0.0, b[0] - p[0], p[0] - b[1]});
    const double dy = std::max({0.0, b[2] - p[1], p[1] - b[3]});
    return std::sqrt(dx * dx + dy * dy);
}

// Settles the position and the carrier, scores, applies the blast, then forgets the bomb and
// queues its replacement. Scores are decided from the record as it stood before the blast.
asio::awaitable<void> OccupationMode::_detonate_bomb(int serial) {
    const auto found = bombs.find(serial);
    if (found == bombs.end()) co_return;
    OccupationBomb& bomb = found->second;
    PlayerPtr thrower;
    if (bomb.carrier_id) {
        const PlayerPtr carrier = server.players.get(*bomb.carrier_id);
        // Under a reused id the roster holds someone else, who never carried this bomb.
        if (carrier && carrier == bomb.last_carrier.lock()) thrower = carrier;
        if (thrower) {
            if (thrower->pickup_id == retail::BOMB_PICKUP && thrower->pickup_state == serial &&
                !broadcast_drop(server, *thrower, thrower->position(), ZERO)) {
                release_carry(*thrower);
            }
            // A carried bomb explodes at its carrier, so the stale position from before the pickup
            // is replaced, unless the carrier's position is not finite.
            const auto under = thrower->position();
            if (finite(under)) {
                bomb.position = server.world_manager
                                    ? server.world_manager->dry_surface_anchor(under[0], under[1])
                                    : std::array<double, 3>{under[0], under[1], FALLBACK_SURFACE_Z};
            }
        }
        // Done even when the carrier is no longer in the roster. With the carry gone before the
        // blast, a carrier killed by it is not treated as dropping the bomb again.
        carriers.erase(*bomb.carrier_id);
        bomb.carrier_id.reset();
    }
    // Picking a bomb up removes its entity, so one that explodes in someone's hands needs a new
    // one for the blast to name as its cause.
    if (!bomb.entity_id) _place_bomb_entity(bomb, std::string(KIND_EXPLODING), MIN_ARMED_FUSE);
    const bool inside = _inside_footprint(bomb.position);
    _award_detonation_scores(bomb, inside);
    // Collected before the blast, because afterwards the dead could no longer be told from players
    // who were never near.
    const auto witnesses = _blast_witnesses(bomb, thrower);
    BlastOptions options;
    options.crater_radius = 1;
    options.force_destroy = true;
    options.blast_radius = 7.0;
    options.knockback_min = retail::BOMB_EXPLOSION_KNOCKBACK_MIN();
    options.knockback_max = retail::BOMB_EXPLOSION_KNOCKBACK_MAX();
    options.native_damage_type = retail::BOMB_DAMAGE;
    options.causer_entity_id = bomb.entity_id;
    const auto position = bomb.position;
    try {
        server._apply_blast(position[0], position[1], position[2], retail::BOMB_EXPLOSION_DAMAGE(),
                            retail::BOMB_EXPLOSION_BLOCK_DAMAGE(), retail::BOMB_KILL, thrower,
                            options);
    } catch (const std::exception& error) {
        // The bomb must still be forgotten, or it would go off again every tick.
        log().exception(error, "bomb blast failed");
    }
    _award_blast_survivors(witnesses);
    audio::play_sound(
        server,
        audio::explosion_sound(position, audio::SND_BOMB_EXPLODE, audio::SND_BOMB_EXPLODE_WATER),
        1.0, position);
    // The local reference to the bomb becomes invalid with the erase below, so everything that
    // reads the bomb has to stay above it.
    _remove_bomb_entity(bomb);
    _bomb_trap.due(serial, false, 0.0, 0.0);
    bombs.erase(serial);
    const double now = wall_clock_seconds();
    // Only a due time is queued; the tick spawns the bomb if the cap allows it then.
    _pending_spawns.push_back(now + retail::OC_BOMB_RESPAWN_TIME_ON_EXPLOSION());
    log().info("Bomb %d exploded %s the target", serial, inside ? "inside" : "outside");
    // Checked last, so the round ends with this bomb fully removed. Only TEAM1 gains team score
    // from an explosion, and only from one inside the zone.
    if (inside && score_limit > 0) {
        const Team* attackers = server.team(retail::TEAM1);
        if (attackers != nullptr && attackers->score >= score_limit)
            co_await _end_by_score(retail::TEAM1);
    }
}

// --- tick ------------------------------------------------------------------------------------

asio::awaitable<void> OccupationMode::on_tick(std::int64_t loop_count) {
    co_await BaseMode::on_tick(loop_count);
    // Tested after the base tick, so a round that is over by then gets no more spawns, pickups or
    // explosions.
    if (ended) co_return;
    const double now = wall_clock_seconds();

    // Respawns; a due time that finds the cap reached is dropped.
    bool respawned = false;
    // Splitting the queue first removes every due entry in one pass, whether or not its spawn
    // succeeds.
    std::vector<double> waiting;
    std::vector<double> due;
    for (const double at : _pending_spawns) (at <= now ? due : waiting).push_back(at);
    _pending_spawns = std::move(waiting);
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (static_cast<int>(bombs.size()) < max_active_bombs) respawned |= _spawn_bomb(now);
    }
    // One message for the whole wave, however many bombs came back in this tick.
    if (respawned) _announce_bomb_wave(true);

    // Runs before the pickup scan so that reach and line of sight are tested against the place a
    // moved bomb now occupies.
    _guard_ground_bombs();

    const double reach = retail::PICKUP_DISTANCE();
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player->alive || !player->spawned || !weapons::is_playable_team(player->team))
            continue;
        // A player holds one bomb at a time; carriers has room for a single serial per player id.
        if (carriers.contains(player->id)) continue;
        const auto at = player->position();
        for (auto& [serial, bomb] : bombs) {
            // Skips bombs that are not on the ground and those still in the pause after a drop.
            // The sight test comes last, after the cheaper checks.
            if (!bomb.entity_id || bomb.carrier_id || now < bomb.pickup_after) continue;
            if (distance_squared(at, bomb.position) > reach * reach) continue;
            if (!objective_guards::pickup_line_of_sight(server, *player, bomb.position, false))
                continue;
            _pickup_bomb(player, bomb);
            // One attempt per player and tick, even if the pickup was refused. Players earlier in
            // the snapshot go first, and a bomb they take is skipped for the rest.
            break;
        }
    }

    // After the pickups, so a bomb taken up inside the zone is noticed in the same tick.
    _announce_base_occupied(now);
    co_await _drop_bot_bombs();

    // Serials are gathered first because _detonate_bomb erases from bombs, which must not happen
    // while that map is being walked.
    std::vector<int> lit;
    for (const auto& [serial, bomb] : bombs)
        if (bomb.armed && bomb.explode_at <= now) lit.push_back(serial);
    for (const int serial : lit) {
        co_await _detonate_bomb(serial);
        // A detonation may reach the score limit; bombs still on the list must not score after the
        // end.
        if (ended) co_return;
    }

    if (now >= _next_personal_score_at) {
        const double interval = retail::OC_SCORE_CARRY_INTERVAL();
        // Makes up for late ticks without shifting the rhythm. With an interval of 5, a payout due
        // at 100 and a tick at 112, floor(12 / 5) + 1 gives 3 periods and the next payout falls at
        // 115.
        const auto periods = std::max<std::int64_t>(
            1,
            static_cast<std::int64_t>(std::floor((now - _next_personal_score_at) / interval)) + 1);
        _next_personal_score_at += static_cast<double>(periods) * interval;
        _award_periodic_scores(periods);
    }
}

void OccupationMode::_guard_ground_bombs() {
    // The guard interval and the grace clock both run on monotonic time, whereas fuses and pickups
    // use wall time. The two must not be mixed, as their values are not comparable.
    const double now = monotonic_seconds();
    if (_guard_next_at && now < *_guard_next_at) return;
    _guard_next_at = now + GUARD_INTERVAL;
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr || world->map() == nullptr) return;
    const double grace = objective_guards::entomb_seconds(server);
    for (auto& [serial, bomb] : bombs) {
        // Only an unarmed bomb lying on the ground is guarded. Any other state reports "not
        // trapped", which also resets its grace clock.
        const bool idle = bomb.entity_id && !bomb.carrier_id && !bomb.armed;
        const auto reason =
            idle ? objective_guards::ground_objective_trapped(world, bomb.position, false)
                 : std::nullopt;
        // With a grace of 5 seconds, a bomb first seen trapped at 40 is moved by the first check
        // at 45 or later. The timer forgets the bomb when it fires, so a failed move waits a full
        // new grace period.
        if (!_bomb_trap.due(serial, reason.has_value(), now, grace)) continue;
        std::array<double, 3> moved{};
        try {
            // The new place is found before the old entity is removed, so an exception leaves the
            // bomb where it was.
            moved = objective_guards::resettle_surface(*world, bomb.position, false);
        } catch (const std::exception& error) {
            log().exception(error, "bomb resettle failed");
            continue;
        }
        // The reason is present here, since the timer only fires for a trapped bomb.
        log().info("Occupation bomb %d %s; resurfacing", serial, *reason);
        // The bomb is removed and placed anew under the same serial, so clients see it disappear
        // and reappear at the new position.
        _remove_bomb_entity(bomb);
        bomb.position = moved;
        _place_bomb_entity(bomb, std::string(KIND_IDLE), 0.0);
    }
}

void OccupationMode::_announce_base_occupied(double now) {
    // Rebuilt from scratch on each call and compared with the previous set, so only a carrier who
    // has just entered triggers the message. Height counts here, because contains tests all three
    // axes.
    std::set<int> inside;
    if (target_zone) {
        for (const auto& [id, serial] : carriers) {
            const PlayerPtr carrier = server.players.get(id);
            if (carrier && carrier->team == retail::TEAM1 &&
                target_zone->contains(carrier->position())) {
                inside.insert(id);
            }
        }
    }
    bool entered = false;
    for (const int id : inside) entered |= !_carriers_in_base.contains(id);
    // Stored before the cooldown test, so an entry during the cooldown is used up silently and not
    // announced later. Leaving and coming back counts as a new entry.
    _carriers_in_base = std::move(inside);
    if (!entered || now < _base_occupied_shout_at) return;
    _base_occupied_shout_at = now + retail::TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN();
    announce_localised_to_team(retail::TEAM1, "BASE_OCCUPIED_ATTACK", {}, nullptr, false, true);
    announce_localised_to_team(retail::TEAM2, "BASE_OCCUPIED_DEFEND", {}, nullptr, false, true);
}

asio::awaitable<void> OccupationMode::_drop_bot_bombs() {
    // Walks a copy because _drop_bomb erases from carriers.
    for (const auto& [id, serial] : std::map<int, int>(carriers)) {
        const PlayerPtr carrier = server.players.get(id);
        const auto found = bombs.find(serial);
        if (!carrier || !carrier->is_bot || found == bombs.end()) continue;
        const auto at = carrier->position();
        // A TEAM1 bot drops only an unarmed bomb inside the zone, which lights the fuse there; an
        // armed one it keeps. A TEAM2 bot drops its bomb, armed or not, once it is far enough from
        // the zone.
        const bool drop =
            carrier->team == retail::TEAM1
                ? !found->second.armed && target_zone && target_zone->contains(at)
                : carrier->team == retail::TEAM2 &&
                      _horizontal_distance_to_target(at) >= BOT_DEFENDER_DISPOSAL_DISTANCE;
        // Not forced, so a refused drop leaves the bomb with the bot and is tried again on the
        // next tick.
        if (drop) co_await _drop_bomb(carrier, at, carrier->velocity(), false);
    }
}

// --- scoring ---------------------------------------------------------------------------------

void OccupationMode::_award_player(Player& player, std::int64_t amount, int reason) {
    // Zero or negative amounts, players who no longer own their slot and a retiring mode are
    // passed over without a score packet.
    if (amount <= 0 || !_owns_slot(&player) || retiring) return;
    player.score += amount;
    scoreboard::send_player_score(server, player, reason);
}

// Lists carriers who are still on the team they picked the bomb up for. The raw pointers do not
// keep the players alive, so the list is meant for immediate use and not for storing across an
// await.
std::vector<const Player*> OccupationMode::_team_carriers(int team) const {
    std::vector<const Player*> out;
    for (const auto& [id, serial] : carriers) {
        const auto found = bombs.find(serial);
        const PlayerPtr carrier = server.players.get(id);
        if (carrier && found != bombs.end() && carrier->team == team &&
            found->second.last_carrier_team == team) {
            out.push_back(carrier.get());
        }
    }
    return out;
}

void OccupationMode::_award_kill_events(const PlayerPtr& victim, const PlayerPtr& killer,
                                        int kill_type) {
    if (ended || !combat_scores::eligible_kill(killer.get(), victim.get(), kill_type)) return;
    // True only when the victim held a bomb taken up for a team other than the killer's.
    // _intercept pays for that kill, so the classification below is skipped and the killer is not
    // paid twice.
    bool carrying = false;
    if (const auto held = carriers.find(victim->id); held != carriers.end()) {
        const auto found = bombs.find(held->second);
        carrying = found != bombs.end() && found->second.last_carrier_team != killer->team;
    }
    if (!carrying) {
        std::vector<combat_scores::Position> own_lit, others;
        for (const auto& [serial, bomb] : bombs) {
            if (!bomb.entity_id || bomb.carrier_id) continue;
            // Lit bombs last carried by the killer's team are its own to defend; every other bomb
            // on the ground, lit or not, goes into the second list. Carried bombs are in neither.
            const bool own = bomb.armed && bomb.last_carrier_team == killer->team;
            (own ? own_lit : others).push_back(bomb.position);
        }
        const auto event = combat_scores::classify_objective_kill(
            *killer, *victim, false, _team_carriers(killer->team), own_lit, others,
            retail::OC_CARRIER_THREAT_RADIUS(), retail::OC_THREAT_RADIUS());
        if (event)
            combat_scores::award_kill_event(&server, killer.get(), *event, kill_event_amounts(),
                                            kill_event_reasons(), this);
    }
    // Judged apart from the killer's event, and here it is the victim who is paid, so one death
    // can reward both sides.
    if (combat_scores::is_distraction(*victim, killer.get(), kill_type,
                                      _team_carriers(victim->team), retail::OC_THREAT_RADIUS()))
        combat_scores::award_kill_event(&server, victim.get(), "distract", kill_event_amounts(),
                                        kill_event_reasons(), this);
}

asio::awaitable<void> OccupationMode::_intercept(const PlayerPtr& victim, const PlayerPtr& killer) {
    // Reads the victim's carry, so it has to run before the bomb is dropped.
    const auto held = carriers.find(victim->id);
    if (ended || !killer || killer == victim || held == carriers.end()) co_return;
    const auto found = bombs.find(held->second);
    if (found == bombs.end()) co_return;
    const int team = killer->team;
    // Compared with the team stored at pickup: killing a carrier of one's own side earns nothing.
    if (!weapons::is_playable_team(team) || team == found->second.last_carrier_team) co_return;
    Team* side = server.team(team);
    if (side == nullptr) co_return;
    side->add_score(retail::OC_TEAM_SCORE_FOR_KILLING_CARRIER());
    _award_player(*killer, retail::OC_SCORE_INTERCEPT(), retail::OCC_INTERCEPT_SCORE_REASON);
    server.broadcast_set_score(*side, retail::OCC_INTERCEPT_SCORE_REASON);
    // The interception score alone can end the round, and for either team.
    if (score_limit > 0 && side->score >= score_limit) co_await _end_by_score(team);
}

void OccupationMode::_award_detonation_scores(const OccupationBomb& bomb, bool inside) {
    PlayerPtr scorer;
    if (bomb.last_carrier_id) {
        const PlayerPtr candidate = server.players.get(*bomb.last_carrier_id);
        // Personal credit needs the same player object under that id, still on the team of the
        // pickup. Someone who left, was replaced under the id or switched sides gets none.
        if (candidate && candidate == bomb.last_carrier.lock() &&
            candidate->team == bomb.last_carrier_team) {
            scorer = candidate;
        }
    }
    const Team* defenders = server.team(retail::TEAM2);
    const std::vector<std::string> defender_name{defenders ? defenders->name : std::string()};
    if (inside) {
        Team* attackers = server.team(retail::TEAM1);
        if (attackers != nullptr)
            attackers->add_score(retail::OC_TEAM_SCORE_FOR_BOMB_EXPLOSION_IN_BASE());
        // TEAM1 gets its team score whoever carried the bomb last, but the personal score is paid
        // only if that was one of its own players.
        if (scorer && bomb.last_carrier_team == retail::TEAM1)
            _award_player(*scorer, retail::OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE(),
                          retail::OCC_BOOM_SCORE_REASON);
        if (attackers != nullptr)
            server.broadcast_set_score(*attackers, retail::OCC_BOOM_SCORE_REASON);
        announce_localised("BOMB_SUCCESSFUL", defender_name, true);
        return;
    }
    // Outside the zone no team score changes. A TEAM2 carrier is paid for the disposal, with a
    // separate amount and reason if the bomb was taken over while lit; a TEAM1 carrier gets
    // nothing.
    if (scorer && bomb.last_carrier_team == retail::TEAM2) {
        if (bomb.intercepted) {
            _award_player(*scorer, retail::OC_SCORE_FOR_DISPOSAL_INTERCEPT(),
                          retail::OCC_INTERCEPT_DISPOSAL_SCORE_REASON);
        } else {
            _award_player(*scorer, retail::OC_SCORE_FOR_DISPOSAL(),
                          retail::OCC_DISPOSAL_SCORE_REASON);
        }
    }
    announce_localised("BOMB_FAIL", defender_name, true);
}

// Finds the living players within the explosion radius, measured in all three dimensions. The list
// holds shared pointers, so its players outlast the blast even if the roster drops them.
std::vector<PlayerPtr> OccupationMode::_blast_witnesses(const OccupationBomb& bomb,
                                                        const PlayerPtr& thrower) {
    const double radius = retail::BOMB_EXPLOSION_RADIUS();
    std::vector<PlayerPtr> out;
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player->alive || !player->spawned || !weapons::is_playable_team(player->team))
            continue;
        if (distance_squared(player->position(), bomb.position) > radius * radius) continue;
        // With friendly fire off, the thrower and the thrower's team are left out. A bomb that
        // explodes on the ground has no thrower, and then nobody is left out.
        if (thrower && !server.config.friendly_fire && player->team == thrower->team) continue;
        out.push_back(player);
    }
    return out;
}

void OccupationMode::_award_blast_survivors(const std::vector<PlayerPtr>& witnesses) {
    for (const PlayerPtr& witness : witnesses) {
        // The same test as before the blast, now telling who is still standing.
        if (!witness->alive || !witness->spawned || !weapons::is_playable_team(witness->team))
            continue;
        combat_scores::award_score_event(&server, witness.get(), retail::OC_SCORE_SURVIVE(),
                                         retail::OCC_SURVIVE_SCORE_REASON, std::nullopt, this);
    }
}

void OccupationMode::_award_periodic_scores(std::int64_t periods) {
    // Carrying pays either team, and the occupation loop below is independent of it, so a TEAM1
    // carrier inside the zone earns both amounts.
    for (const auto& [id, serial] : std::map<int, int>(carriers)) {
        const PlayerPtr carrier = server.players.get(id);
        if (!carrier || !carrier->alive || !carrier->spawned ||
            !weapons::is_playable_team(carrier->team))
            continue;
        // Several missed periods are paid as one sum with a single packet: 3 periods give three
        // times the amount.
        _award_player(*carrier, periods * retail::OC_SCORE_CARRY_SCORE(),
                      retail::OCC_CARRY_SCORE_REASON);
    }
    if (!target_zone) return;
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player->alive || !player->spawned || player->team != retail::TEAM1) continue;
        if (!target_zone->contains(player->position())) continue;
        _award_player(*player, periods * retail::OC_SCORE_OCCUPY_SCORE(),
                      retail::OCC_OCCUPY_SCORE_REASON);
    }
}

// --- hooks -----------------------------------------------------------------------------------

asio::awaitable<void> OccupationMode::on_player_death(PlayerPtr victim, PlayerPtr killer,
                                                      int kill_type) {
    co_await BaseMode::on_player_death(victim, killer, kill_type);
    if (!victim) co_return;
    // Must precede the drop, because it looks the victim up in carriers to tell an interception
    // from other kills.
    _award_kill_events(victim, killer, kill_type);
    if (!carriers.contains(victim->id)) co_return;
    // If this ends the round, the drop that follows only releases the carry and lights no fuse.
    co_await _intercept(victim, killer);
    co_await _drop_bomb(victim, std::nullopt, std::nullopt, true);
}

asio::awaitable<void> OccupationMode::on_player_leave(PlayerPtr player) {
    // Forced, because a departing player cannot keep the bomb even if the drop broadcast is
    // refused. A player without a bomb passes through unchanged.
    co_await _drop_bomb(player, std::nullopt, std::nullopt, true);
}

asio::awaitable<void> OccupationMode::on_player_team_change(PlayerPtr player, int, int) {
    // The bomb keeps the team it was picked up for, so the player earns nothing from it on the new
    // side unless it is picked up again.
    co_await _drop_bomb(player, std::nullopt, std::nullopt, true);
}

asio::awaitable<std::optional<bool>> OccupationMode::handle_drop_pickup(
    PlayerPtr player, std::array<double, 3> position, std::array<double, 3> velocity) {
    // False tells the caller that this mode had nothing to drop. A carrier's request is answered
    // with true even when the drop itself was refused.
    if (!player || !carriers.contains(player->id)) co_return false;
    co_await _drop_bomb(player, position, velocity, false);
    co_return true;
}

int OccupationMode::end_message_id(std::optional<int> winner_) const {
    // Depends only on whether there is a winner, not on which team won.
    return winner_ ? retail::OCCUPATION_WIN_MESSAGE : TEAM_SCORES_DRAW;
}

// Brings a single client up to date: the zone first, then each bomb that has an entity, then the
// start cue. A carried bomb has no entity, so none is sent for it here.
void OccupationMode::reveal_to(Connection& connection) {
    BaseMode::reveal_to(connection);
    _send_target_zone(&connection);
    for (const auto& [serial, bomb] : bombs) {
        if (const MapEntityPtr entity = server.entity_registry.get(bomb.entity_id))
            send_create_entity_to(connection, *entity);
    }
    send_start_cue_to(connection);
}

std::optional<std::string> OccupationMode::start_cue_for(const Player* player) const {
    // No cue without a player or outside the two teams, since the text depends on which side
    // attacks.
    if (player == nullptr) return std::nullopt;
    if (player->team == retail::TEAM1) return "OCCUPATION_START_ATTACK";
    if (player->team == retail::TEAM2) return "OCCUPATION_START_DEFEND";
    return std::nullopt;
}

bool OccupationMode::escape_watch_objective_player(const Player& player) const {
    // Holding a bomb is what counts here; standing in the target zone does not.
    return carriers.contains(player.id);
}

std::unique_ptr<BaseMode> make_occupation_mode(KelvarnServer& server) {
    return std::make_unique<OccupationMode>(server);
}

}  // namespace kelvarn
