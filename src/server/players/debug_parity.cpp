/*
 * Runs a loopback UDP debug channel that compares a client's movement state with the server's and
 * records the results in capture files. A receive thread decodes datagrams into a bounded inbox; a
 * drain posted to the server's executor hands each one to handle_transport_message, which checks
 * the override token, finds the player and session and dispatches by type. Handlers answer through
 * _send and pass records to the capture writer. Sessions, override state and sample timers have no
 * lock, so the receive thread must not touch them. close() ends it all and has to join that thread
 * before closing the socket.
 */
#include "server/players/debug_parity.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <asio/post.hpp>

#include "server/base/bounded_json.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/thread_name.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/rounding.h"
#include "shared/text.h"
#include "shared/utf8.h"
#include "vrnlib/world.h"

namespace kelvarn {

using nlohmann::json;

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.debug_parity");
    return logger;
}

// A field of the wrong type: the message is dropped.
class FieldTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A session file is named prefix, id, suffix: session "ab12" gives
// physics_parity_server_ab12.ndjson. The other names are fixed, so players share those files and
// their records carry the player id.
const std::string SESSION_FILE_PREFIX = "physics_parity_server_";
const std::string SESSION_FILE_SUFFIX = ".ndjson";
const std::string SELFROW_FILE = "selfrow_samples.ndjson";
const std::string INPUT_FILE = "input_samples.ndjson";
const std::string SUMMARY_FILE = "physics_parity_server_latest.txt";

// Wall-clock seconds to the microsecond, meant for records only; intervals and rate limits use
// monotonic_clock, which does not jump when the system time is set.
double timestamp() {
    return round_places(wall_clock_seconds(), 6);
}

// The member `key` of `object`, or null when missing.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    // An explicit null counts as missing, so {"sample_id": null} takes the caller's fallback
    // instead of failing as a wrong type.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An integer field: integers, or reals cut to their whole part; `fallback` when missing.
std::int64_t integer_field(const json& object, std::string_view key, std::int64_t fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    // The library counts unsigned values as integers too. One above the signed maximum would come
    // out negative, so it is refused first.
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw FieldTypeError(std::string(key) + " is out of range");
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7. The limit of 9.0e18 sits just under
        // 2^63, about 9.22e18, which keeps the cast within the range of the target type.
        const double real = std::trunc(value->get<double>());
        if (std::isfinite(real) && std::fabs(real) < 9.0e18) return static_cast<std::int64_t>(real);
        throw FieldTypeError(std::string(key) + " is out of range");
    }
    throw FieldTypeError(std::string(key) + " is not a number");
}

// An object field; an empty object when missing.
json object_field(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr) return json::object();
    // The exception passes through handle_transport_message and ends in _drain_inbox, which logs
    // it and goes on with the next message.
    if (!value->is_object()) throw FieldTypeError(std::string(key) + " is not an object");
    return *value;
}

// A text field; none when missing.
std::optional<std::string> text_field(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw FieldTypeError(std::string(key) + " is not text");
    return value->get<std::string>();
}

// The truth of a value as the client means it: false, 0, "", null, [] and {} are false.
bool truthy(const json& value) {
    // Follows the client's idea of truth, so "0" is true because it is a non-empty text, while the
    // number 0 is false.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

json xyz5(const Player& player) {
    return json{{"x", round_places(player.x, 5)},
                {"y", round_places(player.y, 5)},
                {"z", round_places(player.z, 5)}};
}

// Keep this list in step with the dispatch in handle_transport_message. Its final branch takes
// whatever is left as override_reset_all, so a type added only here would reset every override.
bool known_message_type(const std::string& type) {
    return type == "hello" || type == "toggle" || type == "event" || type == "sample" ||
           type == "override_set" || type == "override_reset" || type == "override_reset_all";
}

}  // namespace

// --- construction and shutdown --------------------------------------------------------------

