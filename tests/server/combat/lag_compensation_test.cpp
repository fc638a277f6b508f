/*
 * Checks how a shot is judged against where its targets stood on the shooter's screen, from the
 * choice of rewind to the trace that uses it. Round trip, claimed snapshot and lateness of the
 * shot give a view tick; samples kept on the target are interpolated at that tick into a body,
 * which the context caches for the rest of the shot. A scope object installs the context on the
 * combat system and puts the previous one back when it ends. The fixture's clock stands still, so
 * a test has to record samples before a context reads them. Where the history cannot be used, the
 * live state is expected instead.
 */
#include "server/combat/lag_compensation.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/combat/combat_system.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/world_update_owner_rows.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"

namespace kelvarn::lag_compensation {
namespace {

// About 16.67 ms, so a round trip of 100 ms is six ticks and half a tick is about 8.33 ms.
constexpr double TICK_MS = 1000.0 / 60.0;
constexpr std::int64_t LOOP = 1000;  // the tick being run; current_tick is 999
// The tick that record_player stamps when it is given none, and the one rewinds are counted back
// from.
constexpr std::int64_t NOW = LOOP - 1;

// A real server on the flat map at tick 1000. The shooter's connection sits on an unconnected
// ENet peer whose smoothed round trip the test sets; nothing is ever sent through it.
class LagCompensationTest : public ::testing::Test {
  protected:
    LagCompensationTest()
        : server(io.get_executor(), ServerConfig{}),
          peerless(server, nullptr),
          linked(server, &peer) {
        test::borrow_flat_world(server);
        server.loop_count = LOOP;
        // The tests below count on this default: 100 ms puts the view tick at 999 - 6 = 993.
        peer.roundTripTime = 100;
        shooter = add(0, retail::TEAM1, &linked);
        target = add(1, retail::TEAM2, &peerless);
        shooter->spawn(100.5, 100.5, 59.75);
        target->spawn(120.5, 100.5, 59.75);
    }
    // The world goes back in the destructor body, while the server member still exists.
    ~LagCompensationTest() override { test::return_flat_world(server); }

    // The player list takes the shared pointer but the team takes a raw one, so the team entry
    // does not keep the player alive by itself.
    PlayerPtr add(int id, int team, Connection* connection) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection);
        server.players.add(player);
        server.teams.at(team).add_player(player.get());
        return player;
    }

    // Snapshot 0 claims no snapshot. Label 500 has no recorded arrival unless a test puts one near
    // it, so a default shot counts as on time.
    static packets::ShootPacket shot(std::int32_t snapshot = 0, std::int32_t label = 500) {
        packets::ShootPacket packet;
        packet.loop_count = label;
        packet.shot_on_world_update = snapshot;
        return packet;
    }

    // Samples of the target's current life at labels first..last, moving 0.5 along x per tick.
    void record_walk(std::int64_t first, std::int64_t last, double x0 = 120.0) {
        // Every sample of the walk aims along +x, which the expected aims and the entry points on
        // the walker's side rely on.
        target->set_orientation_vector(1.0, 0.0, 0.0);
        for (std::int64_t t = first; t <= last; ++t) {
            // The player itself is moved, so it ends the walk standing on its last sample. From
            // 990 with the default x0, tick 993 is at 121.5 and tick 999 at 124.5.
            target->set_position(x0 + 0.5 * static_cast<double>(t - first), 100.5, 59.75);
            record_player(*target, t);
        }
    }

    // Builds the context by hand instead of through rewind_targets, so that a test can choose a
    // fractional view tick such as 993.25.
    static RewindContext context_at(double view_tick) {
        RewindContext context;
        context.current_tick = NOW;
        context.view_tick = view_tick;
        return context;
    }

    // Declaration order matters: the server needs io's executor, and the connections refer to the
    // server and the peer. Destruction runs in reverse, so the connections go before what they
    // point to.
    asio::io_context io;
    KelvarnServer server;
    ENetPeer peer{};
    Connection peerless;
    Connection linked;
    PlayerPtr shooter, target;
};

// --- the rewind decision --------------------------------------------------------------------

