/*
 * Counts what human players' shots do and writes rate-limited log lines about shots that were
 * dropped or narrowly missed. _begin_shot_tally opens the single tally of the CombatSystem,
 * _note_player_hit adds hits to it, and _end_shot_tally folds it into the shooter's
 * AnticheatStats, so the three must run in that order around a shot. Refusals and seed findings go
 * to anticheat::report, and refusals of humans are also counted on the player. The log paths share
 * _shot_log_allows, which keeps its window on the player, and _intended_target, which estimates
 * whom the shooter was aiming at.
 */
#include "server/combat/shot_counters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/action_clock.h"
#include "server/combat/combat_system.h"
#include "server/combat/lag_compensation.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/action_packets.h"
#include "shared/text.h"

namespace kelvarn::combat {

namespace {

constexpr double SEED_COUNT = 256.0;

}  // namespace

std::string shortest(double value) {
    // The shortest form of a double needs at most 24 characters, so 32 leaves room; to_chars
    // writes no terminator, hence the string is built from the end pointer.
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc{}) return "?";
    return std::string(buffer.data(), end);
}

std::string fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    const int written = std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
    if (written < 0) return "?";
    // snprintf returns the length the full text would have had, which for a huge value exceeds the
    // buffer. The clamp to 63 keeps the string inside what was really written, without the
    // terminator.
    return std::string(buffer.data(),
                       std::min(static_cast<std::size_t>(written), buffer.size() - 1));
}

AnticheatStats& anticheat_stats(Player& player) {
    if (!player._anticheat_stats) player._anticheat_stats.emplace();
    return *player._anticheat_stats;
}

std::string bucket_label(double value, std::span<const double> bounds) {
    if (bounds.empty()) return ">";
    for (const double bound : bounds) {
        if (value <= bound) return "<=" + shortest(bound);
    }
    return ">" + shortest(bounds.back());
}

double seed_chi_square(const std::map<int, std::int64_t>& counts) {
    double total = 0.0;
    double squares = 0.0;
    for (const auto& [seed, count] : counts) {
        const auto c = static_cast<double>(count);
        total += c;
        squares += c * c;
    }
    if (total <= 0.0) return 0.0;
    // With E = total / 256 expected per seed, the sum of (c - E)^2 / E over all 256 seeds reduces
    // to squares / E - total. Seeds missing from the map are thereby accounted for without being
    // visited. For 32 shots on one seed, E is 0.125 and the result is 1024 / 0.125 - 32 = 8160.
    return squares / (total / SEED_COUNT) - total;
}

bool seed_skew_holds(std::int64_t total, std::int64_t top) {
    if (total < SEED_SKEW_MIN_SHOTS) return false;
    // The share grows with the sample: 32 shots need 6.4, so 7 repeats of one seed, and 100 shots
    // need 20.
    const double needed = std::max(static_cast<double>(SEED_SKEW_MIN_REPEATS),
                                   SEED_SKEW_SHARE * static_cast<double>(total));
    return static_cast<double>(top) >= needed;
}

std::optional<Details> seed_skew_details(const std::map<int, std::int64_t>& counts) {
    std::int64_t total = 0;
    std::int64_t top = 0;
    for (const auto& [seed, count] : counts) {
        total += count;
        top = std::max(top, count);
    }
    if (!seed_skew_holds(total, top)) return std::nullopt;
    return Details{{"shots", std::to_string(total)},
                   {"top_seed_count", std::to_string(top)},
                   {"chi_square", fixed(seed_chi_square(counts), 1)}};
}

}  // namespace kelvarn::combat

