#pragma once

// Parity telemetry: an opt-in diagnostic channel between the server and the project's own
// native client on the same machine. The client sends its view of its own player's physics as
// JSON datagrams over loopback UDP; the server answers each accepted sample with its
// authoritative snapshot and a categorised difference, records everything in capture files and
// lets the client tune the native movement overrides at run time.
//
// Threads: the event-loop thread constructs the manager, runs every message handler, produces
// the samples and closes it. The receive thread "debug-parity" only receives, decodes and hands
// {message, sender} to a bounded inbox that the event loop drains, so no gameplay state is
// touched off the loop. The writer thread (debug_parity_capture.h) only writes files.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "server/base/bounded_queue.h"
#include "server/players/debug_parity_capture.h"
#include "server/players/player_input.h"

namespace kelvarn {

class KelvarnServer;
class Player;

// Sessions one manager may create over its life: each one is a capture file, and a client that
// requests a new session id per message would otherwise create files without end.
inline constexpr std::size_t MAX_SESSIONS_CREATED = 256;
// Capture files the writer keeps open at once; the least recently written one is flushed and
// closed to make room (reopening appends).
inline constexpr std::size_t MAX_OPEN_CAPTURE_FILES = 32;
// Record bytes written over the manager's life across all capture files, so a chatty client
// cannot fill the disk; later records are dropped and counted.
inline constexpr std::uint64_t MAX_CAPTURE_BYTES = 256ull * 1024 * 1024;
// Decoded messages waiting for the event loop; a full inbox drops the newest and counts it.
inline constexpr std::size_t PARITY_INBOX_CAPACITY = 256;
// The file in the capture folder that holds this run's override token, readable by the
// operator's account alone; override messages must carry the token under "token".
inline constexpr std::string_view PARITY_TOKEN_FILE = "debug_parity_token";
// Random bytes of the token (written as twice as many hex digits).
inline constexpr std::size_t PARITY_TOKEN_BYTES = 16;
// One "override refused" warning per this many seconds at most.
inline constexpr double PARITY_REFUSAL_LOG_SECONDS = 10.0;
// Messages one turn of the event loop handles before it lets the game run again.
inline constexpr std::size_t MAX_MESSAGES_PER_DRAIN = 32;
// The largest UDP payload; the receive buffer is one byte larger to see truncation.
inline constexpr std::size_t MAX_PARITY_DATAGRAM_BYTES = 65535;
// Nesting depth of an accepted message: the handlers and encoders walk values recursively.
inline constexpr int MAX_PARITY_MESSAGE_DEPTH = 32;
// A requested session id becomes part of a file name; longer ids count as absent.
inline constexpr std::size_t MAX_SESSION_ID_LENGTH = 64;
inline constexpr double PARITY_RECEIVE_TIMEOUT_SECONDS = 0.1;
// One latest summary per second at most, for all sessions together.
inline constexpr double PARITY_SUMMARY_INTERVAL_SECONDS = 1.0;
inline constexpr int PARITY_SCHEMA_VERSION = 1;
// Advertised to the client whatever rate is configured.
inline constexpr int PARITY_CAPABILITY_SAMPLE_HZ = 10;
// Lowest buffered labels listed in an input sample.
inline constexpr std::size_t INPUT_SAMPLE_QUEUED_LABELS = 8;

// The manager's bounds; tests lower them to reach them.
struct DebugParityLimits {
    std::size_t sessions_created = MAX_SESSIONS_CREATED;
    std::size_t open_capture_files = MAX_OPEN_CAPTURE_FILES;
    std::uint64_t capture_bytes = MAX_CAPTURE_BYTES;
};

// One client's telemetry session for one player id. Event-loop thread only.
struct DebugParitySession {
    int player_id = -1;
    std::string player_name;
    std::string session_id;
    bool enabled = false;  // the client's last toggle
    std::int64_t last_sample_id = 0;
    std::filesystem::path capture_path;
    std::optional<asio::ip::udp::endpoint> client_addr;  // where the client last wrote from
    double next_sample_at = 0.0;                         // monotonic seconds
};

class DebugParityManager {
  public:
    using Address = asio::ip::udp::endpoint;

