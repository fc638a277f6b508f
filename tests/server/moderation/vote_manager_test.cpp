/*
 * Checks how maps are measured, ranked and put to a vote, and how the table of kick cooldowns
 * stays bounded. Hand-built navigation caches give known playable areas, and a temporary map
 * folder with size overrides gives a known ranking. Ballots run on a clock the test moves by hand:
 * a vote is started, tick closes it once its time is up, and the staged map is then consumed. The
 * cooldown test works on plain maps without a server.
 */
#include "server/moderation/vote_manager.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <asio/io_context.hpp>

#include "server/bots/navigation/navigation_cache.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/botnav_cache.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

// A navigation cache of `width` x `height` columns whose first `dry` columns are dry.
const std::string MAP_BYTES = "map file bytes";

// Builds a 40-byte header followed by the zlib-packed body. In the header the magic starts at byte
// 0, the version is at 8, width and height are little-endian 16-bit values at 10 and 12, the map
// digest starts at 16 and the packed length is a little-endian 32-bit value at 36. The magic needs
// at least seven characters, because exactly seven are copied.
std::string navigation_cache(int width, int height, int dry, const char* magic = "QKNAV01",
                             std::string_view map = MAP_BYTES) {
    const std::size_t columns = static_cast<std::size_t>(width) * height;
    // The body takes 4 bytes per column plus 8. The one-byte column flags start after the first 2
    // bytes per column: for 64 x 32 that is 2048 flags from offset 4096 in a body of 8200 bytes.
    std::string body(4 * columns + 8, '\0');
    for (std::size_t i = 0; i < columns; ++i)
        body[2 * columns + i] = static_cast<char>(i < static_cast<std::size_t>(dry) ? 2 | 8 : 1);
    // compressBound gives the worst-case size to allocate; compress then overwrites size with the
    // length really used.
    uLongf size = compressBound(body.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(body.data()), body.size());
    // Without this cut the unused tail of the buffer would be counted in the length field and
    // written out as packed data.
    packed.resize(size);
    std::string header(40, '\0');
    std::copy(magic, magic + 7, header.begin());
    header[8] = 2;
    header[10] = static_cast<char>(width & 0xFF);
    header[11] = static_cast<char>(width >> 8);
    header[12] = static_cast<char>(height & 0xFF);
    header[13] = static_cast<char>(height >> 8);
    const auto digest = bots::nav::source_digest(map);
    // Ties the cache to the bytes of one map, so a reader can tell when the map file has changed.
    std::copy(digest.begin(), digest.end(), header.begin() + 16);
    for (int i = 0; i < 4; ++i)
        header[36 + i] = static_cast<char>((packed.size() >> (8 * i)) & 0xFF);
    return header + packed;
}

