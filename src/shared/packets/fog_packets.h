#pragma once

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// A new fog colour for every client in the game scene, packed 0xRRGGBB.
struct FogColor {
    static constexpr std::uint8_t id = 46;
    std::uint32_t color = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
