#pragma once

// TerritoryBaseState tells the territory HUD what one territory of Territory control does: its
// owner, who pushes it and how far, and whether the local player is inside it. Layout in
// docs/protocol.md. `read` fills the object only when the whole body decodes; `generate` raises
// ValueError for a field outside its wire range.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

struct TerritoryBaseState {
    static constexpr std::uint8_t id = 106;
    int base_index = 0;
    int action = 0;  // one of the territory HUD actions TC_INITIAL_INFO .. TC_BASE_UNCONTENDED
    int controlled_by = 1;        // owner team id: 1 neutral, 2 or 3
    int attacked_by = 1;          // team id 1, 2 or 3
    float capture_amount = 0.0f;  // 0..100

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
