/*
 * Drives admission from a NewPlayerConnection to a seated player or a refusal, on a server object
 * without network peers. A test builds the server, may fill its roster with bots or install a mode
 * with scripted answers, and then runs the admission coroutine to its end on the fixture's
 * io_context. Results are read from the connection, the roster and the lives that other
 * connections are recorded as knowing. Team balance, class enforcement and loadout caching are
 * also called directly. The server has to be made first, because connections, bots and the mode
 * are all attached to the current one.
 */
#include "server/session/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/data/game_rules.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/class_queries.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

// A mode that answers the join-time hooks as a test sets them.
class JoinTestMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    // The hooks return optionals: an empty one leaves the decision to the server, a filled one
    // overrides it. With respawn_seconds unset, for example, the configured respawn time is used.
    std::optional<int> prepare_join_team(int) override { return join_team; }
    std::optional<bool> can_player_respawn(Player&) override { return respawn_allowed; }
    std::optional<double> respawn_time_for(Player&) override { return respawn_seconds; }
    asio::awaitable<void> on_player_join(PlayerPtr) override {
        // Counting the calls shows who reaches the hook: living and dead joiners do, spectators do
        // not.
        ++joins;
        co_return;
    }

    std::optional<int> join_team;
    std::optional<bool> respawn_allowed;
    std::optional<double> respawn_seconds;
    int joins = 0;
};

// The rule key that switches `class_id`.
std::string class_rule_key(int class_id) {
    // CLASS_RULE_IDS maps key to id, so the reverse lookup has to scan it. An id without a rule
    // gives an empty key, which the caller must check before using it in a rule set.
    for (const auto& [key, id] : CLASS_RULE_IDS()) {
        if (id == class_id) return key;
    }
    return {};
}

class AdmissionTest : public ::testing::Test {
  protected:
    void make_server(ServerConfig config = {}) {
        // Replaces any earlier server together with its roster, connections and mode. A connection
        // is built with a reference to its server, so add new ones after each call.
        server = std::make_unique<KelvarnServer>(io.get_executor(), std::move(config));
    }

    std::shared_ptr<Connection> add_connection(bool in_game = false) {
        // The null peer means that nothing is sent over a network; the tests look at the state
        // kept on the connection instead.
        auto connection = std::make_shared<Connection>(*server, nullptr);
        connection->in_game = in_game;
        server->connections.add(connection);
        return connection;
    }

    // A bot already on the roster.
    void add_bot(int team, std::string name = {}) {
        const int id = server->get_next_player_id();
        if (name.empty()) name = "bot" + std::to_string(id);
        auto bot = std::make_shared<Player>(id, name, team, retail::RIFLE_TOOL, nullptr);
        bot->is_bot = true;
        server->players.add(bot);
    }

    JoinTestMode& install_mode() {
        auto mode = std::make_unique<JoinTestMode>(*server);
        // The reference is taken before the pointer is moved. Moving a unique_ptr leaves the
        // object where it is, so the reference stays valid while the server keeps this mode.
        JoinTestMode& ref = *mode;
        server->mode = std::move(mode);
        return ref;
    }

    void admit(Connection& connection, int wire_team = 2, std::string name = "Alice",
               int class_id = retail::CLASS_CLASSIC_SOLDIER) {
        packets::NewPlayerConnection packet;
        packet.team = wire_team;
        packet.name = std::move(name);
        packet.class_id = class_id;
        // Runs the coroutine to completion before returning, so the local packet outlives it and
        // callers can check the result at once.
        test::run_awaitable(io, admit_player(connection, packet));
    }

    // Declared before the server so that it is destroyed after it; the server uses its executor.
    asio::io_context io;
    std::unique_ptr<KelvarnServer> server;
};

