/*
 * Turns an atlas into `.botnav` bytes and back, and finds a map's atlas by trying the cache file,
 * then the copy kept in the process, then a fresh build. The body layout exists only as the order
 * of calls, so an append in to_cache_bytes and its matching read in from_cache_bytes must change
 * together. validate() runs on both sides, before bytes are produced and before a decoded atlas is
 * returned.
 */
#include "server/bots/navigation/navigation_cache.h"

#include <blake2.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "server/base/last_built.h"
#include "server/base/logging.h"

namespace kelvarn::bots::nav {

namespace {

[[noreturn]] void fail(const char* message) {
    throw std::invalid_argument(message);
}

// Low byte first whatever the host's byte order: 512 (0x0200) becomes 00 02. Higher bits are
// dropped without an error, so values must fit 16 bits.
void put_u16(std::string& out, std::uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
// Where char is signed, a byte of 0xFF would widen to 0xFFFFFFFF without the inner cast. The index
// is unchecked, so callers verify the length first.
std::uint32_t get_u16(std::string_view in, std::size_t at) {
    return std::uint32_t(std::uint8_t(in[at])) | (std::uint32_t(std::uint8_t(in[at + 1])) << 8);
}
std::uint32_t get_u32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t(std::uint8_t(in[at + std::size_t(i)])) << (8 * i);
    return v;
}

// "Arena.VXL" becomes "Arena"; only one suffix goes, so "a.vxl.vxl" leaves "a.vxl".
std::string strip_vxl(std::string name) {
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (tail == ".vxl") name.resize(name.size() - 4);
    }
    return name;
}

}  // namespace

SourceDigest source_digest(std::span<const std::uint8_t> raw_vxl) {
    SourceDigest digest{};
    if (blake2s(digest.data(), raw_vxl.data(), nullptr, digest.size(), raw_vxl.size(), 0) != 0)
        throw std::runtime_error("BLAKE2s digest failed");
    return digest;
}

SourceDigest source_digest(std::string_view raw_vxl) {
    return source_digest(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(raw_vxl.data()), raw_vxl.size()));
}

std::filesystem::path cache_path(const std::filesystem::path& folder, std::string_view map_name) {
    // Directories in the map name are discarded: "packs/Arena.vxl" maps to "Arena.botnav" directly
    // in the folder.
    const std::string last = std::filesystem::path(std::string(map_name)).filename().string();
    return folder / (strip_vxl(last) + ".botnav");
}

std::string to_cache_bytes(const NavigationAtlas& atlas, std::span<const std::uint8_t> digest) {
    if (digest.size() != 16) fail("navigation cache digest must contain 16 bytes");
    atlas.validate();
    const std::size_t area = std::size_t(atlas.area());
    std::string body;
    // Four one-byte arrays, three four-byte arrays and one two-byte array make 18 bytes per
    // column; the other 8 are the trailer. A 512 x 512 map gives 18 * 262144 + 8 = 4718600 bytes.
    body.reserve(CACHE_BYTES_PER_COLUMN * area + 8);
    for (const auto* bytes :
         {&atlas.primary_support, &atlas.layer_count, &atlas.flags, &atlas.clearance})
        body.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (std::uint32_t v : atlas.regions) put_u32(body, v);
    // NO_INDEX (-1) is stored as 0xFFFFFFFF, and the reader's cast back restores it.
    for (std::int32_t v : atlas.water_next) put_u32(body, std::uint32_t(v));
    for (std::int32_t v : atlas.water_goal) put_u32(body, std::uint32_t(v));
    for (std::uint16_t v : atlas.water_distance) put_u16(body, v);
    put_u32(body, atlas.main_region_id);
    put_u32(body, atlas.region_count);

    // Worst-case size at first; compress2 overwrites it with the real length. Without the resize
    // below, the padding would be refused on reading as input left after the stream.
    uLongf packed_size = compressBound(uLong(body.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(body.data()), uLong(body.size()), 6) != Z_OK)
        throw std::runtime_error("navigation cache compression failed");
    packed.resize(packed_size);

    // Offsets the reader relies on: magic 0, version 8, width 10, height 12, water support 14,
    // digest 16, body size 32, packed size 36, payload 40.
    std::string out(reinterpret_cast<const char*>(CACHE_MAGIC.data()), CACHE_MAGIC.size());
    put_u16(out, CACHE_VERSION);
    put_u16(out, std::uint32_t(atlas.width));
    put_u16(out, std::uint32_t(atlas.height));
    put_u16(out, std::uint32_t(atlas.water_support));
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    put_u32(out, std::uint32_t(body.size()));
    put_u32(out, std::uint32_t(packed.size()));
    return out + packed;
}

