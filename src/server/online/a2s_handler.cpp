/*
 * Answers server queries and LAN probes that arrive on the game's own UDP socket. A datagram
 * passes through intercept: _decide classifies it and checks its challenge, _admit charges the
 * rate budgets, _build makes the reply, and the reply leaves through the ENet host's socket.
 * Challenges are recomputed from a secret instead of being stored per sender, and update replaces
 * that secret after a set number of calls. Rate state is spread over two shared budgets, tables of
 * recent sources and prefixes, and a compact sightings counter that is consulted when the
 * small-reply budget runs low.
 */
#include "server/online/a2s_handler.h"

#include <blake2.h>
#include <enet/enet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/online/population.h"
#include "server/online/steam_master.h"
#include "shared/retail_enums.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.a2s");
    return logger;
}

using Bytes = A2SHandler::Bytes;

// The host arrives in network byte order and is converted first, so the top byte is the first
// octet. The port is printed as it stands, already in host order.
std::string address_text(QuerySender sender) {
    const std::uint32_t h = ntohl(sender.host);
    return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 0xFF) + "." +
           std::to_string((h >> 8) & 0xFF) + "." + std::to_string(h & 0xFF) + ":" +
           std::to_string(sender.port);
}

// Log limits are keyed by this text, so a sender that changes its port still falls under the same
// limit.
std::string host_text(QuerySender sender) {
    const std::string text = address_text(sender);
    return text.substr(0, text.rfind(':'));
}

// Little-endian fields and NUL-terminated strings of the query protocol.
struct Writer {
    Bytes out;
    // Starting with the prefix means the reply builders add just the header byte and fields. The
    // HI and LAN replies bypass this type and carry no prefix.
    Writer() { out.assign(a2s::PREFIX_BYTES.begin(), a2s::PREFIX_BYTES.end()); }
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void f32(float v) {
        // Copying the bits keeps the float's representation, and u32 then fixes the byte order
        // whatever the machine uses.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    // A NUL inside cannot travel; it is dropped rather than cut the field short.
    void string(std::string_view text) {
        for (char c : utf8::sanitize(text))
            if (c != '\0') out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    void ascii(std::string_view text) {
        for (char c : text) {
            const auto b = static_cast<std::uint8_t>(c);
            if (b == 0) continue;
            // Replacement is per byte, so a two-byte UTF-8 character turns into two question
            // marks.
            out.push_back(b < 0x80 ? b : static_cast<std::uint8_t>('?'));
        }
        out.push_back(0);
    }
};

// Does no bounds check: the caller must have made sure that four bytes exist from `at` on.
std::int32_t read_i32(std::span<const std::uint8_t> data, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}

bool equals(std::span<const std::uint8_t> data, std::string_view text) {
    return data.size() == text.size() && std::memcmp(data.data(), text.data(), text.size()) == 0;
}

char environment_letter() {
#if defined(_WIN32)
    return 'w';
#elif defined(__APPLE__)
    return 'm';
#else
    return 'l';
#endif
}

// JSON text in ASCII: everything outside printable ASCII becomes \u escapes (UTF-16 pairs above
// the basic plane).
void json_string(std::string& out, std::string_view text) {
    out += '"';
    char buffer[16];
    auto escape = [&](unsigned unit) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
        out += buffer;
    };
    for (char32_t cp : utf8::decode(text)) {
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp < 0x20) {
            escape(static_cast<unsigned>(cp));
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            escape(static_cast<unsigned>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            escape(0xD800 + static_cast<unsigned>(v >> 10));
            escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
        }
    }
    out += '"';
}

std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string whole_number(double value) {
    if (!std::isfinite(value)) return "0";
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined; 9.0e18 still fits in 64 signed bits. A value of 2.9 gives 2.
    return std::to_string(static_cast<long long>(std::clamp(std::trunc(value), -9.0e18, 9.0e18)));
}

}  // namespace

A2SHandler::A2SHandler(KelvarnServer& server, Clock clock)
    : server_(server), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
    _renew_secret();
}

void A2SHandler::_renew_secret() {
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
        throw std::runtime_error("the system's random source is unavailable");
    // The generation is hashed into each challenge along with the new key, so answers to earlier
    // challenges stop matching at once.
    ++generation_;
}