TEST_F(LagCompensationTest, RewindFiguresAtSixtyHertz) {
    // An empty rewind_ms means that no context is returned at all; allowed_ms is then not
    // compared.
    struct Case {
        const char* name;
        std::uint32_t rtt;
        std::int32_t snapshot;  // 0: none claimed
        std::optional<double> rewind_ms;
        double allowed_ms;
        std::optional<std::int64_t> snapshot_used;
    };
    // The rewind is the smaller of round trip and snapshot age: three ticks are 50 ms and beat 100
    // ms, thirty ticks are 500 ms and do not. In the rows that rewind, the allowance is the round
    // trip plus 50 ms, held to 250 ms. A result under half a tick, such as 5 ms or age 0, gives no
    // rewind.
    const std::vector<Case> cases = {
        {"plain 100 ms", 100, 0, 100.0, 150.0, std::nullopt},
        {"snapshot three ticks old", 100, NOW - 3, 50.0, 150.0, NOW - 3},
        // An old snapshot never lengthens the rewind beyond the round trip.
        {"snapshot thirty ticks old", 100, NOW - 30, 100.0, 150.0, NOW - 30},
        {"capped at 250 ms", 400, 0, 250.0, 250.0, std::nullopt},
        {"below half a tick", 5, 0, std::nullopt, 0.0, std::nullopt},
        {"snapshot of now + 1 has age 0", 100, NOW + 1, std::nullopt, 0.0, std::nullopt},
        {"snapshot of now + 2 is ignored", 100, NOW + 2, 100.0, 150.0, std::nullopt},
    };
    for (const Case& c : cases) {
        peer.roundTripTime = c.rtt;
        const auto context = rewind_targets(server, *shooter, shot(c.snapshot));
        ASSERT_EQ(context.has_value(), c.rewind_ms.has_value()) << c.name;
        if (!context) continue;
        EXPECT_NEAR(context->rewind_ms, *c.rewind_ms, 1e-9) << c.name;
        EXPECT_NEAR(context->allowed_ms, c.allowed_ms, 1e-9) << c.name;
        EXPECT_DOUBLE_EQ(context->rtt_ms, c.rtt) << c.name;
        EXPECT_EQ(context->current_tick, NOW) << c.name;
        // The view tick is fractional in general; 250 ms, for example, is 15 ticks and gives 984.
        EXPECT_NEAR(context->view_tick, NOW - *c.rewind_ms / TICK_MS, 1e-9) << c.name;
        // The claimed snapshot is reported even when the round trip decided the rewind, as in the
        // row that is thirty ticks old.
        EXPECT_EQ(context->snapshot_tick, c.snapshot_used) << c.name;
    }
}

TEST_F(LagCompensationTest, SixTicksBackForAHundredMilliseconds) {
    const auto context = rewind_targets(server, *shooter, shot());
    ASSERT_TRUE(context);
    EXPECT_NEAR(context->view_tick, static_cast<double>(NOW - 6), 1e-9);
}

TEST_F(LagCompensationTest, NoRewindForBotsWithoutPeerOrWhenDisabled) {
    EXPECT_FALSE(rewind_targets(server, *target, shot()));  // peerless human

    shooter->is_bot = true;
    EXPECT_FALSE(rewind_targets(server, *shooter, shot()));
    // Each switch is put back before the next check, so that one cause alone explains each
    // refusal.
    shooter->is_bot = false;

    server.config.lag_compensation_enabled = false;
    EXPECT_FALSE(rewind_targets(server, *shooter, shot()));
    server.config.lag_compensation_enabled = true;

    // A round trip of zero falls under the half-tick limit, even with a peer present.
    peer.roundTripTime = 0;
    EXPECT_FALSE(rewind_targets(server, *shooter, shot()));
}

