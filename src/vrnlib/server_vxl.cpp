/*
 * Loads a map for the server and strips from it the exposed voxels painted in marker colours,
 * keeping their positions and families. Loading from a file ends in from_bytes, which decodes the
 * map first and then scans the same raw bytes for marker colours. That order matters, because the
 * scan reports rows as the file numbers them and needs the decoded map's shift and solidity to
 * judge them.
 */
#include "vrnlib/server_vxl.h"

#include <fstream>
#include <unordered_set>

namespace kelvarn::vrnlib {

int marker_family(std::uint32_t rgb) {
    // The mask drops the low four bits of each channel, so 0x0AFF03 still counts as green but
    // 0x10FF00 does not.
    switch (rgb & 0xF0F0F0u) {
        case 0x00F000u:
            return 0;
        case 0x0000F0u:
            return 1;
        default:
            return -1;
    }
}

ServerVXL ServerVXL::from_file(const std::filesystem::path& path, const LogSink& log) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw VxlError("cannot read VXL file: " + path.string());
    if (size > MAX_VXL_FILE_BYTES) throw VxlError("VXL file too large: " + path.string());
    std::ifstream in(path, std::ios::binary);
    Bytes data(static_cast<std::size_t>(size));
    // An empty file skips the read and is refused by the decoder, which finds no columns in it.
    if (!in || (size > 0 && !in.read(reinterpret_cast<char*>(data.data()),
                                     static_cast<std::streamsize>(size)))) {
        throw VxlError("cannot read VXL file: " + path.string());
    }
    return from_bytes(data, log, path.string());
}

ServerVXL ServerVXL::from_bytes(std::span<const std::uint8_t> bytes, const LogSink& log,
                                std::string_view source_name) {
    ServerVXL map(VXL::from_bytes(bytes));
    map.remove_markers(bytes, log);
    if (map.source_z_shift() != 0 && log) {
        log("Loaded VXL with retail z normalization +" + std::to_string(map.source_z_shift()) +
            ": " + std::string(source_name));
    }
    return map;
}

void ServerVXL::remove_markers(std::span<const std::uint8_t> bytes, const LogSink& log) {
    const int shift = source_z_shift();
    std::unordered_set<std::uint32_t> recorded;
    // Judge every candidate against the map as loaded before removing any.
    for (const MarkerVoxel& voxel : find_marker_voxels(bytes)) {
        // With a shift of 16, file row 100 is map row 116.
        const int z = voxel.z + shift;
        if (!get_solid(voxel.x, voxel.y, z)) continue;
        // A marker needs two open cells above it, and rows above the map's top count as open. Of
        // two stacked marker voxels only the upper can qualify.
        if (get_solid(voxel.x, voxel.y, z - 1) || get_solid(voxel.x, voxel.y, z - 2)) continue;
        const Cell cell{voxel.x, voxel.y, z};
        // A cell named by two overlapping spans is recorded once.
        const auto key =
            (std::uint32_t(z) * MAP_Y + std::uint32_t(cell.y)) * MAP_X + std::uint32_t(cell.x);
        if (!recorded.insert(key).second) continue;
        marker_positions_.push_back(cell);
        marker_families_.push_back({cell.x, cell.y, cell.z, marker_family(voxel.color)});
    }
    for (const Cell& cell : marker_positions_) remove_point_nochecks(cell.x, cell.y, cell.z);
    if (!marker_positions_.empty() && log) {
        log("Removed " + std::to_string(marker_positions_.size()) +
            " retail marker voxels from server collision map");
    }
}

}  // namespace kelvarn::vrnlib
