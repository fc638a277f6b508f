#pragma once

// Packets of the Map Creator editor: the source-map stream before the map validation, the
// builder-team redirect, the editor objects and their objective counts, and the editor's own
// settings (target mode, palette, preview, control messages). Layouts in docs/protocol.md.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// Both directions: the mode the editor validates and authors for (a native mode id).
struct SetUGCEditMode {
    static constexpr std::uint8_t id = 12;
    int mode = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Opens the editor's source-map stream.
struct MapDataStart {
    static constexpr std::uint8_t id = 54;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// One slice of the zlib stream of the source map.
struct MapDataChunk {
    static constexpr std::uint8_t id = 56;
    int percent_complete = 0;  // 0..100
    Bytes data;                // at most 65535 bytes

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct MapDataEnd {
    static constexpr std::uint8_t id = 58;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The objective counts of one validated mode, in the client's priority order.
struct UGCObjectives {
    static constexpr std::uint8_t id = 68;
    int mode = 0;
    std::vector<std::string> objective_ids;  // at most 255
    std::vector<std::int32_t> objective_values;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct UGCBatchEntity {
    int mode = 0;  // native mode id
    int x = 0, y = 0, z = 0;
    int ugc_item_id = 0;
};

// Most editor objects one InitialUGCBatch carries.
inline constexpr std::size_t UGC_BATCH_MAX_ITEMS = 512;

struct InitialUGCBatch {
    static constexpr std::uint8_t id = 98;
    std::vector<UGCBatchEntity> items;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Client to server: replay the editor objects, objectives and markers.
struct RequestUGCEntities {
    static constexpr std::uint8_t id = 99;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Client to server: a control message of the editor (UGC_CONVERT_TO_GAME ...).
struct UGCMessage {
    static constexpr std::uint8_t id = 100;
    int message_id = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Both directions: the map's overhead preview as PNG bytes.
struct UGCMapInfo {
    static constexpr std::uint8_t id = 102;
    Bytes png_data;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Puts the client into a team and its loadout menu.
struct ForceTeamJoin {
    static constexpr std::uint8_t id = 115;
    int team_id = 0;
    int instant = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Both directions: the terrain and water palette, RGBA rows.
struct SetGroundColors {
    static constexpr std::uint8_t id = 118;
    std::vector<std::array<int, 4>> ground_colors;  // at most 255 rows

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
