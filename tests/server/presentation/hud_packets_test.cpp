// The HUD packets' refusals, colour and position rules, and the bookkeeping behind the replays,
// on a server object without network (connections without a peer accept every send).

#include "server/presentation/hud_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// Checks the HUD calls by their return values and by the state they leave behind. Colour and
// position parsing are run over small tables; the other tests share a fixture with helpers that
// add a client, add a billboard and look up its record. Billboards and the team flags to be
// replayed are kept in server._hud_packets_state, while the current flags sit on the teams, and
// reset_state clears both. The reveal calls return a count, which shows how much a given
// connection is replayed.
constexpr std::array<double, 3> SPOT{100.0, 200.0, 30.0};

// An integer gives its low 24 bits as three bytes, so 0x12345678 loses the 12. Sequence items are
// masked to their low byte, 300 becoming 44 and -1 becoming 255, and items past the third are
// ignored. Fewer than three items, or no colour at all, gives white.
TEST(HudColour, IntegersArePackedAndSequencesMasked) {
    using hud::ColourSpec;
    using hud::Rgb;
    const struct {
        std::optional<ColourSpec> in;
        Rgb out;
    } cases[] = {
        {ColourSpec{std::int64_t{0x00FF80}}, {0, 255, 128}},
        {ColourSpec{std::vector<std::int64_t>{300, -1, 5}}, {44, 255, 5}},
        {ColourSpec{std::vector<std::int64_t>{1, 2, 3, 4}}, {1, 2, 3}},
        {ColourSpec{std::int64_t{0x12345678}}, {0x34, 0x56, 0x78}},
        {ColourSpec{std::vector<std::int64_t>{1, 2}}, {255, 255, 255}},
        {std::nullopt, {255, 255, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(hud::parse_colour(c.in), c.out);
}

TEST(HudPosition, ClampsToThePacketRangeAndRefusesNonNumbers) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const auto clamped = hud::clamp_position(std::array<double, 3>{600.0, -600.0, 12.25});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(*clamped, (hud::Position{511.984375f, -511.984375f, 12.25f}));
    // Infinities are refused rather than clamped to the edge, and a position of two components is
    // refused as too short.
    for (const auto& bad : {std::vector<double>{nan, 0, 0}, std::vector<double>{0, inf, 0},
                            std::vector<double>{0, 0, -inf}, std::vector<double>{1, 2}}) {
        EXPECT_FALSE(hud::clamp_position(bad).has_value());
    }
    // Only the first three components count.
    EXPECT_TRUE(hud::clamp_position(std::vector<double>{1, 2, 3, nan}).has_value());
}

class HudBookkeeping : public ::testing::Test {
  protected:
    HudBookkeeping() : server(io.get_executor(), ServerConfig{}) {}

    // An in-game connection without a peer, with a human player unless `with_player` is false.
    Connection& client(int id, bool with_player = true, bool in_game = true) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        connection->in_game = in_game;
        if (with_player) {
            auto player = std::make_shared<Player>(id, "p" + std::to_string(id), TEAM1,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            server.players.add(player);
        }
        server.connections.add(connection);
        return *connection;
    }

    // Null both when no HUD state exists yet and when the id has no entry. The pointer goes into
    // the map, so it must not be used after that billboard is removed; look it up again after a
    // change.
    const hud::Billboard* record(int id) const {
        if (!server._hud_packets_state) return nullptr;
        const auto& billboards = server._hud_packets_state->billboards;
        const auto found = billboards.find(id);
        return found == billboards.end() ? nullptr : &found->second;
    }

    // Passes tracking off and no colour, so the record gets white; with the default recipients the
    // billboard is for everyone.
    bool add(int id, int key = 0, std::string_view icon = "base_icon",
             std::span<const double> position = SPOT, hud::Recipients recipients = {}) {
        return hud::add_billboard(server, id, key, icon, position, false, {}, recipients);
    }

    // Members are built in this order and destroyed in reverse: the server takes its executor from
    // io, so io has to come before it, and logs outlives both.
    test::LogCapture logs;
    asio::io_context io;
    KelvarnServer server;
};

TEST_F(HudBookkeeping, BillboardRefusalsAtTheRangeEdges) {
    const std::string long_name(65, 'a');
    const std::array<double, 3> nan_spot{1.0, std::nan(""), 1.0};
    // Ids must fit a signed 16-bit number, so 32767 and -32768 are the last that pass and one step
    // beyond either is refused.
    EXPECT_TRUE(add(32767));
    EXPECT_TRUE(add(-32768));
    EXPECT_FALSE(add(32768));
    EXPECT_FALSE(add(-32769));
    EXPECT_TRUE(add(hud::BILLBOARD_ID_BASE, 255));
    EXPECT_FALSE(add(hud::BILLBOARD_ID_BASE + 1, 256));
    EXPECT_FALSE(add(hud::BILLBOARD_ID_BASE + 1, -1));
    EXPECT_FALSE(add(hud::BILLBOARD_ID_BASE + 1, 0, ""));
    EXPECT_FALSE(add(hud::BILLBOARD_ID_BASE + 1, 0, long_name));
    EXPECT_FALSE(add(hud::BILLBOARD_ID_BASE + 1, 0, "base_icon", nan_spot));
    // Names are matched with case: base_icon was accepted above, Base_Icon is unknown.
    EXPECT_FALSE(add(hud::BILLBOARD_ID_BASE + 1, 0, "Base_Icon"));
    EXPECT_EQ(record(hud::BILLBOARD_ID_BASE + 1), nullptr);
    ASSERT_NE(record(32767), nullptr);
    ASSERT_NE(record(-32768), nullptr);
    EXPECT_EQ(logs.count("refusing unknown minimap billboard icon 'Base_Icon'"), 1u);
    // The too-long name was refused without a warning.
    EXPECT_EQ(logs.count("refusing unknown minimap billboard icon"), 1u);
}

TEST_F(HudBookkeeping, AddRecordsClampedPositionColourAndReplacesById) {
    const std::array<double, 3> far{600.0, 1.0, -700.0};
    ASSERT_TRUE(hud::add_billboard(server, 40, 9, "vip_icon", far, true,
                                   hud::ColourSpec{std::int64_t{0x00FF80}}));
    const hud::Billboard* kept = record(40);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->position, (std::array<float, 3>{511.984375f, 1.0f, -511.984375f}));
    EXPECT_EQ(kept->color, (std::array<int, 3>{0, 255, 128}));
    EXPECT_TRUE(kept->tracking);
    EXPECT_FALSE(kept->player_ids.has_value());
    // The second add replaces the whole record instead of merging: the colour drops back to white
    // because this call gives none.
    ASSERT_TRUE(add(40, 1, "pointer_icon"));
    EXPECT_EQ(record(40)->icon_name, "pointer_icon");
    EXPECT_EQ(record(40)->color, (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(server._hud_packets_state->billboards.size(), 1u);
}

TEST_F(HudBookkeeping, AudienceOfNamedRecipientsIsTheirPlayersOnly) {
    Connection& a = client(1);
    Connection& loading = client(2, true, false);
    Connection& anonymous = client(3, false);
    auto bot = std::make_shared<Player>(9, "bot", TEAM2, retail::RIFLE_TOOL, nullptr);
    bot->is_bot = true;
    // Six recipients shrink to player 1: a is named twice, loading is not in the game scene,
    // anonymous has no player id to store, the bot has no connection, and the null pointer is
    // skipped.
    ASSERT_TRUE(
        add(50, 0, "base_icon", SPOT,
            std::vector<hud::Recipient>{&a, loading.player.get(), &anonymous, bot.get(),
                                        a.player.get(), static_cast<Connection*>(nullptr)}));
    ASSERT_NE(record(50), nullptr);
    EXPECT_EQ(record(50)->player_ids, (std::optional<std::set<int>>{std::set<int>{1}}));
    // Sending needs a connection and not a player, so anonymous is in this list although the
    // stored audience leaves it out; a appears once, at its first place.
    EXPECT_EQ(hud::resolve_recipients(
                  server, std::vector<hud::Recipient>{&a, &loading, &anonymous, a.player.get()}),
              (std::vector<Connection*>{&a, &anonymous}));
}

TEST_F(HudBookkeeping, RemovalShrinksTheAudienceUntilNobodyIsLeft) {
    std::vector<Connection*> five;
    for (int id = 0; id < 5; ++id) five.push_back(&client(id));
    ASSERT_TRUE(add(60));
    // The billboard was for everyone, so removing it from two turns the audience into an explicit
    // set: 0 to 4 without 0 and 1 leaves 2, 3 and 4.
    ASSERT_TRUE(hud::remove_billboard(server, 60, std::vector<hud::Recipient>{five[0], five[1]}));
    ASSERT_NE(record(60), nullptr);
    EXPECT_EQ(record(60)->player_ids, (std::optional<std::set<int>>{std::set<int>{2, 3, 4}}));
    // The two who lost it are not shown it again; the others are.
    EXPECT_EQ(hud::reveal_billboards(server, *five[0]), 0);
    EXPECT_EQ(hud::reveal_billboards(server, *five[3]), 1);
    ASSERT_TRUE(hud::remove_billboard(
        server, 60, std::vector<hud::Recipient>{five[2], five[3]->player.get(), five[4]}));
    EXPECT_EQ(record(60), nullptr);

    // An id that was never added: the clear still goes out.
    EXPECT_TRUE(hud::remove_billboard(server, 61, std::vector<hud::Recipient>{five[0]}));
    EXPECT_FALSE(hud::remove_billboard(server, 40000));
    ASSERT_TRUE(add(62));
    // Without recipients the removal is for everyone and drops the record at once.
    EXPECT_TRUE(hud::remove_billboard(server, 62));
    EXPECT_EQ(record(62), nullptr);
}

TEST_F(HudBookkeeping, ReplayFollowsAudienceAndEntityKnowledge) {
    Connection& member = client(1);
    Connection& other = client(2);
    Connection& joiner = client(0, false);
    ASSERT_TRUE(add(70));
    ASSERT_TRUE(add(71, 0, "base_icon", SPOT, std::vector<hud::Recipient>{&member}));
    // Billboard 900 is for everyone too, but it is held back until a connection's known_entity_ids
    // contains 900.
    ASSERT_TRUE(hud::add_billboard(server, 900, 0, "map_bomb_16", SPOT, true));
    // Without a player only the billboards for everyone; the tracking one needs its entity.
    EXPECT_EQ(hud::reveal_billboards(server, joiner), 1);
    EXPECT_EQ(hud::reveal_billboards(server, other), 1);
    EXPECT_EQ(hud::reveal_billboards(server, member), 2);
    member.known_entity_ids.insert(900);
    EXPECT_EQ(hud::reveal_billboards(server, member), 3);
    // The replay reaches a connection not yet in the game scene.
    member.in_game = false;
    EXPECT_EQ(hud::reveal_billboards(server, member), 3);
    // A connection whose player is a bot is replayed nothing, not even the billboards meant for
    // everyone.
    member.player->is_bot = true;
    EXPECT_EQ(hud::reveal_billboards(server, member), 0);

    hud::clear_all_billboards(server);
    EXPECT_EQ(hud::reveal_billboards(server, other), 0);
    EXPECT_TRUE(server._hud_packets_state->billboards.empty());
}

TEST_F(HudBookkeeping, TeamFlagsLiveOnTheTeamsAndTheirChangesAreReplayed) {
    Connection& joiner = client(1, true, false);
    // These ids have no team that carries the flags: the setters refuse them and the getters
    // answer false instead of failing.
    for (const int unknown : {retail::TEAM_SPECTATOR, retail::TEAM_NEUTRAL, 7}) {
        EXPECT_FALSE(hud::set_team_lock_score(server, unknown, true));
        EXPECT_FALSE(hud::set_team_infinite_blocks(server, unknown, true));
        EXPECT_FALSE(hud::team_score_locked(server, unknown));
        EXPECT_FALSE(hud::team_infinite_blocks(server, unknown));
    }
    EXPECT_EQ(hud::reveal_team_rules(server, joiner), 0);

    EXPECT_TRUE(hud::set_team_infinite_blocks(server, TEAM2, true));
    EXPECT_TRUE(hud::team_infinite_blocks(server, TEAM2));
    EXPECT_TRUE(server.teams.at(TEAM2).infinite_blocks);
    // Turning the flag off keeps its replay entry, now with false, so a later joiner is still
    // told.
    EXPECT_TRUE(hud::set_team_infinite_blocks(server, TEAM2, false));
    EXPECT_FALSE(hud::team_infinite_blocks(server, TEAM2));
    EXPECT_TRUE(hud::set_team_lock_score(server, TEAM1, true));
    EXPECT_TRUE(hud::set_team_lock_score(server, TEAM1, true));
    EXPECT_TRUE(hud::team_score_locked(server, TEAM1));
    EXPECT_FALSE(hud::team_score_locked(server, TEAM2));
    // One lock pair and one block pair, the latter replayed as off.
    EXPECT_EQ(server._hud_packets_state->infinite_blocks, (std::map<int, bool>{{TEAM2, false}}));
    EXPECT_EQ(hud::reveal_team_rules(server, joiner), 2);
    ASSERT_TRUE(add(80));
    EXPECT_EQ(hud::reveal_hud_state(server, joiner), 3);

    // A map change forgets the replays and the flags with them.
    ASSERT_TRUE(hud::set_team_infinite_blocks(server, TEAM2, true));
    hud::reset_state(server);
    EXPECT_EQ(hud::reveal_hud_state(server, joiner), 0);
    EXPECT_FALSE(hud::team_score_locked(server, TEAM1));
    EXPECT_FALSE(server.teams.at(TEAM1).locked_score);
    EXPECT_FALSE(server.teams.at(TEAM2).infinite_blocks);
}

TEST_F(HudBookkeeping, PoiFocusAndTheProgressBarRefuse) {
    client(1);
    // 900 is clamped and the call succeeds, while a NaN or a missing component makes it fail.
    EXPECT_TRUE(hud::poi_focus(server, std::array<double, 3>{900.0, 0.0, 5.0}));
    EXPECT_FALSE(hud::poi_focus(server, std::array<double, 3>{0.0, std::nan(""), 0.0}));
    EXPECT_FALSE(hud::poi_focus(server, std::vector<double>{1.0}));
    EXPECT_FALSE(hud::set_progress(server, std::nullopt, 0.5, 1.0));
    // A second call with another value checks that the refusal repeats but the warning does not.
    EXPECT_FALSE(hud::set_progress(server, std::nullopt, 0.7, 1.0));
    EXPECT_FALSE(hud::clear_progress(server, std::nullopt));
    EXPECT_FALSE(hud::PROGRESS_BAR_SUPPORTED);
    EXPECT_EQ(logs.count("ProgressBar(65) is not sent: the stock client crashes drawing it (hud "
                         "ProgressBar.draw -> draw_progress_bar arity mismatch)"),
              1u);
}

}  // namespace
}  // namespace kelvarn
