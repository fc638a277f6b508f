/*
 * Turns a map's raw VXL bytes and an overlay of changed columns into the compressed chunks of a
 * map transfer. build_chunks joins the overlay pieces; a partial sync compresses just those
 * records, while a full one first walks the raw map in build_full_stream, where an overlay record
 * takes the place of the raw column at the same position. The finished stream is hashed, so that a
 * stream equal to the last one compressed can reuse its chunks. Malformed input met during the
 * walk is thrown as BuildFailure or ValueError and ends there as one warning and an empty result.
 */
#include "server/world/map_sync.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

#include <blake2.h>
#include <zlib.h>

#include "server/base/last_built.h"
#include "server/base/logging.h"
#include "shared/errors.h"

namespace kelvarn::world {
namespace {

Logger logger() {
    return get_logger("server.world_manager");
}

// Raw VXL data names no positions, so the walk relies on this side length alone to know which
// column it has reached.
constexpr int MAP_SIDE = 512;

// Little-endian: the bytes 01 02 00 00 give 513. The caller must have checked that four bytes
// remain at `at`.
std::uint32_t read_u32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
}

// Writes into a buffer sized beforehand for all it will hold: a map's stream is three pieces for
// each of its 262,144 columns, and growing a string piece by piece was most of its cost under
// the sanitizers.
class StreamWriter {
  public:
    // `bound` must cover all later writes, since neither put nor put_u32 checks the capacity.
    explicit StreamWriter(std::size_t bound) : out_(bound, '\0') {}
    void put(std::string_view bytes) {
        std::memcpy(out_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    void put_u32(std::uint32_t v) {
        char* p = out_.data() + used_;
        p[0] = static_cast<char>(v & 0xFF);
        p[1] = static_cast<char>((v >> 8) & 0xFF);
        p[2] = static_cast<char>((v >> 16) & 0xFF);
        p[3] = static_cast<char>((v >> 24) & 0xFF);
        used_ += 4;
    }
    // Callable on an expiring writer alone, because it cuts the buffer to the bytes written and
    // gives it away.
    Bytes finish() && {
        out_.resize(used_);
        return std::move(out_);
    }

  private:
    Bytes out_;
    std::size_t used_ = 0;
};

// Goes through unsigned char so that a byte such as 0xF0 reads as 240, not as a negative number
// where char is signed.
unsigned byte_at(std::string_view data, std::size_t at) {
    return static_cast<unsigned char>(data[at]);
}

// Bytes of the last span of a column starting at `at`: header plus its top colour run.
std::size_t last_span_size(std::string_view data, std::size_t at) {
    // Both ends of the run are inclusive: start 60 and end 62 mean three colours, so 4 + 12 = 16
    // bytes. An end below the start means no colours, leaving the bare 4-byte header.
    const unsigned top_start = byte_at(data, at + 1);
    const unsigned top_end = byte_at(data, at + 2);
    return 4 + (top_end >= top_start ? 4 * (top_end - top_start + 1) : 0);
}

// A failure of the build, already worded as its warning.
struct BuildFailure {
    std::string message;
};

// Maps each column to its whole record, position included, so that it can be copied into the
// stream as it stands. The values are views into `overlay`, which must outlive the map.
std::map<Column, std::string_view> split_overlay(std::string_view overlay) {
    std::map<Column, std::string_view> records;
    std::size_t pos = 0;
    while (pos < overlay.size()) {
        const std::size_t start = pos;
        if (overlay.size() - pos < 8)
            throw BuildFailure{"Truncated dirty-column coordinate record"};
        // Capped at 2^30 so that the cast to int cannot turn negative. A capped position still
        // lies outside the map, matches no column in the walk and is reported at its end.
        const Column key{
            static_cast<int>(std::min<std::uint32_t>(read_u32(overlay, pos), 1u << 30)),
            static_cast<int>(std::min<std::uint32_t>(read_u32(overlay, pos + 4), 1u << 30))};
        pos += 8;
        while (true) {
            if (overlay.size() - pos < 4) throw BuildFailure{"Truncated dirty-column span record"};
            const unsigned length = byte_at(overlay, pos);
            // A length of 0 marks the column's last span, whose size follows from its colour run.
            // Any other length counts 4-byte words with the header included, so 3 means 12 bytes.
            if (length == 0) {
                const std::size_t size = last_span_size(overlay, pos);
                if (overlay.size() - pos < size) {
                    throw BuildFailure{"Truncated dirty-column final span"};
                }
                pos += size;
                break;
            }
            if (overlay.size() - pos < 4u * length) {
                throw BuildFailure{"Truncated dirty-column span payload"};
            }
            pos += 4u * length;
        }
        // If a column occurs twice, the later record replaces the earlier one.
        records[key] = overlay.substr(start, pos - start);
    }
    return records;
}

using StreamDigest = std::array<std::uint8_t, 32>;

StreamDigest stream_digest(std::string_view stream) {
    StreamDigest digest{};
    // The arguments are output, input and key, followed by their three lengths; a null key of
    // length 0 gives the plain unkeyed hash.
    if (blake2b(digest.data(), stream.data(), nullptr, digest.size(), stream.size(), 0) != 0)
        throw std::runtime_error("BLAKE2b digest failed");
    return digest;
}

// The chunks of the last full stream this process compressed. A server that sends a stream it
// sent before (the next match on the same map, loaded unchanged; the generated flat map of every
// server a test program starts) skips the compression, most of a full stream's cost: the flat
// map's stream took 144 to 164 ms to build, and 9 to 10 ms when sent before (bench_world).
// Never destroyed: the map worker's pool, a static made before this one, runs its last builds
// while the statics are destroyed at exit.
LastBuilt<StreamDigest, Chunks>& last_full_stream() {
    static auto* const last = new LastBuilt<StreamDigest, Chunks>;
    return *last;
}

}  // namespace

Bytes zlib_compress(std::string_view data, int level) {
    z_stream stream{};
    if (deflateInit(&stream, level) != Z_OK) throw std::runtime_error("deflateInit failed");
    Bytes out;
    // deflateBound is the worst case for this input, so a single deflate call with Z_FINISH has
    // room to complete and any result but Z_STREAM_END is a failure.
    out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const auto produced = stream.total_out;
    // Ends the stream before the result is checked, so that zlib's state is freed on the failing
    // path too.
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(produced);
    return out;
}

Chunks split_chunks(std::string_view data, std::size_t size) {
    Chunks chunks;
    // `size` must not be 0. 2500 bytes at 1024 give pieces of 1024, 1024 and 452.
    chunks.reserve(data.size() / size + 1);
    for (std::size_t at = 0; at < data.size(); at += size) {
        chunks.emplace_back(data.substr(at, size));
    }
    return chunks;
}

Bytes shift_column_spans(std::string_view spans, int shift) {
    Bytes out(spans);
    // A zero shift returns the copy at once, without checking the spans.
    if (shift == 0) return out;
    std::size_t pos = 0;
    while (true) {
        if (spans.size() - pos < 4) throw ValueError("truncated VXL span header");
        const unsigned length = byte_at(spans, pos);
        // A negative shift works through unsigned wraparound: 30 shifted by -20 gives 10, while 10
        // shifted by -20 wraps to a huge number and fails the range test below.
        const unsigned top_start = byte_at(spans, pos + 1) + static_cast<unsigned>(shift);
        const unsigned top_end = byte_at(spans, pos + 2) + static_cast<unsigned>(shift);
        unsigned air = byte_at(spans, pos + 3);
        if (top_start > 255 || top_end > 255) {
            throw ValueError("shifted VXL coordinate exceeds byte range");
        }
        // An air byte of 0 stays 0 instead of moving with the rest: under a shift of 16, 40
        // becomes 56 but 0 remains 0.
        if (air != 0) {
            air += static_cast<unsigned>(shift);
            if (air > 255) throw ValueError("shifted VXL air coordinate exceeds byte range");
        }
        out[pos + 1] = static_cast<char>(top_start);
        out[pos + 2] = static_cast<char>(top_end);
        out[pos + 3] = static_cast<char>(air);
        // Just three header bytes change; lengths and colours stay as copied, so a shifted column
        // is as long as the original.
        const std::size_t size = length == 0 ? last_span_size(spans, pos) : 4u * length;
        if (spans.size() - pos < size) throw ValueError("invalid VXL span length");
        pos += size;
        if (length == 0) break;
    }
    // The input must be exactly one column, so bytes after its last span are refused.
    if (pos != spans.size()) throw ValueError("invalid VXL span length");
    return out;
}

// Walks the raw columns row by row, x fastest. Shifting keeps a column's length, so raw bytes,
// overlay bytes and eight position bytes per column together bound the output.
std::optional<Bytes> build_full_stream(const Bytes& raw_bytes, std::string_view overlay,
                                       int z_shift, const std::string& map_name) {
    const std::string_view raw(raw_bytes);
    try {
        // Each record is erased once it is used, so whatever remains after the walk names a column
        // outside the map.
        auto records = split_overlay(overlay);
        // Each column once, from the map or the overlay, after its position.
        StreamWriter out(raw.size() + overlay.size() + 8u * MAP_SIDE * MAP_SIDE);
        std::size_t pos = 0;
        for (int y = 0; y < MAP_SIDE; ++y) {
            for (int x = 0; x < MAP_SIDE; ++x) {
                const std::size_t start = pos;
                while (true) {
                    // Tests the size first, because raw.size() - 4 would wrap around for a shorter
                    // map.
                    if (raw.size() < 4 || pos > raw.size() - 4) {
                        throw BuildFailure{"Map walker overran " + map_name + " at col (" +
                                           std::to_string(x) + "," + std::to_string(y) +
                                           ") — falling back to chunker"};
                    }
                    const unsigned length = byte_at(raw, pos);
                    if (length == 0) {
                        pos += last_span_size(raw, pos);
                        break;
                    }
                    pos += 4u * length;
                }
                if (pos > raw.size()) break;  // reported below as an overrun of the total
                auto found = records.find({x, y});
                // An overlay record already starts with its position and is copied unshifted;
                // z_shift applies to raw columns alone.
                if (found != records.end()) {
                    out.put(found->second);
                    records.erase(found);
                    continue;
                }
                out.put_u32(static_cast<std::uint32_t>(x));
                out.put_u32(static_cast<std::uint32_t>(y));
                if (z_shift == 0) {
                    out.put(raw.substr(start, pos - start));
                } else {
                    out.put(shift_column_spans(raw.substr(start, pos - start), z_shift));
                }
            }
            if (pos > raw.size()) break;
        }
        // Catches both a last span that claims more than the file holds and bytes left over after
        // the final column.
        if (pos != raw.size()) {
            throw BuildFailure{"Map walker consumed " + std::to_string(pos) + "/" +
                               std::to_string(raw.size()) + " bytes of " + map_name +
                               " — falling back to chunker"};
        }
        if (!records.empty()) {
            std::string list = "[";
            std::size_t n = 0;
            for (const auto& [column, record] : records) {
                // Names at most eight columns to keep the warning short.
                if (n == 8) break;
                if (n++ > 0) list += ", ";
                list +=
                    "(" + std::to_string(column.first) + ", " + std::to_string(column.second) + ")";
            }
            throw BuildFailure{"Dirty-column overlay contained out-of-map coordinates: " + list +
                               "]"};
        }
        return std::move(out).finish();
    } catch (const BuildFailure& failure) {
        logger().warning("%s", failure.message);
    } catch (const ValueError& error) {
        logger().warning("Map walker could not shift %s: %s — falling back to chunker", map_name,
                         error.what());
    }
    return std::nullopt;
}

Bytes MapSyncSnapshot::overlay_bytes() const {
    // Sums the sizes first so that the join needs one allocation. Null pieces are skipped in both
    // loops.
    std::size_t size = 0;
    for (const auto& piece : overlay) size += piece ? piece->size() : 0;
    Bytes joined;
    joined.reserve(size);
    for (const auto& piece : overlay)
        if (piece) joined += *piece;
    return joined;
}

std::optional<Chunks> MapSyncSnapshot::build_chunks() const {
    // Chunks cached at capture win over everything else in the snapshot.
    if (cached_chunks) return *cached_chunks;
    const Bytes records = overlay_bytes();
    if (!full) {
        // An empty list means that there is nothing to send, unlike nullopt, which means that the
        // stream could not be built.
        if (records.empty()) return Chunks{};
        return split_chunks(zlib_compress(records));
    }
    if (!raw) return std::nullopt;
    auto stream = build_full_stream(*raw, records, z_shift, map_name);
    if (!stream) return std::nullopt;
    // The key is the digest of the uncompressed stream, after overlay and shift, so snapshots that
    // yield equal bytes match whatever their map name or revision.
    return *last_full_stream().find_or_build(stream_digest(*stream),
                                             [&] { return split_chunks(zlib_compress(*stream)); });
}

}  // namespace kelvarn::world
