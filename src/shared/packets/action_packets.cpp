/*
 * Converts player action packets between structs and wire bytes, and lists their values as text.
 * `generate` writes the id byte and then the body, while `read` starts after the id, so a caller
 * has to consume that byte before handing over the reader. Within each packet the two follow the
 * same field order and widths by hand, with no shared table behind them, so a layout change must
 * be made in both. The small helpers at the top do the range checks, the vectors and the colours.
 * `fields` checks no ranges and can show a value that `generate` would refuse.
 */
#include "shared/packets/action_packets.h"

#include <string>
#include <string_view>

#include "shared/text.h"

namespace kelvarn::packets {

namespace {

// The value is widened to 64 bits before the check, so a negative or oversized int arrives
// unchanged: 256 is refused for a byte field instead of wrapping to 0. `field` is the name handed
// to the check for its error.
std::uint8_t u8(std::int64_t value, std::string_view field) {
    return wire_cast<std::uint8_t>(value, field);
}

// Same as `u8` for two-byte fields, which hold 0..65535: a coordinate of -1 is refused instead of
// turning into 65535.
std::uint16_t u16(std::int64_t value, std::string_view field) {
    return wire_cast<std::uint16_t>(value, field);
}

Vec3f read_vec3(ByteReader& reader) {
    Vec3f out{};
    // Iterating by reference fills the elements in index order, which is therefore the wire order.
    // The three floats take 12 bytes; if they run out halfway the exception discards the partial
    // result.
    for (float& value : out) value = reader.read_float();
    return out;
}

void write_vec3(ByteWriter& writer, const Vec3f& value) {
    for (const float part : value) writer.write_float(part);
}

Rgb8 read_rgb(ByteReader& reader) {
    Rgb8 out{};
    // A channel is one unsigned byte stored in an int, so decoded colours are within 0..255
    // without a further check.
    for (int& channel : out) channel = reader.read_byte();
    return out;
}

void write_rgb(ByteWriter& writer, const Rgb8& value, std::string_view field) {
    // An int channel can hold more than a byte, hence the check on the way out. The three channels
    // share one field name, so an error does not tell which of them was out of range.
    for (const int channel : value) writer.write_byte(u8(channel, field));
}

// Gives for example "(1.5, 0, -2)" for the values 1.5, 0 and -2; whole numbers carry no decimal
// point because `real_text` uses the shortest form.
std::string vec3_text(const Vec3f& value) {
    return "(" + real_text(value[0]) + ", " + real_text(value[1]) + ", " + real_text(value[2]) +
           ")";
}

std::string rgb_text(const Rgb8& value) {
    return "(" + std::to_string(value[0]) + ", " + std::to_string(value[1]) + ", " +
           std::to_string(value[2]) + ")";
}

// The optional player byte of the bodies that carry nothing else.
int read_optional_player(ByteReader& reader) {
    // An empty body decodes as player 0, so the caller cannot tell a missing byte from an explicit
    // 0. Testing `remaining` first keeps an empty body from throwing NoDataLeft.
    return reader.remaining() > 0 ? reader.read_byte() : 0;
}

}  // namespace

// --- ShootPacket ------------------------------------------------------------------------------

void ShootPacket::read(ByteReader& reader) {
    // Decoding goes into a local that replaces the object in the last statement. A body that ends
    // early throws before that, and the object keeps its old values. The other `read` methods that
    // build an `out` rely on the same order.
    ShootPacket out;
    out.loop_count = reader.read_int();
    out.shooter_id = reader.read_byte();
    out.shot_on_world_update = reader.read_int();
    // The floats are taken bit for bit, so NaN and infinity can come through; code that uses the
    // origin or the aim has to allow for them.
    out.x = reader.read_float();
    out.y = reader.read_float();
    out.z = reader.read_float();
    out.ori_x = reader.read_float();
    out.ori_y = reader.read_float();
    out.ori_z = reader.read_float();
    out.damage = reader.read_byte();
    out.penetration = reader.read_byte();
    // One byte carries both switches: 3 sets both, 2 sets only `secondary`, 0 sets neither. Other
    // bits are ignored and are not kept, so a flags byte of 6 is written back as 2.
    const int flags = reader.read_byte();
    out.affect_shooter = (flags & SHOT_FLAG_AFFECT_SHOOTER) != 0;
    out.secondary = (flags & SHOT_FLAG_SECONDARY) != 0;
    out.seed = reader.read_byte();
    *this = out;
}

Bytes ShootPacket::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(u8(shooter_id, "ShootPacket.shooter_id"));
    writer.write_int(shot_on_world_update);
    // The list must stay in the order in which `read` takes the floats, origin first and then aim;
    // swapping two entries would still give a packet of the right length but with wrong values.
    for (const float value : {x, y, z, ori_x, ori_y, ori_z}) writer.write_float(value);
    writer.write_byte(u8(damage, "ShootPacket.damage"));
    writer.write_byte(u8(penetration, "ShootPacket.penetration"));
    // Rebuilds the flags byte from the two bools. The result is within 0..3, so a plain cast is
    // enough here and no range check is needed.
    writer.write_byte(static_cast<std::uint8_t>((affect_shooter ? SHOT_FLAG_AFFECT_SHOOTER : 0) |
                                                (secondary ? SHOT_FLAG_SECONDARY : 0)));
    // The seed is checked, not masked: a sender with a wider seed has to reduce it to 0..255
    // first, as 256 raises ValueError.
    writer.write_byte(u8(seed, "ShootPacket.seed"));
    return writer.take();
}

