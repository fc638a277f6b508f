// The navigation cache reader on arbitrary bytes, two ways. The input as a whole file (its digest
// taken from its own header) exercises the framing checks. Random bytes almost never frame a
// whole file, though, so the input is also laid over a valid cache's decoded body and framed
// anew (header, digest, zlib stream): every mutation then reaches the body decoder and the
// atlas's invariant checks.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/bots/navigation/navigation_cache.h"

namespace {

namespace nav = kelvarn::bots::nav;

void read_cache(std::string_view bytes, const nav::SourceDigest& digest) {
    try {
        const auto atlas = nav::from_cache_bytes(bytes, digest);
        (void)atlas.stats();
    } catch (const std::invalid_argument&) {
    }
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// A valid cache of a small empty atlas, whose decoded body the input is laid over.
std::string baseline_file(int width, int height, const nav::SourceDigest& digest) {
    return nav::to_cache_bytes(nav::NavigationAtlas(width, height), digest);
}

std::string inflate_body(const std::string& file) {
    std::string body(get_u32(file, 32), '\0');
    uLongf size = uLongf(body.size());
    const auto* payload = reinterpret_cast<const Bytef*>(file.data() + nav::CACHE_HEADER_BYTES);
    if (uncompress(reinterpret_cast<Bytef*>(body.data()), &size, payload,
                   uLong(file.size() - nav::CACHE_HEADER_BYTES)) != Z_OK)
        std::abort();
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nav::SourceDigest digest{};
    if (size >= 32) std::copy_n(data + 16, 16, digest.begin());
    read_cache(std::string_view(reinterpret_cast<const char*>(data), size), digest);

    if (size < 2) return 0;
    // Small atlases keep each run fast; the dimensions come from the first two bytes.
    const int width = 1 + data[0] % 8;
    const int height = 1 + data[1] % 8;
    const nav::SourceDigest own{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string file = baseline_file(width, height, own);
    std::string body = inflate_body(file);
    for (std::size_t i = 2; i < size && i - 2 < body.size(); ++i) body[i - 2] ^= char(data[i]);
    std::string packed(compressBound(uLong(body.size())), '\0');
    uLongf packed_size = uLongf(packed.size());
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(body.data()), uLong(body.size()), 1) != Z_OK)
        std::abort();
    packed.resize(packed_size);
    file.resize(nav::CACHE_HEADER_BYTES);
    put_u32(file, 36, std::uint32_t(packed.size()));
    read_cache(file + packed, own);
    return 0;
}
