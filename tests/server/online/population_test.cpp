/*
 * Checks how occupancy, Steam game tags, the Steam map name and the query port are derived. The
 * occupancy tests fill the roster and the connection list of one flat test server and compare a
 * whole ServerPopulation, whose four numbers read as total, humans, bots and maximum. The others
 * pass plain values or a ServerConfig to free functions and compare exact results.
 */
#include "server/online/population.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/host/config_loader.h"
#include "shared/errors.h"
#include "support/flat_server.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

class PopulationTest : public test::FlatServerTest {
  protected:
    PlayerPtr add_bot(int id) {
        PlayerPtr bot = add_player(id, retail::TEAM2);
        bot->is_bot = true;
        return bot;
    }
    // The count is taken from the server alone, so a connection must be in server.connections
    // before it can hold a slot.
    std::shared_ptr<Connection> add_connection() {
        auto joiner = std::make_shared<Connection>(server, nullptr);
        server.connections.add(joiner);
        return joiner;
    }
    ServerPopulation count() const { return server_population(server); }
};

// The reported maximum is held within 1 to 255, whatever the configuration says: 0 becomes 1 and
// 256 becomes 255.
TEST_F(PopulationTest, EmptyServerAndTheClampOfMaxPlayers) {
    EXPECT_EQ(count(), (ServerPopulation{0, 0, 0, 24}));
    server.config.max_players = 0;
    EXPECT_EQ(count().max_players, 1);
    server.config.max_players = 256;
    EXPECT_EQ(count().max_players, 255);
}

TEST_F(PopulationTest, JoinersHoldASlotFromTheirReservedIdThroughASceneReload) {
    auto reserved = add_connection();
    reserved->reserved_player_id = 3;
    auto idle = add_connection();  // neither player, reserved id nor transition: nothing
    EXPECT_EQ(count(), (ServerPopulation{1, 1, 0, 24}));
    // The same connection counted nothing a line earlier; the armed transition alone makes it the
    // second human.
    idle->arm_scene_transition();
    EXPECT_EQ(count(), (ServerPopulation{2, 2, 0, 24}));
}

// Human 0 is found twice, in the roster and on a connection, and counts once; player 5 is known
// only through a connection and counts too. The bot stays a bot despite its connection, so 2
// humans + 1 bot = 3.
TEST_F(PopulationTest, APlayerCountsOnceAndABotNeverThroughAConnection) {
    PlayerPtr human = add_player(0, retail::TEAM1);
    auto own = add_connection();
    own->player = human;  // in the roster and on its connection
    auto arriving = add_connection();
    arriving->player = std::make_shared<Player>(5, "late", retail::TEAM1, 0, arriving.get());
    PlayerPtr bot = add_bot(1);
    auto bot_line = add_connection();
    bot_line->player = bot;
    EXPECT_EQ(count(), (ServerPopulation{3, 2, 1, 24}));
}

// Nine humans leave 10 - 9 = 1 slot, so one of the four bots is counted.
TEST_F(PopulationTest, HumansKeepTheirSlotsBeforeBots) {
    server.config.max_players = 10;
    for (int id = 0; id < 9; ++id) add_player(id, retail::TEAM1);
    for (int id = 9; id < 13; ++id) add_bot(id);
    EXPECT_EQ(count(), (ServerPopulation{10, 9, 1, 10}));
}

struct TagCase {
    std::string mode;
    std::string region;
    std::string skin;
    std::string tags;
};

// An empty region or skin adds no tag of its own. The modes tc and vip then fall back on the mafia
// skin, which a configured skin replaces, and cctf adds "classic".
TEST(GameTags, DefaultsModesRegionAndSkin) {
    const TagCase cases[] = {
        {"tdm", "", "", "v168;playlist=8;mode=0001"},
        {"cctf", "eu", "", "v168;playlist=8;region=eu;mode=0001;classic"},
        {"tc", "", "", "v168;playlist=8;mode=0001;skin=mafia"},
        {"vip", "us-east", "", "v168;playlist=8;region=us-east;mode=0001;skin=mafia"},
        {"tc", "", "snow", "v168;playlist=8;mode=0001;skin=snow"},
        {"ctf", "", "snow", "v168;playlist=8;mode=0001;skin=snow"},
    };
    for (const auto& c : cases) {
        ServerConfig config;
        config.steam.region = c.region;
        config.steam.texture_skin = c.skin;
        EXPECT_EQ(build_game_tags(config, c.mode), c.tags) << c.mode;
    }
    ServerConfig configured;
    configured.default_mode = "cctf";
    EXPECT_EQ(build_game_tags(configured), "v168;playlist=8;mode=0001;classic");
}

TEST(GameTags, TheLegacyLimitIsRefusedAndTheLoaderKeepsEveryConfigurationUnderIt) {
    ServerConfig config;
    config.steam.protocol_version = 1000000000000000000;
    config.steam.playlist_id = 1000000000000000000;
    config.steam.region = std::string(31, 'r');
    config.steam.texture_skin = std::string(31, 's');
    try {
        build_game_tags(config, "cctf");
        FAIL() << "accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Steam game tags exceed the legacy 127-byte limit");
    }

    test::TempDir dir;
    const std::string text =
        "[steam]\nprotocol_version = 99999999999999\nplaylist_id = -4\nregion = \"" +
        std::string(31, 'r') + "\"\ntexture_skin = \"" + std::string(31, 's') + "\"\n";
    // The loader clamps instead of refusing: the protocol version drops to 2147483647 and the
    // negative playlist rises to 0, which shortens the tags enough to fit.
    const ServerConfig loaded = load_config(dir.write("config.toml", text));
    EXPECT_EQ(loaded.steam.protocol_version, 2147483647);
    EXPECT_EQ(loaded.steam.playlist_id, 0);
    const std::string widest = build_game_tags(loaded, "cctf");
    EXPECT_LT(widest.size(), GAME_TAGS_LIMIT);
}

// Only spaces split words: a doubled space vanishes, while an inner tab stays. The first word
// keeps its case and later ones get a capital. Long names are cut so that prefix and name make 79
// characters: 4 + 75, or 6 + 73.
TEST(SteamMapName, CamelCaseAfterTheModePrefix) {
    const std::string long_name(100, 'x');
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"tdm", "City of Chicago"}, "TDM_CityOfChicago"},
        {{"ctf", "Map  Two"}, "CTF_MapTwo"},
        {{"tdm", "  DarudOduvov \n"}, "TDM_DarudOduvov"},
        {{"dem", "tab\tinside word"}, "DEM_tab\tinsideWord"},
        {{"tdm", long_name}, "TDM_" + std::string(75, 'x')},
        {{"tdm", "a " + long_name}, "TDM_aX" + std::string(73, 'x')},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(build_steam_map_name(input.first, input.second), expected) << input.second;
}

TEST(QueryPort, GamePortUnlessSteamRunsAQueryPortOfItsOwn) {
    ServerConfig config;
    config.port = 32887;
    EXPECT_EQ(effective_query_port(config), 32887);
    config.steam.enabled = true;
    EXPECT_EQ(effective_query_port(config), 32888);
    config.steam.query_port = 40000;
    EXPECT_EQ(effective_query_port(config), 40000);
}

}  // namespace
}  // namespace kelvarn
