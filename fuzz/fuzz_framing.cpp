// Inbound unframing, the bounded LZF decoder and the session mask over arbitrary datagrams:
// refused with a ValueError or decoded within the limit, never a crash; literal-run framing
// decodes back to its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/session/connection.h"
#include "server/session/lzf.h"
#include "shared/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvarn;
    const std::span<const std::uint8_t> input(data, size);
    try {
        const auto body = unframe_inbound(input);
        if (body) {
            if (size >= 2 && data[0] == PACKET_PREFIX_LZF &&
                body->size() > static_cast<std::size_t>(LZF_MAX_OUTPUT_SIZE))
                __builtin_trap();
            // The first bytes double as a key; masking twice restores the body.
            const auto key = input.first(std::min<std::size_t>(size, 7));
            if (apply_session_key(apply_session_key(*body, key), key) != *body) __builtin_trap();
        }
    } catch (const ValueError&) {
    }
    // A small limit reaches the limit checks of every run kind.
    const std::int64_t limit = size == 0 ? 0 : data[0];
    try {
        if (lzf_decompress(input, limit).size() > static_cast<std::size_t>(limit)) __builtin_trap();
    } catch (const ValueError&) {
    }
    if (lzf_decompress(lzf_compress(input)) !=
        std::vector<std::uint8_t>(input.begin(), input.end()))
        __builtin_trap();
    return 0;
}
