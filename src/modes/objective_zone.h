#pragma once

// The box an objective mode plays around (a base, a drop-off, a hill, a target), the two ways to
// make one and the builders of the three zone packets. Plain values; any thread.

#include <array>
#include <span>

#include "server/world/map_metadata.h"
#include "shared/packets/zone_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

// x0, x1, y0, y1, z0, z1: inclusive voxel bounds inside the map, minimum first on each axis.
using Bounds = std::array<int, 6>;
using ZonePoint = std::array<double, 3>;

struct ObjectiveZone {
    int index = 0;
    Bounds bounds{};
    ZonePoint center{};

    /// Whether the point lies inside the bounds, inclusive on both faces of every axis.
    bool contains(const ZonePoint& position) const;
    bool operator==(const ObjectiveZone&) const = default;
};

/// Six reals as map bounds: pairs sorted, rounded half to even, clamped to the map. ValueError
/// "objective bounds require six coordinates" for any other count.
Bounds clamp_bounds(std::span<const double> values);

/// The authored zone of the map metadata; `z_shift` lowers its heights onto the loaded map.
ObjectiveZone from_map_zone(int index, const world::MapZone& zone, int z_shift = 0);

/// The fallback box around an anchor: `radius_xy` each way across, `height_above` upward and
/// `depth_below` downward; the centre stays the anchor, unclamped.
ObjectiveZone around(int index, const ZonePoint& center, double radius_xy,
                     double height_above = 8.0, double depth_below = 8.0);

/// MinimapZone for the zone; each colour channel reduced to its low 8 bits.
packets::MinimapZone minimap_zone_packet(const ObjectiveZone& zone, const std::array<int, 3>& color,
                                         int icon_id, int visible_team = retail::TEAM_NEUTRAL,
                                         double icon_scale = 1.0, bool locked_in_zone = false);
/// MinimapZoneClear carrying the zone's six coordinates.
packets::MinimapZoneClear minimap_zone_clear_packet(const ObjectiveZone& zone);
/// LockToZone carrying the zone's six coordinates.
packets::LockToZone lock_to_zone_packet(const ObjectiveZone& zone);

/// Writes the zone's bounds into any zone packet.
template <class Packet>
void set_zone_coordinates(Packet& packet, const Bounds& b) {
    packets::set_coordinates(packet, b);
}

}  // namespace kelvarn