// The bools appear as "1" and "0", the same look as the flags that other packets hold in ints.
std::vector<PacketField> ShootPacket::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"shooter_id", std::to_string(shooter_id)},
            {"shot_on_world_update", std::to_string(shot_on_world_update)},
            {"x", real_text(x)},
            {"y", real_text(y)},
            {"z", real_text(z)},
            {"ori_x", real_text(ori_x)},
            {"ori_y", real_text(ori_y)},
            {"ori_z", real_text(ori_z)},
            {"damage", std::to_string(damage)},
            {"penetration", std::to_string(penetration)},
            {"affect_shooter", affect_shooter ? "1" : "0"},
            {"secondary", secondary ? "1" : "0"},
            {"seed", std::to_string(seed)}};
}

// --- PaintBlockPacket -------------------------------------------------------------------------

void PaintBlockPacket::read(ByteReader& reader) {
    PaintBlockPacket out;
    out.loop_count = reader.read_int();
    // Coordinates are read unsigned, so the upper half of the range stays positive: the bytes 00
    // 80 give 32768, not -32768. No map bounds are applied here, which leaves that test to the
    // code that uses the cell.
    out.x = reader.read_ushort();
    out.y = reader.read_ushort();
    out.z = reader.read_ushort();
    out.color = read_rgb(reader);
    *this = out;
}

Bytes PaintBlockPacket::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    // `x`, `y` and `z` are ints in the struct but two bytes on the wire, so each is checked before
    // it is narrowed. With the id the packet is 14 bytes long: 1 + 4 + 6 + 3.
    writer.write_ushort(u16(x, "PaintBlockPacket.x"));
    writer.write_ushort(u16(y, "PaintBlockPacket.y"));
    writer.write_ushort(u16(z, "PaintBlockPacket.z"));
    write_rgb(writer, color, "PaintBlockPacket.color");
    return writer.take();
}

std::vector<PacketField> PaintBlockPacket::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"x", std::to_string(x)},
            {"y", std::to_string(y)},
            {"z", std::to_string(z)},
            {"color", rgb_text(color)}};
}

// --- UseOrientedItem --------------------------------------------------------------------------

void UseOrientedItem::read(ByteReader& reader) {
    UseOrientedItem out;
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    out.tool = reader.read_byte();
    // `value` sits between the tool byte and the two vectors. It is an unchecked float, so
    // negative, infinite or NaN values decode as well.
    out.value = reader.read_float();
    out.position = read_vec3(reader);
    out.velocity = read_vec3(reader);
    *this = out;
}

Bytes UseOrientedItem::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(u8(player_id, "UseOrientedItem.player_id"));
    writer.write_byte(u8(tool, "UseOrientedItem.tool"));
    writer.write_float(value);
    // Position goes before velocity. Both are 12 bytes of floats, so nothing in the format would
    // reveal a swap. The whole packet is 35 bytes with its id.
    write_vec3(writer, position);
    write_vec3(writer, velocity);
    return writer.take();
}

std::vector<PacketField> UseOrientedItem::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"tool", std::to_string(tool)},
            {"value", real_text(value)},
            {"position", vec3_text(position)},
            {"velocity", vec3_text(velocity)}};
}

