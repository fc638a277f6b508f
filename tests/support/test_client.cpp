/*
 * Drives a real ENet connection to the server under test, sending framed bodies and collecting
 * what comes back. Bodies go through send_body, which masks and frames them, to send_framed, which
 * hands them to ENet. Nothing is received unless service() runs: connect, pump and the wait
 * functions call it in a loop, and handle() turns each event into a change of connected_, peer_,
 * disconnect_reason_ or packets_. The host has a single peer, so a client holds one connection at
 * a time.
 */
#include "support/test_client.h"

#include <enet/enet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace kelvarn::test {

namespace {

constexpr std::uint8_t STEAM_SESSION_TICKET_ID = 105;
constexpr std::uint8_t LZF_PREFIX = 49;
// A control byte below 32 opens a literal run of that value plus one bytes; from 32 up it opens a
// back-reference.
constexpr std::size_t LZF_MAX_LITERAL = 32;
constexpr std::size_t LZF_MAX_DISTANCE = 8192;
constexpr std::size_t LZF_MAX_MATCH = 264;  // 7 + 255 + 2

// Several clients may live in one test process, and the flag starts ENet once for them all. A
// throw leaves the flag unset, so the next client tries again.
void initialise_enet() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    });
}

using Clock = std::chrono::steady_clock;

// Clamped at zero because a negative count cast to ENet's unsigned wait would become a very long
// one.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// Bytes 48, 2, 7, 8, 9 give prefix 48 and body 7, 8, 9, since control byte 2 means three literals.
// The framing byte alone gives an empty body, and so id -1.
ServerPacket unframe_server_datagram(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) throw std::runtime_error("empty datagram");
    ServerPacket packet;
    packet.datagram.assign(datagram.begin(), datagram.end());
    packet.prefix = datagram[0];
    std::size_t at = 1;
    while (at < datagram.size()) {
        const std::size_t control = datagram[at++];
        if (control >= LZF_MAX_LITERAL)
            throw std::runtime_error("not a literal run at byte " + std::to_string(at - 1));
        const std::size_t run = control + 1;
        if (datagram.size() - at < run)
            throw std::runtime_error("short literal run at byte " + std::to_string(at - 1));
        packet.body.insert(packet.body.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at),
                           datagram.begin() + static_cast<std::ptrdiff_t>(at + run));
        at += run;
    }
    return packet;
}

// Greedy: at each position it tries only the latest earlier place with the same three bytes and
// takes that match as far as it goes. Ten equal bytes v become 0, v, 224, 0, 0: one literal, then
// a match of length 9 at distance 1.
Bytes lzf_pack(std::span<const std::uint8_t> data) {
    Bytes out;
    Bytes literal;
    const auto flush = [&] {
        if (literal.empty()) return;
        out.push_back(static_cast<std::uint8_t>(literal.size() - 1));
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    // The latest position of each 3-byte sequence.
    std::unordered_map<std::uint32_t, std::size_t> latest;
    // Reads three bytes, so at + 3 must not pass the end of data. They are packed without loss, so
    // equal keys mean a match of at least three.
    const auto key = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[at] | (data[at + 1] << 8) | (data[at + 2] << 16));
    };
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t length = 0;
        std::size_t distance = 0;
        if (at + 3 <= data.size()) {
            const auto found = latest.find(key(at));
            if (found != latest.end() && at - found->second <= LZF_MAX_DISTANCE) {
                const std::size_t from = found->second;
                // The source may run into the bytes being matched, as with distance 1; a decoder
                // copying byte by byte recreates them.
                const std::size_t most = std::min(LZF_MAX_MATCH, data.size() - at);
                while (length < most && data[from + length] == data[at + length]) ++length;
                distance = at - from;
            }
            // Stored after the lookup, or the position would find itself at distance 0.
            latest[key(at)] = at;
        }
        if (length < 3) {
            literal.push_back(data[at++]);
            if (literal.size() == LZF_MAX_LITERAL) flush();
            continue;
        }
        // Pending literals come earlier in the data, so they must be written before the
        // back-reference.
        flush();
        const std::size_t code = length - 2;
        const std::size_t offset = distance - 1;
        // Codes 1 to 6 (lengths 3 to 8) fit in the top three bits; 7 there means a further byte
        // holds the rest. Length 264 gives code 262 and a further byte of 255, the largest it can
        // hold.
        if (code < 7) {
            out.push_back(static_cast<std::uint8_t>((code << 5) | (offset >> 8)));
        } else {
            out.push_back(static_cast<std::uint8_t>((7 << 5) | (offset >> 8)));
            out.push_back(static_cast<std::uint8_t>(code - 7));
        }
        out.push_back(static_cast<std::uint8_t>(offset & 0xFF));
        for (std::size_t i = 1; i < length && at + i + 3 <= data.size(); ++i)
            latest[key(at + i)] = at + i;
        at += length;
    }
    flush();
    return out;
}