DebugParityManager::DebugParityManager(KelvarnServer& server,
                                       std::optional<std::filesystem::path> base_directory,
                                       DebugParityLimits limits)
    : monotonic_clock(&monotonic_seconds),
      server_(server),
      executor_(server.executor),
      capture_folder_(base_directory ? std::move(*base_directory)
                                     : std::filesystem::current_path() / "logs"),
      limits_(limits),
      session_random_(std::random_device{}()) {
    // Done even when capture is off; a folder that cannot be created makes the constructor throw.
    std::filesystem::create_directories(capture_folder_);

    const ServerConfig& config = server_.config;
    parity_enabled_ = config.debug_parity;
    host_ = config.debug_parity_host;
    port_ = config.debug_parity_port;
    // A rate of 0 becomes 0.1, one sample every ten seconds, and 60 becomes 10. NaN would pass
    // through the clamp unchanged, so non-finite values are replaced by 10 beforehand.
    sample_rate_ = std::isfinite(config.debug_parity_sample_hz)
                       ? std::clamp(config.debug_parity_sample_hz, 0.1, 10.0)
                       : 10.0;
    debug_parity::CaptureWriterSettings settings;
    // The lower bound is applied while the value is still signed; a negative setting cast first
    // would ask for an enormous queue. The flush batch below is treated the same way.
    settings.queue_capacity =
        static_cast<std::size_t>(std::max<std::int64_t>(64, config.debug_parity_queue_capacity));
    settings.flush_interval = std::isfinite(config.debug_parity_flush_interval)
                                  ? std::max(0.1, config.debug_parity_flush_interval)
                                  : 1.0;
    settings.flush_batch =
        static_cast<std::size_t>(std::max<std::int64_t>(1, config.debug_parity_flush_batch));
    settings.max_open_files = std::max<std::size_t>(1, limits_.open_capture_files);
    settings.max_bytes = limits_.capture_bytes;

    try {
        // Overrides live in the movement library and not in this object, so values set earlier in
        // the process would otherwise carry over into this run.
        vrnlib::reset_debug_movement_overrides();
    } catch (...) {
        // The table is read back below either way.
    }
    _refresh_override_state();

    // The inbox must exist before the transport starts, because the receive thread pushes into it
    // as soon as it has a datagram.
    inbox_ = std::make_shared<Inbox>(PARITY_INBOX_CAPACITY, this);
    // Self-row and input samples need the writer even with the parity channel off, so either
    // switch creates it.
    if (config.debug_parity || config.debug_selfrow) {
        writer_ = std::make_unique<debug_parity::CaptureWriter>(settings, counters);
    }
    if (parity_enabled_) {
        // The token comes before the socket, so the first override message that arrives already
        // finds it in place.
        _write_override_token();
        _start_transport();
    }
}

DebugParityManager::~DebugParityManager() {
    try {
        close();
    } catch (...) {
        // Nothing may escape a destructor; close() leaves no thread running either way.
    }
}

// Can be called again at no cost, which lets the destructor call it after an explicit close. The
// order matters: stop messages, restore the overrides, join the thread, close the socket, then
// stop the writer and remove the token file.
void DebugParityManager::close() {
    if (closed_) return;
    // Set first, so a drain already posted to the executor handles nothing more and posts no
    // successor.
    closed_ = true;
    stopping_.store(true);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // Every override returns to its default when the server stops.
    try {
        vrnlib::reset_debug_movement_overrides();
    } catch (...) {
        // Read back below.
    }
    _refresh_override_state();
    // The thread sees the stop signal within one receive timeout.
    if (receive_thread_.joinable()) receive_thread_.join();
    // The descriptor is closed only after the join. While the thread still reads from it, a freed
    // number could be handed to another file or socket in the process.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        bound_port_.reset();
    }
    if (writer_) writer_->stop();
    // The token is non-empty only if this run wrote the file, so a run that never got that far
    // leaves the path alone.
    if (!override_token_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(override_token_path(), ignored);
        override_token_.clear();
    }
}

// --- override token -------------------------------------------------------------------------

void DebugParityManager::_write_override_token() {
    // On any failure override_token_ stays empty, and _override_authorised then refuses every
    // override; the rest of the channel goes on working.
    unsigned char raw[PARITY_TOKEN_BYTES];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        log().error("Debug parity override token unavailable: no random bytes; overrides refused");
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    // Two digits per byte, high half first: 0xA7 becomes "a7". The token is therefore twice
    // PARITY_TOKEN_BYTES characters long.
    for (const unsigned char byte : raw) {
        token += HEX[byte >> 4];
        token += HEX[byte & 0x0F];
    }
    // Written under a temporary name and renamed into place, so a reader of the target path sees a
    // whole token and never half of one.
    const std::filesystem::path target = override_token_path();
    std::filesystem::path partial = target;
    partial += ".tmp";
    // Created for the owner alone; a leftover file of another mode is replaced, never reused.
    ::unlink(partial.c_str());
    // O_EXCL makes the open fail if something takes the name again after the unlink, and
    // O_NOFOLLOW refuses a symbolic link there.
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0;
    if (written) {
        const std::string line = token + "\n";
        // The process umask can take bits away from the mode given to open, so fchmod sets it
        // exactly. A short write counts as a failure.
        written = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // The close stands first in the condition so that it also runs after a failed write; its
        // own error fails the whole step.
        written = ::close(fd) == 0 && written;
    }
    if (written) written = ::rename(partial.c_str(), target.c_str()) == 0;
    if (!written) {
        log().error("Debug parity override token could not be written to %s: %s; overrides refused",
                    target.string(), std::strerror(errno));
        ::unlink(partial.c_str());
        return;
    }
    // Kept in memory only after the rename succeeded, so the token that is checked is the one the
    // operator can read.
    override_token_ = std::move(token);
    // The path only: the token itself never reaches a log.
    log().info("Debug parity override token written to %s", target.string());
}

bool DebugParityManager::_override_authorised(const json& message) const {
    // Without this test an empty token in a message would equal the unset one.
    if (override_token_.empty()) return false;
    const json* given = member(message, "token");
    if (given == nullptr || !given->is_string()) return false;
    const auto& text = given->get_ref<const std::string&>();
    // The lengths are compared first because the memory comparison reads the same number of bytes
    // from both sides. Its running time does not depend on where the texts differ.
    return text.size() == override_token_.size() &&
           CRYPTO_memcmp(text.data(), override_token_.data(), text.size()) == 0;
}

// --- transport ------------------------------------------------------------------------------

