/*
 * Drives the server's queue of pending world mutations tick by tick and checks which entries are
 * applied, held back or cancelled, and in what order. The fixture builds a server on an io_context
 * that is never run, adds one human and one bot, and queues mutations whose callbacks append to a
 * shared event list. An entry goes in through enqueue() and leaves through a commit pass or one of
 * the cancel calls, while the metrics count commits, expiries and refusals. A human's entry also
 * depends on last_applied_input_loop, which the tests set by hand.
 */
#include "server/world/world_mutations.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/base/metrics.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

// A real server without a network; the queue is the server's own. Every callback writes what
// happened into `events`, so order and the one-callback rule are visible.
class WorldMutationTest : public ::testing::Test {
  protected:
    WorldMutationTest() : server(io.get_executor(), ServerConfig{}) {
        // Tick numbers in the tests count from 100: an entry queued before the first tick() is one
        // tick old at 101 and, with the default timeout, is cancelled at 100 + 180 = 280.
        server.loop_count = 100;
        human = add(1, false);
        bot = add(2, true);
    }

    PlayerPtr add(int id, bool is_bot) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1,
                                               retail::RIFLE_TOOL, nullptr);
        player->is_bot = is_bot;
        server.players.add(player);
        return player;
    }

    // The label is what a human owner's last_applied_input_loop must reach, and cells is what the
    // entry takes from a pass's cell budget. The callbacks copy name because they run long after
    // this call has returned.
    PendingWorldMutation mutation(const std::string& name, int owner, std::int64_t label = 0,
                                  std::int64_t cells = 1) {
        PendingWorldMutation m;
        m.owner_id = owner;
        m.action_loop = label;
        m.enqueued_tick = server.loop_count;
        m.kind = "block_build";
        m.cell_count = cells;
        m.apply = [this, name] { events.push_back("apply " + name); };
        m.cancel = [this, name] { events.push_back("cancel " + name); };
        return m;
    }

    bool enqueue(const std::string& name, int owner, std::int64_t label = 0,
                 std::int64_t cells = 1) {
        return queue().enqueue(mutation(name, owner, label, cells));
    }

    // One tick: the counter advances, then the commit pass runs.
    std::size_t tick() {
        // The order matters: an entry queued at tick 100 is first visited at 101, so it is already
        // one tick old. Tests that need age zero call commit_ready() directly.
        ++server.loop_count;
        return queue().commit_ready();
    }

    WorldMutationService& queue() { return *server.world_mutations; }
    RuntimeMetrics& metrics() { return *server.metrics; }

    // Members are initialised in declaration order, so io has to come before server, whose
    // constructor takes its executor.
    asio::io_context io;
    KelvarnServer server;
    PlayerPtr human, bot;
    std::vector<std::string> events;
};

TEST_F(WorldMutationTest, HumanBuildWaitsUntilItsLabelIsSimulated) {
    human->last_applied_input_loop.reset();
    enqueue("build", human->id, 0);
    EXPECT_EQ(tick(), 0u) << "no frame simulated yet, not even label 0";

    // Label 0 is covered by loop 4 and commits, while label 5 is still one loop ahead and stays
    // queued.
    human->last_applied_input_loop = 4;
    queue().enqueue(mutation("later", human->id, 5));
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"apply build"}));
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(queue().pending_count(), 1u);

    // Reaching the label is enough; the owner need not have passed it.
    human->last_applied_input_loop = 5;
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(events.back(), "apply later");
    EXPECT_EQ(queue().pending_count(), 0u);
    EXPECT_EQ(metrics().committed_world_mutations, 2u);
}

TEST_F(WorldMutationTest, BotBuildCommitsInTheFirstPass) {
    bot->last_applied_input_loop.reset();
    // A bot has no simulated input loop here and its label is far ahead, so the commit shows that
    // neither is consulted for bots.
    enqueue("bot", bot->id, 1'000'000);
    EXPECT_EQ(queue().commit_ready(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"apply bot"}));
}