TEST(NewPlayerConnectionPacket, RoundTripsAndToleratesAMissingName) {
    packets::NewPlayerConnection packet;
    // A negative team must survive the trip, which needs the byte to be read back as signed. The
    // name below does the same for a character outside ASCII.
    packet.team = -1;
    packet.class_id = 3;
    packet.local_language = 7;
    packet.name = "Zoë";
    const packets::Bytes bytes = packet.generate();
    ASSERT_EQ(bytes[0], 15);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    packets::NewPlayerConnection back;
    back.read(reader);
    EXPECT_EQ(back.team, -1);
    EXPECT_EQ(back.class_id, 3);
    EXPECT_EQ(back.local_language, 7);
    EXPECT_EQ(back.name, "Zoë");

    // Three bytes fill the fixed fields and nothing follows, which is accepted as an empty name.
    const std::vector<std::uint8_t> short_body{2, 5, 0};
    packets::ByteReader short_reader(short_body);
    packets::NewPlayerConnection nameless;
    nameless.read(short_reader);
    EXPECT_EQ(nameless.team, 2);
    EXPECT_EQ(nameless.name, "");

    // Two bytes end before the fixed fields are complete. The read throws, and class_id keeps its
    // default 0 although some of the body was readable.
    const std::vector<std::uint8_t> truncated{2, 5};
    packets::ByteReader truncated_reader(truncated);
    packets::NewPlayerConnection untouched;
    EXPECT_THROW(untouched.read(truncated_reader), packets::NoDataLeft);
    EXPECT_EQ(untouched.class_id, 0);
}

TEST_F(AdmissionTest, JoinBalanceMovesOnlyAtTheThreshold) {
    struct Case {
        bool auto_balance;
        std::int64_t threshold;
        int team1, team2, requested, expected;
    };
    // A joiner is moved when the requested team leads by at least the threshold. With threshold 2,
    // 3 against 5 moves and 3 against 4 does not; with threshold 0 a lead of one is enough. Even
    // teams, balancing switched off and a spectator request leave the choice alone.
    const std::vector<Case> cases = {
        {true, 2, 3, 5, retail::TEAM2, retail::TEAM1},
        {true, 2, 3, 4, retail::TEAM2, retail::TEAM2},
        {true, 0, 3, 4, retail::TEAM2, retail::TEAM1},
        {true, 1, 4, 4, retail::TEAM1, retail::TEAM1},
        {false, 2, 0, 6, retail::TEAM2, retail::TEAM2},
        {true, 2, 0, 6, retail::TEAM_SPECTATOR, retail::TEAM_SPECTATOR},
    };
    for (const Case& c : cases) {
        ServerConfig config;
        config.auto_balance = c.auto_balance;
        config.balance_threshold = c.threshold;
        // A new server for each case also starts with an empty roster.
        make_server(config);
        for (int i = 0; i < c.team1; ++i) add_bot(retail::TEAM1);
        for (int i = 0; i < c.team2; ++i) add_bot(retail::TEAM2);
        EXPECT_EQ(balance_join_team(*server, c.requested), c.expected)
            << c.team1 << " vs " << c.team2 << " threshold " << c.threshold;
    }
}

ServerConfig without_spectators() {
    ServerConfig config;
    // With the rule off, wire team 0 is no longer a seat of its own and is treated like a request
    // without a playable team.
    config.game_rules.apply({{"RULE_ENABLE_SPECTATORS", false}});
    return config;
}

TEST_F(AdmissionTest, ResolvedTeamFlagsTheRebalanceNoticeOnlyForAPlayingRequest) {
    make_server(without_spectators());
    for (int i = 0; i < 5; ++i) add_bot(retail::TEAM2);
    auto moved = add_connection();
    // JoinTeam holds the internal team and its wire number. Wire 3 asks for team 2, which leads 5
    // to 0, so the joiner lands on team 1, wire 2.
    EXPECT_EQ(resolve_join_team(*moved, 3), (JoinTeam{retail::TEAM1, 2}));
    EXPECT_TRUE(moved->_join_rebalanced);
    // Resolving only raises the flag; sending the notice clears it, so the player is told once.
    send_join_rebalance_notice(*moved);
    EXPECT_FALSE(moved->_join_rebalanced);

    // A request with no playable team starts from team 1 and is balanced without the notice.
    for (int i = 0; i < 7; ++i) add_bot(retail::TEAM1);
    // The bots now stand 7 to 5. Each of these values defaults to team 1 and is then balanced to
    // team 2, but the player asked for neither team, so no flag is raised.
    for (const int wire : {0, 1, 9, -1}) {
        auto defaulted = add_connection();
        EXPECT_EQ(resolve_join_team(*defaulted, wire), (JoinTeam{retail::TEAM2, 3})) << wire;
        EXPECT_FALSE(defaulted->_join_rebalanced) << wire;
    }
    auto unbalanced = add_connection();
    // The last argument switches balancing off, so the default team 1 stands despite its lead.
    EXPECT_EQ(resolve_join_team(*unbalanced, 1, false), (JoinTeam{retail::TEAM1, 2}));
}

