#pragma once

// The check every packet fuzz target makes: a body is refused cleanly or decoded, never a
// crash; a decoded packet generates again and reads back to the same fields.

#include <cstdint>
#include <span>

#include "shared/errors.h"
#include "shared/packets/byte_codec.h"

namespace kelvarn::fuzz {

// Decodes `body` (after the id byte) as a Packet and checks the round trip; the decoded packet
// goes to `inspect` first.
template <class Packet, class Inspect>
void check_round_trip(std::span<const std::uint8_t> body, Inspect inspect) {
    using namespace kelvarn::packets;
    Packet packet;
    try {
        ByteReader reader(body);
        packet.read(reader);
    } catch (const NoDataLeft&) {
        return;
    } catch (const kelvarn::ValueError&) {
        return;
    }
    inspect(packet);
    Bytes again;
    try {
        again = packet.generate();
    } catch (const kelvarn::ValueError&) {
        // Decoded values always fit their wire forms; a string holding a NUL cannot be decoded.
        __builtin_trap();
    }
    if (again.empty() || again[0] != Packet::id) __builtin_trap();
    ByteReader reader(std::span<const std::uint8_t>(again).subspan(1));
    Packet back;
    back.read(reader);
    const auto a = packet.fields();
    const auto b = back.fields();
    if (reader.remaining() != 0 || a.size() != b.size()) __builtin_trap();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].value != b[i].value) __builtin_trap();
    }
}

template <class Packet>
void check_round_trip(std::span<const std::uint8_t> body) {
    check_round_trip<Packet>(body, [](const Packet&) {});
}

}  // namespace kelvarn::fuzz