    /// Creates the capture folder (`logs` below the working directory unless given; failure
    /// throws), resets the native movement overrides, starts the writer with `debug_parity` or
    /// `debug_selfrow` and the loopback transport with `debug_parity`. Event-loop thread.
    DebugParityManager(KelvarnServer& server,
                       std::optional<std::filesystem::path> base_directory = std::nullopt,
                       DebugParityLimits limits = {});
    /// Closes the manager if `close` was not called.
    ~DebugParityManager();
    DebugParityManager(const DebugParityManager&) = delete;
    DebugParityManager& operator=(const DebugParityManager&) = delete;

    /// An admitted player: with `debug_parity` on it gets a session. Event-loop thread.
    void on_player_join(const Player& player);
    /// Handles one decoded message; ignored while `debug_parity` is off or after `close`.
    /// Replies go to `address` (none: no reply). Throws on fields of the wrong type, after which
    /// the message counts as dropped. Event-loop thread.
    void handle_transport_message(const nlohmann::json& message,
                                  const std::optional<Address>& address);
    /// Stops the transport, resets every native movement override, joins the receive thread
    /// and stops the writer behind every accepted record. Idempotent. Event-loop thread.
    void close();

    /// Queues one own-row sample, at most `debug_parity_sample_hz` per second per player; only
    /// with `debug_selfrow` on and the writer running. Event-loop thread; never waits.
    void write_selfrow_sample(const Player& player, std::int64_t stamp);
    /// Queues one input sample for a simulated owner tick; only with `debug_selfrow` on and the
    /// writer running. Event-loop thread; never waits.
    void write_input_sample(const Player& player, std::optional<std::int64_t> loop,
                            const std::optional<MovementFlags>& applied_flags, bool starved,
                            bool synthesized);

    /// The address the socket may bind for `host`: an IPv4 address in 127.0.0.0/8, "::1", or
    /// "localhost" as 127.0.0.1; none for anything else.
    static std::optional<asio::ip::address> loopback_bind_address(std::string_view host);
    /// Whether a requested session id may be used: 1 to MAX_SESSION_ID_LENGTH ASCII letters,
    /// digits, "-" and "_".
    static bool valid_session_id(std::string_view id);
    /// One datagram as a message: valid UTF-8 holding one JSON object nested at most
    /// MAX_PARITY_MESSAGE_DEPTH deep; none otherwise.
    static std::optional<nlohmann::json> decode_datagram(std::string_view datagram);

    /// Whether the UDP socket is bound and the receive thread runs.
    bool transport_running() const { return fd_ >= 0; }
    /// The bound local port while the transport runs.
    std::optional<std::uint16_t> bound_port() const { return bound_port_; }
    /// Whether capture items are accepted.
    bool writer_running() const { return writer_ && writer_->running(); }
    /// Sessions created over the manager's life (at most the limit).
    std::size_t sessions_created() const { return sessions_created_; }
    const std::filesystem::path& capture_folder() const { return capture_folder_; }
    /// Where this run's override token is written while `debug_parity` is on.
    std::filesystem::path override_token_path() const {
        return capture_folder_ / PARITY_TOKEN_FILE;
    }
    /// Capture files open now and record bytes written so far (0 without a writer).
    std::size_t open_capture_files() const { return writer_ ? writer_->open_files() : 0; }
    std::uint64_t capture_bytes_written() const { return writer_ ? writer_->bytes_written() : 0; }

    // Player id -> session; entries are replaced, never removed. Event-loop thread.
    std::map<int, DebugParitySession> sessions;
    // The native override table in force as last read (name -> value). Event-loop thread.
    std::map<std::string, double> override_state;
    // Any thread (atomics).
    debug_parity::DebugParityCounters counters;
    // Monotonic seconds for the rate limits; replaceable so tests drive them. Event-loop thread.
    std::function<double()> monotonic_clock;

  private:
    struct InboundMessage {
        nlohmann::json message;
        Address sender;
    };
    // The hand-over from the receive thread to the event loop. Shared so a drain posted before
    // the manager went away finds it gone rather than touching a dead manager.
    struct Inbox {
        Inbox(std::size_t capacity, DebugParityManager* manager)
            : queue(capacity), owner(manager) {}
        BoundedQueue<InboundMessage> queue;  // any thread
        std::atomic<bool> drain_posted{false};
        DebugParityManager* owner;  // followed on the event loop only
    };