std::optional<asio::ip::address> DebugParityManager::loopback_bind_address(std::string_view host) {
    if (text::to_lower(host) == "localhost") return asio::ip::make_address_v4("127.0.0.1");
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), error);
    if (error || !address.is_loopback()) return std::nullopt;
    if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
    return address;
}

// Each failure is logged and leaves fd_ unset. The manager keeps running without a transport, and
// _send then returns at once.
void DebugParityManager::_start_transport() {
    const auto address = loopback_bind_address(host_);
    if (!address) {
        log().error(
            "Debug parity transport refused: debug_parity_host %s is not a loopback address",
            host_);
        return;
    }
    // Checked before the cast to 16 bits below, where 65536 would wrap to 0. Port 0 is allowed and
    // lets the system choose.
    if (port_ < 0 || port_ > 65535) {
        log().error("Debug parity transport refused: debug_parity_port %s is not a UDP port",
                    port_);
        return;
    }
    const int fd = ::socket(address->is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log().warning("Debug parity transport unavailable: %s", std::strerror(errno));
        return;
    }
    const int on = 1;
    if (address->is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    timeval timeout{};
    // Only the microsecond part is set, so the timeout constant must stay below one second. It
    // bounds how long close() waits for the thread to notice the stop.
    timeout.tv_usec = static_cast<suseconds_t>(PARITY_RECEIVE_TIMEOUT_SECONDS * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const Address local(*address, static_cast<std::uint16_t>(port_));
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        log().warning("Debug parity transport could not bind %s:%s: %s", host_, port_,
                      std::strerror(errno));
        ::close(fd);
        return;
    }
    Address bound;
    socklen_t bound_size = static_cast<socklen_t>(bound.capacity());
    // Asks the socket for its real port, which differs from the configured one when that is 0. If
    // the call fails, bound_port_ stays empty and the transport still starts.
    if (::getsockname(fd, bound.data(), &bound_size) == 0) {
        bound.resize(bound_size);
        bound_port_ = bound.port();
    }
    fd_ = fd;
    // The descriptor is passed by value so that the thread never reads fd_, which close() changes.
    receive_thread_ = std::thread([this, fd] { _receive_loop(fd); });
    log().info("Debug parity transport listening on %s:%s", host_, port_);
}

std::optional<json> DebugParityManager::decode_datagram(std::string_view datagram) {
    // Invalid UTF-8 is turned away before parsing, and the depth limit keeps a deeply nested
    // message from using up the stack. Valid JSON that is not an object is dropped as well.
    if (!utf8::is_valid(datagram)) return std::nullopt;
    json message = parse_bounded(datagram, MAX_PARITY_MESSAGE_DEPTH);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    return message;
}

void DebugParityManager::_receive_loop(int fd) {
    set_current_thread_name("debug-parity");
    std::vector<char> buffer(MAX_PARITY_DATAGRAM_BYTES + 1);
    // Runs on its own thread and may use only the inbox, the counters, the stop flag and the
    // posting of a drain; everything else belongs to the executor's side.
    while (!stopping_.load()) {
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&from), &from_size);
        // A shutdown can end the call with a result that looks like data or an error, so the stop
        // flag is read before the result.
        if (stopping_.load()) break;
        if (received < 0) {
            // A timeout or a signal just goes round again to test the stop flag. Any other error
            // ends the thread, and the channel then stays silent until close().
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        // MSG_TRUNC reports the datagram's full length: a longer one was cut and is dropped.
        if (static_cast<std::size_t>(received) > MAX_PARITY_DATAGRAM_BYTES) continue;
        Address sender;
        // Protects the copy below: the address must fit into the endpoint's own storage.
        if (from_size == 0 || from_size > sender.capacity()) continue;
        std::memcpy(sender.data(), &from, from_size);
        sender.resize(from_size);
        // The peer is tested as well as the bound address; a foreign sender is counted and gets no
        // answer.
        if (!sender.address().is_loopback()) {
            counters.ignored_datagrams.fetch_add(1);
            continue;
        }
        // The length test above has already dropped anything over the limit, so this view cannot
        // reach past the buffer.
        auto message =
            decode_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(received)));
        if (!message) continue;
        // When the inbox is full the newest message is lost and the reader does not wait, so a
        // slow gameplay thread cannot block this one.
        if (!inbox_->queue.try_push(InboundMessage{std::move(*message), sender})) {
            counters.dropped_messages.fetch_add(1);
            continue;
        }
        _schedule_drain();
    }
}

void DebugParityManager::_schedule_drain() {
    // Only the caller that turns the flag from false to true posts, so ten messages in a row cause
    // one drain and not ten.
    if (inbox_->drain_posted.exchange(true)) return;
    // The weak pointer covers a drain that runs after the manager is gone: the lock fails and the
    // owner pointer is not touched.
    asio::post(executor_, [inbox = std::weak_ptr<Inbox>(inbox_)] {
        if (const auto alive = inbox.lock()) alive->owner->_drain_inbox();
    });
}

