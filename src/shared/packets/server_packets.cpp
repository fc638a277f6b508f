/*
 * Converts four server-to-client messages between structs and bytes, and lists their fields as
 * text. Each encoder emits the id and then the body, while each decoder starts just after the id,
 * so whoever dispatches on that byte must consume it first. Field order is the only thing tying
 * the two directions together, so a change to one needs the same change in the other.
 */
#include "shared/packets/server_packets.h"

#include "shared/text.h"

namespace kelvarn::packets {

// No fixed numbering exists for this packet; the id is ours and docs/protocol.md records it.
const std::uint8_t PlayerLeft::id = 9;

void ChatMessage::read(ByteReader& reader) {
    // Filled aside and moved in at the end, so a string that fails to decode cannot leave a new
    // player_id beside an old value.
    ChatMessage out;
    out.player_id = reader.read_byte();
    out.chat_type = reader.read_byte();
    out.value = reader.read_string();
    *this = std::move(out);
}

Bytes ChatMessage::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "ChatMessage.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(chat_type, "ChatMessage.chat_type"));
    writer.write_string(value);
    return writer.take();
}

std::vector<PacketField> ChatMessage::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"chat_type", std::to_string(chat_type)},
            {"value", text::quoted(value)}};
}

void LocalisedMessage::read(ByteReader& reader) {
    LocalisedMessage out;
    out.chat_type = reader.read_byte();
    out.localise_parameters = reader.read_byte();
    out.string_id = reader.read_string();
    const std::size_t count = reader.read_byte();
    // Checked before the reserve and the loop: the count byte could claim up to 255 strings, but
    // 17 or more is rejected without reading one.
    if (count > LOCALISED_MESSAGE_MAX_PARAMETERS) {
        throw ValueError("LocalisedMessage.parameters count out of range: " +
                         std::to_string(count));
    }
    out.parameters.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.parameters.push_back(reader.read_string());
    out.override_previous_message = reader.read_byte();
    *this = std::move(out);
}

Bytes LocalisedMessage::generate() const {
    // Refused before any byte is written. This bound also makes the later cast of the size to one
    // byte lossless; without it, 256 parameters would be written as a count of 0.
    if (parameters.size() > LOCALISED_MESSAGE_MAX_PARAMETERS) {
        throw ValueError("LocalisedMessage.parameters count out of range: " +
                         std::to_string(parameters.size()));
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(chat_type, "LocalisedMessage.chat_type"));
    writer.write_byte(
        wire_cast<std::uint8_t>(localise_parameters, "LocalisedMessage.localise_parameters"));
    writer.write_string(string_id);
    writer.write_byte(static_cast<std::uint8_t>(parameters.size()));
    // Strings follow the count directly and the override byte comes after the last one, so a wrong
    // count would make the reader take that byte from the wrong place.
    for (const auto& parameter : parameters) writer.write_string(parameter);
    writer.write_byte(wire_cast<std::uint8_t>(override_previous_message,
                                              "LocalisedMessage.override_previous_message"));
    return writer.take();
}

std::vector<PacketField> LocalisedMessage::fields() const {
    // Each parameter is quoted before joining, so a comma inside one can be told from the
    // separator between two.
    std::vector<std::string> quoted;
    quoted.reserve(parameters.size());
    for (const auto& parameter : parameters) quoted.push_back(text::quoted(parameter));
    return {{"chat_type", std::to_string(chat_type)},
            {"localise_parameters", std::to_string(localise_parameters)},
            {"string_id", text::quoted(string_id)},
            {"parameters", "[" + text::join(quoted, ", ") + "]"},
            {"override_previous_message", std::to_string(override_previous_message)}};
}

void SetScore::read(ByteReader& reader) {
    SetScore out;
    out.type = reader.read_byte();
    out.reason = reader.read_byte();
    out.specifier = reader.read_byte();
    out.value = reader.read_int();
    *this = out;
}

Bytes SetScore::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(type, "SetScore.type"));
    writer.write_byte(wire_cast<std::uint8_t>(reason, "SetScore.reason"));
    writer.write_byte(wire_cast<std::uint8_t>(specifier, "SetScore.specifier"));
    // Already a 32-bit field, so it needs no narrowing check, unlike the int fields above that go
    // into single bytes.
    writer.write_int(value);
    return writer.take();
}

std::vector<PacketField> SetScore::fields() const {
    return {{"type", std::to_string(type)},
            {"reason", std::to_string(reason)},
            {"specifier", std::to_string(specifier)},
            {"value", std::to_string(value)}};
}

void PlayerLeft::read(ByteReader& reader) {
    // With a single field, no temporary is needed: if the read throws, the assignment never
    // happens and the old player_id stays.
    player_id = reader.read_byte();
}

Bytes PlayerLeft::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "PlayerLeft.player_id"));
    return writer.take();
}

std::vector<PacketField> PlayerLeft::fields() const {
    return {{"player_id", std::to_string(player_id)}};
}

}  // namespace kelvarn::packets
