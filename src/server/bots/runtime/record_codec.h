#pragma once

// The byte form of the worker records between the server and a worker child process: one tag
// byte naming the record type, then its fields in a fixed order, little-endian, doubles as their
// IEEE-754 bit pattern (NaN payloads and signed zeros survive). Every length and count is checked
// against the bytes that remain, enumerations against their known values; an unknown tag, a
// short body or trailing bytes are refused. Nothing here builds objects from type names found in
// the input.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

// Bytes that are not one well-formed record.
class RecordCodecError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every record that crosses between the server and the worker child.
using WorkerRecord =
    std::variant<Shared<MapSnapshot>, Shared<MapSnapshotTransferStart>,
                 Shared<MapSnapshotTransferChunk>, Shared<WorldDelta>, Shared<PerceptionFrame>,
                 Shared<WorkerShutdown>, Shared<BotIntent>, Shared<WorkerHeartbeat>>;

// The type tags; their values are the wire form.
enum class RecordTag : std::uint8_t {
    MAP_SNAPSHOT = 1,
    TRANSFER_START = 2,
    TRANSFER_CHUNK = 3,
    WORLD_DELTA = 4,
    PERCEPTION_FRAME = 5,
    WORKER_SHUTDOWN = 6,
    BOT_INTENT = 7,
    WORKER_HEARTBEAT = 8,
};

/// The tag byte and the body of one record. A null record is refused (std::invalid_argument).
std::string encode_record(const WorkerRecord& record);
/// The record of `bytes` (a tag byte and a body); RecordCodecError for anything else.
WorkerRecord decode_record(std::string_view bytes);

/// The worker-input form of a record; none for an intent or a heartbeat.
std::optional<WorkerInput> as_worker_input(const WorkerRecord& record);
WorkerRecord to_record(const WorkerInput& input);
WorkerRecord to_record(const WorkerOutput& output);

}  // namespace kelvarn::bots
