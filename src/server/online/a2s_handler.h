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

// Requests one source address may make (a burst, then a steady rate) and replies all sources
// may get together. Tables of sources are bounded; a new source that finds its table full takes
// the place of the longest idle one.
//
// A spoofed source never sees its challenge, so a request that carries the challenge issued to
// its sender comes from an address that receives our replies: such proven requests have a
// table of their own, which a flood of spoofed sources cannot churn, and when the total budget
// runs low its last `reserve_share` answers only them. A reply of a few bytes that keeps no
// state (a challenge, 9 bytes; the LAN "HI", 2) reflects next to nothing, and a request with no
// answer only goes on to ENet: these take their source's budget, their source prefix's (the
// `prefix_bits` leading bits of the address) and a budget of their own that all sources share,
// which bounds the work of a flood that rotates over more prefixes than the tables hold. That
// budget prefers a browser's next try: a sender (address and port) that asked once or twice in
// the last few seconds may spend it all, a new one all but `fresh_keep_share` of it, and one
// that asked three times or more all but `repeating_keep_share`; so neither a flood that never
// repeats a source nor one that repeats its sources without end keeps a browser that asks again
// from its challenge. A request refused by a budget that all sources share is not charged to
// its own source.
struct A2SRateLimit {
    double burst = 20.0;
    double per_second = 10.0;
    std::size_t max_sources = 16384;
    double total_burst = 2000.0;
    double total_per_second = 2000.0;
    double reserve_share = 0.25;
    int prefix_bits = 24;
    double prefix_burst = 40.0;
    double prefix_per_second = 20.0;
    std::size_t max_prefixes = 16384;
    double small_burst = 2000.0;
    double small_per_second = 10000.0;
    double fresh_keep_share = 0.25;
    double repeating_keep_share = 0.5;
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
    /// Sources held in the rate tables now: all of them, and those that proved their address.
    std::size_t tracked_sources() const { return sources_.size(); }
    std::size_t proven_sources() const { return proven_.size(); }

  private:
    struct FirstSeen {
        std::weak_ptr<Player> player;
        double since = 0.0;
    };
    // What a datagram deserves, and whether it carried its sender's challenge.
    enum class Answer { none, hi, lan, challenge, info, player, rules };
    struct Decision {
        Answer answer = Answer::none;
        bool proven = false;
    };
    // Token buckets of source addresses (or prefixes), most recently used first, bounded.
    class Sources {
      public:
        /// The source's tokens, refilled to `now` at `per_second` up to `burst`; made full
        /// (evicting the longest idle source when the table holds `capacity`) for a new one.
        double& tokens(std::uint32_t host, double now, double burst, double per_second,
                       std::size_t capacity);
        std::size_t size() const { return list_.size(); }

      private:
        struct Source {
            std::uint32_t host = 0;
            double tokens = 0.0;
            double at = 0.0;
        };
        std::list<Source> list_;
        std::unordered_map<std::uint32_t, std::list<Source>::iterator> index_;
    };
    // How many requests each sender (address and port) made in the last 3 to 6 seconds, up to
    // 3: a count-min sketch of 2-bit counters under a keyed hash, three to a sender within one
    // cache line, in two generations of GENERATION_SECONDS. Its 8 MiB are taken at the first
    // count, which comes only while the shared budget of small replies runs low. A collision
    // only raises a count: a new sender may pass for one seen before (0.24% of them at 120,000
    // new senders a second, 1.4% at 250,000, 7.4% at 500,000), a seen one never for new.
    class Sightings {
      public:
        static constexpr double GENERATION_SECONDS = 3.0;
        static constexpr int MAX_COUNT = 3;
        Sightings();
        /// Counts a request of `sender` at `now`; how many came before it, at most MAX_COUNT.
        int count(QuerySender sender, double now);

      private:
        static constexpr int HASHES = 3;
        static constexpr std::size_t LINE_WORDS = 8;  // 256 counters
        static constexpr std::size_t LINES = std::size_t{1} << 16;
        static constexpr std::size_t WORDS = LINES * LINE_WORDS;  // a generation
        struct Free {
            void operator()(std::uint64_t* words) const;
        };
        void _advance(double now);
        std::unique_ptr<std::uint64_t[], Free> words_;  // two generations of WORDS
        std::size_t current_ = 0;                       // which of them is the current one
        std::array<std::uint64_t, 2> key_{};
        std::int64_t generation_ = 0;
    };

    void _track_join_times();
    void _renew_secret();
    Decision _decide(QuerySender sender, std::span<const std::uint8_t> data) const;
    std::optional<Bytes> _build(QuerySender sender, Answer answer);
    /// Charges one request to its source and one reply to the total budget, or to its source's
    /// prefix and the budget of small replies for a reply no larger than its request (or none);
    /// true when every budget it met allowed it.
    bool _admit(QuerySender sender, double now, const Decision& decision);
    /// The DEBUG lines of an admitted request.
    void _log_request(QuerySender sender, std::span<const std::uint8_t> data,
                      const Decision& decision) const;

    KelvarnServer& server_;
    Clock clock_;
    std::array<std::uint8_t, 32> secret_{};
    std::uint64_t generation_ = 0;
    std::int64_t update_calls_ = 0;
    std::map<const Player*, FirstSeen> first_seen_;
    Sources sources_;   // every source
    Sources proven_;    // sources whose requests carried their challenge
    Sources prefixes_;  // source prefixes, for the replies no larger than their requests
    Sightings sightings_;
    // Token buckets of all sources together; below 0 until the first datagram fills them.
    struct Budget {
        double tokens = -1.0;
        double at = 0.0;
        /// Refills to `now`; the tokens it holds then.
        double refill(double now, double burst, double per_second);
        void take() { tokens -= 1.0; }
    };
    Budget total_;
    Budget small_;
};

}  // namespace kelvarn
