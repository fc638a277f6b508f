// A server whose every step takes most of the budget (a plugin that sleeps in its tick, as a full
// server with bots on a modest processor takes): a real client still gets the whole map and is
// admitted, and the clients a map change carries reload the new map and play on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>

#include "server/host/match_transition.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/state_packets.h"
#include "support/build_paths.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {
namespace {

// Two maps of their own files, so a change between them streams a whole map to everyone.
class PaddedMaps {
  public:
    PaddedMaps() {
        std::filesystem::create_directories(dir_.path() / "maps");
        write("alpha", 200, 0xFF446688u);
        write("beta", 190, 0xFF884422u);
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    void write(const std::string& name, int ground, std::uint32_t color) {
        VxlWriter writer(512, 240);
        writer.heightmap([ground](int, int) { return ground; }, color);
        writer.write(dir_.path() / "maps" / (name + ".vxl"));
    }
    TempDir dir_;
};

PaddedMaps& padded_maps() {
    static PaddedMaps maps;
    return maps;
}

double ms_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

class PaddedStepsLive : public JoinedClientsTest, public ::testing::WithParamInterface<int> {
  protected:
    // Starts with every step padded to the parameter's milliseconds, on `map` (one that is not
    // in the maps folder: the generated flat map, as a server without a map file runs).
    void start_padded(const std::string& map,
                      const std::function<void(ServerConfig&)>& more = nullptr) {
        const std::string module = "plugin_pad" + std::to_string(GetParam()) + ".so";
        std::filesystem::copy_file(std::filesystem::path(test_plugin_dir()) / module,
                                   plugins.path() / module);
        start([&](ServerConfig& config) {
            config.plugins_enabled = true;
            config.plugins_path = plugins.path().string();
            config.maps_path = padded_maps().maps();
            config.default_map = map;
            config.transition_grace_seconds = 0.0;
            if (more) more(config);
        });
    }

    // The longest step of the last second, so the test knows its steps were padded.
    double longest_recent_step_ms() {
        return live->call([&] {
            const auto steps = live->server().metrics->tick_samples_ms.values();
            double longest = 0.0;
            for (std::size_t i = steps.size() > 60 ? steps.size() - 60 : 0; i < steps.size(); ++i)
                longest = std::max(longest, steps[i]);
            return longest;
        });
    }

    TempDir plugins;
};

TEST_P(PaddedStepsLive, AJoinerOfTheFlatMapGetsTheWholeMapAndIsAdmitted) {
    start_padded("generated-flat");
    TestClient client;
    const auto started = std::chrono::steady_clock::now();
    const int id = join(client, "Busy");
    const double join_ms = ms_since(started);
    ASSERT_GE(id, 0);
    EXPECT_GE(longest_recent_step_ms(), 0.9 * GetParam());
    live->call([&] {
        const auto connection = connection_of(id);
        ASSERT_NE(connection, nullptr);
        EXPECT_TRUE(connection->map_sent);
        EXPECT_TRUE(connection->state_sent);
    });
    std::printf("join of the flat map with %d ms steps: %.0f ms\n", GetParam(), join_ms);
}

TEST_P(PaddedStepsLive, TheClientsAMapChangeCarriesReloadTheNewMapAndPlayOn) {
    start_padded("alpha");
    TestClient first;
    TestClient second;
    ASSERT_GE(join(first, "First"), 0);
    ASSERT_GE(join(second, "Second"), 0);
    serviced = {&first, &second};

    auto done = std::make_shared<std::optional<TransitionResult>>();
    live->call([&] {
        asio::co_spawn(
            live->server().executor, live->server().match_transition->change_map("beta"),
            [done](std::exception_ptr, TransitionResult result) { *done = std::move(result); });
    });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer_reloads({&first, &second}));
    const double reload_ms = ms_since(started);
    ASSERT_TRUE(soon([&] { return done->has_value(); }, MAP_TRANSFER_TIMEOUT));
    EXPECT_TRUE(live->call([&] { return (*done)->ok; }));
    EXPECT_EQ(live->call([&] { return live->server().world_manager->map_name(); }), "beta");

    // Both rejoin the new match on their old peers, side by side.
    const std::vector<std::pair<TestClient*, std::string>> rejoining = {{&first, "First"},
                                                                        {&second, "Second"}};
    for (const auto& [client, name] : rejoining) {
        client->take_packets();
        packets::NewPlayerConnection request;
        request.team = 2;
        request.name = name;
        client->send_packet(request);
    }
    const auto created = [](const TestClient& client, const std::string& name) {
        for (const auto& packet : client.packets())
            if (packet.id() == packets::CreatePlayer::id &&
                decode<packets::CreatePlayer>(packet).name == name)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& entry : rejoining) entry.first->pump(std::chrono::milliseconds(5));
            return std::all_of(rejoining.begin(), rejoining.end(), [&](const auto& entry) {
                return created(*entry.first, entry.second);
            });
        },
        MAP_TRANSFER_TIMEOUT));
    std::printf("map change of two clients with %d ms steps: %.0f ms\n", GetParam(), reload_ms);
}

// Steps past the whole budget leave no idle time: only the floors feed. Twenty-four joiners at
// once still all get the map, and the floors together hand over no more than their bound in a
// turn, where each stream's own floor alone came to four times the streams (96).
class FloorOnlyLive : public PaddedStepsLive {};

TEST_P(FloorOnlyLive, TheFloorsTogetherStayWithinTheirBoundAndEveryJoinerGetsTheMap) {
    start_padded("generated-flat", [](ServerConfig& config) {
        config.max_connections_per_address = 32;
        config.max_joining_per_address = 32;
    });
    constexpr int JOINERS = 24;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < JOINERS; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(static_cast<std::uint16_t>(live->port()))) << i;
    }
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    for (auto& client : clients) client->send_ticket(ticket);
    std::vector<bool> validated(JOINERS, false);
    std::vector<bool> mapped(JOINERS, false);
    const auto all_mapped = [&] {
        return std::all_of(mapped.begin(), mapped.end(), [](bool done) { return done; });
    };
    const auto started = std::chrono::steady_clock::now();
    const auto give_up = started + MAP_TRANSFER_TIMEOUT * 2;
    while (!all_mapped() && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < JOINERS; ++i) {
            TestClient& client = *clients[static_cast<std::size_t>(i)];
            client.pump(std::chrono::milliseconds(1));
            for (const auto& packet : client.packets()) {
                if (!validated[i] && packet.id() == packets::InitialInfo::id) {
                    validated[i] = true;
                    client.send_packet(packets::MapDataValidation{});
                }
                if (packet.id() == packets::SkyboxData::id) mapped[i] = true;
            }
        }
    }
    ASSERT_TRUE(all_mapped());
    const double mapped_ms = ms_since(started);
    EXPECT_GE(longest_recent_step_ms(), 1000.0 / 60.0);
    const std::int64_t peak = live->call([&] { return live->server().map_feeds.floor_peak(); });
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, MAP_FEED_FLOOR_TURN_DATAGRAMS);
    std::printf(
        "%d joiners of the flat map with %d ms steps: %.0f ms, floors at most %lld a turn\n",
        JOINERS, GetParam(), mapped_ms, static_cast<long long>(peak));
}

INSTANTIATE_TEST_SUITE_P(StepsOf, FloorOnlyLive, ::testing::Values(18),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

INSTANTIATE_TEST_SUITE_P(StepsOf, PaddedStepsLive, ::testing::Values(8, 14),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace kelvarn::test
