#pragma once

// The two LZF stages of the game port. Outbound bodies go out as literal runs only: the ENet
// range coder does the compressing, and literal runs cost one byte per 32 body bytes. Inbound
// bodies framed with 49 are LZF streams from the client, decoded under a hard output limit.

#include <cstdint>
#include <span>
#include <vector>

#include "shared/errors.h"

namespace kelvarn {

// Largest decoded inbound body.
inline constexpr std::int64_t LZF_MAX_OUTPUT_SIZE = 1000000;

// `data` cut into literal runs of at most 32 bytes, each behind its length byte (length - 1);
// an empty input gives an empty stream.
std::vector<std::uint8_t> lzf_compress(std::span<const std::uint8_t> data);
// The same stream, appended to `out`.
void lzf_compress_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// The output of a stream would pass the limit it was decoded under.
class LzfLimitExceeded : public ValueError {
  public:
    LzfLimitExceeded() : ValueError("LZF output exceeds configured limit") {}
};

// Decodes one LZF stream of at most `max_output_size` bytes. Raises ValueError with the reason
// for a truncated stream, a back-reference before the start of the output or a negative limit,
// and LzfLimitExceeded for an output over the limit, which it refuses before writing it, so a
// small limit bounds the work as well as the memory. Never reads or writes outside its buffers.
std::vector<std::uint8_t> lzf_decompress(std::span<const std::uint8_t> data,
                                         std::int64_t max_output_size = LZF_MAX_OUTPUT_SIZE);

}  // namespace kelvarn
