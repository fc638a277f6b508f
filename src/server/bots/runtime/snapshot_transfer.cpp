/*
 * Turns a map snapshot into a header and numbered chunks of deflated bytes, and turns such a
 * stream back into the snapshot. The sender calls encode_map_snapshot; on the receiving side
 * consume() feeds records to accept_start and accept_chunk, which gather the payload in order
 * until finish() checks and decodes it after the last chunk. Progress lives in start_, payload_
 * and next_index_, so a transfer can span several consume() calls. A stream that breaks the rules
 * surfaces as SnapshotTransportError.
 */
#include "server/bots/runtime/snapshot_transfer.h"

#include <blake2.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "server/bots/runtime/record_codec.h"

namespace kelvarn::bots {

namespace {

std::string deflate_level_1(const std::string& bytes) {
    // compressBound gives the largest size the output can reach, so one allocation is enough and
    // the string is cut to the real length afterwards. An empty result means compression failed,
    // and encode_map_snapshot refuses it.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                  1) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

// The payload inflated to at most `limit` + 1 bytes; none when it is no valid zlib stream. `ended`
// tells whether the stream ended with all input consumed.
std::optional<std::string> inflate_payload(const std::string& payload, std::size_t limit,
                                           bool& clean_end) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(payload.size());
    std::string out;
    std::array<char, 64 * 1024> buffer{};
    int rc = Z_OK;
    while (rc == Z_OK && out.size() <= limit) {
        // The one byte beyond the limit reveals a stream longer than promised without inflating
        // the rest of it, and gives inflate room to reach the end marker when the output is
        // exactly `limit` long. With a limit of 100000, a full first round of 65536 bytes leaves
        // room for 34465.
        const std::size_t room = std::min(buffer.size(), limit + 1 - out.size());
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), room - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated stream
    }
    // A truncated stream is not bad here: its partial output comes back with clean_end false, and
    // finish() refuses it.
    const bool bad = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR;
    clean_end = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (bad) return std::nullopt;
    return out;
}

}  // namespace

std::vector<WorkerInput> EncodedMapSnapshot::messages() const {
    std::vector<WorkerInput> out;
    out.reserve(chunks.size() + 1);
    out.emplace_back(start);
    for (const auto& chunk : chunks) out.emplace_back(chunk);
    return out;
}

std::string snapshot_digest(std::string_view bytes) {
    std::string digest(SNAPSHOT_DIGEST_BYTES, '\0');
    blake2s(reinterpret_cast<std::uint8_t*>(digest.data()), bytes.data(), nullptr,
            SNAPSHOT_DIGEST_BYTES, bytes.size(), 0);
    return digest;
}

EncodedMapSnapshot encode_map_snapshot(const MapSnapshot& snapshot, std::int64_t transfer_id) {
    if (transfer_id <= 0) throw std::invalid_argument("snapshot transfer_id must be positive");
    // The transfer's compression covers the whole record, so the map travels raw inside it.
    MapSnapshot whole = snapshot;
    if (whole.compressed_vxl && !whole.compressed_vxl->empty()) {
        whole.raw_vxl = std::make_shared<const std::string>(map_snapshot_vxl_bytes(snapshot));
        whole.compressed_vxl.reset();
    }
    const std::string serialised = encode_record(std::make_shared<const MapSnapshot>(whole));
    if (serialised.size() > static_cast<std::size_t>(MAX_SNAPSHOT_DECODED_BYTES))
        throw SnapshotTransportError("serialised snapshot exceeds " +
                                     std::to_string(MAX_SNAPSHOT_DECODED_BYTES) + " bytes");
    const std::string payload = deflate_level_1(serialised);
    if (payload.empty() || payload.size() > static_cast<std::size_t>(MAX_SNAPSHOT_WIRE_BYTES))
        throw SnapshotTransportError("snapshot payload exceeds " +
                                     std::to_string(MAX_SNAPSHOT_WIRE_BYTES) + " bytes");
    EncodedMapSnapshot encoded;
    const std::size_t chunk_bytes = static_cast<std::size_t>(SNAPSHOT_CHUNK_BYTES);
    // A payload of 100000 bytes gives chunks 0 and 1 of 49152 bytes and chunk 2 with the remaining
    // 1696; substr shortens the last one by itself.
    for (std::size_t at = 0, index = 0; at < payload.size(); at += chunk_bytes, ++index) {
        auto chunk = std::make_shared<MapSnapshotTransferChunk>();
        chunk->transfer_id = transfer_id;
        chunk->chunk_index = static_cast<std::int64_t>(index);
        chunk->data = payload.substr(at, chunk_bytes);
        encoded.chunks.push_back(std::move(chunk));
    }
    // The header is built after the chunks because it states their count. Its digest covers the
    // compressed payload, which lets finish() detect damage before it inflates anything.
    auto start = std::make_shared<MapSnapshotTransferStart>();
    start->format_version = SNAPSHOT_TRANSFER_VERSION;
    start->transfer_id = transfer_id;
    start->payload_size = static_cast<std::int64_t>(payload.size());
    start->decoded_size = static_cast<std::int64_t>(serialised.size());
    start->chunk_count = static_cast<std::int64_t>(encoded.chunks.size());
    start->digest = snapshot_digest(payload);
    encoded.start = std::move(start);
    return encoded;
}

void MapSnapshotAssembler::reset() {
    start_.reset();
    payload_.clear();
    payload_.shrink_to_fit();
    next_index_ = 0;
}

