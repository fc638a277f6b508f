/*
 * Checks and converts the text fields of the relay line protocol, and runs the helper process that
 * speaks it over a loopback socket. BridgeClient::start opens the listener and launches the child;
 * poll then accepts and authenticates the connection, collects bytes in input_, hands out whole
 * lines as events and writes what send queued in output_. close drops that state and moves a
 * running child to pending_, which only reap empties, so the owner has to keep calling both. The
 * parsers report bad input by throwing ValueError, and poll turns what reaches it into a closed
 * client plus one failure event.
 */
#include "server/online/relay_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "server/base/bounded_json.h"
#include "server/base/clock.h"
#include "server/online/population.h"
#include "shared/errors.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace fs = std::filesystem;

namespace relay {

namespace {

// Takes both letter cases although encode writes lower case only. The -1 for other characters must
// be tested before the value is shifted, as decode does.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() * 2);
    for (char c : value) {
        // Without the unsigned cast a byte of 0x80 or more could shift to a negative index; 0xC3
        // gives "c3".
        const auto b = static_cast<unsigned char>(c);
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

// The limit counts decoded bytes, so a limit of 16 admits 32 digits. An empty field is valid here
// and gives empty text; a caller that needs content checks for it, as parse_row does for name, map
// and mode.
std::string decode(std::string_view value, std::size_t limit) {
    if (value.size() % 2 != 0 || value.size() > 2 * limit)
        throw ValueError("Invalid relay text size");
    std::string bytes;
    bytes.reserve(value.size() / 2);
    for (std::size_t i = 0; i < value.size(); i += 2) {
        const int high = hex_value(value[i]);
        const int low = hex_value(value[i + 1]);
        if (high < 0 || low < 0) throw ValueError("Invalid relay text");
        bytes += static_cast<char>(high << 4 | low);
    }
    if (!utf8::is_valid(bytes)) throw ValueError("Invalid relay text encoding");
    // Control characters show only after decoding: the digits "09" are plain ASCII but stand for a
    // TAB. Bytes from 0x80 up are parts of multi-byte characters and pass.
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) throw ValueError("Invalid relay text");
    }
    return bytes;
}

// Signs, spaces and an empty field are refused, while leading zeros are accepted. An overflow is
// only noted inside the loop, so a later non-digit is still reported as an invalid number and not
// as a range error.
std::uint64_t integer(std::string_view value, std::uint64_t minimum, std::uint64_t maximum) {
    if (value.empty() || value.size() > 20) throw ValueError("Invalid relay number");
    std::uint64_t number = 0;
    bool overflow = false;
    for (char c : value) {
        if (c < '0' || c > '9') throw ValueError("Invalid relay number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic wraps silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes,
        // while a 6 sets the flag.
        if (number > (UINT64_MAX - digit) / 10) overflow = true;
        number = number * 10 + digit;
    }
    if (overflow || number < minimum || number > maximum)
        throw ValueError("Relay number outside range");
    return number;
}

std::string steam_id(std::string_view value) {
    const std::uint64_t id = integer(value, 1, UINT64_MAX);
    // The top byte (universe) and the next four bits (account type) must both be 1 and the low 32
    // bits (account number) not zero. 76561197960265729 is 0x0110000100000001 and passes; one less
    // has account number 0 and fails. The instance bits between are not tested.
    const bool individual = (id >> 56) == 1 && ((id >> 52) & 0xF) == 1 && (id & 0xFFFFFFFFULL) != 0;
    if (!individual) throw ValueError("Invalid Steam user identity");
    return std::to_string(id);
}

// Upper case is refused, not folded, because local_host_port compares this text exactly with the
// one in the record.
std::string instance_id(std::string_view value) {
    if (value.size() != 32) throw ValueError("Invalid server session");
    for (char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            throw ValueError("Invalid server session");
    return std::string(value);
}

// Both name parts are printed again from parsed numbers, so port "007" and port "7" lead to the
// same file and no separator from the input can enter the path.
fs::path local_host_path(std::string_view steam, std::string_view virtual_port) {
    const char* base = std::getenv("LOCALAPPDATA");
    if (base == nullptr || *base == '\0') throw ValueError("LOCALAPPDATA is unavailable");
    const std::string id = steam_id(steam);
    const std::uint64_t port = integer(virtual_port, 0, 999);
    return fs::path(base) / "VrnRetailFixes" /
           ("host-" + id + "-" + std::to_string(port) + ".json");
}

Row parse_row(const std::vector<std::string>& f) {
    if (f.size() != 15 || f[0] != "ROW") throw ValueError("Invalid server row");
    Row row;
    // Read ahead of its position because it is the upper bound for the players field below: with a
    // maximum of 12, a count of 13 is refused.
    row.maximum = integer(f[9], 1, 255);
    // Anything that starts with a minus sign becomes -1, the default of Row::ping, without reading
    // the rest; "-1" and "-250" give the same result.
    row.ping = !f[14].empty() && f[14][0] == '-'
                   ? -1
                   : static_cast<std::int64_t>(integer(f[14], 0, 999999));
    row.request = integer(f[1], 0, 4294967295ULL);
    row.lobby = std::to_string(integer(f[2], 1, UINT64_MAX));
    row.steam = steam_id(f[3]);
    row.virtual_port = integer(f[4], 0, 999);
    row.instance = instance_id(f[5]);
    row.name = decode(f[6], 96);
    row.map = decode(f[7], 96);
    row.mode = decode(f[8], 16);
    row.players = integer(f[10], 0, row.maximum);
    row.password = integer(f[11], 0, 1) == 1;
    row.classic = integer(f[12], 0, 1);
    row.skin = decode(f[13], 32);
    if (row.name.empty() || row.map.empty() || row.mode.empty())
        throw ValueError("Incomplete server row");
    // Built from the normalised id and port, so two rows of one host get equal keys even if their
    // fields differed in leading zeros.
    row.key = "steam:" + row.steam + ":" + std::to_string(row.virtual_port);
    return row;
}

// Having no local record is an ordinary answer here: a missing LOCALAPPDATA, file or field and
// malformed JSON all end as nullopt, never as an exception.
std::optional<int> local_host_port(const Row& row) {
    try {
        const fs::path path = local_host_path(row.steam, std::to_string(row.virtual_port));
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        const double modified = static_cast<double>(info.st_mtim.tv_sec) +
                                static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
        // The record counts only while its modification time is within 20 s of the wall clock, in
        // either direction. A host that stops rewriting its file therefore drops out, and so does
        // a file dated well into the future.
        if (std::abs(wall_clock_seconds() - modified) > 20.0) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        // One byte more than the accepted 4096 is requested, so an oversized file shows itself by
        // filling the buffer without being read whole.
        std::string data(4097, '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<std::size_t>(in.gcount()));
        if (data.size() > 4096 || !is_ascii(data)) return std::nullopt;
        const auto json = parse_bounded(data);
        if (!json.is_object()) return std::nullopt;
        const auto instance = json.find("instance");
        const auto port = json.find("port");
        // The same Steam id and port can have a record from another session; only the instance id
        // ties the file to this row.
        if (instance == json.end() || !instance->is_string() || *instance != row.instance)
            return std::nullopt;
        if (port == json.end() || !port->is_number_integer()) return std::nullopt;
        const auto value = port->get<std::int64_t>();
        if (value < 1 || value > 65535) return std::nullopt;
        return static_cast<int>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Empty fields are kept, so positions stay stable: "A", TAB, TAB, "B" gives three fields, and an
// empty line gives one empty field.
Event split_line(std::string_view line) {
    if (line.size() > MAX_LINE_BYTES) throw ValueError("Relay response line too large");
    if (!is_ascii(line)) throw ValueError("Relay response is not ASCII");
    Event fields;
    std::size_t start = 0;
    for (;;) {
        // Checked before each append, so 24 fields pass and the start of a 25th throws.
        if (fields.size() == MAX_FIELDS) throw ValueError("Invalid relay response");
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

}  // namespace relay

namespace {

// Hex turns the 32 random bytes into 64 plain characters, which fit both an environment variable
// and a TAB-separated line.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("the system's random source is unavailable");
    return relay::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::string os_error(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The lengths must match first because the comparison reads expected.size() bytes from both.
// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing tells nothing
// about the token.
bool token_matches(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

// The path is made absolute now, so a later change of working directory cannot alter which helper
// starts. An empty clock falls back to monotonic_seconds.
BridgeClient::BridgeClient(fs::path executable_, LogCallback log, Clock clock)
    : executable(fs::absolute(executable_)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

// The order matters: close moves a running child into pending_, the only place reap looks.
BridgeClient::~BridgeClient() {
    close();
    reap(true);
}

// The checks and the socket setup come before the launch because the child learns its port and
// token from its environment, which is fixed once it starts. After a close this may be called
// again and makes a new token.
void BridgeClient::start() {
    if (process_) return;
    std::error_code ec;
    if (!fs::is_regular_file(executable, ec))
        throw std::runtime_error("Portable Steam helper is missing: " + executable.string());
    if (!fs::is_regular_file(executable.parent_path() / "steam_api64.dll", ec))
        throw std::runtime_error("steam_api64.dll is missing beside the portable Steam helper");
    // close leaves these three readable for the owner, so the results of the previous run are
    // cleared here.
    error.reset();
    steam.reset();
    helper_error_.reset();
    token_ = random_token();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(os_error("relay control socket", errno));
    listener_ = fd;
    try {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; getsockname below reads the chosen number
        // back for the child's environment.
        address.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            throw std::runtime_error(os_error("relay control socket", errno));
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(os_error("relay control socket", errno));
        ChildOptions options;
        options.environment = {{"VRN_RELAY_CONTROL_PORT", std::to_string(ntohs(address.sin_port))},
                               {"VRN_RELAY_CONTROL_TOKEN", token_},
                               {"SteamAppId", std::to_string(STEAM_APP_ID)},
                               {"SteamGameId", std::to_string(STEAM_APP_ID)}};
        options.standard_output = ChildOutput::null;
        options.standard_error = ChildOutput::null;
        process_.emplace(
            ChildProcess::start({executable.string()}, executable.parent_path(), options));
        process_->close_stdin();
    } catch (...) {
        // process_ is what marks a started client, so a failed launch must not leave the listening
        // socket behind.
        _close_listener();
        throw;
    }
    // The startup limit in poll counts from here, after the launch.
    started_ = clock_();
}

// Every check runs before output_ is touched, so a refused line leaves the queue as it was. CR, LF
// and TAB are barred because they would split the line or its fields at the receiver. Queued lines
// wait until poll has an authenticated connection.
void BridgeClient::send(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].find_first_of("\r\n\t") != std::string::npos)
            throw ValueError("Invalid control field");
        if (i > 0) line += '\t';
        line += fields[i];
    }
    for (char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) throw ValueError("Relay command is not ASCII");
    line += '\n';
    if (line.size() > relay::MAX_LINE_BYTES ||
        output_.size() + line.size() > relay::MAX_BUFFER_BYTES)
        throw ValueError("Relay command queue full");
    output_ += line;
}

// The -1 makes a second call harmless and lets poll accept again while the listener is open.
// input_ is left alone, so a caller dropping a peer with bytes pending must clear it, or they
// would run into the next peer's first line.
void BridgeClient::_close_connection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
}

void BridgeClient::_close_listener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

// The message is hex encoded so that the event has the same form as an "ERROR 0" line from the
// helper and the owner can handle both alike. error outlives the close.
void BridgeClient::_fail(std::vector<relay::Event>& events, const std::string& message) {
    error = message;
    if (log_) log_("Steam relay: " + message);
    close();
    events.push_back({"ERROR", "0", relay::encode(message)});
}

// The steps run in a fixed order: HELLO deadline, accept, read, lines, write, startup limit, child
// exit. Reading comes before the last two, so a READY that arrives in this pass still counts.
std::vector<relay::Event> BridgeClient::poll() {
    std::vector<relay::Event> events;
    if (!process_) return events;
    try {
        const double now = clock_();
        // Only one connection is held at a time, so a silent peer would keep the helper out. After
        // 2 s without a valid HELLO it is dropped, and the accept below can take another in this
        // same pass.
        if (connection_ >= 0 && !authenticated && now - accepted_ > relay::HELLO_TIMEOUT_SECONDS) {
            _close_connection();
            input_.clear();
        }
        if (connection_ < 0 && listener_ >= 0) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
                    ::close(fd);
                } else {
                    connection_ = fd;
                    accepted_ = now;
                }
            } else if (!would_block(errno) && errno != EINTR && errno != ECONNABORTED) {
                // No waiting peer, an interrupted call and a peer that left before the accept are
                // normal and simply wait for the next pass; other errors end the client.
                throw std::runtime_error(os_error("relay control accept", errno));
            }
        }
        if (connection_ >= 0) {
            char chunk[relay::READ_CHUNK];
            // At most 16 reads of 4096 bytes, 65536 in all, so a busy peer cannot hold up the
            // owner's loop.
            for (int i = 0; i < relay::READS_PER_POLL; ++i) {
                const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
                if (n < 0) {
                    if (would_block(errno) || errno == EINTR) break;
                    throw std::runtime_error(os_error("relay control read", errno));
                }
                if (n == 0) {
                    // Lines still waiting are read first; the end counts once they are gone.
                    if (!input_.empty()) break;
                    // A connection that never authenticated only frees the way for another.
                    if (!authenticated) {
                        _close_connection();
                        break;
                    }
                    // The helper's own error line already went out as an event when it was read,
                    // so the end of the stream closes quietly and adds no second failure.
                    if (helper_error_) {
                        error = helper_error_;
                        close();
                        return events;
                    }
                    throw std::runtime_error("Relay helper closed its connection");
                    break;
                }
                input_.append(chunk, static_cast<std::size_t>(n));
                if (input_.size() > relay::MAX_BUFFER_BYTES)
                    throw std::runtime_error("Relay response too large");
            }
        }
        // Lines beyond the 128th stay in input_ for the next pass. The connection is tested as
        // well because a refused HELLO closes it inside the loop.
        for (std::size_t lines = 0; lines < relay::LINES_PER_POLL && connection_ >= 0; ++lines) {
            const std::size_t end = input_.find('\n');
            if (end == std::string::npos) {
                // A line without its line feed may still be growing; past the limit it can no
                // longer become valid, so waiting for its end is pointless.
                if (input_.size() > relay::MAX_LINE_BYTES)
                    throw ValueError("Relay response line too large");
                break;
            }
            const std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            if (!authenticated) {
                const relay::Event fields = relay::split_line(line);
                // The first line must be HELLO, "1" and the token of this start. It is not passed
                // on as an event, and once it is accepted the listener closes so that no other
                // peer can connect.
                if (fields.size() == 3 && fields[0] == "HELLO" && fields[1] == "1" &&
                    token_matches(fields[2], token_)) {
                    authenticated = true;
                    _close_listener();
                    continue;
                }
                // Only this peer is dropped. The listener stays open, so the real helper can still
                // connect in a later pass.
                _close_connection();
                input_.clear();
                break;
            }
            relay::Event fields = relay::split_line(line);
            if (fields.size() == 2 && fields[0] == "READY") {
                // A malformed id throws before ready is set, so ready never goes with a missing
                // id.
                steam = relay::steam_id(fields[1]);
                ready = true;
            }
            if (fields.size() == 3 && fields[0] == "ERROR" && fields[1] == "0") {
                try {
                    helper_error_ = relay::decode(fields[2], 1024);
                } catch (const std::exception& e) {
                    // An undecodable message still counts as the helper's error; the decoder's own
                    // text takes its place.
                    helper_error_ = e.what();
                }
            }
            events.push_back(std::move(fields));
        }
        if (authenticated && connection_ >= 0 && !output_.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error code, where SIGPIPE would
            // by default end the process.
            const ssize_t n =
                ::send(connection_, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                // A send may take only part of the queue; the remainder, even half a line, goes
                // out first in the next pass.
                output_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && !would_block(errno) && errno != EINTR) {
                throw std::runtime_error(os_error("relay control write", errno));
            }
        }
        if (!ready && clock_() - started_ > relay::STEAM_STARTUP_SECONDS) {
            _fail(events, "Steam startup timed out");
            return events;
        }
        if (process_) {
            if (const auto code = process_->poll()) {
                // After an error line of its own the helper's exit is expected, so the events
                // gathered so far are returned without another failure.
                if (helper_error_) {
                    error = helper_error_;
                    close();
                    return events;
                }
                _fail(events, "Relay helper exited (code " + std::to_string(*code) + ")");
            }
        }
    } catch (const std::exception& e) {
        // events is declared outside the try, so lines read before the failure are still
        // delivered, ahead of the failure event.
        _fail(events, e.what());
    }
    return events;
}

// Can be repeated, and is called from within poll. Unsent output and half-read input are
// discarded, so neither reaches the next helper.
void BridgeClient::close() {
    ready = false;
    authenticated = false;
    _close_connection();
    _close_listener();
    if (process_) {
        // The child is not waited for, as that could block the loop. Its closed connection tells
        // it to leave, and the time stored here starts the grace period in reap.
        if (process_->running()) pending_.emplace_back(std::move(*process_), clock_());
        process_.reset();
    }
    input_.clear();
    output_.clear();
}

// For a helper let go at 10.0, a call at 11.9 does nothing and one at 12.1 asks it to terminate.
// Without force the entry stays until the process is seen to have exited, so the request is
// repeated on later calls; with force it is dropped at once.
void BridgeClient::reap(bool force) {
    const double now = clock_();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!it->first.running()) {
            it = pending_.erase(it);
            continue;
        }
        if (force || now - it->second > relay::REAP_GRACE_SECONDS) {
            it->first.terminate();
            if (force) {
                it = pending_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

}  // namespace kelvarn