namespace kelvarn {

namespace {

using combat::fixed;

const Logger& shots_log() {
    static const Logger logger = get_logger("combat.shots");
    return logger;
}

// ENet's round trip of a human's peer; none without a peer to ask.
std::optional<double> known_rtt_ms(const Player& player) {
    if (player.is_bot || player.connection == nullptr) return std::nullopt;
    if (player.connection->peer() == nullptr) return std::nullopt;
    return lag_compensation::shooter_rtt_ms(player);
}

std::string rtt_text(const Player& player) {
    // The text "None" stands for an unknown round trip, so a line with a fixed set of fields still
    // has a value here.
    const auto rtt = known_rtt_ms(player);
    return rtt ? combat::shortest(*rtt) : "None";
}

}  // namespace

// The true passed to report marks the action as refused, where _observe passes false. Bots are
// reported too but get no counter. The caller still has to stop the action itself.
void CombatSystem::_reject(Player& player, std::string_view kind, const combat::Details& details) {
    anticheat::report(&server, &player, kind, true, details);
    if (player.is_bot) return;
    auto& rejected = combat::anticheat_stats(player).rejected;
    // The map is keyed by std::string without a transparent comparator, so the view has to be
    // turned into a string for the lookup.
    const auto found = rejected.find(std::string(kind));
    if (found != rejected.end()) {
        ++found->second;
    } else {
        rejected.emplace(std::string(kind), 1);
    }
}

void CombatSystem::_observe(Player& player, std::string_view kind, const combat::Details& details) {
    // Counted as observed only; nothing is refused.
    anticheat::report(&server, &player, kind, false, details);
}

void CombatSystem::_begin_shot_tally(Player& player) {
    // Replaces whatever tally was still open, so hits of an earlier unfinished shot cannot leak
    // into this one.
    _shot_tally = ShotTally{&player, false, false, 0};
}

void CombatSystem::_note_player_hit(const Player& attacker, bool head) {
    // Damage dealt outside a tallied shot, or by someone other than its shooter, is not counted.
    if (!_shot_tally || _shot_tally->shooter != &attacker) return;
    _shot_tally->hit = true;
    if (head) _shot_tally->headshot = true;
    // The flags record that the pull hit at all, while this counts each hit. A pull with three
    // pellets on target, one of them in the head, ends as one hit, one headshot and three pellet
    // hits.
    ++_shot_tally->pellet_hits;
}

void CombatSystem::_end_shot_tally(Player& player) {
    // The tally is taken out before any check, so it is closed even when it belongs to another
    // player or to a bot and nothing gets counted.
    const std::optional<ShotTally> tally = std::exchange(_shot_tally, std::nullopt);
    if (!tally || tally->shooter != &player || player.is_bot) return;
    combat::AnticheatStats& stats = combat::anticheat_stats(player);
    // Uses the tool held now, not at the start of the tally, so the tool must not change in
    // between. The entry is created with zeros on the first shot with that tool.
    combat::WeaponShotCounts& weapon = stats.weapons[player.tool];
    ++stats.shots;
    ++weapon.shots;
    if (tally->hit) {
        ++stats.hits;
        ++weapon.hits;
    }
    if (tally->headshot) {
        ++stats.headshots;
        ++weapon.headshots;
    }
    stats.pellet_hits += tally->pellet_hits;
}

void CombatSystem::_observe_pellet_seed(Player& player, const packets::ShootPacket& packet) {
    if (player.is_bot) return;
    auto& stats = combat::anticheat_stats(player);
    auto& seeds = stats.pellet_seeds;
    // Keeps the low eight bits so that the key stays within 0 to 255; a packet seed of 300 counts
    // as 44.
    const int seed = packet.seed & 0xFF;
    const std::int64_t count = ++seeds[seed];
    // A count of one means the seed is new, so pellet_seed_order holds it once and stays in step
    // with the keys of pellet_seeds.
    if (count == 1) stats.pellet_seed_order.push_back(seed);
    ++stats.pellet_seed_shots;
    stats.pellet_seed_top = std::max(stats.pellet_seed_top, count);
    // The running sums spare a walk of all seeds on every shot while there is no skew.
    if (!combat::seed_skew_holds(stats.pellet_seed_shots, stats.pellet_seed_top)) return;
    // Repeats on every shot while the skew holds; the accounting limits its own lines.
    if (auto details = combat::seed_skew_details(seeds)) {
        _observe(player, "pellet_seed_skew", *details);
    }
}

// Allows SHOT_LOG_BURST lines per window, and a true result already counts as a written line, so
// call it last, when the line will really be written. With 50 requests in one window, 20 pass and
// 30 are held back; the first line of the next window then gets 30 in suppressed_before.
bool CombatSystem::_shot_log_allows(Player& player, std::int64_t& suppressed_before) {
    suppressed_before = 0;
    if (player.is_bot) return false;
    const double now = monotonic_seconds();
    auto& window = player._shot_log_window;
    // A window runs from the first request after the old one expired and is replaced on the next
    // request, not by a timer. Held-back lines therefore stay unreported until the player causes
    // another line.
    if (!window || now - window->started_at > combat::SHOT_LOG_WINDOW_SECONDS) {
        const std::int64_t held_back = window ? window->suppressed : 0;
        window = combat::ShotLogWindow{now, 0, 0, held_back};
    }
    if (window->written >= combat::SHOT_LOG_BURST) {
        ++window->suppressed;
        return false;
    }
    ++window->written;
    if (window->written == 1) {
        suppressed_before = window->suppressed_before;
        // Cleared once handed out, so the number appears in a single line.
        window->suppressed_before = 0;
    }
    return true;
}

void CombatSystem::_log_shot_drop(Player& player, const packets::ShootPacket& packet,
                                  std::string_view reason, const combat::Details& details) {
    // The limit comes first: a client firing faster than its weapon gets every shot dropped,
    // and the context costs a look at every player.
    std::int64_t suppressed_before = 0;
    if (!_shot_log_allows(player, suppressed_before)) return;
    _write_shot_drop(player, packet, reason, details, suppressed_before);
}

// Expects the caller to have passed _shot_log_allows already and to hand on the count it got,
// because checking again here would use up a second line of the window.
void CombatSystem::_write_shot_drop(Player& player, const packets::ShootPacket& packet,
                                    std::string_view reason, const combat::Details& details,
                                    std::int64_t suppressed_before) {
    // Building the line is kept from disturbing shot handling: a standard exception costs the line
    // and leaves a debug note.
    try {
        std::vector<std::string> context;
        context.push_back("tool=" + std::to_string(player.tool));
        context.push_back("loop=" + std::to_string(packet.loop_count));
        const combat::Point origin{packet.x, packet.y, packet.z};
        // A dropped packet may carry NaN, infinity or a zero direction. The target fields are then
        // left out, and the rest of the line is still written.
        if (combat::_finite(packet.x, packet.y, packet.z, packet.ori_x, packet.ori_y,
                            packet.ori_z)) {
            if (const auto aim = combat::_normalize(packet.ori_x, packet.ori_y, packet.ori_z)) {
                if (const auto aimed = _intended_target(player, origin, *aim)) {
                    context.push_back("target=" + text::quoted(aimed->target->name));
                    context.push_back("distance=" + fixed(aimed->along, 1));
                    context.push_back("miss_by=" + fixed(aimed->miss_by, 2));
                }
            }
        }
        if (known_rtt_ms(player)) context.push_back("rtt_ms=" + rtt_text(player));
        for (const auto& [key, value] : details) context.push_back(key + "=" + value);
        if (suppressed_before > 0) {
            context.push_back("suppressed_before=" + std::to_string(suppressed_before));
        }
        shots_log().info("shot dropped player=%s name=%s reason=%s %s", player.id,
                         text::quoted(player.name), reason, text::join(context, " "));
    } catch (const std::exception&) {
        shots_log().debug("shot drop logging failed");
    }
}

void CombatSystem::_log_cadence_drop(Player& player, const packets::ShootPacket& packet,
                                     double now) {
    // The limit is checked before the details are built, to save that work when the line is held
    // back.
    std::int64_t suppressed_before = 0;
    if (!_shot_log_allows(player, suppressed_before)) return;
    std::string reason;
    combat::Details details;
    try {
        details = {{"clip", std::to_string(player.ammo_clip)},
                   {"reserve", std::to_string(player.ammo_reserve)}};
        // The order decides the reason: a player who reloads with an empty clip is logged as
        // reloading, and fire_rate is what remains when neither explains the drop.
        if (player.reloading) {
            reason = "reloading";
            details.emplace_back("reload_left", fixed(player.reload_end_time - now, 3));
        } else if (player.ammo_clip <= 0) {
            reason = "empty_clip";
        } else {
            reason = "fire_rate";
            const auto lane = player._action_lanes.find(action_clock::FIRE_LANE);
            if (lane != player._action_lanes.end()) {
                if (lane->second.label) {
                    details.emplace_back(
                        "label_gap", std::to_string(static_cast<std::int64_t>(packet.loop_count) -
                                                    *lane->second.label));
                }
                // The time left until the lane is due, negative once that moment has passed.
                details.emplace_back("due_in", fixed(lane->second.due - now, 3));
                details.emplace_back("tokens", fixed(lane->second.tokens, 2));
            }
        }
    } catch (const std::exception&) {
        shots_log().debug("shot drop logging failed");
        return;
    }
    _write_shot_drop(player, packet, reason, details, suppressed_before);
}

// Covers slow single-pellet guns: a fire interval of at least 0.4 and exactly one pellet. It reads
// _lag_rewind as it stands, so rewind_ms shows a number only if the call comes while the rewind is
// set.
void CombatSystem::_log_near_miss(Player& player, const packets::ShootPacket& packet,
                                  const combat::Point& origin, const combat::Point& direction,
                                  const weapons::WeaponProfile& profile) {
    if (player.is_bot || profile.is_melee || player.is_spade_tool()) return;
    if (profile.fire_interval < combat::NEAR_MISS_MIN_INTERVAL || profile.pellet_count != 1) {
        return;
    }
    try {
        const auto aimed = _intended_target(player, origin, direction);
        // Written as a negated comparison so that a NaN distance is dropped too. The limit is
        // asked after this test, so misses that are not near use up no lines.
        if (!aimed || !(aimed->miss_by <= combat::NEAR_MISS_DISTANCE)) return;
        std::int64_t suppressed_before = 0;
        if (!_shot_log_allows(player, suppressed_before)) return;
        const std::string rewind = _lag_rewind ? fixed(_lag_rewind->rewind_ms, 1) : "None";
        const bool zoom = player.zoom_for_action(packet.loop_count);
        // Brings its own leading space, so the format ends cleanly when nothing was suppressed.
        const std::string suffix =
            suppressed_before > 0 ? " suppressed_before=" + std::to_string(suppressed_before) : "";
        shots_log().info(
            "shot missed player=%s name=%s tool=%s target=%s distance=%.1f miss_by=%.2f "
            "rewind_ms=%s zoom=%s rtt_ms=%s%s",
            player.id, text::quoted(player.name), player.tool, text::quoted(aimed->target->name),
            aimed->along, aimed->miss_by, rewind, zoom ? "True" : "False", rtt_text(player),
            suffix);
    } catch (const std::exception&) {
        shots_log().debug("near-miss logging failed");
    }
}

// Picks the living, spawned opponent whose body lies closest to the aim line, not the one nearest
// to the shooter. Direction must have unit length, or both along and miss_by come out wrong. Walls
// and weapon range are not considered. The result holds a plain pointer that does not keep the
// player alive, so it is for immediate use.
std::optional<IntendedTarget> CombatSystem::_intended_target(Player& shooter,
                                                             const combat::Point& origin,
                                                             const combat::Point& direction) {
    // Below the eye, about the middle of the body.
    constexpr double REFERENCE_DROP = 0.75;
    const bool friendly_fire = server.config.friendly_fire;
    std::optional<IntendedTarget> best;
    for (const PlayerPtr& candidate : server.players.snapshot()) {
        Player* other = candidate.get();
        if (other == nullptr || other == &shooter || !other->alive || !other->spawned) continue;
        if (!friendly_fire && other->team == shooter.team) continue;
        const lag_compensation::Body body = lag_compensation::body_for(*this, *other);
        const combat::Point r{body.position[0] - origin[0], body.position[1] - origin[1],
                              body.position[2] + REFERENCE_DROP - origin[2]};
        // The projection onto the aim line gives the distance along it, and Pythagoras gives the
        // distance beside it. For r = (10, 1, 0) and direction (1, 0, 0), along is 10, squared is
        // 101 and miss_by is 1.
        const double along = r[0] * direction[0] + r[1] * direction[1] + r[2] * direction[2];
        // Drops bodies behind or level with the shooter, and NaN positions as well.
        if (!(along > 0.0)) continue;
        const double squared = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        // Rounding can leave the difference slightly below zero for a dead-centre aim, and its
        // square root would be NaN without the clamp.
        const double miss_by = std::sqrt(std::max(0.0, squared - along * along));
        // On equal distances the earlier candidate of the snapshot stays.
        if (!best || miss_by < best->miss_by) best = IntendedTarget{other, along, miss_by};
    }
    return best;
}

}  // namespace kelvarn
