#pragma once

// Hand decoders for the packets the stock client sends in layouts of its own: ClientData with
// its optional yaw tail, PositionData as floats or fixed point, the placement family with raw
// voxel coordinates, SetClassLoadout with an optional last list, and VoiceData as raw bytes.
// Each gives a small record that handlers read by field name; the records are the packet
// structs themselves, so the class path and the hand path can never disagree.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "shared/packets/client_packets.h"

namespace kelvarn {

using RuntimeClientData = packets::ClientData;
using RuntimePositionData = packets::PositionData;
using RuntimePlaceFlareBlock = packets::PlaceFlareBlock;
using RuntimePlaceEntity = packets::Placement;
using RuntimeSetClassLoadout = packets::SetClassLoadout;
using RuntimeVoiceData = packets::VoiceData;

using RuntimePacket = std::variant<RuntimeClientData, RuntimePositionData, RuntimePlaceFlareBlock,
                                   RuntimePlaceEntity, RuntimeSetClassLoadout, RuntimeVoiceData>;

// The record for ids 103, 4, 13, 116, 104, 1, 87 to 92 and 97; nothing for any other id. A
// malformed payload (the bytes after the id byte) raises ValueError with the reason.
std::optional<RuntimePacket> decode_runtime_packet(int packet_id,
                                                   std::span<const std::uint8_t> payload);

/// ClientData: at least 15 bytes; the yaw from what follows them.
RuntimeClientData decode_client_data_payload(std::span<const std::uint8_t> payload);
/// PositionData: floats from 12 bytes on, 1/64 codes from 6 to 11.
RuntimePositionData decode_position_data_payload(std::span<const std::uint8_t> payload);
/// PlaceFlareBlock: exactly 10 bytes.
RuntimePlaceFlareBlock decode_place_flare_block_payload(std::span<const std::uint8_t> payload);
/// One placement packet of the family, sized exactly as its layout.
RuntimePlaceEntity decode_place_entity_payload(int packet_id,
                                               std::span<const std::uint8_t> payload);
/// SetClassLoadout, with or without its UGC list.
RuntimeSetClassLoadout decode_set_class_loadout_payload(std::span<const std::uint8_t> payload);
/// VoiceData: the voice bytes unchanged.
RuntimeVoiceData decode_voice_data_payload(std::span<const std::uint8_t> payload);

}  // namespace kelvarn
