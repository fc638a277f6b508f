// The client's password answers over arbitrary bytes: refused cleanly or decoded, never a crash;
// a decoded answer is valid UTF-8 and generates again to a body that reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "shared/packets/password_packets.h"
#include "shared/utf8.h"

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
    }
    if (!kelvarn::utf8::is_valid(packet.password)) __builtin_trap();
    Bytes again;
    try {
        again = packet.generate();
    } catch (const kelvarn::ValueError&) {
        // A decoded answer stops at its NUL, so it never holds one.
        __builtin_trap();
    }
    ByteReader reader(std::span<const std::uint8_t>(again).subspan(1));
    Packet back;
    back.read(reader);
    if (reader.remaining() != 0 || back.password != packet.password) __builtin_trap();
}

}  // namespace

// The first byte picks the decoder; the rest is the body after the id byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto body = std::span<const std::uint8_t>(data + 1, size - 1);
    if (data[0] % 2 == 0)
        check<Password>(body);
    else
        check<PasswordProvided>(body);
    return 0;
}
