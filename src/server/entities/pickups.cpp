/*
 * Moves an objective on and off a player by changing three fields together: pickup_id,
 * pickup_burdensome and pickup_state. Each change is copied to the mover through
 * _set_native_burden, which has to run after the fields are written. broadcast_pickup fills the
 * fields and tells the clients; broadcast_drop checks the vectors with sanitize_drop, sends the
 * packet and then empties the fields through release_carry. A refused pickup or drop sends nothing
 * and leaves the carry state as it was.
 */
#include "server/entities/pickups.h"

#include <cmath>
#include <utility>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "vrnlib/world.h"

namespace kelvarn {

namespace {

// A drop may land this far beyond the pickup reach of the carrier.
constexpr double DROP_REACH_SLACK = 2.0;

bool finite(const PickupVector& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The packet carries floats, while the DroppedPickup handed back to the caller keeps the doubles.
packets::Vec3f to_wire(const PickupVector& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

}  // namespace

bool is_pickup_type(int pickup_id) {
    return pickup_id == retail::BOMB_PICKUP || pickup_id == retail::DIAMOND_PICKUP ||
           pickup_id == retail::INTEL_PICKUP;
}

double throw_speed(int pickup_id) {
    if (pickup_id == retail::BOMB_PICKUP) return retail::BOMB_THROW_SPEED();
    if (pickup_id == retail::DIAMOND_PICKUP) return retail::DIAMOND_THROW_SPEED();
    // Any type other than bomb or diamond gets the intel speed, so callers check is_pickup_type
    // first where the id may be something else.
    return retail::INTEL_THROW_SPEED();
}

void _set_native_burden(Player& player) {
    // A player without a world object has no mover flag to write; the carry fields still hold the
    // burden.
    if (player._world_object) player._world_object->flags.burdened = player.pickup_burdensome;
}

bool broadcast_pickup(KelvarnServer& server, Player& player, int pickup_id, bool burdensome,
                      std::optional<int> state) {
    if (!is_pickup_type(pickup_id) || player.pickup_id) return false;
    player.pickup_id = pickup_id;
    player.pickup_burdensome = burdensome;
    player.pickup_state = state;
    _set_native_burden(player);
    packets::PickPickup packet;
    packet.player_id = player.id;
    packet.pickup_id = pickup_id;
    packet.burdensome = burdensome ? 1 : 0;
    server.broadcast(packet.generate());
    return true;
}

std::optional<std::pair<PickupVector, PickupVector>> sanitize_drop(const Player& player,
                                                                   int pickup_id,
                                                                   const PickupVector& position,
                                                                   const PickupVector& velocity) {
    if (!finite(position) || !finite(velocity)) return std::nullopt;
    const double dx = position[0] - player.x, dy = position[1] - player.y,
                 dz = position[2] - player.z;
    const double reach = retail::PICKUP_DISTANCE() + DROP_REACH_SLACK;
    // Written as a negated <= so that a distance that is NaN or has overflowed to infinity is
    // refused as well.
    if (!(std::sqrt(dx * dx + dy * dy + dz * dz) <= reach)) return std::nullopt;
    PickupVector out = velocity;
    const double speed = std::hypot(velocity[0], velocity[1], velocity[2]);
    const double limit = throw_speed(pickup_id);
    if (speed > limit && speed > 1e-6) {
        // Scaling all three components by one factor keeps the direction. With a limit of 10, (12,
        // 0, 16) has speed 20 and becomes (6, 0, 8).
        for (double& component : out) component *= limit / speed;
    }
    return std::make_pair(position, out);
}

std::optional<DroppedPickup> broadcast_drop(KelvarnServer& server, Player& player,
                                            const PickupVector& position,
                                            const PickupVector& velocity) {
    if (!player.pickup_id || !is_pickup_type(*player.pickup_id)) return std::nullopt;
    // Id and state are copied out before release_carry resets the optionals they live in.
    const int pickup_id = *player.pickup_id;
    const auto sanitized = sanitize_drop(player, pickup_id, position, velocity);
    if (!sanitized) return std::nullopt;
    packets::DropPickup packet;
    packet.loop_count = static_cast<std::int32_t>(server.loop_count);
    packet.player_id = player.id;
    packet.pickup_id = pickup_id;
    packet.position = to_wire(sanitized->first);
    packet.velocity = to_wire(sanitized->second);
    server.broadcast(packet.generate());
    const int state = player.pickup_state.value_or(0);
    release_carry(player);
    return DroppedPickup{pickup_id, state, sanitized->first, sanitized->second};
}

// Sends no packet, and calling it on a player who carries nothing is harmless.
void release_carry(Player& player) {
    player.pickup_id.reset();
    player.pickup_burdensome = false;
    player.pickup_state.reset();
    _set_native_burden(player);
}

}  // namespace kelvarn
