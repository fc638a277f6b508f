// The corpse lifecycle's state: which death makes which body, the jetpack flight, stale lives,
// and the once-per-life catch-up ledger. The packets themselves are watched by real clients in
// the integration tests.

#include "server/entities/corpse_lifecycle.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_world.h"

namespace kelvarn {
namespace {

using test::EYE_Z;

// No test runs the io_context, so a flight moves on only when a test calls tick itself. That makes
// the number of ticks and their lengths exact.
class CorpseTest : public ::testing::Test {
  protected:
    // The victim gets id 0 and the enemy id 1, so they spawn one cell apart, at x 100.5 and 101.5.
    // Both share the fixture's one connection, so a test that needs separate catch-up ledgers
    // builds its own connections.
    CorpseTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        test::borrow_flat_world(server);
        victim = add(0, retail::TEAM1);
        enemy = add(1, retail::TEAM2);
        for (const PlayerPtr& p : {victim, enemy}) p->spawn(100.5 + p->id, 100.5, EYE_Z);
    }
    // The destructor body runs before the members are destroyed, so the server is still whole when
    // the borrowed world goes back.
    ~CorpseTest() override { test::return_flat_world(server); }

    // Registers the player under its id but leaves it unspawned. Adding a player under an id used
    // before makes lookups by that id find the new object.
    PlayerPtr add(int id, int team) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(player);
        return player;
    }

    // Replaces the whole mode object, so it has to come before the death it should affect. Tests
    // that want both kinds of body write death_representation on this same mode later.
    void classic_mode() {
        server.mode = std::make_unique<BaseMode>(server);
        server.mode->death_representation = CLASSIC_CORPSE_REPRESENTATION;
    }

    void rule(const char* key, bool on) { server.config.game_rules.apply({{key, on}}); }

    // Entities that are still registered but no longer alive are left out, so the count means
    // standing graves and not graves ever made.
    std::size_t graves() const {
        std::size_t count = 0;
        for (const auto& entity : server.entity_registry.all())
            if (entity->type == retail::GRAVE_ENTITY && entity->alive) ++count;
        return count;
    }

    CorpseLifecycle& corpses() { return *server.corpse_lifecycle; }

    // The order of these members matters: the server takes its executor from io and the connection
    // takes the server, so each must be built after the one it uses. Destruction runs the other
    // way round.
    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    PlayerPtr victim, enemy;
};

// --- normal corpses ----------------------------------------------------------------------

TEST_F(CorpseTest, OnlyTheFlyingJetpacksDelayTheBurst) {
    struct Case {
        int jetpack;
        bool flies;
    };
    for (const Case c : std::vector<Case>{{0, false},
                                          {retail::NO_JETPACK, false},
                                          {retail::JETPACK_NORMAL, true},
                                          {retail::JETPACK2, false},
                                          {retail::JETPACK_ENGINEER, true},
                                          {retail::JETPACK_UGCBUILDER, true}}) {
        // Each case needs a new life, because the victim was left dead by the one before.
        victim->spawn(100.5, 100.5, EYE_Z);
        victim->jetpack_id = c.jetpack;
        victim->die(enemy.get(), retail::WEAPON_KILL);
        EXPECT_EQ(corpses().should_replicate_normal_corpse(victim->id), c.flies) << c.jetpack;
        // A normal corpse is not offered through get or active_for_join, even while it flies.
        // Those two answer for classic bodies, and should_replicate_normal_corpse answers for
        // flights.
        EXPECT_EQ(corpses().get(victim->id), nullptr);
        EXPECT_FALSE(corpses().active_for_join(*victim));
    }
}

TEST_F(CorpseTest, APlainDeathBurstsInsideTheDeathAndHandsOverToTheGrave) {
    victim->die(enemy.get(), retail::WEAPON_KILL);
    EXPECT_EQ(graves(), 1u);
    EXPECT_FALSE(corpses().should_replicate_normal_corpse(victim->id));

    // Scheduled again directly: nothing remains, so it completes before it is returned, and
    // the live grave is not doubled.
    const auto state = corpses().schedule_normal_death(*victim, true);
    // With no time remaining the returned state is already exploded, so a caller must not expect a
    // later tick to finish it. The generation ties the state to the life that ended.
    EXPECT_TRUE(state->exploded);
    EXPECT_EQ(state->remaining, 0.0);
    EXPECT_EQ(state->generation, victim->replication_generation);
    EXPECT_EQ(graves(), 1u);

    // The one grave still counted after this death is the victim's. With the rule off, the enemy's
    // body bursts without adding a second.
    rule("RULE_ENABLE_GRAVESTONES", false);
    enemy->die(victim.get(), retail::WEAPON_KILL);
    EXPECT_EQ(graves(), 1u);
}