TEST_F(LagCompensationTest, LateShotAddsTheTicksItWasHeldBack) {
    const std::int32_t label = 500;
    // The shot's own ClientData arrived 20 ticks before the shot is handled.
    shooter->_label_arrival_tick.put(label, LOOP - 20);
    // One tick of the wait is forgiven: 1000 - 980 = 20 ticks held, 19 counted.
    EXPECT_NEAR(late_shot_ms(server, *shooter, shot(0, label), TICK_MS), 19 * TICK_MS, 1e-9);

    const auto context = rewind_targets(server, *shooter, shot(0, label));
    ASSERT_TRUE(context);
    // Lateness comes on top of the 250 ms limit and not under it: 19 ticks are about 316.7 ms, so
    // the allowance becomes about 466.7 ms and the rewind about 416.7 ms.
    EXPECT_NEAR(context->allowed_ms, 150.0 + 19 * TICK_MS, 1e-9);
    EXPECT_NEAR(context->rewind_ms, 100.0 + 19 * TICK_MS, 1e-9);

    // This setting limits how much lateness may count, so 0 turns the addition off and leaves the
    // plain round trip.
    server.config.lag_compensation_late_shot_ms = 0.0;
    EXPECT_DOUBLE_EQ(late_shot_ms(server, *shooter, shot(0, label), TICK_MS), 0.0);
    const auto uncapped = rewind_targets(server, *shooter, shot(0, label));
    ASSERT_TRUE(uncapped);
    EXPECT_NEAR(uncapped->rewind_ms, 100.0, 1e-9);
}

TEST_F(LagCompensationTest, LateShotDatesTheShotFromTheNearestKnownLabel) {
    struct Case {
        const char* name;
        // The offset is added to the shot's label 500, and the arrival tick is shifted back by it
        // to date the shot.
        std::vector<std::pair<std::int32_t, std::int64_t>> arrivals;  // label offset, tick
        double late_ms;
    };
    // For the row with two neighbours, label 498 at tick 988 dates the shot 988 + 2 = 990, which
    // is 10 ticks held and 9 counted; label 502 would have dated it 968. Arrivals this tick or one
    // tick ago count as 0, not as negative lateness. The capped row would be 989 ticks late and is
    // held to 400 ms.
    const std::vector<Case> cases = {
        {"none known", {}, 0.0},
        // Label + 3 arrived at tick 983: the shot's frame is dated 980, 19 ticks late.
        {"later label", {{3, 983}}, 19 * TICK_MS},
        // Label - 2 is searched before label + 2.
        {"earlier side first", {{-2, 988}, {2, 970}}, 9 * TICK_MS},
        {"beyond the search", {{9, 900}, {-9, 900}}, 0.0},
        {"one tick of drain skew", {{0, LOOP - 1}}, 0.0},
        {"arrived this tick", {{0, LOOP}}, 0.0},
        {"capped", {{0, 10}}, 400.0},
    };
    for (const Case& c : cases) {
        // Labels left from the previous row could be found first and date this shot, so the table
        // starts empty.
        shooter->_label_arrival_tick.clear();
        for (const auto& [offset, tick] : c.arrivals)
            shooter->_label_arrival_tick.put(500 + offset, tick);
        EXPECT_NEAR(late_shot_ms(server, *shooter, shot(0, 500), TICK_MS), c.late_ms, 1e-9)
            << c.name;
    }
}

