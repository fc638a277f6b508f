/*
 * Loads real modules into the manager, sends events through it and reads from the log which hooks
 * ran and with what arguments. Plugins are called in load order, which follows the file names, so
 * the prefixes a_, b_ and c_ put a failing or slow plugin ahead of those it could affect. Skipped
 * callbacks are read from the server's metrics, which keep adding up through a test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/plugins/plugin_loader.h"
#include "shared/retail_enums.h"

namespace kelvarn::test {
namespace {

// Adds the builders the delivery tests share. Each event carries only the field its hook needs;
// the others keep their defaults.
class PluginDelivery : public PluginFolderTest {
  protected:
    // Loads the folder as installed; the number loaded.
    int load() { return plugins::load_external_plugins(manager(), folder.path(), {}, {}); }

    // Players join the roster here because delivery checks an event's player against it.
    PlayerPtr add_player(int id, const std::string& name, int team = retail::TEAM1) {
        auto player = std::make_shared<Player>(id, name, team, retail::RIFLE_TOOL, nullptr);
        server.players.add(player);
        return player;
    }

    plugins::PluginEvent about(PlayerPtr player) {
        plugins::PluginEvent event;
        event.player = std::move(player);
        return event;
    }

    plugins::PluginEvent tick(std::int64_t n) {
        plugins::PluginEvent event;
        event.tick = n;
        return event;
    }
};

TEST_F(PluginDelivery, AFailingHookIsLoggedAndTheNextPluginStillRuns) {
    install("plugin_failing", "a_failing.so");
    install("plugin_throwing", "b_throwing.so");
    install("plugin_alpha", "c_alpha.so");
    // Stops the test if a module is missing, since the log checks below would then fail for the
    // wrong reason.
    ASSERT_EQ(load(), 3);
    const PlayerPtr p = add_player(1, "Ann");

    manager().call_event("on_player_spawn", about(p));
    // A second event shows that a failure in one hook does not keep the same plugin from being
    // called for the next.
    manager().call_event("on_tick", tick(7));

    EXPECT_TRUE(log.contains("Plugin Failing error in on_player_spawn: spawn went wrong"));
    EXPECT_TRUE(log.contains("Plugin Thrower error in on_player_spawn: spawn threw"));
    EXPECT_TRUE(log.contains("Alpha on_player_spawn Ann"));
    EXPECT_TRUE(log.contains("Plugin Failing error in on_tick: tick went wrong"));
    EXPECT_TRUE(log.contains("Plugin Thrower error in on_tick: unknown error"));
    EXPECT_TRUE(log.contains("Alpha on_tick 7"));
    // Failing hooks do not cost a plugin its place: all three are still loaded.
    EXPECT_EQ(manager().get_all_plugins().size(), 3u);
}

TEST_F(PluginDelivery, ASlowTickSkipsTheRestAndWarnsAtMostOnceASecond) {
    install("plugin_slow", "a_slow.so");
    install("plugin_alpha", "b_alpha.so");
    install("plugin_beta", "c_beta.so");
    ASSERT_EQ(load(), 3);
    double now = 100.0;
    // This clock stands still while an event is delivered, yet the overruns are still noticed. It
    // therefore governs only the gap between warnings, not the measuring of the budget.
    manager().monotonic_clock = [&] { return now; };

    manager().call_event("on_tick", tick(1), 2.0);
    // Slow runs first and uses up the 2 ms, so Alpha and Beta are skipped: two for this tick.
    EXPECT_EQ(server.metrics->skipped_plugin_callbacks, 2u);
    manager().call_event("on_tick", tick(2), 2.0);
    now = 100.99;
    manager().call_event("on_tick", tick(3), 2.0);
    // Three ticks with two skips each make 6. Skips are counted on every tick, including those
    // that give no warning.
    EXPECT_EQ(server.metrics->skipped_plugin_callbacks, 6u);
    now = 101.0;  // a second after the first warning: the second one
    manager().call_event("on_tick", tick(4), 2.0);
    EXPECT_EQ(server.metrics->skipped_plugin_callbacks, 8u);

    // Four ticks ran over budget but only two warn: the one at 100.0 and the one at 101.0. The
    // tick at 100.99 is still inside the first second.
    EXPECT_EQ(
        log.count("Plugin event on_tick exceeded 2.00ms budget; skipping remaining callbacks"), 2u);
    // The budget holds back the plugins that come after; the slow one itself is called on every
    // tick.
    EXPECT_TRUE(log.contains("Slow on_tick 4"));
    EXPECT_FALSE(log.contains("Alpha on_tick"));
    EXPECT_FALSE(log.contains("Beta on_tick"));
}

TEST_F(PluginDelivery, WithoutABudgetEveryPluginRuns) {
    install("plugin_slow", "a_slow.so");
    install("plugin_alpha", "b_alpha.so");
    ASSERT_EQ(load(), 2);
    // No third argument means no time limit, so Alpha runs however long Slow took before it.
    manager().call_event("on_tick", tick(9));
    EXPECT_EQ(server.metrics->skipped_plugin_callbacks, 0u);
    EXPECT_TRUE(log.contains("Alpha on_tick 9"));
}

TEST_F(PluginDelivery, ADisabledPluginGetsNothingAndIsNotCountedAsSkipped) {
    install("plugin_alpha", "a_alpha.so");
    install("plugin_beta", "b_beta.so");
    install("plugin_gamma", "c_gamma.so");
    ASSERT_EQ(load(), 3);
    EXPECT_TRUE(manager().disable_plugin("Beta"));
    // Disabling only clears the flag. The plugin stays loaded and can still be found by name.
    EXPECT_FALSE(manager().get_plugin("Beta")->enabled);

    manager().call_event("on_tick", tick(5));
    // A budget of 0 skips every enabled plugin, and only those are counted.
    manager().call_event("on_tick", tick(6), 0.0);
    // Alpha and Gamma make the two; Beta was disabled and is left out. The tick before had no
    // budget and added nothing.
    EXPECT_EQ(server.metrics->skipped_plugin_callbacks, 2u);
    EXPECT_TRUE(manager().enable_plugin("Beta"));
    manager().call_event("on_tick", tick(8));

    EXPECT_TRUE(log.contains("Alpha on_tick 5"));
    EXPECT_FALSE(log.contains("Beta on_tick 5"));
    EXPECT_TRUE(log.contains("Gamma on_tick 5"));
    // Searching without a plugin name covers all three at once.
    EXPECT_FALSE(log.contains("on_tick 6"));
    EXPECT_TRUE(log.contains("Beta on_tick 8"));
}

TEST_F(PluginDelivery, ManagerOperationsOnNamesThatAreNotLoaded) {
    install("plugin_alpha", "a_alpha.so");
    ASSERT_EQ(load(), 1);
    EXPECT_FALSE(manager().enable_plugin("Nobody"));
    EXPECT_FALSE(manager().disable_plugin("Nobody"));
    EXPECT_FALSE(manager().unload_plugin("Nobody"));
    EXPECT_EQ(manager().get_plugin("alpha"), nullptr);  // names are exact

    EXPECT_TRUE(manager().unload_plugin("Alpha"));
    EXPECT_EQ(manager().get_plugin("Alpha"), nullptr);
    // Sent between unloading and loading again, so a hook still attached to the old instance would
    // show up in the log.
    manager().call_event("on_tick", tick(3));
    // Its module stays mapped, so loading the class again works.
    const auto classes = plugins::discover_plugin_classes(folder.path());
    ASSERT_EQ(classes.size(), 1u);
    // A discovered class can be handed straight to the manager, without going through the folder
    // loader.
    EXPECT_TRUE(manager().load_plugin(classes[0]));

    EXPECT_TRUE(log.contains("Unloaded plugin: Alpha"));
    EXPECT_FALSE(log.contains("Alpha on_tick 3"));
    // One line from the first load and one from loading the class again.
    EXPECT_EQ(log.count("Loaded plugin: Alpha v0.1.0"), 2u);
}

TEST_F(PluginDelivery, ModeEventsReachHooksWithTheirArguments) {
    install("plugin_alpha", "a_alpha.so");
    ASSERT_EQ(load(), 1);
    const PlayerPtr ann = add_player(1, "Ann");
    const PlayerPtr bob = add_player(2, "Bob", retail::TEAM2);

    // A death without a killer is allowed; the hook prints the null as "none".
    manager().call_event(ModeEvent::player_death(ann, nullptr, 3));
    manager().call_event(ModeEvent::player_kill(bob, ann, 1));
    // The old team comes first and the new one second, printed as 2->1.
    manager().call_event(ModeEvent::player_team_change(bob, 2, 1));
    manager().call_event(ModeEvent::blocks_built(ann, {{10, 20, 30}}));
    // The final flag arrives as mined=1, and both blocks keep their order.
    manager().call_event(ModeEvent::blocks_destroyed(bob, {{1, 2, 3}, {4, 5, 6}}, true));

    EXPECT_TRUE(log.contains("Alpha on_player_death Ann by none type 3"));
    EXPECT_TRUE(log.contains("Alpha on_player_kill Bob killed Ann type 1"));
    EXPECT_TRUE(log.contains("Alpha on_player_team_change Bob 2->1"));
    EXPECT_TRUE(log.contains("Alpha on_blocks_built Ann (10,20,30)"));
    EXPECT_TRUE(log.contains("Alpha on_blocks_destroyed Bob (1,2,3) (4,5,6) mined=1"));
}

// The test still holds Ann's object, so the event carries a valid pointer to someone who has left.
// The hook runs all the same, but with no player, and it is not given Cat, who now has id 4.
TEST_F(PluginDelivery, APlayerWhoLeftTheRosterIsNoPlayer) {
    install("plugin_alpha", "a_alpha.so");
    ASSERT_EQ(load(), 1);
    const PlayerPtr ann = add_player(4, "Ann");
    server.players.remove(4);
    // A new player under the same id is another player object.
    add_player(4, "Cat");

    manager().call_event("on_player_spawn", about(ann));

    EXPECT_TRUE(log.contains("Alpha on_player_spawn no player"));
    EXPECT_FALSE(log.contains("Alpha on_player_spawn Cat"));
}

}  // namespace
}  // namespace kelvarn::test
