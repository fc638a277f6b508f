/*
 * Holds the jetpack and parachute flight profiles, selects one by the client's capability and
 * encodes it as bytes. A session ticket packet may end in a trailer naming a capability version;
 * ticket_flight_capability extracts it and profile_for_capability maps it to a shared, constant
 * profile. encode writes a profile as little-endian fixed-point fields, and canopy_vz_step applies
 * its canopy settings to vertical speed.
 */
#include "server/data/flight_profile.h"

#include <algorithm>
#include <cmath>

#include "server/data/retail_read.h"
#include "shared/retail_constants.h"

namespace kelvarn::flight {
namespace {

constexpr std::uint8_t CAPABILITY_MARK[4] = {'Q', 'K', 'C', 'F'};
constexpr std::uint8_t PROFILE_MARK[4] = {'Q', 'K', 'F', 'P'};
// Four mark bytes and one version byte.
constexpr std::size_t CAPABILITY_TRAILER_SIZE = 5;

// Nearest integer with ties to even, clamped to the 16-bit field so no conversion overflows.
std::uint16_t scaled_u16(double value, double scale) {
    const double scaled = value * scale;
    if (!(scaled > 0.0)) return 0;  // also NaN
    if (scaled >= 65535.0) return 65535;
    double rounded = std::floor(scaled);
    const double fraction = scaled - rounded;
    // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
    return static_cast<std::uint16_t>(rounded);
}

// Low byte first: 480, which is 0x01E0, is written as E0 01.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Reads one property for three packs in a fixed order: normal, JETPACK2, Engineer. A missing or
// non-numeric entry gives 0.0.
std::array<double, 3> jetpack_column(int property) {
    std::array<double, 3> out{};
    const int packs[3] = {retail::JETPACK_NORMAL, retail::JETPACK2, retail::JETPACK_ENGINEER};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* row = data_read::entry(retail::JETPACK_PROPERTIES(), packs[i]);
        const auto* value = row ? data_read::entry(*row, property) : nullptr;
        out[i] = (value && value->is_number()) ? value->as_double() : 0.0;
    }
    return out;
}

FlightProfile balanced() {
    FlightProfile p;
    p.drain = {30.0, 9.0, 7.5};
    p.refill = {20.0, 20.0, 20.0};
    p.grounded_refill_only = true;
    p.refill_idle_seconds = 1.0;
    p.descending_parachute_only = true;
    p.version = 1;
    return p;
}

// Starts from balanced(), so a change to the drain or refill there also reaches version 2. Both
// new factors are exact in 1024ths: 0.25 is 256 and 0.15625 is 160.
FlightProfile balanced_v2() {
    FlightProfile p = balanced();
    p.version = 2;
    p.engineer_flight_accel = 0.25;
    p.canopy_gravity_scale = 0.15625;
    p.canopy_free_fall_floor = true;
    return p;
}

}  // namespace

std::array<double, 3> retail_jetpack_drain() {
    static const auto column = jetpack_column(retail::JETPACK_FUEL_FLYING_CONSUMPTION);
    return column;
}

std::array<double, 3> retail_jetpack_refill() {
    static const auto column = jetpack_column(retail::JETPACK_FUEL_REFILL_RATE);
    return column;
}

// Layout: mark 4 bytes, version 1, flags 1, idle time 2, drain 6 and refill 6, 20 in all; version
// 2 adds two 2-byte factors for 24. Versions above 2 are written as 2, those below 1 as 1.
std::vector<std::uint8_t> FlightProfile::encode() const {
    const bool v2 = version >= 2;
    std::vector<std::uint8_t> out(std::begin(PROFILE_MARK), std::end(PROFILE_MARK));
    out.reserve(v2 ? 24 : 20);
    out.push_back(v2 ? 2 : 1);
    std::uint8_t flags = 0;
    if (grounded_refill_only) flags |= 0x01;
    if (descending_parachute_only) flags |= 0x02;
    if (v2 && canopy_free_fall_floor) flags |= 0x04;
    out.push_back(flags);
    put_u16(out, scaled_u16(refill_idle_seconds, 64.0));
    // In 64ths a drain of 7.5 is sent as 480, and values from about 1024 upward saturate at 65535.
    for (double value : drain) put_u16(out, scaled_u16(value, 64.0));
    for (double value : refill) put_u16(out, scaled_u16(value, 64.0));
    if (v2) {
        put_u16(out, scaled_u16(engineer_flight_accel, 1024.0));
        put_u16(out, scaled_u16(canopy_gravity_scale, 1024.0));
    }
    return out;
}

