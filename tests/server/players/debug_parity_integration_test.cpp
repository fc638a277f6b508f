// The parity telemetry of a live server as the native client meets it: a real player joins over
// ENet and a plain UDP socket on 127.0.0.1 speaks the JSON channel. Capture files land in a
// temporary folder; the rate limit runs on a clock the test sets.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/handlers/handler_modules.h"
#include "server/players/debug_parity.h"
#include "server/players/debug_parity_capture.h"
#include "server/players/parity_test_payload.h"
#include "shared/packets/client_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"
#include "support/raw_datagrams.h"
#include "support/temp_dir.h"
#include "vrnlib/world.h"

namespace kelvarn {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// How long a reply or a capture line may take on a loaded machine.
constexpr milliseconds REPLY_TIMEOUT{5000};
constexpr milliseconds CAPTURE_TIMEOUT{10000};

// A plain UDP socket: the native client's side of the channel.
class ParityClient {
  public:
    // Bound to `local` (an IPv4 address text) on any port.
    explicit ParityClient(const std::string& local = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, local.c_str(), &address.sin_addr);
        // The port stays zero, so the system picks a free one. A failed socket or bind does not
        // throw; it leaves bound() false for the caller to check.
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ParityClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    ParityClient(const ParityClient&) = delete;
    ParityClient& operator=(const ParityClient&) = delete;

    bool bound() const { return bound_; }
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

    // Sends `message` to 127.0.0.1:`port`; false when the system refused it.
    bool send(const json& message, int port) const {
        // The target is the loopback address whatever the socket is bound to, so a client bound to
        // another interface reaches the server with a non-loopback source address.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string data = message.dump();
        // receive needs this as the expected sender port, so a send has to come first.
        sent_to_ = static_cast<std::uint16_t>(port);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(data.size());
    }

    // The next datagram's text from the port last sent to, waiting at most `timeout`.
    std::optional<std::string> receive(milliseconds timeout) const {
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no reply is cut.
        std::string data(65536, '\0');
        const long size = test::receive_from_port(fd_, sent_to_, data.data(), data.size(), timeout);
        if (size < 0) return std::nullopt;
        data.resize(static_cast<std::size_t>(size));
        return data;
    }

    // The next reply, parsed; its raw text goes to `raw` when given.
    std::optional<json> next(milliseconds timeout = REPLY_TIMEOUT,
                             std::string* raw = nullptr) const {
        // An empty result means that no datagram came in time; text that is not JSON makes
        // json::parse throw, which fails the test.
        const auto data = receive(timeout);
        if (!data) return std::nullopt;
        if (raw != nullptr) *raw = *data;
        return json::parse(*data);
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    mutable std::uint16_t sent_to_ = 0;
};

// The first IPv4 address of an interface that is up and not the loopback, if the machine has one.
std::optional<std::string> non_loopback_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// The complete lines of an NDJSON file, parsed; a line the writer has not flushed whole yet is
// left out.
std::vector<json> ndjson_lines(const std::filesystem::path& file) {
    const std::string text = test::read_file(file);
    std::vector<json> lines;
    std::size_t start = 0;
    // Each step takes the text up to the next newline. What follows the last newline is not
    // parsed: two lines and a half give two records, and a text without a newline gives none.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(json::parse(text.substr(start, end - start)));
    }
    return lines;
}

// A reply as the channel encodes it: sorted keys, no spaces, ASCII only.
bool canonical(const std::string& raw) {
    // Relies on nlohmann's default object, which keeps its keys sorted: a raw {"b":1,"a":2} is
    // written back as {"a":2,"b":1} and so fails the comparison.
    return json::parse(raw).dump(-1, ' ', true) == raw;
}

// A live server with the parity channel on a free port of its own, its captures in a temporary
// folder and its clock in the hands of the test. Each test calls start_parity before it uses port
// or manager, which are unset until then, and reaches server state through live->call.
class ParityLive : public test::JoinedClientsTest {
  protected:
    void start_parity(const std::function<void(ServerConfig&)>& adjust = {},
                      const std::function<void()>& install = {}) {
        ServerConfig config;
        config.maps_path = test::joined_clients_map().maps();
        config.default_map = test::JoinedClientsMap::NAME;
        config.auto_balance = false;
        config.debug_parity = true;
        config.debug_parity_port = test::free_udp_port();
        // adjust has to run before port is read and config is moved into the server, or its
        // changes would be lost.
        if (adjust) adjust(config);
        port = static_cast<int>(config.debug_parity_port);
        live = std::make_unique<test::LiveServer>(std::move(config), captures.path());
        live->start();
        manager = live->call([this, &install] {
            find_handler(0);
            if (install) install();
            // A plain pointer to the manager that the server owns; tests still read through it
            // after live->stop(). Replacing the clock makes the sample rate depend on the stored
            // value, not on how fast the machine is.
            DebugParityManager* parity = live->server().debug_parity.get();
            parity->monotonic_clock = [this] { return clock.load(); };
            return parity;
        });
    }

