#pragma once

// The server's answer to a prefab request once it is done: PrefabComplete, sent to the builder
// when its prefab was committed or refused at the commit. No field; the layout (the id byte
// alone) and the id are ours, in docs/protocol.md.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

struct PrefabComplete {
    static constexpr std::uint8_t id = 34;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
