#pragma once

// A player on the game port as the retail client is one: a TestClient that joins through the
// whole loader handshake (ticket, clock sync, map validation with a foreign CRC so the full map
// streams, NewPlayerConnection) and then plays at the client's rates: one ClientData per 60 Hz
// frame, a position report every few frames, a clock sync every two seconds, short block lines
// now and then, fire of the loadout's gun at its interval with reloads, and a chat line about every
// ten seconds. Everything it does is paced by the `now` it is stepped with and seeded, so a run
// is repeatable up to timing. Single-threaded; the owner steps it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/test_client.h"

namespace kelvarn::test {

using SteadyClock = std::chrono::steady_clock;

// What a playing client does and how often; 0 switches an action off.
struct PlayRates {
    double frame_hz = 60.0;            // ClientData, one per frame
    int position_every_frames = 6;     // PositionData
    double clock_sync_seconds = 2.0;   // ClockSync
    double build_seconds = 4.0;        // mean pause between block lines (jittered by half)
    double chat_seconds = 10.0;        // mean pause between chat lines (jittered by a fifth)
    double fire_window_seconds = 3.0;  // trigger held this long ...
    double fire_pause_seconds = 3.0;   // ... then released this long
    double aim_pitch = -0.25;          // the aim's z part before normalising; negative is up
};

// What one client sent and received, in bytes of whole datagrams.
struct ClientTraffic {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t lines_sent = 0;
    std::uint64_t lines_echoed = 0;  // BlockLine echoes: lines the server took up (built or not)
    std::uint64_t shots_sent = 0;
    std::uint64_t chats_sent = 0;
};

class GameClient {
  public:
    enum class Phase { idle, connecting, loading, admitting, playing, gone };

    // `name` must be unique on the server (a renamed joiner is not recognised).
    GameClient(std::string name, std::uint64_t seed, PlayRates rates = {});
    ~GameClient();
    GameClient(const GameClient&) = delete;
    GameClient& operator=(const GameClient&) = delete;

    /// Binds the next connection to this loopback address (127.0.0.1 by default), so a link
    /// shaper can tell its traffic from the others'.
    void bind_to(std::string address) { local_address_ = std::move(address); }
    /// Connects to 127.0.0.1:`port` (waiting at most `timeout`) and sends the ticket and a clock
    /// sync; false when no connection came up.
    bool start(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(3));
    /// Sends the connect and returns; step() goes on with the join once the connection comes
    /// up (gone when it does not within 10 s). With a `frame` the connection is serviced once a
    /// frame from the start, as a game does while it connects.
    void begin(std::uint16_t port, std::chrono::milliseconds frame = {});
    /// Services the connection without waiting (once a frame while playing), follows the join
    /// and, once playing, sends whatever is due at `now`.
    void step(SteadyClock::time_point now);

    /// Disconnects gracefully.
    void leave();
    /// Ends the session without a goodbye: the ENet peer is reset and the socket closed, so the
    /// server notices only by its time-out.
    void drop();

    Phase phase() const { return phase_; }
    bool playing() const { return phase_ == Phase::playing; }
    const std::string& name() const { return name_; }
    int player_id() const { return player_id_; }
    // Connect to admitted (own CreatePlayer and Restock); none before. A map change keeps it.
    std::optional<std::chrono::duration<double>> join_time() const { return join_time_; }
    // Map changes this client was taken through (a second InitialInfo on the same connection).
    int reloads() const { return reloads_; }
    // The reason the server ended the session with, once it did.
    std::optional<std::uint32_t> disconnect_reason() const { return disconnect_reason_; }
    const ClientTraffic& traffic() const { return traffic_; }
    // The transport, for sending what an ordinary client never sends; null after drop().
    TestClient* transport() { return client_.get(); }
    // Own position as the server last replicated it; none before the first own row.
    const std::optional<std::array<float, 3>>& position() const { return position_; }
    // The frame label the next ClientData carries.
    std::int32_t label() const { return label_; }

    // Called with every packet received, before the client looks at it.
    std::function<void(const ServerPacket&)> on_packet;
    /// Takes its packets at every step rather than once a frame (it still plays once a frame),
    /// so a watcher times arrivals to the step: once a frame, an update a fraction of a
    /// millisecond past the frame's service shows as a gap of two frames.
    void receive_every_step(bool every) { receive_every_step_ = every; }

  private:
    void send_ticket();
    void receive(SteadyClock::time_point now);
    void handle(const ServerPacket& packet, SteadyClock::time_point now);
    void play(SteadyClock::time_point now);
    void send_frame(SteadyClock::time_point now);
    void maybe_build(SteadyClock::time_point now);
    void maybe_shoot(SteadyClock::time_point now);
    void send(std::span<const std::uint8_t> body, bool reliable = true);
    std::int32_t estimated_server_loop(SteadyClock::time_point now) const;
    double seconds_since_start(SteadyClock::time_point now) const;
    double jitter(double mean, double spread);

    std::string name_;
    std::mt19937_64 rng_;
    PlayRates rates_;
    std::unique_ptr<TestClient> client_;
    Phase phase_ = Phase::idle;
    SteadyClock::time_point started_{};
    std::optional<std::chrono::duration<double>> join_time_;
    std::optional<std::uint32_t> disconnect_reason_;
    ClientTraffic traffic_;
    int player_id_ = -1;
    // The gun of the loadout the server gave.
    int weapon_ = 0;
    bool receive_every_step_ = false;
    std::string local_address_ = "127.0.0.1";
    bool validation_sent_ = false;
    bool request_sent_ = false;
    int reloads_ = 0;

    // The server's loop at a known instant: from a clock sync, refined by each own row.
    std::optional<std::pair<SteadyClock::time_point, double>> loop_anchor_;
    std::int32_t label_ = 0;
    std::int32_t newest_update_loop_ = 0;
    // Own position as the server last replicated it; none before the first own row.
    std::optional<std::array<float, 3>> position_;

    // Play state.
    SteadyClock::time_point next_frame_{};
    std::int64_t frames_ = 0;
    double yaw_ = 0.0;
    SteadyClock::time_point next_clock_sync_{};
    SteadyClock::time_point next_build_{};
    SteadyClock::time_point next_chat_{};
    SteadyClock::time_point fire_until_{};
    SteadyClock::time_point next_fire_window_{};
    SteadyClock::time_point next_shot_{};
    SteadyClock::time_point reload_done_{};
    int rounds_ = 0;
    // Frames left with the block tool out; the line goes with the first of them.
    int block_frames_ = 0;
    bool line_pending_ = false;
};

}  // namespace kelvarn::test