    // The counters are atomics: read from the test thread directly.
    const debug_parity::DebugParityCounters& counters() const { return manager->counters; }

    std::string session_of(int player_id) {
        // Looked up through live->call because the session map belongs to the running server. An
        // empty text means that the player has no session.
        return live->call([&] {
            const auto found = manager->sessions.find(player_id);
            return found == manager->sessions.end() ? std::string() : found->second.session_id;
        });
    }
    std::filesystem::path capture(const std::string& session_id) const {
        return captures / ("physics_parity_server_" + session_id + ".ndjson");
    }

    // A sample whose client view agrees with the server's snapshot of `player_id` now.
    json matching_sample(int player_id, std::int64_t sample_id, const std::string& session_id) {
        const json s = live->call([&] {
            return debug_parity::build_server_snapshot(live->server(), *player(player_id), {});
        });
        const json view = test::matching_payload(s);
        // The payloads are nested: the outer one carries the sample id, the inner one the client's
        // view. A test that wants a mismatch alters the inner one.
        return json{{"message_type", "sample"},
                    {"player_id", player_id},
                    {"session_id", session_id},
                    {"anchors", {{"client_frame", sample_id}}},
                    {"payload", {{"sample_id", sample_id}, {"payload", view}}}};
    }

    test::TempDir captures;
    // Atomic because the test sets it while the server reads it.
    std::atomic<double> clock{1000.0};
    int port = 0;
    DebugParityManager* manager = nullptr;
};

TEST_F(ParityLive, AHelloForNoConnectedPlayerIsAnsweredNotFound) {
    start_parity();
    ParityClient client;
    ASSERT_TRUE(client.send(
        {{"message_type", "hello"}, {"player_name", "Nobody"}, {"session_id", "ghost"}}, port));
    std::string raw;
    const auto reply = client.next(REPLY_TIMEOUT, &raw);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(canonical(raw)) << raw;
    EXPECT_EQ((*reply)["message_type"], "hello");
    EXPECT_EQ((*reply)["enabled"], 0);
    EXPECT_EQ((*reply)["reason"], "player_not_found");
    EXPECT_EQ((*reply)["session_id"], "ghost");
    EXPECT_EQ((*reply)["schema_version"], 1);
    EXPECT_EQ((*reply)["transport_host"], "127.0.0.1");
    EXPECT_EQ((*reply)["transport_port"], port);
    // An unknown player gets an answer but no session, and no capture file either. The file is
    // looked for after the stop, so that a late write cannot be missed.
    EXPECT_TRUE(live->call([&] { return manager->sessions.empty(); }));
    live->stop();
    EXPECT_FALSE(std::filesystem::exists(capture("ghost")));
}

TEST_F(ParityLive, AJoinedPlayerIsGreetedWithItsSessionAndTheOverrides) {
    start_parity();
    test::TestClient game;
    const int id = join(game, "Parity");
    const std::string joined = session_of(id);
    ASSERT_FALSE(joined.empty());

    ParityClient client;
    // Without a session id the hello continues the session that the join has made, as the
    // session_id of the reply shows.
    ASSERT_TRUE(client.send({{"message_type", "hello"}, {"player_id", id}}, port));
    std::string raw;
    const auto hello = client.next(REPLY_TIMEOUT, &raw);
    ASSERT_TRUE(hello.has_value());
    EXPECT_TRUE(canonical(raw)) << raw;
    EXPECT_EQ((*hello)["message_type"], "hello");
    EXPECT_EQ((*hello)["enabled"], 1);
    EXPECT_FALSE(hello->contains("reason"));
    EXPECT_EQ((*hello)["session_id"], joined);
    EXPECT_EQ((*hello)["override_state"], json::object());
    const json& capabilities = (*hello)["capabilities"];
    EXPECT_EQ(capabilities["sample_interval_hz"], 10);
    EXPECT_EQ(capabilities["transport"], "udp");
    EXPECT_EQ(capabilities["tunable_parameters"],
              json(vrnlib::get_debug_movement_override_names()));

    // An accepted hello is answered with two datagrams; the second, with the reason "hello", tells
    // the client which overrides are in force.
    const auto state = client.next();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["message_type"], "override_state");
    EXPECT_EQ((*state)["session_id"], joined);
    EXPECT_EQ((*state)["payload"], (json{{"overrides", json::object()}, {"reason", "hello"}}));

