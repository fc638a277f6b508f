#pragma once

// Packets that tell clients about one player's health, death and stocks: SetHP to the player
// itself, KillAction to everyone in the game, Restock to the restocked player. Layouts in
// docs/protocol.md. `read` fills the object only when the whole body decodes; `generate` raises
// ValueError for a field outside its wire range.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// SetHP damage types.
inline constexpr int HP_PLAIN = 0;
inline constexpr int HP_PLAYER_DAMAGE = 1;
inline constexpr int HP_HEAL = 2;
inline constexpr int HP_BURN = 3;
inline constexpr int HP_SUDDEN_DEATH = 4;

struct SetHP {
    static const std::uint8_t id;  // our numbering: see docs/protocol.md
    int hp = 0;                    // 0..255
    int damage_type = HP_PLAIN;
    float source_x = 0, source_y = 0, source_z = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct KillAction {
    static const std::uint8_t id;  // our numbering: see docs/protocol.md
    int player_id = 0;
    int killer_id = 0;
    int kill_type = 0;
    int respawn_time = 0;  // whole seconds, 0..255
    int kill_count = 0;    // multikill chain length, 0 when none
    int isDominationKill = 0;
    int isRevengeKill = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Restock types.
inline constexpr int RESTOCK_SPAWN = 0;
inline constexpr int RESTOCK_AMMO_CRATE = 3;
inline constexpr int RESTOCK_BLOCK_CRATE = 5;
inline constexpr int RESTOCK_JETPACK_CRATE = 6;

struct Restock {
    static constexpr std::uint8_t id = 69;
    int player_id = 0;
    int type = RESTOCK_SPAWN;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