// server_address_ is built from address_, so address_ must stay declared first. With the default
// address and port 0 the host gets no local address, and the system picks the port.
TestClient::TestClient(bool range_coder, std::string address, std::uint16_t port)
    : address_(std::move(address)),
      server_address_(address_.starts_with("127.") ? "127.0.0.1" : address_) {
    initialise_enet();
    ENetAddress local{};
    const bool bound = address_ != "127.0.0.1" || port != 0;
    if (bound) {
        if (enet_address_set_host_ip(&local, address_.c_str()) != 0)
            throw std::runtime_error("not an IPv4 address: " + address_);
        local.port = port;
    }
    host_ = enet_host_create(bound ? &local : nullptr, 1, 1, 0, 0);
    if (host_ == nullptr) throw std::runtime_error("cannot create an ENet client host");
    if (range_coder) enet_host_compress_with_range_coder(host_);
}

// The reset drops the connection without telling the server; call disconnect() first for a
// graceful end. The peer lives inside the host, so it goes first.
TestClient::~TestClient() {
    if (peer_ != nullptr) enet_peer_reset(peer_);
    if (host_ != nullptr) enet_host_destroy(host_);
}

bool TestClient::connect(std::uint16_t port, std::uint32_t protocol,
                         std::chrono::milliseconds timeout) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, server_address_.c_str());
    address.port = port;
    disconnect_reason_.reset();
    peer_ = enet_host_connect(host_, &address, 1, protocol);
    if (peer_ == nullptr) throw std::runtime_error("no free ENet peer for the connection");
    const auto deadline = Clock::now() + timeout;
    // A refusal ends the loop early, because handle() then clears peer_.
    while (!connected_ && peer_ != nullptr && Clock::now() < deadline)
        service(std::min(left_until(deadline), std::chrono::milliseconds(10)));
    return connected();
}

std::uint16_t TestClient::local_port() const {
    ENetAddress address{};
    if (enet_socket_get_address(host_->socket, &address) != 0)
        throw std::runtime_error("the client socket has no address");
    return address.port;
}

void TestClient::send_ticket(std::span<const std::uint8_t> ticket,
                             std::span<const std::uint8_t> trailer) {
    packets::ByteWriter writer;
    writer.write_byte(STEAM_SESSION_TICKET_ID);
    writer.write_int(static_cast<std::int32_t>(ticket.size()));
    writer.write(ticket);
    writer.write(trailer);
    send_body(writer.data());
    // Set after the send, so the ticket itself goes out under the old key, or unmasked if there
    // was none. An empty ticket turns masking off.
    key_.assign(ticket.begin(), ticket.end());
}

void TestClient::send_body(std::span<const std::uint8_t> body, SendOptions options) {
    Bytes masked(body.begin(), body.end());
    if (!key_.empty())
        for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= key_[i % key_.size()];
    Bytes datagram;
    if (options.compress) {
        datagram.push_back(LZF_PREFIX);
        const Bytes stream = lzf_pack(masked);
        datagram.insert(datagram.end(), stream.begin(), stream.end());
    } else {
        datagram.push_back(options.prefix);
        datagram.insert(datagram.end(), masked.begin(), masked.end());
    }
    const std::uint32_t flags = options.reliable      ? ENET_PACKET_FLAG_RELIABLE
                                : options.unsequenced ? ENET_PACKET_FLAG_UNSEQUENCED
                                                      : 0;
    send_framed(datagram, flags, options.flush);
}

