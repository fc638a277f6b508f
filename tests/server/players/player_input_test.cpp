/*
 * Drives a player's input path without a network. Frames enter through record_input_frame with a
 * label and an arrival tick, wait in input_history, and are consumed in label order by
 * simulate_tick; the tests then read counters, poses and label histories. The cursor
 * last_applied_input_loop links the two halves, since an arrival at or below it comes too late to
 * be buffered. Frames for a tick must be recorded before the server's loop count is raised and the
 * player stepped. The container tests run LabelHistory and LabelBuffer beside plain standard
 * containers under seeded random traffic, and the crowd test folds the state of twelve players
 * into one hash.
 */
#include "server/players/player_input.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

// z grows downward, so the standing eye is 2.25 above the ground at a smaller z, and a falling
// body shows a growing z.
constexpr double STANDING_EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;
const Vec3 FORWARD{1.0, 0.0, 0.0};

// Starts from the idle flags and not from all false, so an empty list gives the same frame that
// arrive sends by default.
MovementFlags keys(std::initializer_list<std::size_t> held) {
    MovementFlags flags = IDLE_INPUT_FLAGS;
    for (std::size_t index : held) flags[index] = true;
    return flags;
}

// An empty list gives a present but blank set of actions, which is not the same input as the
// nullopt that record_input_frame also accepts.
ActionFlags actions(std::initializer_list<std::size_t> held) {
    ActionFlags flags{};
    for (std::size_t index : held) flags[index] = true;
    return flags;
}

// A human on the flat map of a real server, reached through a peerless connection.
class PlayerInputTest : public ::testing::Test {
  protected:
    PlayerInputTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        // The tests rely on this name ending in the flat map, because STANDING_EYE_Z is computed
        // from that map's ground level.
        server.world_manager->load_map("missing");
        player = std::make_shared<Player>(1, "alice", retail::TEAM1, 6, &connection);
        server.players.add(player);
        player->spawn(256.5, 256.5, STANDING_EYE_Z);
    }

    // One ClientData arriving in the packet drain of the current tick.
    void arrive(std::int64_t label, const MovementFlags& flags = IDLE_INPUT_FLAGS,
                const Vec3& facing = FORWARD, std::optional<ActionFlags> action = ActionFlags{}) {
        // The frame is stamped with the count before the next tick raises it, so a frame consumed
        // by the very next tick has waited one tick.
        player->record_input_frame(label, flags, facing, action, server.loop_count);
    }
    // The step of the next tick, after its packet drain.
    void tick() {
        // The count has to rise before the step. Queue delays and starvation are measured in these
        // ticks, and frames recorded earlier carry the old count.
        ++server.loop_count;
        player->simulate_tick(server.tick_interval);
    }
    // Ticks until the body rests on the ground, feeding one idle frame per tick.
    void settle(std::int64_t& label) {
        // The label is passed by reference and left at the last one sent, so the caller goes on
        // numbering without a gap. One frame goes in and one comes out per tick, which leaves
        // nothing waiting at the end.
        for (int i = 0; i < 30; ++i) {
            arrive(++label);
            tick();
        }
        ASSERT_TRUE(player->grounded);
        ASSERT_EQ(player->velocity(), (Vec3{0.0, 0.0, 0.0}));
    }

    // The connection refers to the server and the player is given a pointer to the connection, so
    // the player has to be declared last and go first.
    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    PlayerPtr player;
};

// --- arrival -----------------------------------------------------------------------------------

TEST_F(PlayerInputTest, ReorderedArrivalIsBufferedButNotFresh) {
    arrive(100);
    EXPECT_TRUE(player->last_input_arrival_fresh);
    arrive(102);
    EXPECT_TRUE(player->last_input_arrival_fresh);
    // 101 was not held yet, so it is buffered, but it lies below the newest label 102 and does not
    // count as fresh. The reorder spread is the distance between them, 102 - 101 = 1.
    arrive(101);
    EXPECT_FALSE(player->last_input_arrival_fresh);
    EXPECT_EQ(player->input_frames_reordered, 1);
    EXPECT_EQ(player->input_reorder_spread_frames(server.loop_count), 1);
    EXPECT_EQ(player->input_history.size(), 3u);
    // The bucket ages out of the 1200-tick window.
    EXPECT_EQ(player->input_reorder_spread_frames(server.loop_count + 1201), 0);
}

TEST_F(PlayerInputTest, LateAndDuplicateFramesAreCountedStale) {
    arrive(100, keys({MOVE_UP}));
    // The repeat carries other keys and another facing, so the checks below can tell which of the
    // two copies was kept.
    arrive(100, keys({MOVE_DOWN}), {0.0, 1.0, 0.0});
    EXPECT_FALSE(player->last_input_arrival_fresh);
    EXPECT_EQ(player->input_frames_stale, 1);
    EXPECT_EQ(player->input_frames_dropped, 1);
    ASSERT_EQ(player->input_history.size(), 1u);
    // The first copy wins.
    EXPECT_EQ(player->input_history.at(100).movement_flags, keys({MOVE_UP}));
    EXPECT_EQ(player->input_history.at(100).orientation, FORWARD);

    tick();
    ASSERT_EQ(player->last_applied_input_loop, 100);
    // The cursor stands at 100, so both the repeat and 99 are stale, taking the count from 1 to 3.
    // Neither label was filled in by the server, so there is nothing to salvage.
    arrive(100);  // again, after it was simulated
    arrive(99);   // late, never refilled
    EXPECT_EQ(player->input_frames_stale, 3);
    EXPECT_EQ(player->input_frames_dropped, 3);
    EXPECT_EQ(player->input_frames_salvaged, 0);
    EXPECT_TRUE(player->input_history.empty());
}

TEST_F(PlayerInputTest, ClockJumpBackCountsAsFreshAndIsBufferedOnlyAboveTheCursor) {
    arrive(500);
    tick();
    // A drop of 20 labels is read as a client clock that went back, not as reordering: the newest
    // label follows it down to 480. The frame still lies below the cursor at 500, so it is counted
    // stale and not buffered.
    arrive(480);
    EXPECT_TRUE(player->last_input_arrival_fresh);
    EXPECT_EQ(player->_input_newest_label, 480);
    EXPECT_TRUE(player->input_history.empty());
    EXPECT_EQ(player->input_frames_stale, 1);
    EXPECT_EQ(player->input_frames_reordered, 0);
}