    const auto seen_port = live->call([&]() -> std::optional<std::uint16_t> {
        const auto& address = manager->sessions.at(id).client_addr;
        if (!address) return std::nullopt;
        return address->port();
    });
    // The server must have stored the address that the hello came from, so the port has to be the
    // one the system gave this socket.
    EXPECT_EQ(seen_port, client.local_port());
}

TEST_F(ParityLive, ASampleIsAnsweredWithADiffAndCaptured) {
    start_parity();
    test::TestClient game;
    const int id = join(game, "Sampler");
    ParityClient client;

    // No hello goes first: the sample itself opens the session "probe" and is answered with a
    // diff.
    ASSERT_TRUE(client.send(matching_sample(id, 1, "probe"), port));
    std::string raw;
    const auto diff = client.next(REPLY_TIMEOUT, &raw);
    ASSERT_TRUE(diff.has_value());
    EXPECT_TRUE(canonical(raw)) << raw;
    EXPECT_EQ((*diff)["message_type"], "diff");
    EXPECT_EQ((*diff)["sample_id"], 1);
    EXPECT_EQ((*diff)["session_id"], "probe");
    EXPECT_EQ((*diff)["status"], 0);
    EXPECT_EQ((*diff)["payload"]["summary"]["health"], "ok");
    EXPECT_EQ((*diff)["payload"]["summary"]["flag_count"], 0);
    EXPECT_EQ((*diff)["payload"]["diff"]["flags"], json::array());
    EXPECT_EQ((*diff)["payload"]["server_snapshot"]["player_id"], id);
    EXPECT_EQ((*diff)["payload"]["server_snapshot"]["player_name"], "Sampler");
    EXPECT_EQ((*diff)["payload"]["server_snapshot"]["derived"]["surface_z"],
              test::JoinedClientsMap::GROUND_Z);

    // The capture is written apart from the reply, so the line may appear only after the diff has
    // arrived.
    const bool captured = test::eventually(
        [&] { return ndjson_lines(capture("probe")).size() == 1; }, CAPTURE_TIMEOUT);
    ASSERT_TRUE(captured);
    const json record = ndjson_lines(capture("probe")).at(0);
    EXPECT_EQ(record["kind"], "sample");
    EXPECT_EQ(record["session_id"], "probe");
    EXPECT_EQ(record["sample_id"], 1);
    EXPECT_EQ(record["anchors"], (json{{"client_frame", 1}}));
    EXPECT_EQ(record["diff"], (*diff)["payload"]["diff"]);

    // At 10 samples per second the next one is accepted 0.1 s later. Without this step the clock
    // would stand still and the second sample would get no reply.
    clock.store(clock.load() + 1.0);
    json off = matching_sample(id, 2, "probe");
    auto& x = off["payload"]["payload"]["snapshot"]["player"]["position"]["x"];
    x = x.get<double>() + 0.3;
    ASSERT_TRUE(client.send(off, port));
    const auto warned = client.next();
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ((*warned)["status"], 1);
    EXPECT_EQ((*warned)["payload"]["summary"]["health"], "warn");
    EXPECT_EQ((*warned)["payload"]["summary"]["flag_count"], 1);
    // A difference of doubles need not be exactly 0.3: 10.5 + 0.3 - 10.5 gives about
    // 0.3000000000000007. The exact comparison therefore expects a rounded delta.
    EXPECT_EQ((*warned)["payload"]["summary"]["max_position_delta"], 0.3);
    EXPECT_EQ((*warned)["payload"]["diff"]["flags"], json::array({"position_mismatch"}));
    EXPECT_TRUE(test::eventually([&] { return ndjson_lines(capture("probe")).size() == 2; },
                                 CAPTURE_TIMEOUT));
}