TEST_F(AdmissionTest, SpectatorRequestNeedsTheSpectatorRule) {
    make_server(without_spectators());
    auto connection = add_connection();
    EXPECT_EQ(resolve_join_team(*connection, 0).internal, retail::TEAM1);

    ServerConfig config;
    config.game_rules.apply({{"RULE_ENABLE_SPECTATORS", true}});
    make_server(config);
    auto spectator = add_connection();
    EXPECT_EQ(resolve_join_team(*spectator, 0), (JoinTeam{0, 0}));
}

TEST_F(AdmissionTest, ModeThatAssignsTeamsIsNeverBalanced) {
    make_server();
    // At 6 to 0 an ordinary request for team 2 would be moved, so staying there shows that the
    // mode's answer skips the balance. It also overrides the wire request, be it the valid 2 or
    // the unknown 9.
    for (int i = 0; i < 6; ++i) add_bot(retail::TEAM2);
    install_mode().join_team = retail::TEAM2;
    auto connection = add_connection();
    EXPECT_EQ(resolve_join_team(*connection, 2), (JoinTeam{retail::TEAM2, 3}));
    EXPECT_FALSE(connection->_join_rebalanced);
    EXPECT_EQ(resolve_join_team(*connection, 9), (JoinTeam{retail::TEAM2, 3}));
}

TEST_F(AdmissionTest, AdmittedJoinerIsBoundAliveAndAnnouncedToInGameClients) {
    make_server();
    JoinTestMode& mode = install_mode();
    // Three connections with different roles: one in game that must hear of the joiner, one still
    // loading that must not, and the joiner itself.
    auto watcher = add_connection(true);
    auto loading = add_connection(false);
    auto connection = add_connection();
    admit(*connection, 3, "Alice");

    ASSERT_TRUE(connection->player);
    const Player& player = *connection->player;
    EXPECT_EQ(server->players.get(player.id), connection->player);
    EXPECT_EQ(player.team, retail::TEAM2);
    EXPECT_EQ(player.name, "Alice");
    EXPECT_TRUE(player.alive);
    EXPECT_TRUE(player.spawned);
    EXPECT_EQ(player.connection, connection.get());
    const Team* team = server->team(retail::TEAM2);
    ASSERT_NE(team, nullptr);
    // The team lists its players by plain pointer, so the lookup compares addresses with the
    // roster's object.
    EXPECT_NE(std::find(team->players.begin(), team->players.end(), &player), team->players.end());
    // A life is named by roster identity and replication generation together, so a record for a
    // player id can be matched to one particular life. Joiner and watcher must hold the same pair.
    const PlayerLifeToken life{player.roster_identity, player.replication_generation};
    EXPECT_EQ(connection->known_player_lives.at(player.id), life);
    EXPECT_EQ(watcher->known_player_lives.at(player.id), life);
    EXPECT_FALSE(loading->known_player_lives.contains(player.id));
    // This token is set only for a joiner who enters dead, so it stays empty here.
    EXPECT_FALSE(connection->join_death_token);
    EXPECT_EQ(mode.joins, 1);
}

TEST_F(AdmissionTest, JoinerWhileRespawnIsForbiddenJoinsDeadAndUnannounced) {
    struct Case {
        double seconds;
        int sent;
    };
    // The time travels as one byte: 300.0 is capped at 255, 2.9 loses its fraction and becomes 2,
    // and -4.0 becomes 0.
    for (const Case c : {Case{300.0, 255}, Case{2.9, 2}, Case{-4.0, 0}}) {
        make_server();
        JoinTestMode& mode = install_mode();
        mode.respawn_allowed = false;
        mode.respawn_seconds = c.seconds;
        auto watcher = add_connection(true);
        auto connection = add_connection();
        admit(*connection);

        ASSERT_TRUE(connection->player);
        const Player& player = *connection->player;
        EXPECT_FALSE(player.alive);
        EXPECT_FALSE(player.spawned);
        EXPECT_GT(player.death_time, 0.0);
        // The death is stored as a ready-made KillAction packet with its id in front, in which the
        // joiner is named as its own killer.
        ASSERT_TRUE(player.last_kill_action_data);
        const auto& bytes = *player.last_kill_action_data;
        ASSERT_EQ(bytes[0], packets::KillAction::id);
        packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
        packets::KillAction kill;
        kill.read(reader);
        EXPECT_EQ(kill.player_id, player.id);
        EXPECT_EQ(kill.killer_id, player.id);
        EXPECT_EQ(kill.respawn_time, c.sent) << c.seconds;
        const PlayerLifeToken life{player.roster_identity, player.replication_generation};
        // The joiner's own connection records this death under the life token. The watcher gets no
        // life record, yet the mode hook still runs once.
        EXPECT_EQ(connection->join_death_token, life);
        EXPECT_EQ(connection->known_player_deaths.at(player.id), life);
        EXPECT_FALSE(watcher->known_player_lives.contains(player.id));
        EXPECT_EQ(mode.joins, 1);
    }
}

