// The escape watch's high-minimap marker as real clients receive it from a live server. Every
// pass is forced at a chosen monotonic time far ahead of the clock, so the mode tick's own
// passes stay out of the way.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/players/escape_watch.h"
#include "shared/packets/change_player_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

// A started mode that owns the markers of the players a test names.
class MarkingMode : public BaseMode {
  public:
    explicit MarkingMode(KelvarnServer& server) : BaseMode(server) { started = true; }
    bool mode_marks_player(const Player& player) const override {
        return marked.contains(player.id);
    }
    std::set<int> marked;
};

struct Marker {
    int player_id;
    int visible;
    bool operator==(const Marker&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Marker& marker) {
    return out << "(player " << marker.player_id << ", visible " << marker.visible << ")";
}

using test::JOINED_EYE_Z;

class EscapeLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) { config.escape_watch_interval = 60.0; });
        base_ = live->call([] { return monotonic_seconds(); }) + 1000.0;
    }

    // One forced pass `seconds` after the test's time origin, right after `before` (both in
    // one turn of the server's loop, so no tick comes between).
    void check(double seconds, const std::function<void()>& before = {}) {
        live->call([&] {
            if (before) before();
            escape_watch::tick(live->server(), nullptr, base_ + seconds, true);
        });
    }
    // Loop thread only.
    void place(int id, double x, double y, double z) { player(id)->set_position(x, y, z); }
    // The markers among what `client` received up to now.
    std::vector<Marker> markers(test::TestClient& client, int client_id) {
        std::vector<Marker> found;
        for (const auto& packet : received(client, client_id)) {
            if (packet.id() != packets::ChangePlayer::id) continue;
            EXPECT_NE(packet.flags & 1u, 0u) << "markers travel reliably";
            const auto change = test::decode<packets::ChangePlayer>(packet);
            EXPECT_EQ(change.type, packets::CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY);
            found.push_back({change.player_id, change.high_minimap_visibility});
        }
        return found;
    }
    // Replaces the live mode (loop thread only). The old one is kept until the fixture goes, as
    // a hook of it may still be on the loop's stack.
    MarkingMode& install_marking_mode() {
        auto mode = std::make_unique<MarkingMode>(live->server());
        MarkingMode& ref = *mode;
        retired_.push_back(std::move(live->server().mode));
        live->server().mode = std::move(mode);
        return ref;
    }
    std::optional<std::string_view> flagged(int id) {
        return live->call([&] { return escape_watch::is_flagged(live->server(), *player(id)); });
    }

    test::LogCapture logs;
    double base_ = 0.0;
    std::vector<std::unique_ptr<BaseMode>> retired_;
};

TEST_F(EscapeLive, APlayerOutsideTheMapIsShownToEveryoneUntilTwoCleanChecks) {
    test::TestClient runner_client;
    test::TestClient seer_client;
    const int runner = join(runner_client, "Runner", retail::TEAM1);
    const int seer = join(seer_client, "Seer", retail::TEAM2);
    check(0.0, [&] { place(runner, 520.0, 100.0, JOINED_EYE_Z); });
    const std::vector<Marker> shown{{runner, 1}};
    EXPECT_EQ(markers(runner_client, runner), shown);
    EXPECT_EQ(markers(seer_client, seer), shown);

    // A client entering the game scene now is told, and only that client.
    test::TestClient late_client;
    const int late = join(late_client, "Late", retail::TEAM2, false);
    live->call([&] {
        auto connection = connection_of(late);
        connection->in_game = true;
        live->server().mode->reveal_to(*connection);
    });
    EXPECT_EQ(markers(late_client, late), shown);
    EXPECT_TRUE(markers(seer_client, seer).empty());

    check(1.0, [&] { place(runner, 100.5, 100.5, JOINED_EYE_Z); });
    EXPECT_TRUE(markers(seer_client, seer).empty()) << "one clean check keeps the marker";
    check(2.0);
    const std::vector<Marker> hidden{{runner, 0}};
    EXPECT_EQ(markers(seer_client, seer), hidden);
    EXPECT_EQ(markers(late_client, late), hidden);
    EXPECT_EQ(logs.count("escape watch: revealing Runner (out_of_bounds)"), 1u);
    EXPECT_EQ(logs.count("escape watch: Runner no longer out_of_bounds"), 1u);
}

TEST_F(EscapeLive, WhileTheModeOwnsTheMarkerTheWatchSendsNoneOfItsOwn) {
    test::TestClient carrier_client;
    test::TestClient seer_client;
    const int carrier = join(carrier_client, "Carrier", retail::TEAM1);
    const int seer = join(seer_client, "Seer", retail::TEAM2);
    MarkingMode* mode = nullptr;
    check(0.0, [&] {
        mode = &install_marking_mode();
        mode->marked.insert(carrier);
        place(carrier, 530.0, 100.0, JOINED_EYE_Z);
    });
    EXPECT_TRUE(markers(seer_client, seer).empty());
    EXPECT_EQ(flagged(carrier), "out_of_bounds");

    // The mode drops its marker (the flag fell) while the carrier is still out of place.
    check(1.0, [&] { mode->marked.clear(); });
    EXPECT_EQ(markers(seer_client, seer), (std::vector<Marker>{{carrier, 1}}));
    check(2.0);
    EXPECT_TRUE(markers(seer_client, seer).empty());

    // Marked again, the carrier comes back: the flag clears, the mode's marker stays.
    check(3.0, [&] {
        mode->marked.insert(carrier);
        place(carrier, 100.5, 100.5, JOINED_EYE_Z);
    });
    check(4.0);
    EXPECT_EQ(flagged(carrier), std::nullopt);
    EXPECT_TRUE(markers(seer_client, seer).empty());
}

TEST_F(EscapeLive, ADeathOrAModeChangeTakesTheWatchsMarkerDown) {
    test::TestClient runner_client;
    test::TestClient faller_client;
    test::TestClient seer_client;
    const int runner = join(runner_client, "Runner", retail::TEAM1);
    const int faller = join(faller_client, "Faller", retail::TEAM1);
    const int seer = join(seer_client, "Seer", retail::TEAM2);
    check(0.0, [&] {
        place(runner, 520.0, 100.0, JOINED_EYE_Z);
        place(faller, -4.0, 100.0, JOINED_EYE_Z);
    });
    EXPECT_EQ(markers(seer_client, seer), (std::vector<Marker>{{runner, 1}, {faller, 1}}));

    check(1.0, [&] { player(faller)->die(nullptr, retail::FALL_KILL); });
    EXPECT_EQ(markers(seer_client, seer), (std::vector<Marker>{{faller, 0}}));

    // A new mode instance: every marker the watch showed goes down before anything else.
    check(2.0, [&] {
        install_marking_mode();
        place(runner, 100.5, 100.5, JOINED_EYE_Z);
    });
    EXPECT_EQ(markers(seer_client, seer), (std::vector<Marker>{{runner, 0}}));
}

}  // namespace
}  // namespace kelvarn