TEST_F(ParityLive, SamplesFasterThanTheRateAreCountedNotAnswered) {
    start_parity();
    test::TestClient game;
    const int id = join(game, "Rapid");
    ParityClient client;
    std::vector<std::int64_t> answered;
    const double start = clock.load();
    // At least 0.1 s must pass since the last answered sample. Sample 1 is answered at 0; samples
    // 2 and 3 come at 0.04 and 0.08 and are refused; sample 4 comes at 0.12 and is answered. The
    // pattern repeats, so 1, 4, 7 and 10 are answered and six are counted.
    for (int k = 0; k < 10; ++k) {
        // One sample every 40 ms against the default 10 per second.
        clock.store(start + 0.04 * k);
        // Read before the send, so that a rise can only come from this sample. A refused sample
        // has no reply, and the counter is how the loop learns that the server has dealt with it.
        const std::uint64_t limited = counters().rate_limited_samples.load();
        ASSERT_TRUE(client.send(matching_sample(id, k + 1, "rapid"), port));
        bool settled = false;
        const auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;
        while (!settled && std::chrono::steady_clock::now() < deadline) {
            if (const auto reply = client.next(milliseconds(20))) {
                answered.push_back((*reply)["sample_id"].get<std::int64_t>());
                settled = true;
            }
            settled = settled || counters().rate_limited_samples.load() > limited;
        }
        ASSERT_TRUE(settled) << "sample " << k + 1;
    }
    EXPECT_EQ(answered, (std::vector<std::int64_t>{1, 4, 7, 10}));
    EXPECT_EQ(counters().rate_limited_samples.load(), 6u);
    EXPECT_EQ(live->call([&] { return manager->sessions.at(id).last_sample_id; }), 10);
}

TEST_F(ParityLive, DatagramsFromANonLoopbackAddressAreIgnoredAndCounted) {
    const auto outside = non_loopback_address();
    if (!outside) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    start_parity();
    ParityClient stranger(*outside);
    ASSERT_TRUE(stranger.bound());
    const json hello{{"message_type", "hello"}, {"player_name", "Nobody"}};
    // A system that will not send from this address to the loopback says nothing about the server,
    // so the test is skipped and not failed.
    if (!stranger.send(hello, port)) GTEST_SKIP() << "the system will not route " << *outside;
    // The wait also makes sure that the stranger's datagram was handled before the local client
    // writes.
    ASSERT_TRUE(test::eventually([&] { return counters().ignored_datagrams.load() == 1; }));

    // A loopback client is still answered, and the stranger, who wrote first, was not.
    ParityClient local;
    ASSERT_TRUE(local.send(hello, port));
    ASSERT_TRUE(local.next().has_value());
    // No wait is needed: the stranger's datagram was counted before the local hello was sent, so a
    // reply to it would have arrived by now.
    EXPECT_FALSE(stranger.receive(milliseconds(0)).has_value());
    EXPECT_EQ(counters().ignored_datagrams.load(), 1u);
}

