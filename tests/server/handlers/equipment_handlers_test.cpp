// The class and loadout handlers routed through the dispatcher, against a server object
// without a network.

#include "server/handlers/equipment_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/class_queries.h"
#include "server/session/connection.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh server, so rules, players and counters changed by one test do not reach
// the next. Packets run on `io` to the end of their handler before route returns, which lets a
// test check the result on the following line.
class EquipmentHandlers : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the handlers are registered a single time
    // for all the servers the tests create.
    static void SetUpTestSuite() {
        find_handler(0);
        register_equipment_handlers();
    }

    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        return c;
    }

    // A living soldier on `team` with a connection that sends nowhere.
    PlayerPtr add_player(int id, int team = retail::TEAM1, int class_id = retail::CLASS_SOLDIER) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        server.connections.add(connection);
        // The player gets a plain pointer to its connection while the connection shares ownership
        // of the player, so the two do not keep each other alive in a cycle.
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        server.players.add(player);
        if (Team* record = server.team(team)) record->add_player(player.get());
        // The selection is applied before the spawn, so the life starts with the class and loadout
        // that the tests compare against.
        player->apply_class_selection(normalize_server_selection(server.config, class_id));
        player->spawn(256.0, 256.0, 50.0);
        // Backdates the spawn by a minute, so that the life does not look freshly begun to code
        // that measures its age.
        player->spawned_at = monotonic_seconds() - 60.0;
        return player;
    }

    void route(const PlayerPtr& player, Bytes body) {
        test::run_awaitable(io, PacketHandler(server).handle(player, std::move(body)));
    }

    // An empty `tools` does not mean an empty backpack: the map creator test sends none and
    // expects the normalised loadout of the class.
    static Bytes loadout(int class_id, std::vector<int> tools = {}) {
        packets::SetClassLoadout packet;
        packet.class_id = class_id;
        packet.loadout = std::move(tools);
        return packet.generate();
    }

    static Bytes change_class(std::optional<int> class_id) {
        packets::ChangeClass packet;
        packet.class_id = class_id;
        return packet.generate();
    }

    // A kind that has not failed yet has no entry and reads as 0.
    std::uint64_t checks(const std::string& kind) {
        const auto& counts = server.metrics->client_check_failures;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    // Declared before `server`, whose initialiser takes the executor. Members are destroyed in
    // reverse order, so the server also goes before the context it runs on.
    asio::io_context io;
    KelvarnServer server{io.get_executor(), config()};
};

TEST_F(EquipmentHandlers, ALoadoutForAClassThatMayNotBeChosenChangesNothing) {
    struct Case {
        const char* name;
        int class_id;
        bool rule_off;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"switched off by the rules", retail::CLASS_MINER, true,
         "Ignoring disabled class/loadout from p1"},
        // The default mode offers no classic soldier.
        {"outside the mode's classes", retail::CLASS_CLASSIC_SOLDIER, false,
         "Ignoring disabled class/loadout from p1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rule_off) server.config.game_rules.apply({{"RULE_ENABLE_CLASS_MINER", false}});
        // Proves the setup: were the class selectable, the refusals below would be tested against
        // the wrong condition.
        ASSERT_FALSE(is_class_selectable(server, c.class_id));
        const auto player = add_player(1);
        // A new capture for each case keeps the expected counts at 1 instead of adding up over the
        // loop.
        test::LogCapture capture;
        route(player, loadout(c.class_id));
        route(player, change_class(c.class_id));
        EXPECT_TRUE(player->alive);
        EXPECT_FALSE(player->pending_selection.has_value());
        EXPECT_EQ(player->class_id, retail::CLASS_SOLDIER);
        EXPECT_EQ(capture.count(c.line), 1u);
        EXPECT_EQ(capture.count("Ignoring disabled class change from p1"), 1u);
    }
}

TEST_F(EquipmentHandlers, AnUnchangedSelectionKeepsWhatWasStaged) {
    const auto player = add_player(1);
    // Scout differs from the soldier of the current life, so a request that overwrote the staged
    // selection would show.
    const ClassSelection staged = normalize_server_selection(server.config, retail::CLASS_SCOUT);
    player->stage_class_selection(staged);
    test::LogCapture capture;
    // The current life exactly: class, loadout, prefabs and editor tools in order.
    route(player, loadout(retail::CLASS_SOLDIER, player->loadout));
    EXPECT_EQ(capture.count("Ignoring unchanged class/loadout from p1"), 1u);
    ASSERT_TRUE(player->pending_selection.has_value());
    EXPECT_EQ(*player->pending_selection, staged);
    EXPECT_TRUE(player->alive);
}