TEST_F(LagCompensationTest, ShooterRoundTripIsThePeersSmoothedRoundTrip) {
    peer.roundTripTime = 87;
    EXPECT_DOUBLE_EQ(shooter_rtt_ms(*shooter), 87.0);
    EXPECT_DOUBLE_EQ(replication_rtt_ms(*shooter), 87.0);
    EXPECT_DOUBLE_EQ(shooter_rtt_ms(*target), 0.0);  // no peer
    shooter->is_bot = true;
    // The bot flag wins over the connection: the same peer that just gave 87 ms now counts as
    // zero.
    EXPECT_DOUBLE_EQ(shooter_rtt_ms(*shooter), 0.0);
    // This player has no connection at all, while the target above has one without a peer; both
    // must give zero.
    Player lone(7, "lone", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_DOUBLE_EQ(shooter_rtt_ms(lone), 0.0);
    EXPECT_EQ(current_tick(server), NOW);
}

// --- recording ------------------------------------------------------------------------------

TEST_F(LagCompensationTest, RecordStampsThePreviousTickAndRaisesTheEpochOnTeleports) {
    record_player(*target);
    ASSERT_TRUE(target->_lag_history);
    // Held by reference across the later recordings, so the checks below see the same history as
    // it changes.
    const TargetHistory& history = *target->_lag_history;
    const HitboxSample* first = history.get(NOW);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->live);
    EXPECT_EQ(first->life, target->replication_generation);
    EXPECT_DOUBLE_EQ(first->x, 120.5);
    EXPECT_EQ(history.epoch, 0);

    // The epoch is a running count of teleports, so it stays at 1 after the third step. That step
    // leaves out NOW + 3, which is why its 9 blocks are measured over two ticks.
    struct Step {
        std::int64_t tick;
        double x;
        std::int64_t epoch;
    };
    // 4.9 blocks in one tick is a run; 5.1 is a teleport; 9 blocks over two ticks is a run.
    for (const Step s :
         std::vector<Step>{{NOW + 1, 125.4, 0}, {NOW + 2, 130.5, 1}, {NOW + 4, 139.5, 1}}) {
        target->set_position(s.x, 100.5, 59.75);
        record_player(*target, s.tick);
        EXPECT_EQ(history.epoch, s.epoch) << s.tick;
        ASSERT_TRUE(history.last);
        EXPECT_EQ(history.last->tick, s.tick);
        EXPECT_EQ(history.last->epoch, s.epoch);
    }
    // A slot holds one label: 128 ticks later the old label is gone.
    record_player(*target, NOW + 128);
    // Ticks 999 and 1127 share slot 103 (tick & 127). The lookup compares the stored tick, so the
    // old label gives null and not the newer sample.
    EXPECT_EQ(history.get(NOW), nullptr);
    EXPECT_NE(history.get(NOW + 128), nullptr);
}

TEST_F(LagCompensationTest, DeadBodiesAreRecordedNotLiveAndANewLifeRaisesNoEpoch) {
    target->die();
    record_player(*target, NOW - 1);
    // A dead tick still gets a sample, marked not live, so a reader can tell it from a tick that
    // was not recorded.
    const HitboxSample* dead = target->_lag_history->get(NOW - 1);
    ASSERT_NE(dead, nullptr);
    EXPECT_FALSE(dead->live);
    EXPECT_FALSE(dead->crouched);

    target->spawn(300.5, 300.5, 59.75);  // far away, but another life
    record_player(*target, NOW);
    // The jump from x 120.5 to 300.5 in one tick would be a teleport within one life. The samples
    // differ in life, so the distance is not held against it.
    EXPECT_EQ(target->_lag_history->epoch, 0);
    EXPECT_EQ(target->_lag_history->get(NOW)->life, target->replication_generation);

    forget_player(*target);
    EXPECT_EQ(target->_lag_history, nullptr);
}

