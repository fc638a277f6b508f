#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

struct _ENetHost;
struct _ENetPeer;

namespace kelvarn::test {

// A real ENet client on 127.0.0.1 with one channel, as the retail client connects. Raw bytes
// only: framing and the session cipher are the caller's. Single-threaded; not copyable.
class EnetClient {
  public:
    struct Event {
        enum class Kind { none, connected, received, disconnected };
        Kind kind = Kind::none;
        std::vector<std::uint8_t> data;     // a received packet's bytes
        std::uint32_t disconnect_data = 0;  // the reason a disconnect carried
    };

    // `range_coder` must match the server's compression setting.
    explicit EnetClient(bool range_coder = true);
    ~EnetClient();
    EnetClient(const EnetClient&) = delete;
    EnetClient& operator=(const EnetClient&) = delete;

    // Starts a connection to 127.0.0.1:`port` with `connect_data` and waits for its outcome:
    // connected, refused (disconnected, with the reason) or nothing within `timeout`.
    Event connect(std::uint16_t port, std::uint32_t connect_data,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Sends one packet on channel 0 and flushes.
    void send(std::span<const std::uint8_t> bytes, bool reliable = true);

    // The next event within `timeout`, or Kind::none.
    Event wait(std::chrono::milliseconds timeout);

    // Disconnects gracefully with `data` and waits briefly for the acknowledgement.
    void disconnect(std::uint32_t data = 0);

    bool connected() const { return peer_ != nullptr && connected_; }

  private:
    _ENetHost* host_ = nullptr;
    _ENetPeer* peer_ = nullptr;
    bool connected_ = false;
};

}  // namespace kelvarn::test