TEST_F(PlayerInputTest, DeadPlayersFramesOnlyMarkTheNewestLabel) {
    // A dead player's frame is never simulated, yet its label, arrival time, arrival tick and zoom
    // are still noted. Only the buffer and the owner timeline stay untouched.
    player->alive = player->spawned = false;
    arrive(7, IDLE_INPUT_FLAGS, FORWARD, actions({ACTION_ZOOM}));
    EXPECT_TRUE(player->input_history.empty());
    EXPECT_EQ(player->_input_newest_label, 7);
    EXPECT_TRUE(player->_last_client_data_at.has_value());
    EXPECT_EQ(player->label_arrival_tick(7), server.loop_count);
    EXPECT_TRUE(player->zoom_for_action(7));
    EXPECT_EQ(player->_owner_timeline_sequence, 0);
}

TEST_F(PlayerInputTest, OverflowDropsTheLowestLabels) {
    // No tick runs in between, so all 130 frames compete for 128 places. Labels 1 and 2 are pushed
    // out and 3 becomes the lowest.
    for (std::int64_t label = 1; label <= 130; ++label) arrive(label);
    EXPECT_EQ(player->input_history.size(), INPUT_HISTORY_LIMIT);
    EXPECT_EQ(player->input_history.begin()->first, 3);
    EXPECT_EQ(player->input_frames_overflow, 2);
    EXPECT_EQ(player->input_frames_dropped, 2);
    // The sequence counts arrivals, not held frames, so the two evicted frames keep the numbers
    // they used.
    EXPECT_EQ(player->input_history.rbegin()->second.received_input_sequence, 130);
}

TEST_F(PlayerInputTest, FarAheadLabelIsDroppedOnlyWhenEnforced) {
    // The arrival tick is given as 0, which puts label 300 far ahead of the server's clock.
    // Without enforcement it is buffered all the same.
    player->record_input_frame(300, IDLE_INPUT_FLAGS, FORWARD, ActionFlags{}, 0);
    EXPECT_TRUE(player->input_history.contains(300));
    EXPECT_EQ(player->input_frames_rejected_ahead, 0);

    server.config.anticheat.enforce_input_starvation = true;
    player->record_input_frame(301, IDLE_INPUT_FLAGS, FORWARD, ActionFlags{}, 0);
    EXPECT_FALSE(player->input_history.contains(301));
    EXPECT_EQ(player->input_frames_rejected_ahead, 1);
    // Within 64 of the last simulated label is never far ahead.
    tick();
    ASSERT_EQ(player->last_applied_input_loop, 300);
    // 350 is even further from tick 0 than the rejected 301, but only 50 above the cursor at 300,
    // and that is enough to let it in.
    player->record_input_frame(350, IDLE_INPUT_FLAGS, FORWARD, ActionFlags{}, 0);
    EXPECT_TRUE(player->input_history.contains(350));
}

TEST_F(PlayerInputTest, NonFiniteFacingIsReplacedByTheLastRealFacing) {
    arrive(1, IDLE_INPUT_FLAGS, {0.0, 1.0, 0.0});
    tick();
    arrive(2, IDLE_INPUT_FLAGS, {NAN, 0.0, 0.0});
    ASSERT_TRUE(player->input_history.contains(2));
    // The whole vector is replaced, not just the component that is not a number, and the frame
    // keeps its place in the buffer. The incident is still counted in the anticheat summary.
    EXPECT_EQ(player->input_history.at(2).orientation, (Vec3{0.0, 1.0, 0.0}));
    EXPECT_EQ(anticheat::summary(*player).at("orientation_nonfinite"), 1);
}

// --- consumption -------------------------------------------------------------------------------

TEST_F(PlayerInputTest, MissingLabelIsRefilledAndFramesRunInLabelOrder) {
    // The frames arrive in the wrong order with 11 missing. The first tick takes the lowest label,
    // 10; the second finds 12 waiting beyond a hole and makes up 11; the third applies the real
    // 12.
    arrive(12);
    arrive(10);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, 10);
    EXPECT_FALSE(player->last_applied_input_synthesized);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, 11);
    EXPECT_TRUE(player->last_applied_input_synthesized);
    EXPECT_TRUE(player->input_history.contains(12));
    tick();
    EXPECT_EQ(player->last_applied_input_loop, 12);
    EXPECT_FALSE(player->last_applied_input_synthesized);
    // Only the real frames 10 and 12 count as applied. The made-up 11 has its own counter, but its
    // eye position is recorded like the others.
    EXPECT_EQ(player->input_frames_applied, 2);
    EXPECT_EQ(player->input_frames_synthesized, 1);
    for (std::int64_t label : {10, 11, 12}) EXPECT_TRUE(player->eye_at_loop(label)) << label;
}

TEST_F(PlayerInputTest, GapRefillStopsAtTheLimit) {
    struct Case {
        std::int64_t next;
        std::int64_t gap_limit;
        int refills;
    };
    // From 10 to 19 eight labels are missing, 11 to 18, which is exactly the limit, so all are
    // refilled. From 10 to 20 nine are missing, so none is and the next tick jumps straight to 20.
    // A limit of 0 skips even a single hole.
    for (const Case& c : {Case{19, 8, 8}, Case{20, 8, 0}, Case{12, 0, 0}}) {
        // The respawn drops the cursor. Without that, label 10 would be stale in the second and
        // third case.
        player->spawn(256.5, 256.5, STANDING_EYE_Z);
        player->input_frames_synthesized = 0;
        server.config.input_gap_fill_limit = c.gap_limit;
        arrive(10);
        tick();
        arrive(c.next);
        for (int i = 0; i < c.refills; ++i) tick();
        EXPECT_EQ(player->input_frames_synthesized, c.refills) << c.next;
        tick();
        EXPECT_EQ(player->last_applied_input_loop, c.next) << c.next;
        EXPECT_FALSE(player->last_applied_input_synthesized) << c.next;
    }
}

