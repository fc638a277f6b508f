#pragma once

// Packets the server object and the modes send to many clients: chat and top-screen lines,
// scores and the departure of a player. Each struct: `id`, plain fields named as the wire
// catalogue (docs/protocol.md) names them, `read` (the body after the id byte), `generate` (id
// byte then body) and `fields` for the packet trace. `read` fills the object only when the whole
// body decodes; `generate` raises ValueError for a field outside its wire range.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// Chat lanes.
inline constexpr int CHAT_ALL = 0;
inline constexpr int CHAT_TEAM = 1;
inline constexpr int CHAT_SYSTEM = 2;
inline constexpr int CHAT_BIG = 3;
// The server as sender.
inline constexpr int SERVER_PLAYER_ID = 255;

struct ChatMessage {
    static constexpr std::uint8_t id = 49;
    int player_id = SERVER_PLAYER_ID;
    int chat_type = CHAT_ALL;
    std::string value;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The wire bound of LocalisedMessage parameters, checked by `read` and `generate`.
inline constexpr std::size_t LOCALISED_MESSAGE_MAX_PARAMETERS = 16;

struct LocalisedMessage {
    static constexpr std::uint8_t id = 50;
    int chat_type = CHAT_BIG;
    int localise_parameters = 0;
    std::string string_id;
    std::vector<std::string> parameters;  // at most 16
    int override_previous_message = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

inline constexpr int SCORE_TEAM = 0;
inline constexpr int SCORE_PLAYER = 1;

struct SetScore {
    static constexpr std::uint8_t id = 85;
    int type = SCORE_TEAM;
    int reason = 0;
    int specifier = 0;  // player id or wire team id
    std::int32_t value = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct PlayerLeft {
    static const std::uint8_t id;  // our numbering: see docs/protocol.md
    int player_id = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
