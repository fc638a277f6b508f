// The worker record codec and the queue framing on arbitrary bytes: a decoded record must
// encode back to the very bytes it came from.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/bots/runtime/record_codec.h"
#include "server/bots/runtime/worker_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const kelvarn::bots::WorkerRecord record = kelvarn::bots::decode_record(bytes);
        if (kelvarn::bots::encode_record(record) != bytes) std::abort();
    } catch (const kelvarn::bots::RecordCodecError&) {
    }
    // The same bytes as a stream of length-prefixed frames from a peer.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    kelvarn::bots::RecordReceiver receiver{kelvarn::UniqueFd{fds[0]}, 64};
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    try {
        while (receiver.try_take()) {
        }
    } catch (const kelvarn::bots::RecordCodecError&) {
    }
    return 0;
}