TEST_F(PlayerInputTest, StepMovesWithThePreviousFramesKeysButItsOwnCrouch) {
    arrive(10, keys({MOVE_UP}));
    arrive(11, keys({MOVE_CROUCH}));
    arrive(12);
    tick();
    // The first frame of a life steps with idle keys and its own facing.
    EXPECT_FALSE(player->input.up);
    tick();
    // The second step applies label 11 but moves with the keys of label 10, while the crouch comes
    // from 11 itself. Hence both up and crouch are set, and the source label reads 10.
    EXPECT_TRUE(player->input.up);
    EXPECT_TRUE(player->input.crouch);
    EXPECT_EQ(player->_applied_input_source_loop, 10);
    tick();
    EXPECT_FALSE(player->input.up);
    EXPECT_FALSE(player->input.crouch);

    // With no latch a frame moves with its own keys, so applied label and source label are the
    // same 13.
    server.config.movement_input_latch_frames = 0;
    arrive(13, keys({MOVE_UP}));
    tick();
    EXPECT_TRUE(player->input.up);
    EXPECT_EQ(player->_applied_input_source_loop, 13);
}

TEST_F(PlayerInputTest, LateRealPacketOfARefilledLabelDrivesTheNextStep) {
    arrive(56);
    tick();
    // 58 waits beyond a hole, so the coming tick makes up 57 and moves the cursor there before the
    // real 57 arrives.
    arrive(58);
    tick();
    ASSERT_EQ(player->last_applied_input_loop, 57);
    ASSERT_TRUE(player->last_applied_input_synthesized);
    arrive(57, keys({MOVE_UP}), {0.0, 1.0, 0.0});
    // The real 57 raises both counters: it is stale because the cursor has reached it, and
    // salvaged because its keys can still be used. The step of 58 moves with the keys of the frame
    // before it, which are now the real ones.
    EXPECT_EQ(player->input_frames_salvaged, 1);
    EXPECT_EQ(player->input_frames_stale, 1);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, 58);
    EXPECT_TRUE(player->input.up);
    // Salvaged at most once.
    arrive(57, keys({MOVE_UP}));
    EXPECT_EQ(player->input_frames_salvaged, 1);
}

TEST_F(PlayerInputTest, JumpCarriedOnlyByALateRefilledPacketIsLatchedOnce) {
    arrive(56);
    tick();
    arrive(59);
    tick();  // refills 57
    tick();  // refills 58
    ASSERT_EQ(player->last_applied_input_loop, 58);
    // 57 is two labels behind the next step, 59, so its movement keys can no longer serve as the
    // previous frame. Its jump and hover are carried over as presses instead, one each, which
    // makes 2.
    arrive(57, keys({MOVE_JUMP}), FORWARD, actions({ACTION_HOVER}));
    EXPECT_EQ(player->input_presses_latched, 2);
    // Gives the second tick below a real frame, so that it shows the latched presses gone after a
    // single step.
    arrive(60);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, 59);
    EXPECT_TRUE(player->input.jump);
    EXPECT_TRUE(player->input.hover);
    tick();
    EXPECT_FALSE(player->input.jump);
    EXPECT_FALSE(player->input.hover);
}

TEST_F(PlayerInputTest, EmptyBufferFreezesTheBodyAndTheAcknowledgedLabel) {
    player->set_position(256.5, 256.5, 20.0);  // high above the ground: falling
    arrive(1);
    tick();
    arrive(2);
    tick();
    ASSERT_TRUE(player->airborne);
    const Vec3 position = player->position();
    const Vec3 velocity = player->velocity();
    // With no frame waiting there is no step at all, so even gravity stops. Position and velocity
    // are compared for equality, not closeness.
    for (int i = 0; i < 100; ++i) tick();
    EXPECT_EQ(player->position(), position);
    EXPECT_EQ(player->velocity(), velocity);
    EXPECT_EQ(player->last_applied_input_loop, 2);
    EXPECT_EQ(player->input_starved_ticks, 100);
    EXPECT_EQ(player->_starved_streak, 100);
    // The server does not make up a label here: refilling needs a later frame waiting beyond the
    // hole.
    EXPECT_FALSE(player->eye_at_loop(3));
    // Reported once, on the 24th empty tick, not once a tick after it.
    EXPECT_EQ(anticheat::summary(*player).at("input_starvation_airborne:observed"), 1);

    // The next frame ends the starved stretch and the body moves again.
    arrive(3);
    tick();
    EXPECT_EQ(player->_starved_streak, 0);
    EXPECT_EQ(player->last_applied_input_loop, 3);
    EXPECT_GT(player->z, position[2]);
}

TEST_F(PlayerInputTest, EnforcedStarvationLetsAnAirborneBodyFallAfterTheLimit) {
    server.config.anticheat.enforce_input_starvation = true;
    player->set_position(256.5, 256.5, 20.0);
    arrive(1, keys({MOVE_UP}));
    tick();
    const double z = player->z;
    // Runs 23 empty ticks, from 1 to 23, one short of the limit. The body still hangs; the 24th,
    // ticked separately below, is the first to move it.
    for (int i = 1; i < 24; ++i) tick();
    EXPECT_EQ(player->z, z);
    EXPECT_EQ(player->input_frames_starvation_steps, 0);
    tick();
    EXPECT_EQ(player->input_frames_starvation_steps, 1);
    EXPECT_GT(player->z, z);
    // The forced step runs with the keys released although frame 1 held one, and it does not
    // advance the cursor, so the client's next label is still accepted.
    EXPECT_FALSE(player->input.up);
    EXPECT_EQ(player->last_applied_input_loop, 1);
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(player->input_frames_starvation_steps, 11);
    EXPECT_EQ(anticheat::summary(*player).at("input_starvation_airborne"), 1);
}

TEST_F(PlayerInputTest, IdleStockClientDrainsTwoFramesPerTick) {
    std::int64_t label = 0;
    settle(label);
    // Five frames wait and nothing else arrives. The ticks take two, two and one, so the cursor
    // goes to +2, +4 and +5, and the counter holds the two extra frames.
    for (int i = 0; i < 5; ++i) arrive(++label);
    const std::int64_t before = *player->last_applied_input_loop;
    tick();
    EXPECT_EQ(player->last_applied_input_loop, before + 2);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, before + 4);
    tick();  // one left: no second frame
    EXPECT_EQ(player->last_applied_input_loop, before + 5);
    EXPECT_EQ(player->input_frames_catchup, 2);

    // A client that negotiated the flight capability is no stock client: one frame a tick.
    connection.flight_profile_capable = true;
    for (int i = 0; i < 5; ++i) arrive(++label);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, before + 6);
    EXPECT_EQ(player->input_frames_catchup, 2);
}

