// Every server packet decoder over arbitrary bytes (see packet_round_trip.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "packet_round_trip.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"

namespace {

using namespace kelvarn::packets;
using kelvarn::fuzz::check_round_trip;

}  // namespace

// The first byte picks the decoder; the rest is the body after the id byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto body = std::span<const std::uint8_t>(data + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            check_round_trip<ChatMessage>(body);
            break;
        case 1:
            check_round_trip<LocalisedMessage>(body);
            break;
        case 2:
            check_round_trip<SetScore>(body);
            break;
        case 3:
            check_round_trip<PlayerLeft>(body);
            break;
        case 4:
            check_round_trip<CreateEntity>(body);
            break;
        case 5:
            check_round_trip<DestroyEntity>(body);
            break;
        default:
            check_round_trip<ChangeEntity>(body);
            break;
    }
    return 0;
}
