/*
 * Encodes and decodes the join request, whose trailing name may be left out on input. `read` and
 * `generate` must keep the same field order, and `fields` gives the values as text.
 */
#include "shared/packets/admission_packets.h"

#include <string>

#include "shared/text.h"

namespace kelvarn::packets {

void NewPlayerConnection::read(ByteReader& reader) {
    NewPlayerConnection out;
    out.team = reader.read_signed_byte();
    out.class_id = reader.read_byte();
    out.local_language = reader.read_byte();
    // A three-byte body is complete and leaves the name empty: FF 02 00 gives team -1, class 2,
    // language 0. If bytes remain, they must hold a NUL.
    if (reader.remaining() > 0) out.name = reader.read_string();
    *this = out;
}

Bytes NewPlayerConnection::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_signed_byte(wire_cast<std::int8_t>(team, "NewPlayerConnection.team"));
    writer.write_byte(wire_cast<std::uint8_t>(class_id, "NewPlayerConnection.class_id"));
    writer.write_byte(
        wire_cast<std::uint8_t>(local_language, "NewPlayerConnection.local_language"));
    writer.write_string(name);
    return writer.take();
}

std::vector<PacketField> NewPlayerConnection::fields() const {
    return {{"team", std::to_string(team)},
            {"class_id", std::to_string(class_id)},
            {"local_language", std::to_string(local_language)},
            {"name", text::quoted(name)}};
}

}  // namespace kelvarn::packets
