/*
 * Encodes and decodes the packets that create, change and destroy entities. CreateEntity wraps one
 * Entity record, whose read and write work on a caller's reader or writer, while the packet adds
 * the id byte. DestroyEntity and ChangeEntity hold ids as plain ints and fold them to the signed
 * 16-bit wire form when generating. Several parts of the layout depend on an earlier byte: the
 * colour flag, the list counts and the ChangeEntity action. Any change to a read therefore needs
 * the same change in its writing counterpart.
 */
#include "shared/packets/entity_packets.h"

#include <string>

#include "shared/text.h"

namespace kelvarn::packets {

namespace {

// Entity ids are 0..65535 on the server; the client reads the 16 bits signed, so ids above
// 32767 travel in that form (40000 as -25536). Ids already in the signed form pass unchanged.
std::int16_t wire_entity_id(int entity_id, std::string_view field) {
    // Accepts the union of the signed and unsigned 16-bit ranges. The two forms overlap on the
    // wire, so -1 and 65535 produce the same bytes.
    if (entity_id < -32768 || entity_id > 65535) {
        throw ValueError(std::string(field) + " out of range: " + std::to_string(entity_id));
    }
    // The mask keeps the low 16 bits and the signed cast reinterprets them: 40000 is 0x9C40, which
    // becomes -25536, while -25536 masks to 0x9C40 and comes back unchanged.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(entity_id & 0xFFFF));
}

// A count byte followed by that many elements of `width` bytes; the count is checked against
// what remains before anything is allocated.
std::size_t read_count(ByteReader& reader, std::size_t width) {
    const std::size_t count = reader.read_byte();
    // With a width of 4, a count of 10 needs 40 bytes after the count byte; if 39 remain, this
    // throws before the caller reserves or reads anything.
    if (count * width > reader.remaining()) throw NoDataLeft();
    return count;
}

// Refuses a list longer than one count byte can express. Without the check, 256 elements would be
// announced as 0 and the reader would take their bytes for the next fields.
std::uint8_t write_count(std::size_t count, std::string_view field) {
    if (count > 255) {
        throw ValueError(std::string(field) + " count out of range: " + std::to_string(count));
    }
    return static_cast<std::uint8_t>(count);
}

// Formats each element with the given callable and joins the results in brackets, so the ints 1
// and 2 give [1, 2]. It serves both the float and the int property lists.
template <class Range, class Format>
std::string list_text(const Range& items, Format format) {
    std::vector<std::string> parts;
    for (const auto& item : items) parts.push_back(format(item));
    return "[" + text::join(parts, ", ") + "]";
}

}  // namespace

// Decodes into a local that replaces the object only at the end, so a throw at any point,
// including a bad colour flag or list count, leaves the old record whole. The reader itself is not
// rewound.
void Entity::read(ByteReader& reader) {
    Entity out;
    out.entity_id = reader.read_short();
    out.pos_x = reader.read_float();
    out.pos_y = reader.read_float();
    out.pos_z = reader.read_float();
    out.vel_x = reader.read_float();
    out.vel_y = reader.read_float();
    out.vel_z = reader.read_float();
    out.yaw = reader.read_float();
    out.radius = reader.read_float();
    out.fuse = reader.read_float();
    // The three colour bytes are present only when this flag is 1; with 0 the type byte follows
    // directly and color stays empty.
    const int has_color = reader.read_byte();
    if (has_color == 1) {
        std::array<std::uint8_t, 3> rgb{};
        for (auto& channel : rgb) channel = reader.read_byte();
        out.color = rgb;
    } else if (has_color != 0) {
        // The flag decides the layout of everything after it, so it is not guessed at.
        throw ValueError("Entity.color flag must be 0 or 1: " + std::to_string(has_color));
    }
    out.type = reader.read_byte();
    out.player_id = reader.read_byte();
    out.state = reader.read_byte();
    // Signed, so the byte 0xFF arrives as -1.
    out.face = reader.read_signed_byte();
    out.ugc_mode = reader.read_byte();
    // The int count sits after the float elements, so it can only be read once the whole float
    // list has been consumed.
    const std::size_t floats = read_count(reader, 4);
    out.float_properties.reserve(floats);
    for (std::size_t i = 0; i < floats; ++i) out.float_properties.push_back(reader.read_float());
    const std::size_t ints = read_count(reader, 4);
    out.int_properties.reserve(ints);
    for (std::size_t i = 0; i < ints; ++i) out.int_properties.push_back(reader.read_int());
    *this = std::move(out);
}

// Appends the record without a packet id, in the exact order Entity::read takes it. Without a
// colour and with both lists empty it is 46 bytes; a colour adds 3 and each property adds 4.
void Entity::write(ByteWriter& writer) const {
    // Everything is checked before the first byte goes out, so a refused record leaves the
    // writer as it was.
    const auto wire_type = wire_cast<std::uint8_t>(type, "Entity.type");
    const auto wire_player = wire_cast<std::uint8_t>(player_id, "Entity.player_id");
    const auto wire_state = wire_cast<std::uint8_t>(state, "Entity.state");
    const auto wire_face = wire_cast<std::int8_t>(face, "Entity.face");
    const auto wire_ugc_mode = wire_cast<std::uint8_t>(ugc_mode, "Entity.ugc_mode");
    const auto float_count = write_count(float_properties.size(), "Entity.float_properties");
    const auto int_count = write_count(int_properties.size(), "Entity.int_properties");

    // No folding is needed here, because Entity already stores the id as a signed 16-bit value.
    writer.write_short(entity_id);
    for (float value : {pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, radius, fuse}) {
        writer.write_float(value);
    }
    // Writes exactly 0 or 1, the only flag values that read accepts.
    writer.write_byte(color ? 1 : 0);
    if (color) {
        for (auto channel : *color) writer.write_byte(channel);
    }
    writer.write_byte(wire_type);
    writer.write_byte(wire_player);
    writer.write_byte(wire_state);
    writer.write_signed_byte(wire_face);
    writer.write_byte(wire_ugc_mode);
    writer.write_byte(float_count);
    for (float value : float_properties) writer.write_float(value);
    writer.write_byte(int_count);
    for (auto value : int_properties) writer.write_int(value);
}

void CreateEntity::read(ByteReader& reader) {
    // Needs no temporary of its own, since Entity::read assigns the record only after all of it
    // has decoded.
    entity.read(reader);
}

Bytes CreateEntity::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    // If the record is refused, the exception also discards this local writer with the id byte in
    // it, so no partial packet gets out.
    entity.write(writer);
    return writer.take();
}

