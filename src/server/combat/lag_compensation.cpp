/*
 * Rewinds targets to where they stood on the shooter's screen, so that a shot is tested against
 * what the shooter saw. record_player files a sample of a player under a tick label, in a ring
 * kept on that player. For a shot, Compensated has rewind_targets choose a view tick and installs
 * the result in the combat system for as long as the object lives. body_for then answers from it,
 * working out a target's body on the first request and reusing it for the rest of the shot;
 * without a rewind it gives the live body.
 */
#include "server/combat/lag_compensation.h"

#include <enet/enet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "server/combat/combat_system.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/action_packets.h"

namespace kelvarn::lag_compensation {

namespace {

constexpr double DEFAULT_TICK_MS = 1000.0 / 60.0;
constexpr double FRACTION_EPSILON = 1e-6;
constexpr double AIM_EPSILON = 1e-6;

std::string one_decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Callers divide by the result and scale with it, so a zero, negative or non-finite interval falls
// back to 60 ticks a second.
double tick_length_ms(const KelvarnServer& server) {
    const double ms = server.tick_interval * 1000.0;
    return std::isfinite(ms) && ms > 0.0 ? ms : DEFAULT_TICK_MS;
}

// An infinite setting also becomes 0, so an unbounded cap turns its allowance off instead of
// lifting the limit.
double non_negative(double value) {
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

double squared_distance(const HitboxSample& sample, const Player& player) {
    const double dx = sample.x - player.x, dy = sample.y - player.y, dz = sample.z - player.z;
    return dx * dx + dy * dy + dz * dz;
}

// An observed-only finding; a failing report never disturbs the shot.
void observe(KelvarnServer& server, Player& shooter, std::string_view kind,
             const combat::Details& details) {
    try {
        get_combat_system(server)._observe(shooter, kind, details);
    } catch (const std::exception&) {
    }
}

// The target as it stands now, as a sample labelled `now`.
HitboxSample live_sample(const Player& target, std::int64_t now, std::int64_t epoch) {
    // Marked live without a check: rewound_body has already turned away targets that are dead or
    // not spawned.
    HitboxSample sample;
    sample.tick = now;
    sample.x = target.x;
    sample.y = target.y;
    sample.z = target.z;
    sample.aim_x = target.o_x;
    sample.aim_y = target.o_y;
    sample.aim_z = target.o_z;
    sample.crouched = target.hitbox_crouched();
    sample.live = true;
    sample.life = target.replication_generation;
    sample.epoch = epoch;
    return sample;
}

Body sample_body(const HitboxSample& sample, Player& target) {
    return Body{{sample.x, sample.y, sample.z},
                {sample.aim_x, sample.aim_y, sample.aim_z},
                sample.crouched,
                0.0,
                &target};
}

// Blends the two samples around `view_tick`. Whenever the history cannot vouch for that moment,
// the target is tested where it stands now.
Body rewound_body(Player& target, double view_tick, std::int64_t now) {
    const TargetHistory* history = target._lag_history.get();
    if (history == nullptr || !history->last || !(target.alive && target.spawned) ||
        history->last->life != target.replication_generation) {
        return live_body(target);
    }
    // A jump longer than any run since the newest sample is a teleport: nothing older fits.
    const auto since = static_cast<double>(std::max<std::int64_t>(1, now - history->last->tick));
    const double reach = TELEPORT_BLOCKS_PER_TICK * since;
    // Written as a negated <= so that a NaN distance also ends in the live body.
    if (!(squared_distance(*history->last, target) <= reach * reach)) return live_body(target);

    const auto usable_at = [&](std::int64_t label) -> std::optional<HitboxSample> {
        // The current label is answered from the player itself, not the ring. With now = 100 and a
        // view tick of 99.4, the blend runs from sample 99 to the present position.
        if (label >= now) return live_sample(target, now, history->epoch);
        const HitboxSample* sample = history->get(label);
        // Life and epoch must both match, or the blend would draw a body somewhere between a death
        // and a respawn, or along the path of a teleport.
        if (sample == nullptr || !sample->live || sample->life != target.replication_generation ||
            sample->epoch != history->epoch) {
            return std::nullopt;
        }
        return *sample;
    };

    // View tick 97.25 gives base 97 and fraction 0.25, a quarter of the way from sample 97 to 98.
    // Rounding down keeps the fraction in [0, 1) for negative ticks too.
    const double base_tick = std::floor(view_tick);
    const double fraction = view_tick - base_tick;
    const auto base = static_cast<std::int64_t>(base_tick);
    const std::optional<HitboxSample> first = usable_at(base);
    const std::optional<HitboxSample> second =
        fraction > FRACTION_EPSILON ? usable_at(base + 1) : std::nullopt;

    Body body;
    if (first && second) {
        // Crouching cannot be blended, so it comes from the closer sample; an exact half goes to
        // the later one.
        const HitboxSample& nearer = fraction >= 0.5 ? *second : *first;
        const auto lerp = [fraction](double a, double b) { return a + (b - a) * fraction; };
        body.position = {lerp(first->x, second->x), lerp(first->y, second->y),
                         lerp(first->z, second->z)};
        const combat::Point aim{lerp(first->aim_x, second->aim_x),
                                lerp(first->aim_y, second->aim_y),
                                lerp(first->aim_z, second->aim_z)};
        const double length = std::sqrt(aim[0] * aim[0] + aim[1] * aim[1] + aim[2] * aim[2]);
        // Opposite aims cancel out: (1, 0, 0) and (-1, 0, 0) at fraction 0.5 give a zero vector,
        // which has no direction to normalise.
        if (length > AIM_EPSILON) {
            body.orientation = {aim[0] / length, aim[1] / length, aim[2] / length};
        } else {
            body.orientation = {nearer.aim_x, nearer.aim_y, nearer.aim_z};
        }
        body.hitbox_crouched = nearer.crouched;
        body.target = &target;
    } else if (first || second) {
        // With one usable neighbour, as just after a respawn or teleport, its sample is taken
        // unblended.
        body = sample_body(first ? *first : *second, target);
    } else {
        return live_body(target);
    }
    body.rewound_ticks = static_cast<double>(now) - view_tick;
    return body;
}

}  // namespace

// `bodies` stays sorted by roster identity for the binary search. The returned reference holds
// only until the next call that inserts a body, which may move the entries; body_for therefore
// returns a copy.
const Body& RewindContext::body(Player& target) {
    const std::uint64_t identity = target.roster_identity;
    auto found = std::lower_bound(bodies.begin(), bodies.end(), identity,
                                  [](const std::pair<std::uint64_t, Body>& entry,
                                     std::uint64_t key) { return entry.first < key; });
    if (found == bodies.end() || found->first != identity) {
        found = bodies.emplace(found, identity, rewound_body(target, view_tick, current_tick));
    }
    return found->second;
}

// Without a tick, the label is the one current_tick reports, and the two must agree or rewinds
// read the wrong samples. Dead players are recorded too, as not live, so that a view tick during
// their death finds no usable body.
void record_player(Player& player, std::optional<std::int64_t> tick) {
    try {
        if (!tick) {
            const KelvarnServer* server = player.get_server();
            if (server == nullptr) return;
            tick = server->loop_count - 1;
        }
        if (!player._lag_history) player._lag_history = std::make_unique<TargetHistory>();
        TargetHistory& history = *player._lag_history;

        const bool live = player.alive && player.spawned;
        HitboxSample sample;
        sample.tick = *tick;
        sample.x = player.x;
        sample.y = player.y;
        sample.z = player.z;
        sample.aim_x = player.o_x;
        sample.aim_y = player.o_y;
        sample.aim_z = player.o_z;
        sample.crouched = live && player.hitbox_crouched();
        sample.live = live;
        sample.life = player.replication_generation;

        // A respawn may move a player any distance, but the life number already separates those
        // samples. The reach grows with the gap: labels 100 and 103 allow three ticks of travel.
        if (history.last && history.last->life == sample.life && history.last->tick < sample.tick) {
            const double reach =
                TELEPORT_BLOCKS_PER_TICK * static_cast<double>(sample.tick - history.last->tick);
            if (squared_distance(*history.last, player) > reach * reach) ++history.epoch;
        }
        // Stamped after any raise, so the sample that lands a teleport opens the new epoch and the
        // older ones stop matching.
        sample.epoch = history.epoch;
        history.ring[static_cast<std::size_t>(sample.tick) & (HISTORY_TICKS - 1)] = sample;
        history.last = sample;
    } catch (const std::exception&) {
    }
}

void forget_player(Player& player) {
    player._lag_history.reset();
}

double shooter_rtt_ms(const Player& player) {
    if (player.is_bot || player.connection == nullptr) return 0.0;
    const ENetPeer* peer = player.connection->peer();
    if (peer == nullptr) return 0.0;
    const auto rtt = static_cast<double>(peer->roundTripTime);
    return std::isfinite(rtt) && rtt >= 0.0 ? rtt : 0.0;
}

std::int64_t current_tick(const KelvarnServer& server) {
    return server.loop_count - 1;
}

// Estimates how long the shot was held up after its label reached the server. If that label has no
// arrival, the nearest one that has is shifted by its offset, taking one label per tick. Say label
// 500 is unknown but 499 arrived at tick 610: the estimate is 611, and at loop count 615 the shot
// is 3 ticks late, 50 ms at 60 ticks a second.
double late_shot_ms(const KelvarnServer& server, const Player& shooter,
                    const packets::ShootPacket& packet, double tick_ms) {
    const double cap = non_negative(server.config.lag_compensation_late_shot_ms);
    if (cap <= 0.0) return 0.0;
    const std::int64_t label = packet.loop_count;
    std::optional<std::int64_t> estimate;
    for (std::int64_t step = 0; step <= LATE_SEARCH_FRAMES && !estimate; ++step) {
        for (const std::int64_t offset : {-step, step}) {
            if (const auto arrival = shooter.label_arrival_tick(label + offset)) {
                estimate = *arrival - offset;
                break;
            }
            // At step 0 both offsets are the same label, so the second lookup is skipped.
            if (step == 0) break;
        }
    }
    if (!estimate) return 0.0;
    // One tick of ordinary drain skew is not a delay.
    const std::int64_t late_ticks = server.loop_count - *estimate - 1;
    if (late_ticks <= 0) return 0.0;
    return std::min(cap, static_cast<double>(late_ticks) * tick_ms);
}

// No result means that targets are tested where they stand.
std::optional<RewindContext> rewind_targets(KelvarnServer& server, Player& shooter,
                                            const packets::ShootPacket& packet) {
    const ServerConfig& config = server.config;
    if (!config.lag_compensation_enabled || shooter.is_bot) return std::nullopt;
    const double rtt = shooter_rtt_ms(shooter);
    if (rtt <= 0.0) return std::nullopt;

    const double tick_ms = tick_length_ms(server);
    const std::int64_t now = current_tick(server);
    const double cap = non_negative(config.lag_compensation_max_ms);
    const double extra = non_negative(config.lag_compensation_extra_ms);
    const double view_delay = non_negative(config.lag_compensation_view_delay_ms);

    const double late = late_shot_ms(server, shooter, packet, tick_ms);
    // Lateness is added outside the cap. With rtt 80, extra 20, cap 200 and late 50, 150 ms are
    // allowed; a view delay of 30 asks for 160 and is cut to 150, which is 9 ticks at 60 a second.
    const double allowed = std::min(rtt + extra, cap) + late;
    double desired = rtt + view_delay + late;

    std::optional<std::int64_t> snapshot;
    const std::int64_t claimed = packet.shot_on_world_update;
    if (claimed > 0) {
        // A claim of now + 1 names the loop count itself and is accepted as now. Anything later is
        // reported and ignored, leaving the estimate from the round trip.
        if (claimed > now + 1) {
            observe(server, shooter, "lag_comp_future_snapshot",
                    {{"claimed", std::to_string(claimed)}, {"now", std::to_string(now)}});
        } else {
            snapshot = std::min(claimed, now);
            // Remote bodies move forward from the newest snapshot, so nothing older was on
            // screen; the round-trip bound still holds, so an old claim cannot lengthen it.
            const double age = static_cast<double>(now - *snapshot) * tick_ms;
            desired = std::min(desired, age);
            const auto interval = static_cast<double>(
                std::max<std::int64_t>(1, config.worldupdate_broadcast_interval));
            // Only reported: the shot still goes ahead with the clamped rewind. An interval of 2
            // leaves five ticks of tolerance.
            if (age > allowed + (2.0 * interval + 1.0) * tick_ms) {
                observe(server, shooter, "lag_comp_stale_snapshot",
                        {{"claimed_ms", one_decimal(age)},
                         {"allowed_ms", one_decimal(allowed)},
                         {"rtt_ms", one_decimal(rtt)}});
            }
        }
    }
    if (late > 0.0) {
        observe(server, shooter, "lag_comp_late_shot",
                {{"late_ms", one_decimal(late)}, {"rtt_ms", one_decimal(rtt)}});
    }

    // `allowed` is a sum of non-negative terms, so the bounds are in the order std::clamp
    // requires.
    const double rewind = std::clamp(desired, 0.0, allowed);
    if (rewind < _MIN_REWIND_TICKS * tick_ms) return std::nullopt;

    RewindContext context;
    context.current_tick = now;
    context.view_tick = static_cast<double>(now) - rewind / tick_ms;
    context.rewind_ms = rewind;
    context.allowed_ms = allowed;
    context.rtt_ms = rtt;
    context.snapshot_tick = snapshot;
    return context;
}

Body live_body(Player& target) {
    return Body{target.position(), target.orientation(), target.hitbox_crouched(), 0.0, &target};
}

Body body_for(CombatSystem& combat, Player& target) {
    if (combat._lag_rewind) return combat._lag_rewind->body(target);
    return live_body(target);
}

Compensated::Compensated(CombatSystem& combat, KelvarnServer& server, Player& shooter,
                         const packets::ShootPacket& packet)
    : combat_(combat), previous_(std::exchange(combat._lag_rewind, std::nullopt)) {
    // A constructor that throws gets no destructor call, so the outer rewind has to be put back
    // here.
    try {
        combat_._lag_rewind = rewind_targets(server, shooter, packet);
    } catch (...) {
        combat_._lag_rewind = std::move(previous_);
        throw;
    }
    // A fresh vector grown to a roster's bodies on every shot made the allocator sort its
    // free lists each time.
    if (combat_._lag_rewind) {
        combat_._lag_rewind->bodies.swap(combat_._spare_rewind_bodies);
        combat_._lag_rewind->bodies.clear();
    }
}

Compensated::~Compensated() {
    // Clearing keeps the capacity for the next shot while dropping the bodies and their player
    // pointers.
    if (combat_._lag_rewind) {
        combat_._lag_rewind->bodies.clear();
        combat_._lag_rewind->bodies.swap(combat_._spare_rewind_bodies);
    }
    // Restores the outer rewind, or none, so nested objects must end in the reverse order of their
    // creation.
    combat_._lag_rewind = std::move(previous_);
}

}  // namespace kelvarn::lag_compensation