TEST_F(AdmissionTest, DeadJoinUsesTheConfiguredRespawnTimeWithoutAModeTime) {
    ServerConfig config;
    config.respawn_time = 7.5;
    make_server(config);
    install_mode().respawn_allowed = false;
    auto connection = add_connection();
    admit(*connection);
    ASSERT_TRUE(connection->player && connection->player->last_kill_action_data);
    // The packet is read by position here: index 4 counts the id byte and lands on the respawn
    // time, where 7.5 has been cut to 7.
    EXPECT_EQ((*connection->player->last_kill_action_data)[4], 7);
}

TEST_F(AdmissionTest, SpectatorJoinerIsSeatedWithoutALifeOrModeHook) {
    ServerConfig config;
    config.game_rules.apply({{"RULE_ENABLE_SPECTATORS", true}});
    make_server(config);
    JoinTestMode& mode = install_mode();
    auto connection = add_connection();
    admit(*connection, 0);
    ASSERT_TRUE(connection->player);
    EXPECT_EQ(connection->player->team, retail::TEAM_SPECTATOR);
    EXPECT_FALSE(connection->player->alive);
    // A spectator is not alive but has not died either, so no death time is set, unlike for a
    // joiner who waits for a respawn.
    EXPECT_EQ(connection->player->death_time, 0.0);
    EXPECT_EQ(mode.joins, 0);
}

TEST_F(AdmissionTest, NamesAreMadeUniqueAndReservedNamesReplaced) {
    ServerConfig config;
    config.conduct.reserved_names = {"Overlord"};
    make_server(config);
    add_bot(retail::TEAM1, "Alice");
    auto second = add_connection();
    // Names are compared without regard to case but keep the spelling they came with: alice
    // becomes alice~2 beside Alice, and ALICE then gets the next free number, 3.
    admit(*second, 2, "alice");
    ASSERT_TRUE(second->player);
    EXPECT_EQ(second->player->name, "alice~2");
    auto third = add_connection();
    admit(*third, 2, "ALICE");
    ASSERT_TRUE(third->player);
    EXPECT_EQ(third->player->name, "ALICE~3");
    auto reserved = add_connection();
    // Starts with the digit zero. It still matches the reserved name, so look-alike characters are
    // folded before the comparison, and the whole name is replaced.
    admit(*reserved, 2, "0verlord");
    ASSERT_TRUE(reserved->player);
    EXPECT_EQ(reserved->player->name, "Player");
}

TEST_F(AdmissionTest, ReservedIdIsTakenAndTheReservationEnds) {
    make_server();
    auto connection = add_connection();
    // A reservation is kept in two places, on the connection and in the server's set. Admission
    // has to clear both, or the id would still count as reserved after the player has taken it.
    connection->reserved_player_id = 5;
    server->reserved_player_ids.insert(5);
    admit(*connection);
    ASSERT_TRUE(connection->player);
    EXPECT_EQ(connection->player->id, 5);
    EXPECT_FALSE(connection->reserved_player_id);
    EXPECT_FALSE(server->reserved_player_ids.contains(5));
}

TEST_F(AdmissionTest, SecondJoinerOfAFullServerIsRefused) {
    ServerConfig config;
    config.max_players = 1;
    make_server(config);
    auto first = add_connection();
    admit(*first);
    ASSERT_TRUE(first->player);
    auto second = add_connection();
    admit(*second, 2, "Bob");
    // The refusal shows as a missing player plus a disconnect reason; the roster must still hold
    // only the first joiner.
    EXPECT_FALSE(second->player);
    EXPECT_EQ(second->disconnect_reason,
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_FULL));
    EXPECT_EQ(server->players.size(), 1u);
}