std::vector<PacketField> CreateEntity::fields() const {
    const Entity& e = entity;
    // A missing colour is shown as none, which keeps it distinct from a black one, shown as (0, 0,
    // 0).
    std::string color_text = "none";
    if (e.color) {
        color_text = "(" + std::to_string((*e.color)[0]) + ", " + std::to_string((*e.color)[1]) +
                     ", " + std::to_string((*e.color)[2]) + ")";
    }
    return {
        {"entity_id", std::to_string(e.entity_id)},
        {"pos_x", real_text(e.pos_x)},
        {"pos_y", real_text(e.pos_y)},
        {"pos_z", real_text(e.pos_z)},
        {"vel_x", real_text(e.vel_x)},
        {"vel_y", real_text(e.vel_y)},
        {"vel_z", real_text(e.vel_z)},
        {"yaw", real_text(e.yaw)},
        {"radius", real_text(e.radius)},
        {"fuse", real_text(e.fuse)},
        {"color", color_text},
        {"type", std::to_string(e.type)},
        {"player_id", std::to_string(e.player_id)},
        {"state", std::to_string(e.state)},
        {"face", std::to_string(e.face)},
        {"ugc_mode", std::to_string(e.ugc_mode)},
        {"float_properties", list_text(e.float_properties, real_text)},
        {"int_properties",
         list_text(e.int_properties, [](std::int32_t v) { return std::to_string(v); })},
    };
}

