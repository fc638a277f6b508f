/*
 * Turns the payload of a client packet into a typed record chosen by packet id. Most decoders
 * share one template that lets the record read itself from a fresh reader, while placements go
 * through a layout lookup because one record type serves several ids. No state is kept between
 * calls, and errors raised while reading pass to the caller.
 */
#include "server/session/runtime_decoders.h"

namespace kelvarn {

namespace {

// Record needs a default constructor and a read(ByteReader&) member.
template <class Record>
Record decode(std::span<const std::uint8_t> payload) {
    packets::ByteReader reader(payload);
    Record record;
    record.read(reader);
    return record;
}

}  // namespace

std::optional<RuntimePacket> decode_runtime_packet(int packet_id,
                                                   std::span<const std::uint8_t> payload) {
    switch (packet_id) {
        case packets::VoiceData::id:
            return decode_voice_data_payload(payload);
        case packets::ClientData::id:
            return decode_client_data_payload(payload);
        case packets::SetClassLoadout::id:
            return decode_set_class_loadout_payload(payload);
        case packets::PositionData::id:
            return decode_position_data_payload(payload);
        case packets::PlaceFlareBlock::id:
            return decode_place_flare_block_payload(payload);
        default:
            // Placement ids have no case of their own: whether a layout exists decides. An empty
            // result means an id not handled here, not a bad payload.
            if (packets::placement_layout(packet_id) != nullptr)
                return decode_place_entity_payload(packet_id, payload);
            return std::nullopt;
    }
}

RuntimeClientData decode_client_data_payload(std::span<const std::uint8_t> payload) {
    return decode<RuntimeClientData>(payload);
}

RuntimePositionData decode_position_data_payload(std::span<const std::uint8_t> payload) {
    return decode<RuntimePositionData>(payload);
}

RuntimePlaceFlareBlock decode_place_flare_block_payload(std::span<const std::uint8_t> payload) {
    return decode<RuntimePlaceFlareBlock>(payload);
}

// The id is passed along because the payload no longer contains it and the layout depends on it.
RuntimePlaceEntity decode_place_entity_payload(int packet_id,
                                               std::span<const std::uint8_t> payload) {
    packets::ByteReader reader(payload);
    return packets::read_placement(packet_id, reader);
}

RuntimeSetClassLoadout decode_set_class_loadout_payload(std::span<const std::uint8_t> payload) {
    return decode<RuntimeSetClassLoadout>(payload);
}

RuntimeVoiceData decode_voice_data_payload(std::span<const std::uint8_t> payload) {
    return decode<RuntimeVoiceData>(payload);
}

}  // namespace kelvarn