void DebugParityManager::_drain_inbox() {
    // The cap gives the executor back to other work during a flood; what remains is picked up by
    // the drain posted at the end.
    for (std::size_t handled = 0; handled < MAX_MESSAGES_PER_DRAIN && !closed_; ++handled) {
        auto item = inbox_->queue.try_pop();
        if (!item) break;
        // Caught per message, so one bad message does not cost the ones queued behind it.
        try {
            handle_transport_message(item->message, item->sender);
        } catch (const std::exception& error) {
            log().debug("Debug parity message dropped: %s", error.what());
        } catch (...) {
            log().debug("Debug parity message dropped");
        }
    }
    // The flag must be cleared before the queue is tested. A push that came after the last pop saw
    // the flag still set and posted nothing; this test finds that message. In the opposite order
    // it could wait until the next datagram.
    inbox_->drain_posted.store(false);
    if (!closed_ && !inbox_->queue.empty()) _schedule_drain();
}

void DebugParityManager::_send(const json& reply, const std::optional<Address>& address) const {
    // Handlers call this without checking first: with no transport or no known address the reply
    // is dropped.
    if (fd_ < 0 || !address) return;
    const std::string data = debug_parity::encode_reply(reply);
    // Non-blocking; a reply that cannot go out now is lost, like any datagram.
    (void)::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address->data(),
                   static_cast<socklen_t>(address->size()));
}

// --- sessions -------------------------------------------------------------------------------