// --- BuildPrefabAction and ErasePrefabAction --------------------------------------------------

void BuildPrefabAction::read(ByteReader& reader) {
    // The name is the one part of variable length. It is moved into the object at the end, so the
    // string need not be copied a second time.
    BuildPrefabAction out;
    out.loop_count = reader.read_int();
    // The name runs up to its NUL byte, so the offsets of all later fields depend on its length. A
    // name without a terminator throws NoDataLeft.
    out.prefab_name = reader.read_string();
    out.player_id = reader.read_byte();
    out.prefab_yaw = reader.read_byte();
    out.prefab_pitch = reader.read_byte();
    out.prefab_roll = reader.read_byte();
    // The two indices are signed and are passed on as they came. Nothing here compares them with
    // each other or with the size of a prefab.
    out.from_block_index = reader.read_int();
    out.to_block_index = reader.read_int();
    out.position = read_vec3(reader);
    out.color = read_rgb(reader);
    // The byte is stored as received, so a receiver can see values other than 0 and 1.
    out.add_to_user_blocks = reader.read_byte();
    *this = std::move(out);
}

Bytes BuildPrefabAction::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    // A name that contains a NUL raises ValueError, because the reader would take that byte as the
    // end of the string. Nothing reaches the caller in that case, since the writer is local to
    // this call.
    writer.write_string(prefab_name);
    writer.write_byte(u8(player_id, "BuildPrefabAction.player_id"));
    writer.write_byte(u8(prefab_yaw, "BuildPrefabAction.prefab_yaw"));
    writer.write_byte(u8(prefab_pitch, "BuildPrefabAction.prefab_pitch"));
    writer.write_byte(u8(prefab_roll, "BuildPrefabAction.prefab_roll"));
    writer.write_int(from_block_index);
    writer.write_int(to_block_index);
    write_vec3(writer, position);
    write_rgb(writer, color, "BuildPrefabAction.color");
    writer.write_byte(u8(add_to_user_blocks, "BuildPrefabAction.add_to_user_blocks"));
    return writer.take();
}

std::vector<PacketField> BuildPrefabAction::fields() const {
    // The list repeats the wire order, so the output can be compared with a dump of the bytes from
    // left to right.
    return {{"loop_count", std::to_string(loop_count)},
            {"prefab_name", text::quoted(prefab_name)},
            {"player_id", std::to_string(player_id)},
            {"prefab_yaw", std::to_string(prefab_yaw)},
            {"prefab_pitch", std::to_string(prefab_pitch)},
            {"prefab_roll", std::to_string(prefab_roll)},
            {"from_block_index", std::to_string(from_block_index)},
            {"to_block_index", std::to_string(to_block_index)},
            {"position", vec3_text(position)},
            {"color", rgb_text(color)},
            {"add_to_user_blocks", std::to_string(add_to_user_blocks)}};
}

// The layout matches BuildPrefabAction up to and including the position, and then ends. The code
// is separate, so a change to the common part has to be made in both structs.
void ErasePrefabAction::read(ByteReader& reader) {
    ErasePrefabAction out;
    out.loop_count = reader.read_int();
    out.prefab_name = reader.read_string();
    out.player_id = reader.read_byte();
    out.prefab_yaw = reader.read_byte();
    out.prefab_pitch = reader.read_byte();
    out.prefab_roll = reader.read_byte();
    out.from_block_index = reader.read_int();
    out.to_block_index = reader.read_int();
    out.position = read_vec3(reader);
    *this = std::move(out);
}

Bytes ErasePrefabAction::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_string(prefab_name);
    writer.write_byte(u8(player_id, "ErasePrefabAction.player_id"));
    writer.write_byte(u8(prefab_yaw, "ErasePrefabAction.prefab_yaw"));
    writer.write_byte(u8(prefab_pitch, "ErasePrefabAction.prefab_pitch"));
    writer.write_byte(u8(prefab_roll, "ErasePrefabAction.prefab_roll"));
    writer.write_int(from_block_index);
    writer.write_int(to_block_index);
    // The position is the last field; no colour or user block byte follows. With a name of n bytes
    // the packet takes 30 + n bytes, counting the id and the terminator.
    write_vec3(writer, position);
    return writer.take();
}

