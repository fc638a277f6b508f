#pragma once

// Publishes which cosmetic items each connected player has equipped to every client whose
// verified community identity declared the cosmetics capability. Only item identifiers travel:
// an envelope under packet id 240. The task and publish() run on the event-loop thread; only
// the HTTP fetch runs on the bridge's worker pool.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/base/task_set.h"

namespace kelvarn {

class Connection;
class VelmoraMasterService;

inline constexpr std::uint8_t COSMETIC_PACKET_ID = 240;
// Every envelope opens with these bytes: the packet id, then "QKC1".
inline constexpr std::string_view COSMETIC_MAGIC = "\xF0QKC1";
static_assert(static_cast<std::uint8_t>(COSMETIC_MAGIC[0]) == COSMETIC_PACKET_ID);
// Longest envelope, the id byte included.
inline constexpr std::size_t COSMETIC_MAX_PACKET_BYTES = 8192;
inline constexpr std::size_t COSMETIC_FETCH_BATCH = 32;
inline constexpr std::size_t COSMETIC_MAX_RESPONSE_BYTES = 262144;
inline constexpr double COSMETIC_REFRESH_SECONDS = 5.0;

/// Whether the connection's player carries the cosmetics capability.
bool cosmetic_capable(const Connection& connection);

/// The envelope of one player's items (an item list as the service gives it, cleaned here);
/// std::invalid_argument for a bad player id or an envelope over the transport limit.
std::vector<std::uint8_t> appearance_packet(const nlohmann::json& player_id,
                                            const nlohmann::json& items);

/// The equipped items of the given account ids, fetched in batches of 32 from `base_url`.
/// Blocking: worker threads only. Throws std::runtime_error on any failure of the fetch.
std::map<std::string, nlohmann::json> fetch_equipped(const std::string& base_url,
                                                     const std::vector<std::string>& ids);

class CosmeticReplication {
  public:
    explicit CosmeticReplication(VelmoraMasterService& bridge);
    ~CosmeticReplication();

    /// Starts the refresh task "kelvarn-cosmetics".
    void start();
    /// Ends the task and forgets everything cached and sent.
    asio::awaitable<void> close();
    /// One refresh now: fetch, then publish (what the task does every 5 s).
    asio::awaitable<void> refresh();
    /// Sends every change to every capable in-game client.
    void publish();

    const std::map<std::string, nlohmann::json>& cached() const { return cached_; }

  private:
    asio::awaitable<void> _loop();

    VelmoraMasterService& bridge_;
    TaskSet tasks_;
    std::map<std::string, nlohmann::json> cached_;
    // Per recipient, player id to the envelope last sent; keyed weakly so a gone connection
    // cannot be mistaken for a new one at the same address.
    std::map<std::weak_ptr<Connection>, std::map<int, std::vector<std::uint8_t>>,
             std::owner_less<std::weak_ptr<Connection>>>
        sent_;
};

}  // namespace kelvarn
