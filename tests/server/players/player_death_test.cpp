// The death path's hand-over to the grave and its kill feed bookkeeping, on a real server with
// the flat map.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/kill_feed.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_world.h"

namespace kelvarn {
namespace {

using test::EYE_Z;

// Two living opponents, a with id 0 and b with id 1 on opposing teams, on a real server whose
// single connection has no peer. Both players share that connection. The constructor borrows the
// flat world and the destructor gives it back, so the map belongs to the fixture only between
// those two points.
class PlayerDeathTest : public ::testing::Test {
  protected:
    PlayerDeathTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        test::borrow_flat_world(server);
        a = add(0, retail::TEAM1);
        b = add(1, retail::TEAM2);
        for (const PlayerPtr& p : {a, b}) p->spawn(100.5 + p->id, 100.5, EYE_Z);
    }
    ~PlayerDeathTest() override { test::return_flat_world(server); }

    // The new player is registered but not spawned. The constructor spawns a and b itself, and a
    // test that adds a third player has to spawn that one before using it.
    PlayerPtr add(int id, int team) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(player);
        return player;
    }

    // Changes the running server's rules, so a test calls it before the death whose outcome should
    // differ.
    void rule(const char* key, bool on) { server.config.game_rules.apply({{key, on}}); }

    // `killer` kills `victim`, who comes back at once.
    void kill(const PlayerPtr& killer, const PlayerPtr& victim,
              int kill_type = retail::WEAPON_KILL) {
        // A null killer means a death nobody caused. The spawn right after it brings the victim
        // back to life, which lets a loop of calls build a run of kills on the same player.
        victim->die(killer.get(), kill_type);
        victim->spawn(100.5 + victim->id, 100.5, EYE_Z);
    }

    // Null when the player has no registered grave and also when the entity carries another
    // behaviour, so callers assert on the result before reading it.
    std::shared_ptr<GraveBehavior> grave_of(const Player& player) {
        const MapEntityPtr grave = server.entity_registry.get(player._grave_entity_id);
        if (!grave) return nullptr;
        return std::dynamic_pointer_cast<GraveBehavior>(grave->behavior);
    }

    // The server is built on io's executor and the connection on the server. Members are destroyed
    // in reverse order, so this order keeps each one alive for as long as a later one may use it.
    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    PlayerPtr a, b;
};

// --- the grave ---------------------------------------------------------------------------

TEST_F(PlayerDeathTest, TheGraveBurstsOnTheSurfaceOfTheDeathColumn) {
    // z grows downward, so subtracting 30 lifts the body into the air.
    a->set_position(40.7, 50.2, EYE_Z - 30.0);  // died in the air
    a->die(b.get(), retail::WEAPON_KILL);
    const MapEntityPtr grave = server.entity_registry.get(a->_grave_entity_id);
    ASSERT_TRUE(grave);
    EXPECT_EQ(grave->kind, "grave");
    EXPECT_EQ(grave->z, a->z);  // placed where the body was
    const auto behaviour = grave_of(*a);
    ASSERT_TRUE(behaviour);
    EXPECT_EQ(behaviour->thrower_id, a->id);
    EXPECT_EQ(behaviour->fuse, 7.0);
    EXPECT_EQ(behaviour->kill_type, retail::GRAVE_KILL);
    EXPECT_EQ(behaviour->damage, 25.0);
    EXPECT_EQ(behaviour->block_damage, 3.0);
    EXPECT_EQ(behaviour->blast_radius, 3.0);
    // The entity stays at the height of the body, but the blast sits on the ground in the middle
    // of the block column: x 40.7 becomes 40.5 and y 50.2 becomes 50.5.
    EXPECT_EQ(behaviour->explosion_center,
              (EntityVec{40.5, 50.5, static_cast<double>(world::FLAT_MAP_GROUND_Z)}));
}