TEST_F(ParityLive, AFloodOfNewSessionIdsStopsAtTheBound) {
    start_parity();
    test::TestClient game;
    const int id = join(game, "Flood");
    ParityClient client;
    // The join made the first session; each new id makes another until the bound.
    const int accepted = static_cast<int>(MAX_SESSIONS_CREATED) - 1;
    const int sent = accepted + 20;
    std::size_t most_open = 0;
    int refusals = 0;  // hellos answered with the bound as the reason
    test::LogCapture capture;
    for (int n = 0; n < sent; ++n) {
        const std::string wanted = "flood-" + std::to_string(n);
        ASSERT_TRUE(client.send(
            {{"message_type", "hello"}, {"player_id", id}, {"session_id", wanted}}, port));
        bool settled = false;
        const auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;
        while (!settled && std::chrono::steady_clock::now() < deadline) {
            if (const auto reply = client.next(milliseconds(20))) {
                // An accepted hello is followed by an override_state, which may still be queued
                // when the next hello is sent. Matching the type and the session id passes over
                // it.
                settled = (*reply)["message_type"] == "hello" && (*reply)["session_id"] == wanted;
                if (settled && (*reply)["enabled"] == 0) {
                    EXPECT_EQ((*reply)["reason"], "session_limit") << wanted;
                    ++refusals;
                }
            }
        }
        ASSERT_TRUE(settled) << wanted;
        // Many sessions pass through, but the number of capture files open at once has to stay
        // within a bound of its own; it is sampled on each sixteenth round.
        if (n % 16 == 0) {
            most_open =
                std::max(most_open, live->call([&] { return manager->open_capture_files(); }));
        }
    }
    EXPECT_EQ(live->call([&] { return manager->sessions_created(); }), MAX_SESSIONS_CREATED);
    EXPECT_EQ(counters().refused_sessions.load(), static_cast<std::uint64_t>(sent - accepted));
    EXPECT_EQ(refusals, sent - accepted);
    // Twenty refusals give one log line, so a flood of ids does not become a flood in the log.
    EXPECT_EQ(capture.count("Debug parity sessions refused: this run created 256"), 1u);
    // A refused hello leaves the player's current session in place, here flood-254.
    EXPECT_EQ(session_of(id), "flood-" + std::to_string(accepted - 1));
    EXPECT_LE(most_open, MAX_OPEN_CAPTURE_FILES);

    // Past the bound every message that would start a session hears the refusal in the reply
    // its type gets; an event, which has none, hears it as a hello.
    std::string token = test::read_file(captures / std::string(PARITY_TOKEN_FILE));
    if (!token.empty() && token.back() == '\n') token.pop_back();
    const struct {
        const char* type;
        json payload;
        const char* reply;
    } refused[] = {
        {"hello", json::object(), "hello"},
        {"toggle", {{"enabled", true}}, "hello"},
        {"event", {{"event_id", 3}}, "hello"},
        {"sample", {{"sample_id", 41}}, "diff"},
        {"override_set", {{"name", "walk_accel"}, {"value", 9.0}}, "override_state"},
        {"override_reset", {{"name", "walk_accel"}}, "override_state"},
        {"override_reset_all", json::object(), "override_state"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.type);
        const std::string wanted = std::string("late-") + row.type;
        // The token goes with each row, so that the override messages are refused for the session
        // bound and not for a missing token.
        ASSERT_TRUE(client.send({{"message_type", row.type},
                                 {"player_id", id},
                                 {"session_id", wanted},
                                 {"token", token},
                                 {"payload", row.payload}},
                                port));
        std::optional<json> reply;
        // The body is empty because the condition does the work: it reads and drops replies to
        // earlier messages until the wanted session appears or a wait runs out.
        while ((reply = client.next()) && (*reply)["session_id"] != wanted) {
        }
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)["message_type"], row.reply);
        EXPECT_EQ((*reply)["enabled"], 0);
        EXPECT_EQ((*reply)["reason"], "session_limit");
        // The sample id is sent back even in a refusal, so the client can tell which sample it
        // concerns.
        if (std::string(row.reply) == "diff") EXPECT_EQ((*reply)["sample_id"], 41);
    }
    EXPECT_EQ(live->call([&] { return manager->sessions_created(); }), MAX_SESSIONS_CREATED);
    live->stop();

    std::set<std::string> files;
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(captures.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("physics_parity_server_flood-")) continue;
        files.insert(name);
        bytes += entry.file_size();
        EXPECT_EQ(ndjson_lines(entry.path()).size(), 1u) << name;
    }
    EXPECT_EQ(files.size(), static_cast<std::size_t>(accepted));
    // flood-255 is the first refused id; it must not leave a file behind.
    EXPECT_FALSE(
        files.contains("physics_parity_server_flood-" + std::to_string(accepted) + ".ndjson"));
    // The byte total has to equal the sizes of the flood files alone, so neither the join's
    // session nor the refused late ones may have written anything.
    EXPECT_EQ(manager->capture_bytes_written(), bytes);
    EXPECT_LE(bytes, MAX_CAPTURE_BYTES);
}

