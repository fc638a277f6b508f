#pragma once

// The server's terrain packets: BlockBuildColored tells a client that a cell became solid with a
// colour, Damage applies block damage (one cell, or a footprint the client expands from the
// damage type and seed). Layouts in docs/protocol.md. `read` fills the object only when the
// whole body decodes; `generate` raises ValueError for a field outside its wire range.

#include <array>
#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// One cell made solid with a packed 0xRRGGBB colour.
struct BlockBuildColored {
    static constexpr std::uint8_t id = 33;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int x = 0, y = 0, z = 0;  // raw voxel coordinates, 0..65535
    std::uint32_t color = 0;  // 0xRRGGBB

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Terrain damage. `damage` is in blocks of damage and travels in quarter units: `generate`
// writes floor(damage x 4 + 0.5) and refuses anything outside 0..255 quarters.
struct Damage {
    static constexpr std::uint8_t id = 37;
    int player_id = -1;  // the acting player, -1 without one
    int type = 6;        // retail damage type
    float damage = 0;
    int face = 0;
    int chunk_check = 1;  // 1: the client checks for unsupported chunks afterwards
    int seed = 0;         // 0..255
    int causer_id = 0;    // an entity id or a player id, 0..65535
    std::array<float, 3> position{};

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
