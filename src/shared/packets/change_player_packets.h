#pragma once

// ChangePlayer: one change to how clients present a player. The server sends it; only the
// high-minimap marker (type SET_HIGH_MINIMAP_VISIBILITY) is built so far. Layout in
// docs/protocol.md. `read` fills the object only when the whole body decodes; `generate` raises
// ValueError for a field outside its wire range.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

inline constexpr int CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY = 8;

// The body depends on `type`; a type without fields of its own carries nothing more.
struct ChangePlayer {
    static const std::uint8_t id;  // our numbering: see docs/protocol.md
    int player_id = 0;
    int type = CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY;
    int high_minimap_visibility = 0;  // 0 hides the marker, 1 shows it

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