TEST_F(AdmissionTest, IdentityRefusalsDisconnectWithTheirReasons) {
    make_server();
    auto coded = add_connection();
    // A tilde followed by 14 characters is taken as a join code and not as a name, and here it
    // ends in a disconnect.
    admit(*coded, 2, "~abcDEF012_-xyz");
    EXPECT_FALSE(coded->player);
    EXPECT_EQ(coded->disconnect_reason,
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_TIMEOUT));
    // One character short of a join code: an ordinary name.
    auto plain = add_connection();
    admit(*plain, 2, "~abcDEF012_-xy");
    EXPECT_TRUE(plain->player);

    ServerConfig config;
    // With identity required, a joiner who brings only a name is turned away with a reason of its
    // own.
    config.velmora.require_identity = true;
    make_server(config);
    auto legacy = add_connection();
    admit(*legacy);
    EXPECT_FALSE(legacy->player);
    EXPECT_EQ(legacy->disconnect_reason,
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_RANKED_SERVER));
}

TEST_F(AdmissionTest, CachedPreJoinSelectionDecidesTheClass) {
    make_server();
    const std::vector<int>& allowed = mode_data::get(server->config.default_mode).allowed_classes;
    ASSERT_GE(allowed.size(), 2u);
    auto connection = add_connection();
    packets::SetClassLoadout loadout;
    // The cached loadout picks the second allowed class and the join packet asks for the first, so
    // the resulting class shows which of them decided.
    loadout.class_id = allowed[1];
    cache_pre_join_loadout(*connection, loadout);
    ASSERT_TRUE(connection->pending_selection);
    EXPECT_EQ(connection->pending_class_id, allowed[1]);
    EXPECT_EQ(connection->pending_loadout, connection->pending_selection->loadout());
    admit(*connection, 2, "Alice", allowed[0]);
    ASSERT_TRUE(connection->player);
    EXPECT_EQ(connection->player->class_id, allowed[1]);
    // The selection is still on the connection after the join, so it can be compared with what the
    // player received.
    EXPECT_EQ(connection->player->loadout, connection->pending_selection->loadout());
}

TEST_F(AdmissionTest, DisabledJoinClassFallsBackToTheFirstSelectableClass) {
    // A default config used only to find the default mode's classes: the rule has to be switched
    // off in the real config before the server is built from it.
    ServerConfig probe;
    const std::vector<int>& allowed = mode_data::get(probe.default_mode).allowed_classes;
    ASSERT_GE(allowed.size(), 2u);
    const std::string key = class_rule_key(allowed[0]);
    ASSERT_FALSE(key.empty());
    ServerConfig config;
    config.game_rules.apply({{key, false}});
    make_server(config);

    EXPECT_FALSE(is_class_selectable(*server, allowed[0]));
    EXPECT_TRUE(is_class_selectable(*server, allowed[1]));
    EXPECT_EQ(fallback_class_id(*server), allowed[1]);
    const ClassSelection chosen = normalize_server_selection(server->config, allowed[0]);
    // For a playing team the disabled class is swapped for the first one still selectable. A
    // spectator keeps the selection unchanged.
    EXPECT_EQ(enforce_join_class(*server, chosen, retail::TEAM1).class_id(), allowed[1]);
    EXPECT_EQ(enforce_join_class(*server, chosen, retail::TEAM_SPECTATOR), chosen);

    auto connection = add_connection();
    admit(*connection, 2, "Alice", allowed[0]);
    ASSERT_TRUE(connection->player);
    EXPECT_EQ(connection->player->class_id, allowed[1]);
}

TEST_F(AdmissionTest, ClassOutsideTheModeListIsNotSelectableExceptOnTheMapCreator) {
    make_server();
    const std::vector<int>& allowed = mode_data::get(server->config.default_mode).allowed_classes;
    int outside = -1;
    // Looks for a class that the mode does not list but whose own rule is on, so that only the
    // mode's list can be the reason for refusing it.
    for (int id = 0; id < 18 && outside < 0; ++id) {
        if (std::find(allowed.begin(), allowed.end(), id) == allowed.end() &&
            server->config.game_rules.is_class_enabled(id)) {
            outside = id;
        }
    }
    ASSERT_GE(outside, 0);
    EXPECT_FALSE(is_class_selectable(*server, outside));
    ServerConfig config;
    // With this switch the mode's list no longer limits the choice, and the class refused above
    // becomes selectable.
    config.ugc_runtime = true;
    make_server(config);
    EXPECT_TRUE(is_class_selectable(*server, outside));
}

}  // namespace
}  // namespace kelvarn