TEST_F(ParityLive, ANonLoopbackHostLeavesTheTransportOff) {
    // The refusal is logged while the server starts, so the log capture has to exist before that.
    test::LogCapture logs;
    start_parity([](ServerConfig& config) { config.debug_parity_host = "0.0.0.0"; });
    EXPECT_FALSE(live->call([&] { return manager->transport_running(); }));
    EXPECT_TRUE(logs.contains(
        "Debug parity transport refused: debug_parity_host 0.0.0.0 is not a loopback address"));
    ParityClient client;
    client.send({{"message_type", "hello"}, {"player_name", "Nobody"}}, port);
    // Silence can only be shown by waiting for a while. The server itself runs; only the parity
    // transport stays off.
    EXPECT_FALSE(client.next(milliseconds(200)).has_value());
}

TEST_F(ParityLive, OverridesSetOverTheChannelAreResetWhenTheServerStops) {
    start_parity();
    test::TestClient game;
    const int id = join(game, "Tuner");
    ParityClient client;
    // The operator's copy of this run's token.
    std::string token = test::read_file(captures / std::string(PARITY_TOKEN_FILE));
    if (!token.empty() && token.back() == '\n') token.pop_back();
    const auto set = [&](const json& value, const std::string& name = "walk_accel") {
        return client.send({{"message_type", "override_set"},
                            {"player_id", id},
                            {"session_id", "tune"},
                            {"token", token},
                            {"payload", {{"name", name}, {"value", value}}}},
                           port);
    };
    // Without this run's token a request is refused without a reply.
    ASSERT_TRUE(client.send({{"message_type", "override_set"},
                             {"player_id", id},
                             {"payload", {{"name", "walk_accel"}, {"value", 9.0}}}},
                            port));
    // The request above gets no reply, so the first datagram read here answers this one.
    ASSERT_TRUE(set(3.0));
    const auto first = client.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["payload"],
              (json{{"overrides", {{"walk_accel", 3.0}}}, {"reason", "override_set"}}));
    // The overrides are held by vrnlib and not by the server object. If the stop left them set,
    // later tests in this process would run with them.
    EXPECT_EQ(vrnlib::get_debug_movement_overrides(),
              (std::map<std::string, double>{{"walk_accel", 3.0}}));

    // A value that is no number gets no reply and changes nothing; the next reply is the
    // next request's.
    ASSERT_TRUE(set("fast"));
    ASSERT_TRUE(set(0.5, "jump_velocity"));
    const auto second = client.next();
    ASSERT_TRUE(second.has_value());
    // The reply lists all overrides in force, not just the new one, so walk_accel from the first
    // request appears again.
    EXPECT_EQ((*second)["payload"],
              (json{{"overrides", {{"jump_velocity", 0.5}, {"walk_accel", 3.0}}},
                    {"reason", "override_set"}}));

    live->stop();
    EXPECT_TRUE(vrnlib::get_debug_movement_overrides().empty());
    std::vector<std::string> kinds;
    for (const auto& line : ndjson_lines(capture("tune"))) kinds.push_back(line["kind"]);
    // The refused value "fast" is captured as override_error although the client heard nothing.
    // The request without a token named no session and leaves no line here.
    EXPECT_EQ(kinds, (std::vector<std::string>{"override_set", "override_error", "override_set"}));
    const std::string summary = test::read_file(captures / "physics_parity_server_latest.txt");
    EXPECT_NE(summary.find("kind=override_set\n"), std::string::npos) << summary;
}