// Tier 0 is a good fit, 1 acceptable and 2 poor. The ideal area is 8000 per player but at least
// 24000, so 10 players want 80000 and 2 players want 24000 rather than 16000.
TEST(MapVoteMeasures, FitTiersFollowTheRatioToTheIdealArea) {
    struct Case {
        std::optional<double> area;
        double players;
        int tier;
    };
    // For 10 players 120000 is 1.5 times the ideal, tier 0; 30000 is 0.375 of it, tier 1; 250000
    // is 3.125 times, tier 2. A missing or zero area lands in the middle tier, so an unmeasured
    // map is neither favoured nor pushed back.
    const Case cases[] = {
        {120000.0, 10, 0}, {240000.0, 10, 1},     {30000.0, 10, 1}, {250000.0, 10, 2},
        {24000.0, 2, 0},   {std::nullopt, 10, 1}, {0.0, 10, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_fit_tier(c.area, c.players, 8000.0, 24000.0), c.tier)
            << c.area.value_or(-1) << " for " << c.players;
    // 80000 ideal: 3 times is still acceptable, a little more is poor.
    EXPECT_EQ(map_fit_tier(240000.0, 10, 8000.0, 24000.0), 1);
    EXPECT_EQ(map_fit_tier(245000.0, 10, 8000.0, 24000.0), 2);
    // A configured zero ideal never divides: every map is acceptable.
    EXPECT_EQ(map_fit_tier(50000.0, 0, 8000.0, 0.0), 1);
}

TEST(MapVoteMeasures, TheAreaIsTheDryColumnsOfTheNavigationCache) {
    const auto digest = bots::nav::source_digest(MAP_BYTES);
    EXPECT_EQ(navigation_cache_area(navigation_cache(64, 32, 1500), digest), 1500.0);
    EXPECT_FALSE(navigation_cache_area(navigation_cache(64, 32, 1500, "XXNAV01"), digest));
    EXPECT_FALSE(navigation_cache_area(navigation_cache(0, 32, 0), digest));
    std::string cut = navigation_cache(64, 32, 1500);
    // 60 bytes keep the header whole, so it is the body that no longer matches the length stored
    // at byte 36.
    cut.resize(60);
    EXPECT_FALSE(navigation_cache_area(cut, digest));
    // The length must match exactly: one byte too many is refused just like a body cut short.
    EXPECT_FALSE(navigation_cache_area(navigation_cache(64, 32, 1500) + "x", digest));
    std::string old_version = navigation_cache(64, 32, 1500);
    old_version[8] = 1;
    EXPECT_FALSE(navigation_cache_area(old_version, digest));
    EXPECT_FALSE(navigation_cache_area("short", digest));

    test::TempDir dir;
    dir.write("Alpha.botnav", navigation_cache(16, 16, 77));
    EXPECT_FALSE(map_playable_area(dir.path(), "Alpha.vxl"));  // no map file to check against
    dir.write("Alpha.vxl", MAP_BYTES);
    EXPECT_EQ(map_playable_area(dir.path(), "Alpha.vxl"), 77.0);
    // A replaced map file leaves the old cache unused, even with the cache itself unchanged.
    dir.write("Alpha.vxl", "another map, another size");
    EXPECT_FALSE(map_playable_area(dir.path(), "Alpha"));
    // A real cache built from a map beside it.
    test::VxlWriter writer(64, 240);
    // Half of the 64 x 64 columns have their surface at 200. The others are at 239, the last of
    // the 240 levels, and do not count as dry, which leaves 32 x 64.
    writer.heightmap([](int x, int) { return x < 32 ? 200 : 239; }, 0xFF405060u);
    const auto bytes = writer.bytes();
    writer.write(dir / "Beta.vxl");
    test::write_botnav_cache(dir.path(), "Beta.vxl", bytes);
    // The name also works without its .vxl ending.
    EXPECT_EQ(map_playable_area(dir.path(), "Beta"), 32.0 * 64.0);
    EXPECT_FALSE(map_playable_area(dir.path(), "Missing"));
}

// Four placeholder map files are enough here, because the size overrides supply the areas and no
// cache is needed. The rotation also names Nowhere, which has no file.
class MapRanking : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"})
            dir_.write(std::string("maps/") + name + ".vxl", "x");
        // Delta is capped at one player, so two humans already put it over its limit.
        dir_.write("maps/retail_map_info.json", R"({"maps": {"delta": {"max_players": 1}}})");
        config_.maps_path = (dir_ / "maps").string();
        config_.bans_path = (dir_ / "bans.json").string();
        config_.map_rotation = {"Alpha", "Bravo", "Charlie", "Delta", "Nowhere"};
        config_.map_rotation_shuffle = false;
        config_.default_map = "Alpha";
        // Keys are in lower case whatever the spelling of the map. A value is either a size word
        // or an area in columns.
        config_.map_size_overrides = {{"alpha", std::string("small")},
                                      {"bravo", std::string("large")},
                                      {"charlie", std::int64_t{30000}},
                                      {"delta", std::string("small")}};
    }
    // Ids start from 0 on each call, so call this once per server.
    void add_humans(KelvarnServer& server, int count) {
        for (int id = 0; id < count; ++id)
            server.players.add(std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1,
                                                        retail::RIFLE_TOOL, nullptr));
    }

    test::TempDir dir_;
    ServerConfig config_;
    asio::io_context io_;
};

TEST_F(MapRanking, OverCapThenRecentMapsComeLastAndFitOrdersTheRest) {
    KelvarnServer server(io_.get_executor(), config_);
    VoteManager& votes = *server.vote_manager.get();
    // Nowhere is dropped for want of a map file, and the rest keep the rotation's order because
    // shuffling is off.
    EXPECT_EQ(votes.available_maps,
              (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));
    add_humans(server, 2);  // ideal 24000: Charlie (30000) fits, Bravo (230000) is poor
    // The current map is left out whatever its letter case. Charlie is at 1.25 times the ideal and
    // Bravo at more than 9 times; Delta comes last for its cap, although it is small.
    EXPECT_EQ(votes.rank_map_candidates(votes.available_maps, "alpha"),
              (std::vector<std::string>{"Charlie", "Bravo", "Delta"}));
    votes.note_map_played("Charlie");
    votes.note_map_played("Alpha");
    // Charlie still fits better, but having been played lately puts it behind Bravo. Being over
    // the cap weighs more than that, so Delta stays last.
    EXPECT_EQ(votes.rank_map_candidates(votes.available_maps, "Alpha"),
              (std::vector<std::string>{"Bravo", "Charlie", "Delta"}));
    // With the cap ignored Delta is judged by its size alone and moves to the front, while Charlie
    // stays behind as a recent map.
    server.config.map_vote_retail_max_players = false;
    EXPECT_EQ(votes.rank_map_candidates(votes.available_maps, "Alpha"),
              (std::vector<std::string>{"Delta", "Bravo", "Charlie"}));
}

