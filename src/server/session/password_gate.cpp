/*
 * Makes a joining connection answer a password, with limits on its attempts, its time and its
 * return after a refusal. JoinPasswordGate holds the configured limits, the password digest and
 * the lockouts by host; JoinPasswordSession counts one connection's attempts;
 * JoinPasswordChallenge joins the two to a connection and a timer. ask() comes first and starts
 * the timer, then on_answer() judges each reply until it is accepted, refused or timed out. A
 * refusal records a lockout in the gate, which a later ask() for the same host finds. Times passed
 * in as now must come from one clock, since they are compared with stored ones.
 */
#include "server/session/password_gate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "server/host/kelvarn_server.h"
#include "server/online/steam_p2p.h"
#include "server/session/connection.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/password_packets.h"
#include "shared/retail_enums.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

// About 31 years. As nanoseconds this is 1e18, which still fits a signed 64-bit count with its
// limit near 9.2e18.
constexpr double MAX_TIMER_SECONDS = 1e9;

const Logger& log() {
    static const Logger logger = get_logger("server.password_gate");
    return logger;
}

// Equal-length digests let one constant-time comparison serve texts of any length.
std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. Throwing on anything else keeps the zero-filled array from
    // being used as if it were a real digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return digest;
}

}  // namespace

std::string_view password_outcome_text(PasswordOutcome outcome) {
    switch (outcome) {
        case PasswordOutcome::ACCEPTED:
            return "accepted";
        case PasswordOutcome::RETRY:
            return "retry";
        case PasswordOutcome::REFUSED:
            return "refused";
    }
    // Reached only by a value outside the enumerators, which is reported like a refusal.
    return "refused";
}

// Seconds on the steady clock, so changes to the system time neither shorten nor extend a lockout.
// Only differences between two readings mean anything.
double join_password_clock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- gate ---------------------------------------------------------------------------------

JoinPasswordGate::JoinPasswordGate(const ServerConfig& config) {
    configure(config);
}

// May be called again on a live gate: it replaces the settings but leaves the recorded lockouts
// alone. These keep the end time they were given, even if the lockout length changes.
void JoinPasswordGate::configure(const ServerConfig& config) {
    // Only the digest is kept: the gate never holds the secret itself.
    const std::string secret = utf8::sanitize(config.join_password);
    enabled_ = !secret.empty();
    secret_digest_ = sha256(secret);
    // Zero or a negative setting becomes one attempt, and a value too large for int becomes the
    // largest int instead of wrapping in the cast.
    max_attempts_ = static_cast<int>(
        std::clamp<std::int64_t>(config.password_max_attempts, 1, std::numeric_limits<int>::max()));
    timeout_ = std::max(1.0, config.password_timeout_seconds);
    lockout_ = std::max(0.0, config.password_lockout_seconds);
}

// An absent candidate is treated as empty text. A disabled gate matches nothing, so callers must
// let clients through by way of enabled(), as the challenge's cleared() does, and not by this
// result. Candidate and secret pass through the same sanitize step, without which equal passwords
// could give different digests.
bool JoinPasswordGate::matches(std::optional<std::string_view> candidate) const {
    const std::string encoded = utf8::sanitize(candidate.value_or(std::string_view()));
    if (!enabled_ || encoded.size() > MAX_PASSWORD_BYTES) {
        // Same work as a real comparison, so the refusal shows no different timing.
        CRYPTO_memcmp(secret_digest_.data(), secret_digest_.data(), secret_digest_.size());
        return false;
    }
    const auto digest = sha256(encoded);
    return CRYPTO_memcmp(digest.data(), secret_digest_.data(), digest.size()) == 0;
}

// Removes an entry once it is found to have ended, which is why the method is not const. With a
// lockout of 30 set at 100, the host is locked at 129.9 and free at exactly 130.
bool JoinPasswordGate::locked_out(const std::string& address, double now) {
    const auto entry = _locked_until.find(address);
    if (entry == _locked_until.end()) return false;
    if (entry->second <= now) {
        _locked_until.erase(entry);
        return false;
    }
    return true;
}

