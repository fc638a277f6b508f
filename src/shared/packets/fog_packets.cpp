/*
 * Carries the fog colour as a 32-bit value, masking off the top byte both ways, so 0xFF102030 is
 * read and sent as 0x102030.
 */
#include "shared/packets/fog_packets.h"

#include <string>

namespace kelvarn::packets {

void FogColor::read(ByteReader& reader) {
    color = reader.read_uint() & 0xFFFFFFu;
}

Bytes FogColor::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_uint(color & 0xFFFFFFu);
    return writer.take();
}

std::vector<PacketField> FogColor::fields() const {
    return {{"color", std::to_string(color)}};
}

}  // namespace kelvarn::packets
