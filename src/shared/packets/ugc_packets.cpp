/*
 * Encodes and decodes the Map Creator packets, from bare markers of one id byte to counted lists
 * and byte blobs. The reads with several parts collect them in locals or order their assignments
 * so that a short body leaves the object unchanged. The counted reads of fixed-size elements
 * compare the count with the remaining bytes before they loop. On the way out, list sizes are
 * checked before they are narrowed to the count field, and u8 and u16 reject values that don't
 * fit.
 */
#include "shared/packets/ugc_packets.h"

#include "shared/errors.h"

namespace kelvarn::packets {

namespace {

std::uint8_t u8(int value, std::string_view field) {
    return wire_cast<std::uint8_t>(value, field);
}

std::uint16_t u16(int value, std::string_view field) {
    return wire_cast<std::uint16_t>(value, field);
}

std::string list_text(const auto& values) {
    std::string out = "[";
    for (const auto& value : values) {
        // The opening bracket already counts as one character, so a longer string means an element
        // came before: 4 and 7 give "[4, 7]", no values give "[]".
        if (out.size() > 1) out += ", ";
        out += std::to_string(value);
    }
    return out + "]";
}

}  // namespace

void SetUGCEditMode::read(ByteReader& reader) {
    mode = reader.read_byte();
}

Bytes SetUGCEditMode::generate() const {
    // Small fixed packets are built as a braced byte list without a writer; the id must stay
    // first.
    return {id, u8(mode, "SetUGCEditMode.mode")};
}

std::vector<PacketField> SetUGCEditMode::fields() const {
    return {{"mode", std::to_string(mode)}};
}

// A marker packet: its arrival is the whole message, so there is nothing to decode and the reader
// is left untouched.
void MapDataStart::read(ByteReader& /*reader*/) {}
Bytes MapDataStart::generate() const {
    return {id};
}
std::vector<PacketField> MapDataStart::fields() const {
    return {};
}

void MapDataChunk::read(ByteReader& reader) {
    // The percentage waits in a local until the slice has been read, because the length may
    // promise more bytes than the body holds.
    const int percent = reader.read_byte();
    const std::uint16_t length = reader.read_ushort();
    data = reader.read(length);
    percent_complete = percent;
}

Bytes MapDataChunk::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(u8(percent_complete, "MapDataChunk.percent_complete"));
    // The length field has 16 bits, so a slice of 65536 bytes throws here instead of being sent
    // with a wrapped length of 0.
    writer.write_ushort(wire_cast<std::uint16_t>(static_cast<std::int64_t>(data.size()),
                                                 "MapDataChunk.data length"));
    writer.write(data);
    return writer.take();
}

std::vector<PacketField> MapDataChunk::fields() const {
    return {{"percent_complete", std::to_string(percent_complete)},
            {"data", std::to_string(data.size()) + " bytes"}};
}

void MapDataEnd::read(ByteReader& /*reader*/) {}
Bytes MapDataEnd::generate() const {
    return {id};
}
std::vector<PacketField> MapDataEnd::fields() const {
    return {};
}

void UGCObjectives::read(ByteReader& reader) {
    const int read_mode = reader.read_byte();
    const std::size_t count = reader.read_byte();
    std::vector<std::string> ids;
    // The ids come first as one block and the values follow as a second, not in pairs; the single
    // count drives both loops.
    for (std::size_t i = 0; i < count; ++i) ids.push_back(reader.read_string());
    std::vector<std::int32_t> values;
    for (std::size_t i = 0; i < count; ++i) values.push_back(reader.read_int());
    mode = read_mode;
    objective_ids = std::move(ids);
    objective_values = std::move(values);
}

