#pragma once

// The client's request to become a player once its team and class menus are done. Layout in
// docs/protocol.md. `read` fills the object only when the whole body decodes; `generate` raises
// ValueError for a field outside its wire range.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

struct NewPlayerConnection {
    static constexpr std::uint8_t id = 15;
    int team = 2;  // requested wire team, signed
    int class_id = 0;
    int local_language = 0;
    std::string name;  // requested name or community join code; empty when the body ends early

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
