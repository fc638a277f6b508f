#pragma once

// The server's shot effects: ShootFeedback relays an accepted shot to the other clients, which
// expand the same pellets from its seed; ShootResponse shows blood at a player hit and confirms
// it to the shooter; HitEntity shows an impact on an entity. Layouts in docs/protocol.md.
// `read` fills the object only when the whole body decodes; `generate` raises ValueError for a
// field outside its wire range.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

struct ShootFeedbackPacket {
    static constexpr std::uint8_t id = 8;
    std::int32_t loop_count = 0;  // the server's tick counter
    int shooter_id = 0;
    int tool_id = 0;
    std::int32_t shot_on_world_update = 0;
    int seed = 0;  // low 8 bits

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct ShootResponse {
    static constexpr std::uint8_t id = 17;
    int damage_by = 0;  // the attacker's player id
    int damaged = 0;
    int blood = 0;
    float position_x = 0, position_y = 0, position_z = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

inline constexpr int HIT_ENTITY_WEAPON = 0;  // WEAPON_KILL: a bullet on a shield anchor
inline constexpr int HIT_ENTITY_MELEE = 2;   // MELEE_KILL: a swing on a shield anchor
inline constexpr int HIT_ENTITY_PART = 7;    // PART_ENTITY1: a bullet on an entity

struct HitEntity {
    static constexpr std::uint8_t id = 20;
    int entity_id = 0;  // 0..65535
    float x = 0, y = 0, z = 0;
    int type = HIT_ENTITY_PART;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