Bytes UGCObjectives::generate() const {
    // The wire has one count for both lists, so unequal lengths would make the reader take bytes
    // of one list for the other. The upper limit also keeps the narrowing cast of the count below
    // exact.
    if (objective_ids.size() != objective_values.size() || objective_ids.size() > 255) {
        throw ValueError("UGCObjectives needs one value per objective, at most 255");
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(u8(mode, "UGCObjectives.mode"));
    writer.write_byte(static_cast<std::uint8_t>(objective_ids.size()));
    for (const auto& name : objective_ids) writer.write_string(name);
    for (const auto value : objective_values) writer.write_int(value);
    return writer.take();
}

// The number of objectives is taken from the list at this moment; the struct keeps no separate
// count that could drift from it.
std::vector<PacketField> UGCObjectives::fields() const {
    std::string names;
    for (const auto& name : objective_ids) names += (names.empty() ? "" : ",") + name;
    return {{"mode", std::to_string(mode)},
            {"noOfObjectives", std::to_string(objective_ids.size())},
            {"objective_ids", names},
            {"objective_values", list_text(objective_values)}};
}

void InitialUGCBatch::read(ByteReader& reader) {
    const std::size_t count = reader.read_ushort();
    // An item takes 1 + 2 + 2 + 2 + 1 = 8 bytes, so a full batch of 512 needs 4096. Testing this
    // first stops a large count before any item is built. A change to the item layout must change
    // the 8 as well.
    if (count > UGC_BATCH_MAX_ITEMS || reader.remaining() < count * 8) throw NoDataLeft();
    std::vector<UGCBatchEntity> read_items;
    for (std::size_t i = 0; i < count; ++i) {
        UGCBatchEntity item;
        item.mode = reader.read_byte();
        item.x = reader.read_ushort();
        item.y = reader.read_ushort();
        item.z = reader.read_ushort();
        item.ugc_item_id = reader.read_byte();
        read_items.push_back(item);
    }
    items = std::move(read_items);
}

Bytes InitialUGCBatch::generate() const {
    // The limit matches the one in read, so a batch built here is not rejected for its count on
    // the other side, and it fits the 16-bit count.
    if (items.size() > UGC_BATCH_MAX_ITEMS) throw ValueError("InitialUGCBatch holds 512 items");
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_ushort(static_cast<std::uint16_t>(items.size()));
    for (const auto& item : items) {
        writer.write_byte(u8(item.mode, "UGCBatchEntity.mode"));
        writer.write_ushort(u16(item.x, "UGCBatchEntity.x"));
        writer.write_ushort(u16(item.y, "UGCBatchEntity.y"));
        writer.write_ushort(u16(item.z, "UGCBatchEntity.z"));
        writer.write_byte(u8(item.ugc_item_id, "UGCBatchEntity.ugc_item_id"));
    }
    return writer.take();
}

std::vector<PacketField> InitialUGCBatch::fields() const {
    // Shows the number of items, not their contents.
    return {{"items", std::to_string(items.size())}};
}

void RequestUGCEntities::read(ByteReader& /*reader*/) {}
Bytes RequestUGCEntities::generate() const {
    return {id};
}
std::vector<PacketField> RequestUGCEntities::fields() const {
    return {};
}

void UGCMessage::read(ByteReader& reader) {
    message_id = reader.read_byte();
}
Bytes UGCMessage::generate() const {
    return {id, u8(message_id, "UGCMessage.message_id")};
}
std::vector<PacketField> UGCMessage::fields() const {
    return {{"message_id", std::to_string(message_id)}};
}

void UGCMapInfo::read(ByteReader& reader) {
    const std::uint32_t length = reader.read_uint();
    // The 32-bit length can claim up to 4 GiB, so it is compared with the bytes at hand before the
    // read is asked for that many.
    if (length > reader.remaining()) throw NoDataLeft();
    png_data = reader.read(length);
}

Bytes UGCMapInfo::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_uint(wire_cast<std::uint32_t>(static_cast<std::int64_t>(png_data.size()),
                                               "UGCMapInfo.png_data length"));
    writer.write(png_data);
    return writer.take();
}

std::vector<PacketField> UGCMapInfo::fields() const {
    return {{"png_data", std::to_string(png_data.size()) + " bytes"}};
}

void ForceTeamJoin::read(ByteReader& reader) {
    // Held back until the second byte has been read; setting team_id at once would leave a
    // half-updated object when the body ends here.
    const int team = reader.read_byte();
    instant = reader.read_byte();
    team_id = team;
}

Bytes ForceTeamJoin::generate() const {
    return {id, u8(team_id, "ForceTeamJoin.team_id"), u8(instant, "ForceTeamJoin.instant")};
}

std::vector<PacketField> ForceTeamJoin::fields() const {
    return {{"team_id", std::to_string(team_id)}, {"instant", std::to_string(instant)}};
}

void SetGroundColors::read(ByteReader& reader) {
    const std::size_t count = reader.read_byte();
    // A row is four bytes, so a count of 3 needs 12 more. An empty palette is valid and replaces
    // the current one with no rows.
    if (reader.remaining() < count * 4) throw NoDataLeft();
    std::vector<std::array<int, 4>> rows;
    for (std::size_t i = 0; i < count; ++i) {
        std::array<int, 4> row{};
        for (int& c : row) c = reader.read_byte();
        rows.push_back(row);
    }
    ground_colors = std::move(rows);
}

Bytes SetGroundColors::generate() const {
    // The count is a single byte: 256 rows would wrap to 0 in the cast below and the reader would
    // see an empty palette.
    if (ground_colors.size() > 255) throw ValueError("SetGroundColors holds 255 rows");
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(static_cast<std::uint8_t>(ground_colors.size()));
    for (const auto& row : ground_colors) {
        // The channels go out in array order, which read restores index by index.
        for (int c : row) writer.write_byte(u8(c, "SetGroundColors.ground_colors"));
    }
    return writer.take();
}

std::vector<PacketField> SetGroundColors::fields() const {
    return {{"ground_colors", std::to_string(ground_colors.size()) + " rows"}};
}

}  // namespace kelvarn::packets