TEST_F(LagCompensationTest, RecordWithoutServerOrLabelAbandonsTheSample) {
    Player lone(7, "lone", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    record_player(lone);
    // Without a connection there is no server to take a tick from, and not even an empty history
    // is created.
    EXPECT_EQ(lone._lag_history, nullptr);
}

// --- the rewound body -----------------------------------------------------------------------

TEST_F(LagCompensationTest, RewoundBodyInterpolatesUsableSamples) {
    record_walk(990, NOW);  // x = 120.0 at 990 ... 124.5 at 999, aiming +x
    // The ring is indexed by tick & 127. This turns the stored sample of 994 alone; the player and
    // the other samples keep aiming along +x.
    auto& turned = target->_lag_history->ring[994 & 127];
    turned->aim_x = 0.0;
    turned->aim_y = 1.0;

    RewindContext context = context_at(993.25);
    const Body& body = context.body(*target);
    EXPECT_EQ(body.target, target.get());
    // Samples 993 at 121.5 and 994 at 122.0 give 121.625 a quarter of the way between them.
    EXPECT_NEAR(body.position[0], 121.5 + 0.25 * 0.5, 1e-9);
    EXPECT_NEAR(body.rewound_ticks, 5.75, 1e-9);
    // (1, 0, 0) three quarters, (0, 1, 0) one quarter, normalised.
    const double length = std::hypot(0.75, 0.25);
    EXPECT_NEAR(body.orientation[0], 0.75 / length, 1e-9);
    EXPECT_NEAR(body.orientation[1], 0.25 / length, 1e-9);

    // At or past now the live state serves: halfway between the sample of 998 and the body.
    target->set_position(125.5, 100.5, 59.75);
    // A new context is needed because one keeps the body it first computed for a target. The live
    // x of 125.5 is used here although tick 999 has a sample at 124.5, so the midpoint is 124.75.
    RewindContext late = context_at(998.5);
    EXPECT_NEAR(late.body(*target).position[0], (124.0 + 125.5) / 2, 1e-9);

    // A whole view tick takes that sample alone.
    RewindContext whole = context_at(992.0);
    EXPECT_NEAR(whole.body(*target).position[0], 121.0, 1e-9);
}

TEST_F(LagCompensationTest, OneUsableSampleIsTakenAsItIs) {
    record_walk(990, NOW);
    // With the sample of 993 gone, a view tick of 993.5 has one neighbour left, and no position is
    // guessed between: 122.0, not 121.75.
    target->_lag_history->ring[993 & 127].reset();
    RewindContext context = context_at(993.5);
    EXPECT_NEAR(context.body(*target).position[0], 122.0, 1e-9);  // the sample of 994
}

TEST_F(LagCompensationTest, RespawnedTeleportedOrDeadTargetsAreTestedLive) {
    // Each arrange starts from a fresh spawn without history and must leave the target in a state
    // where tick 993.5 cannot be used.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"respawned since the view tick",
         [&] {
             // The new life begins half a block from the last sample, so distance cannot give it
             // away; the change of life has to.
             record_walk(990, 998);
             target->spawn(124.5, 100.5, 59.75);
             record_player(*target, NOW);
         }},
        {"teleported since the newest sample",
         [&] {
             // The jump of 15.5 blocks is not recorded, so no epoch rises; it shows only when the
             // live position is compared with the newest sample.
             record_walk(990, NOW);
             target->set_position(140.0, 100.5, 59.75);
         }},
        {"teleported inside the window",
         [&] {
             // The walk jumps from 122.5 at 995 to 150 at 996. Samples 993 and 994 agree with each
             // other but lie before the teleport, so they must not be used.
             record_walk(990, 995);
             record_walk(996, NOW, 150.0);
         }},
        {"dead",
         [&] {
             // The samples are usable in themselves; death now is what rules them out.
             record_walk(990, NOW);
             target->die();
         }},
        {"no history", [] {}},
    };
    for (const Case& c : cases) {
        target->spawn(120.5, 100.5, 59.75);
        target->_lag_history.reset();
        c.arrange();
        RewindContext context = context_at(993.5);
        const Body& body = context.body(*target);
        EXPECT_EQ(body.position, target->position()) << c.name;
        // Zero rewound ticks marks a body taken from the live state.
        EXPECT_DOUBLE_EQ(body.rewound_ticks, 0.0) << c.name;
        EXPECT_EQ(body.target, target.get()) << c.name;
    }
}

TEST_F(LagCompensationTest, CrouchComesFromTheNearerSample) {
    record_walk(990, NOW);
    auto& ring = target->_lag_history->ring;
    ring[994 & 127]->crouched = false;
    ring[995 & 127]->crouched = true;
    struct Case {
        double view_tick;
        bool crouched;
    };
    // Crouching is yes or no and cannot be blended. At 994.49 tick 994 is nearer; at exactly half
    // the later tick 995 decides.
    for (const Case c : std::vector<Case>{{994.49, false}, {994.5, true}, {994.9, true}}) {
        RewindContext context = context_at(c.view_tick);
        EXPECT_EQ(context.body(*target).hitbox_crouched, c.crouched) << c.view_tick;
    }
}

