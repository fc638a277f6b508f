#pragma once

// The capture side of the parity telemetry: the authoritative snapshot of one player that
// answers a client sample, the categorised difference between the client's view and that
// snapshot, the capture line and reply encodings, the latest-summary text, and the capture
// writer: a bounded queue of immutable work items and the thread "debug-parity-writer", the only
// owner of capture file handles. Producers never wait: a full queue refuses the item and the
// producer counts it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/base/bounded_queue.h"

namespace kelvarn {

class KelvarnServer;
class Player;

namespace debug_parity {

// Snapshot fallbacks when the player's body cannot be read.
inline constexpr double FALLBACK_HEIGHT = 2.7;
inline constexpr double FALLBACK_CONTACT_OFFSET = 2.25;
// The difference's thresholds, in blocks (orientation: length of the unit-vector delta).
inline constexpr double POSITION_TOLERANCE = 0.25;
inline constexpr double VELOCITY_TOLERANCE = 0.25;
inline constexpr double ORIENTATION_TOLERANCE = 0.05;
inline constexpr double SURFACE_Z_TOLERANCE = 0.5;
inline constexpr double ANCHOR_DELTA_TOLERANCE = 0.2;
inline constexpr double STEP_DELTA_TOLERANCE = 0.35;
inline constexpr double DRIFT_TOLERANCE = 0.25;

// Shared counters. Written from the receive thread, the event-loop thread and the writer thread,
// so every one is atomic; read by anyone.
struct DebugParityCounters {
    std::atomic<std::uint64_t> dropped_records{0};       // full capture queue, byte cap
    std::atomic<std::uint64_t> rate_limited_samples{0};  // session samples and self-row samples
    std::atomic<std::uint64_t> writer_errors{0};         // open, encode, write, flush, close
    std::atomic<std::uint64_t> ignored_datagrams{0};     // sent from a non-loopback address
    std::atomic<std::uint64_t> dropped_messages{0};      // decoded, but the inbox was full
    std::atomic<std::uint64_t> refused_sessions{0};      // beyond the sessions-created bound
    std::atomic<std::uint64_t> refused_overrides{0};     // without this run's token
};

/// The authoritative snapshot of `player` (event-loop thread: it reads gameplay state).
nlohmann::json build_server_snapshot(const KelvarnServer& server, const Player& player,
                                     const std::map<std::string, double>& override_state);

/// The categorised difference between a client payload and a server snapshot. Pure; any part of
/// either may be missing or of the wrong type, which counts as absent.
nlohmann::json build_difference(const nlohmann::json& client_payload,
                                const nlohmann::json& server_snapshot);

/// One capture line: `record` with `session_id` added, keys sorted, ", " and ": " separators,
/// every non-ASCII character escaped, then a line feed.
std::string encode_capture_line(const nlohmann::json& record, const std::string& session_id);

/// A reply datagram: keys sorted, no spaces, every non-ASCII character escaped.
std::string encode_reply(const nlohmann::json& reply);

/// `value` as the summary prints it: text as is, True/False, None, {'key': value, ...}.
std::string summary_value(const nlohmann::json& value);

// Who a latest summary is about.
struct SummarySubject {
    std::string session_id;
    std::string player_name;
    int player_id = -1;
    std::string transport_host;
    std::int64_t transport_port = 0;
};

/// The latest-summary text of one handler record ("toggle", "override_*" or "sample").
std::string build_summary_text(const SummarySubject& subject, const nlohmann::json& record,
                               const std::map<std::string, double>& override_state);

// One unit of work for the writer; immutable once offered.
enum class CaptureItemKind { record, summary, end };

struct CaptureWorkItem {
    CaptureItemKind kind = CaptureItemKind::record;
    std::filesystem::path path;  // the target file
    std::string session_id;      // written into each line of a record
    nlohmann::json record;       // kind record
    std::string text;            // kind summary: the whole file
};

struct CaptureWriterSettings {
    std::size_t queue_capacity = 256;
    double flush_interval = 1.0;  // seconds
    std::size_t flush_batch = 128;
    std::size_t max_open_files = 32;
    std::uint64_t max_bytes = 256ull * 1024 * 1024;
};

// The capture queue and its writer thread. Construction starts the thread; `offer` may be called
// from any thread; `stop` (also run by the destructor) from one thread at a time.
class CaptureWriter {
  public:
    static constexpr double STOP_WAIT_SECONDS = 5.0;

    CaptureWriter(CaptureWriterSettings settings, DebugParityCounters& counters);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    /// Queues one item without waiting; false (and one `dropped_records`) when the queue is full
    /// or the writer has stopped.
    bool offer(CaptureWorkItem item);
    /// Queues the end marker behind every accepted item (waiting for room), waits up to
    /// STOP_WAIT_SECONDS for the thread to finish them, then joins it. Idempotent.
    void stop();
    /// Whether the thread runs and accepts items.
    bool running() const { return accepting_.load(); }

    /// Items waiting now.
    std::size_t queued() const { return queue_.size(); }
    /// Capture files the writer holds open now (at most max_open_files).
    std::size_t open_files() const { return open_files_.load(); }
    /// Record bytes written over the writer's life (at most max_bytes).
    std::uint64_t bytes_written() const { return bytes_written_.load(); }
    const CaptureWriterSettings& settings() const { return settings_; }

  private:
    struct OpenFile;
    void run();

    const CaptureWriterSettings settings_;
    DebugParityCounters& counters_;  // outlives the writer
    BoundedQueue<CaptureWorkItem> queue_;
    std::atomic<bool> accepting_{true};
    std::atomic<bool> abort_{false};  // leave at once; set when the end marker cannot be queued
    std::atomic<std::size_t> open_files_{0};
    std::atomic<std::uint64_t> bytes_written_{0};
    std::promise<void> finished_;
    std::future<void> finished_future_;
    std::thread thread_;  // "debug-parity-writer"
};

}  // namespace debug_parity
}  // namespace kelvarn
