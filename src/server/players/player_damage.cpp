// Damage, spawn protection, healing and death of a player.

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/combat/combat_scores.h"
#include "server/data/game_rules.h"
#include "server/data/weapons.h"
#include "server/entities/entity_behaviors.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/host/mode_events.h"
#include "server/moderation/conduct.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/presentation/kill_feed.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

Logger logger() {
    return get_logger("server.player");
}

// Kill types a one-hit-kill rule turns into a kill whatever the amount.
constexpr std::array<int, 18> ONE_HIT_KILL_TYPES{0,  1,  2,  3,  4,  5,  6,  13, 14,
                                                 15, 16, 17, 18, 19, 21, 22, 23, 24};
constexpr std::array<int, 3> ZOMBIE_CLASSES{retail::CLASS::ZOMBIE, retail::CLASS::FAST_ZOMBIE,
                                            retail::CLASS::JUMP_ZOMBIE};
// KillAction carries whole seconds of the respawn countdown in one byte.
constexpr int MAX_WIRE_RESPAWN_SECONDS = 255;
constexpr int MAX_KILL_STREAK = 255;
constexpr int MAX_WIRE_HP = 255;

template <std::size_t N>
bool contains(const std::array<int, N>& values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A numeric rule value as a real (a truth value reads as 0 or 1).
double rule_value_number(const RuleValue& value) {
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
    return std::get<bool>(value) ? 1.0 : 0.0;
}

double rule_number(const GameRules& rules, std::string_view key) {
    return rule_value_number(rules.get(key));
}

bool zombie_mode(const ServerConfig& config) {
    return config.default_mode == "zom" || config.default_mode == "zombie";
}

// The roster's shared entry for this very player, or null once its id belongs to another.
PlayerPtr roster_entry(const KelvarnServer& server, const Player* player) {
    if (player == nullptr) return nullptr;
    PlayerPtr entry = server.players.get(player->id);
    return entry.get() == player ? entry : nullptr;
}

// Whole seconds of a respawn countdown as KillAction carries them: the ceiling of the time less
// a microsecond, so float noise above a whole second does not add one.
int respawn_seconds_for_wire(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double whole = std::ceil(seconds - 0.000001);
    return static_cast<int>(std::clamp(whole, 0.0, static_cast<double>(MAX_WIRE_RESPAWN_SECONDS)));
}

}  // namespace

int Player::_hp_damage_type(const Player* source, std::optional<int> hp_damage_type) const {
    if (hp_damage_type) return *hp_damage_type;
    return source != nullptr && source != this ? packets::HP_PLAYER_DAMAGE : packets::HP_PLAIN;
}

double Player::spawn_protection_remaining() const {
    if (!alive || spawn_protection_cancelled) return 0.0;
    const KelvarnServer* server = get_server();
    if (server == nullptr) return 0.0;
    // Every WorldUpdate row asks: the definition is looked up once.
    static const RuleDefinition* const rule = find_rule_definition("RULE_SPAWN_PROTECTION_TIME");
    double duration = rule_value_number(get_rules(server->config).value_of(*rule));
    if (spawn_protection_cap) duration = std::min(duration, *spawn_protection_cap);
    if (!(duration > 0.0)) return 0.0;
    return std::max(0.0, duration - (monotonic_seconds() - spawned_at));
}

bool Player::end_spawn_protection() {
    if (!(spawn_protection_remaining() > 0.0)) return false;
    spawn_protection_cancelled = true;
    return true;
}