TEST_F(MapRanking, AMapBallotWithoutVotesStagesItsFirstCandidate) {
    KelvarnServer server(io_.get_executor(), config_);
    VoteManager& votes = *server.vote_manager.get();
    double now = 1000.0;
    // tick takes no time argument and reads this clock instead. The lambda captures now by
    // reference, so raising the variable moves the ballot's time forward.
    votes.monotonic = [&] { return now; };
    ASSERT_TRUE(votes.ensure_map_vote(50.0));
    EXPECT_EQ(votes.kind, "map");
    ASSERT_FALSE(votes.candidates.empty());
    const std::string first = votes.candidates.front();
    EXPECT_FALSE(votes.ensure_map_vote(51.0));  // one ballot at a time
    votes.tick();
    EXPECT_TRUE(votes.active);
    // Reaching the duration exactly is enough to close the ballot; it need not be exceeded.
    now += MAP_VOTE_DURATION;
    votes.tick();
    EXPECT_FALSE(votes.active);
    EXPECT_EQ(votes.next_map, first);
    EXPECT_FALSE(votes.ensure_map_vote(70.0));  // a staged map holds off the next ballot
    EXPECT_EQ(votes.consume_next_map(), first);
    // Consuming hands the staged map out once and leaves nothing behind.
    EXPECT_FALSE(votes.consume_next_map());
    // The newest history entry is the default map, although this test never calls note_map_played
    // itself.
    EXPECT_EQ(votes.map_history.back(), "Alpha");
}

TEST_F(MapRanking, CandidatesAreNormalisedAgainstTheCatalogue) {
    KelvarnServer server(io_.get_executor(), config_);
    VoteManager& votes = *server.vote_manager.get();
    // None of these names a map in the catalogue, so no ballot starts and the call reports false.
    EXPECT_FALSE(votes.start_map_vote({"", "../Alpha", "Nowhere", "bad\nname"}, 1.0));
    ASSERT_TRUE(votes.start_map_vote({" bravo.VXL ", "BRAVO", "alpha", "charlie", "delta"}, 1.0));
    // Spaces, letter case and the .VXL ending are ignored, and the catalogue's spelling is used.
    // The second bravo is dropped as a duplicate, and delta is cut because the ballot ends at
    // three.
    EXPECT_EQ(votes.candidates, (std::vector<std::string>{"Bravo", "Alpha", "Charlie"}));
    votes.cancel();
    EXPECT_FALSE(votes.active);
    // A cancelled ballot stages nothing, unlike one that runs out of time.
    EXPECT_FALSE(votes.next_map);
}

// The kick cooldowns are bounded: a full table makes room by the cooldown that ends first, whatever
// its key's place in the order.
TEST(KickCooldowns, AFullTableDropsTheCooldownThatEndsFirst) {
    const auto address = [](std::size_t n) {
        return "ip:10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    };
    // Every key ends at 1300 + its number, except `earliest`, which ends at 1000.
    const auto table = [&](std::size_t size, std::size_t earliest) {
        std::map<std::string, double> cooldowns;
        for (std::size_t n = 0; n < size; ++n)
            cooldowns[address(n)] = n == earliest ? 1000.0 : 1300.0 + static_cast<double>(n);
        return cooldowns;
    };
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t earliest;
        std::string key;
        std::optional<std::string> dropped;
    };
    const Case cases[] = {
        {"full, a middle key ends first", MAX_KICK_RECORDS, 2048, "ip:192.0.2.1", address(2048)},
        {"full, the last key ends first", MAX_KICK_RECORDS, MAX_KICK_RECORDS - 1, "7",
         address(MAX_KICK_RECORDS - 1)},
        {"room left", MAX_KICK_RECORDS - 1, 2048, "ip:192.0.2.1", std::nullopt},
        {"full, a key already held", MAX_KICK_RECORDS, 2048, address(5), std::nullopt},
    };
    for (const Case& c : cases) {
        std::map<std::string, double> cooldowns = table(c.size, c.earliest);
        const std::map<std::string, double> before = cooldowns;
        record_kick_cooldown(cooldowns, c.key, 2000.0);
        EXPECT_EQ(cooldowns.at(c.key), 2000.0) << c.what;
        EXPECT_LE(cooldowns.size(), MAX_KICK_RECORDS) << c.what;
        // Collects what vanished from the earlier copy, so dropping the wrong key or more than one
        // fails as well.
        std::vector<std::string> gone;
        for (const auto& [key, ends] : before)
            if (!cooldowns.contains(key)) gone.push_back(key);
        EXPECT_EQ(gone,
                  c.dropped ? std::vector<std::string>{*c.dropped} : std::vector<std::string>{})
            << c.what;
    }
}

}  // namespace
}  // namespace kelvarn
