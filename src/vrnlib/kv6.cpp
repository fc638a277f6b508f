/*
 * Decodes a KV6 voxel model, from bytes or a file, into a list of coloured points relative to the
 * pivot. Fields are consumed strictly in file order through one cursor, and each block's length is
 * checked before it is read. Voxel records come first and carry no x or y, so they are held aside
 * until the slice and column tables behind them assign them to cells. An inconsistency throws, so
 * a caller never receives a partial model.
 */
#include "vrnlib/kv6.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "shared/bounded_file.h"

namespace kelvarn::vrnlib {

namespace {

// Bounds-checked little-endian reader over the file's bytes.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The read methods below do no check of their own, so a need() covering their bytes must come
    // first. Comparing with the bytes left, rather than adding count to pos_, keeps a large count
    // from wrapping.
    void need(std::size_t count, const char* what) const {
        if (bytes_.size() - pos_ < count) throw Kv6Error(std::string("truncated KV6 ") + what);
    }
    std::uint8_t u8() { return bytes_[pos_++]; }
    std::uint16_t u16() {
        std::uint16_t v = std::uint16_t(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        // Each byte is widened before its shift: it would otherwise promote to int, whose range a
        // top byte of 128 or more would leave.
        std::uint32_t v = std::uint32_t(bytes_[pos_]) | (std::uint32_t(bytes_[pos_ + 1]) << 8) |
                          (std::uint32_t(bytes_[pos_ + 2]) << 16) |
                          (std::uint32_t(bytes_[pos_ + 3]) << 24);
        pos_ += 4;
        return v;
    }
    float f32() { return std::bit_cast<float>(u32()); }
    std::size_t remaining() const { return bytes_.size() - pos_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

KV6 KV6::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_KV6_FILE_BYTES) throw Kv6Error("KV6 data too large");
    Reader in(bytes);
    // Magic 4, sizes 12, pivot 12 and voxel count 4 make the 32 bytes.
    in.need(32, "header");
    if (in.u8() != 'K' || in.u8() != 'v' || in.u8() != 'x' || in.u8() != 'l') {
        throw Kv6Error("not a KV6 model (bad magic)");
    }
    const std::uint32_t xs = in.u32();
    const std::uint32_t ys = in.u32();
    const std::uint32_t zs = in.u32();
    for (std::uint32_t d : {xs, ys, zs}) {
        if (d == 0 || d > MAX_KV6_DIMENSION) throw Kv6Error("invalid KV6 dimensions");
    }
    const float px = in.f32();
    const float py = in.f32();
    const float pz = in.f32();
    for (float p : {px, py, pz}) {
        // The magnitude limit also keeps the floor-to-int conversions below in range.
        if (!std::isfinite(p) || std::fabs(p) > 1e6f) throw Kv6Error("invalid KV6 pivot");
    }
    const std::uint32_t count = in.u32();
    if (count > MAX_KV6_VOXELS) throw Kv6Error("too many KV6 voxels");
    // Sizes are bounded above, so these products cannot overflow.
    const std::size_t columns = std::size_t(xs) * ys;
    // Checked before the vector is sized, so a short file claiming millions of voxels is refused
    // without that allocation.
    in.need(std::size_t(count) * 8, "voxel records");
    struct Raw {
        std::uint8_t b, g, r;
        std::uint16_t z;
    };
    std::vector<Raw> raw(count);
    for (auto& v : raw) {
        v.b = in.u8();
        v.g = in.u8();
        v.r = in.u8();
        in.u8();  // unused fourth byte
        v.z = in.u16();
        in.u8();  // visible faces
        in.u8();  // normal index
        if (v.z >= zs) throw Kv6Error("KV6 voxel z outside the model");
    }
    in.need(std::size_t(xs) * 4, "x slice table");
    std::vector<std::uint32_t> xlen(xs);
    // Summed in 64 bits, so that large entries cannot wrap round to a matching count.
    std::uint64_t xsum = 0;
    for (auto& n : xlen) {
        n = in.u32();
        xsum += n;
    }
    if (xsum != count) throw Kv6Error("KV6 x slice counts do not match the voxel count");
    in.need(columns * 2, "column table");

    KV6 model;
    model.xsiz_ = int(xs);
    model.ysiz_ = int(ys);
    model.zsiz_ = int(zs);
    model.points_.reserve(count);
    // Floor, not truncation, so negative pivots round down too: 2.5 gives 2 and puts cell 2 at
    // offset 0, while -0.5 gives -1 and puts cell 0 at offset 1.
    const int ox = int(std::floor(px));
    const int oy = int(std::floor(py));
    const int oz = int(std::floor(pz));
    std::size_t index = 0;
    for (std::uint32_t x = 0; x < xs; ++x) {
        std::uint64_t slice = 0;
        for (std::uint32_t y = 0; y < ys; ++y) {
            const std::uint16_t n = in.u16();
            slice += n;
            // Must precede the inner loop: as the xlen entries sum to count, this keeps index
            // inside raw.
            if (slice > xlen[x]) throw Kv6Error("KV6 column counts do not match the x slices");
            int previous_z = -1;
            for (std::uint16_t i = 0; i < n; ++i, ++index) {
                const Raw& v = raw[index];
                // Equal z is refused too, so a column cannot hold one cell twice; starting from -1
                // lets z 0 pass.
                if (int(v.z) <= previous_z) throw Kv6Error("KV6 column voxels out of order");
                previous_z = v.z;
                model.points_.push_back({int(x) - ox, int(y) - oy, int(v.z) - oz, v.r, v.g, v.b});
            }
        }
        if (slice != xlen[x]) throw Kv6Error("KV6 column counts do not match the x slices");
    }
    return model;
}

KV6 KV6::from_file(const std::filesystem::path& path) {
    try {
        const std::string bytes = read_regular_file(path, MAX_KV6_FILE_BYTES);
        return from_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } catch (const UnreadableFile& refusal) {
        throw Kv6Error(std::string("cannot read KV6 file: ") + refusal.what());
    }
}

}  // namespace kelvarn::vrnlib
