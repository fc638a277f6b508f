// Every peer datagram of the game port is read by the intercept before ENet: arbitrary bytes
// never read past their end, and what it reports of them holds to the bounds it promises.
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/host/peer_rates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t LIMIT = 2 << 20;
    const std::span<const std::uint8_t> bytes(data, size);
    const bool checksum = size > 0 && (data[0] & 1) != 0;
    const auto header = kelvarn::read_datagram_header(bytes, checksum);
    if (!header) return 0;
    if (header->size > size) __builtin_trap();
    // The first byte also picks the channel's last taken sequence, so copies are read too.
    const std::uint16_t taken[] = {static_cast<std::uint16_t>(size > 0 ? data[0] << 6 : 0)};
    const kelvarn::DatagramCommands read =
        kelvarn::read_commands(bytes.subspan(header->size), LIMIT, taken);
    const kelvarn::DatagramCommands unread =
        kelvarn::read_commands(bytes.subspan(header->size), LIMIT);
    // A copy is a send told apart, never one more or one less.
    if (read.sends + read.copies != unread.sends || unread.copies != 0) __builtin_trap();
    if (read.fragment_packets > read.fragments.size()) __builtin_trap();
    if (read.send_bytes > size) __builtin_trap();
    for (std::size_t i = 0; i < read.fragment_packets; ++i) {
        const auto& claim = read.fragments[i];
        if (claim.total > LIMIT || claim.count == 0 || claim.count > claim.total) __builtin_trap();
    }
    return 0;
}