bool DebugParityManager::valid_session_id(std::string_view id) {
    // The id becomes part of a file name, so only letters, digits, '-' and '_' are allowed. "../x"
    // fails on its dots and slash and cannot lead out of the capture folder.
    if (id.empty() || id.size() > MAX_SESSION_ID_LENGTH) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string DebugParityManager::_fresh_session_id() {
    static constexpr char HEX[] = "0123456789abcdef";
    // Twelve digits of four bits use 48 of the 64 bits, lowest first: a value ending in 0x3F gives
    // an id starting with "f3". The id is a label and grants nothing.
    std::uint64_t bits = session_random_();
    std::string id(12, '0');
    for (char& c : id) {
        c = HEX[bits & 0xF];
        bits >>= 4;
    }
    return id;
}

// Takes the requested id as it is, since it also names the file; callers must have passed it
// through valid_session_id.
DebugParitySession* DebugParityManager::_start_session(
    const Player& player, const std::optional<std::string>& requested) {
    // The count covers the whole run and is never lowered, so replacing a session uses up another
    // place. This also bounds how many session files a run can start.
    if (sessions_created_ >= limits_.sessions_created) {
        counters.refused_sessions.fetch_add(1);
        // The exchange logs the first refusal only; later ones show in the counter.
        if (!std::exchange(session_bound_logged_, true)) {
            log().warning(
                "Debug parity sessions refused: this run created %s, the most it makes; later "
                "new sessions are answered with reason session_limit",
                limits_.sessions_created);
        }
        return nullptr;
    }
    ++sessions_created_;
    DebugParitySession session;
    session.player_id = player.id;
    session.player_name = player.name;
    session.session_id = requested ? *requested : _fresh_session_id();
    session.capture_path =
        capture_folder_ / (SESSION_FILE_PREFIX + session.session_id + SESSION_FILE_SUFFIX);
    // A player has one session at a time. The earlier one is replaced whole, including its sample
    // timer and toggle state.
    auto& slot = sessions[player.id];
    slot = std::move(session);
    return &slot;
}

DebugParitySession* DebugParityManager::_session_for(const Player& player,
                                                     const std::optional<std::string>& requested,
                                                     const std::optional<Address>& address) {
    DebugParitySession* session = nullptr;
    const auto it = sessions.find(player.id);
    // No requested id, or the current one, keeps the session; a different id starts a new one.
    // With session "ab" stored, a request for "cd" replaces it, and if the limit refuses that,
    // "ab" stays stored while this call returns null.
    if (it != sessions.end() && !(requested && *requested != it->second.session_id)) {
        session = &it->second;
    } else {
        session = _start_session(player, requested);
    }
    if (session == nullptr) return nullptr;
    // Refreshed on every use, because the player's name and the client's address can change while
    // the session lives on.
    session->player_id = player.id;
    session->player_name = player.name;
    if (address) session->client_addr = *address;
    return session;
}

void DebugParityManager::on_player_join(const Player& player) {
    if (!parity_enabled_ || closed_) return;
    // Made ahead of the first message, so one that names no session finds it waiting. A refusal at
    // the limit is ignored here.
    _session_for(player, std::nullopt, std::nullopt);
}

// --- records, summary, replies --------------------------------------------------------------

json DebugParityManager::_record(std::string_view kind, const DebugParitySession& session) const {
    // The fields common to session records; each handler adds its own before queueing.
    return json{{"kind", kind},
                {"timestamp", timestamp()},
                {"player_id", session.player_id},
                {"player_name", session.player_name}};
}

void DebugParityManager::_queue_record(const DebugParitySession& session, json record) {
    // With no writer running the record is dropped, so handlers can call this without asking.
    if (!writer_running() || session.capture_path.empty()) return;
    debug_parity::CaptureWorkItem item;
    item.kind = debug_parity::CaptureItemKind::record;
    item.path = session.capture_path;
    item.session_id = session.session_id;
    item.record = std::move(record);
    writer_->offer(std::move(item));
}

void DebugParityManager::_update_summary(const DebugParitySession& session, const json& record) {
    if (!writer_running()) return;
    const double now = monotonic_clock();
    // One timer serves all sessions, as they share the one summary file; within an interval the
    // first record to arrive decides what the file shows.
    if (last_summary_at_ && now - *last_summary_at_ < PARITY_SUMMARY_INTERVAL_SECONDS) return;
    debug_parity::SummarySubject subject{session.session_id, session.player_name, session.player_id,
                                         host_, port_};
    debug_parity::CaptureWorkItem item;
    item.kind = debug_parity::CaptureItemKind::summary;
    item.path = capture_folder_ / SUMMARY_FILE;
    item.session_id = session.session_id;
    item.text = debug_parity::build_summary_text(subject, record, override_state);
    // The timer moves only when the writer took the item, so after a full queue the next record
    // tries again at once.
    if (writer_->offer(std::move(item))) last_summary_at_ = now;
}

// Reads the library's table back instead of assuming that a reset worked. If the read fails, the
// copy becomes empty, and replies report no overrides.
void DebugParityManager::_refresh_override_state() {
    try {
        override_state = vrnlib::get_debug_movement_overrides();
    } catch (...) {
        override_state.clear();
    }
}

json DebugParityManager::_hello_reply(const std::string& session_id, bool enabled,
                                      std::string_view reason) const {
    json names = json::array();
    // If the library cannot list its names, the names of the overrides in force stand in, so a
    // hello still gets an answer.
    try {
        for (const auto& name : vrnlib::get_debug_movement_override_names()) names.push_back(name);
    } catch (...) {
        names = json::array();
        for (const auto& [name, value] : override_state) names.push_back(name);
    }
    json reply{{"message_type", "hello"},
               {"schema_version", PARITY_SCHEMA_VERSION},
               {"enabled", enabled ? 1 : 0},
               {"server_loop_count", server_.loop_count},
               {"session_id", session_id},
               {"transport_host", host_},
               {"transport_port", port_},
               {"capabilities",
                {{"schema_version", PARITY_SCHEMA_VERSION},
                 {"transport", "udp"},
                 {"sample_interval_hz", PARITY_CAPABILITY_SAMPLE_HZ},
                 {"event_packets", true},
                 {"diff_packets", true},
                 {"override_packets", true},
                 {"tunable_parameters", std::move(names)}}},
               {"override_state", json(override_state)}};
    // Present only when disabled, so a client can take the field's presence as a refusal. A player
    // who could not be found leaves the reason empty.
    if (!enabled) reply["reason"] = reason;
    return reply;
}

json DebugParityManager::_override_state_reply(const std::string& session_id,
                                               std::string_view reason) const {
    return json{{"message_type", "override_state"},
                {"schema_version", PARITY_SCHEMA_VERSION},
                {"session_id", session_id},
                {"server_loop_count", server_.loop_count},
                {"payload", {{"overrides", json(override_state)}, {"reason", reason}}}};
}

// Shapes the refusal like the reply the sender is waiting for: a hello for hello, toggle and
// event, a diff for a sample, an override state for the rest.
json DebugParityManager::_session_limit_reply(const std::string& type,
                                              const std::string& session_id,
                                              const json& payload) const {
    constexpr std::string_view REASON = "session_limit";
    // An event has no reply of its own; the hello tells its sender that nothing is captured.
    if (type == "hello" || type == "toggle" || type == "event")
        return _hello_reply(session_id, false, REASON);
    json reply;
    // The sample id is echoed so that the client can match the refusal to its request; status 1 is
    // the value a diff with flags also carries.
    if (type == "sample") {
        reply = json{{"message_type", "diff"},
                     {"schema_version", PARITY_SCHEMA_VERSION},
                     {"sample_id", integer_field(payload, "sample_id", 0)},
                     {"server_loop_count", server_.loop_count},
                     {"status", 1},
                     {"session_id", session_id},
                     {"payload", {{"reason", REASON}}}};
    } else {
        reply = _override_state_reply(session_id, REASON);
    }
    // Set at the top level for both shapes, so a client finds the refusal in the same place as in
    // a disabled hello.
    reply["enabled"] = 0;
    reply["reason"] = REASON;
    return reply;
}

// --- messages -------------------------------------------------------------------------------

const Player* DebugParityManager::_resolve_player(const json& message,
                                                  const std::string& type) const {
    // Only a sample carries a player record, nested as payload, payload, snapshot, player. It
    // serves as a second source when the message itself names no id or no name; a missing level
    // simply leaves it null.
    const json* snapshot_player = nullptr;
    if (type == "sample") {
        const json* outer = member(message, "payload");
        const json* inner = outer ? member(*outer, "payload") : nullptr;
        const json* snapshot = inner ? member(*inner, "snapshot") : nullptr;
        snapshot_player = snapshot ? member(*snapshot, "player") : nullptr;
        if (snapshot_player != nullptr && !snapshot_player->is_object()) snapshot_player = nullptr;
    }
    // An id is tried before a name, and the message's own fields before the snapshot's. An id that
    // matches nobody is no error: the search goes on by name.
    const json* id = member(message, "player_id");
    if (id == nullptr && snapshot_player != nullptr) id = member(*snapshot_player, "id");
    if (id != nullptr) {
        // Wrapped in an object to reuse integer_field, so 3.0 is accepted as 3 while a text id
        // throws and drops the message.
        const json holder{{"id", *id}};
        const std::int64_t wanted = integer_field(holder, "id", -1);
        // The range is tested before narrowing to int; otherwise a large id could wrap round onto
        // another player's.
        if (wanted >= std::numeric_limits<int>::min() &&
            wanted <= std::numeric_limits<int>::max()) {
            if (const PlayerPtr found = server_.players.get(static_cast<int>(wanted))) {
                // The plain pointer is good only while the roster holds the player. Use it within
                // the same message and do not store it.
                return found.get();
            }
        }
    }
    std::optional<std::string> name = text_field(message, "player_name");
    if (!name && snapshot_player != nullptr) name = text_field(*snapshot_player, "name");
    if (name && !name->empty()) {
        if (const PlayerPtr found = server_.get_player_by_name(*name)) return found.get();
    }
    return nullptr;
}

void DebugParityManager::handle_transport_message(const json& message,
                                                  const std::optional<Address>& address) {
    // Also guards direct callers: after close(), or with the channel off, a message has no effect.
    if (!parity_enabled_ || closed_ || !message.is_object()) return;
    const json* type_value = member(message, "message_type");
    if (type_value == nullptr || !type_value->is_string()) return;
    const std::string type = type_value->get<std::string>();
    if (!known_message_type(type)) return;
    // The overrides change every body's movement, so only the operator may send them.
    if (type.starts_with("override_") && !_override_authorised(message)) {
        ++counters.refused_overrides;
        const double now = monotonic_clock();
        // At most one warning per PARITY_REFUSAL_LOG_SECONDS; the running total in the text
        // accounts for those in between.
        if (!last_refusal_logged_at_ ||
            now - *last_refusal_logged_at_ >= PARITY_REFUSAL_LOG_SECONDS) {
            last_refusal_logged_at_ = now;
            log().warning("Debug parity %s refused: missing or wrong token (%s refused so far)",
                          type, counters.refused_overrides.load());
        }
        return;
    }

    // A payload of the wrong type throws here, before a session is looked up or made.
    const json payload = object_field(message, "payload");
    std::optional<std::string> requested;
    if (const json* wanted = member(message, "session_id"); wanted && wanted->is_string()) {
        // An unusable id is treated as absent, so the message goes to the player's current session
        // instead of being dropped.
        if (valid_session_id(wanted->get_ref<const std::string&>())) {
            requested = wanted->get<std::string>();
        }
    }
    // Anchors are only copied into records, so a wrong type becomes an empty object here, unlike
    // the payload.
    const json* anchors_value = member(message, "anchors");
    const json anchors =
        anchors_value != nullptr && anchors_value->is_object() ? *anchors_value : json::object();

    // A null player is normal, for example a hello sent before the join has finished. Only a hello
    // is answered then, as disabled.
    const Player* player = _resolve_player(message, type);
    if (player == nullptr) {
        // Built on a throw-away session: nothing is stored or recorded.
        if (type == "hello") {
            _send(_hello_reply(requested ? *requested : _fresh_session_id(), false), address);
        }
        return;
    }
    // The pointer refers to the entry in the sessions table, so handlers must not add or replace
    // sessions while they use it.
    DebugParitySession* session = _session_for(*player, requested, address);
    if (session == nullptr) {
        // Only the bound on sessions created refuses one.
        _send(_session_limit_reply(type, requested ? *requested : _fresh_session_id(), payload),
              address);
        return;
    }

    if (type == "hello") {
        _handle_hello(*session, address);
    } else if (type == "toggle") {
        _handle_toggle(*session, payload, anchors, address);
    } else if (type == "event") {
        _handle_event(*session, payload, anchors);
    } else if (type == "sample") {
        _handle_sample(*session, *player, payload, anchors, address);
    } else if (type == "override_set") {
        _handle_override_set(*session, payload, anchors, address);
    } else if (type == "override_reset") {
        _handle_override_reset(*session, payload, anchors, address);
    } else {
        _handle_override_reset_all(*session, anchors, address);
    }
}

void DebugParityManager::_handle_hello(DebugParitySession& session,
                                       const std::optional<Address>& address) {
    // The state follows as a second message because the client may start while overrides from an
    // earlier message are in force.
    _send(_hello_reply(session.session_id, true), address);
    _send(_override_state_reply(session.session_id, "hello"), address);
    json record = _record("hello", session);
    record["server_loop_count"] = server_.loop_count;
    _queue_record(session, std::move(record));
}

void DebugParityManager::_handle_toggle(DebugParitySession& session, const json& payload,
                                        const json& anchors,
                                        const std::optional<Address>& address) {
    const json* enabled = member(payload, "enabled");
    // A missing or null field counts as off.
    session.enabled = enabled != nullptr && truthy(*enabled);
    json record = _record("toggle", session);
    record["enabled"] = session.enabled;
    record["anchors"] = anchors;
    record["payload"] = payload;
    // Passed as a copy, because the summary below is built from the same record.
    _queue_record(session, record);
    _update_summary(session, record);
    _send(_hello_reply(session.session_id, true), address);
    _send(_override_state_reply(session.session_id, "toggle"), address);
}

void DebugParityManager::_handle_event(DebugParitySession& session, const json& payload,
                                       const json& anchors) {
    // The fields are read before the record is built, so one of the wrong type drops the event
    // whole and queues nothing.
    const std::int64_t event_id = integer_field(payload, "event_id", 0);
    const std::string event_name = text_field(payload, "event_name").value_or("");
    json inner = object_field(payload, "payload");
    json record = _record("event", session);
    record["event_id"] = event_id;
    record["event_name"] = event_name;
    record["anchors"] = anchors;
    record["payload"] = std::move(inner);
    _queue_record(session, std::move(record));
}

void DebugParityManager::_handle_sample(DebugParitySession& session, const Player& player,
                                        const json& payload, const json& anchors,
                                        const std::optional<Address>& address) {
    const double now = monotonic_clock();
    // An early sample gets no reply and is only counted. At 10 samples a second, one arriving 0.05
    // s after the last accepted one falls here.
    if (now < session.next_sample_at) {
        counters.rate_limited_samples.fetch_add(1);
        return;
    }
    // Both fields are read before the timer moves, so a malformed sample throws without using up
    // the session's turn.
    const std::int64_t sample_id = integer_field(payload, "sample_id", 0);
    json client_payload = object_field(payload, "payload");
    // The next turn counts from now and not from the previous due time, so a client that paused
    // cannot catch up with a burst.
    session.next_sample_at = now + 1.0 / sample_rate_;
    session.last_sample_id = sample_id;

    // Taken when the message is handled, not when it arrived, so the wait in the inbox is part of
    // any difference found; server_loop_count in the reply tells which tick was compared.
    json snapshot = debug_parity::build_server_snapshot(server_, player, override_state);
    json diff = debug_parity::build_difference(client_payload, snapshot);
    // Counted before the diff is moved into the record. Zero flags give status 0 and "ok"; one or
    // more give status 1 and "warn".
    const std::size_t flag_count = diff["flags"].size();
    json reply{{"message_type", "diff"},
               {"schema_version", PARITY_SCHEMA_VERSION},
               {"sample_id", sample_id},
               {"server_loop_count", server_.loop_count},
               {"status", flag_count == 0 ? 0 : 1},
               {"session_id", session.session_id},
               {"payload",
                {{"summary",
                  {{"health", flag_count == 0 ? "ok" : "warn"},
                   {"flag_count", flag_count},
                   {"max_position_delta", diff["position_distance"]}}},
                 {"diff", diff},
                 {"server_snapshot", snapshot},
                 {"override_state", json(override_state)}}}};
    // Sent before the capture work. The reply holds its own copies of the diff and the snapshot,
    // which is why both can be moved into the record below.
    _send(reply, address);

    json record = _record("sample", session);
    record["sample_id"] = sample_id;
    record["anchors"] = anchors;
    record["client_payload"] = std::move(client_payload);
    record["server_snapshot"] = std::move(snapshot);
    record["diff"] = std::move(diff);
    _queue_record(session, record);
    _update_summary(session, record);
}

void DebugParityManager::_record_override_change(std::string_view kind, DebugParitySession& session,
                                                 const std::string& name, const json& anchors,
                                                 const std::optional<Address>& address) {
    // The value is read back from the table, so the record shows what the library holds and not
    // what was asked. A name no longer in the table is recorded as null. Callers must refresh
    // override_state first.
    const auto in_force = override_state.find(name);
    json record = _record(kind, session);
    record["anchors"] = anchors;
    record["payload"] = {
        {"name", name},
        {"value", in_force != override_state.end() ? json(in_force->second) : json(nullptr)}};
    _queue_record(session, record);
    _update_summary(session, record);
    _send(_override_state_reply(session.session_id, kind), address);
}

void DebugParityManager::_handle_override_set(DebugParitySession& session, const json& payload,
                                              const json& anchors,
                                              const std::optional<Address>& address) {
    const std::optional<std::string> name = text_field(payload, "name");
    // Without a name there is nothing to change or to record, so the message ends here without a
    // reply.
    if (!name || name->empty()) return;
    const json* value = member(payload, "value");
    try {
        // Thrown inside the try so that a missing or non-numeric value is recorded the same way as
        // a name or value the library refuses.
        if (value == nullptr || !value->is_number()) {
            throw vrnlib::WorldError("movement override value is not a number");
        }
        vrnlib::set_debug_movement_override(*name, value->get<double>());
        // Refreshed before the change is recorded, since both the record and the reply read from
        // it.
        override_state = vrnlib::get_debug_movement_overrides();
    } catch (const std::exception& error) {
        // A failed change is written to the capture with its cause but gets no reply; the sender
        // sees only that no override_state arrives.
        json record = _record("override_error", session);
        record["payload"] = {{"name", *name},
                             {"value", value != nullptr ? *value : json(nullptr)},
                             {"error", error.what()}};
        _queue_record(session, std::move(record));
        return;
    }
    _record_override_change("override_set", session, *name, anchors, address);
}

void DebugParityManager::_handle_override_reset(DebugParitySession& session, const json& payload,
                                                const json& anchors,
                                                const std::optional<Address>& address) {
    const std::optional<std::string> name = text_field(payload, "name");
    if (!name || name->empty()) return;
    // Works like the set handler: change, read back, then record and reply. A name the library
    // rejects becomes an override_error record.
    try {
        vrnlib::reset_debug_movement_override(*name);
        override_state = vrnlib::get_debug_movement_overrides();
    } catch (const std::exception& error) {
        json record = _record("override_error", session);
        record["payload"] = {{"name", *name}, {"error", error.what()}};
        _queue_record(session, std::move(record));
        return;
    }
    _record_override_change("override_reset", session, *name, anchors, address);
}

void DebugParityManager::_handle_override_reset_all(DebugParitySession& session,
                                                    const json& anchors,
                                                    const std::optional<Address>& address) {
    try {
        vrnlib::reset_debug_movement_overrides();
    } catch (...) {
        // The table is read back below; an unreadable one counts as empty.
    }
    // Unlike the single reset, a failure is not recorded as an error; the table read back here
    // shows in the record and the reply whether anything is left.
    _refresh_override_state();
    json record = _record("override_reset_all", session);
    record["anchors"] = anchors;
    record["payload"] = {{"overrides", json(override_state)}};
    _queue_record(session, record);
    _update_summary(session, record);
    _send(_override_state_reply(session.session_id, "override_reset_all"), address);
}

// --- samples of the gameplay thread ---------------------------------------------------------

void DebugParityManager::write_selfrow_sample(const Player& player, std::int64_t stamp) {
    // Needs only the self-row switch and a running writer, not a session or the parity channel.
    if (!server_.config.debug_selfrow || !writer_running()) return;
    const double now = monotonic_clock();
    // The timer is kept per player and apart from the session timers, so self-row samples and
    // client samples do not use up each other's turns. Both count refusals in the same counter.
    if (const auto next = selfrow_next_at_.find(player.id);
        next != selfrow_next_at_.end() && now < next->second) {
        counters.rate_limited_samples.fetch_add(1);
        return;
    }
    // Clamped like sample_rate_ but read from the configuration on each call, so a rate changed
    // there takes effect with the next sample.
    const double configured = server_.config.debug_parity_sample_hz;
    const double rate = std::isfinite(configured) ? std::clamp(configured, 0.1, 10.0) : 10.0;
    selfrow_next_at_[player.id] = now + 1.0 / rate;
    // Only ids in the roster keep an entry, so the table never outgrows it.
    if (selfrow_next_at_.size() > server_.players.size() + 1) {
        // With ten players in the roster the sweep waits for the twelfth entry. The one to spare
        // is for a player sampled while outside the roster, whose own entry is kept so that the
        // rate limit still holds.
        std::erase_if(selfrow_next_at_, [&](const auto& entry) {
            return entry.first != player.id && !server_.players.contains(entry.first);
        });
    }

    // Rounded once to five decimals and then copied field by field, so the record stays flat,
    // without a nested position.
    const json position = xyz5(player);
    debug_parity::CaptureWorkItem item;
    item.path = capture_folder_ / SELFROW_FILE;
    item.session_id = "selfrow";
    item.record = json{{"kind", "selfrow"},
                       {"timestamp", timestamp()},
                       {"server_tick", server_.loop_count},
                       {"stamp", stamp},
                       {"input_loop", player.last_applied_input_loop.value_or(0)},
                       {"player_id", player.id},
                       {"player_name", player.name},
                       {"x", position["x"]},
                       {"y", position["y"]},
                       {"z", position["z"]}};
    writer_->offer(std::move(item));
}

void DebugParityManager::write_input_sample(const Player& player, std::optional<std::int64_t> loop,
                                            const std::optional<MovementFlags>& applied_flags,
                                            bool starved, bool synthesized) {
    // No rate limit applies here: each call offers one record, and a full queue is the writer's
    // concern.
    if (!server_.config.debug_selfrow || !writer_running()) return;
    // Null means that no flags were applied, which differs from an array of zeros, where input was
    // applied with nothing pressed.
    json flags = nullptr;
    if (applied_flags) {
        flags = json::array();
        for (const bool on : *applied_flags) flags.push_back(on ? 1 : 0);
    }
    json queued = json::array();
    // Only the labels of the waiting inputs are stored, not their frames, and at most
    // INPUT_SAMPLE_QUEUED_LABELS of them, so a long history cannot swell the record.
    for (const auto& [label, frame] : player.input_history) {
        if (queued.size() >= INPUT_SAMPLE_QUEUED_LABELS) break;
        queued.push_back(label);
    }
    const json position = xyz5(player);
    debug_parity::CaptureWorkItem item;
    item.path = capture_folder_ / INPUT_FILE;
    item.session_id = "input";
    item.record = json{{"kind", "input"},
                       {"timestamp", timestamp()},
                       {"server_tick", server_.loop_count},
                       {"loop", loop ? json(*loop) : json(nullptr)},
                       {"starved", starved},
                       {"synthesized", synthesized},
                       {"flags", std::move(flags)},
                       {"queued", std::move(queued)},
                       {"player_id", player.id},
                       {"x", position["x"]},
                       {"y", position["y"]},
                       {"z", position["z"]},
                       {"airborne", player.airborne}};
    writer_->offer(std::move(item));
}

}  // namespace kelvarn