// Hashes 14 bytes: four of host, two of port and eight of generation. The same sender gets the
// same value until the next renewal, which lets _decide verify an answer without remembering whom
// it challenged.
std::int32_t A2SHandler::challenge_for(QuerySender sender) const {
    std::uint8_t message[14];
    std::memcpy(message, &sender.host, 4);
    message[4] = static_cast<std::uint8_t>(sender.port >> 8);
    message[5] = static_cast<std::uint8_t>(sender.port);
    for (int i = 0; i < 8; ++i) message[6 + i] = static_cast<std::uint8_t>(generation_ >> (8 * i));
    // Keyed BLAKE2s: 0.3 us a challenge where HMAC-SHA256 took 1.9 us, and a spoofed flood
    // makes one or two per datagram.
    std::uint8_t digest[16];
    if (blake2s(digest, message, secret_.data(), sizeof digest, sizeof message, secret_.size()) !=
        0)
        throw std::runtime_error("the challenge hash failed");
    const std::int32_t value = read_i32(std::span<const std::uint8_t>(digest, sizeof digest), 0);
    // -1 is what a client sends for "no challenge yet"; it is never issued.
    return value == -1 ? 0 : value;
}

void A2SHandler::update() {
    ++update_calls_;
    if (update_calls_ % a2s::JOIN_TIME_REFRESH_STEPS == 0) _track_join_times();
    // The period is measured in update calls, not in seconds. Resetting the counter also restarts
    // the join-time refresh cycle.
    if (update_calls_ >= a2s::CHALLENGE_RENEWAL_STEPS) {
        _renew_secret();
        update_calls_ = 0;
    }
}

void A2SHandler::_track_join_times() {
    const double now = clock_();
    std::map<const Player*, FirstSeen> kept;
    for (const auto& player : server_.players) {
        auto it = first_seen_.find(player.get());
        // A raw pointer alone is no proof of identity, because a new player may be allocated at a
        // departed one's address. The weak reference must still lead to this very player,
        // otherwise the time starts afresh. Players who left are not carried over into the new
        // map.
        if (it != first_seen_.end() && it->second.player.lock() == player) {
            kept.emplace(player.get(), std::move(it->second));
        } else {
            kept.emplace(player.get(), FirstSeen{player, now});
        }
    }
    first_seen_ = std::move(kept);
}

// A token bucket per host, kept in order of last use. A new host starts with a full burst, and a
// full table evicts the host that has been idle longest; a capacity of 0 counts as 1. The returned
// reference points into the table, so it must be used before another call on the same table can
// evict its entry.
double& A2SHandler::Sources::tokens(std::uint32_t host, double now, double burst, double per_second,
                                    std::size_t capacity) {
    auto found = index_.find(host);
    if (found != index_.end()) {
        // Splicing moves the node without invalidating its iterator, so the index entry stays
        // correct.
        list_.splice(list_.begin(), list_, found->second);
    } else {
        if (list_.size() >= std::max<std::size_t>(1, capacity)) {
            // The index entry goes first, because its key is read from the list node that is then
            // removed.
            index_.erase(list_.back().host);
            list_.pop_back();
        }
        list_.push_front(Source{host, burst, now});
        index_.emplace(host, list_.begin());
    }
    Source& source = list_.front();
    // A clock that steps back adds nothing and takes nothing away. With 2 tokens, a rate of 0.5
    // and 4 seconds elapsed the balance is 4, capped at the burst.
    const double elapsed = std::max(0.0, now - source.at);
    source.tokens = std::min(burst, source.tokens + elapsed * per_second);
    source.at = now;
    return source.tokens;
}

namespace {
// A keyed 64-bit mix (the finaliser of MurmurHash3 over the key and the value).
std::uint64_t keyed_mix(std::uint64_t key, std::uint64_t value) {
    std::uint64_t h = key ^ value;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}
}  // namespace

void A2SHandler::Sightings::Free::operator()(std::uint64_t* words) const {
    std::free(words);
}

A2SHandler::Sightings::Sightings() {
    // Without the key a spoofer cannot aim its sources at the counters of a browser.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(sizeof key_)) !=
        1)
        throw std::runtime_error("the system's random source is unavailable");
}

