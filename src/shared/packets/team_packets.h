#pragma once

// Client requests to change side or class in the game: ChangeTeam and ChangeClass. Layouts in
// docs/protocol.md. `read` takes the body after the id byte and fills the object only when the
// whole body decodes (NoDataLeft otherwise); `generate` raises ValueError for a field outside its
// wire range.

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// A player asks to join another team (wire team: 0 spectator, 2 and 3 the playing teams).
struct ChangeTeam {
    static constexpr std::uint8_t id = 77;
    int player_id = 0;  // as sent; the server acts for the sender's own player
    int team = 0;       // wire team, signed

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// A player asks for another class for its next life.
struct ChangeClass {
    static constexpr std::uint8_t id = 78;
    int player_id = 0;  // as sent; the server acts for the sender's own player
    // Absent when the body ends after the player id.
    std::optional<int> class_id;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
