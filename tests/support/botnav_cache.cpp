/*
 * Turns the raw bytes of a VXL map into a navigation cache, either as a string in memory or as a
 * file in a maps folder.
 */
#include "botnav_cache.h"

#include "server/bots/navigation/navigation_cache.h"

namespace kelvarn::test {

std::string botnav_cache_bytes(std::span<const std::uint8_t> vxl) {
    const bots::nav::CompactVoxelMap map(vxl);
    const auto digest = bots::nav::source_digest(vxl);
    // The digest comes from the raw bytes, not from the voxel map, so both must be made from the
    // same span.
    return bots::nav::to_cache_bytes(bots::nav::NavigationAtlas::from_vxl(map), digest);
}

std::filesystem::path write_botnav_cache(const std::filesystem::path& maps_folder,
                                         std::string_view map_name,
                                         std::span<const std::uint8_t> vxl) {
    const bots::nav::CompactVoxelMap map(vxl);
    return bots::nav::write_cache(bots::nav::NavigationAtlas::from_vxl(map),
                                  bots::nav::cache_path(maps_folder, map_name),
                                  bots::nav::source_digest(vxl));
}

}  // namespace kelvarn::test
