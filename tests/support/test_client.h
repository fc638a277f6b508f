#pragma once

// A client of the game port for tests: a real ENet client on 127.0.0.1 that speaks the
// connection layer the way the retail client does. It sends its session ticket, frames every
// body (optionally as an LZF stream with back-references) and masks it with the ticket bytes;
// it collects what the server sends in order, unframed, with each packet's framing byte and
// the ENet flags it arrived with. Single-threaded; not copyable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetEvent;

namespace kelvarn::test {

using Bytes = std::vector<std::uint8_t>;

// One packet the server sent.
struct ServerPacket {
    Bytes datagram;           // the bytes as they came off ENet
    std::uint8_t prefix = 0;  // the framing byte
    Bytes body;               // the unframed body, id byte first
    std::uint32_t flags = 0;  // ENet flags: reliable, unsequenced or unreliable fragment
    int id() const { return body.empty() ? -1 : body[0]; }
};

// Unframes one server datagram: the framing byte, then literal runs only. Anything else (a
// back-reference, a short run, an empty datagram) raises std::runtime_error.
ServerPacket unframe_server_datagram(std::span<const std::uint8_t> datagram);

// A real LZF stream of `data` (literal runs and back-references), as a client may send it
// behind framing byte 49.
Bytes lzf_pack(std::span<const std::uint8_t> data);

// `packet`'s body decoded with `Packet`; std::runtime_error for another id.
template <class Packet>
Packet decode(const ServerPacket& packet) {
    if (packet.id() != Packet::id)
        throw std::runtime_error("packet id " + std::to_string(packet.id()) + " is not " +
                                 std::to_string(Packet::id));
    packets::ByteReader reader(std::span<const std::uint8_t>(packet.body).subspan(1));
    return packets::read_packet<Packet>(reader);
}

// How long a test waits for a whole map transfer: generous, since sanitizer builds on a loaded
// machine stream far slower than a release build.
inline constexpr std::chrono::milliseconds MAP_TRANSFER_TIMEOUT{30000};

struct SendOptions {
    bool reliable = true;
    // Unreliable and unsequenced, as the retail client sends ClientData (when not reliable).
    bool unsequenced = false;
    // Sends at once; otherwise the packet waits for flush() or the next service, so that many
    // share a datagram.
    bool flush = true;
    // Send the body as an LZF stream behind framing byte 49 instead of plain behind `prefix`.
    bool compress = false;
    std::uint8_t prefix = 48;
};

class TestClient;

// Services `clients` in turn until `done` holds for every one of them or `timeout` passes; true
// when all are done. Clients of one wave must be serviced side by side, as real ones are: one
// left alone while another is awaited stops acknowledging, and the server's ENet drops it once
// its reliable packets go unanswered for a few seconds.
bool wait_until_each(std::span<const std::unique_ptr<TestClient>> clients,
                     const std::function<bool(const TestClient&)>& done,
                     std::chrono::milliseconds timeout);

class TestClient {
  public:
    // `range_coder` must match the server's compression setting (on for Kelvarn). `address` is
    // the client's own IPv4 address. A network address is the server's too, so the server sees
    // a client that does not come from loopback; another loopback address (127.0.0.5) reaches
    // the server on 127.0.0.1, whose replies come from there, and the server sees 127.0.0.5.
    // `port` binds the client's own port (0: any).
    explicit TestClient(bool range_coder = true, std::string address = "127.0.0.1",
                        std::uint16_t port = 0);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Connects to the address's `port` with `protocol` as connect data; true once connected, false
    // when refused (see disconnect_reason()) or when nothing happened within `timeout`.
    bool connect(std::uint16_t port, std::uint32_t protocol = 168,
                 std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // The ENet connect id of the next connect. A client's ENet draws it from its host's address
    // and the second the host was made, so two clients made at once may draw the same one.
    void set_connect_id(std::uint32_t connect_id);

    // Sends a CONNECT to `port` and returns without servicing: the server's reply waits in the
    // socket until the client is next serviced, as one busy with its frame leaves it.
    void start_connect(std::uint16_t port, std::uint32_t protocol = 168);
    // From now on services the connection at most once every `frame`, taking all that came
    // meanwhile, as a game client's loop does (zero: whenever asked).
    void pace(std::chrono::milliseconds frame);

    // Sends SteamSessionTicket with `ticket` and `trailer` after it (masked with the key so
    // far), then masks every later body with `ticket`.
    void send_ticket(std::span<const std::uint8_t> ticket,
                     std::span<const std::uint8_t> trailer = {});
    // Masks, frames and sends one body (id byte first).
    void send_body(std::span<const std::uint8_t> body, SendOptions options = {});
    template <class Packet>
    void send_packet(const Packet& packet, SendOptions options = {}) {
        send_body(packet.generate(), options);
    }
    // Sends `datagram` exactly as given.
    void send_datagram(std::span<const std::uint8_t> datagram, bool reliable = true);
    // Sends `bytes` as one UDP datagram from this client's socket to the server, past ENet:
    // what a sender who spoofs this client's address and port can make the server read. To the
    // server's `port`, or (none given) to the peer's address.
    void send_raw(std::span<const std::uint8_t> bytes, std::optional<std::uint16_t> port = {});
    // The client's ENet peer of the server (null before connect()), for the ids and sequence
    // numbers a raw datagram needs.
    const _ENetPeer* enet_peer() const { return peer_; }
    // Sends what waits to be sent.
    void flush();
    // Packets ENet holds for sending (not yet in flight), counted up to `cap`.
    std::size_t backlog(std::size_t cap) const;
    // Whether a datagram waits in the client's socket, unread, within `wait`.
    bool datagram_waiting(std::chrono::milliseconds wait) const;

    // The key bodies are masked with; empty: none.
    const Bytes& session_key() const { return key_; }
    void set_session_key(Bytes key) { key_ = std::move(key); }

    // Services the connection for `window`, collecting what arrives.
    void pump(std::chrono::milliseconds window);
    // Services the connection until `done()` holds or `timeout` passes; done()'s last answer.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // The first collected packet with `id`, waiting up to `timeout` for one; null when none.
    const ServerPacket* wait_for_packet(
        int id, std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Waits until the server disconnected this client; false on timeout.
    bool wait_disconnected(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Everything collected so far, in order of arrival.
    const std::vector<ServerPacket>& packets() const { return packets_; }
    // Everything collected so far; the list starts empty again.
    std::vector<ServerPacket> take_packets();

    bool connected() const { return peer_ != nullptr && connected_; }
    // The client's UDP port, as the server sees it in the peer address.
    std::uint16_t local_port() const;
    // The reason the server disconnected (or refused) this client with.
    std::optional<std::uint32_t> disconnect_reason() const { return disconnect_reason_; }

    // Disconnects gracefully and waits briefly for the acknowledgement.
    void disconnect(std::uint32_t data = 0);

  private:
    void service(std::chrono::milliseconds wait);
    void handle(_ENetEvent& event);
    void send_framed(std::span<const std::uint8_t> datagram, std::uint32_t flags, bool flush);

    std::string address_;
    std::string server_address_;
    _ENetHost* host_ = nullptr;
    _ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    std::chrono::milliseconds frame_{0};
    std::chrono::steady_clock::time_point next_frame_;
    std::optional<std::uint32_t> disconnect_reason_;
    Bytes key_;
    std::vector<ServerPacket> packets_;
};

}  // namespace kelvarn::test
