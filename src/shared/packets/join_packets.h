#pragma once

// Packets of the loader handshake: the map checksum exchange, the map-sync stream, the sky,
// the roster's CreatePlayer and SetColor, and the client's menu state. Layouts in
// docs/protocol.md. `read` fills the object only when the whole body decodes; `generate`
// raises ValueError for a field outside its wire range.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// Both directions: the CRC-32 of a map file; the client sends 0 when it has none.
struct MapDataValidation {
    static constexpr std::uint8_t id = 60;
    std::int32_t crc = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Opens the map-sync stream with the total size of the chunks that follow.
struct MapSyncStart {
    static constexpr std::uint8_t id = 63;
    std::uint32_t size = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Most bytes one MapSyncChunk carries.
inline constexpr std::size_t MAP_SYNC_CHUNK_MAX_BYTES = 65535;

struct MapSyncChunk {
    static constexpr std::uint8_t id = 75;
    int percent_complete = 0;  // 1..100
    Bytes data;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Ends the map-sync stream: the client finalises its world.
struct MapSyncEnd {
    static constexpr std::uint8_t id = 83;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct SkyboxData {
    static constexpr std::uint8_t id = 51;
    std::string name;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Most loadout tools or prefab names one CreatePlayer carries.
inline constexpr std::size_t CREATE_PLAYER_MAX_ITEMS = 255;

struct CreatePlayer {
    static constexpr std::uint8_t id = 5;
    int player_id = 0;  // 0..255
    int demo_player = 0;
    int class_id = 0;
    int team = 0;  // wire team
    int dead = 0;
    int local_language = 0;
    float x = 0, y = 0, z = 0;
    float ori_x = 0, ori_y = 0, ori_z = 0;
    std::string name;
    std::vector<int> loadout;          // tool ids
    std::vector<std::string> prefabs;  // construct names

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Both directions: a player's block colour (0xRRGGBB).
struct SetColor {
    static constexpr std::uint8_t id = 11;
    int player_id = 0;
    std::uint32_t value = 0;  // 24 bits

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Client to server: whether the client shows its menus.
struct ClientInMenu {
    static constexpr std::uint8_t id = 110;
    bool in_menu = false;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