TEST_F(PlayerInputTest, IdleDrainNeedsAnIdleClientWithNobodyNear) {
    std::int64_t label = 0;
    settle(label);
    auto neighbour = std::make_shared<Player>(2, "bob", retail::TEAM2, 6, &connection);
    server.players.add(neighbour);
    // A neighbour two blocks away is near enough to switch the double drain off. Once it is
    // removed, the same waiting frames go out two at a time: +1, then +3.
    neighbour->spawn(258.5, 256.5, STANDING_EYE_Z);
    for (int i = 0; i < 5; ++i) arrive(++label);
    std::int64_t before = *player->last_applied_input_loop;
    tick();
    EXPECT_EQ(player->last_applied_input_loop, before + 1);
    server.players.remove(2);
    tick();
    EXPECT_EQ(player->last_applied_input_loop, before + 3);

    // Frames with a key held are never drained two at a time.
    player->spawn(256.5, 256.5, STANDING_EYE_Z);
    settle(label);
    for (int i = 0; i < 5; ++i) arrive(++label, keys({MOVE_SNEAK}));
    before = *player->last_applied_input_loop;
    tick();
    EXPECT_EQ(player->last_applied_input_loop, before + 1);
    // Still the one extra frame from the first half. The respawn did not clear the counter, and
    // the held key added nothing to it.
    EXPECT_EQ(player->input_frames_catchup, 1);
}

TEST_F(PlayerInputTest, EnforcedBacklogCatchesUpTwoFramesPerTick) {
    for (bool enforce : {false, true}) {
        player->spawn(256.5, 256.5, STANDING_EYE_Z);
        player->input_frames_catchup = 0;
        server.config.anticheat.enforce_input_backlog = enforce;
        // A lagging client: every frame waits 20 ticks, keys held so the idle drain stays out.
        std::int64_t label = 0;
        const std::int64_t lag = 20;
        // Ten frames are waiting before the first tick, each stamped 20 ticks in the past, so they
        // count as a long queue from the start.
        for (int i = 0; i < 10; ++i) {
            player->record_input_frame(++label, keys({MOVE_SNEAK}), FORWARD, ActionFlags{},
                                       server.loop_count - lag);
        }
        int doubled_ticks = 0;
        for (int i = 0; i < 80; ++i) {
            // One frame arrives per tick, so a tick that takes one frame keeps the queue at its
            // length and only doubled ticks shorten it.
            player->record_input_frame(++label, keys({MOVE_SNEAK}), FORWARD, ActionFlags{},
                                       server.loop_count - lag);
            // The cursor is empty after the respawn. Zero stands in for it because the first label
            // of the run is 1.
            const std::int64_t before = player->last_applied_input_loop.value_or(0);
            tick();
            if (*player->last_applied_input_loop == before + 2) ++doubled_ticks;
        }
        EXPECT_EQ(player->input_frames_catchup > 0, enforce);
        // Each doubled tick takes exactly one extra frame, so both counts must agree, and both are
        // zero without enforcement.
        EXPECT_EQ(doubled_ticks, player->input_frames_catchup);
        EXPECT_EQ(player->_backlog_catchup, enforce);
    }
}

TEST_F(PlayerInputTest, QueueDelayStatsTakeTheUpperMiddle) {
    EXPECT_EQ(player->input_queue_delay_stats().samples, 0u);
    EXPECT_FALSE(player->input_queue_delay_stats().p50);
    for (int delay : {4, 1, 3, 2}) {
        // The stamp allows for the tick's own increment: with delay 4 the frame is stamped count -
        // 3, the tick raises the count by 1, and the wait comes out as 4.
        player->record_input_frame(player->last_applied_input_loop.value_or(0) + 1,
                                   IDLE_INPUT_FLAGS, FORWARD, ActionFlags{},
                                   server.loop_count + 1 - delay);
        tick();
    }
    const InputQueueDelayStats stats = player->input_queue_delay_stats();
    EXPECT_EQ(stats.samples, 4u);
    // Sorted, the delays are 1, 2, 3, 4. With an even number of samples the higher of the two
    // middle ones, 3, is reported.
    EXPECT_EQ(stats.p50, 3);
    EXPECT_EQ(stats.max, 4);
}

TEST_F(PlayerInputTest, BotStepsWithItsHeldInputWithoutABuffer) {
    player->is_bot = true;
    player->set_position(256.5, 256.5, 20.0);
    const double z = player->z;
    tick();
    EXPECT_GT(player->z, z);
    // A bot has no client labels, so it gets no cursor, and an empty buffer does not count as
    // starvation for it.
    EXPECT_FALSE(player->last_applied_input_loop);
    EXPECT_EQ(player->input_starved_ticks, 0);
}

// --- label histories, owner anchors and the WorldUpdate row -----------------------------------

TEST_F(PlayerInputTest, EyeHistoryKeepsTheLast128Labels) {
    // One label more than the history holds, so label 1 is evicted and 2 is the oldest left.
    for (std::int64_t label = 1; label <= 129; ++label) {
        arrive(label);
        tick();
    }
    EXPECT_FALSE(player->eye_at_loop(1));
    EXPECT_TRUE(player->eye_at_loop(2));
    // The eye is recorded after the step, which is why the newest entry equals the current
    // position. A respawn empties the history.
    EXPECT_EQ(player->eye_at_loop(129), player->position());
    EXPECT_EQ(player->orientation_at_loop(129), FORWARD);
    player->spawn(256.5, 256.5, STANDING_EYE_Z);
    EXPECT_FALSE(player->eye_at_loop(129));
    EXPECT_FALSE(player->applied_loop());
}

// The map and insertion queue the ring replaced: the reference for what a history holds.
template <typename V, std::size_t Limit>
struct ReferenceHistory {
    std::map<std::int64_t, V> values;
    std::deque<std::int64_t> order;
    void put(std::int64_t label, V value) {
        // Rewriting a held label replaces its value and returns early. Queuing it again would give
        // one label two places, and the eviction below would then run on an order that no longer
        // matches the map.
        if (!values.insert_or_assign(label, value).second) return;
        order.push_back(label);
        while (order.size() > Limit) {
            values.erase(order.front());
            order.pop_front();
        }
    }
};