TEST_F(PlayerDeathTest, WithoutCorpseExplosionsTheGraveHarmsNobody) {
    // The rule zeroes the three harm values only. The grave itself still appears and keeps its
    // fuse of 7.0.
    rule("RULE_ENABLE_CORPSE_EXPLOSION", false);
    a->die(b.get(), retail::WEAPON_KILL);
    const auto behaviour = grave_of(*a);
    ASSERT_TRUE(behaviour);
    EXPECT_EQ(behaviour->damage, 0.0);
    EXPECT_EQ(behaviour->block_damage, 0.0);
    EXPECT_EQ(behaviour->blast_radius, 0.0);
    EXPECT_EQ(behaviour->fuse, 7.0);
}

TEST_F(PlayerDeathTest, WithoutGravestonesTheBodyLeavesNoGrave) {
    rule("RULE_ENABLE_GRAVESTONES", false);
    a->die(b.get(), retail::WEAPON_KILL);
    // Both sides are checked: the player holds no grave id, and the registry holds no entity left
    // without an owner.
    EXPECT_FALSE(a->_grave_entity_id.has_value());
    EXPECT_EQ(server.entity_registry.size(), 0u);
}

// --- the kill feed -----------------------------------------------------------------------

TEST_F(PlayerDeathTest, CreditedKillsBuildTheChainAndTheDomination) {
    // Three unanswered kills are one short of a domination; the fourth tips it.
    for (int i = 0; i < 3; ++i) kill(a, b);
    EXPECT_EQ(a->_multikill_count, 3);
    EXPECT_FALSE(kill_feed::is_dominating(*a, *b));
    kill(a, b);
    EXPECT_TRUE(kill_feed::is_dominating(*a, *b));
    EXPECT_FALSE(a->kill_bonuses.at(b->id).revenge);

    // The dominated player's answer is a revenge; the dominator's own death ends its chain.
    kill(b, a);
    // One kill by b clears two things on a: the running chain and the unanswered count against b
    // on which the domination rests.
    EXPECT_EQ(a->_multikill_count, 0);
    EXPECT_FALSE(kill_feed::is_dominating(*a, *b));
    EXPECT_TRUE(b->kill_bonuses.at(a->id).revenge);
    EXPECT_TRUE(b->kill_bonuses.at(a->id).payback);
}

TEST_F(PlayerDeathTest, UncreditedDeathsCountNothingIntoTheFeed) {
    const PlayerPtr ally = add(2, retail::TEAM1);
    ally->spawn(110.5, 100.5, EYE_Z);
    // A chain of two is planted by hand, so the zero checked later proves a reset and not a chain
    // that never began.
    a->_multikill_count = 2;
    a->_multikill_last_at = 1.0;
    kill(ally, a);                      // team kill
    kill(nullptr, b);                   // no killer
    kill(b, b, retail::FALL_KILL);      // suicide
    EXPECT_EQ(a->_multikill_count, 0);  // the victim's chain ended all the same
    EXPECT_EQ(ally->_multikill_count, 0);
    EXPECT_EQ(b->_multikill_count, 0);
    EXPECT_TRUE(ally->_unanswered_kills.empty());
    EXPECT_TRUE(b->_unanswered_kills.empty());
}

TEST_F(PlayerDeathTest, ATeamChangeDeathDropsTheRelationsAClassChangeKeepsThem) {
    for (int i = 0; i < 4; ++i) kill(a, b);
    ASSERT_TRUE(kill_feed::is_dominating(*a, *b));
    kill(a, b, retail::CLASS_CHANGE_KILL);
    EXPECT_TRUE(kill_feed::is_dominating(*a, *b));
    for (const int kill_type : {retail::TEAM_CHANGE_KILL, retail::FORCED_TEAM_CHANGE_KILL}) {
        // The second pass starts from nothing, because the team change before it wiped the count.
        // Four kills are therefore needed again before the domination can be asserted.
        for (int i = 0; i < 4; ++i) kill(a, b);
        ASSERT_TRUE(kill_feed::is_dominating(*a, *b));
        kill(a, b, kill_type);
        EXPECT_FALSE(kill_feed::is_dominating(*a, *b)) << kill_type;
        EXPECT_FALSE(a->_unanswered_kills.contains(b->id)) << kill_type;
    }
}

}  // namespace
}  // namespace kelvarn