bool Player::damage(double amount, Player* source, int kill_type,
                    std::optional<int> hp_damage_type) {
    if (!alive || god_mode) return false;
    KelvarnServer* server = get_server();
    // Whoever set off a teammate's charge answers for it, in the kill feed and in conduct.
    source = conduct::attribute_damage_source(server, *this, source);
    const bool from_other = source != nullptr && source != this;

    if (server != nullptr && from_other) {
        if (spawn_protection_remaining() > 0.0) return false;
        source->end_spawn_protection();
    }

    if (server != nullptr && server->mode) {
        if (auto changed = server->mode->modify_incoming_damage(*this, amount, source, kill_type))
            amount = *changed;
    }
    if (server != nullptr && from_other) {
        const GameRules& rules = get_rules(server->config);
        amount *= rule_number(rules, "RULE_WEAPON_DAMAGE");
        if (zombie_mode(server->config) && contains(ZOMBIE_CLASSES, source->class_id)) {
            amount *= rule_number(rules, "RULE_ZOMBIE_CLASS_DAMAGE");
        }
        if (rules.enabled("RULE_ONE_HIT_KILL") && contains(ONE_HIT_KILL_TYPES, kill_type)) {
            amount = std::max(amount, static_cast<double>(health));
        }
    }

    _last_damage_at = wall_clock_seconds();

    // Halves go to even; NaN and non-positive amounts take nothing.
    const double rounded = std::nearbyint(amount);
    if (!(rounded > 0.0)) return false;
    const int before = std::max(0, health);
    const int removed = rounded >= before ? before : static_cast<int>(rounded);
    health = before - removed;

    // Only health actually removed counts, so overkill never earns credit.
    combat_scores::record_damage(server, *this, source, removed);
    combat_scores::record_damage_taken(server, *this, source, removed, kill_type);
    conduct::record_team_harm(server, this, source, removed, health <= 0, kill_type);

    const Vec3 source_position = source != nullptr ? source->position() : position();
    if (source != nullptr) {
        _last_combat_damage_at = monotonic_seconds();
        _last_damage_source_id = source->id;
        _last_damage_source_position = source_position;
    }

    if (connection != nullptr && connection->in_game) {
        packets::SetHP packet;
        packet.hp = std::clamp(health, 0, MAX_WIRE_HP);
        packet.damage_type =
            hp_damage_type.value_or(from_other ? packets::HP_PLAYER_DAMAGE : packets::HP_PLAIN);
        packet.source_x = static_cast<float>(source_position[0]);
        packet.source_y = static_cast<float>(source_position[1]);
        packet.source_z = static_cast<float>(source_position[2]);
        send_packet(packet);
    }

    if (health > 0) return false;
    // A fall soon after an enemy's hit is that enemy's kill.
    PlayerPtr credited;
    if (source == nullptr && kill_type == retail::FALL_KILL && server != nullptr) {
        credited = recent_enemy_attacker(*server, *this);
        source = credited.get();
    }
    die(source, kill_type);
    return true;
}

void Player::heal(double amount) {
    if (!alive) return;
    if (std::isnan(amount)) amount = 0.0;
    const int cap = std::max(1, max_health > 0 ? max_health : weapons::MAX_HEALTH());
    const double target = std::nearbyint(std::min(static_cast<double>(cap), health + amount));
    const int before = health;
    if (target > health) health = static_cast<int>(target);
    combat_scores::record_healing(*this, health - before);
    if (connection != nullptr && connection->in_game) {
        packets::SetHP packet;
        packet.hp = std::clamp(health, 0, MAX_WIRE_HP);
        packet.damage_type = packets::HP_HEAL;
        send_packet(packet);
    }
}

