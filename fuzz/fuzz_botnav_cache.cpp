// The navigation cache reader on arbitrary bytes. The digest is taken from the input's own
// header so the checks after the identity check are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "server/bots/navigation/navigation_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvarn::bots::nav::SourceDigest digest{};
    if (size >= 32) std::copy_n(data + 16, 16, digest.begin());
    try {
        const auto atlas = kelvarn::bots::nav::from_cache_bytes(
            std::string_view(reinterpret_cast<const char*>(data), size), digest);
        (void)atlas.stats();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
