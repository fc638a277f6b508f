/*
 * Encodes, decodes and lists the fields of one fixed-layout packet. Reading and writing are mirror
 * images: nothing on the wire names a field, so both functions must visit the fields in the same
 * order and with the same widths. The id byte is written when encoding but not consumed when
 * decoding, so the caller must already have taken it off the reader.
 */
#include "shared/packets/progress_packets.h"

#include <string>

namespace kelvarn::packets {

void TeamProgress::read(ByteReader& reader) {
    // Decoding goes into a local, so an exception partway leaves the current object as it was.
    TeamProgress out;
    out.team_id = reader.read_byte();
    out.visible = reader.read_byte();
    out.show_particle = reader.read_byte();
    out.show_previous = reader.read_byte();
    out.show_as_percent = reader.read_byte();
    out.numerator = reader.read_int();
    out.denominator = reader.read_int();
    out.percent = reader.read_float();
    out.icon_id = reader.read_byte();
    *this = out;
}

Bytes TeamProgress::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(team_id, "TeamProgress.team_id"));
    writer.write_byte(wire_cast<std::uint8_t>(visible, "TeamProgress.visible"));
    writer.write_byte(wire_cast<std::uint8_t>(show_particle, "TeamProgress.show_particle"));
    writer.write_byte(wire_cast<std::uint8_t>(show_previous, "TeamProgress.show_previous"));
    writer.write_byte(wire_cast<std::uint8_t>(show_as_percent, "TeamProgress.show_as_percent"));
    writer.write_int(wire_cast<std::int32_t>(numerator, "TeamProgress.numerator"));
    writer.write_int(wire_cast<std::int32_t>(denominator, "TeamProgress.denominator"));
    // The float goes out as it stands; the integer fields pass through a range-checked cast that
    // names the offending field.
    writer.write_float(percent);
    writer.write_byte(wire_cast<std::uint8_t>(icon_id, "TeamProgress.icon_id"));
    return writer.take();
}

std::vector<PacketField> TeamProgress::fields() const {
    return {{"team_id", std::to_string(team_id)},
            {"visible", std::to_string(visible)},
            {"show_particle", std::to_string(show_particle)},
            {"show_previous", std::to_string(show_previous)},
            {"show_as_percent", std::to_string(show_as_percent)},
            {"numerator", std::to_string(numerator)},
            {"denominator", std::to_string(denominator)},
            {"percent", real_text(percent)},
            {"icon_id", std::to_string(icon_id)}};
}

}  // namespace kelvarn::packets