// Keeps two time windows of counters in one block and moves between them as the clock advances.
// The block is allocated at the first count, so a server whose small-reply budget never runs low
// does not pay for it.
void A2SHandler::Sightings::_advance(double now) {
    const auto generation = static_cast<std::int64_t>(std::floor(now / GENERATION_SECONDS));
    if (!words_) {
        constexpr std::size_t BYTES = 2 * WORDS * sizeof(std::uint64_t);
        // The 64-byte alignment lets one sender's 256 two-bit counters, exactly 64 bytes, fall
        // within a single cache line.
        words_.reset(static_cast<std::uint64_t*>(std::aligned_alloc(64, BYTES)));
        if (!words_) throw std::bad_alloc();
        std::memset(words_.get(), 0, BYTES);
        generation_ = generation;
        return;
    }
    if (generation <= generation_) return;
    if (generation == generation_ + 1) {
        // The current generation becomes the previous one; the oldest is forgotten.
        current_ ^= 1;
        std::memset(words_.get() + current_ * WORDS, 0, WORDS * sizeof(std::uint64_t));
    } else {
        // After a gap of two or more windows both halves are out of date, so both are zeroed and
        // either may serve as the current one.
        std::memset(words_.get(), 0, 2 * WORDS * sizeof(std::uint64_t));
    }
    generation_ = generation;
}

// Returns how often the sender was seen before this request, over the current and previous
// windows, and then counts the request. Taking the minimum over several counters limits the effect
// of collisions: a shared counter can make a sender look busier but not newer. A result of 0
// therefore means neither window has counted it.
int A2SHandler::Sightings::count(QuerySender sender, double now) {
    _advance(now);
    const std::uint64_t value = (std::uint64_t{sender.host} << 16) | sender.port;
    // A sender's counters share one cache line of each generation.
    const std::uint64_t line = keyed_mix(key_[0], value) % LINES;
    const std::uint64_t within = keyed_mix(key_[1], value);
    std::uint64_t* current = words_.get() + current_ * WORDS + line * LINE_WORDS;
    const std::uint64_t* previous = words_.get() + (current_ ^ 1) * WORDS + line * LINE_WORDS;
    int seen = MAX_COUNT;
    for (int i = 0; i < HASHES; ++i) {
        const auto counter = static_cast<unsigned>((within >> (8 * i)) & 0xFF);
        // Each 64-bit word holds 32 counters of two bits: counter 71 lies in word 2 at bit 14.
        const unsigned word = counter / 32;
        const unsigned shift = (counter % 32) * 2;
        const auto now_count = static_cast<int>((current[word] >> shift) & 3);
        const auto before = static_cast<int>((previous[word] >> shift) & 3);
        seen = std::min(seen, std::min(MAX_COUNT, now_count + before));
        // Stopping at the maximum matters, since adding to a two-bit field that holds 3 would
        // carry into its neighbour.
        if (now_count < MAX_COUNT) current[word] += std::uint64_t{1} << shift;
    }
    return seen;
}

// Shared budgets are first refilled and inspected, and charged once the source and prefix checks
// have passed, so a refused request costs the other senders no shared token. The source's own
// token is spent before the prefix check and stays spent if that check refuses.
bool A2SHandler::_admit(QuerySender sender, double now, const Decision& decision) {
    const A2SRateLimit& limit = rate_limit;
    const bool small = decision.answer == Answer::none || decision.answer == Answer::challenge ||
                       decision.answer == Answer::hi;
    // The budget all sources share comes first: a flood it refuses costs no entry of a table.
    if (small) {
        const double left = small_.refill(now, limit.small_burst, limit.small_per_second);
        const double fresh_keep = limit.small_burst * limit.fresh_keep_share;
        const double repeating_keep = limit.small_burst * limit.repeating_keep_share;
        // Only a budget running low asks who is asking; then every request is counted, refused
        // or not, so a flood's sources soon count as repeating.
        if (left < std::max(fresh_keep, repeating_keep) + 1.0) {
            const int seen = sightings_.count(sender, now);
            // A source seen before but below the maximum may use the budget down to its last
            // token. This favours a client that comes back with its follow-up request over one-off
            // and constantly repeating senders.
            const double keep = seen == 0                     ? fresh_keep
                                : seen < Sightings::MAX_COUNT ? 0.0
                                                              : repeating_keep;
            if (left < keep + 1.0) return false;
        }
    } else {
        // Proven sources may drain the large-reply budget completely. Unproven ones, such as a
        // bare info request or a LAN probe, must leave the reserve for them.
        const double keep = decision.proven ? 0.0 : limit.total_burst * limit.reserve_share;
        if (total_.refill(now, limit.total_burst, limit.total_per_second) < keep + 1.0)
            return false;
    }
    // A source that asks faster than its rate stays low while the shared budgets answer it. A
    // proven source is charged in its own table, where spoofed sources never evict it.
    double& tokens =
        (decision.proven ? proven_ : sources_)
            .tokens(sender.host, now, limit.burst, limit.per_second, limit.max_sources);
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    if (!small) {
        total_.take();
        return true;
    }
    const int bits = std::clamp(limit.prefix_bits, 0, 32);
    // With 24 bits the mask is 0xFFFFFF00, grouping 256 neighbouring hosts. Zero bits needs its
    // own case, because shifting a 32-bit value by 32 is undefined. The host is converted to host
    // order so that the mask covers the leading octets.
    const std::uint32_t mask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
    double& shared = prefixes_.tokens(ntohl(sender.host) & mask, now, limit.prefix_burst,
                                      limit.prefix_per_second, limit.max_prefixes);
    if (shared < 1.0) return false;
    shared -= 1.0;
    small_.take();
    return true;
}

