// Round results survive the server being killed in the middle of delivering them: the real
// program, its outbox on disk and a community service stand-in on loopback that counts what it
// receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/online/result_outbox.h"
#include "support/child_process.h"
#include "support/enet_client.h"
#include "support/http_server.h"
#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

constexpr std::chrono::seconds START_WAIT{60};
constexpr const char* STATS = "/api/master/stats";

using test::json_reply;

std::string event_id(int n) {
    return "ev_" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

class KelvarnResults : public test::InstalledKelvarn {
  protected:
    void SetUp() override {
        InstalledKelvarn::SetUp();
        stub.serve("/api/master/servers/heartbeat", nlohmann::json{{"accepted", true}}.dump());
    }

    std::unique_ptr<test::ChildProcess> launch() {
        const std::map<std::string, std::string> env{
            {"VRN_MASTER_WRITE_TOKEN", "write-token"},
            {"VRN_MASTER_URL", stub.url("") + "/"},
            {"VRN_PUBLIC_HOST", "127.0.0.1"},
            {"VRN_PUBLIC_PORT", std::to_string(port)},
        };
        const std::vector<std::string> args{"--control-stdin", "--port", std::to_string(port)};
        return std::make_unique<test::ChildProcess>(root / "Kelvarn", args, work / "cwd",
                                                    work.path(), env);
    }

    std::string log() const {
        const fs::path file = root / "logs" / "server.log";
        return fs::exists(file) ? test::read_file(file) : std::string();
    }

    // Every event id the stand-in has received, in order, repeats included.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex);
        return seen;
    }

    int port = test::free_udp_port();
    std::string sid = "127.0.0.1:" + std::to_string(port);
    ResultOutbox outbox{(root / "state" / "round-results.sqlite3").string(), {}};
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    bool released = false;
    test::HttpServer stub;  // last, so its thread ends before what its handler uses
};

TEST_F(KelvarnResults, AKillDuringDeliveryLosesNothingAcknowledgedAndResendsOnlyTheOneInFlight) {
    constexpr int EVENTS = 12;
    constexpr int HELD = 6;  // the delivery the server is killed in
    std::vector<ResultEvent> events;
    for (int n = 1; n <= EVENTS; ++n) {
        ResultEvent event;
        event["event_id"] = event_id(n);
        event["server_id"] = sid;
        event["round"] = n;
        events.push_back(event);
    }
    outbox.put_many(events);

    // The first five are accepted at once; the sixth is held until the server is dead.
    stub.handle(STATS, [&](const test::HttpRequest& request) {
        std::unique_lock lock(mutex);
        seen.push_back(nlohmann::json::parse(request.body).at("event_id"));
        changed.notify_all();
        if (seen.size() == HELD) {
            changed.wait_for(lock, std::chrono::seconds(90), [&] { return released; });
        }
        return json_reply(200, {{"accepted", true}});
    });
    {
        auto child = launch();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, START_WAIT, [&] { return seen.size() >= HELD; }))
                << log();
        }
        child->send_signal(SIGKILL);
        EXPECT_EQ(child->wait(), 128 + SIGKILL);
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();

    // What was acknowledged is gone; the one in flight and everything after it wait on disk.
    std::vector<std::string> waiting;
    for (const auto& event : outbox.pending(sid)) waiting.push_back(event.at("event_id"));
    std::vector<std::string> expected;
    for (int n = HELD; n <= EVENTS; ++n) expected.push_back(event_id(n));
    EXPECT_EQ(waiting, expected);

    // A restarted server delivers the rest, each once.
    auto child = launch();
    ASSERT_TRUE(test::eventually(
        [&] {
            return log().find("Velmora round results accepted: event=" + event_id(EVENTS)) !=
                   std::string::npos;
        },
        START_WAIT))
        << log();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0) << log();
    EXPECT_TRUE(outbox.pending(sid).empty());

    std::map<std::string, int> counts;
    for (const auto& id : received()) ++counts[id];
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(EVENTS));
    for (int n = 1; n <= EVENTS; ++n) {
        // Only the delivery cut off by the kill is sent again; the service credits an id once.
        EXPECT_EQ(counts[event_id(n)], n == HELD ? 2 : 1) << event_id(n);
    }
}

}  // namespace
}  // namespace kelvarn
