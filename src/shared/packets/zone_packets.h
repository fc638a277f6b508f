#pragma once

// The objective zone packets: MinimapZone draws a box on the minimap and in the world,
// MinimapZoneClear removes the box announced with exactly the same six coordinates, LockToZone
// clamps the local player to a box. Layouts in docs/protocol.md. `read` fills the object only
// when the whole body decodes; `generate` raises ValueError for a field outside its wire range.

#include <array>
#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// x0, x1, y0, y1, z0, z1 as signed voxel coordinates, minimum before maximum on each axis.
using ZoneCoordinates = std::array<int, 6>;

struct MinimapZone {
    static constexpr std::uint8_t id = 43;
    int key = 1;                              // the team that sees the zone; 1 (neutral): both
    std::array<int, 3> color{255, 255, 255};  // red, green, blue, 0..255 each
    int A2018 = 0, A2019 = 0, A2020 = 0, A2021 = 0, A2022 = 0, A2023 = 0;
    float icon_scale = 1.0f;
    int icon_id = 0;
    int locked_in_zone = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct MinimapZoneClear {
    static constexpr std::uint8_t id = 44;
    int A2018 = 0, A2019 = 0, A2020 = 0, A2021 = 0, A2022 = 0, A2023 = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct LockToZone {
    static constexpr std::uint8_t id = 108;
    int A2018 = 0, A2019 = 0, A2020 = 0, A2021 = 0, A2022 = 0, A2023 = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

/// Writes the six coordinates into any of the three zone packets.
template <class Packet>
void set_coordinates(Packet& p, const ZoneCoordinates& c) {
    p.A2018 = c[0];
    p.A2019 = c[1];
    p.A2020 = c[2];
    p.A2021 = c[3];
    p.A2022 = c[4];
    p.A2023 = c[5];
}

}  // namespace kelvarn::packets
