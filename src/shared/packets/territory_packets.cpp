/*
 * Maps one territory's state to four single bytes and a float, and back. The read assigns the
 * object after the last field has decoded, and fields lists the same values as text in wire order.
 */
#include "shared/packets/territory_packets.h"

#include <string>

namespace kelvarn::packets {

void TerritoryBaseState::read(ByteReader& reader) {
    TerritoryBaseState out;
    out.base_index = reader.read_byte();
    out.action = reader.read_byte();
    out.controlled_by = reader.read_byte();
    out.attacked_by = reader.read_byte();
    out.capture_amount = reader.read_float();
    *this = out;
}

Bytes TerritoryBaseState::generate() const {
    // A wire_cast may throw after some bytes are written, but the writer is local, so no partial
    // packet reaches the caller.
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(base_index, "TerritoryBaseState.base_index"));
    writer.write_byte(wire_cast<std::uint8_t>(action, "TerritoryBaseState.action"));
    writer.write_byte(wire_cast<std::uint8_t>(controlled_by, "TerritoryBaseState.controlled_by"));
    writer.write_byte(wire_cast<std::uint8_t>(attacked_by, "TerritoryBaseState.attacked_by"));
    // Sent as a float without rounding, so fractions of the capture survive the trip.
    writer.write_float(capture_amount);
    return writer.take();
}

std::vector<PacketField> TerritoryBaseState::fields() const {
    return {{"base_index", std::to_string(base_index)},
            {"action", std::to_string(action)},
            {"controlled_by", std::to_string(controlled_by)},
            {"attacked_by", std::to_string(attacked_by)},
            {"capture_amount", real_text(capture_amount)}};
}

}  // namespace kelvarn::packets
