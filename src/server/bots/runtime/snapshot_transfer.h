#pragma once

// A map snapshot's journey to a worker child: the whole record, serialised and deflated, cut
// into chunks small enough for the worker queue, with a header that carries the sizes and a
// BLAKE2s-128 digest of the compressed payload. The receiver takes exactly one transfer at a
// time and checks every record before it trusts a byte.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr std::int64_t SNAPSHOT_TRANSFER_VERSION = 1;
inline constexpr std::int64_t SNAPSHOT_CHUNK_BYTES = 49152;
inline constexpr std::int64_t MAX_SNAPSHOT_WIRE_BYTES = 134217728;
inline constexpr std::int64_t MAX_SNAPSHOT_DECODED_BYTES = 268435456;
inline constexpr std::size_t SNAPSHOT_DIGEST_BYTES = 16;

// A malformed or oversized snapshot stream.
class SnapshotTransportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct EncodedMapSnapshot {
    Shared<MapSnapshotTransferStart> start;
    std::vector<Shared<MapSnapshotTransferChunk>> chunks;

    /// The header, then the chunks: the order in which they are queued.
    std::vector<WorkerInput> messages() const;
};

/// The transfer records of `snapshot`. std::invalid_argument "snapshot transfer_id must be
/// positive"; SnapshotTransportError for a snapshot beyond the size limits. Pure; slow for a
/// large map, so never on the gameplay thread.
EncodedMapSnapshot encode_map_snapshot(const MapSnapshot& snapshot, std::int64_t transfer_id);

/// The unkeyed BLAKE2s digest of `bytes` with a 16-byte digest length.
std::string snapshot_digest(std::string_view bytes);

// Reassembles transfers on the receiving thread; one transfer at a time.
class MapSnapshotAssembler {
  public:
    /// Whether a header waits for more chunks.
    bool pending() const { return start_ != nullptr; }
    /// Drops the transfer in progress; the last completed id stays.
    void reset();
    void accept_start(const MapSnapshotTransferStart& start);
    /// The snapshot after the last chunk, else none.
    Shared<MapSnapshot> accept_chunk(const MapSnapshotTransferChunk& chunk);
    /// One batch of input records with every transfer replaced by its snapshot, at the place
    /// of its last chunk. Any fault aborts the batch: SnapshotTransportError, nothing returned.
    std::vector<WorkerInput> consume(const std::vector<WorkerInput>& records);

    std::int64_t last_completed_transfer_id = -1;

  private:
    Shared<MapSnapshot> finish();

    std::shared_ptr<const MapSnapshotTransferStart> start_;
    std::string payload_;
    std::int64_t next_index_ = 0;
};

}  // namespace kelvarn::bots