std::filesystem::path write_cache(const NavigationAtlas& atlas, const std::filesystem::path& path,
                                  std::span<const std::uint8_t> digest) {
    std::filesystem::path destination = std::filesystem::absolute(path);
    std::filesystem::create_directories(destination.parent_path());
    // Resolves symbolic links, so a linked destination has its target replaced rather than the
    // link, and the temporary lands in the target's own directory.
    destination = std::filesystem::weakly_canonical(destination);
    const std::string bytes = to_cache_bytes(atlas, digest);
    // The random part keeps processes apart and the counter keeps calls within one process apart,
    // so concurrent writers do not share a temporary.
    static std::atomic<unsigned> counter{0};
    const std::string unique =
        std::to_string(std::random_device{}()) + "-" + std::to_string(counter.fetch_add(1));
    const std::filesystem::path temporary =
        destination.parent_path() / ("." + destination.filename().string() + "." + unique + ".tmp");
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) throw std::system_error(errno, std::generic_category(), temporary.string());
            out.write(bytes.data(), std::streamsize(bytes.size()));
            // Buffered bytes may fail only on reaching the system, so the flush precedes the
            // check; otherwise a short file could be renamed into place.
            out.flush();
            if (!out) throw std::system_error(errno, std::generic_category(), temporary.string());
        }
        std::filesystem::rename(temporary, destination);
    } catch (...) {
        // The error_code overload keeps a failed removal from replacing the exception being
        // rethrown.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    return destination;
}

NavigationAtlas from_cache_bytes(std::string_view data, std::span<const std::uint8_t> expected) {
    // Guards the fixed-offset header reads, which reach byte 39. Oversized data is refused here
    // too, under the same message.
    if (data.size() < CACHE_HEADER_BYTES || data.size() > MAX_CACHE_FILE_BYTES)
        fail("navigation cache header is truncated");
    if (!std::equal(CACHE_MAGIC.begin(), CACHE_MAGIC.end(), data.begin(),
                    [](std::uint8_t a, char b) { return a == std::uint8_t(b); }) ||
        get_u16(data, 8) != CACHE_VERSION)
        fail("navigation cache format is unsupported");
    if (expected.size() != 16 ||
        !std::equal(expected.begin(), expected.end(), data.begin() + 16,
                    [](std::uint8_t a, char b) { return a == std::uint8_t(b); }))
        fail("navigation cache does not match the source VXL");
    const std::uint32_t compressed = get_u32(data, 36);
    if (data.size() - CACHE_HEADER_BYTES != compressed)
        fail("navigation cache payload size is invalid");
    const std::uint32_t width = get_u16(data, 10);
    const std::uint32_t height = get_u16(data, 12);
    const std::uint32_t body_size = get_u32(data, 32);
    // Bounds the allocation below: the stated size must match the dimensions exactly, so it cannot
    // exceed 4718600.
    if (width < 1 || width > 512 || height < 1 || height > 512 ||
        std::uint64_t(body_size) != CACHE_BYTES_PER_COLUMN * width * height + 8)
        fail("navigation cache decoded size is invalid");

    // At most one byte more than the body is inflated, so a hostile stream costs no more than
    // a valid one.
    std::string body(std::size_t(body_size) + 1, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) fail("navigation cache payload is corrupt");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + CACHE_HEADER_BYTES));
    z.avail_in = uInt(compressed);
    z.next_out = reinterpret_cast<Bytef*>(body.data());
    z.avail_out = uInt(body.size());
    // A valid stream ends with the spare byte unused. One cut short stops progressing and gives
    // Z_BUF_ERROR; one that decodes to too much fills the spare byte and ends the loop.
    int rc = Z_OK;
    while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = body.size() - z.avail_out;
    const std::size_t left = z.avail_in;
    inflateEnd(&z);
    // Z_BUF_ERROR passes here so that a cut stream is reported below as a wrong length, not as
    // corrupt data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        fail("navigation cache payload is corrupt");
    if (rc != Z_STREAM_END || produced != body_size || left != 0)
        fail("navigation cache decoded length is invalid");

    NavigationAtlas atlas(int(width), int(height), int(get_u16(data, 14)));
    const std::size_t area = std::size_t(width) * height;
    std::size_t at = 0;
    for (auto* bytes :
         {&atlas.primary_support, &atlas.layer_count, &atlas.flags, &atlas.clearance}) {
        std::copy_n(reinterpret_cast<const std::uint8_t*>(body.data() + at), area, bytes->begin());
        at += area;
    }
    const std::string_view view(body);
    for (std::size_t i = 0; i < area; ++i, at += 4) atlas.regions[i] = get_u32(view, at);
    for (std::size_t i = 0; i < area; ++i, at += 4)
        atlas.water_next[i] = std::int32_t(get_u32(view, at));
    for (std::size_t i = 0; i < area; ++i, at += 4)
        atlas.water_goal[i] = std::int32_t(get_u32(view, at));
    for (std::size_t i = 0; i < area; ++i, at += 2)
        atlas.water_distance[i] = std::uint16_t(get_u16(view, at));
    // The offset is now 18 * area, where the trailer starts.
    atlas.main_region_id = get_u32(view, at);
    atlas.region_count = get_u32(view, at + 4);
    atlas.validate();
    return atlas;
}