double A2SHandler::Budget::refill(double now, double burst, double per_second) {
    // A negative balance marks a budget not yet used, which starts full. Refilling only reports
    // the balance; _admit takes the token separately.
    if (tokens < 0.0) {
        tokens = burst;
        at = now;
    }
    tokens = std::min(burst, tokens + std::max(0.0, now - at) * per_second);
    at = now;
    return tokens;
}

// Returns true when the datagram is dealt with here and false when it is left to the game's
// networking. Exceptions do not leave this function: they are logged with a limit per host and the
// datagram counts as not taken.
bool A2SHandler::intercept(QuerySender sender, std::span<const std::uint8_t> data) {
    try {
        // Game packets cost one length test and one four-byte comparison.
        const bool probe = (data.size() == 5 || data.size() == 8) && (data[0] == 'H');
        const bool query = data.size() >= 5 && std::memcmp(data.data(), a2s::PREFIX_BYTES.data(),
                                                           a2s::PREFIX_BYTES.size()) == 0;
        if (!probe && !query) return false;
        const Decision decision = _decide(sender, data);
        // A refused request is taken here: ENet would read its leading bytes as a compressed
        // connection attempt and run the range decoder over it. A rare client datagram that
        // shares the prefix is refused only while a flood spends the budgets it meets.
        if (!_admit(sender, clock_(), decision)) {
            ++rate_limited;
            return true;
        }
        // Only now: a refused flood writes no line a datagram.
        if (log().is_enabled_for(LogLevel::DEBUG)) _log_request(sender, data, decision);
        std::optional<Bytes> reply = _build(sender, decision.answer);
        if (!reply) return false;
        // Counts replies built, whether or not the send below succeeds.
        ++answered;
        ENetHost* host = server_.host;
        if (host == nullptr || host->socket == ENET_SOCKET_NULL) return true;
        ENetAddress to{};
        to.host = sender.host;
        to.port = sender.port;
        ENetBuffer buffer{};
        buffer.data = reply->data();
        buffer.dataLength = reply->size();
        if (enet_socket_send(host->socket, &to, &buffer, 1) < 0) {
            log_limited(log(), LogLevel::ERROR, LogSource(host_text(sender)), "a2s-send",
                        HOST_LOG_LIMIT, "Failed to send response to %s: %s", address_text(sender),
                        std::strerror(errno));
            return true;
        }
        if (log().is_enabled_for(LogLevel::DEBUG))
            log().debug("Sent %d bytes to %s", reply->size(), address_text(sender));
        return true;
    } catch (const std::exception& error) {
        log_limited(log(), LogLevel::ERROR, LogSource(host_text(sender)), "a2s-error",
                    HOST_LOG_LIMIT, "Query from %s failed: %s", address_text(sender), error.what());
    } catch (...) {
        log_limited(log(), LogLevel::ERROR, LogSource(host_text(sender)), "a2s-error",
                    HOST_LOG_LIMIT, "Query from %s failed", address_text(sender));
    }
    return false;
}

// Gives the reply without charging budgets, changing the counters or sending anything. Unlike
// intercept, it lets exceptions reach the caller.
std::optional<Bytes> A2SHandler::reply_for(QuerySender sender, std::span<const std::uint8_t> data) {
    return _build(sender, _decide(sender, data).answer);
}