TEST_F(CorpseTest, AJetpackCorpseFliesForOneSecondThenBursts) {
    // Subtracting from z raises the body, which leaves it room to fall during the flight.
    victim->set_position(100.5, 100.5, EYE_Z - 20.0);  // high in the air
    victim->jetpack_id = retail::JETPACK_NORMAL;
    victim->die(enemy.get(), retail::WEAPON_KILL);
    const double start_z = victim->z;
    EXPECT_TRUE(corpses().should_replicate_normal_corpse(victim->id));
    EXPECT_EQ(graves(), 0u);

    // A zero or negative step must neither move the body nor change its time left. Otherwise the
    // tick count below would come out wrong.
    corpses().tick(0.0);
    corpses().tick(-1.0);
    EXPECT_EQ(victim->z, start_z);
    for (int step = 0; step < 30; ++step) corpses().tick(server.tick_interval);
    EXPECT_GT(victim->z, start_z);  // the body falls while it flies (z grows downward)
    EXPECT_TRUE(corpses().should_replicate_normal_corpse(victim->id));
    EXPECT_EQ(graves(), 0u);

    // The flight ends on tick 60 exactly: 30 ticks above, 29 here and one more below. Checking
    // after 59 and again after 60 pins the boundary from both sides.
    for (int step = 0; step < 29; ++step) corpses().tick(server.tick_interval);
    EXPECT_TRUE(corpses().should_replicate_normal_corpse(victim->id));
    corpses().tick(server.tick_interval);
    EXPECT_FALSE(corpses().should_replicate_normal_corpse(victim->id));
    EXPECT_EQ(graves(), 1u);
    // A finished flight must not burst again on later ticks, so the count stays at one.
    corpses().tick(1.0);
    EXPECT_EQ(graves(), 1u);
}

TEST_F(CorpseTest, ARespawnEndsAFlightInProgress) {
    victim->jetpack_id = retail::JETPACK_ENGINEER;
    victim->die(enemy.get(), retail::WEAPON_KILL);
    victim->spawn(100.5, 100.5, EYE_Z);
    EXPECT_FALSE(corpses().should_replicate_normal_corpse(victim->id));
    // Two seconds is longer than a whole flight, so a body left over from the old life would burst
    // here and leave a grave.
    corpses().tick(2.0);
    EXPECT_EQ(graves(), 0u);
}

// --- classic corpses ---------------------------------------------------------------------

TEST_F(CorpseTest, AClassicCorpseStandsWhereThePlayerDiedUntilShotOnce) {
    classic_mode();
    // Position and facing differ from the spawn values, and x differs from y, so a body recorded
    // from the wrong source or with swapped axes would show.
    victim->set_position(40.5, 41.5, EYE_Z);
    victim->set_orientation_vector(0.0, 1.0, 0.0);
    victim->die(enemy.get(), retail::WEAPON_KILL);
    EXPECT_EQ(graves(), 0u);
    EXPECT_FALSE(corpses().should_replicate_normal_corpse(victim->id));
    const auto state = corpses().get(victim->id);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->position, (std::array<double, 3>{40.5, 41.5, EYE_Z}));
    EXPECT_EQ(state->orientation, (std::array<double, 3>{0.0, 1.0, 0.0}));
    EXPECT_TRUE(corpses().active_for_join(*victim));
    EXPECT_EQ(corpses().iter_hittable(), std::vector{state});

    // The rule is consulted on each query and only hides the body from shots. The state itself
    // survives, which is why the explosion below still succeeds once the rule is back on.
    rule("RULE_ENABLE_CORPSE_EXPLOSION", false);
    EXPECT_TRUE(corpses().iter_hittable().empty());
    rule("RULE_ENABLE_CORPSE_EXPLOSION", true);

    // The result tells whether this call burst the body, so a repeated hit on the same state
    // reports false and a caller can act on the first one alone.
    EXPECT_TRUE(corpses().explode(state, enemy.get()));
    EXPECT_FALSE(corpses().explode(state, enemy.get()));
    EXPECT_FALSE(corpses().active_for_join(*victim));
    EXPECT_TRUE(corpses().iter_hittable().empty());
    EXPECT_EQ(corpses().get(victim->id), state);  // recorded until the next spawn
    EXPECT_FALSE(corpses().explode(nullptr, enemy.get()));
}

