#pragma once

// The map-transfer stream: column records (x, y as unsigned 32-bit little-endian, then the
// column's VXL spans), compressed whole with zlib level 6 and cut into 1024-byte chunks. A
// snapshot freezes on the gameplay thread what a stream must hold, so that building it (the
// raw walk and the compression) can run on a worker thread touching nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::world {

inline constexpr std::size_t MAP_CHUNK_SIZE = 1024;
inline constexpr int MAP_COMPRESSION_LEVEL = 6;

using Column = std::pair<int, int>;  // (x, y)
using ColumnSet = std::set<Column>;
using Bytes = std::string;
using Chunks = std::vector<Bytes>;

// What one map transfer must send, frozen at capture. Immutable once captured; safe to build
// on any thread. `raw` is shared with the world manager, which replaces it (never changes it)
// at a load, so its address identifies the loaded map.
// The columns a sync carries beside the map file: none, or every column changed since the load.
enum class SyncColumns { none, changed };

struct MapSyncSnapshot {
    std::shared_ptr<const Bytes> raw;
    // Current records of the captured columns in ascending (x, y), in pieces shared with the
    // world manager and never changed; none when not needed.
    std::vector<std::shared_ptr<const Bytes>> overlay;
    int z_shift = 0;
    std::string map_name;
    std::uint64_t revision = 0;
    bool full = true;
    SyncColumns columns = SyncColumns::none;
    std::shared_ptr<const Chunks> cached_chunks;  // null when nothing was cached

    /// The overlay's records in one piece.
    Bytes overlay_bytes() const;
    /// The stream's chunks, or nullopt (after a logged warning) when a full stream cannot be
    /// built from malformed raw bytes or overlay. Pure: any thread.
    std::optional<Chunks> build_chunks() const;
};

/// `data` compressed as one zlib stream at `level`.
Bytes zlib_compress(std::string_view data, int level = MAP_COMPRESSION_LEVEL);

/// Consecutive pieces of `data` of `size` bytes, the last possibly shorter; none for no data.
Chunks split_chunks(std::string_view data, std::size_t size = MAP_CHUNK_SIZE);

/// One column's spans with every z moved down by `shift`. Throws ValueError ("truncated VXL
/// span header", "invalid VXL span length", "shifted VXL coordinate exceeds byte range",
/// "shifted VXL air coordinate exceeds byte range").
Bytes shift_column_spans(std::string_view spans, int shift);

/// The uncompressed full stream (for tests and benchmarks): the records `build_chunks`
/// compresses, or nullopt after its warning.
std::optional<Bytes> build_full_stream(const Bytes& raw, std::string_view overlay, int z_shift,
                                       const std::string& map_name);

}  // namespace kelvarn::world
