// Every packet decoder over arbitrary bytes: refused cleanly or decoded, never a crash; a decoded
// packet generates again and reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"

namespace {

using namespace kelvarn::packets;

template <class Packet>
void check(std::span<const std::uint8_t> body) {
    Packet packet;
    try {
        ByteReader reader(body);
        packet.read(reader);
    } catch (const NoDataLeft&) {
        return;
    } catch (const kelvarn::ValueError&) {
        return;
    }
    Bytes again;
    try {
        again = packet.generate();
    } catch (const kelvarn::ValueError&) {
        // Decoded values always fit their wire types; a string holding a NUL cannot be decoded.
        __builtin_trap();
    }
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

}  // namespace

// The first byte picks the decoder; the rest is the body after the id byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto body = std::span<const std::uint8_t>(data + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            check<ChatMessage>(body);
            break;
        case 1:
            check<LocalisedMessage>(body);
            break;
        case 2:
            check<SetScore>(body);
            break;
        case 3:
            check<PlayerLeft>(body);
            break;
        case 4:
            check<CreateEntity>(body);
            break;
        case 5:
            check<DestroyEntity>(body);
            break;
        default:
            check<ChangeEntity>(body);
            break;
    }
    return 0;
}
