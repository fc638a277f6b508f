#pragma once

// Server-browser queries (the A2S protocol: INFO, PLAYER, RULES and challenges) and the LAN
// probes "HELLO" and "HELLOLAN", answered on the game port. The handler owns no socket: the
// network pump hands it every raw datagram before ENet parses it, and replies leave through the
// ENet host's socket. Event-loop thread only; no locks.
//
// Hardening: a challenge is bound to its sender (a keyed hash of the address, the port and the
// secret's generation), so a spoofed source never learns a usable value, and every reply is
// rate-limited per source address, so the port cannot reflect traffic at a third party.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvarn {

class KelvarnServer;
class Player;

namespace a2s {
inline constexpr std::array<std::uint8_t, 4> PREFIX_BYTES{0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr std::uint8_t A2S_INFO_REQUEST = 0x54;
inline constexpr std::uint8_t A2S_PLAYER_REQUEST = 0x55;
inline constexpr std::uint8_t A2S_RULES_REQUEST = 0x56;
inline constexpr std::uint8_t A2S_SERVERQUERY_GETCHALLENGE = 0x57;
inline constexpr std::uint8_t A2S_INFO_RESPONSE = 0x49;
inline constexpr std::uint8_t A2S_PLAYER_RESPONSE = 0x44;
inline constexpr std::uint8_t A2S_RULES_RESPONSE = 0x45;
inline constexpr std::uint8_t A2S_CHALLENGE_RESPONSE = 0x41;
// "Source Engine Query" and its NUL.
inline constexpr std::string_view QUERY_STRING{"Source Engine Query\0", 20};
inline constexpr std::uint8_t EDF_PORT = 0x80;
inline constexpr std::uint8_t EDF_STEAM_ID = 0x10;
inline constexpr std::uint8_t EDF_SOURCE_TV = 0x40;
inline constexpr std::uint8_t EDF_KEYWORDS = 0x20;
inline constexpr std::uint8_t EDF_GAME_ID = 0x01;
// Steps between refreshes of the first-seen table, and between challenge secrets (300 s at 60 Hz).
inline constexpr std::int64_t JOIN_TIME_REFRESH_STEPS = 60;
inline constexpr std::int64_t CHALLENGE_RENEWAL_STEPS = 18000;
}  // namespace a2s

// Requests one source address may make (a burst, then a steady rate; every request counts,
// answered or not) and replies all sources may get together. The table of sources is bounded;
// a new source that finds it full takes the place of the longest idle one. When the total
// budget runs low, its last `reserve_share` is kept for light sources: those that made fewer
// than `reserve_requests` requests lately (a count that fades over `reserve_window` seconds).
// A browser asks a handful of times; a flood source asks again and again, and spread thin
// enough to look light it would need more addresses than the table holds; so a flood of
// spoofed sources cannot hide the server from a browser that arrives meanwhile.
struct A2SRateLimit {
    double burst = 20.0;
    double per_second = 10.0;
    std::size_t max_sources = 16384;
    double total_burst = 2000.0;
    double total_per_second = 2000.0;
    double reserve_share = 0.25;
    double reserve_requests = 4.0;
    double reserve_window = 30.0;
};

// The sender of one datagram: IPv4 host in network byte order, port in host order.
struct QuerySender {
    std::uint32_t host = 0;
    std::uint16_t port = 0;
};

class A2SHandler {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::function<double()>;  // monotonic seconds

    /// Draws the first challenge secret. `clock` defaults to the monotonic clock.
    explicit A2SHandler(KelvarnServer& server, Clock clock = {});

    /// Once per simulation step: refreshes join times every 60 calls and renews the challenge
    /// secret every 18000 calls.
    void update();

    /// One raw datagram of the game port. A reply, if any, goes back through the ENet host's
    /// socket within the sender's rate limit. Never throws. True when the datagram was a query
    /// or probe that was answered or refused by the limits: ENet need not parse it, and a query
    /// flood must not cost the range decoder of every datagram it sends.
    bool intercept(QuerySender sender, std::span<const std::uint8_t> data);

    /// The reply `data` deserves, rate limit aside; none for datagrams that get silence.
    std::optional<Bytes> reply_for(QuerySender sender, std::span<const std::uint8_t> data);

    /// The challenge issued to `sender` under the current secret; never -1.
    std::int32_t challenge_for(QuerySender sender) const;

    Bytes _make_challenge_response(QuerySender sender) const;
    Bytes _make_info_response();
    Bytes _make_player_response();
    Bytes _make_rules_response();
    std::string _make_lan_info();

    A2SRateLimit rate_limit;
    // Replies withheld by the rate limits, and replies they let through, since construction.
    std::uint64_t rate_limited = 0;
    std::uint64_t answered = 0;
    /// Sources held in the rate table now.
    std::size_t tracked_sources() const { return sources_.size(); }

  private:
    struct FirstSeen {
        std::weak_ptr<Player> player;
        double since = 0.0;
    };
    struct Source {
        std::uint32_t host = 0;
        double tokens = 0.0;
        double at = 0.0;
        // Requests lately: each counts 1, fading with the time constant `reserve_window`.
        double requests = 0.0;
    };
    using SourceList = std::list<Source>;

    void _track_join_times();
    void _renew_secret();
    /// The source's entry, refilled to `now`, most recently used first; made (evicting the
    /// longest idle source when the table is full) for a new source.
    Source& _source(std::uint32_t host, double now);
    /// Charges one request to its source and, when both budgets allow, one reply to the total.
    bool _admit(std::uint32_t host, double now);

    KelvarnServer& server_;
    Clock clock_;
    std::array<std::uint8_t, 32> secret_{};
    std::uint64_t generation_ = 0;
    std::int64_t update_calls_ = 0;
    std::map<const Player*, FirstSeen> first_seen_;
    // Sources by recency of use (front: newest), and their index.
    SourceList sources_;
    std::unordered_map<std::uint32_t, SourceList::iterator> source_index_;
    double total_tokens_ = -1.0;  // below 0 until the first datagram fills it
    double total_at_ = 0.0;
};

}  // namespace kelvarn