void JoinPasswordGate::lock(const std::string& address, double now) {
    if (lockout_ <= 0.0) return;
    if (_locked_until.size() >= MAX_TRACKED_ADDRESSES) {
        // All lockouts last equally long, so the entries that end first are the oldest.
        std::vector<std::pair<double, std::string>> by_end;
        by_end.reserve(_locked_until.size());
        for (const auto& [key, until] : _locked_until) by_end.emplace_back(until, key);
        const auto cut = by_end.begin() + static_cast<std::ptrdiff_t>(EVICTED_ADDRESSES);
        // Moves the EVICTED_ADDRESSES smallest end times in front of cut without sorting the rest.
        // This needs that constant to be at least 1 and no larger than the map. The keys were
        // copied into by_end, so erasing from the map does not disturb the loop.
        std::nth_element(by_end.begin(), cut - 1, by_end.end());
        for (auto it = by_end.begin(); it != cut; ++it) _locked_until.erase(it->second);
    }
    _locked_until[address] = now + lockout_;
}

// Reconfigures an existing gate in place rather than building a new one, because a new gate would
// start with no lockouts. The reference stays valid as long as the slot keeps its value.
JoinPasswordGate& gate_for(std::optional<JoinPasswordGate>& slot, const ServerConfig& config) {
    if (slot)
        slot->configure(config);
    else
        slot.emplace(config);
    return *slot;
}

// Cuts the port off, so that a client returning from another port meets the same lockout.
// "host:7777" gives "host" and "[a::b]:7777" gives "a::b".
std::string peer_host(std::string_view address) {
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    }
    const auto colon = address.rfind(':');
    // Several colons without brackets mean a bare IPv6 address, whose last group must not be taken
    // for a port. Text with no colon or with nothing after it is also returned whole.
    if (colon == std::string_view::npos || colon + 1 == address.size() ||
        address.find(':') != colon)
        return std::string(address);
    const auto port = address.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(address);
    return std::string(address.substr(0, colon));
}

std::string peer_host(const Connection& connection) {
    // A relayed peer's address is the relay helper's loopback port; its Steam identity is the
    // one lockout key that follows the player.
    if (const auto& relay = connection.server().steam_p2p) {
        if (auto identity = relay->identity_for(connection.peer())) return *identity;
    }
    return peer_host(connection.address());
}

// --- session ------------------------------------------------------------------------------

PasswordOutcome JoinPasswordSession::answer(const JoinPasswordGate& gate,
                                            std::optional<std::string_view> candidate, double now) {
    // The first attempt is never early, as there is no earlier one to measure from.
    const bool early = last_attempt_at.has_value() &&
                       now - *last_attempt_at < JoinPasswordGate::MIN_ATTEMPT_INTERVAL;
    // Moved forward by early attempts too, so a client that keeps sending too fast stays early
    // until it pauses for the full interval.
    last_attempt_at = now;
    // Compared even when early, so an early answer costs the same as any other.
    const bool match = gate.matches(candidate);
    if (match && !early) {
        cleared = true;
        return PasswordOutcome::ACCEPTED;
    }
    // A right password that came too early is counted here like a wrong one. With a limit of 3,
    // the first two failures give RETRY and the third gives REFUSED.
    ++attempts;
    return attempts >= gate.max_attempts() ? PasswordOutcome::REFUSED : PasswordOutcome::RETRY;
}

// --- challenge ----------------------------------------------------------------------------

// The running time-out. Its handler holds only a weak reference, so a challenge destroyed or a
// timer cancelled before a queued completion runs is never reached.
struct JoinPasswordChallenge::Timer {
    Timer(asio::any_io_executor executor, JoinPasswordChallenge& owner)
        : timer(std::move(executor)), owner(&owner) {}
    asio::steady_timer timer;
    JoinPasswordChallenge* owner;
};

JoinPasswordChallenge::JoinPasswordChallenge(Connection& connection) : connection_(connection) {}

JoinPasswordChallenge::~JoinPasswordChallenge() {
    cancel_timer();
}

// Passing a disabled gate is remembered in the session, so a password configured later does not
// stop a connection that was already let through.
bool JoinPasswordChallenge::cleared(const JoinPasswordGate& gate) {
    if (join_password.cleared) return true;
    if (!gate.enabled()) {
        join_password.cleared = true;
        return true;
    }
    return false;
}