void Player::die(Player* killer, int kill_type) {
    if (!alive) return;
    KelvarnServer* server = get_server();
    if (server != nullptr && server->mode) {
        if (auto restated = server->mode->death_kill_type_for(*this, killer, kill_type))
            kill_type = *restated;
    }

    alive = false;
    spawned = false;
    grounded = false;
    airborne = false;
    wade = false;
    disguised = false;
    touching_goo = false;
    death_time = wall_clock_seconds();

    const bool transition = is_transition_kill(kill_type);
    if (!transition) ++deaths;

    kill_streak = 0;
    died_reloading = reloading;
    reloading = false;
    reload_end_time = 0.0;

    // Jetpack, canopy and impulses stop; the mover stays, marked dead with its input released.
    _reset_body_for_death();

    // The kill feed: the victim's own chain ends; a credited kill counts into the killer's
    // chain and the domination between the two; a team change drops the victim's relations.
    kill_feed::reset_multikill(*this);
    const bool credited =
        killer != nullptr && killer != this && killer->team != team && !transition;
    int kill_count = 0;
    bool domination = false;
    bool revenge = false;
    if (credited) {
        ++killer->kills;
        killer->kill_streak = std::min<std::int64_t>(MAX_KILL_STREAK, killer->kill_streak + 1);
        kill_count = kill_feed::register_multikill(*killer, monotonic_seconds());
        std::tie(domination, revenge) = kill_feed::register_domination(*killer, *this);
        const bool payback = killer->last_killed_by_id == id;
        killer->kill_bonuses[id] = KillBonus{revenge, payback};
        if (payback) killer->last_killed_by_id = -1;
        last_killed_by_id = killer->id;
    } else if (server != nullptr && (kill_type == retail::FORCED_TEAM_CHANGE_KILL ||
                                     kill_type == retail::TEAM_CHANGE_KILL)) {
        kill_feed::clear_player(*server, *this);
    }

    profile_stats::death(this, killer, kill_type);
    // Before the KillAction and the mode's kill scoring, so assists are paid for this death.
    combat_scores::record_death(server, *this, killer, kill_type, std::nullopt, domination);

    if (server != nullptr) {
        try {
            double respawn = server->config.respawn_time;
            if (server->mode) {
                if (const auto custom = server->mode->respawn_time_for(*this)) respawn = *custom;
            }
            packets::KillAction packet;
            packet.player_id = id;
            packet.killer_id = killer != nullptr ? killer->id : id;
            packet.kill_type = kill_type;
            packet.respawn_time = respawn_seconds_for_wire(respawn);
            packet.kill_count = kill_count;
            packet.isDominationKill = domination ? 1 : 0;
            packet.isRevengeKill = revenge ? 1 : 0;
            const packets::Bytes announced = packet.generate();
            packet.kill_count = 0;
            packet.isDominationKill = 0;
            packet.isRevengeKill = 0;
            last_kill_action_data = packet.generate();
            server->broadcast(announced);
        } catch (const std::exception& error) {
            // The life has ended whatever the announcement; the rest of the death still runs.
            logger().exception(error, "KillAction for %s failed", name);
        }

        // The body: a classic corpse stands; otherwise the normal corpse bursts (at once, or
        // after a jetpack flight) and hands over to the grave.
        if (server->corpse_lifecycle) {
            try {
                if (!server->corpse_lifecycle->on_player_death(*this)) {
                    server->corpse_lifecycle->schedule_normal_death(
                        *this, get_rules(server->config).enabled("RULE_ENABLE_GRAVESTONES"));
                }
            } catch (const std::exception& error) {
                logger().exception(error, "corpse of %s failed", name);
            }
        }

        if (server->mode) {
            const PlayerPtr victim_entry = roster_entry(*server, this);
            const PlayerPtr killer_entry = roster_entry(*server, killer);
            if (victim_entry) {
                server->queue_mode_event(
                    ModeEvent::player_death(victim_entry, killer_entry, kill_type));
                if (credited && killer_entry) {
                    server->queue_mode_event(
                        ModeEvent::player_kill(killer_entry, victim_entry, kill_type));
                }
            }
        }
    }

    if (server != nullptr && !transition && server->bots)
        server->bots->on_player_killed(*this, killer != nullptr ? killer : this, kill_type);

    logger().debug("Player %s died (killer: %s)", name,
                   killer != nullptr ? killer->name : std::string("none"));
}

void Player::_spawn_death_grave() {
    try {
        KelvarnServer* server = get_server();
        if (server == nullptr || !server->config.entities_wire_ready) return;
        if (const MapEntityPtr grave = server->entity_registry.get(_grave_entity_id)) {
            if (grave->alive) return;
        }
        EntityPlacement placement;
        placement.state = team;
        if (const auto it = server->teams.find(team); it != server->teams.end()) {
            placement.color = it->second.color;
        }
        placement.kind = "grave";
        placement.player_id = id;
        placement.vel = {vx, vy, vz};
        // The burst happens on the surface of the death column, where a falling grave comes to
        // rest, not in the air where the player died.
        std::optional<EntityVec> centre;
        if (server->world_manager) {
            const auto anchor = server->world_manager->dry_surface_anchor(x, y, 0);
            centre = EntityVec{anchor[0], anchor[1], anchor[2]};
        }
        const bool blast = get_rules(server->config).enabled("RULE_ENABLE_CORPSE_EXPLOSION");
        placement.behavior = std::make_shared<GraveBehavior>(
            id, retail::GRAVE_EXPLOSION_FUSE(), blast ? retail::GRAVE_EXPLOSION_DAMAGE() : 0.0,
            blast ? retail::GRAVE_EXPLOSION_BLOCK_DAMAGE() : 0.0,
            blast ? retail::GRAVE_EXPLOSION_RADIUS() : 0.0, retail::GRAVE_KILL, centre);
        const MapEntityPtr grave =
            server->entity_registry.place(retail::GRAVE_ENTITY, x, y, z, std::move(placement));
        if (!grave) return;
        _grave_entity_id = grave->entity_id;
        server->broadcast_create_entity(*grave);
    } catch (const std::exception&) {
        logger().debug("grave spawn failed");
    }
}

void Player::_simulate_dead_corpse_tick(double dt) {
    if (alive || !(dt > 0.0)) return;
    try {
        vrnlib::Player* mover = _ensure_world_object();
        if (mover == nullptr) return;
        const std::vector<vrnlib::BodyBox> contacts = _build_player_collision_positions();
        mover->update(dt, contacts);
        _sync_cached_vectors();
    } catch (const std::exception&) {
        logger().debug("dead corpse physics failed");
    }
}

}  // namespace kelvarn