// Eviction follows the order in which labels were first put, not their size. In the row that puts
// 1, 2, 3, 4, 1, 5 the second 1 changes only the value, so 1 is still the oldest and leaves when 5
// comes in.
TEST(LabelHistoryTest, EvictsTheOldestInsertionAndKeepsARewrittenLabelsPlace) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> puts;  // each label stores its own put index
        std::vector<std::int64_t> held;
        std::vector<std::int64_t> gone;
    };
    const std::vector<Case> cases{
        {"under the limit", {5, 6, 7}, {5, 6, 7}, {4, 8}},
        {"oldest goes first", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}, {1, 2}},
        {"insertion order, not label order", {9, 3, 7, 1, 2}, {3, 7, 1, 2}, {9}},
        {"a rewrite keeps its place", {1, 2, 3, 4, 1, 5}, {2, 3, 4, 5}, {1}},
        {"labels jump back", {100, 101, 102, 103, 10, 11}, {102, 103, 10, 11}, {100, 101}},
        {"extreme labels",
         {std::numeric_limits<std::int64_t>::min(), -1, 0,
          std::numeric_limits<std::int64_t>::max()},
         {std::numeric_limits<std::int64_t>::min(), -1, 0,
          std::numeric_limits<std::int64_t>::max()},
         {1, -2}},
    };
    for (const Case& c : cases) {
        LabelHistory<std::int64_t, 4> history;
        for (std::size_t i = 0; i < c.puts.size(); ++i)
            history.put(c.puts[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(history.size(), c.held.size()) << c.name;
        for (const std::int64_t label : c.held) {
            ASSERT_TRUE(history.contains(label)) << c.name << " " << label;
            // The value of the last put of the label.
            const auto last = std::find(c.puts.rbegin(), c.puts.rend(), label);
            // Turns the reverse position of the last put into its index. For 5 in 1, 2, 3, 4, 1, 5
            // the distance to the reverse end is 6, and 6 - 1 = 5 is the index stored with it.
            EXPECT_EQ(*history.find(label), std::distance(last, c.puts.rend()) - 1)
                << c.name << " " << label;
        }
        for (const std::int64_t label : c.gone) {
            EXPECT_FALSE(history.contains(label)) << c.name << " " << label;
            EXPECT_EQ(history.find(label), nullptr) << c.name << " " << label;
        }
    }
}

TEST(LabelHistoryTest, MatchesTheReferenceOverLongMixedRuns) {
    // Rising runs with repeats, reordered and lost labels, clock jumps back, labels that
    // collide in the index and runs through the largest label; every lookup near and far from
    // the live window agrees. The calm streams rise for long stretches, some skipping labels as
    // a slow client does, so the history goes in and out of its indexed form many times.
    struct Stream {
        const char* name;
        unsigned disturbed_per_mille;
        unsigned skipping_per_mille;
    };
    for (const Stream stream :
         {Stream{"rough", 300, 0}, Stream{"calm", 6, 0}, Stream{"still", 1, 0},
          Stream{"skipping", 3, 300}, Stream{"sparse", 1, 900}}) {
        SCOPED_TRACE(stream.name);
        // The seed is fixed and set afresh for each stream, so a failing step number can be
        // reproduced.
        std::mt19937_64 random(7);
        LabelHistory<std::int64_t, 128> history;
        ReferenceHistory<std::int64_t, 128> reference;
        std::uint64_t label = 1000;  // unsigned: runs may wrap through the largest label
        for (int step = 0; step < 60000; ++step) {
            const auto roll = random() % 1000;
            // The same roll decides whether the run is disturbed and how. At 300 per mille its
            // last two digits reach each branch below; at 6 per mille or less only rolls 0 to 5
            // get through, which always means a late or repeated frame.
            if (roll >= stream.disturbed_per_mille) {
                // The usual step is 1. A skipping stream at times adds another 1 to 3, so the
                // label rises by 2 to 4.
                label += 1 + (random() % 1000 < stream.skipping_per_mille ? 1 + random() % 3 : 0);
            } else if (roll % 100 < 35) {
                label -= random() % 8;  // a late or repeated frame
            } else if (roll % 100 < 55) {
                label += random() % 20;  // lost frames
            } else if (roll % 100 < 65) {
                label = random() % 5000 - 2500;  // the clock jumped
            } else if (roll % 100 < 75) {
                label = std::numeric_limits<std::int64_t>::max() - random() % 200;
            } else {
                label += 256 * (random() % 4);  // same low bits
            }
            const auto at = static_cast<std::int64_t>(label);
            const auto value = static_cast<std::int64_t>(random());
            history.put(at, value);
            reference.put(at, value);
            ASSERT_EQ(history.size(), reference.values.size()) << step;
            // Probes every third label from 141 below to 3 above, hitting the label itself on the
            // way. The test is != because the range may wrap, so the span of 147 must stay a
            // multiple of 3 or the loop would step over its end.
            for (std::uint64_t probe = label - 141; probe != label + 6; probe += 3) {
                const auto key = static_cast<std::int64_t>(probe);
                const auto it = reference.values.find(key);
                const std::int64_t* found = history.find(key);
                ASSERT_EQ(found != nullptr, it != reference.values.end()) << step << " " << key;
                if (found != nullptr) ASSERT_EQ(*found, it->second) << step << " " << key;
            }
            // Both sides are emptied together every 7000 steps, so the later comparisons also
            // cover a history that fills up again after clear.
            if (step % 7000 == 6999) {
                history.clear();
                reference = {};
                ASSERT_TRUE(history.empty());
                ASSERT_FALSE(history.contains(at));
            }
        }
        for (const auto& [held, value] : reference.values) ASSERT_EQ(*history.find(held), value);
    }
}

TEST(LabelBufferTest, MatchesAnOrderedMapOverLongMixedRuns) {
    // The frame buffer's own traffic: arrivals mostly above the highest held, some late or
    // repeated, a few far below; frames leave from the lowest, a stale prefix at once, or one
    // by one past a bound. Order, lookups and bounds agree with std::map at every step.
    std::mt19937_64 random(11);
    LabelBuffer<BufferedInputFrame> buffer;
    std::map<std::int64_t, BufferedInputFrame> reference;
    std::int64_t label = 0;
    // Random contents let a lookup that returns the wrong frame show up as a wrong value, not only
    // a wrong label.
    const auto frame = [&random] {
        BufferedInputFrame f;
        f.received_input_sequence = static_cast<std::int64_t>(random() % 1000000);
        f.orientation = {static_cast<double>(random() % 7), 0.0, 1.0};
        return f;
    };
    for (int step = 0; step < 60000; ++step) {
        // 60 in 100 rolls raise the label by 1 or 2, 15 lower it by 0 to 5 and 2 throw it back by
        // 100 to 399. The other 23 leave it alone, so the same label is offered again.
        const auto roll = random() % 100;
        if (roll < 60) {
            label += 1 + static_cast<std::int64_t>(random() % 2);
        } else if (roll < 75) {
            label -= static_cast<std::int64_t>(random() % 6);
        } else if (roll < 77) {
            label -= 100 + static_cast<std::int64_t>(random() % 300);
        }
        const BufferedInputFrame f = frame();
        // As with std::map, a label already held is not overwritten: emplace reports false and
        // returns the existing entry, so the first frame is kept.
        const auto [it, inserted] = buffer.emplace(label, f);
        const bool reference_inserted = reference.emplace(label, f).second;
        ASSERT_EQ(inserted, reference_inserted) << step;
        ASSERT_EQ(it->first, label);
        const auto take = random() % 100;
        if (take < 30 && !reference.empty()) {
            buffer.erase(buffer.begin());
            reference.erase(reference.begin());
        } else if (take < 33) {
            const std::int64_t cut = label - static_cast<std::int64_t>(random() % 10);
            // The bound lies just past the cut, so the cut label itself goes too. Both distances
            // are compared before the erase, while the iterators are still valid.
            const auto end = buffer.upper_bound(cut);
            const auto reference_end = reference.upper_bound(cut);
            ASSERT_EQ(std::distance(buffer.begin(), end),
                      std::distance(reference.begin(), reference_end));
            buffer.erase(buffer.begin(), end);
            reference.erase(reference.begin(), reference_end);
        } else if (take < 35 && !reference.empty()) {
            // An entry inside the buffer, as a test may remove one.
            const auto victim = reference.lower_bound(label - 3);
            if (victim != reference.end()) {
                buffer.erase(buffer.find(victim->first));
                reference.erase(victim);
            }
        }
        // Keeps the buffer at the limit the player uses by dropping from the lowest label, one at
        // a time.
        while (reference.size() > INPUT_HISTORY_LIMIT) {
            buffer.erase(buffer.begin());
            reference.erase(reference.begin());
        }
        ASSERT_EQ(buffer.size(), reference.size()) << step;
        ASSERT_EQ(buffer.empty(), reference.empty());
        if (!reference.empty()) {
            ASSERT_EQ(buffer.begin()->first, reference.begin()->first) << step;
            ASSERT_EQ(buffer.rbegin()->first, reference.rbegin()->first) << step;
        }
        // Probes eight labels below the current one to two above it, so both held labels and holes
        // are looked up.
        for (std::int64_t probe = label - 8; probe <= label + 2; ++probe) {
            ASSERT_EQ(buffer.contains(probe), reference.contains(probe)) << step << " " << probe;
            if (reference.contains(probe)) {
                ASSERT_EQ(buffer.at(probe).received_input_sequence,
                          reference.at(probe).received_input_sequence);
            }
        }
        // The full walk in order is the costly check, so it runs once in 1000 steps.
        if (step % 1000 == 0) {
            auto it = reference.begin();
            for (const auto& [held, value] : buffer) {
                ASSERT_EQ(held, it->first);
                ASSERT_EQ(value.orientation, it->second.orientation);
                ++it;
            }
        }
        if (step % 9000 == 8999) {
            buffer.clear();
            reference.clear();
        }
    }
    // 1000 above the highest held label is certainly absent. There at has to throw, while
    // operator[] inserts a blank frame that becomes the new highest.
    const std::int64_t above = (buffer.empty() ? label : buffer.rbegin()->first) + 1000;
    EXPECT_THROW(static_cast<void>(buffer.at(above)), std::out_of_range);
    buffer[above].received_input_sequence = 5;  // inserted as a new highest frame
    EXPECT_EQ(buffer.rbegin()->second.received_input_sequence, 5);
}

// A dozen clients in a crowd on broken ground, with lost, late, repeated and far-jumping
// frames, crouching, jumping and the odd respawn: every body's state after every tick and
// everything the label histories answer, hashed bit for bit. The hash is what the players stage
// produced before its buffers and body lists were reworked for speed, so a change of any
// result shows here.
TEST(PlayerCrowdTest, StepsAndRecordsExactlyAsBefore) {
    asio::io_context io;
    ServerConfig config;
    KelvarnServer server(io.get_executor(), config);
    server.world_manager->load_map("missing");
    const int ground = static_cast<int>(world::FLAT_MAP_GROUND_Z);
    // Every random choice in this test comes from this one generator, so adding, dropping or
    // reordering a single draw shifts all later ones and changes the final hash even if the player
    // code is untouched.
    std::mt19937 random(20261218u);
    // The output of std::mt19937 is fixed by the standard, while that of the standard
    // distributions is not. The plain remainder keeps the sequence the same across libraries.
    const auto roll = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    for (int i = 0; i < 60; ++i) {
        const int x = 250 + static_cast<int>(roll(14)), y = 250 + static_cast<int>(roll(12));
        if (roll(4) == 0) {
            // A quarter of the draws place a block that leaves three free blocks above the ground;
            // the others build a step one or two blocks high. Draws may hit the same column twice.
            server.world_manager->set_block(x, y, ground - 4, true, 0x808080u);  // a low ceiling
        } else {
            for (int z = ground - 1 - static_cast<int>(roll(2)); z < ground; ++z)
                server.world_manager->set_block(x, y, z, true, 0x808080u);
        }
    }
    constexpr int CLIENTS = 12;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<PlayerPtr> players;
    std::vector<std::int64_t> labels(CLIENTS, 100);
    const auto place = [&](Player& p, int i) {
        // Sets the twelve bodies in a grid of four by three, 0.9 apart, each 0.05 higher than the
        // one before. Body 5 stands at x 255.4 and y 255.4, raised by 0.25.
        p.spawn(254.5 + 0.9 * (i % 4), 254.5 + 0.9 * (i / 4), STANDING_EYE_Z - 0.05 * i);
    };
    for (int i = 0; i < CLIENTS; ++i) {
        connections.push_back(std::make_unique<Connection>(server, nullptr));
        auto p = std::make_shared<Player>(i + 1, "crowd" + std::to_string(i),
                                          i % 2 ? retail::TEAM2 : retail::TEAM1, 6,
                                          connections.back().get());
        server.players.add(p);
        place(*p, i);
        players.push_back(std::move(p));
    }
    std::uint64_t hash = 1469598103934665603ull;
    // Feeds the value in byte by byte from the lowest. Each byte is multiplied into all that came
    // before, so the order of the mix calls counts as much as the values.
    const auto mix = [&hash](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            hash ^= (v >> (8 * b)) & 0xFF;
            hash *= 1099511628211ull;
        }
    };
    // Hashes the bit pattern, so a difference in the last bit of a double, or a zero of the other
    // sign, changes the result.
    const auto mix_double = [&mix](double v) { mix(std::bit_cast<std::uint64_t>(v)); };
    const auto mix_vec = [&mix_double](const std::optional<Vec3>& v) {
        // An empty answer gets a marker value of its own, so a label dropped from the history does
        // not pass for one that is held.
        if (!v) return mix_double(-1e300);
        for (const double c : *v) mix_double(c);
    };
    std::int64_t synthesized = 0, crouched = 0;
    for (int t = 0; t < 2400; ++t) {
        for (int i = 0; i < CLIENTS; ++i) {
            Player& p = *players[static_cast<std::size_t>(i)];
            std::int64_t& label = labels[static_cast<std::size_t>(i)];
            const unsigned pattern = roll(100);
            // Of 100 rolls, 80 send one frame, 8 send two, 7 none and 5 three. The buffers thus
            // run both empty and long in the course of the run.
            int frames = pattern < 80 ? 1 : pattern < 88 ? 2 : pattern < 95 ? 0 : 3;
            if (roll(300) == 0) label -= 400 + roll(200);  // the client's clock jumped back
            for (int f = 0; f < frames; ++f) {
                const unsigned shape = roll(100);
                std::int64_t sent = ++label;
                if (shape < 6) sent = ++label;                             // one frame lost
                // Sends a label 1 to 4 below the newest without moving the newest, so the next
                // frame carries on from where the client was.
                if (shape >= 6 && shape < 10) sent = label - 1 - roll(4);  // late or repeated
                MovementFlags held = IDLE_INPUT_FLAGS;
                const unsigned k = roll(256);
                for (std::size_t b = 0; b < held.size(); ++b) held[b] = (k >> b) & 1u;
                // The roll is drawn only if the key's bit is set. Swapping the operands would draw
                // it every time and shift the random sequence. Backward is kept once in three
                // times, jump once in four.
                held[MOVE_DOWN] = held[MOVE_DOWN] && roll(3) == 0;
                held[MOVE_JUMP] = held[MOVE_JUMP] && roll(4) == 0;
                const double heading = 0.001 * roll(6284);
                const Vec3 facing{std::cos(heading), std::sin(heading), 0.1 * (roll(5) - 2.0)};
                std::optional<ActionFlags> acts;
                // One frame in ten comes without action flags at all, and the rolls for zoom and
                // the primary action are then skipped as well.
                if (roll(10) != 0) acts = actions({});
                if (acts && roll(3) == 0) (*acts)[ACTION_ZOOM] = true;
                if (acts && roll(20) == 0) (*acts)[ACTION_PRIMARY] = true;
                p.record_input_frame(sent, held, facing, acts, server.loop_count);
            }
        }
        // All arrivals of the tick are in before the count rises, and the count rises before the
        // first step, as in the fixture above. The bodies then step in index order, so later ones
        // meet earlier ones where they have already moved.
        ++server.loop_count;
        for (int i = 0; i < CLIENTS; ++i) {
            Player& p = *players[static_cast<std::size_t>(i)];
            p.simulate_tick(server.tick_interval);
            if (roll(700) == 0) place(p, i);  // a respawn starts every history afresh
            for (const double v : {p.x, p.y, p.z, p.vx, p.vy, p.vz, p.o_x, p.o_y, p.o_z})
                mix_double(v);
            // Packs four states into one value, a bit each: grounded in bit 3, wading in bit 2,
            // crouched in bit 1 and jump in bit 0.
            mix(static_cast<std::uint64_t>(p.grounded) << 3 | p.wade << 2 |
                p.hitbox_crouched() << 1 | p.input.jump);
            mix(static_cast<std::uint64_t>(p.applied_loop().value_or(-1)));
            mix(p.input_history.size());
            for (const std::int64_t c :
                 {p.input_frames_applied, p.input_frames_dropped, p.input_frames_stale,
                  p.input_frames_synthesized, p.input_frames_salvaged, p.input_starved_ticks,
                  p.input_presses_latched, p.input_frames_catchup})
                mix(static_cast<std::uint64_t>(c));
            const std::int64_t newest = labels[static_cast<std::size_t>(i)];
            // Reaches from 300 labels back to 2 ahead, past what the histories hold, so empty
            // answers are hashed too. Every 50th tick asks for all 303 labels; the others ask for
            // every 37th to save time.
            for (std::int64_t l = newest - 300; l <= newest + 2; l += (t % 50 == 0 ? 1 : 37)) {
                mix_vec(p.eye_at_loop(l));
                mix_vec(p.orientation_at_loop(l));
                mix(p.zoom_for_action(l));
                mix(static_cast<std::uint64_t>(p.label_arrival_tick(l).value_or(-1)));
            }
            // Adds a running counter once per tick, so the sum is no number of frames. It only
            // shows that refilling happened at all.
            synthesized += p.input_frames_synthesized;
            crouched += p.hitbox_crouched();
        }
    }
    // The run covers refilled frames and crouching bodies, not plain walking alone.
    EXPECT_GT(synthesized, 0);
    EXPECT_GT(crouched, 0);
    EXPECT_EQ(hash, 16459057777681279752ull);
}

