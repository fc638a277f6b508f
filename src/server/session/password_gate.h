#pragma once

// The join password of a private server. One `JoinPasswordGate` per server holds the secret
// (as a digest only), the limits and the lockout table of hosts that answered wrongly too often;
// one `JoinPasswordChallenge` per connection asks its client, judges the answers and times the
// client out. The join handshake drives the challenge; nothing here knows the handshake.
// Event-loop thread only. Times are seconds of the monotonic clock (`join_password_clock`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvarn {

class Connection;
struct ServerConfig;

namespace packets {
class ByteReader;
}

enum class PasswordOutcome { ACCEPTED, RETRY, REFUSED };

/// "accepted", "retry" or "refused".
std::string_view password_outcome_text(PasswordOutcome outcome);

/// Seconds of the monotonic clock the gate measures in.
double join_password_clock();

class JoinPasswordGate {
  public:
    // Longer answers never match.
    static constexpr std::size_t MAX_PASSWORD_BYTES = 64;
    // An answer sooner than this after the previous one never clears.
    static constexpr double MIN_ATTEMPT_INTERVAL = 0.5;
    // Size of the lockout table; a full table sheds the quarter that ends first.
    static constexpr std::size_t MAX_TRACKED_ADDRESSES = 4096;
    static constexpr std::size_t EVICTED_ADDRESSES = MAX_TRACKED_ADDRESSES / 4;

    explicit JoinPasswordGate(const ServerConfig& config);

    /// Takes the secret and the limits of `config` (a map or mode change may replace the
    /// configuration); the lockout table is kept.
    void configure(const ServerConfig& config);

    /// Whether `candidate` is the secret, compared in constant time; never for an absent or
    /// over-long candidate or a gate without a secret.
    bool matches(std::optional<std::string_view> candidate) const;
    /// Whether `address` is locked out at `now`; forgets an expired entry.
    bool locked_out(const std::string& address, double now = join_password_clock());
    /// Locks `address` out for `lockout()` seconds from `now` (nothing when lockouts are off).
    void lock(const std::string& address, double now = join_password_clock());
    /// Host keys in the lockout table, expired ones included.
    std::size_t tracked_addresses() const { return _locked_until.size(); }

    bool enabled() const { return enabled_; }
    int max_attempts() const { return max_attempts_; }
    double timeout() const { return timeout_; }
    double lockout() const { return lockout_; }

  private:
    using Digest = std::array<unsigned char, 32>;

    Digest secret_digest_{};
    bool enabled_ = false;
    int max_attempts_ = 3;
    double timeout_ = 60.0;
    double lockout_ = 60.0;
    std::unordered_map<std::string, double> _locked_until;  // host key -> end of lockout
};

/// The server's gate held in `slot`: created on first use, otherwise brought in line with
/// `config` keeping its lockout table.
JoinPasswordGate& gate_for(std::optional<JoinPasswordGate>& slot, const ServerConfig& config);

/// The lockout key of a peer address "host:port" (or "[v6]:port"): the host without the port.
std::string peer_host(std::string_view address);
/// The lockout key of a connection: the host part of its peer address.
std::string peer_host(const Connection& connection);

// The progress of one client through the password.
struct JoinPasswordSession {
    bool cleared = false;  // right password given, or the gate was open when tested
    std::optional<double> asked_at;
    int attempts = 0;  // wrong (or too early) answers
    std::optional<double> last_attempt_at;

    bool pending() const { return asked_at.has_value() && !cleared; }
    /// Judges one answer; an answer too soon after the previous one counts as wrong.
    PasswordOutcome answer(const JoinPasswordGate& gate, std::optional<std::string_view> candidate,
                           double now = join_password_clock());
};

// What `JoinPasswordChallenge::ask` did.
enum class PasswordAsk {
    CLEARED,        // nothing to ask: the client is cleared (or the gate is open)
    ASKED,          // PasswordNeeded sent, time-out started
    ALREADY_ASKED,  // a repeated ticket: nothing sent
    LOCKED_OUT,     // the host is locked out: disconnected with ERROR_KICKED (2)
};

// The password steps of one connection. Lives as long as its connection (a member of it, or
// owned beside it) and must be destroyed on the event-loop thread. Uses only `send`,
// `disconnect`, `address` and `server` of the connection.
class JoinPasswordChallenge {
  public:
    explicit JoinPasswordChallenge(Connection& connection);
    ~JoinPasswordChallenge();
    JoinPasswordChallenge(const JoinPasswordChallenge&) = delete;
    JoinPasswordChallenge& operator=(const JoinPasswordChallenge&) = delete;

    /// Whether the client may get connection data; an open gate clears it for the life of the
    /// connection, scene reloads included.
    bool cleared(const JoinPasswordGate& gate);
    /// Run when a ticket arrives and the client is not cleared: refuses a locked-out host, else
    /// sends PasswordNeeded once and starts the time-out of `gate.timeout()` seconds.
    PasswordAsk ask(JoinPasswordGate& gate, double now = join_password_clock());
    /// Judges one Password or PasswordProvided body (`reader` after the id byte). None when the
    /// answer is ignored (not asked, cleared, or refused already). On ACCEPTED the caller runs
    /// the loader handshake; RETRY asks again; REFUSED locks the host and disconnects.
    std::optional<PasswordOutcome> on_answer(JoinPasswordGate& gate, packets::ByteReader& reader,
                                             double now = join_password_clock());
    /// The time-out step (the timer runs it): disconnects with ERROR_TIMEOUT (11) when the
    /// challenge is still pending; true then.
    bool timed_out();
    /// Cancels a running time-out; also to be called when the connection closes.
    void cancel_timer();
    bool timer_running() const { return timer_ != nullptr; }

    const JoinPasswordSession& session() const { return join_password; }

  private:
    struct Timer;

    void send_password_needed();

    Connection& connection_;
    JoinPasswordSession join_password;
    std::shared_ptr<Timer> timer_;
};

}  // namespace kelvarn