void MapSnapshotAssembler::accept_start(const MapSnapshotTransferStart& start) {
    // A header that fails a check leaves the assembler as it was, so an earlier transfer stays
    // pending until reset() is called.
    if (pending())
        throw SnapshotTransportError(
            "new snapshot header arrived before previous transfer completed");
    if (start.format_version != SNAPSHOT_TRANSFER_VERSION)
        throw SnapshotTransportError("unsupported snapshot format " +
                                     std::to_string(start.format_version));
    // Compared with the last completed id, not the last one started: after 5 completes, 5 and
    // lower are refused, while a transfer 6 dropped midway may start again as 6.
    if (start.transfer_id <= last_completed_transfer_id)
        throw SnapshotTransportError("snapshot transfer id is not monotonic");
    const std::int64_t expected_chunks =
        start.payload_size > 0
            ? (start.payload_size + SNAPSHOT_CHUNK_BYTES - 1) / SNAPSHOT_CHUNK_BYTES
            : 0;
    // The count has to be the one the payload size implies: 49152 bytes make one chunk, 49153 make
    // two. The upper bounds matter because accept_chunk reserves payload_size bytes and finish()
    // inflates up to decoded_size.
    if (start.payload_size <= 0 || start.payload_size > MAX_SNAPSHOT_WIRE_BYTES ||
        start.decoded_size <= 0 || start.decoded_size > MAX_SNAPSHOT_DECODED_BYTES ||
        start.chunk_count <= 0 || start.chunk_count != expected_chunks ||
        start.digest.size() != SNAPSHOT_DIGEST_BYTES)
        throw SnapshotTransportError("invalid snapshot transfer header");
    start_ = std::make_shared<const MapSnapshotTransferStart>(start);
    payload_.clear();
    next_index_ = 0;
}

Shared<MapSnapshot> MapSnapshotAssembler::accept_chunk(const MapSnapshotTransferChunk& chunk) {
    if (!pending()) throw SnapshotTransportError("snapshot chunk arrived without header");
    if (chunk.transfer_id != start_->transfer_id)
        throw SnapshotTransportError("snapshot chunk transfer id mismatch");
    if (chunk.chunk_index != next_index_)
        throw SnapshotTransportError("snapshot chunks arrived out of order");
    // A chunk must be full unless less is missing: with 98304 of 100000 bytes held, only one of
    // 1696 bytes passes. The payload therefore cannot outgrow the size in the header, and it is
    // complete when the last index arrives.
    const std::int64_t missing = start_->payload_size - static_cast<std::int64_t>(payload_.size());
    if (static_cast<std::int64_t>(chunk.data.size()) != std::min(SNAPSHOT_CHUNK_BYTES, missing))
        throw SnapshotTransportError("snapshot chunk size mismatch");
    if (payload_.empty()) payload_.reserve(static_cast<std::size_t>(start_->payload_size));
    payload_.append(chunk.data);
    ++next_index_;
    if (next_index_ < start_->chunk_count) return nullptr;
    // Whether finish() succeeds or throws, the transfer is over and the next header can be taken.
    // A throw from the checks above leaves the transfer pending instead.
    try {
        Shared<MapSnapshot> snapshot = finish();
        reset();
        return snapshot;
    } catch (...) {
        reset();
        throw;
    }
}

Shared<MapSnapshot> MapSnapshotAssembler::finish() {
    if (snapshot_digest(payload_) != start_->digest)
        throw SnapshotTransportError("snapshot payload digest mismatch");
    const std::size_t decoded_size = static_cast<std::size_t>(start_->decoded_size);
    bool clean_end = false;
    const std::optional<std::string> decoded = inflate_payload(payload_, decoded_size, clean_end);
    if (!decoded) throw SnapshotTransportError("snapshot payload is not valid zlib data");
    // Both tests are needed: the size shows too little or too much output, while clean_end shows a
    // missing end marker or bytes left over behind the stream.
    if (decoded->size() != decoded_size || !clean_end)
        throw SnapshotTransportError("snapshot decoded size mismatch");
    WorkerRecord record;
    try {
        record = decode_record(*decoded);
    } catch (const RecordCodecError& e) {
        throw SnapshotTransportError(std::string("serialised snapshot is invalid: ") + e.what());
    }
    auto* snapshot = std::get_if<Shared<MapSnapshot>>(&record);
    if (!snapshot) throw SnapshotTransportError("snapshot payload has unexpected type");
    // Set after every check has passed, so an id whose payload was refused can be sent again.
    last_completed_transfer_id = start_->transfer_id;
    return *snapshot;
}

std::vector<WorkerInput> MapSnapshotAssembler::consume(const std::vector<WorkerInput>& records) {
    std::vector<WorkerInput> out;
    out.reserve(records.size());
    for (const WorkerInput& record : records) {
        // A shutdown is accepted in the middle of a transfer and drops the partial payload. Other
        // plain records are refused there, because they would overtake the map they were queued
        // behind.
        if (std::holds_alternative<Shared<WorkerShutdown>>(record)) {
            reset();
            out.push_back(record);
        } else if (const auto* start = std::get_if<Shared<MapSnapshotTransferStart>>(&record)) {
            accept_start(**start);
        } else if (const auto* chunk = std::get_if<Shared<MapSnapshotTransferChunk>>(&record)) {
            if (Shared<MapSnapshot> snapshot = accept_chunk(**chunk)) out.emplace_back(snapshot);
        } else {
            if (pending())
                throw SnapshotTransportError(
                    "non-snapshot message arrived before transfer completed");
            out.push_back(record);
        }
    }
    return out;
}

}  // namespace kelvarn::bots