TEST_F(ParityLive, OwnRowsAndSimulatedTicksAreSampledWithTheSelfRowSwitch) {
    start_parity([](ServerConfig& config) { config.debug_selfrow = true; },
                 [] { register_movement_handlers(); });
    test::TestClient game;
    const int id = join(game, "Rower");
    // The samples are matched by the labels 1 to 30 later. The 20 ms pump after each frame spreads
    // them over about 0.6 s, so they do not arrive in one burst.
    for (std::int32_t label = 1; label <= 30; ++label) {
        packets::ClientData frame;
        frame.loop_count = label;
        frame.o_x = 1.0f;
        game.send_packet(frame);
        game.pump(milliseconds(20));
    }
    const auto rows_path = captures / "selfrow_samples.ndjson";
    const auto inputs_path = captures / "input_samples.ndjson";
    const auto consumed_labels = [&] {
        std::set<std::int64_t> labels;
        for (const auto& input : ndjson_lines(inputs_path)) {
            if (!input["loop"].is_null()) labels.insert(input["loop"].get<std::int64_t>());
        }
        return labels;
    };
    // Stopping before all 30 labels are on disk could cut off frames that were sent but not yet
    // simulated.
    const bool sampled = test::eventually(
        [&] { return !ndjson_lines(rows_path).empty() && consumed_labels().size() == 30; },
        CAPTURE_TIMEOUT);
    ASSERT_TRUE(sampled);
    live->stop();

    const auto rows = ndjson_lines(rows_path);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["kind"], "selfrow");
    EXPECT_EQ(rows[0]["session_id"], "selfrow");
    EXPECT_EQ(rows[0]["player_id"], id);
    EXPECT_EQ(rows[0]["player_name"], "Rower");
    EXPECT_GE(rows[0]["input_loop"].get<std::int64_t>(), 1);
    std::set<std::int64_t> consumed;
    for (const auto& input : ndjson_lines(inputs_path)) {
        EXPECT_EQ(input["kind"], "input");
        EXPECT_EQ(input["player_id"], id);
        if (!input["loop"].is_null()) consumed.insert(input["loop"].get<std::int64_t>());
        // A starved tick has no input flags to report, so the field must be null; a zero would
        // read as real input with nothing pressed.
        if (input["starved"].get<bool>()) {
            EXPECT_TRUE(input["flags"].is_null());
        }
    }
    // The tick of every frame is sampled with its label.
    EXPECT_EQ(consumed.size(), 30u);
    // Thirty distinct labels with 1 as the smallest and 30 as the largest leave no gap, so no
    // frame was lost.
    EXPECT_EQ(*consumed.begin(), 1);
    EXPECT_EQ(*consumed.rbegin(), 30);
}

}  // namespace
}  // namespace kelvarn
