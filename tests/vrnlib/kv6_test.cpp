/*
 * Builds KV6 model files byte by byte and checks that KV6 reads them back as pivot-relative
 * points, from memory and from disk, and refuses damaged ones with an exact message. The builder
 * lays out a 32-byte header, 8-byte voxel records, a table of counts per x slice and a table of
 * counts per column. The corruption cases patch one good file at offsets worked out from that
 * layout, so a change to the builder must be carried over to them.
 */
#include "vrnlib/kv6.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace kelvarn::vrnlib {
namespace {

struct Voxel {
    int x, y, z;
    std::uint8_t r, g, b;
};

// Shifts out the low byte first, so the file is little-endian whatever the host's byte order.
void u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

// A model file; voxels must be given in x, then y, then ascending z order.
std::vector<std::uint8_t> model(int xs, int ys, int zs, float px, float py, float pz,
                                const std::vector<Voxel>& voxels) {
    std::vector<std::uint8_t> out = {'K', 'v', 'x', 'l'};
    u32(out, std::uint32_t(xs));
    u32(out, std::uint32_t(ys));
    u32(out, std::uint32_t(zs));
    for (float p : {px, py, pz}) u32(out, std::bit_cast<std::uint32_t>(p));
    u32(out, std::uint32_t(voxels.size()));
    for (const auto& v : voxels) {
        out.insert(out.end(), {v.b, v.g, v.r, 128});
        u16(out, std::uint16_t(v.z));
        // These two bytes bring the record to 8, the stride the corruption offsets count on.
        out.insert(out.end(), {63, 0});
    }
    std::vector<std::uint32_t> xlen(std::size_t(xs), 0);
    std::vector<std::uint16_t> ylen(std::size_t(xs * ys), 0);
    for (const auto& v : voxels) {
        ++xlen[std::size_t(v.x)];
        // Columns run y fastest within x: with ys = 2, the voxel at x 2, y 1 counts in entry 5.
        // Coordinates must lie inside the given sizes, since they index both tables directly.
        ++ylen[std::size_t(v.x * ys + v.y)];
    }
    for (auto n : xlen) u32(out, n);
    for (auto n : ylen) u16(out, n);
    return out;
}

const std::vector<Voxel> THREE = {{0, 0, 1, 10, 20, 30}, {0, 1, 0, 40, 50, 60}, {2, 1, 3, 1, 2, 3}};

TEST(Kv6Read, PointsAreRelativeToThePivotInFileOrder) {
    KV6 m = KV6::from_bytes(model(3, 2, 4, 1.5f, 1.0f, 3.0f, THREE));
    // The x results match a whole pivot of 1, though 1.5 was written: 0 gives -1 and 2 gives 1.
    std::vector<Kv6Point> expected = {
        {-1, -1, -2, 10, 20, 30}, {-1, 0, -3, 40, 50, 60}, {1, 0, 0, 1, 2, 3}};
    EXPECT_EQ(m.get_points(), expected);
    EXPECT_EQ(m.xsiz(), 3);
    EXPECT_EQ(m.zsiz(), 4);

    test::TempDir dir;
    auto bytes = model(3, 2, 4, 0.0f, 0.0f, 0.0f, THREE);
    auto path = dir.write("wall.kv6", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(KV6::from_file(path).get_points().size(), 3u);
    EXPECT_THROW(KV6::from_file(dir / "none.kv6"), Kv6Error);
}

TEST(Kv6Read, CorruptModelsAreRefusedWithAClearError) {
    auto good = model(3, 2, 4, 0.0f, 0.0f, 0.0f, THREE);
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* message;
    };
    // Magic, three sizes, three pivot floats and the voxel count take 4 + 7 * 4 = 32 bytes. Three
    // records then put the x table at 56, and its three entries put the column table at 68.
    const std::size_t voxels_at = 32;
    const std::size_t xlen_at = voxels_at + 3 * 8;
    const std::size_t ylen_at = xlen_at + 3 * 4;
    std::vector<Case> cases = {
        {"bad magic", [](auto& b) { b[0] = 'X'; }, "not a KV6 model (bad magic)"},
        {"short header", [](auto& b) { b.resize(20); }, "truncated KV6 header"},
        {"zero size", [](auto& b) { std::memset(&b[4], 0, 4); }, "invalid KV6 dimensions"},
        {"huge size", [](auto& b) { b[7] = 0x7F; }, "invalid KV6 dimensions"},
        {"nan pivot",
         [](auto& b) {
             auto nan = std::bit_cast<std::uint32_t>(std::nanf(""));
             std::memcpy(&b[16], &nan, 4);
         },
         "invalid KV6 pivot"},
        {"voxel count too large", [](auto& b) { b[31] = 0x7F; }, "too many KV6 voxels"},
        {"voxels cut short", [&](auto& b) { b.resize(voxels_at + 10); },
         "truncated KV6 voxel records"},
        {"z outside", [&](auto& b) { b[voxels_at + 4] = 9; }, "KV6 voxel z outside the model"},
        {"x table cut short", [&](auto& b) { b.resize(xlen_at + 5); },
         "truncated KV6 x slice table"},
        {"x table wrong", [&](auto& b) { b[xlen_at] = 1; },
         "KV6 x slice counts do not match the voxel count"},
        {"column table cut short", [&](auto& b) { b.resize(ylen_at + 3); },
         "truncated KV6 column table"},
        {"column table wrong",
         [&](auto& b) {
             // Slice 0 still adds up to 2, so the count checks pass, but its first column now
             // holds z 1 before z 0.
             b[ylen_at] = 2;      // x 0, y 0 claims both voxels of slice 0
             b[ylen_at + 2] = 0;  // and y 1 none
         },
         "KV6 column voxels out of order"},
        {"column table too many", [&](auto& b) { b[ylen_at] = 3; },
         "KV6 column counts do not match the x slices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so one case's damage never reaches the next.
        auto bytes = good;
        c.edit(bytes);
        try {
            KV6::from_bytes(bytes);
            ADD_FAILURE() << "accepted";
        } catch (const Kv6Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace kelvarn::vrnlib
