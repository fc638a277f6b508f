/*
 * Writes LZF streams as plain literal runs and reads streams that may also hold back-references.
 * The encoder appends to the caller's vector, and the by-value form wraps it with a fresh one. The
 * decoder walks control bytes, checking input and limit before each growth of its output, which
 * doubles as the dictionary for back-references.
 */
#include "server/session/lzf.h"

#include <algorithm>
#include <cstring>

#include "shared/errors.h"

namespace kelvarn {

namespace {

constexpr std::size_t LITERAL_RUN = 32;

}  // namespace

void lzf_compress_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    // One resize and a copy per run: framing runs for every packet the server sends.
    const std::size_t start = out.size();
    // Rounds the run count up: 33 bytes make 2 runs, so 35 bytes are added.
    out.resize(start + data.size() + (data.size() + LITERAL_RUN - 1) / LITERAL_RUN);
    std::uint8_t* to = out.data() + start;
    for (std::size_t at = 0; at < data.size(); at += LITERAL_RUN) {
        const std::size_t run = std::min(LITERAL_RUN, data.size() - at);
        *to++ = static_cast<std::uint8_t>(run - 1);
        std::memcpy(to, data.data() + at, run);
        to += run;
    }
}

std::vector<std::uint8_t> lzf_compress(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    lzf_compress_into(data, out);
    return out;
}

std::vector<std::uint8_t> lzf_decompress(std::span<const std::uint8_t> data,
                                         std::int64_t max_output_size) {
    if (max_output_size < 0) throw ValueError("max_output_size must be non-negative");
    const auto limit = static_cast<std::uint64_t>(max_output_size);
    std::vector<std::uint8_t> out;
    std::size_t in = 0;
    while (in < data.size()) {
        const std::uint8_t control = data[in++];
        if (control < 32) {
            const std::size_t run = static_cast<std::size_t>(control) + 1;
            // Subtracting cannot wrap, since `in` never passes the size here.
            if (data.size() - in < run) throw ValueError("truncated LZF literal run");
            if (out.size() + run > limit) throw LzfLimitExceeded();
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(in),
                       data.begin() + static_cast<std::ptrdiff_t>(in + run));
            in += run;
            continue;
        }
        std::size_t length = control >> 5;
        if (length == 7) {
            // A length field of 7 means one more length byte, stored ahead of the low distance
            // byte.
            if (in >= data.size()) throw ValueError("truncated LZF extended length");
            length += data[in++];
        }
        if (in >= data.size()) throw ValueError("truncated LZF back-reference");
        // Control 0x20 followed by 0 gives distance 1 and, after the addition below, length 3.
        // Distances reach 8192, lengths 264.
        const std::size_t distance = (static_cast<std::size_t>(control & 31) << 8) + data[in++] + 1;
        length += 2;
        if (distance > out.size()) throw ValueError("invalid LZF back-reference distance");
        if (out.size() + length > limit) throw LzfLimitExceeded();
        const std::size_t start = out.size();
        out.resize(start + length);
        std::uint8_t* const target = out.data() + start;
        // The copy means byte-by-byte semantics: a distance shorter than the length repeats the
        // last `distance` bytes. Whole periods that are already written are copied at once.
        std::size_t done = 0;
        std::size_t period = distance;
        while (done < length) {
            const std::size_t chunk = std::min(period, length - done);
            std::memcpy(target + done, target + done - period, chunk);
            done += chunk;
            // The source stays at `target - distance` while the chunk grows. Distance 3 and length
            // 10 copy 3, 6, then 1 bytes. No chunk exceeds its period, so memcpy's ranges never
            // overlap.
            period = (done / distance + 1) * distance;
        }
    }
    return out;
}

}  // namespace kelvarn