TEST_F(PlayerInputTest, ZoomForActionLooksBackPastTheShotsOwnFrame) {
    struct Case {
        std::vector<std::pair<std::int64_t, bool>> recorded;
        bool zoomed;
    };
    // Frames shortly before the shot outweigh its own: a zoom at 98 counts although 99 and 100 are
    // off. When 99 and 100 are both lost the answer is yes even if older records say no.
    const std::vector<Case> cases{
        {{{98, true}, {99, false}, {100, false}}, true},    // 98 zoomed within three back
        {{{95, false}, {98, false}}, true},                 // 99 and 100 both lost
        {{{95, false}, {99, false}, {100, false}}, false},  // newest older record says off
        {{{92, true}, {100, false}}, true},                 // an older record decides
        {{{100, false}}, false},                            // only the shot's own frame
    };
    for (const Case& c : cases) {
        // The records are wiped between cases, since each case uses labels close to 100 and would
        // otherwise see those of the one before.
        player->_zoom_by_label.clear();
        for (const auto& [label, zoom] : c.recorded) {
            arrive(label, IDLE_INPUT_FLAGS, FORWARD, zoom ? actions({ACTION_ZOOM}) : ActionFlags{});
        }
        EXPECT_EQ(player->zoom_for_action(100), c.zoomed) << c.recorded.size();
    }
    // Without a label there is no history to search, so the player's current zoom input decides.
    player->input.zoom = true;
    EXPECT_TRUE(player->zoom_for_action(std::nullopt));
}

