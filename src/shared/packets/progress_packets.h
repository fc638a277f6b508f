#pragma once

// TeamProgress: one team's objective progress bar on the HUD (Demolition shows each base's
// destroyed cells out of its objective). Layout in docs/protocol.md. `read` fills the object only
// when the whole body decodes; `generate` raises ValueError for a field outside its wire range.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

struct TeamProgress {
    static constexpr std::uint8_t id = 119;
    int team_id = 0;
    int visible = 1;
    int show_particle = 0;
    int show_previous = 1;
    int show_as_percent = 0;
    int numerator = 0;
    int denominator = 1;
    float percent = 0.0f;
    int icon_id = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
