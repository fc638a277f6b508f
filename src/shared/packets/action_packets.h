#pragma once

// Packets of a player's actions in the world: shots, terrain requests (paint, blocks, lines,
// removal, prefabs), thrown and fired items, deployable activations, the block sucker, the
// objective drop and the two ballot packets. Most travel client to server; several also go back
// out as the server's relay or echo in the same layout. Same struct shape as server_packets.h:
// `read` (the body after the id byte) fills the object only when the whole body decodes, and
// `generate` (id byte, then the body) raises ValueError for a field outside its wire range.
// Layouts in docs/protocol.md.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

using Vec3f = std::array<float, 3>;
using Rgb8 = std::array<int, 3>;  // red, green, blue; 0..255 each

// Bits of ShootPacket's flags byte.
inline constexpr int SHOT_FLAG_AFFECT_SHOOTER = 1;
inline constexpr int SHOT_FLAG_SECONDARY = 2;

// One trigger pull or melee swing.
struct ShootPacket {
    static constexpr std::uint8_t id = 6;
    std::int32_t loop_count = 0;  // the client frame label of the shot
    int shooter_id = 0;
    std::int32_t shot_on_world_update = 0;  // label of the newest WorldUpdate the client had
    float x = 0, y = 0, z = 0;              // claimed origin: the client's eye
    float ori_x = 0, ori_y = 0, ori_z = 0;  // aim, any length
    int damage = 0;
    int penetration = 0;
    bool affect_shooter = false;
    bool secondary = false;
    int seed = 0;  // pellet seed; only its low 8 bits exist on the wire

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// One cell recoloured.
struct PaintBlockPacket {
    static constexpr std::uint8_t id = 7;
    std::int32_t loop_count = 0;
    int x = 0, y = 0, z = 0;  // raw voxel coordinates, 0..65535
    Rgb8 color{};

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// A thrown or fired item.
struct UseOrientedItem {
    static constexpr std::uint8_t id = 10;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int tool = 0;
    float value = 0;  // fuse seconds
    Vec3f position{};
    Vec3f velocity{};

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct BuildPrefabAction {
    static constexpr std::uint8_t id = 30;
    std::int32_t loop_count = 0;
    std::string prefab_name;
    int player_id = 0;
    int prefab_yaw = 0, prefab_pitch = 0, prefab_roll = 0;  // quarter turns
    std::int32_t from_block_index = 0;
    std::int32_t to_block_index = 0;
    Vec3f position{};
    Rgb8 color{};
    int add_to_user_blocks = 0;  // 0 or 1

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct ErasePrefabAction {
    static constexpr std::uint8_t id = 31;
    std::int32_t loop_count = 0;
    std::string prefab_name;
    int player_id = 0;
    int prefab_yaw = 0, prefab_pitch = 0, prefab_roll = 0;  // quarter turns
    std::int32_t from_block_index = 0;
    std::int32_t to_block_index = 0;
    Vec3f position{};

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// One block placed.
struct BlockBuild {
    static constexpr std::uint8_t id = 32;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int x = 0, y = 0, z = 0;  // raw voxel coordinates, 0..65535
    int block_type = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// One cell removed; only the Map Creator editor sends it.
struct BlockLiberate {
    static constexpr std::uint8_t id = 35;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int x = 0, y = 0, z = 0;  // raw voxel coordinates, 0..65535

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// A line of blocks between two end cells (both ends the same cell: one block).
struct BlockLine {
    static constexpr std::uint8_t id = 40;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int x1 = 0, y1 = 0, z1 = 0;  // raw voxel coordinates, 0..65535
    int x2 = 0, y2 = 0, z2 = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Most candidates one GenericVoteMessage may carry, checked by `read` and `generate`.
inline constexpr std::size_t GENERIC_VOTE_MAX_CANDIDATES = 16;

struct GenericVoteCandidate {
    std::string name;  // the candidate's wire name
    int votes = 0;     // 0..255
    bool operator==(const GenericVoteCandidate&) const = default;
};

// The ballot overlay: the server's ballot state, and a client's vote.
struct GenericVoteMessage {
    static constexpr std::uint8_t id = 47;
    int player_id = 0;
    int message_type = 0;
    std::vector<GenericVoteCandidate> candidates;  // at most 16
    std::string title;
    std::string description;
    int allow_revote = 0;
    int can_vote = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Starts a kick ballot against `target_id`, or (reason 3) cancels the sender's own.
struct InitiateKickMessage {
    static constexpr std::uint8_t id = 48;
    int player_id = 0;
    int target_id = 0;
    int reason = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The voluntary drop of a carried objective; the server relays it in the same layout.
// A player now carries an objective; `burdensome` 1 when it slows the carrier.
struct PickPickup {
    static constexpr std::uint8_t id = 70;
    int player_id = 0;
    int pickup_id = 0;
    int burdensome = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct DropPickup {
    static constexpr std::uint8_t id = 71;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int pickup_id = 0;
    Vec3f position{};
    Vec3f velocity{};

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The use key: mounts or leaves a machine gun. `read` takes the player byte when present.
struct UseCommand {
    static constexpr std::uint8_t id = 86;
    int player_id = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Sets off the sender's remote charges. `read` takes the player byte when present.
struct DetonateC4 {
    static constexpr std::uint8_t id = 93;
    int player_id = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Block sucker states.
inline constexpr int BLOCK_SUCKER_STATE_INACTIVE = 0;
inline constexpr int BLOCK_SUCKER_STATE_WARMING_UP = 1;
inline constexpr int BLOCK_SUCKER_STATE_FULL_POWER = 2;

// A block sucker's state and shot: the client's report, and the server's relay of it.
struct BlockSuckerPacket {
    static constexpr std::uint8_t id = 94;
    std::int32_t loop_count = 0;
    int shooter_id = 0;
    int state = BLOCK_SUCKER_STATE_INACTIVE;
    int shot = 0;  // 0 or 1

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The Engineer's disguise switched on (active 1) or off (active 0).
struct ActivateDisguise {
    static constexpr std::uint8_t id = 95;
    std::int32_t loop_count = 0;
    int player_id = 0;
    int active = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
