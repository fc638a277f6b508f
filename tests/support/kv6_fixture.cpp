/*
 * Builds KV6 models in memory and saves them to disk for tests. A voxel list, written by hand or
 * made by kv6_box, goes to write_kv6, which has kv6_bytes serialise it. The layout is a header
 * with size, pivot and voxel count, then one 8-byte record per voxel, then the column counts from
 * which a reader recovers x and y.
 */
#include "support/kv6_fixture.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <stdexcept>
#include <tuple>

namespace kelvarn::test {

namespace {

// Low byte first, whatever the host's byte order; bits above 16 are dropped, so 0x12345 goes out
// as 45 23.
void u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::vector<std::uint8_t> kv6_bytes(const std::vector<Kv6Voxel>& voxels) {
    int min_x = 0, min_y = 0, min_z = 0, max_x = 0, max_y = 0, max_z = 0;
    // Seeding from the first voxel keeps zero out of the bounds: x from 5 to 7 gives a width of 3,
    // not 8. An empty list becomes a 1x1x1 model with no voxels.
    if (!voxels.empty()) {
        min_x = max_x = voxels.front().x;
        min_y = max_y = voxels.front().y;
        min_z = max_z = voxels.front().z;
    }
    for (const Kv6Voxel& v : voxels) {
        min_x = std::min(min_x, v.x);
        min_y = std::min(min_y, v.y);
        min_z = std::min(min_z, v.z);
        max_x = std::max(max_x, v.x);
        max_y = std::max(max_y, v.y);
        max_z = std::max(max_z, v.z);
    }
    const int xs = max_x - min_x + 1, ys = max_y - min_y + 1, zs = max_z - min_z + 1;
    std::vector<Kv6Voxel> sorted = voxels;
    // Records hold no x or y, so their order must match the column counts written last. Sorting
    // also puts duplicates side by side for the check below.
    std::sort(sorted.begin(), sorted.end(), [](const Kv6Voxel& a, const Kv6Voxel& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const Kv6Voxel& a = sorted[i - 1];
        const Kv6Voxel& b = sorted[i];
        if (a.x == b.x && a.y == b.y && a.z == b.z)
            throw std::invalid_argument("two KV6 fixture voxels in one cell");
    }

    // The pivot sits at the origin, so each point reads back as the offset it was given.
    std::vector<std::uint8_t> out{'K', 'v', 'x', 'l'};
    for (int d : {xs, ys, zs}) u32(out, static_cast<std::uint32_t>(d));
    // With x from -2 to 3 the pivot is 2.0, and column 0 reads back as 0 - 2 = -2.
    for (int m : {min_x, min_y, min_z}) u32(out, std::bit_cast<std::uint32_t>(float(-m)));
    u32(out, static_cast<std::uint32_t>(sorted.size()));
    for (const Kv6Voxel& v : sorted) {
        out.insert(out.end(), {v.b, v.g, v.r, 128});
        u16(out, static_cast<std::uint32_t>(v.z - min_z));
        out.insert(out.end(), {63, 0});  // visible faces, normal index
    }
    std::vector<std::uint32_t> xlen(static_cast<std::size_t>(xs), 0);
    std::vector<std::uint32_t> ylen(static_cast<std::size_t>(xs) * static_cast<std::size_t>(ys), 0);
    for (const Kv6Voxel& v : sorted) {
        const auto x = static_cast<std::size_t>(v.x - min_x);
        const auto y = static_cast<std::size_t>(v.y - min_y);
        ++xlen[x];
        // y runs fastest: with ys = 4, column (2, 1) is slot 9.
        ++ylen[x * static_cast<std::size_t>(ys) + y];
    }
    for (std::uint32_t n : xlen) u32(out, n);
    for (std::uint32_t n : ylen) u16(out, n);
    return out;
}

std::filesystem::path write_kv6(const std::filesystem::path& file,
                                const std::vector<Kv6Voxel>& voxels) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    // Serialised before the file is opened, so a duplicate voxel throws without truncating an
    // existing file.
    const std::vector<std::uint8_t> bytes = kv6_bytes(voxels);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write KV6 fixture " + file.string());
    return file;
}

std::vector<Kv6Voxel> kv6_box(int sx, int sy, int sz, std::uint8_t r, std::uint8_t g,
                              std::uint8_t b) {
    std::vector<Kv6Voxel> voxels;
    for (int x = 0; x < sx; ++x)
        for (int y = 0; y < sy; ++y)
            for (int z = 0; z < sz; ++z) voxels.push_back({x, y, z, r, g, b});
    return voxels;
}

}  // namespace kelvarn::test