    void _start_transport();
    // Draws this run's override token and writes it where only the operator can read it; on any
    // failure the token stays empty and every override is refused.
    void _write_override_token();
    // Whether the message carries this run's token.
    bool _override_authorised(const nlohmann::json& message) const;
    void _receive_loop(int fd);  // receive thread
    void _schedule_drain();      // any thread
    void _drain_inbox();         // event-loop thread

    // Event-loop thread below.
    const Player* _resolve_player(const nlohmann::json& message, const std::string& type) const;
    DebugParitySession* _session_for(const Player& player,
                                     const std::optional<std::string>& requested,
                                     const std::optional<Address>& address);
    DebugParitySession* _start_session(const Player& player,
                                       const std::optional<std::string>& requested);
    std::string _fresh_session_id();
    nlohmann::json _record(std::string_view kind, const DebugParitySession& session) const;
    void _queue_record(const DebugParitySession& session, nlohmann::json record);
    void _update_summary(const DebugParitySession& session, const nlohmann::json& record);
    void _refresh_override_state();
    /// A hello answer; a refused one (`enabled` false) carries `reason`.
    nlohmann::json _hello_reply(const std::string& session_id, bool enabled,
                                std::string_view reason = "player_not_found") const;
    // The answer to a message of `type` whose session the bound refused: the reply that type
    // gets, marked with "enabled" 0 and "reason" "session_limit".
    nlohmann::json _session_limit_reply(const std::string& type, const std::string& session_id,
                                        const nlohmann::json& payload) const;
    nlohmann::json _override_state_reply(const std::string& session_id,
                                         std::string_view reason) const;
    void _send(const nlohmann::json& reply, const std::optional<Address>& address) const;

    void _handle_hello(DebugParitySession& session, const std::optional<Address>& address);
    void _handle_toggle(DebugParitySession& session, const nlohmann::json& payload,
                        const nlohmann::json& anchors, const std::optional<Address>& address);
    void _handle_event(DebugParitySession& session, const nlohmann::json& payload,
                       const nlohmann::json& anchors);
    void _handle_sample(DebugParitySession& session, const Player& player,
                        const nlohmann::json& payload, const nlohmann::json& anchors,
                        const std::optional<Address>& address);
    void _handle_override_set(DebugParitySession& session, const nlohmann::json& payload,
                              const nlohmann::json& anchors, const std::optional<Address>& address);
    void _handle_override_reset(DebugParitySession& session, const nlohmann::json& payload,
                                const nlohmann::json& anchors,
                                const std::optional<Address>& address);
    // The record, summary and reply of a successful set or reset of `name`.
    void _record_override_change(std::string_view kind, DebugParitySession& session,
                                 const std::string& name, const nlohmann::json& anchors,
                                 const std::optional<Address>& address);
    void _handle_override_reset_all(DebugParitySession& session, const nlohmann::json& anchors,
                                    const std::optional<Address>& address);

    KelvarnServer& server_;
    const asio::any_io_executor executor_;        // posted to from the receive thread
    const std::filesystem::path capture_folder_;  // fixed at construction
    const DebugParityLimits limits_;
    // Settings read once at construction.
    bool parity_enabled_ = false;
    std::string host_;
    std::int64_t port_ = 0;
    double sample_rate_ = 10.0;
    // Event-loop thread.
    bool closed_ = false;
    std::size_t sessions_created_ = 0;
    std::optional<double> last_summary_at_;         // monotonic
    std::string override_token_;                    // empty: no override is accepted
    std::optional<double> last_refusal_logged_at_;  // monotonic
    bool session_bound_logged_ = false;             // the bound's warning is written once
    std::map<int, double> selfrow_next_at_;         // player id -> monotonic; roster ids only
    std::mt19937_64 session_random_;
    // The socket: written by the event-loop thread only (start, close); the receive thread gets
    // its own copy of the descriptor and is joined before the descriptor is closed.
    int fd_ = -1;
    std::optional<std::uint16_t> bound_port_;
    std::atomic<bool> stopping_{false};                    // any thread
    std::shared_ptr<Inbox> inbox_;                         // set at construction, then only read
    std::unique_ptr<debug_parity::CaptureWriter> writer_;  // uses `counters`: declared after it
    std::thread receive_thread_;                           // "debug-parity"
};

}  // namespace kelvarn
