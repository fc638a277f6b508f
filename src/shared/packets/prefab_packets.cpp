/*
 * Encodes PrefabComplete as its id byte alone, so reading consumes nothing and the field list is
 * empty.
 */
#include "shared/packets/prefab_packets.h"

namespace kelvarn::packets {

void PrefabComplete::read(ByteReader&) {}

Bytes PrefabComplete::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    return writer.take();
}

std::vector<PacketField> PrefabComplete::fields() const {
    return {};
}

}  // namespace kelvarn::packets
