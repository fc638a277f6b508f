// The bot worker's collision-copy decoder on arbitrary bytes: a message or a map, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "server/bots/navigation/compact_voxel_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const kelvarn::bots::nav::CompactVoxelMap map(std::span<const std::uint8_t>(data, size));
        (void)map.surface_z(255, 255);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