A2SHandler::Decision A2SHandler::_decide(QuerySender sender,
                                         std::span<const std::uint8_t> data) const {
    if (data.empty()) return {};
    if (equals(data, "HELLO")) return {Answer::hi};
    if (equals(data, "HELLOLAN")) return {Answer::lan};
    if (data.size() < 5 ||
        std::memcmp(data.data(), a2s::PREFIX_BYTES.data(), a2s::PREFIX_BYTES.size()) != 0)
        return {};
    const std::uint8_t header = data[4];

    std::optional<std::int32_t> challenge;
    Answer answer = Answer::none;
    switch (header) {
        case a2s::A2S_SERVERQUERY_GETCHALLENGE:
            return {Answer::challenge};
        case a2s::A2S_INFO_REQUEST: {
            // The bare request predates challenges and is answered without one.
            if (data.size() == 5) return {Answer::info};
            // The prefix takes 4 bytes, the header 1 and the query string 20, so a challenge
            // occupies bytes 25 to 28 and needs a length of 29. Player and rules requests carry it
            // right after the header, at bytes 5 to 8.
            if (data.size() < 25 || !equals(data.subspan(5, 20), a2s::QUERY_STRING)) return {};
            if (data.size() >= 29) challenge = read_i32(data, 25);
            answer = Answer::info;
            break;
        }
        case a2s::A2S_PLAYER_REQUEST:
        case a2s::A2S_RULES_REQUEST:
            if (data.size() >= 9) challenge = read_i32(data, 5);
            answer = header == a2s::A2S_PLAYER_REQUEST ? Answer::player : Answer::rules;
            break;
        default:
            return {};
    }
    // A missing, placeholder, wrong or outdated challenge gets a fresh one instead of an error, so
    // a client caught by a renewal just repeats its request.
    if (!challenge || *challenge == -1 || *challenge != challenge_for(sender))
        return {Answer::challenge};
    // Echoing the right value shows that the sender received a reply at this address, so the
    // request is marked proven for _admit.
    return {answer, true};
}

void A2SHandler::_log_request(QuerySender sender, std::span<const std::uint8_t> data,
                              const Decision& decision) const {
    if (decision.answer == Answer::hi) {
        log().debug("LAN HELLO from %s", address_text(sender));
    } else if (decision.answer == Answer::lan) {
        log().debug("LAN HELLOLAN from %s", address_text(sender));
    } else if (data.size() >= 5 && data[0] == a2s::PREFIX_BYTES[0]) {
        log().debug("A2S query from %s header=0x%02x", address_text(sender), data[4]);
    }
}

std::optional<Bytes> A2SHandler::_build(QuerySender sender, Answer answer) {
    const bool debug = log().is_enabled_for(LogLevel::DEBUG);
    switch (answer) {
        case Answer::none:
            return std::nullopt;
        case Answer::hi:
            return Bytes{'H', 'I'};
        case Answer::lan: {
            const std::string info = _make_lan_info();
            return Bytes(info.begin(), info.end());
        }
        case Answer::challenge:
            return _make_challenge_response(sender);
        case Answer::info:
            if (debug) log().debug("Sending INFO response");
            return _make_info_response();
        case Answer::player:
            if (debug) log().debug("Sending PLAYER response");
            return _make_player_response();
        case Answer::rules:
            if (debug) log().debug("Sending RULES response");
            return _make_rules_response();
    }
    return std::nullopt;
}

Bytes A2SHandler::_make_challenge_response(QuerySender sender) const {
    Writer w;
    w.u8(a2s::A2S_CHALLENGE_RESPONSE);
    w.u32(static_cast<std::uint32_t>(challenge_for(sender)));
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return and would be copied.
    return std::move(w.out);
}

Bytes A2SHandler::_make_info_response() {
    const ServerConfig& config = server_.config;
    const ServerPopulation population = server_population(server_);
    const SteamMasterService* steam = server_.steam_master.get();
    Writer w;
    w.u8(a2s::A2S_INFO_RESPONSE);
    w.u8(168);
    w.string(config.server_name());
    w.string(listed_map_name(server_));
    w.string("cinderfall");
    w.ascii("Cinderfall");
    w.u16(static_cast<std::uint16_t>(STEAM_APP_ID & 0xFFFF));
    w.u8(static_cast<std::uint8_t>(population.players));
    w.u8(static_cast<std::uint8_t>(population.max_players));
    w.u8(static_cast<std::uint8_t>(population.bots));
    w.u8('d');
    w.u8(static_cast<std::uint8_t>(environment_letter()));
    w.u8(config.join_password.empty() ? 0 : 1);
    w.u8(steam != nullptr && steam->secure ? 1 : 0);
    w.ascii(config.steam.game_version);
    // The flags announce the optional fields that follow. Those fields must stay in the order
    // port, Steam id, keywords, game id, and a flag may change only together with its field.
    w.u8(a2s::EDF_PORT | a2s::EDF_STEAM_ID | a2s::EDF_KEYWORDS | a2s::EDF_GAME_ID);
    w.u16(static_cast<std::uint16_t>(config.port));
    w.u64(steam != nullptr && steam->steam_id != 0 ? steam->steam_id
                                                   : static_cast<std::uint64_t>(config.steam_id));
    const std::string mode = current_mode_code(server_);
    const std::string tags = build_game_tags(config, mode);
    std::string keywords = tags + ";gamemode=" + mode;
    // A string that reaches the limit loses the mode suffix as a whole, so no half-written tag is
    // sent.
    if (keywords.size() >= GAME_TAGS_LIMIT) keywords = tags;
    w.string(keywords);
    w.u64(STEAM_APP_ID);
    return std::move(w.out);
}