void TestClient::send_datagram(std::span<const std::uint8_t> datagram, bool reliable) {
    send_framed(datagram, reliable ? ENET_PACKET_FLAG_RELIABLE : 0, true);
}

void TestClient::send_raw(std::span<const std::uint8_t> bytes, std::optional<std::uint16_t> port) {
    ENetAddress to{};
    if (port) {
        enet_address_set_host_ip(&to, server_address_.c_str());
        to.port = *port;
    } else if (peer_ != nullptr) {
        to = peer_->address;
    } else {
        throw std::runtime_error("a raw send needs the server's address");
    }
    ENetBuffer buffer{};
    buffer.data = const_cast<std::uint8_t*>(bytes.data());
    buffer.dataLength = bytes.size();
    if (enet_socket_send(host_->socket, &to, &buffer, 1) < 0)
        throw std::runtime_error("the raw datagram could not be sent");
}

void TestClient::send_framed(std::span<const std::uint8_t> datagram, std::uint32_t flags,
                             bool flush) {
    if (!connected()) {
        // Reason 0 is the client's own ENet giving up (or a server disconnect without one).
        throw std::runtime_error(
            disconnect_reason_ ? "send on an unconnected client (disconnected, reason " +
                                     std::to_string(*disconnect_reason_) + ")"
                               : std::string("send on an unconnected client (never connected)"));
    }
    ENetPacket* packet = enet_packet_create(datagram.data(), datagram.size(), flags);
    if (packet == nullptr) throw std::runtime_error("cannot create an ENet packet");
    // On success ENet owns the packet; on failure it is still ours to free.
    if (enet_peer_send(peer_, 0, packet) != 0) enet_packet_destroy(packet);
    if (flush) enet_host_flush(host_);
}

void TestClient::flush() {
    if (host_ != nullptr) enet_host_flush(host_);
}

// Counts ENet commands, so a packet split into fragments counts once per fragment. cap bounds the
// walk over a long queue.
std::size_t TestClient::backlog(std::size_t cap) const {
    if (peer_ == nullptr) return 0;
    std::size_t count = 0;
    ENetList& queue = peer_->outgoingCommands;
    for (ENetListIterator it = enet_list_begin(&queue); it != enet_list_end(&queue) && count < cap;
         it = enet_list_next(it))
        ++count;
    return count;
}

// Call it before connecting. Id 0 works too: the subtraction wraps to 4294967295 and the increment
// brings it back to 0.
void TestClient::set_connect_id(std::uint32_t connect_id) {
    // ENet's connect takes the host's seed once incremented.
    host_->randomSeed = connect_id - 1;
}

void TestClient::start_connect(std::uint16_t port, std::uint32_t protocol) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, server_address_.c_str());
    address.port = port;
    disconnect_reason_.reset();
    connected_ = false;
    peer_ = enet_host_connect(host_, &address, 1, protocol);
    if (peer_ == nullptr) throw std::runtime_error("no free ENet peer for the connection");
    // The connect call only queues the CONNECT, and no service follows here to send it.
    enet_host_flush(host_);
}