TEST_F(EquipmentHandlers, AChangeIsStagedAndEndsTheLifeOnceWithinTheCooldown) {
    const auto player = add_player(1);
    test::LogCapture capture;
    route(player, loadout(retail::CLASS_SCOUT));
    ASSERT_TRUE(player->pending_selection.has_value());
    EXPECT_EQ(player->pending_selection->class_id(), retail::CLASS_SCOUT);
    EXPECT_EQ(player->class_id, retail::CLASS_SOLDIER);  // the current life is never changed
    EXPECT_FALSE(player->alive);
    // Ending a life for a class change alone does not add to the player's deaths, unlike the
    // credited kill tested further down.
    EXPECT_EQ(player->deaths, 0);  // a transition death
    EXPECT_EQ(capture.count("LOADOUT p1 -> class=1 loadout=["), 1u);

    // Back within 3 s of that death, another change only waits for the next respawn.
    player->apply_pending_selection();
    player->spawn(256.0, 256.0, 50.0);
    route(player, change_class(retail::CLASS_ROCKETEER));
    EXPECT_TRUE(player->alive);
    EXPECT_EQ(player->pending_selection->class_id(), retail::CLASS_ROCKETEER);

    // Once the cooldown has passed, the next change ends the life again.
    *last_class_change_death_at(player) = monotonic_seconds() - 3.1;
    // Soldier counts as a change here, because the current life is the scout and the rocketeer was
    // only staged.
    route(player, change_class(retail::CLASS_SOLDIER));
    EXPECT_FALSE(player->alive);
    EXPECT_EQ(player->pending_selection->class_id(), retail::CLASS_SOLDIER);
}

TEST_F(EquipmentHandlers, AClassChangeToTheCurrentClassStagesAndKillsNobody) {
    const auto player = add_player(1);
    route(player, change_class(retail::CLASS_SOLDIER));
    EXPECT_TRUE(player->alive);
    // The request is staged even though it names the current class; what is left out is the death.
    ASSERT_TRUE(player->pending_selection.has_value());
    EXPECT_EQ(player->pending_selection->class_id(), retail::CLASS_SOLDIER);
    // Without a class byte the request names the current class.
    route(player, change_class(std::nullopt));
    EXPECT_TRUE(player->alive);
}

TEST_F(EquipmentHandlers, AClassChangeReusesTheStagedLoadoutOfThatClass) {
    const auto player = add_player(1);
    // Dead from the start, so the requests below only stage and there is no life for them to end.
    player->die();
    route(player, loadout(retail::CLASS_SCOUT));
    // A copy, because the next request may replace the pending selection it is compared with.
    const ClassSelection staged = *player->pending_selection;
    route(player, change_class(retail::CLASS_SCOUT));
    EXPECT_EQ(*player->pending_selection, staged);
    // The staged loadout belongs to the scout, so another class falls back to its own normalised
    // selection.
    route(player, change_class(retail::CLASS_ROCKETEER));
    EXPECT_EQ(*player->pending_selection,
              normalize_server_selection(server.config, retail::CLASS_ROCKETEER));
}

TEST_F(EquipmentHandlers, AnEnemyWhoHitThePlayerRecentlyGetsTheKillOfAClassChange) {
    const auto enemy = add_player(2, retail::TEAM2);
    const auto player = add_player(1);
    // Both fields are needed for the credit: a recent hit, here 2 s ago, and the enemy who dealt
    // it. The same class change then counts as a death and a kill, and the counter notes it.
    player->_last_combat_damage_at = monotonic_seconds() - 2.0;
    player->_last_damage_source_id = enemy->id;
    route(player, change_class(retail::CLASS_SCOUT));
    EXPECT_FALSE(player->alive);
    EXPECT_EQ(player->deaths, 1);
    EXPECT_EQ(enemy->kills, 1);
    EXPECT_EQ(checks("transition_death_credited"), 1u);
}

TEST_F(EquipmentHandlers, TheMapCreatorBuilderEditsItsBackpackLive) {
    // Set before add_player, which normalises the builder's selection against this configuration.
    server.config.ugc_runtime = true;
    const auto builder = add_player(1, retail::TEAM1, retail::CLASS_UGCBUILDER);
    // Staged so that the end of the test can show the live edit discarding it.
    builder->stage_class_selection(normalize_server_selection(server.config, retail::CLASS_SCOUT));
    // A backpack that differs from what the builder carries now.
    builder->loadout.clear();
    route(builder, loadout(retail::CLASS_UGCBUILDER));
    EXPECT_EQ(builder->loadout,
              normalize_server_selection(server.config, retail::CLASS_UGCBUILDER).loadout());
    // Guards the comparison above, which two empty loadouts would also satisfy.
    EXPECT_FALSE(builder->loadout.empty());
    EXPECT_TRUE(builder->alive);
    EXPECT_EQ(builder->class_id, retail::CLASS_UGCBUILDER);
    // Nothing may stay pending, neither the whole selection nor the separate class and loadout, as
    // the edit has already taken effect in this life.
    EXPECT_FALSE(builder->pending_selection.has_value());
    EXPECT_FALSE(builder->pending_class_id.has_value());
    EXPECT_FALSE(builder->pending_loadout.has_value());
}

}  // namespace
}  // namespace kelvarn
