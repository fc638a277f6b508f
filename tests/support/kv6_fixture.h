#pragma once

// Writes small KV6 prefab models for tests, independently of the model reader: the voxels are
// given as offsets from the model's origin, in any order, and come back from the reader as
// exactly those points (in the format's x, then y, then ascending z order).

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kelvarn::test {

struct Kv6Voxel {
    int x = 0, y = 0, z = 0;  // offset from the model origin
    std::uint8_t r = 0, g = 0, b = 0;
};

// The bytes of a valid model of `voxels`; std::invalid_argument for two voxels in one cell.
std::vector<std::uint8_t> kv6_bytes(const std::vector<Kv6Voxel>& voxels);

// Writes the model to `file` (creating its folder) and returns the path.
std::filesystem::path write_kv6(const std::filesystem::path& file,
                                const std::vector<Kv6Voxel>& voxels);

// A solid box of sx x sy x sz voxels of one colour, offsets from (0, 0, 0) upward in each axis.
std::vector<Kv6Voxel> kv6_box(int sx, int sy, int sz, std::uint8_t r = 200, std::uint8_t g = 100,
                              std::uint8_t b = 50);

}  // namespace kelvarn::test
