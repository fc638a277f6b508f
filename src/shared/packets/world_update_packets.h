#pragma once

// WorldUpdate, the snapshot replication sends every broadcast: a 7-byte header (id, loop count,
// player row count), 56-byte player rows, an entity section and 6-byte turret rows that end the
// packet. The server relies on a player row only for its id (byte 0) and tool (byte 48) and on
// an entity or turret row only for its leading signed 16-bit id, so replication slices
// serialised snapshots instead of decoding them; the view and offset helpers below are that
// slicing. Layout in docs/protocol.md. `read` fills the object only when the whole body decodes;
// `generate` raises ValueError for a field outside its wire range.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

inline constexpr std::size_t WORLD_UPDATE_HEADER_SIZE = 7;
// Id and loop count: what every part and owner packet repeats before its own row count.
inline constexpr std::size_t WORLD_UPDATE_PREFIX_SIZE = 5;
inline constexpr std::size_t WORLD_UPDATE_PLAYER_ROW_SIZE = 56;
inline constexpr std::size_t WORLD_UPDATE_PLAYER_TOOL_OFFSET = 48;
// Both counts 0: the smallest tail, and the empty one.
inline constexpr std::size_t WORLD_UPDATE_TRAILER_MIN_SIZE = 4;
inline constexpr std::array<std::uint8_t, 4> WORLD_UPDATE_EMPTY_TRAILER{0, 0, 0, 0};
// Fixed part of an entity row; 4 bytes per integer and 2 per real property follow, their
// counts being the single bytes at offsets 30 and 31 of the row.
inline constexpr std::size_t WORLD_UPDATE_ENTITY_ROW_SIZE = 33;
inline constexpr std::size_t WORLD_UPDATE_ENTITY_INT_COUNT_OFFSET = 30;
inline constexpr std::size_t WORLD_UPDATE_ENTITY_REAL_COUNT_OFFSET = 31;
inline constexpr std::size_t WORLD_UPDATE_TURRET_ROW_SIZE = 6;
// The tool byte the client rejects as outside its selectable range.
inline constexpr int WORLD_UPDATE_NO_TOOL = 255;
inline constexpr int WORLD_UPDATE_NO_PICKUP = 255;

// One player's 56-byte row.
struct WorldUpdatePlayerRow {
    int player_id = 0;  // 0..255
    std::array<float, 3> position{};
    std::array<float, 3> orientation{};
    std::array<float, 3> velocity{};
    int ping = 0;           // milliseconds, 0..65535 (replication sends at most 999)
    std::int64_t pong = 0;  // the acknowledged client loop label, signed 32-bit
    int health = 0;         // 0..65535
    int input_flags = 0;    // 0..255
    int action_flags = 0;   // 0..255
    int state_flags = 0;    // 0..255
    int tool = 0;           // 0..255; WORLD_UPDATE_NO_TOOL: none the client may select
    int pickup_id = WORLD_UPDATE_NO_PICKUP;
    float jetpack_fuel = 0;      // half precision on the wire
    float spawn_protection = 0;  // seconds remaining; half precision
    float trailing = 0;          // always 0; half precision

    void read(ByteReader& reader);
    void write(ByteWriter& writer) const;
    bool operator==(const WorldUpdatePlayerRow&) const = default;
};

// One entity row, kept as its bytes: the server never builds one and reads only its id and its
// property counts.
struct WorldUpdateEntityRow {
    Bytes data;  // the whole row; `read` checks its length against its counts

    /// The row's leading signed 16-bit entity id (0 for a row shorter than 2 bytes).
    int entity_id() const;
    void read(ByteReader& reader);
    void write(ByteWriter& writer) const;
    bool operator==(const WorldUpdateEntityRow&) const = default;
};

// One rocket turret's aim.
struct WorldUpdateTurretRow {
    int entity_id = 0;  // the signed 16-bit form the client knows the entity by
    float yaw = 0;      // half precision on the wire
    float pitch = 0;    // half precision on the wire

    void read(ByteReader& reader);
    void write(ByteWriter& writer) const;
    bool operator==(const WorldUpdateTurretRow&) const = default;
};

struct WorldUpdate {
    static const std::uint8_t id;  // our numbering: see docs/protocol.md
    std::int64_t loop_count = 0;   // signed 32-bit on the wire
    std::vector<WorldUpdatePlayerRow> players;
    std::vector<WorldUpdateEntityRow> entities;
    std::vector<WorldUpdateTurretRow> rocket_turrets;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

/// The length of the entity row that starts `row`: 33 plus 4 per integer and 2 per real
/// property; none when fewer than 32 bytes are there to hold the counts.
std::optional<std::size_t> world_update_entity_row_size(std::span<const std::uint8_t> row);

// A serialised WorldUpdate seen in place; every span points into the bytes it was parsed from,
// which must outlive it.
struct WorldUpdateView {
    struct Row {
        int player_id = 0;
        std::span<const std::uint8_t> bytes;  // the whole 56-byte row
    };
    std::span<const std::uint8_t> prefix;  // id and loop count
    std::int32_t loop_count = 0;
    std::vector<Row> rows;  // wire order
    std::span<const std::uint8_t> tail;

    /// The row of `player_id`, or null.
    const Row* find(int player_id) const;
};

/// Prefix, rows and tail of `data`; none when it is shorter than the header, is not a
/// WorldUpdate, its rows and the smallest tail do not fit, or a player id repeats. The tail is
/// not looked into.
std::optional<WorldUpdateView> parse_world_update(std::span<const std::uint8_t> data);

/// (player id, offset of its row) for every row of a WorldUpdate, in wire order; empty for bytes
/// that are no WorldUpdate. ValueError "truncated WorldUpdate player section" when the rows do
/// not fit, "duplicate player id in WorldUpdate" when an id repeats.
std::vector<std::pair<int, std::size_t>> world_update_player_row_offsets(
    std::span<const std::uint8_t> data);

/// IEEE 754 half-precision bits of `value`, rounded to nearest even; ValueError naming `field`
/// for a finite value beyond the half range.
std::uint16_t half_float_bits(float value, std::string_view field);
/// The value of half-precision bits.
float half_float_value(std::uint16_t bits);

}  // namespace kelvarn::packets
