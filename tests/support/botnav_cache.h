#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kelvarn::test {

// Real navigation cache files for tests and benchmarks: the atlas of a VXL map's collision copy,
// bound to the map's bytes by their digest, exactly as an offline cache build writes it.
std::string botnav_cache_bytes(std::span<const std::uint8_t> vxl);
// Writes the map's cache beside it in `maps_folder` under the map's name; returns its path.
std::filesystem::path write_botnav_cache(const std::filesystem::path& maps_folder,
                                         std::string_view map_name,
                                         std::span<const std::uint8_t> vxl);

}  // namespace kelvarn::test
