/*
 * Encodes and decodes the world snapshot: a loop count followed by counted sections of player,
 * entity and turret rows. WorldUpdate::read and generate handle the full object and pass each row
 * to its own read or write, with the section order fixed by the wire. The two functions at the end
 * work on raw packet bytes instead, id byte included, and locate the player rows without decoding
 * them. Both routes depend on the same row size constants, so a layout change has to reach the
 * constants, the row methods and these scanners together.
 */
#include "shared/packets/world_update_packets.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "shared/text.h"

namespace kelvarn::packets {

// Written first by generate and compared with the first byte by the two functions that take a raw
// packet.
const std::uint8_t WorldUpdate::id = 2;

namespace {

// Low byte first: 0x34 0x12 gives 0x1234. There is no bounds check, so the caller must know that
// offset + 1 lies inside data.
std::uint16_t read_u16_at(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

std::int16_t read_i16_at(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::int16_t>(read_u16_at(data, offset));
}

std::int32_t read_i32_at(std::span<const std::uint8_t> data, std::size_t offset) {
    // Each byte is widened to unsigned before the shift; a plain byte would become a signed int,
    // and 0x80 or more shifted by 24 would reach its sign bit.
    const std::uint32_t value = static_cast<std::uint32_t>(data[offset]) |
                                (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
                                (static_cast<std::uint32_t>(data[offset + 2]) << 16) |
                                (static_cast<std::uint32_t>(data[offset + 3]) << 24);
    return static_cast<std::int32_t>(value);
}

// A 16-bit count followed by that many elements of at least `width` bytes each; checked against
// what remains before anything is allocated.
std::size_t read_row_count(ByteReader& reader, std::size_t width) {
    const std::size_t count = reader.read_ushort();
    // For entity rows the width is a minimum, so passing this test does not mean that they all
    // fit; their own reads find out.
    if (count * width > reader.remaining()) throw NoDataLeft();
    return count;
}

// Converts the count but writes nothing; generate passes the result to the writer.
std::uint16_t write_row_count(std::size_t count, std::string_view field) {
    return wire_cast<std::uint16_t>(static_cast<std::int64_t>(count), field);
}

float read_half(ByteReader& reader) {
    return half_float_value(reader.read_ushort());
}

std::string row_list_text(std::size_t count, const std::vector<int>& ids) {
    // Long lists are shown by size, as the packet trace shows every long list.
    if (count > 5) return "list[" + std::to_string(count) + " items]";
    std::vector<std::string> parts;
    for (int id : ids) parts.push_back(std::to_string(id));
    return "[" + text::join(parts, ", ") + "]";
}

}  // namespace

// Narrows a float to the 16-bit half format, rounding to nearest with ties to even. Finite values
// too large for the format throw with the field name, while values too small become zero with
// their sign kept.
std::uint16_t half_float_bits(float value, std::string_view field) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    std::uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFFu) {
        // Infinity stays infinity; a NaN stays a (quiet) NaN.
        return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    }
    // Moves the exponent from the float bias of 127 to the half bias of 15: 1.0 has 127, which
    // becomes 15 and ends as 0x3C00. A result of 31 would be the infinity pattern, so 65536 is
    // refused here.
    const int half_exponent = static_cast<int>(exponent) - 127 + 15;
    auto out_of_range = [&]() {
        return ValueError(std::string(field) + " out of range: " + real_text(value));
    };
    if (half_exponent >= 31) throw out_of_range();
    // Below -10 the value is under 2^-25, less than half the smallest half-precision step of
    // 2^-24, so it rounds to zero. Zero itself takes this path with -112.
    if (half_exponent <= 0) {
        // Subnormal in half precision (or zero): the implicit bit joins the mantissa.
        if (half_exponent < -10) return sign;
        mantissa |= 0x800000u;
        // Scales the 24-bit mantissa to units of 2^-24. For 2^-15 the exponent is 0 and the shift
        // 14, so 0x800000 becomes 0x200, which is 512 units.
        const int shift = 14 - half_exponent;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1);
        // Rounding up from 0x3FF gives 0x400, which is the correct pattern for the smallest normal
        // value.
        if (rest > halfway || (rest == halfway && (half & 1u) != 0)) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // Keeps the top 10 of 23 mantissa bits: 1.5 gives 0x3C00 | 0x200 = 0x3E00. The 13 bits cut off
    // decide the rounding below.
    std::uint32_t half = (static_cast<std::uint32_t>(half_exponent) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    // A carry out of the mantissa raises the exponent, which is the right rounding.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
    // Rounding can carry a finite value into the infinity pattern, so the range is tested again:
    // 65519 rounds down to 65504, but 65520 is a tie that goes up and throws.
    if (half >= 0x7C00u) throw out_of_range();
    return static_cast<std::uint16_t>(sign | half);
}

float half_float_value(std::uint16_t bits) {
    const float sign = (bits & 0x8000u) != 0 ? -1.0f : 1.0f;
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x3FF;
    // Exponent 0 has no implicit leading bit, so the mantissa counts steps of 2^-24. Multiplying
    // by the sign keeps negative zero.
    if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
    if (exponent == 31) {
        return mantissa == 0 ? sign * std::numeric_limits<float>::infinity()
                             : std::numeric_limits<float>::quiet_NaN();
    }
    // Adds the implicit bit and takes off the bias of 15 plus the 10 mantissa bits: 0x3C00 gives
    // 1024 x 2^-10 = 1.
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

void WorldUpdatePlayerRow::read(ByteReader& reader) {
    // The fields add up to 56 bytes, and write must lay them out in this same order.
    WorldUpdatePlayerRow out;
    out.player_id = reader.read_byte();
    for (float& v : out.position) v = reader.read_float();
    for (float& v : out.orientation) v = reader.read_float();
    for (float& v : out.velocity) v = reader.read_float();
    out.ping = reader.read_ushort();
    out.pong = reader.read_int();
    out.health = reader.read_ushort();
    out.input_flags = reader.read_byte();
    out.action_flags = reader.read_byte();
    out.state_flags = reader.read_byte();
    out.tool = reader.read_byte();
    out.pickup_id = reader.read_byte();
    out.jetpack_fuel = read_half(reader);
    out.spawn_protection = read_half(reader);
    out.trailing = read_half(reader);
    *this = out;
}

void WorldUpdatePlayerRow::write(ByteWriter& writer) const {
    // Everything is checked before the first byte goes out.
    const auto id = wire_cast<std::uint8_t>(player_id, "WorldUpdate.player_id");
    const auto wire_ping = wire_cast<std::uint16_t>(ping, "WorldUpdate.ping");
    const auto wire_pong = wire_cast<std::int32_t>(pong, "WorldUpdate.pong");
    const auto wire_health = wire_cast<std::uint16_t>(health, "WorldUpdate.health");
    const auto input = wire_cast<std::uint8_t>(input_flags, "WorldUpdate.input_flags");
    const auto action = wire_cast<std::uint8_t>(action_flags, "WorldUpdate.action_flags");
    const auto state = wire_cast<std::uint8_t>(state_flags, "WorldUpdate.state_flags");
    const auto wire_tool = wire_cast<std::uint8_t>(tool, "WorldUpdate.tool");
    const auto pickup = wire_cast<std::uint8_t>(pickup_id, "WorldUpdate.pickup_id");
    const auto fuel = half_float_bits(jetpack_fuel, "WorldUpdate.jetpack_fuel");
    const auto protection = half_float_bits(spawn_protection, "WorldUpdate.spawn_protection");
    const auto last = half_float_bits(trailing, "WorldUpdate.trailing");

    // Laid out in place and written at once: a snapshot writes a row per player.
    std::array<std::uint8_t, WORLD_UPDATE_PLAYER_ROW_SIZE> row{};
    std::size_t at = 0;
    // Appends the low `width` bytes of the value, lowest first, and moves the position on. The
    // calls below therefore define the layout, and their widths must add up to the row size: too
    // many would run past the array, too few would leave zero bytes at the end.
    const auto put = [&](std::uint32_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            row[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(id, 1);
    for (float v : position) put(std::bit_cast<std::uint32_t>(v), 4);
    for (float v : orientation) put(std::bit_cast<std::uint32_t>(v), 4);
    for (float v : velocity) put(std::bit_cast<std::uint32_t>(v), 4);
    put(wire_ping, 2);
    // The cast to unsigned keeps the bit pattern, so -1 goes out as four 0xFF bytes.
    put(static_cast<std::uint32_t>(wire_pong), 4);
    put(wire_health, 2);
    put(input, 1);
    put(action, 1);
    put(state, 1);
    put(wire_tool, 1);
    put(pickup, 1);
    put(fuel, 2);
    put(protection, 2);
    put(last, 2);
    writer.write(row);
}

int WorldUpdateEntityRow::entity_id() const {
    // The id is the first two bytes of the raw row; a row too short to hold them reports 0.
    return data.size() < 2 ? 0 : read_i16_at(data, 0);
}

void WorldUpdateEntityRow::read(ByteReader& reader) {
    Bytes head = reader.read(WORLD_UPDATE_ENTITY_ROW_SIZE);
    // Dereferenced without a test, which relies on the fixed part reaching past the real-count
    // byte. The counts can only add to the fixed size, so the subtraction below can't wrap.
    const std::size_t size = *world_update_entity_row_size(head);
    Bytes rest = reader.read(size - head.size());
    head.insert(head.end(), rest.begin(), rest.end());
    data = std::move(head);
}

void WorldUpdateEntityRow::write(ByteWriter& writer) const {
    const auto size = world_update_entity_row_size(data);
    // The row goes out verbatim, and a reader finds the next row from these counts. A length that
    // disagrees with them would shift everything behind it.
    if (!size || *size != data.size()) {
        throw ValueError("WorldUpdate entity row length does not match its property counts: " +
                         std::to_string(data.size()));
    }
    writer.write(data);
}

void WorldUpdateTurretRow::read(ByteReader& reader) {
    WorldUpdateTurretRow out;
    out.entity_id = reader.read_short();
    out.yaw = read_half(reader);
    out.pitch = read_half(reader);
    *this = out;
}

void WorldUpdateTurretRow::write(ByteWriter& writer) const {
    // All three values are converted before the first write, so a refused angle adds no part of a
    // row to the shared writer.
    const auto id = wire_cast<std::int16_t>(entity_id, "WorldUpdate.turret.entity_id");
    const auto wire_yaw = half_float_bits(yaw, "WorldUpdate.turret.yaw");
    const auto wire_pitch = half_float_bits(pitch, "WorldUpdate.turret.pitch");
    writer.write_short(id);
    writer.write_ushort(wire_yaw);
    writer.write_ushort(wire_pitch);
}

void WorldUpdate::read(ByteReader& reader) {
    WorldUpdate out;
    out.loop_count = reader.read_int();
    // The sections have no offsets, so each one begins where the last row before it ended. The
    // count is checked before the resize, which keeps a short packet from causing a large
    // allocation.
    const std::size_t player_count = read_row_count(reader, WORLD_UPDATE_PLAYER_ROW_SIZE);
    out.players.resize(player_count);
    for (auto& row : out.players) row.read(reader);
    const std::size_t entity_count = read_row_count(reader, WORLD_UPDATE_ENTITY_ROW_SIZE);
    out.entities.resize(entity_count);
    for (auto& row : out.entities) row.read(reader);
    const std::size_t turret_count = read_row_count(reader, WORLD_UPDATE_TURRET_ROW_SIZE);
    out.rocket_turrets.resize(turret_count);
    for (auto& row : out.rocket_turrets) row.read(reader);
    *this = std::move(out);
}

Bytes WorldUpdate::generate() const {
    ByteWriter writer;
    std::size_t size = WORLD_UPDATE_HEADER_SIZE + players.size() * WORLD_UPDATE_PLAYER_ROW_SIZE +
                       WORLD_UPDATE_TRAILER_MIN_SIZE +
                       rocket_turrets.size() * WORLD_UPDATE_TURRET_ROW_SIZE;
    // Entity rows vary in length and are added one by one; the sum is used for reserving space and
    // does not affect the bytes.
    for (const auto& row : entities) size += row.data.size();
    writer.reserve(size);
    writer.write_byte(id);
    writer.write_int(wire_cast<std::int32_t>(loop_count, "WorldUpdate.loop_count"));
    writer.write_ushort(write_row_count(players.size(), "WorldUpdate.players"));
    for (const auto& row : players) row.write(writer);
    writer.write_ushort(write_row_count(entities.size(), "WorldUpdate.entities"));
    for (const auto& row : entities) row.write(writer);
    writer.write_ushort(write_row_count(rocket_turrets.size(), "WorldUpdate.rocket_turrets"));
    for (const auto& row : rocket_turrets) row.write(writer);
    return writer.take();
}

std::vector<PacketField> WorldUpdate::fields() const {
    std::vector<int> player_ids, entity_ids, turret_ids;
    for (const auto& row : players) player_ids.push_back(row.player_id);
    for (const auto& row : entities) entity_ids.push_back(row.entity_id());
    for (const auto& row : rocket_turrets) turret_ids.push_back(row.entity_id);
    return {{"loop_count", std::to_string(loop_count)},
            {"players", row_list_text(players.size(), player_ids)},
            {"entities", row_list_text(entities.size(), entity_ids)},
            {"rocket_turrets", row_list_text(rocket_turrets.size(), turret_ids)}};
}

std::optional<std::size_t> world_update_entity_row_size(std::span<const std::uint8_t> row) {
    // Too short to contain the real count, so the size can't be known yet. Otherwise an int
    // property adds 4 bytes and a real adds 2: two ints and one real make the row 10 bytes longer
    // than the fixed part.
    if (row.size() <= WORLD_UPDATE_ENTITY_REAL_COUNT_OFFSET) return std::nullopt;
    return WORLD_UPDATE_ENTITY_ROW_SIZE +
           4 * static_cast<std::size_t>(row[WORLD_UPDATE_ENTITY_INT_COUNT_OFFSET]) +
           2 * static_cast<std::size_t>(row[WORLD_UPDATE_ENTITY_REAL_COUNT_OFFSET]);
}

// Searches in row order and returns a pointer into rows, which holds as long as that vector is
// left unchanged, or null when the player has no row.
const WorldUpdateView::Row* WorldUpdateView::find(int player_id) const {
    for (const Row& row : rows) {
        if (row.player_id == player_id) return &row;
    }
    return nullptr;
}

// Splits a raw packet into prefix, player rows and tail. These are spans into data, so the buffer
// must outlive the view. Anything that doesn't fit the layout gives an empty result rather than an
// exception.
std::optional<WorldUpdateView> parse_world_update(std::span<const std::uint8_t> data) {
    if (data.size() < WORLD_UPDATE_HEADER_SIZE || data[0] != WorldUpdate::id) return std::nullopt;
    const std::size_t count = read_u16_at(data, WORLD_UPDATE_PREFIX_SIZE);
    const std::size_t rows_end = WORLD_UPDATE_HEADER_SIZE + count * WORLD_UPDATE_PLAYER_ROW_SIZE;
    // Room for the smallest trailer is required as well, so a packet that stops right after its
    // player rows is rejected.
    if (rows_end + WORLD_UPDATE_TRAILER_MIN_SIZE > data.size()) return std::nullopt;
    WorldUpdateView view;
    view.prefix = data.first(WORLD_UPDATE_PREFIX_SIZE);
    view.loop_count = read_i32_at(data, 1);
    view.rows.reserve(count);
    // The player id is one byte, so 256 flags cover every possible index. A repeated id rejects
    // the packet, since find would return just the first of the two rows.
    std::array<bool, 256> seen{};
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = data.subspan(WORLD_UPDATE_HEADER_SIZE + i * WORLD_UPDATE_PLAYER_ROW_SIZE,
                                      WORLD_UPDATE_PLAYER_ROW_SIZE);
        if (seen[row[0]]) return std::nullopt;
        seen[row[0]] = true;
        view.rows.push_back({row[0], row});
    }
    // The entity and turret sections stay together here as unparsed bytes.
    view.tail = data.subspan(rows_end);
    return view;
}

// Pairs each player id with the position of its row, counted from the start of the packet. A
// different or too short packet gives an empty list, but a player section that is cut off or
// repeats an id throws. Unlike parse_world_update, this asks for no bytes after the rows.
std::vector<std::pair<int, std::size_t>> world_update_player_row_offsets(
    std::span<const std::uint8_t> data) {
    std::vector<std::pair<int, std::size_t>> offsets;
    if (data.size() < WORLD_UPDATE_HEADER_SIZE || data[0] != WorldUpdate::id) return offsets;
    const std::size_t count = read_u16_at(data, WORLD_UPDATE_PREFIX_SIZE);
    if (WORLD_UPDATE_HEADER_SIZE + count * WORLD_UPDATE_PLAYER_ROW_SIZE > data.size()) {
        throw ValueError("truncated WorldUpdate player section");
    }
    std::array<bool, 256> seen{};
    offsets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = WORLD_UPDATE_HEADER_SIZE + i * WORLD_UPDATE_PLAYER_ROW_SIZE;
        const int player_id = data[offset];
        if (seen[static_cast<std::size_t>(player_id)]) {
            throw ValueError("duplicate player id in WorldUpdate");
        }
        seen[static_cast<std::size_t>(player_id)] = true;
        offsets.emplace_back(player_id, offset);
    }
    return offsets;
}

}  // namespace kelvarn::packets
