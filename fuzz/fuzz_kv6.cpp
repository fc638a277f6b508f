// The KV6 reader over arbitrary bytes: refused cleanly or loaded, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vrnlib/kv6.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvarn::vrnlib;
    try {
        KV6 model = KV6::from_bytes(std::span<const std::uint8_t>(data, size));
        std::size_t n = model.get_points().size();
        if (n > MAX_KV6_VOXELS) __builtin_trap();
    } catch (const Kv6Error&) {
    }
    return 0;
}
