// The VXL reader and the raw scanners over arbitrary bytes: refused cleanly or loaded, never a
// crash or an out-of-bounds read; a loaded map's columns also serialise.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vrnlib/server_vxl.h"
#include "vrnlib/vxl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvarn::vrnlib;
    std::span<const std::uint8_t> bytes(data, size);
    (void)raw_vxl_size(bytes);
    (void)find_marker_voxels(bytes);
    try {
        ServerVXL map = ServerVXL::from_bytes(bytes);
        const Column columns[] = {{255, 255}, {256, 256}, {0, 0}, {511, 511}};
        Bytes records = map.serialize_columns(columns);
        if (records.size() < 4 * 12) __builtin_trap();
        (void)map.get_z(255, 255);
    } catch (const VxlError&) {
    }
    return 0;
}
