#pragma once

// KV6 voxel model reader (prefab models). File layout, all numbers little-endian:
//   "Kvxl"                      4-byte magic
//   xsiz, ysiz, zsiz            3 x u32, each 1..MAX_KV6_DIMENSION
//   xpivot, ypivot, zpivot      3 x f32, finite
//   numvoxs                     u32, at most MAX_KV6_VOXELS
//   numvoxs voxel records       8 bytes each: blue, green, red, a fourth byte (unused), z (u16),
//                               visible-face bits (u8), normal index (u8)
//   xlen                        xsiz x u32: voxels per x slice
//   ylen                        xsiz * ysiz x u16: voxels per (x, y) column, y fastest
//   optional trailing data      (a palette) ignored
// Voxels are stored x slice by x slice, then column by column (y), then in ascending z. A point
// is the voxel's cell minus the pivot rounded down to whole cells, so the voxel at the pivot is
// offset (0, 0, 0).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace kelvarn::vrnlib {

inline constexpr std::uint32_t MAX_KV6_DIMENSION = 1024;
inline constexpr std::uint32_t MAX_KV6_VOXELS = 1u << 22;
inline constexpr std::size_t MAX_KV6_FILE_BYTES = std::size_t{64} << 20;

// Raised for KV6 data that cannot be read; the message names the problem.
class Kv6Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One model voxel: integer offset from the model origin and 8-bit colour channels.
struct Kv6Point {
    int x = 0;
    int y = 0;
    int z = 0;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Kv6Point&, const Kv6Point&) = default;
};

// An immutable loaded model; safe to share between threads once built.
class KV6 {
  public:
    // Decodes a whole file; throws Kv6Error for malformed, truncated or oversized data.
    static KV6 from_bytes(std::span<const std::uint8_t> bytes);
    // Reads and decodes a file; throws Kv6Error when it cannot be read or decoded.
    static KV6 from_file(const std::filesystem::path& path);

    // The model's voxels in file order (the block count is their number).
    const std::vector<Kv6Point>& get_points() const { return points_; }
    int xsiz() const { return xsiz_; }
    int ysiz() const { return ysiz_; }
    int zsiz() const { return zsiz_; }

  private:
    KV6() = default;
    std::vector<Kv6Point> points_;
    int xsiz_ = 0;
    int ysiz_ = 0;
    int zsiz_ = 0;
};

}  // namespace kelvarn::vrnlib