TEST_F(WorldMutationTest, MutationBudgetSplitsAPassAndKeepsOrder) {
    // With the default limit of 256 entries a pass, 300 entries split into 256 and 44.
    for (int i = 0; i < 300; ++i) enqueue(std::to_string(i), bot->id);
    EXPECT_EQ(tick(), 256u);
    ASSERT_EQ(events.size(), 256u);
    EXPECT_EQ(events.front(), "apply 0");
    EXPECT_EQ(events.back(), "apply 255");
    EXPECT_EQ(tick(), 44u);
    ASSERT_EQ(events.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(events[i], "apply " + std::to_string(i));
}

TEST_F(WorldMutationTest, CellBudgetHoldsALargeMutationButLetsSmallerOnesPass) {
    server.config.world_mutation_cell_budget = 100;
    enqueue("a60", bot->id, 0, 60);
    enqueue("b50", bot->id, 0, 50);  // 110 > 100: held back
    enqueue("c40", bot->id, 0, 40);  // 100 fits
    enqueue("huge", bot->id, 0, 101);
    // The pass takes a60 (60 used), skips b50 without charging it, then takes c40 (exactly 100
    // used). An entry that does not fit therefore does not block those behind it.
    EXPECT_EQ(tick(), 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"apply a60", "apply c40"}));
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(events.back(), "apply b50");

    // More than the whole budget: never committed, cancelled once it times out.
    for (int i = 0; i < 200 && queue().pending_count() > 0; ++i) tick();
    // The 200 round cap ends the loop above even if the entry never expires, so a broken timeout
    // shows as a failure and not as a hang.
    EXPECT_EQ(events.back(), "cancel huge");
    EXPECT_EQ(metrics().expired_world_mutations, 1u);
    EXPECT_EQ(server.loop_count, 100 + 180);
}

TEST_F(WorldMutationTest, TimeoutIsTestedBeforeReadiness) {
    human->last_applied_input_loop = 0;
    enqueue("far", human->id, 50);  // queued at tick 100
    while (server.loop_count < 279) EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(queue().pending_count(), 1u) << "still waiting at T + 179";
    human->last_applied_input_loop = 50;  // ready in the same tick it times out
    // This tick is 280, so the entry is 180 ticks old and expires although its label has just been
    // reached.
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(events, (std::vector<std::string>{"cancel far"}));
    EXPECT_EQ(metrics().expired_world_mutations, 1u);
    EXPECT_EQ(metrics().committed_world_mutations, 0u);
}

TEST_F(WorldMutationTest, DepartedOwnerIsCancelledAsExpired) {
    // No player with id 7 was added, so the pass finds no owner and cancels the entry at once,
    // without waiting for the timeout.
    enqueue("orphan", 7);
    enqueue("kept", bot->id);
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"cancel orphan", "apply kept"}));
    EXPECT_EQ(metrics().expired_world_mutations, 1u);
}

TEST_F(WorldMutationTest, FullQueueRefusesTheNewestAndCancelsIt) {
    human->last_applied_input_loop.reset();
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(enqueue(std::to_string(i), human->id));
    EXPECT_TRUE(events.empty());
    // At the limit of 2048 the new entry is cancelled inside enqueue() itself, so the caller gets
    // false after the cancel callback has already run. Older entries are untouched.
    EXPECT_FALSE(enqueue("overflow", human->id));
    EXPECT_EQ(events, (std::vector<std::string>{"cancel overflow"}));
    EXPECT_EQ(queue().pending_count(), 2048u);
    EXPECT_EQ(metrics().rejected_world_mutations, 1u);
    EXPECT_EQ(metrics().world_mutation_queue_peak, 2048u);
}

