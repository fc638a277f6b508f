#pragma once

// The carry state of the three objectives (bomb, diamond, intel) and the only writer of
// PickPickup and DropPickup. The modes decide when an objective changes hands; these two
// operations change the carrier. Gameplay thread only.

#include <array>
#include <optional>

namespace kelvarn {

class KelvarnServer;
class Player;

using PickupVector = std::array<double, 3>;

// What a drop let go: the type, the carried state (0 when none) and the vectors as sent.
struct DroppedPickup {
    int pickup_id = 0;
    int state = 0;
    PickupVector position{};
    PickupVector velocity{};
};

/// Whether the type is one of the three carried objectives.
bool is_pickup_type(int pickup_id);
/// The highest drop speed of the type, cells per second.
double throw_speed(int pickup_id);
/// The player now carries the objective; false when the type is not carried or the player
/// already carries one.
bool broadcast_pickup(KelvarnServer& server, Player& player, int pickup_id, bool burdensome,
                      std::optional<int> state = std::nullopt);
/// The carrier lets the objective go; none when nothing is carried or the vectors are refused.
std::optional<DroppedPickup> broadcast_drop(KelvarnServer& server, Player& player,
                                            const PickupVector& position,
                                            const PickupVector& velocity);
/// The drop vectors: finite, the position within 5 cells of the carrier, the speed clamped to
/// the type's throw speed.
std::optional<std::pair<PickupVector, PickupVector>> sanitize_drop(const Player& player,
                                                                   int pickup_id,
                                                                   const PickupVector& position,
                                                                   const PickupVector& velocity);
/// Writes the native mover's burden flag from the carry state.
void _set_native_burden(Player& player);
/// Takes the carry state off a player without a drop: what a refused forced drop does, so the
/// objective (and its burden) never stays with a carrier who has to let it go.
void release_carry(Player& player);

}  // namespace kelvarn