TEST_F(PlayerInputTest, OwnerAnchorQualifiesOnlyBelowTheFrameLabelAndBeforeItsArrival) {
    const Vec3 spawn = player->position();
    // The spawn leaves an anchor of its own, so there is an answer before the first row is
    // recorded.
    EXPECT_EQ(player->_owner_anchor_before_input(40), spawn);
    player->record_owner_anchor(38, {1.0, 1.0, 1.0});
    arrive(40);
    // The sequence orders arrivals and anchors on one timeline. This frame falls after the row
    // stamped 38 and before those stamped 39 and 40.
    const std::int64_t frame_sequence = *player->input_history.at(40).received_owner_sequence;
    player->record_owner_anchor(39, {2.0, 2.0, 2.0});
    player->record_owner_anchor(40, {3.0, 3.0, 3.0});
    EXPECT_EQ(player->last_advertised_owner_position, (Vec3{3.0, 3.0, 3.0}));

    // The row stamped 39 lies below 40 but was recorded after the frame came in, so the frame
    // cannot have been based on it. That leaves 38.
    const auto before = player->_owner_anchor_entry_before_input(40, frame_sequence);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->stamp, 38);
    EXPECT_EQ(player->_owner_anchor_before_input(40, frame_sequence), (Vec3{1.0, 1.0, 1.0}));
    // Without the arrival order the newest row stamped below 40 qualifies.
    EXPECT_EQ(player->_owner_anchor_before_input(40), (Vec3{2.0, 2.0, 2.0}));
    EXPECT_EQ(player->_owner_anchor_before_input(std::nullopt), (Vec3{3.0, 3.0, 3.0}));
    // The stamp must be strictly lower than the label, so the row stamped 38 does not serve label
    // 38 and the spawn anchor does.
    EXPECT_EQ(player->_owner_anchor_before_input(38), spawn);
}