TEST_F(WorldMutationTest, SettingsBelowOneActAsOne) {
    // The limits change after the server is built, so they must be read when used. Clamped to one,
    // they hold one queued entry, one commit per pass, one cell (the default size here) and a
    // timeout of one tick.
    server.config.world_mutation_queue_limit = 0;
    server.config.world_mutation_batch_limit = 0;
    server.config.world_mutation_cell_budget = 0;
    server.config.world_mutation_timeout_ticks = 0;
    EXPECT_TRUE(enqueue("first", bot->id));
    EXPECT_FALSE(enqueue("second", bot->id));
    EXPECT_EQ(queue().commit_ready(), 1u) << "in the tick it was queued it has not timed out";
    EXPECT_EQ(events, (std::vector<std::string>{"cancel second", "apply first"}));
}

TEST_F(WorldMutationTest, CancelOwnerCancelsInQueueOrderAndKeepsTheRest) {
    human->last_applied_input_loop.reset();
    enqueue("h1", human->id);
    enqueue("b1", bot->id);
    enqueue("h2", human->id);
    enqueue("b2", bot->id);
    enqueue("h3", human->id);
    EXPECT_EQ(queue().cancel_owner(human->id), 3u);
    EXPECT_EQ(events, (std::vector<std::string>{"cancel h1", "cancel h2", "cancel h3"}));
    // A second call finds nothing left and returns 0, so repeating it does no harm.
    EXPECT_EQ(queue().cancel_owner(human->id), 0u);
    EXPECT_EQ(tick(), 2u);
    EXPECT_EQ(events.back(), "apply b2");
    EXPECT_EQ(events[events.size() - 2], "apply b1");
    EXPECT_EQ(metrics().expired_world_mutations, 0u);
}

TEST_F(WorldMutationTest, CancelAllEmptiesTheQueueInOrderWithoutCounting) {
    enqueue("a", bot->id);
    enqueue("b", human->id);
    queue().cancel_all();
    EXPECT_EQ(events, (std::vector<std::string>{"cancel a", "cancel b"}));
    EXPECT_EQ(queue().pending_count(), 0u);
    // These counters cover timeouts, missing owners and refusals; clearing the queue changes
    // neither.
    EXPECT_EQ(metrics().expired_world_mutations, 0u);
    EXPECT_EQ(metrics().rejected_world_mutations, 0u);
}

TEST_F(WorldMutationTest, ThrowingApplyIsCancelledAndEndsThePass) {
    test::LogCapture logs;
    human->last_applied_input_loop.reset();
    enqueue("ready", bot->id);
    enqueue("waiting", human->id);  // held back before the failure
    PendingWorldMutation failing = mutation("failing", bot->id);
    failing.kind = "block_line";
    // Only apply is replaced. The recording cancel stays, so a failed apply shows up as exactly
    // one event, the cancel.
    failing.apply = [] { throw std::runtime_error("map write failed"); };
    queue().enqueue(std::move(failing));
    enqueue("unvisited", bot->id);

    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"apply ready", "cancel failing"}));
    // The failing entry is gone for good, while the one held back and the one never reached both
    // remain.
    EXPECT_EQ(queue().pending_count(), 2u);
    EXPECT_EQ(metrics().committed_world_mutations, 1u);
    EXPECT_TRUE(logs.contains("kind=block_line owner=2"));
    EXPECT_TRUE(logs.contains("map write failed"));

    // Those not yet visited come before those held back.
    human->last_applied_input_loop = 0;
    EXPECT_EQ(tick(), 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"apply ready", "cancel failing", "apply unvisited",
                                                "apply waiting"}));
}

TEST_F(WorldMutationTest, MutationQueuedDuringAPassWaitsForTheNext) {
    PendingWorldMutation chain = mutation("first", bot->id);
    chain.apply = [this] {
        events.push_back("apply first");
        // Queues from inside a running pass, so the queue has to accept new entries while it is
        // being worked through. If the pass picked them up at once, a mutation that requeues
        // itself could keep it from ending.
        enqueue("second", bot->id);
    };
    queue().enqueue(std::move(chain));
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(queue().pending_count(), 1u);
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"apply first", "apply second"}));
}

}  // namespace
}  // namespace kelvarn