std::vector<PacketField> ErasePrefabAction::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"prefab_name", text::quoted(prefab_name)},
            {"player_id", std::to_string(player_id)},
            {"prefab_yaw", std::to_string(prefab_yaw)},
            {"prefab_pitch", std::to_string(prefab_pitch)},
            {"prefab_roll", std::to_string(prefab_roll)},
            {"from_block_index", std::to_string(from_block_index)},
            {"to_block_index", std::to_string(to_block_index)},
            {"position", vec3_text(position)}};
}

// --- BlockBuild, BlockLiberate, BlockLine -----------------------------------------------------

void BlockBuild::read(ByteReader& reader) {
    BlockBuild out;
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    out.x = reader.read_ushort();
    out.y = reader.read_ushort();
    out.z = reader.read_ushort();
    // The type is an unchecked byte, 0..255; whether such a block exists is for the receiver to
    // decide.
    out.block_type = reader.read_byte();
    *this = out;
}

Bytes BlockBuild::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    // The id of the player is one byte on the wire, so an int sentinel such as -1 cannot be sent
    // and raises ValueError.
    writer.write_byte(u8(player_id, "BlockBuild.player_id"));
    writer.write_ushort(u16(x, "BlockBuild.x"));
    writer.write_ushort(u16(y, "BlockBuild.y"));
    writer.write_ushort(u16(z, "BlockBuild.z"));
    writer.write_byte(u8(block_type, "BlockBuild.block_type"));
    return writer.take();
}

std::vector<PacketField> BlockBuild::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"x", std::to_string(x)},
            {"y", std::to_string(y)},
            {"z", std::to_string(z)},
            {"block_type", std::to_string(block_type)}};
}

// Takes the fields of BlockBuild without the final type byte, an 11-byte body. Bytes beyond that
// would stay in the reader, as `read` does not test that it has reached the end.
void BlockLiberate::read(ByteReader& reader) {
    BlockLiberate out;
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    out.x = reader.read_ushort();
    out.y = reader.read_ushort();
    out.z = reader.read_ushort();
    *this = out;
}

Bytes BlockLiberate::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(u8(player_id, "BlockLiberate.player_id"));
    writer.write_ushort(u16(x, "BlockLiberate.x"));
    writer.write_ushort(u16(y, "BlockLiberate.y"));
    writer.write_ushort(u16(z, "BlockLiberate.z"));
    return writer.take();
}

std::vector<PacketField> BlockLiberate::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"x", std::to_string(x)},
            {"y", std::to_string(y)},
            {"z", std::to_string(z)}};
}

void BlockLine::read(ByteReader& reader) {
    BlockLine out;
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    // The first end cell comes complete before the second, not pairwise by axis. Equal cells are
    // accepted, and neither the length nor the direction of the line is limited here.
    out.x1 = reader.read_ushort();
    out.y1 = reader.read_ushort();
    out.z1 = reader.read_ushort();
    out.x2 = reader.read_ushort();
    out.y2 = reader.read_ushort();
    out.z2 = reader.read_ushort();
    *this = out;
}

Bytes BlockLine::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(u8(player_id, "BlockLine.player_id"));
    // The field names passed along differ for each coordinate, so an error can name the exact end
    // and axis. The packet is 18 bytes long with its id.
    writer.write_ushort(u16(x1, "BlockLine.x1"));
    writer.write_ushort(u16(y1, "BlockLine.y1"));
    writer.write_ushort(u16(z1, "BlockLine.z1"));
    writer.write_ushort(u16(x2, "BlockLine.x2"));
    writer.write_ushort(u16(y2, "BlockLine.y2"));
    writer.write_ushort(u16(z2, "BlockLine.z2"));
    return writer.take();
}

std::vector<PacketField> BlockLine::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"x1", std::to_string(x1)},
            {"y1", std::to_string(y1)},
            {"z1", std::to_string(z1)},
            {"x2", std::to_string(x2)},
            {"y2", std::to_string(y2)},
            {"z2", std::to_string(z2)}};
}

// --- GenericVoteMessage and InitiateKickMessage -----------------------------------------------