void DestroyEntity::read(ByteReader& reader) {
    // A single read needs no temporary: if it throws, the assignment never happens. An id sent as
    // 40000 is stored as -25536, which generate accepts again.
    entity_id = reader.read_short();
}

Bytes DestroyEntity::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_short(wire_entity_id(entity_id, "DestroyEntity.entity_id"));
    return writer.take();
}

std::vector<PacketField> DestroyEntity::fields() const {
    return {{"entity_id", std::to_string(entity_id)}};
}

void ChangeEntity::read(ByteReader& reader) {
    // Fields the action does not carry keep their defaults, never a value from an earlier read.
    ChangeEntity out;
    out.entity_id = reader.read_short();
    out.action = reader.read_byte();
    // The action selects which fields follow. An unknown action is kept and its body is left
    // unread, because its length is not known here.
    switch (out.action) {
        case CHANGE_ENTITY_SET_POSITION:
            out.pos_x = reader.read_float();
            out.pos_y = reader.read_float();
            out.pos_z = reader.read_float();
            break;
        case CHANGE_ENTITY_SET_PLAYER:
            out.player_id = reader.read_byte();
            break;
        case CHANGE_ENTITY_SET_TARGET:
            out.target_id = reader.read_short();
            break;
        case CHANGE_ENTITY_SET_AMMO:
            out.ammo = reader.read_float();
            break;
        default:
            break;
    }
    *this = out;
}

// Writes only the fields that belong to the action, so values set for another action are neither
// sent nor range-checked. The switch must stay in step with the one in read.
Bytes ChangeEntity::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_short(wire_entity_id(entity_id, "ChangeEntity.entity_id"));
    writer.write_byte(wire_cast<std::uint8_t>(action, "ChangeEntity.action"));
    switch (action) {
        case CHANGE_ENTITY_SET_POSITION:
            writer.write_float(pos_x);
            writer.write_float(pos_y);
            writer.write_float(pos_z);
            break;
        case CHANGE_ENTITY_SET_PLAYER:
            writer.write_byte(wire_cast<std::uint8_t>(player_id, "ChangeEntity.player_id"));
            break;
        case CHANGE_ENTITY_SET_TARGET:
            // Unlike entity_id, the target is not folded: -1 passes as it is, but 40000 raises
            // ValueError.
            writer.write_short(wire_cast<std::int16_t>(target_id, "ChangeEntity.target_id"));
            break;
        case CHANGE_ENTITY_SET_AMMO:
            writer.write_float(ammo);
            break;
        // An unknown action goes out as just the packet id, entity id and action, 4 bytes in all.
        default:
            break;
    }
    return writer.take();
}

// Lists the same fields that generate would send for this action, so defaults of unused fields do
// not show up as if they had been received.
std::vector<PacketField> ChangeEntity::fields() const {
    std::vector<PacketField> out = {{"entity_id", std::to_string(entity_id)},
                                    {"action", std::to_string(action)}};
    switch (action) {
        case CHANGE_ENTITY_SET_POSITION:
            out.push_back({"pos_x", real_text(pos_x)});
            out.push_back({"pos_y", real_text(pos_y)});
            out.push_back({"pos_z", real_text(pos_z)});
            break;
        case CHANGE_ENTITY_SET_PLAYER:
            out.push_back({"player_id", std::to_string(player_id)});
            break;
        case CHANGE_ENTITY_SET_TARGET:
            out.push_back({"target_id", std::to_string(target_id)});
            break;
        case CHANGE_ENTITY_SET_AMMO:
            out.push_back({"ammo", real_text(ammo)});
            break;
        default:
            break;
    }
    return out;
}

}  // namespace kelvarn::packets
