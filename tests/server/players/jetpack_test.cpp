/*
 * Drives a real player body one 60 Hz step at a time on a borrowed flat map and checks how
 * jetpacks and parachutes start, spend fuel and stop. Tests set the input flags directly and call
 * update, so a key stays held until the test clears it. Much of the checking compares two states
 * that are apart on purpose: what the world update row advertises, and what the physics applies
 * some steps later. Each added player keeps a connection owned by the fixture, and its loadout
 * decides the equipment it spawns with. Fuel refill depends on the wall clock, which the simulated
 * steps do not advance, so tests shift the last damage time instead of waiting.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/base/clock.h"
#include "server/data/flight_profile.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/players/player_body.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"

namespace kelvarn {
namespace {

constexpr double DT = 1.0 / 60.0;
// The eye height of a player standing on the flat ground. z grows downward, so subtracting raises
// a point.
constexpr double STANDING_EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;
constexpr double CENTRE = 256.5;
// Eighty units above standing height, enough for a body to stay airborne through the half second
// of steps that the fuel tests run.
constexpr double HIGH_EYE_Z = STANDING_EYE_Z - 80.0;

using test::borrow_flat_world;
using test::return_flat_world;

// Players with flight equipment on the flat map of a real server.
class FlightTest : public ::testing::Test {
  protected:
    // The map is borrowed for the life of one test and handed back in the destructor body, which
    // runs while the server member still exists.
    FlightTest() : server(io.get_executor(), ServerConfig{}) { borrow_flat_world(server); }
    ~FlightTest() override { return_flat_world(server); }

    // Builds a spawned player with its own connection; a null peer gives a connection with no
    // network peer behind it. Ids count up from 1, and x is shifted 8 units per id so that bodies
    // do not overlap: player 1 stands at 264.5, player 2 at 272.5.
    PlayerPtr add_player(std::vector<int> loadout, double z = STANDING_EYE_Z,
                         _ENetPeer* peer = nullptr) {
        const int id = static_cast<int>(connections.size()) + 1;
        // The player receives only a raw pointer to this connection, so the fixture's vector must
        // own it and outlive the player's use of it.
        connections.push_back(std::make_unique<Connection>(server, peer));
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1, 6,
                                               connections.back().get());
        server.players.add(player);
        // The loadout has to be in place before spawn, because spawning picks the pack and the
        // parachute from it.
        player->loadout = std::move(loadout);
        player->spawn(CENTRE + 8.0 * id, CENTRE, z);
        return player;
    }

    // Runs at least ten steps even for a body that does not report being airborne yet, then
    // continues until it lands, up to two simulated seconds. A failed assertion here leaves only
    // this helper; the calling test goes on.
    static void settle(Player& p) {
        for (int i = 0; i < 120 && (p.airborne || i < 10); ++i) p.update(DT);
        ASSERT_TRUE(p.grounded);
    }

    // Steps with the activation key held until the pack is advertised; the number of steps.
    static int hold_until_advertised(Player& p, int limit = 120) {
        // The caller sets the key first, since this only steps the body. The result counts from 1,
        // and -1 means that the pack never came on within the limit, so callers compare with 0
        // before going on.
        for (int i = 1; i <= limit; ++i) {
            p.update(DT);
            if (p.jetpack_active) return i;
        }
        return -1;
    }

    // Members are destroyed in reverse order: the connections go before the server they were built
    // with, and the server before the io context whose executor it uses.
    asio::io_context io;
    KelvarnServer server;
    std::vector<std::unique_ptr<Connection>> connections;
};

// --- jetpack ------------------------------------------------------------------------------------

TEST_F(FlightTest, SpawnEquipsTheFirstPackAndTheParachuteFromTheLoadout) {
    // Items 67 and 66 are both packs here; 67 wins because it comes first in the loadout, not
    // because of its number.
    auto p = add_player({6, 67, 66, 72});
    EXPECT_EQ(p->jetpack_id, 67);
    EXPECT_EQ(p->parachute_id, 72);
    EXPECT_EQ(p->jetpack_fuel, 100.0);
    auto q = add_player({6});
    EXPECT_EQ(q->jetpack_id, 0);
    EXPECT_EQ(q->parachute_id, 0);
}

TEST_F(FlightTest, ActivationIsAdvertisedAtOnceAndThrustFollowsThreeStepsLater) {
    auto p = add_player({66});
    settle(*p);
    p->input.jump = true;
    const int activation = hold_until_advertised(*p);
    ASSERT_GT(activation, 0);
    EXPECT_NEAR(p->_hover_since, 0.25, DT + 1e-9);  // the start delay
    EXPECT_NEAR(p->jetpack_fuel, 90.0, 1e-9);       // activation cost paid, no drain yet
    // The counter is read right after the advertising step. The next two steps use it up without
    // thrust and the third one thrusts, which is the table below.
    EXPECT_EQ(p->_jetpack_activation_defer_remaining, 2);

    struct Step {
        bool advertised;
        bool thrust;
    };
    const std::vector<Step> expected{{true, false}, {true, false}, {true, true}, {true, true}};
    EXPECT_FALSE(p->_jetpack_physics_active);
    EXPECT_FALSE(p->_world_object->flags.jetpack_active);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double z_before = p->z;
        p->update(DT);
        EXPECT_EQ(p->jetpack_active, expected[i].advertised) << "step " << i + 1;
        EXPECT_EQ(p->_jetpack_physics_active, expected[i].thrust) << "step " << i + 1;
        EXPECT_EQ(p->_world_object->flags.jetpack_active, expected[i].thrust) << i + 1;
        // Height is compared on the fourth step only, when thrust was already on in the step
        // before.
        if (i == 3) {
            EXPECT_LT(p->z, z_before);
        }  // thrusting upward (z grows downward)
    }
    // Fuel drains while deferring and thrusting.
    EXPECT_NEAR(p->jetpack_fuel, 90.0 - 4 * 75.0 * DT, 1e-9);
}

// The row follows the advertised state and not the thrust, so it has to show the pack while the
// physics is still off.
TEST_F(FlightTest, WorldUpdateRowShowsTheAdvertisedPack) {
    auto first = add_player({66});
    auto second = add_player({67});
    for (auto* p : {first.get(), second.get()}) {
        settle(*p);
        EXPECT_EQ(
            p->world_update_snapshot().action_byte & (WU_ACTION_JETPACK | WU_ACTION_JETPACK_SECOND),
            0);
        p->input.jump = true;
        ASSERT_GT(hold_until_advertised(*p), 0);
        EXPECT_FALSE(p->_jetpack_physics_active);  // the row leads the physics
    }
    // The mask 12 covers both pack bits. Item 66 must set the first one alone, while item 67 sets
    // both.
    EXPECT_EQ(first->world_update_snapshot().action_byte & 12, WU_ACTION_JETPACK);
    EXPECT_EQ(second->world_update_snapshot().action_byte & 12,
              WU_ACTION_JETPACK | WU_ACTION_JETPACK_SECOND);
    EXPECT_NEAR(first->world_update_snapshot().jetpack_fuel, 90.0, 1e-9);
    first->input.jump = false;
    first->update(DT);
    EXPECT_EQ(first->world_update_snapshot().action_byte & 12, 0);
}

// Running dry takes the pack out of the row at once but leaves the thrust on for a short tail, the
// counterpart of the deferral at activation. Afterwards the held key is ignored until it has been
// released.
TEST_F(FlightTest, ExhaustionKeepsThrustForTheTailThenWaitsForRelease) {
    auto p = add_player({66});
    settle(*p);
    p->input.jump = true;
    ASSERT_GT(hold_until_advertised(*p), 0);
    for (int i = 0; i < 3; ++i) p->update(DT);
    ASSERT_TRUE(p->_jetpack_physics_active);

    // One step drains 75 / 60 = 1.25, so 0.5 runs out within this step, and the fuel must stop at
    // exactly zero instead of going negative.
    p->jetpack_fuel = 0.5;  // less than one step of drain
    p->update(DT);          // the exhaustion step
    EXPECT_FALSE(p->jetpack_active);
    EXPECT_TRUE(p->_jetpack_physics_active);
    EXPECT_TRUE(p->_jetpack_requires_release);
    EXPECT_EQ(p->_jetpack_exhaustion_tail_remaining, 3);
    EXPECT_EQ(p->jetpack_fuel, 0.0);
    EXPECT_EQ(p->world_update_snapshot().action_byte & WU_ACTION_JETPACK, 0);

    // The tail reads 3 after the exhaustion step and then 2, 1 and 0, with thrust on in all three
    // steps. Thrust ends on the step after the counter has reached 0.
    for (int tail = 2; tail >= 0; --tail) {
        p->update(DT);
        EXPECT_TRUE(p->_jetpack_physics_active);
        EXPECT_EQ(p->_jetpack_exhaustion_tail_remaining, tail);
    }
    p->update(DT);
    EXPECT_FALSE(p->_jetpack_physics_active);
    EXPECT_FALSE(p->_jetpack_activity());

    p->jetpack_fuel = 100.0;  // fuel alone never reactivates a held key
    for (int i = 0; i < 30; ++i) p->update(DT);
    EXPECT_FALSE(p->jetpack_active);

    // One step with the key up is needed for the body to see the release and clear the latch; the
    // next press then goes through the normal start delay.
    p->input.jump = false;
    p->update(DT);
    EXPECT_FALSE(p->_jetpack_requires_release);
    p->input.jump = true;
    EXPECT_GT(hold_until_advertised(*p), 0);
}

// Released before the deferral has run out, the key cancels the pending thrust, and no exhaustion
// tail follows. The hover time returns to zero as well, so another press starts its delay from the
// beginning.
TEST_F(FlightTest, ReleasingTheKeyStopsEverythingAtOnce) {
    auto p = add_player({66});
    settle(*p);
    p->input.jump = true;
    ASSERT_GT(hold_until_advertised(*p), 0);
    p->input.jump = false;
    p->update(DT);
    EXPECT_FALSE(p->jetpack_active);
    EXPECT_FALSE(p->_jetpack_physics_active);
    EXPECT_EQ(p->_jetpack_activation_defer_remaining, 0);
    EXPECT_EQ(p->_hover_since, 0.0);
}

TEST_F(FlightTest, FuelGatesActivationAndTheBuilderPackNeverDrains) {
    auto normal = add_player({66});
    settle(*normal);
    // Activation costs 10, so 9 is just too little. The limit of 60 steps is a full second, well
    // past the 0.25 second start delay.
    normal->jetpack_fuel = 9.0;
    // A damage time in the future keeps the refill delay from passing, so fuel cannot creep up to
    // 10 during the test.
    normal->_last_damage_at = wall_clock_seconds() + 1000.0;  // no refill meanwhile
    normal->input.jump = true;
    EXPECT_EQ(hold_until_advertised(*normal, 60), -1);

    auto builder = add_player({69});
    settle(*builder);
    // This pack is started with the hover key, and 1.0 is enough because it pays neither the
    // activation cost nor the drain.
    builder->jetpack_fuel = 1.0;
    builder->_last_damage_at = wall_clock_seconds() + 1000.0;
    builder->input.hover = true;
    ASSERT_GT(hold_until_advertised(*builder), 0);
    for (int i = 0; i < 30; ++i) builder->update(DT);
    EXPECT_TRUE(builder->_jetpack_physics_active);
    EXPECT_EQ(builder->jetpack_fuel, 1.0);
    EXPECT_EQ(builder->world_update_snapshot().state_byte & WU_STATE_BUILDER_HOVER,
              WU_STATE_BUILDER_HOVER);
}

TEST_F(FlightTest, StockRefillWaitsForTheDamageDelayButNotForGround) {
    auto p = add_player({66}, HIGH_EYE_Z);
    p->jetpack_fuel = 50.0;
    // The thirty steps simulate half a second but take little real time, so damage from one second
    // ago still blocks the refill, while damage from three seconds ago, set below, does not.
    p->_last_damage_at = wall_clock_seconds() - 1.0;
    for (int i = 0; i < 30; ++i) p->update(DT);
    EXPECT_EQ(p->jetpack_fuel, 50.0);

    p->_last_damage_at = wall_clock_seconds() - 3.0;
    for (int i = 0; i < 30; ++i) p->update(DT);
    EXPECT_TRUE(p->airborne);
    // Thirty steps at 10 units a second add 5, giving 55 while the body is still falling.
    EXPECT_NEAR(p->jetpack_fuel, 50.0 + 30 * 10.0 * DT, 1e-9);
}

// One row for each kind of client, with the values its body must carry after falling for half a
// second.
struct NegotiatedFlightCase {
    const char* label;
    int capability;  // the version the ticket negotiated, 0 for a stock client
    bool bot;
    double airborne_fuel;  // after 30 airborne steps from 50 with the damage delay passed
    double engineer_accel;
    double canopy_gravity;
    bool free_fall_floor;
};

TEST_F(FlightTest, TheNegotiatedProfileGovernsTheBodyAndBotsKeepTheRetailOne) {
    const double retail_fuel = 50.0 + 30 * 10.0 * DT;
    // Fuel tells the first two rows apart: the stock client refills in the air to 55, while
    // version 1 stays at 50. Version 2 keeps that rule and changes the three movement values. The
    // bot row has the same capability as version 2 but must match the stock row.
    const NegotiatedFlightCase cases[] = {
        {"stock client", 0, false, retail_fuel, 0.1, 0.05, false},
        {"version 1 refills only on the ground", 1, false, 50.0, 0.1, 0.05, false},
        {"version 2 adds the movement tunings", 2, false, 50.0, 0.25, 0.15625, true},
        {"a bot is never profiled", 2, true, retail_fuel, 0.1, 0.05, false},
    };
    for (const auto& c : cases) {
        auto p = add_player({66}, HIGH_EYE_Z);
        p->is_bot = c.bot;
        // These fields are set by hand in place of a negotiation. They must agree with each other
        // and be set before the first update, so that all thirty steps run under the same profile.
        p->connection->flight_capability = c.capability;
        p->connection->flight_profile_capable = c.capability > 0;
        p->connection->flight_profile = flight::profile_for_capability(c.capability);
        p->jetpack_fuel = 50.0;
        p->_last_damage_at = wall_clock_seconds() - 3.0;
        for (int i = 0; i < 30; ++i) p->update(DT);
        ASSERT_TRUE(p->airborne) << c.label;
        EXPECT_NEAR(p->jetpack_fuel, c.airborne_fuel, 1e-9) << c.label;
        const auto& flags = p->_world_object->flags;
        EXPECT_EQ(flags.engineer_flight_accel, c.engineer_accel) << c.label;
        EXPECT_EQ(flags.parachute_gravity_scale, c.canopy_gravity) << c.label;
        EXPECT_EQ(flags.parachute_free_fall_floor, c.free_fall_floor) << c.label;
    }
}

TEST_F(FlightTest, DeathStopsThePackWithoutTouchingFuel) {
    auto p = add_player({66});
    settle(*p);
    p->input.jump = true;
    ASSERT_GT(hold_until_advertised(*p), 0);
    const double fuel = p->jetpack_fuel;
    // No update follows the death, so these checks require die itself to clear the advertised
    // state, the thrust and the flag on the world object.
    p->die();
    EXPECT_FALSE(p->jetpack_active);
    EXPECT_FALSE(p->_jetpack_activity());
    EXPECT_EQ(p->jetpack_fuel, fuel);
    EXPECT_FALSE(p->_world_object->flags.jetpack_active);
}

// --- handoff frames -----------------------------------------------------------------------------

class HandoffTest : public FlightTest {
  protected:
    // The round trip is in milliseconds. Tests that want latency counted pass this peer to
    // add_player; it is never connected, only its round trip field is filled in.
    HandoffTest() { peer.roundTripTime = 50; }
    ENetPeer peer{};
};

TEST_F(HandoffTest, StockClientAddsFramesAheadAndTheRoundTrip) {
    auto p = add_player({66}, STANDING_EYE_Z, &peer);
    p->last_applied_input_loop = 10;
    // Frame 11 is one ahead of the last applied loop, 10. The deferral comes to 2 + 2 = 4 and the
    // tail to 3 + 3 = 6; the last argument is false where latency is rounded down and true where
    // it is rounded up.
    p->input_history[11] = BufferedInputFrame{};
    // defer = max(2, 1 + 2 - 1) + floor(42 * 60 / 1000); tail = max(3, 1 + 3 - 1) + ceil(2.52)
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_activation_defer_frames", 2, false), 4);
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_exhaustion_tail_frames", 3, true), 6);

    // The frames ahead are measured to the newest buffered input. With the cap of 10 the result is
    // max(2, 10 + 2 - 1) + 2 = 13; without it, it would be 33.
    p->input_history[40] = BufferedInputFrame{};  // 30 ahead counts as 10
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_activation_defer_frames", 2, false), 13);

    // Five seconds of round trip would ask for hundreds of frames, so this reaches the upper limit
    // of 30 on the whole result.
    peer.roundTripTime = 5000;
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_exhaustion_tail_frames", 3, true), 30);
}

TEST_F(HandoffTest, DebugSettingsSetTheBaseAndLatencyAwarenessCanBeOff) {
    auto p = add_player({66}, STANDING_EYE_Z, &peer);
    // The configured value replaces the base of 2 passed in the call. No input is buffered here,
    // so just the two latency frames are added: 5 + 2 = 7.
    server.config.jetpack_activation_defer_frames = 5;
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_activation_defer_frames", 2, false), 5 + 2);
    server.config.jetpack_activation_defer_frames = 99;  // clamped to 30
    server.config.jetpack_handoff_latency_aware = false;
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_activation_defer_frames", 2, false), 30);
    // With latency awareness still off, the base comes back unchanged even though the peer has a
    // round trip.
    server.config.jetpack_activation_defer_frames = 2;
    EXPECT_EQ(p->_jetpack_handoff_frames("jetpack_activation_defer_frames", 2, false), 2);
}

TEST_F(HandoffTest, RoundTripLengthensTheDeferralInSteps) {
    auto p = add_player({66}, STANDING_EYE_Z, &peer);
    settle(*p);
    p->input.jump = true;
    ASSERT_GT(hold_until_advertised(*p), 0);
    EXPECT_EQ(p->_jetpack_activation_defer_remaining, 4);  // 2 + floor(2.52)
    int steps = 0;
    // Four deferred steps pass before thrust starts on the fifth, just as a count of 2 gives
    // thrust on the third. The bound of 20 keeps a pack that never thrusts from looping forever.
    while (!p->_jetpack_physics_active && steps < 20) {
        p->update(DT);
        ++steps;
    }
    EXPECT_EQ(steps, 5);
}

TEST_F(FlightTest, TransitionRecordNotesWhenThrustFollowedTheRow) {
    auto p = add_player({66});
    settle(*p);
    // Nothing advances the loop counter in this fixture, so the test sets it to give the record
    // known values.
    server.loop_count = 500;
    p->input.jump = true;
    ASSERT_GT(hold_until_advertised(*p), 0);
    // The transition has to be noted while thrust is still deferred; the record then stays open
    // until the physics starts and fills in the second loop number.
    p->note_jetpack_transition_sent(true, 77);
    ASSERT_TRUE(p->last_jetpack_transition_debug);
    EXPECT_EQ(p->last_jetpack_transition_debug->stamp, 77);
    EXPECT_EQ(p->last_jetpack_transition_debug->server_loop, 500);
    EXPECT_FALSE(p->last_jetpack_transition_debug->physics_started);
    // Set before the three steps, so the third one, where thrust begins, records 503.
    server.loop_count = 503;
    for (int i = 0; i < 3; ++i) p->update(DT);
    ASSERT_TRUE(p->_jetpack_physics_active);
    EXPECT_TRUE(p->last_jetpack_transition_debug->physics_started);
    EXPECT_EQ(p->last_jetpack_transition_debug->physics_started_server_loop,
              std::optional<std::int64_t>(503));
    EXPECT_EQ(p->get_debug_movement_state().jetpack_transition->stamp, 77);
}

// --- parachute ----------------------------------------------------------------------------------

TEST_F(FlightTest, JumpPressWhileRisingArmsAndOpensOnceTheBodyStopsRising) {
    auto p = add_player({72}, HIGH_EYE_Z);
    // Negative vz is upward. The press cannot open the canopy yet, but it is remembered as pending
    // and the key stays held.
    p->set_velocity(0.0, 0.0, -0.3);  // rising
    p->input.jump = true;
    p->update(DT);
    EXPECT_TRUE(p->_parachute_deploy_pending);
    EXPECT_FALSE(p->parachute_active);
    int steps = 0;
    while (!p->parachute_active && steps < 120) {
        // The speed before the step is what decides: a step that begins while rising must leave
        // the canopy closed, and the first one that begins at zero or falling opens it.
        const double vz_before = p->vz;
        p->update(DT);
        ++steps;
        if (!p->parachute_active) {
            EXPECT_LT(vz_before, 0.0);
        } else {
            EXPECT_GE(vz_before, 0.0);
        }
    }
    ASSERT_TRUE(p->parachute_active);
    EXPECT_TRUE(p->_parachute_used_this_fall);
    ASSERT_TRUE(p->last_parachute_event);
    EXPECT_EQ(p->last_parachute_event->reason, "deploy");
    EXPECT_EQ(p->world_update_snapshot().state_byte & WU_STATE_CANOPY, WU_STATE_CANOPY);
}

TEST_F(FlightTest, StockOwnerCanopyPhysicsWaitsForTheOwnerRowHandoff) {
    auto p = add_player({72}, HIGH_EYE_Z);
    p->input.jump = true;
    p->update(DT);
    ASSERT_TRUE(p->parachute_active);
    EXPECT_FALSE(p->_parachute_physics_active);  // advertised first

    // Stands in for the owner's row being queued. Only then is the physics change scheduled, so
    // that the server's body does not slow down before the owner has been told of the canopy.
    p->record_owner_anchor(1, p->position());  // replication queued the owner row
    ASSERT_EQ(p->_parachute_physics_schedule.size(), 1u);
    const std::int64_t due = p->_parachute_physics_schedule.front().due;
    EXPECT_EQ(due, p->_parachute_fallback_clock + 3);
    // The change is due three ticks ahead: two steps leave the physics off and the third switches
    // it on. The flag on the world object is checked after one further step.
    for (int i = 0; i < 2; ++i) {
        p->update(DT);
        EXPECT_FALSE(p->_parachute_physics_active);
    }
    p->update(DT);
    EXPECT_TRUE(p->_parachute_physics_active);
    p->update(DT);
    EXPECT_TRUE(p->_world_object->flags.parachute_active);
}

TEST_F(FlightTest, UnsentCanopyStateIsScheduledAfterThirtySteps) {
    auto p = add_player({72}, HIGH_EYE_Z - 100.0);
    p->input.jump = true;
    p->update(DT);
    ASSERT_TRUE(p->parachute_active);
    // No owner row is recorded here. Together with the opening step this makes thirty, at which
    // point the change is scheduled anyway and the unsent count starts again at 0. The physics is
    // still off because the entry is not yet due.
    for (int i = 0; i < 29; ++i) p->update(DT);
    EXPECT_EQ(p->_parachute_physics_schedule.size(), 1u);
    EXPECT_EQ(p->_parachute_unsent_frames, 0);
    EXPECT_FALSE(p->_parachute_physics_active);
}

TEST_F(FlightTest, BotsDeployWithHoverOnlyAndTheirPhysicsFollowsAtOnce) {
    auto bot = add_player({72}, HIGH_EYE_Z);
    bot->is_bot = true;
    // For a bot the jump key neither opens nor arms the canopy. Hover opens it, and the physics
    // joins in the same step with nothing scheduled, since a bot has no client to wait for.
    bot->input.jump = true;
    bot->update(DT);
    EXPECT_FALSE(bot->parachute_active);
    EXPECT_FALSE(bot->_parachute_deploy_pending);
    bot->input.hover = true;
    bot->update(DT);
    EXPECT_TRUE(bot->parachute_active);
    EXPECT_TRUE(bot->_parachute_physics_active);
    EXPECT_TRUE(bot->_parachute_physics_schedule.empty());
}

TEST_F(FlightTest, NoCanopyWithAPackOrTooCloseToTheGround) {
    // Carrying a pack rules the canopy out, even with the key held through ten falling steps.
    auto stacked = add_player({66, 72}, HIGH_EYE_Z);
    stacked->input.hover = true;
    for (int i = 0; i < 10; ++i) stacked->update(DT);
    EXPECT_FALSE(stacked->parachute_active);

    // At four units up the press is kept as pending but the canopy stays shut. The landing case in
    // the next test opens from twelve.
    auto low = add_player({72}, STANDING_EYE_Z - 4.0);
    ASSERT_TRUE(low->_parachute_ground_clearance());
    EXPECT_NEAR(*low->_parachute_ground_clearance(), 4.0, 1e-9);
    low->input.jump = true;
    low->update(DT);
    EXPECT_TRUE(low->_parachute_deploy_pending);
    EXPECT_FALSE(low->parachute_active);
}

TEST_F(FlightTest, CanopyClosesWhenLiftedTimedOutOrLanded) {
    for (const std::string reason : {"lifted", "timeout", "landed"}) {
        auto p = add_player({72}, reason == "landed" ? STANDING_EYE_Z - 12.0 : HIGH_EYE_Z);
        p->is_bot = true;  // canopy physics follows at once
        p->input.hover = true;
        p->update(DT);
        ASSERT_TRUE(p->parachute_active) << reason;
        // An upward speed closes the canopy as lifted. For the timeout, starting the count at 1799
        // steps, nearly 30 seconds at 60 a second, saves stepping through all of them.
        if (reason == "lifted") p->set_velocity(0.0, 0.0, -0.2);
        if (reason == "timeout") p->_parachute_open_frames = 1799;
        // The 900 steps are only an upper bound, there to give the landing case time to drift
        // down; the loop ends as soon as the canopy closes.
        for (int i = 0; i < 900 && p->parachute_active; ++i) p->update(DT);
        EXPECT_FALSE(p->parachute_active) << reason;
        ASSERT_TRUE(p->last_parachute_event);
        EXPECT_EQ(p->last_parachute_event->reason, reason);
        EXPECT_FALSE(p->last_parachute_event->active);
    }
}

TEST_F(FlightTest, CanopyLatchForbidsASecondOpeningInOneFall) {
    auto p = add_player({72}, HIGH_EYE_Z - 50.0);
    p->is_bot = true;
    p->input.hover = true;
    p->update(DT);
    ASSERT_TRUE(p->parachute_active);
    p->set_velocity(0.0, 0.0, -0.2);
    p->update(DT);
    ASSERT_FALSE(p->parachute_active);  // lifted
    // The key is let go for one step so that the next press is a new one. The canopy staying shut
    // for 60 steps is then due to the latch and not to a key that was never released.
    p->input.hover = false;
    p->update(DT);
    p->input.hover = true;
    for (int i = 0; i < 60; ++i) p->update(DT);
    EXPECT_FALSE(p->parachute_active);
    // The coordinates do not change; the call to set_position is what resets the latch. The key is
    // released and pressed again for the same reason as before.
    p->set_position(p->x, p->y, p->z);  // a teleport clears the latch
    p->input.hover = false;
    p->update(DT);
    p->input.hover = true;
    p->update(DT);
    EXPECT_TRUE(p->parachute_active);
}

TEST_F(FlightTest, LateCanopyCostsWhatAFreeFallToTheSameSpeedCosts) {
    // A free fall from a height: the mover's own landing damage and the speed it hit with.
    auto faller = add_player({6}, STANDING_EYE_Z - 25.0);
    double impact_vz = 0.0;
    int raw = 0;
    for (int i = 0; i < 600 && raw == 0; ++i) {
        // Read before each step, so when the loop ends it holds the speed the body carried into
        // the landing step, before the landing changed it.
        impact_vz = faller->vz;
        faller->update(DT);
        raw = faller->last_fall_result;
    }
    // The damage must be well above the tolerance of 3 used below, or a result of zero could pass
    // as a match.
    ASSERT_GT(raw, 10);

    auto p = add_player({72});
    settle(*p);
    p->is_bot = true;
    p->parachute_active = true;  // the canopy opened a step before impact
    // The mover's own damage is given as 0, so nearly the whole amount has to come from the
    // parachute code, worked out from the impact speed. Opening at the last moment therefore does
    // not cancel the fall.
    const int with_canopy = p->_parachute_after_move(DT, true, impact_vz, false, 0);
    EXPECT_NEAR(with_canopy, raw, 3);
    EXPECT_FALSE(p->parachute_active);
    EXPECT_EQ(p->last_parachute_event->reason, "landed");
    EXPECT_FALSE(p->_parachute_fall_touched);

    // Each landing closes the canopy, so it has to be opened again before the next call. When both
    // sides report damage the larger one counts and they are not added, hence 99.
    p->parachute_active = true;
    EXPECT_EQ(p->_parachute_after_move(DT, true, impact_vz, false, 99), 99);  // mover's larger
    p->parachute_active = true;
    EXPECT_EQ(p->_parachute_after_move(DT, true, 0.05, true, 0), 0);  // a gentle canopy landing
    // With no landing in the step, the mover's value of 7 comes back unchanged in spite of the
    // high speed.
    EXPECT_EQ(p->_parachute_after_move(DT, false, impact_vz, false, 7), 7);  // untouched fall
}

}  // namespace
}  // namespace kelvarn
