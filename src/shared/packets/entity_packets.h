#pragma once

// The entity packets: CreateEntity with its Entity record, ChangeEntity and DestroyEntity.
// Layouts in docs/protocol.md. `read` fills the object only when the whole body decodes;
// `generate` raises ValueError for a field outside its wire range.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// The record inside CreateEntity.
struct Entity {
    std::int16_t entity_id = 0;  // the client reads it signed
    float pos_x = 0, pos_y = 0, pos_z = 0;
    float vel_x = 0, vel_y = 0, vel_z = 0;
    float yaw = 0, radius = 0, fuse = 0;
    std::optional<std::array<std::uint8_t, 3>> color;
    int type = 0;
    int player_id = 0;
    int state = 1;
    int face = 4;                              // signed on the wire: -1 marks no face
    int ugc_mode = 0;                          // 0..255
    std::vector<float> float_properties;       // at most 255
    std::vector<std::int32_t> int_properties;  // at most 255

    void read(ByteReader& reader);
    void write(ByteWriter& writer) const;
    bool operator==(const Entity&) const = default;
};

struct CreateEntity {
    static constexpr std::uint8_t id = 21;
    Entity entity;

    void set_entity(const Entity& record) { entity = record; }
    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct DestroyEntity {
    static constexpr std::uint8_t id = 19;
    int entity_id = 0;  // 0..65535 or its signed 16-bit form; `read` gives the signed form

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

inline constexpr int CHANGE_ENTITY_SET_POSITION = 1;
inline constexpr int CHANGE_ENTITY_SET_PLAYER = 3;
inline constexpr int CHANGE_ENTITY_SET_TARGET = 5;
inline constexpr int CHANGE_ENTITY_SET_AMMO = 7;

// The body depends on `action`: a position, a player id, a target id or an ammunition value.
struct ChangeEntity {
    static constexpr std::uint8_t id = 16;
    int entity_id = 0;  // as in DestroyEntity
    int action = CHANGE_ENTITY_SET_POSITION;
    float pos_x = 0, pos_y = 0, pos_z = 0;
    int player_id = 255;  // 255: nobody
    int target_id = -1;   // a player id or -1 for nobody
    float ammo = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
