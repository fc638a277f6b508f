// The starvation timeout as a real client meets it: a client silent past the timeout is
// reported once with the silence in seconds to two places, and disconnected with the timeout
// reason only when enforcement is on.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "server/base/clock.h"
#include "server/moderation/anticheat.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

class StarvationLive : public test::JoinedClientsTest {};

TEST_F(StarvationLive, ASilentClientIsReportedOnceAndDisconnectedOnlyWhenEnforced) {
    for (const bool enforced : {false, true}) {
        SCOPED_TRACE(enforced ? "enforced" : "observed");
        test::LogCapture capture;
        start([&](ServerConfig& config) {
            config.anticheat.enforce_input_starvation = enforced;
            config.anticheat.starvation_timeout_seconds = 8.0;
        });
        test::TestClient client;
        const int id = join(client, "Quiet");
        serviced = {&client};
        // Nine seconds of silence, as a manual clock would have them: the last ClientData, the
        // spawn and the baseline all lie that far back.
        with_player(id, [](Player& p) {
            const double past = monotonic_seconds() - 9.0;
            p._last_client_data_at = past;
            p.spawned_at = past;
            p._starvation_baseline = past;
        });
        const std::string key =
            enforced ? "input_starvation_timeout" : "input_starvation_timeout:observed";
        const auto reported = [&] {
            const auto found = live->server().players.get(id);
            if (!found) return enforced;  // gone: the disconnect followed the report
            const auto counts = anticheat::summary(*found);
            const auto entry = counts.find(key);
            return entry != counts.end() && entry->second >= 1;
        };
        ASSERT_TRUE(soon(reported));
        if (enforced) {
            EXPECT_TRUE(client.wait_disconnected(milliseconds(5000)));
            EXPECT_EQ(client.disconnect_reason(), 11u);
        } else {
            // Further silent ticks report nothing more.
            for (int i = 0; i < 20; ++i) client.pump(milliseconds(5));
            EXPECT_TRUE(client.connected());
            EXPECT_EQ(with_player(id, [&](Player& p) { return anticheat::summary(p).at(key); }), 1);
        }
        live->stop();
        live.reset();
        // A stalled loop restarts the silence, so only the two places are certain.
        const std::regex line("anticheat " + key +
                              " player=\\d+ .*count=1 .*seconds=\\d+\\.\\d\\d(\\s|$)");
        bool found = false;
        for (const auto& text : capture.lines()) found = found || std::regex_search(text, line);
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace kelvarn