const FlightProfile& RETAIL_FLIGHT() {
    static const FlightProfile profile{};
    return profile;
}

const FlightProfile& BALANCED_FLIGHT() {
    static const FlightProfile profile = balanced();
    return profile;
}

const FlightProfile& BALANCED_FLIGHT_V2() {
    static const FlightProfile profile = balanced_v2();
    return profile;
}

// Returns 0 unless the whole packet fits: id byte, 4-byte little-endian length, ticket, trailer.
// With a length of 10 the ticket ends at byte 15, so the packet must have exactly 20 bytes.
int ticket_flight_capability(std::span<const std::uint8_t> packet) {
    if (packet.size() < 5 || packet[0] != STEAM_SESSION_TICKET_ID) return 0;
    const std::uint32_t raw = static_cast<std::uint32_t>(packet[1]) |
                              (static_cast<std::uint32_t>(packet[2]) << 8) |
                              (static_cast<std::uint32_t>(packet[3]) << 16) |
                              (static_cast<std::uint32_t>(packet[4]) << 24);
    const auto length = static_cast<std::int32_t>(raw);
    // A length with its top bit set is negative here and must be rejected before the cast to
    // size_t makes it huge.
    if (length < 0 || length > MAX_TICKET_LENGTH) return 0;
    const std::size_t ticket_end = 5 + static_cast<std::size_t>(length);
    // The exact match also guarantees five trailer bytes, which the mark comparison and trailer[4]
    // rely on.
    if (packet.size() != ticket_end + CAPABILITY_TRAILER_SIZE) return 0;
    const auto trailer = packet.subspan(ticket_end);
    if (!std::equal(std::begin(CAPABILITY_MARK), std::end(CAPABILITY_MARK), trailer.begin())) {
        return 0;
    }
    const std::uint8_t version = trailer[4];
    return (version == 1 || version == 2) ? version : 0;
}

bool ticket_has_flight_capability(std::span<const std::uint8_t> packet) {
    return ticket_flight_capability(packet) > 0;
}

// Zero and negative versions get the retail profile; anything above 2 gets version 2.
const FlightProfile& profile_for_capability(int version) {
    if (version >= 2) return BALANCED_FLIGHT_V2();
    if (version == 1) return BALANCED_FLIGHT();
    return RETAIL_FLIGHT();
}

// Repeated steps settle at canopy_gravity_scale * gravity. With gravity 32 and scale 0.15625 that
// is 5.
double canopy_vz_step(double vz, double frame_time, double gravity, const FlightProfile& profile) {
    double next = (vz + frame_time * gravity * profile.canopy_gravity_scale) / (1.0 + frame_time);
    if (profile.canopy_free_fall_floor) {
        const double free_fall = (vz + frame_time * gravity) / (1.0 + frame_time);
        const double terminal = profile.canopy_gravity_scale * gravity;
        // Lets a slow canopy speed up like free fall until it reaches the settling speed. From vz
        // 0 with a 0.1 s frame, the scaled step gives 0.45, free fall 2.91 and the limit 5, so the
        // result is 2.91. From vz 10 the scaled step, 9.55, already exceeds 5 and stands.
        next = std::max(next, std::min(free_fall, terminal));
    }
    return next;
}

}  // namespace kelvarn::flight