void GenericVoteMessage::read(ByteReader& reader) {
    GenericVoteMessage out;
    out.player_id = reader.read_byte();
    out.message_type = reader.read_byte();
    // The count is kept as size_t, so that doubling it below and comparing it with `remaining`
    // stay in unsigned arithmetic.
    const std::size_t count = reader.read_byte();
    // Too many candidates raise ValueError, whereas a short body raises NoDataLeft, so a caller
    // has to expect both. A count of 16 passes and 17 does not.
    if (count > GENERIC_VOTE_MAX_CANDIDATES) {
        throw ValueError("GenericVoteMessage.candidates count out of range: " +
                         std::to_string(count));
    }
    // Each candidate is at least its name's terminator and its vote byte.
    if (count * 2 > reader.remaining()) throw NoDataLeft();
    // Both checks have passed by now, so room is reserved for 16 entries at most. The size test is
    // only a lower bound: three candidates need 6 bytes, but longer names can still run out of
    // data inside the loop.
    out.candidates.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        GenericVoteCandidate candidate;
        candidate.name = reader.read_string();
        candidate.votes = reader.read_byte();
        out.candidates.push_back(std::move(candidate));
    }
    // The title and description start wherever the last candidate ended. With a count of 0 they
    // follow the count byte directly, and the smallest possible body is 7 bytes.
    out.title = reader.read_string();
    out.description = reader.read_string();
    out.allow_revote = reader.read_byte();
    out.can_vote = reader.read_byte();
    *this = std::move(out);
}

Bytes GenericVoteMessage::generate() const {
    // This test has to come before the count is narrowed to a byte. Without it a list of 256
    // candidates would be written with a count of 0, and the reader would take the first name for
    // the title.
    if (candidates.size() > GENERIC_VOTE_MAX_CANDIDATES) {
        throw ValueError("GenericVoteMessage.candidates count out of range: " +
                         std::to_string(candidates.size()));
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(u8(player_id, "GenericVoteMessage.player_id"));
    writer.write_byte(u8(message_type, "GenericVoteMessage.message_type"));
    writer.write_byte(static_cast<std::uint8_t>(candidates.size()));
    for (const auto& candidate : candidates) {
        // Name and votes alternate, as in the loop of `read`. A vote total above 255 raises
        // ValueError and is not capped, and the packet begun so far is dropped.
        writer.write_string(candidate.name);
        writer.write_byte(u8(candidate.votes, "GenericVoteMessage.candidates.votes"));
    }
    writer.write_string(title);
    writer.write_string(description);
    writer.write_byte(u8(allow_revote, "GenericVoteMessage.allow_revote"));
    writer.write_byte(u8(can_vote, "GenericVoteMessage.can_vote"));
    return writer.take();
}

std::vector<PacketField> GenericVoteMessage::fields() const {
    // The candidates become a single field, each shown as a pair of quoted name and votes, joined
    // inside square brackets, for example two pairs as "[(..., 3), (..., 1)]".
    std::vector<std::string> shown;
    shown.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        shown.push_back("(" + text::quoted(candidate.name) + ", " +
                        std::to_string(candidate.votes) + ")");
    }
    return {{"player_id", std::to_string(player_id)},
            {"message_type", std::to_string(message_type)},
            {"candidates", "[" + text::join(shown, ", ") + "]"},
            {"title", text::quoted(title)},
            {"description", text::quoted(description)},
            {"allow_revote", std::to_string(allow_revote)},
            {"can_vote", std::to_string(can_vote)}};
}

void InitiateKickMessage::read(ByteReader& reader) {
    InitiateKickMessage out;
    out.player_id = reader.read_byte();
    out.target_id = reader.read_byte();
    // The reason is passed on without interpretation; the case in which it cancels a ballot is
    // handled by the receiver, not by the codec.
    out.reason = reader.read_byte();
    *this = out;
}

Bytes InitiateKickMessage::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    // There is no loop count in this packet, so the player byte comes straight after the id.
    writer.write_byte(u8(player_id, "InitiateKickMessage.player_id"));
    writer.write_byte(u8(target_id, "InitiateKickMessage.target_id"));
    writer.write_byte(u8(reason, "InitiateKickMessage.reason"));
    return writer.take();
}

std::vector<PacketField> InitiateKickMessage::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"target_id", std::to_string(target_id)},
            {"reason", std::to_string(reason)}};
}

// --- PickPickup and DropPickup ----------------------------------------------------------------