// poll leaves the datagram in the socket for the next service. A timeout and an error both give
// false.
bool TestClient::datagram_waiting(std::chrono::milliseconds wait) const {
    pollfd ready{static_cast<int>(host_->socket), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

void TestClient::pace(std::chrono::milliseconds frame) {
    frame_ = frame;
    next_frame_ = Clock::now() + frame;
}

// Without pacing, one call handles at most one event, so callers loop.
void TestClient::service(std::chrono::milliseconds wait) {
    if (frame_.count() > 0) {
        // Once a frame, everything that came meanwhile, as a game's loop takes it.
        const auto now = Clock::now();
        if (now < next_frame_) {
            // The frame is due after the caller's wait ends, so ENet is not touched: nothing is
            // read or acknowledged.
            if (next_frame_ - now > wait) {
                std::this_thread::sleep_for(wait);
                return;
            }
            std::this_thread::sleep_until(next_frame_);
        }
        // Missed frames are not caught up one by one: with 16 ms frames and one due at 100, a
        // service at 100 sets 116, but one at 150 sets 150.
        next_frame_ = std::max(next_frame_ + frame_, Clock::now());
        ENetEvent event{};
        for (int got = 0; (got = enet_host_service(host_, &event, 0)) != 0; event = ENetEvent{}) {
            if (got < 0) throw std::runtime_error("enet_host_service failed");
            handle(event);
        }
        return;
    }
    ENetEvent event{};
    const int got = enet_host_service(host_, &event, static_cast<enet_uint32>(wait.count()));
    if (got < 0) throw std::runtime_error("enet_host_service failed");
    if (got == 0) return;
    handle(event);
}

void TestClient::handle(ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            // The server sees the connection only once our acknowledgement arrives, and a test
            // may not service the client again for a while.
            enet_host_flush(host_);
            connected_ = true;
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            const std::span<const std::uint8_t> bytes(event.packet->data, event.packet->dataLength);
            const std::uint32_t flags = event.packet->flags;
            try {
                ServerPacket packet = unframe_server_datagram(bytes);
                packet.flags = flags;
                packets_.push_back(std::move(packet));
            } catch (const std::runtime_error& error) {
                // Marks the test failed but lets it run on. The raw packet is kept with an empty
                // body, so its place in the order of arrival is not lost.
                ADD_FAILURE() << "badly framed server packet: " << error.what();
                ServerPacket packet;
                packet.datagram.assign(bytes.begin(), bytes.end());
                packet.flags = flags;
                packets_.push_back(std::move(packet));
            }
            // The receiver owns the packet, and bytes points into it, so it is freed only after
            // the copies above.
            enet_packet_destroy(event.packet);
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            connected_ = false;
            // ENet has already reset the peer, so the pointer is just dropped. Clearing it ends
            // the loops that wait on peer_.
            peer_ = nullptr;
            disconnect_reason_ = event.data;
            break;
        case ENET_EVENT_TYPE_NONE:
            break;
    }
}

void TestClient::pump(std::chrono::milliseconds window) {
    const auto deadline = Clock::now() + window;
    do {
        service(std::min(left_until(deadline), std::chrono::milliseconds(10)));
    } while (Clock::now() < deadline);
}

// A condition that already holds returns without servicing. done is called again after each
// service, so it must bear repeated calls.
bool TestClient::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        service(std::min(left_until(deadline), std::chrono::milliseconds(10)));
    }
    return true;
}

// Searches from the oldest packet and removes none, so an earlier arrival with this id counts;
// call take_packets() first to wait for a new one. The pointer refers into packets_ and may dangle
// once another packet is collected.
const ServerPacket* TestClient::wait_for_packet(int id, std::chrono::milliseconds timeout) {
    const auto find = [&]() -> const ServerPacket* {
        for (const auto& packet : packets_)
            if (packet.id() == id) return &packet;
        return nullptr;
    };
    wait_until([&] { return find() != nullptr; }, timeout);
    return find();
}

// peer_ is also null before the first connect, so a recorded reason is required as well.
bool TestClient::wait_disconnected(std::chrono::milliseconds timeout) {
    return wait_until([&] { return peer_ == nullptr && disconnect_reason_.has_value(); }, timeout);
}

std::vector<ServerPacket> TestClient::take_packets() {
    std::vector<ServerPacket> out = std::move(packets_);
    packets_.clear();
    return out;
}

void TestClient::disconnect(std::uint32_t data) {
    if (!connected()) return;
    enet_peer_disconnect(peer_, data);
    wait_until([&] { return peer_ == nullptr; }, std::chrono::seconds(1));
    // No answer came in time: the reset frees the host's only peer for a later connect.
    if (peer_ != nullptr) enet_peer_reset(peer_);
    peer_ = nullptr;
    connected_ = false;
}

// With no clients it is true at once. The deadline is checked between rounds of about 1 ms per
// client, so 50 clients can overrun it by some 50 ms.
bool wait_until_each(std::span<const std::unique_ptr<TestClient>> clients,
                     const std::function<bool(const TestClient&)>& done,
                     std::chrono::milliseconds timeout) {
    const auto all_done = [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [&](const auto& client) { return done(*client); });
    };
    const auto deadline = Clock::now() + timeout;
    while (!all_done()) {
        if (Clock::now() >= deadline) return all_done();
        for (const auto& client : clients) client->pump(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kelvarn::test
