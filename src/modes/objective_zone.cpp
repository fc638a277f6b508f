/*
 * Turns authored map zones or a plain anchor into a voxel box and writes that box into the zone
 * packets. Both constructors pass six raw reals through clamp_bounds, so a zone they return has
 * sorted bounds inside the map, whatever the input. The packet builders copy those bounds as they
 * stand and check nothing again.
 */
#include "modes/objective_zone.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shared/errors.h"

namespace kelvarn {

namespace {

constexpr int MAX_XY = 511;
constexpr int MAX_Z = 239;

int clamp_rounded(double value, int high) {
    // nearbyint rounds half to even under the default rounding mode.
    const double rounded = std::nearbyint(value);
    // Written as a negated comparison because a NaN fails every comparison and so lands here as 0.
    if (!(rounded >= 0.0)) return 0;  // also a NaN
    // Tested before the cast, since converting a double beyond the int range is undefined.
    if (rounded > high) return high;
    return static_cast<int>(rounded);
}

}  // namespace

bool ObjectiveZone::contains(const ZonePoint& p) const {
    return bounds[0] <= p[0] && p[0] <= bounds[1] && bounds[2] <= p[1] && p[1] <= bounds[3] &&
           bounds[4] <= p[2] && p[2] <= bounds[5];
}

Bounds clamp_bounds(std::span<const double> values) {
    if (values.size() != 6) throw ValueError("objective bounds require six coordinates");
    std::array<double, 6> v{};
    std::copy(values.begin(), values.end(), v.begin());
    for (std::size_t axis = 0; axis < 6; axis += 2)
        if (v[axis] > v[axis + 1]) std::swap(v[axis], v[axis + 1]);
    Bounds out{};
    for (std::size_t i = 0; i < 6; ++i) out[i] = clamp_rounded(v[i], i < 4 ? MAX_XY : MAX_Z);
    return out;
}

ObjectiveZone from_map_zone(int index, const world::MapZone& zone, int z_shift) {
    const auto& e = zone.extents;
    // The shift goes to the two heights only; x and y are the same on the authored and the loaded
    // map.
    const std::array<double, 6> raw{zone.x + e[0],           zone.x + e[1],
                                    zone.y + e[2],           zone.y + e[3],
                                    zone.z + e[4] + z_shift, zone.z + e[5] + z_shift};
    ObjectiveZone out;
    out.index = index;
    out.bounds = clamp_bounds(raw);
    const Bounds& b = out.bounds;
    // Taken from the clamped bounds, so it stays in the box: x from 500 to 530 is clamped to 500
    // and 511, centre 505.5.
    out.center = {(b[0] + b[1]) * 0.5, (b[2] + b[3]) * 0.5, (b[4] + b[5]) * 0.5};
    return out;
}

ObjectiveZone around(int index, const ZonePoint& c, double radius_xy, double height_above,
                     double depth_below) {
    // Heights grow downward, so the space above the anchor is subtracted: z 58 with 8 above and 8
    // below gives 50 to 66.
    const std::array<double, 6> raw{c[0] - radius_xy, c[0] + radius_xy,    c[1] - radius_xy,
                                    c[1] + radius_xy, c[2] - height_above, c[2] + depth_below};
    ObjectiveZone out;
    out.index = index;
    out.bounds = clamp_bounds(raw);
    out.center = c;
    return out;
}

packets::MinimapZone minimap_zone_packet(const ObjectiveZone& zone, const std::array<int, 3>& color,
                                         int icon_id, int visible_team, double icon_scale,
                                         bool locked_in_zone) {
    packets::MinimapZone packet;
    packet.key = visible_team;
    for (std::size_t i = 0; i < 3; ++i) packet.color[i] = color[i] & 0xFF;
    set_zone_coordinates(packet, zone.bounds);
    packet.icon_scale = static_cast<float>(icon_scale);
    packet.icon_id = icon_id;
    packet.locked_in_zone = locked_in_zone ? 1 : 0;
    return packet;
}

packets::MinimapZoneClear minimap_zone_clear_packet(const ObjectiveZone& zone) {
    packets::MinimapZoneClear packet;
    set_zone_coordinates(packet, zone.bounds);
    return packet;
}

packets::LockToZone lock_to_zone_packet(const ObjectiveZone& zone) {
    packets::LockToZone packet;
    set_zone_coordinates(packet, zone.bounds);
    return packet;
}

}  // namespace kelvarn
