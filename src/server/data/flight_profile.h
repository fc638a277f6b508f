#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvarn::flight {

inline constexpr std::uint8_t STEAM_SESSION_TICKET_ID = 105;
inline constexpr std::int32_t MAX_TICKET_LENGTH = 2048;

/// Fuel per second flying, packs 66 to 68, from the retail jetpack properties.
std::array<double, 3> retail_jetpack_drain();
/// Fuel per second regained, packs 66 to 68, from the retail jetpack properties.
std::array<double, 3> retail_jetpack_refill();

// Jetpack fuel policy and movement tunings negotiated with a capable client. Pack order in
// `drain` and `refill` is 66 (jump), 67 (glide), 68 (Engineer); fuel holds 100.
struct FlightProfile {
    std::array<double, 3> drain = retail_jetpack_drain();    // fuel per second while flying
    std::array<double, 3> refill = retail_jetpack_refill();  // fuel per second regained
    bool grounded_refill_only = false;
    double refill_idle_seconds = 0.0;
    bool descending_parachute_only = false;
    int version = 1;
    double engineer_flight_accel = 0.1;
    double canopy_gravity_scale = 0.05;
    bool canopy_free_fall_floor = false;

    /// The profile bytes sent after InitialInfo: 20 bytes below version 2, else 24.
    std::vector<std::uint8_t> encode() const;
};

/// The stock profile: the retail jetpack figures and movement.
const FlightProfile& RETAIL_FLIGHT();
/// The version-1 balanced fuel policy.
const FlightProfile& BALANCED_FLIGHT();
/// The version-2 balanced profile with the movement tunings.
const FlightProfile& BALANCED_FLIGHT_V2();

/// The capability version a SteamSessionTicket packet (id byte first) carries: 0, 1 or 2.
int ticket_flight_capability(std::span<const std::uint8_t> packet);

/// True when the packet carries a capability mark of version 1 or 2.
bool ticket_has_flight_capability(std::span<const std::uint8_t> packet);

/// The profile for a negotiated version: V2 for 2 or more, balanced for 1, else retail.
const FlightProfile& profile_for_capability(int version);

/// Copies the profile's movement tunings onto a movement-model player object.
template <typename Mover>
void apply_mover_tuning(Mover& mover, const FlightProfile& profile) {
    mover.engineer_flight_accel = profile.engineer_flight_accel;
    mover.parachute_gravity_scale = profile.canopy_gravity_scale;
    mover.parachute_free_fall_floor = profile.canopy_free_fall_floor;
}

/// Vertical speed (positive down) after one frame under an open canopy.
double canopy_vz_step(double vz, double frame_time, double gravity, const FlightProfile& profile);

}  // namespace kelvarn::flight