namespace {

// The atlas last built in this process for a map given by name, under the same terms as the cache
// file: the bot worlds of a server that loads the same map again (the next match on it; the
// generated flat map of every server a test program starts) copy it instead of building it.
// Never destroyed, as worker threads may load at exit.
LastBuilt<SourceDigest, NavigationAtlas>& last_built_atlas() {
    static auto* const last = new LastBuilt<SourceDigest, NavigationAtlas>;
    return *last;
}

}  // namespace

// map and raw_vxl must describe the same map: the key comes from raw_vxl alone, while the atlas is
// built from map. Without both a name and a folder, neither the file nor the in-process copy is
// consulted.
LoadedAtlas load_or_build_atlas(const CompactVoxelMap& map, std::string_view raw_vxl,
                                std::string_view map_name, std::string_view map_folder) {
    const SourceDigest digest = source_digest(raw_vxl);
    if (!map_name.empty() && !map_folder.empty()) {
        try {
            const std::filesystem::path path =
                cache_path(std::filesystem::path(std::string(map_folder)), map_name);
            std::error_code error;
            const auto size = std::filesystem::file_size(path, error);
            if (!error && size <= MAX_CACHE_FILE_BYTES) {
                std::ifstream in(path, std::ios::binary);
                std::string bytes(std::size_t(size), '\0');
                // A file that shrank since it was measured sets the fail bit here and becomes a
                // miss.
                in.read(bytes.data(), std::streamsize(size));
                // A file that grew since it was measured reads as its first `size` bytes, which
                // its own framing check then refuses.
                if (in && in.peek() == std::char_traits<char>::eof()) {
                    LoadedAtlas loaded{from_cache_bytes(bytes, digest), true};
                    get_logger("server.bots")
                        .info("Bot navigation atlas read from %s", path.string());
                    return loaded;
                }
            }
        } catch (const std::exception&) {
            // Any cache problem is a miss: the atlas is built below.
        }
        // Outside the try block, so a build failure reaches the caller instead of passing for a
        // cache miss. The dereference copies, leaving the shared atlas untouched by the caller.
        return {*last_built_atlas().find_or_build(digest,
                                                  [&] { return NavigationAtlas::from_vxl(map); }),
                false};
    }
    return {NavigationAtlas::from_vxl(map), false};
}

}  // namespace kelvarn::bots::nav