PasswordAsk JoinPasswordChallenge::ask(JoinPasswordGate& gate, double now) {
    if (cleared(gate)) return PasswordAsk::CLEARED;
    // A repeated call neither sends another request nor restarts the timer, so the client cannot
    // gain time by it.
    if (join_password.asked_at) return PasswordAsk::ALREADY_ASKED;
    if (gate.locked_out(peer_host(connection_), now)) {
        log_limited(log(), LogLevel::INFO, connection_.log_source(), "join-password",
                    CLIENT_LOG_LIMIT, "Refused %s: locked out after wrong join passwords",
                    connection_.address());
        connection_.disconnect(retail::DISCONNECT::ERROR_KICKED);
        return PasswordAsk::LOCKED_OUT;
    }
    join_password.asked_at = now;
    auto timer = std::make_shared<Timer>(connection_.server().executor, *this);
    // A configured time-out beyond any real wait must not overflow the timer's clock.
    const double delay = std::min(gate.timeout(), MAX_TIMER_SECONDS);
    timer->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(delay)));
    timer->timer.async_wait([weak = std::weak_ptr<Timer>(timer)](const std::error_code& error) {
        const auto held = weak.lock();
        // A cancelled wait arrives with an error. The last test drops a completion whose timer is
        // no longer the challenge's current one.
        if (error || !held || held->owner->timer_ != held) return;
        held->owner->timed_out();
    });
    timer_ = std::move(timer);
    send_password_needed();
    log_limited(log(), LogLevel::INFO, connection_.log_source(), "join-password", CLIENT_LOG_LIMIT,
                "Asked %s for the join password", connection_.address());
    return PasswordAsk::ASKED;
}

std::optional<PasswordOutcome> JoinPasswordChallenge::on_answer(JoinPasswordGate& gate,
                                                                packets::ByteReader& reader,
                                                                double now) {
    // Answers that were not asked for, or that arrive once the attempts are used up, are dropped
    // without being counted.
    if (!join_password.pending() || join_password.attempts >= gate.max_attempts())
        return std::nullopt;
    std::optional<std::string> candidate;
    try {
        candidate = reader.read_string();
    } catch (const packets::NoDataLeft&) {
        // Unreadable: an absent candidate, which never matches.
    }
    const PasswordOutcome outcome = join_password.answer(gate, candidate, now);
    switch (outcome) {
        case PasswordOutcome::ACCEPTED:
            cancel_timer();
            log_limited(log(), LogLevel::INFO, connection_.log_source(), "join-password",
                        CLIENT_LOG_LIMIT, "Join password accepted from %s", connection_.address());
            break;
        case PasswordOutcome::RETRY:
            log_limited(log(), LogLevel::INFO, connection_.log_source(), "join-password",
                        CLIENT_LOG_LIMIT, "Wrong join password from %s (%d of %d)",
                        connection_.address(), join_password.attempts, gate.max_attempts());
            // The timer is left running, so all attempts share the one time-out that started with
            // ask().
            send_password_needed();
            break;
        case PasswordOutcome::REFUSED:
            cancel_timer();
            // Recorded before the disconnect, so the lockout already stands when the client tries
            // to come back.
            gate.lock(peer_host(connection_), now);
            log_limited(log(), LogLevel::WARNING, connection_.log_source(), "join-password",
                        CLIENT_LOG_LIMIT, "Kicked %s after %d wrong join passwords",
                        connection_.address(), join_password.attempts);
            connection_.disconnect(retail::DISCONNECT::ERROR_KICKED);
            break;
    }
    return outcome;
}

bool JoinPasswordChallenge::timed_out() {
    // Keep the timer object alive to the end of its own completion.
    const auto finished = std::move(timer_);
    // False means the challenge was no longer waiting, and the connection is left alone.
    if (!join_password.pending()) return false;
    log_limited(log(), LogLevel::INFO, connection_.log_source(), "join-password", CLIENT_LOG_LIMIT,
                "No join password from %s in time", connection_.address());
    connection_.disconnect(retail::DISCONNECT::ERROR_TIMEOUT);
    return true;
}

void JoinPasswordChallenge::cancel_timer() {
    if (!timer_) return;
    // Cancelling cannot recall a completion that is already queued as successful. Dropping the
    // reference as well makes that handler's weak lock fail.
    timer_->timer.cancel();
    timer_.reset();
}

void JoinPasswordChallenge::send_password_needed() {
    connection_.send(packets::PasswordNeeded{}.generate(), /*reliable=*/true, PACKET_PREFIX);
}

}  // namespace kelvarn
