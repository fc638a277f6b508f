// The map-snapshot assembler on an arbitrary transfer: the bytes become a header (with a
// consistent digest, so the later checks are reached) and chunks cut from the rest.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/bots/runtime/snapshot_transfer.h"

// The first byte steers the transfer and the rest is its payload, so two bytes are the minimum and
// the payload is never empty. Only SnapshotTransportError counts as a refusal; another exception
// leaves the function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvarn::bots;
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto payload_size = static_cast<std::int64_t>(payload.size());
    auto start = std::make_shared<MapSnapshotTransferStart>();
    // With bit 0 set the version is 1; otherwise the even mode byte is itself the version, for
    // example 6.
    start->format_version = (mode & 1) ? 1 : mode;
    start->transfer_id = 1 + (mode >> 4);
    start->payload_size = payload_size;
    start->decoded_size = (mode & 2) ? payload_size * 4 : payload_size + 64;
    // Rounds up: one byte more than a full chunk makes two chunks.
    start->chunk_count = (payload_size + SNAPSHOT_CHUNK_BYTES - 1) / SNAPSHOT_CHUNK_BYTES;
    start->digest = snapshot_digest(payload);
    std::vector<WorkerInput> records{Shared<MapSnapshotTransferStart>(start)};
    for (std::int64_t at = 0, index = 0; at < payload_size; at += SNAPSHOT_CHUNK_BYTES, ++index) {
        auto chunk = std::make_shared<MapSnapshotTransferChunk>();
        chunk->transfer_id = start->transfer_id;
        // Without bit 2, neighbours trade indexes: chunks 0, 1, 2, 3 claim 1, 0, 3, 2, and a lone
        // chunk claims 1.
        chunk->chunk_index = (mode & 4) ? index : index ^ 1;
        chunk->data = payload.substr(static_cast<std::size_t>(at),
                                     static_cast<std::size_t>(SNAPSHOT_CHUNK_BYTES));
        records.emplace_back(Shared<MapSnapshotTransferChunk>(chunk));
    }
    if (mode & 8) records.emplace_back(std::make_shared<const WorkerShutdown>());
    MapSnapshotAssembler assembler;
    try {
        (void)assembler.consume(records);
    } catch (const SnapshotTransportError&) {
    }
    return 0;
}
