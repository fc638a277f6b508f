// Bots-only team deathmatch on the generated flat map (no map file at all) in a live server on
// loopback, with each worker: the thread, the child process and the legacy worker. The bots
// must find each other and kill. And on a map file with its navigation cache beside it, the
// worker takes its atlas from that cache.
//
// The outcome is polled against game time, generously, so a slow sanitized machine only makes
// the test take longer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bot_match.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/worker_process.h"
#include "server/host/kelvarn_server.h"
#include "support/botnav_cache.h"
#include "support/build_paths.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

// A worker child is the server program, not this test program.
[[maybe_unused]] const bool flat_map_worker_program =
    (set_worker_program(kelvarn::test::kelvarn_binary()), true);

constexpr int FLAT_MATCH_BOTS = 8;
// Game seconds a match may take to book its first kill; with the flat map decoded right the
// first one comes within about half a minute.
constexpr double FLAT_MATCH_GAME_SECONDS = 400.0;

class FlatMapBots : public test::JoinedClientsTest {
  protected:
    // Starts bots-only team deathmatch on `map` in `maps` (a name without a file: the
    // generated flat map) with the given worker settings.
    void start_match(const std::string& worker, const std::string& kind, const std::string& maps,
                     const std::string& map = "no-such-map") {
        start([&](ServerConfig& config) {
            test::bots_only(config, maps, map, "tdm", FLAT_MATCH_BOTS, 57);
            config.bots.worker = worker;
            config.bots.worker_kind = kind;
        });
    }

    // Whether `done` holds within FLAT_MATCH_GAME_SECONDS of game.
    bool within_game_time(const std::function<bool(KelvarnServer&)>& done) {
        return test::play_until(*live, FLAT_MATCH_GAME_SECONDS, done, 250ms) >= 0;
    }

    // Kills of an enemy credited to the bots.
    static std::int64_t kills(const KelvarnServer& server) {
        std::int64_t total = 0;
        for (const PlayerPtr& bot : server.bots->bots) total += bot->kills;
        return total;
    }

    void expect_kills_on_the_flat_map(const std::string& worker, const std::string& kind) {
        start_match(worker, kind, maps.path().string());
        ASSERT_EQ(live->call([&] { return live->server().world_manager->map_name(); }), "flat");
        ASSERT_EQ(live->call([&] {
            return live->server().bots ? int(live->server().bots->bots.size()) : 0;
        }),
                  FLAT_MATCH_BOTS);
        EXPECT_TRUE(within_game_time([](KelvarnServer& server) { return kills(server) > 0; }))
            << "no kill in " << FLAT_MATCH_GAME_SECONDS << " s of game with the " << worker << "/"
            << kind << " worker";
    }

    test::TempDir maps;  // empty: no map file
};

class FlatMapThreadWorker : public FlatMapBots {};
class FlatMapProcessWorker : public FlatMapBots {};
class FlatMapLegacyWorker : public FlatMapBots {};
class BotNavigationCache : public FlatMapBots {};

TEST_F(FlatMapThreadWorker, BotsOnlyDeathmatchBooksKills) {
    expect_kills_on_the_flat_map("thread", "current");
}

TEST_F(FlatMapProcessWorker, BotsOnlyDeathmatchBooksKills) {
    expect_kills_on_the_flat_map("process", "current");
}

TEST_F(FlatMapLegacyWorker, BotsOnlyDeathmatchBooksKills) {
    expect_kills_on_the_flat_map("thread", "legacy");
}

// The snapshot carries the map file's bytes as loaded, so the cache made from those bytes
// matches, and the worker reads its atlas from it instead of building one.
TEST_F(BotNavigationCache, TheWorkerReadsTheAtlasFromTheCacheBesideTheMapFile) {
    test::VxlWriter hills = test::hill_map();
    hills.write(maps / "hills.vxl");
    const auto cache = test::write_botnav_cache(maps.path(), "hills", hills.bytes());
    test::LogCapture capture;
    start_match("thread", "current", maps.path().string(), "hills");
    ASSERT_EQ(live->call([&] { return live->server().world_manager->map_name(); }), "hills");
    // Ready means the worker has loaded the snapshot and answered a batch.
    ASSERT_TRUE(
        within_game_time([](KelvarnServer& server) { return server.bots->status().running; }));
    EXPECT_TRUE(capture.contains("Bot navigation atlas read from ")) << cache;
    EXPECT_TRUE(capture.contains(cache.filename().string()));
}

}  // namespace
}  // namespace kelvarn::bots