TEST_F(CorpseTest, EarlierLivesAndNewcomersUnderTheSameIdFindNothing) {
    classic_mode();
    victim->die(enemy.get(), retail::WEAPON_KILL);
    // Holding the pointer keeps the old state object in existence after the respawn, as a late hit
    // might. explode has to recognise that it belongs to an ended life.
    const auto first = corpses().get(victim->id);
    victim->spawn(100.5, 100.5, EYE_Z);
    EXPECT_EQ(corpses().get(victim->id), nullptr);
    EXPECT_FALSE(corpses().explode(first, enemy.get()));

    victim->die(enemy.get(), retail::WEAPON_KILL);
    ASSERT_NE(corpses().get(victim->id), nullptr);
    // The id passes to another player object without the departure being told.
    server.players.remove(victim->id);
    const PlayerPtr newcomer = add(victim->id, retail::TEAM1);
    // With the generation copied, id and generation both match the dead player. A check on those
    // two alone would hand the newcomer the victim's body.
    newcomer->replication_generation = victim->replication_generation;
    EXPECT_EQ(corpses().get(newcomer->id), nullptr);
    EXPECT_FALSE(corpses().active_for_join(*newcomer));
    EXPECT_FALSE(corpses().active_for_join(*victim));
}

TEST_F(CorpseTest, ForgettingAndClearingDropEveryBody) {
    classic_mode();
    victim->die(enemy.get(), retail::WEAPON_KILL);
    // The representation is settled at the moment of death. Changing it here leaves the victim's
    // classic body standing while the enemy gets a normal flying one, so both kinds exist at once.
    server.mode->death_representation = "grave";
    enemy->jetpack_id = retail::JETPACK_NORMAL;
    enemy->die(victim.get(), retail::WEAPON_KILL);
    ASSERT_TRUE(corpses().active_for_join(*victim));
    ASSERT_TRUE(corpses().should_replicate_normal_corpse(enemy->id));

    corpses().forget_player(victim->id);
    EXPECT_FALSE(corpses().active_for_join(*victim));
    EXPECT_TRUE(corpses().should_replicate_normal_corpse(enemy->id));
    corpses().clear();
    EXPECT_FALSE(corpses().should_replicate_normal_corpse(enemy->id));
    // A dropped flight is gone, not finished early: time running past its end leaves no grave.
    corpses().tick(2.0);
    EXPECT_EQ(graves(), 0u);
}

// --- the join catch-up ledger ------------------------------------------------------------

TEST_F(CorpseTest, ABurstBodyIsCleanedUpOncePerLifeOnEachConnection) {
    Connection first(server, nullptr), second(server, nullptr);
    classic_mode();
    victim->die(enemy.get(), retail::WEAPON_KILL);
    // A refusal must not be written to the ledger, or the cleanup would be held back once the body
    // really bursts.
    EXPECT_FALSE(corpses().send_catchup_state(first, *victim));  // still standing
    EXPECT_TRUE(first.known_corpse_cleanups.empty());

    corpses().explode(corpses().get(victim->id), enemy.get());
    EXPECT_TRUE(corpses().send_catchup_state(first, *victim));
    EXPECT_FALSE(corpses().send_catchup_state(first, *victim));
    EXPECT_TRUE(corpses().send_catchup_state(second, *victim));
    // The ledger keeps one token per player id. It joins roster identity and generation, so
    // neither a later life nor another player under the same id matches an old entry.
    const PlayerLifeToken token{victim->roster_identity, victim->replication_generation};
    EXPECT_EQ(first.known_corpse_cleanups.at(victim->id), token);

    // A new life's body needs its own cleanup; a normal corpse counts once burst.
    server.mode->death_representation = "grave";
    // The spawn moves the generation on, so the token stored for the first connection no longer
    // matches. The victim has no flying jetpack, so this body bursts within the death and counts
    // without a tick.
    victim->spawn(100.5, 100.5, EYE_Z);
    victim->die(enemy.get(), retail::WEAPON_KILL);
    EXPECT_TRUE(corpses().send_catchup_state(first, *victim));
    EXPECT_FALSE(corpses().send_catchup_state(first, *victim));
    // Nobody's body: a player without any death.
    EXPECT_FALSE(corpses().send_catchup_state(first, *enemy));
}

}  // namespace
}  // namespace kelvarn