Bytes A2SHandler::_make_player_response() {
    // Refreshing first gives a player who joined since the last periodic pass an entry too, with a
    // connected time near 0.
    _track_join_times();
    const double now = clock_();
    std::vector<PlayerPtr> roster(server_.players.begin(), server_.players.end());
    std::stable_sort(roster.begin(), roster.end(),
                     [](const PlayerPtr& a, const PlayerPtr& b) { return a->id < b->id; });
    // The count and the index are single bytes, so the list stops at 255, keeping the lowest ids.
    if (roster.size() > 255) roster.resize(255);
    Writer w;
    w.u8(a2s::A2S_PLAYER_RESPONSE);
    w.u8(static_cast<std::uint8_t>(roster.size()));
    for (std::size_t index = 0; index < roster.size(); ++index) {
        const Player& player = *roster[index];
        w.u8(static_cast<std::uint8_t>(index));
        w.string(player.name.empty() ? "Player" + std::to_string(player.id) : player.name);
        // Negative scores travel as two's complement: -5 is sent as 0xFFFFFFFB.
        w.u32(static_cast<std::uint32_t>(clamp_i32(player.score)));
        auto seen = first_seen_.find(&player);
        const double since = seen == first_seen_.end() ? now : seen->second.since;
        w.f32(static_cast<float>(std::max(0.0, now - since)));
    }
    return std::move(w.out);
}

Bytes A2SHandler::_make_rules_response() {
    const ServerConfig& config = server_.config;
    std::vector<std::pair<std::string, std::string>> rules;
    rules.emplace_back("mode", config.default_mode);
    rules.emplace_back("map", listed_map_name(server_));
    rules.emplace_back("friendly_fire", config.friendly_fire ? "1" : "0");
    rules.emplace_back("fall_damage", config.fall_damage ? "1" : "0");
    rules.emplace_back("respawn_time", whole_number(config.respawn_time));
    // A running mode's own limit takes precedence over the configured one, which serves while no
    // mode is loaded.
    const std::int64_t score_limit = server_.mode ? server_.mode->score_limit : config.score_limit;
    rules.emplace_back("score_limit", std::to_string(score_limit));
    rules.emplace_back("team1", config.team1_name);
    rules.emplace_back("team2", config.team2_name);
    if (auto it = server_.teams.find(retail::TEAM1); it != server_.teams.end())
        rules.emplace_back("team1_score", std::to_string(it->second.score));
    if (auto it = server_.teams.find(retail::TEAM2); it != server_.teams.end())
        rules.emplace_back("team2_score", std::to_string(it->second.score));
    Writer w;
    w.u8(a2s::A2S_RULES_RESPONSE);
    // The count is written after the list is complete, because the score of an absent team is left
    // out and the number of rules varies.
    w.u16(static_cast<std::uint16_t>(rules.size()));
    for (const auto& [key, value] : rules) {
        w.string(key);
        w.string(value);
    }
    return std::move(w.out);
}

// The JSON is assembled by hand, so texts from the configuration and the map name go through
// json_string, which quotes and escapes them. A new text field needs the same treatment, or a
// quote inside it would break the object.
std::string A2SHandler::_make_lan_info() {
    const ServerPopulation population = server_population(server_);
    std::string out = "{\"name\": ";
    json_string(out, server_.config.server_name());
    out += ", \"players_current\": " + std::to_string(population.players);
    out += ", \"players_max\": " + std::to_string(population.max_players);
    out += ", \"map\": ";
    json_string(out, listed_map_name(server_));
    out += ", \"game_mode\": ";
    json_string(out, server_.config.default_mode);
    out += ", \"game_version\": \"1.0a1\"}";
    return out;
}

}  // namespace kelvarn
