/*
 * Checks that a navigation atlas survives being written to a cache file, that damaged or foreign
 * caches are refused with a fixed message, and that loading falls back to building from the voxel
 * map. Generated island maps supply the data: a map's bytes give the source digest, the cache
 * header stores it, and reading compares the two. The byte-level cases patch a good cache at
 * header offsets, so they depend on the layout that the embedded Python reader spells out.
 */
#include "server/bots/navigation/navigation_cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/botnav_cache.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::nav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is passed explicitly because map bytes may contain zeros, at which a conversion from
// a plain char pointer would stop.
std::string as_string(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A disc of radius 40 about (64, 64) stands at heights 200 to 202 and everything else lies at 239.
// The seed shifts the height pattern, so every island column differs between seeds 0 and 1: at the
// centre (128 + 0) % 3 = 2 gives 202, while seed 1 gives 129 % 3 = 0 and 200.
Bytes island_map(int seed) {
    test::VxlWriter writer(128, 240);
    writer.heightmap(
        [seed](int x, int y) {
            const int dx = x - 64;
            const int dy = y - 64;
            return dx * dx + dy * dy < 40 * 40 ? 200 + (x + y + seed) % 3 : 239;
        },
        0xFF507030u);
    return writer.bytes();
}

std::string failure(std::string_view data, const SourceDigest& digest) {
    try {
        from_cache_bytes(data, digest);
        return "accepted";
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

// Patches two bytes in little-endian order, as the cache header stores them: 513 is 0x0201 and
// becomes 01 02. The string must already reach past `at + 1`, since indexing does not grow it.
void put_u16(std::string& s, std::size_t at, unsigned v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Bytes this process has read through system calls so far.
long long bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    // Each line is a name ending in a colon and a number. Where the file does not exist the loop
    // body never runs, and -1 tells the caller to leave out its check.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

TEST(NavigationCacheFile, RoundTripIsReadByAnIndependentReader) {
    test::TempDir dir;
    const Bytes map = island_map(0);
    const std::filesystem::path vxl = dir / "Island.vxl";
    {
        std::ofstream(vxl, std::ios::binary)
            .write(as_string(map).data(), std::streamsize(map.size()));
    }
    const std::filesystem::path cache = test::write_botnav_cache(dir.path(), "Island.vxl", map);
    EXPECT_EQ(cache, dir / "Island.botnav");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp");

    const NavigationAtlas built = NavigationAtlas::from_vxl(CompactVoxelMap(map));
    const NavigationAtlas read = from_cache_bytes(test::read_file(cache), source_digest(map));
    EXPECT_EQ(read.primary_support, built.primary_support);
    EXPECT_EQ(read.layer_count, built.layer_count);
    EXPECT_EQ(read.flags, built.flags);
    EXPECT_EQ(read.clearance, built.clearance);
    EXPECT_EQ(read.regions, built.regions);
    EXPECT_EQ(read.water_next, built.water_next);
    EXPECT_EQ(read.water_goal, built.water_goal);
    EXPECT_EQ(read.water_distance, built.water_distance);
    EXPECT_EQ(read.main_region_id, built.main_region_id);
    EXPECT_EQ(read.region_count, built.region_count);

    // The script decodes the format without any of the C++ code, so a mistake shared by writer and
    // reader cannot cancel out. The header is 40 bytes: eight of magic, four 16-bit numbers, the
    // digest at 16, the body size at 32 and the packed size at 36. The unpacked body takes 18
    // bytes per column, array after array, and ends with two 32-bit numbers.
    const std::filesystem::path script = dir.write("read_botnav.py", R"PY(
import hashlib, json, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
vxl = open(sys.argv[2], 'rb').read()
magic, version, width, height, water = struct.unpack_from('<8sHHHH', data, 0)
digest = data[16:32]
body_size, packed_size = struct.unpack_from('<II', data, 32)
body = zlib.decompress(data[40:])
area = width * height
flags = body[2 * area:3 * area]
regions = struct.unpack_from('<%dI' % area, body, 4 * area)
distance = struct.unpack_from('<%dH' % area, body, 16 * area)
main, count = struct.unpack_from('<II', body, 18 * area)
print(json.dumps({
    'magic': magic.decode('latin-1'), 'version': version, 'width': width, 'height': height,
    'water': water, 'digest_matches': digest == hashlib.blake2s(vxl, digest_size=16).digest(),
    'framed': packed_size == len(data) - 40, 'body_size': body_size, 'decoded': len(body),
    'dry': sum(1 for f in flags if f & 2), 'water_columns': sum(1 for f in flags if f & 1),
    'main_columns': sum(1 for r in regions if r == main), 'main': main, 'regions': count,
    'max_distance': max(distance)}))
)PY");
    const std::string command =
        "python3 '" + script.string() + "' '" + cache.string() + "' '" + vxl.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The pipe has been read to its end before this waits for the child, which could otherwise
    // block on a full pipe. A non-zero status, for instance from a Python exception, stops the
    // test before the output is parsed.
    ASSERT_EQ(pclose(pipe), 0) << output;
    const auto seen = nlohmann::json::parse(output);
    const NavigationAtlasStats stats = built.stats();
    EXPECT_EQ(seen["magic"], std::string("QKNAV01") + '\0');
    EXPECT_EQ(seen["version"], 2);
    EXPECT_EQ(seen["width"], 512);
    EXPECT_EQ(seen["height"], 512);
    EXPECT_EQ(seen["water"], 239);
    EXPECT_TRUE(seen["digest_matches"]);
    EXPECT_TRUE(seen["framed"]);
    // 18 bytes for each of 512 * 512 columns plus the two closing numbers make 4,718,600 bytes,
    // both as declared in the header and as decompressed.
    EXPECT_EQ(seen["body_size"], 18 * 512 * 512 + 8);
    EXPECT_EQ(seen["decoded"], 18 * 512 * 512 + 8);
    EXPECT_EQ(seen["dry"], stats.dry_columns);
    EXPECT_EQ(seen["water_columns"], stats.water_columns);
    EXPECT_EQ(seen["main_columns"], stats.main_region_columns);
    EXPECT_EQ(seen["main"], built.main_region_id);
    EXPECT_EQ(seen["regions"], built.region_count);
    EXPECT_EQ(seen["max_distance"], stats.maximum_water_distance);
}

// The expected messages are exact, so a case also fails when a check other than the intended one
// refuses the bytes. The untouched cache must be accepted first, or the refusals would prove
// nothing.
TEST(NavigationCacheFile, DamagedFilesAreRefusedWithTheirCheck) {
    const Bytes map = island_map(0);
    const SourceDigest digest = source_digest(map);
    const std::string good = test::botnav_cache_bytes(map);
    ASSERT_EQ(failure(good, digest), "accepted");

    std::string appended = good + 'x';
    std::string appended_counted = appended;
    // With the packed size at offset 36 raised to match, the extra byte passes the payload size
    // check and is caught only by the length check on the decoded data.
    put_u32(appended_counted, 36, std::uint32_t(appended.size() - 40));
    std::string short_body = good;
    put_u32(short_body, 32, 18 * 512 * 512 + 7);
    std::string wide = good;
    // Width sits at offset 10. Neither 513 nor 0 fits the stored body size, which belongs to 512
    // columns.
    put_u16(wide, 10, 513);
    std::string zero_wide = good;
    put_u16(zero_wide, 10, 0);
    std::string low_water = good;
    put_u16(low_water, 14, 1);
    std::string version_one = good;
    put_u16(version_one, 8, 1);
    std::string magic = good;
    magic[6] = '2';
    std::string corrupt = good;
    // Byte 40 is the first of the compressed stream; the header and both sizes stay right, so the
    // damage shows only when the payload is unpacked.
    corrupt[40] = char(corrupt[40] ^ 0xFF);
    std::string oversized = good;
    // One byte over the cap, with a valid cache at the front: size alone refuses it, under the
    // same message as a file cut to 39 bytes, one short of the header.
    oversized.resize(MAX_CACHE_FILE_BYTES + 1, '\0');

    struct Case {
        const char* name;
        std::string bytes;
        SourceDigest digest;
        const char* message;
    };
    const Case cases[] = {
        {"foreign digest", good, source_digest(island_map(1)),
         "navigation cache does not match the source VXL"},
        {"appended byte", appended, digest, "navigation cache payload size is invalid"},
        {"appended and counted", appended_counted, digest,
         "navigation cache decoded length is invalid"},
        {"wrong body size", short_body, digest, "navigation cache decoded size is invalid"},
        {"width beyond the map", wide, digest, "navigation cache decoded size is invalid"},
        {"width zero", zero_wide, digest, "navigation cache decoded size is invalid"},
        {"bad water support", low_water, digest, "navigation atlas water support is invalid"},
        {"version 1", version_one, digest, "navigation cache format is unsupported"},
        {"magic", magic, digest, "navigation cache format is unsupported"},
        {"corrupt stream", corrupt, digest, "navigation cache payload is corrupt"},
        {"over the size cap", oversized, digest, "navigation cache header is truncated"},
        {"header only", good.substr(0, 39), digest, "navigation cache header is truncated"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.bytes, c.digest), c.message) << c.name;

    const NavigationAtlas atlas = from_cache_bytes(good, digest);
    EXPECT_THROW(to_cache_bytes(atlas, std::vector<std::uint8_t>(32)), std::invalid_argument);
    NavigationAtlas broken = atlas;
    broken.flags[0] = 128;
    EXPECT_THROW(to_cache_bytes(broken, digest), std::invalid_argument);

    // A smaller atlas is a valid cache too.
    const NavigationAtlas small = NavigationAtlas::from_masks(
        std::vector<ColumnMask>(256 * 256, ColumnMask{{0, 0, 0, std::uint64_t{1} << 47}}), 256,
        256);
    // The bit set in the fourth mask word is number 3 * 64 + 47 = 239, the waterbed level. A width
    // of 256 comes back, so a cache is not tied to 512 columns.
    EXPECT_EQ(from_cache_bytes(to_cache_bytes(small, digest), digest).width, 256);
}

TEST(NavigationCacheFile, DigestIsTheSixteenByteParameterisedBlake2s) {
    // BLAKE2s-128 of the empty string (digest length parameter 16), as RFC 7693's parameter
    // block defines it; a cut 32-byte digest would begin 69217a30.
    const SourceDigest empty = source_digest(std::string_view());
    const SourceDigest expected{0x64, 0x55, 0x0d, 0x6f, 0xfe, 0x2c, 0x0a, 0x01,
                                0xa1, 0x4a, 0xba, 0x1e, 0xad, 0xe0, 0x20, 0x0c};
    EXPECT_EQ(empty, expected);
}

// Directories in the map name are dropped, so even a name that climbs with ../ ends up directly in
// the given directory. The extension is replaced in either letter case and added when there is
// none.
TEST(NavigationCacheFile, PathTakesTheLastComponentOfTheName) {
    EXPECT_EQ(cache_path("/srv/maps", "Crossroads.vxl"), "/srv/maps/Crossroads.botnav");
    EXPECT_EQ(cache_path("/srv/maps", "Crossroads"), "/srv/maps/Crossroads.botnav");
    EXPECT_EQ(cache_path("/srv/maps", "maps/Foo.VXL"), "/srv/maps/Foo.botnav");
    EXPECT_EQ(cache_path("/srv/maps", "../../etc/Foo.vxl"), "/srv/maps/Foo.botnav");
}

TEST(NavigationCacheFile, LoadUsesOnlyAMatchingCacheAndNeverReadsAnOversizedOne) {
    test::TempDir dir;
    const Bytes map = island_map(0);
    const Bytes other = island_map(1);
    const CompactVoxelMap copy(map);
    test::write_botnav_cache(dir.path(), "Island", map);
    test::write_botnav_cache(dir.path(), "Other", other);
    EXPECT_TRUE(
        load_or_build_atlas(copy, as_string(map), "Island.vxl", dir.path().string()).from_cache);
    // The cache of another map (a replaced map file) is a miss.
    EXPECT_FALSE(
        load_or_build_atlas(copy, as_string(map), "Other.vxl", dir.path().string()).from_cache);
    EXPECT_FALSE(load_or_build_atlas(copy, as_string(map), "", dir.path().string()).from_cache);
    EXPECT_FALSE(load_or_build_atlas(copy, as_string(map), "Island.vxl", "").from_cache);

    // A sparse file just over the cap whose first bytes are the valid cache: never read.
    const std::filesystem::path big = dir / "Big.botnav";
    std::filesystem::copy_file(dir / "Island.botnav", big);
    std::filesystem::resize_file(big, MAX_CACHE_FILE_BYTES + 1);
    // The two readings surround the load alone. Some bytes are still expected between them, since
    // reading the counter file itself counts, so the limit is 64 KiB rather than zero.
    const long long before = bytes_read_by_process();
    const LoadedAtlas loaded =
        load_or_build_atlas(copy, as_string(map), "Big", dir.path().string());
    const long long after = bytes_read_by_process();
    EXPECT_FALSE(loaded.from_cache);
    if (before >= 0) {
        EXPECT_LT(after - before, 64 * 1024);
    }
    EXPECT_EQ(loaded.atlas.regions, NavigationAtlas::from_vxl(copy).regions);
}

// Without a cache file, a named map loaded again gets the atlas built the time before, and every
// other map, or a changed copy given no name, the one its own cells make.
TEST(NavigationCacheFile, AMapLoadedAgainGetsItsAtlasAndEveryOtherItsOwn) {
    test::TempDir dir;
    const Bytes island = island_map(0);
    const Bytes other = island_map(1);
    const CompactVoxelMap island_copy(island);
    const CompactVoxelMap other_copy(other);
    // The same digest goes into each serialisation, so two byte strings differ only where the
    // atlases do.
    const SourceDigest digest{};
    const auto bytes_of = [&](const NavigationAtlas& atlas) {
        return to_cache_bytes(atlas, digest);
    };
    const std::string island_atlas = bytes_of(NavigationAtlas::from_vxl(island_copy));
    const std::string other_atlas = bytes_of(NavigationAtlas::from_vxl(other_copy));
    ASSERT_NE(island_atlas, other_atlas);
    // Both maps are loaded in turn under one name, so an atlas remembered by name alone would show
    // up as the wrong bytes. The second round asks again once each map has been built.
    for (int round = 0; round < 2; ++round) {
        for (const auto* map : {&island, &other}) {
            const LoadedAtlas loaded =
                load_or_build_atlas(map == &island ? island_copy : other_copy, as_string(*map),
                                    "Island.vxl", dir.path().string());
            EXPECT_FALSE(loaded.from_cache);
            EXPECT_EQ(bytes_of(loaded.atlas), map == &island ? island_atlas : other_atlas)
                << "round " << round;
        }
    }
    CompactVoxelMap changed(island);
    // The island's top at (64, 64) is 202, so the fifty cells from 150 to 199 hang above it. Only
    // the voxel copy changes; the source bytes passed with it remain the island's and cannot
    // reveal the edit.
    for (int z = 150; z < 200; ++z) changed.set_solid(64, 64, z, true);
    ASSERT_EQ(bytes_of(load_or_build_atlas(island_copy, as_string(island), "Island.vxl",
                                           dir.path().string())
                           .atlas),
              island_atlas);
    const std::string changed_atlas =
        bytes_of(load_or_build_atlas(changed, as_string(island), "", dir.path().string()).atlas);
    EXPECT_NE(changed_atlas, island_atlas);
    EXPECT_EQ(changed_atlas, bytes_of(NavigationAtlas::from_vxl(changed)));
}

}  // namespace
}  // namespace kelvarn::bots::nav