void PickPickup::read(ByteReader& reader) {
    PickPickup out;
    out.player_id = reader.read_byte();
    out.pickup_id = reader.read_byte();
    // `burdensome` stays an int and keeps the byte it was given, so test it against 0 if other
    // values than 1 should count as set.
    out.burdensome = reader.read_byte();
    *this = out;
}

Bytes PickPickup::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(u8(player_id, "PickPickup.player_id"));
    writer.write_byte(u8(pickup_id, "PickPickup.pickup_id"));
    writer.write_byte(u8(burdensome, "PickPickup.burdensome"));
    return writer.take();
}

std::vector<PacketField> PickPickup::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"pickup_id", std::to_string(pickup_id)},
            {"burdensome", std::to_string(burdensome)}};
}

void DropPickup::read(ByteReader& reader) {
    DropPickup out;
    // Unlike PickPickup this layout begins with a loop count, so the player byte is at a different
    // offset in the two packets.
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    out.pickup_id = reader.read_byte();
    out.position = read_vec3(reader);
    out.velocity = read_vec3(reader);
    *this = out;
}

Bytes DropPickup::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(u8(player_id, "DropPickup.player_id"));
    writer.write_byte(u8(pickup_id, "DropPickup.pickup_id"));
    // The two vectors make up 24 of the 31 bytes. They are written without a range check, since a
    // float has no narrower wire form.
    write_vec3(writer, position);
    write_vec3(writer, velocity);
    return writer.take();
}

std::vector<PacketField> DropPickup::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"pickup_id", std::to_string(pickup_id)},
            {"position", vec3_text(position)},
            {"velocity", vec3_text(velocity)}};
}

// --- UseCommand and DetonateC4 ----------------------------------------------------------------

void UseCommand::read(ByteReader& reader) {
    // Assigning directly is fine for a single field: the helper either returns a value or throws
    // before the assignment. An empty body resets `player_id` to 0 and does not keep the earlier
    // value.
    player_id = read_optional_player(reader);
}

Bytes UseCommand::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    // The byte is written even for player 0, so the output is two bytes long although `read` would
    // also accept an empty body.
    writer.write_byte(u8(player_id, "UseCommand.player_id"));
    return writer.take();
}

std::vector<PacketField> UseCommand::fields() const {
    return {{"player_id", std::to_string(player_id)}};
}

void DetonateC4::read(ByteReader& reader) {
    // Same rule as UseCommand: without a byte the player becomes 0, so the sender's identity
    // cannot be inferred from this field alone.
    player_id = read_optional_player(reader);
}

Bytes DetonateC4::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(u8(player_id, "DetonateC4.player_id"));
    return writer.take();
}

std::vector<PacketField> DetonateC4::fields() const {
    return {{"player_id", std::to_string(player_id)}};
}

// --- BlockSuckerPacket ------------------------------------------------------------------------

void BlockSuckerPacket::read(ByteReader& reader) {
    BlockSuckerPacket out;
    out.loop_count = reader.read_int();
    out.shooter_id = reader.read_byte();
    // Neither `state` nor `shot` is compared with the known states here, so a switch over them
    // needs a default branch.
    out.state = reader.read_byte();
    out.shot = reader.read_byte();
    *this = out;
}

Bytes BlockSuckerPacket::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    // The sender's byte comes before the state and the shot, all three of equal width, so their
    // order is what tells them apart.
    writer.write_byte(u8(shooter_id, "BlockSuckerPacket.shooter_id"));
    writer.write_byte(u8(state, "BlockSuckerPacket.state"));
    writer.write_byte(u8(shot, "BlockSuckerPacket.shot"));
    return writer.take();
}

std::vector<PacketField> BlockSuckerPacket::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"shooter_id", std::to_string(shooter_id)},
            {"state", std::to_string(state)},
            {"shot", std::to_string(shot)}};
}

// --- ActivateDisguise -------------------------------------------------------------------------

void ActivateDisguise::read(ByteReader& reader) {
    ActivateDisguise out;
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    // Any byte is accepted for `active`, and `generate` likewise allows 0..255, so a relayed
    // packet keeps the exact value.
    out.active = reader.read_byte();
    *this = out;
}

Bytes ActivateDisguise::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(u8(player_id, "ActivateDisguise.player_id"));
    writer.write_byte(u8(active, "ActivateDisguise.active"));
    return writer.take();
}

std::vector<PacketField> ActivateDisguise::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"active", std::to_string(active)}};
}

}  // namespace kelvarn::packets