TEST_F(LagCompensationTest, EveryPelletOfAShotSeesTheSameBody) {
    record_walk(990, NOW);
    RewindContext context = context_at(993.0);
    // Copied by value, so the comparison below does not depend on what the context holds later.
    const Body first = context.body(*target);
    record_walk(990, NOW, 200.0);  // the history changes under the shot
    // The rewritten history would put tick 993 at 201.5, but the body computed first, at 121.5, is
    // still served.
    EXPECT_EQ(context.body(*target).position, first.position);
    EXPECT_EQ(context.bodies.size(), 1u);

    // A new player object under the same id is another target.
    auto successor =
        std::make_shared<Player>(target->id, "next", retail::TEAM2, retail::RIFLE_TOOL, &peerless);
    successor->spawn(10.5, 10.5, 59.75);
    // The successor has no samples and is served live. Had the cache gone by id alone, it would
    // have received the old player's body.
    EXPECT_EQ(context.body(*successor).position, successor->position());
    EXPECT_EQ(context.bodies.size(), 2u);
}

// Shots along +y at torso or head height under the real rewind of a 100 ms round trip (six
// ticks: the walker stood at x 121.5 on the shooter's screen and stands at 124.5 now), with a
// second enemy standing still behind the walker's rewound spot and terrain that may cap the ray.
TEST_F(LagCompensationTest, ShotsThroughRewoundBodiesAndTerrain) {
    CombatSystem& combat = get_combat_system(server);
    auto rear = add(2, retail::TEAM2, &peerless);
    // The ally stands at y 98.5, between the ray's start at 90.5 and the walker at 100.5, so rows
    // at x 121.5 also check that a teammate does not stop the shot.
    auto ally = add(3, retail::TEAM1, &peerless);
    struct Case {
        const char* name;
        double x;
        double height;  // below the eye
        bool bot_shooter = false;
        bool wall = false;
        bool walker_dead = false;
        std::optional<TraceKind> kind = TraceKind::player;
        Player* player = nullptr;
        std::optional<int> part;
        double y = 0.0;  // where the ray stops, when it does
    };
    // Entry points follow the pose: the walker aims along +x and is met on its side, 0.35 before
    // its centre at 100.5, while the rear enemy faces the ray and is met 0.15 before 104.5. A bot
    // gets no rewind, so at x 121.5 it passes the spot the walker has left and meets the rear
    // enemy.
    const std::vector<Case> cases = {
        {"the rewound torso", 121.5, 0.8, false, false, false, TraceKind::player, target.get(),
         retail::PART_TORSO, 100.15},
        {"the rewound head", 121.5, 0.0, false, false, false, TraceKind::player, target.get(),
         retail::PART_HEAD, 100.15},
        {"where the walker stands now", 124.5, 0.8, false, false, false, std::nullopt, nullptr,
         std::nullopt, 0.0},
        {"a bot shoots the present", 124.5, 0.8, true, false, false, TraceKind::player,
         target.get(), retail::PART_TORSO, 100.15},
        {"a bot misses the past", 121.5, 0.8, true, false, false, TraceKind::player, rear.get(),
         retail::PART_TORSO, 104.35},
        {"terrain before the walker", 121.5, 0.8, false, true, false, TraceKind::block, nullptr,
         std::nullopt, 95.5},
        {"the rear enemy behind a dead walker", 121.5, 0.8, false, false, true, TraceKind::player,
         rear.get(), retail::PART_TORSO, 104.35},
        // The right leg is nearer, but the left one is tested first.
        {"both rewound legs", 121.5, 1.6, false, false, false, TraceKind::player, target.get(),
         retail::PART_LEFT_LEG, 100.6},
    };
    for (const Case& c : cases) {
        target->spawn(120.0, 100.5, 59.75);
        // Samples of the previous row belong to an earlier life and would only confuse this one.
        target->_lag_history.reset();
        record_walk(990, NOW);
        rear->spawn(121.5, 104.5, 59.75);
        rear->set_orientation_vector(0.0, -1.0, 0.0);
        // The spawn above began a new life, so ticks 990 to 999 are recorded again for it; samples
        // of the old life could not serve a rewind.
        for (std::int64_t t = 990; t <= NOW; ++t) record_player(*rear, t);
        ally->spawn(121.5, 98.5, 59.75);
        for (std::int64_t t = 990; t <= NOW; ++t) record_player(*ally, t);
        // The walker dies after its samples are recorded, so a live history exists and the dead
        // state must still take it out of the ray's way.
        if (c.walker_dead) target->die();
        shooter->is_bot = c.bot_shooter;
        // The ray at x 121.5 and z 59.75 + 0.8 = 60.55 runs through this block. Larger z is lower,
        // which is why height below the eye is added.
        if (c.wall) ASSERT_TRUE(server.world_manager->set_block(121, 95, 60, true, 0x808080));
        const combat::Point origin{c.x, 90.5, 59.75 + c.height};
        std::optional<TraceHit> trace;
        {
            // The rewind lasts as long as this object, so it needs a name; an unnamed result would
            // be destroyed before the trace runs.
            const auto scope = compensated(combat, server, *shooter, shot());
            trace = combat._trace_authoritative_hit(*shooter, origin, {0, 1, 0}, 60.0);
        }
        // The block is removed before the assertions, because a failing ASSERT leaves the function
        // and the borrowed world would go back with the block in it.
        if (c.wall) server.world_manager->set_block(121, 95, 60, false);
        shooter->is_bot = false;
        ASSERT_EQ(trace.has_value(), c.kind.has_value()) << c.name;
        if (!trace) continue;
        EXPECT_EQ(trace->kind, *c.kind) << c.name;
        EXPECT_EQ(trace->player, c.player) << c.name;
        EXPECT_EQ(trace->part, c.part) << c.name;
        EXPECT_NEAR(trace->point[0], c.x, 1e-9) << c.name;
        EXPECT_NEAR(trace->point[1], c.y, 1e-9) << c.name;
    }
}