TEST_F(PlayerInputTest, WorldUpdateRowCarriesServerStateBits) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything and work
        // only on the player they are given.
        void (*setup)(Player&);
        std::uint8_t action_byte;
        std::uint8_t state_byte;
    };
    // The bits follow the server's view. A client's claim to be on fire sets nothing while the
    // server's on_fire does, a jetpack shows only while active, and hover shows only with pack 69,
    // in the state byte.
    const std::vector<Case> cases{
        {"nothing", [](Player&) {}, 0, 0},
        {"jetpack 66",
         [](Player& p) {
             p.jetpack_id = 66;
             p.jetpack_active = true;
         },
         WU_ACTION_JETPACK, 0},
        {"jetpack 67",
         [](Player& p) {
             p.jetpack_id = 67;
             p.jetpack_active = true;
         },
         WU_ACTION_JETPACK | WU_ACTION_JETPACK_SECOND, 0},
        {"pack 67 idle", [](Player& p) { p.jetpack_id = 67; }, 0, 0},
        {"zoom", [](Player& p) { p.input.zoom = true; }, WU_ACTION_ZOOM, 0},
        {"canopy", [](Player& p) { p.parachute_active = true; }, 0, WU_STATE_CANOPY},
        {"client on-fire bit", [](Player& p) { p.input.is_on_fire = true; }, 0, 0},
        {"burning", [](Player& p) { p.on_fire = true; }, WU_ACTION_ON_FIRE, 0},
        {"deployed and display",
         [](Player& p) { p.input.is_weapon_deployed = p.input.can_display_weapon = true; },
         WU_ACTION_WEAPON_DEPLOYED | WU_ACTION_DISPLAY_WEAPON, 0},
        {"client pickup and hover", [](Player& p) { p.input.can_pickup = p.input.hover = true; }, 0,
         0},
        {"builder hover",
         [](Player& p) {
             p.jetpack_id = 69;
             p.input.hover = true;
         },
         0, WU_STATE_BUILDER_HOVER},
        {"disguise and goo", [](Player& p) { p.disguised = p.touching_goo = true; }, 0,
         WU_STATE_DISGUISE | WU_STATE_GOO},
    };
    for (const Case& c : cases) {
        // The respawn and the lines after it take back what the previous case set; a flag left
        // over would appear as an extra bit in the next row.
        player->spawn(256.5, 256.5, STANDING_EYE_Z);
        player->jetpack_id = 0;
        player->on_fire = player->touching_goo = player->disguised = false;
        c.setup(*player);
        const WorldUpdateSnapshot row = player->world_update_snapshot();
        EXPECT_EQ(row.action_byte, c.action_byte) << c.name;
        EXPECT_EQ(row.state_byte, c.state_byte) << c.name;
        EXPECT_EQ(player->get_action_byte(), c.action_byte) << c.name;
    }

    player->update_input(true, false, false, true, true, false, false, true);
    player->wu_ack_loop = 77;
    const WorldUpdateSnapshot row = player->world_update_snapshot();
    // The arguments of update_input map to bits from the lowest up. The first, fourth, fifth and
    // eighth are true, which gives 1 + 8 + 16 + 128 = 153.
    EXPECT_EQ(row.input_byte, 1 | 8 | 16 | 128);
    EXPECT_EQ(row.ack_loop, 77);
    EXPECT_EQ(row.ping, 0);
    EXPECT_EQ(row.pickup_id, 255);
    EXPECT_EQ(row.trailing, 0.0);
    EXPECT_EQ(row.position, player->position());
    EXPECT_EQ(row.health, 100);
}

}  // namespace
}  // namespace kelvarn