// --- the installed rewind -------------------------------------------------------------------

TEST_F(LagCompensationTest, CompensatedInstallsTheRewindAndAlwaysRestoresThePrevious) {
    CombatSystem& combat = get_combat_system(server);
    record_walk(990, NOW);
    {
        const auto scope = compensated(combat, server, *shooter, shot());
        ASSERT_TRUE(combat._lag_rewind);
        EXPECT_NEAR(combat._lag_rewind->rewind_ms, 100.0, 1e-9);
        // Six ticks back: the sample of 993.
        EXPECT_NEAR(body_for(combat, *target).position[0], 121.5, 1e-9);
    }
    EXPECT_FALSE(combat._lag_rewind);
    // With no rewind installed, body_for gives the position the target has now.
    EXPECT_EQ(body_for(combat, *target).position, target->position());
    // The next shot keeps none of the last one's bodies.
    record_walk(990, NOW, 200.0);
    {
        const auto scope = compensated(combat, server, *shooter, shot());
        ASSERT_TRUE(combat._lag_rewind);
        EXPECT_TRUE(combat._lag_rewind->bodies.empty());
        // The rewritten walk starts at 200, so tick 993 is at 201.5; a body kept from the first
        // shot would still say 121.5.
        EXPECT_NEAR(body_for(combat, *target).position[0], 201.5, 1e-9);
    }

    RewindContext marker = context_at(NOW);
    // A round trip of 1 ms serves as a mark that tells this context from one made by a shot, which
    // has 100 ms.
    marker.rtt_ms = 1.0;
    combat._lag_rewind = marker;
    try {
        const auto scope = compensated(combat, server, *shooter, shot());
        EXPECT_NEAR(combat._lag_rewind->rtt_ms, 100.0, 1e-9);
        // Unwinding destroys the scope before the handler runs, so the marker has to be back even
        // when resolving a shot fails.
        throw std::runtime_error("resolution failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(combat._lag_rewind);
    EXPECT_DOUBLE_EQ(combat._lag_rewind->rtt_ms, 1.0);

    // A shot without rewind installs none for its duration.
    shooter->is_bot = true;
    {
        const auto scope = compensated(combat, server, *shooter, shot());
        // The marker is hidden and not left in place, or this shot would be judged with another
        // shot's rewind.
        EXPECT_FALSE(combat._lag_rewind);
    }
    EXPECT_DOUBLE_EQ(combat._lag_rewind->rtt_ms, 1.0);
    combat._lag_rewind.reset();
}

}  // namespace
}  // namespace kelvarn::lag_compensation
