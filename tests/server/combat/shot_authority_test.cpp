// Deciding a trigger pull on a real server on the flat map: the order of the state checks, the
// validation against the simulated eye and aim, and the cadence of the fire lane.

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using test::EYE_Z;

// Drives the combat system directly, with hand-built shot packets for one spawned player, and
// reads the outcome from its return value, the captured log, the rejection counters and the
// magazine. The fixture puts the shooter at a fixed spot facing +x; each test bends one condition
// and calls the handler. Order matters within a test: spawn first, then orientation, tool or
// state, then the shot, because later steps build on what the spawn set up. Cadence is judged from
// the frame labels in the packets, so tests can fire in one instant and still describe shots
// spread over time.
class ShotAuthorityTest : public test::FlatServerTest {
  protected:
    ShotAuthorityTest() {
        shooter = add_player(0, retail::TEAM1, "Shooter");
        shooter->spawn(100.5, 100.5, EYE_Z);
        shooter->set_orientation_vector(1, 0, 0);
        // The labels the tests send, 100 frames apart or between 900 and 959, all stay below this
        // newest input label.
        shooter->_input_newest_label = 1000;
        shooter->spawned_at = monotonic_seconds() - 60;  // no spawn protection left
    }

    // A shot from the shooter's eye (moved by `offset`) along `aim`, labelled `label`.
    packets::ShootPacket shot(std::array<double, 3> aim, std::array<double, 3> offset = {},
                              std::int32_t label = 900) const {
        // The shooter id and seed keep the packet's defaults; the handler is given the player
        // object separately.
        packets::ShootPacket packet;
        packet.loop_count = label;
        // The eye is read when the packet is built, so a packet made in advance fits only while
        // the shooter stands at the same place.
        const auto eye = shooter->eye();
        packet.x = static_cast<float>(eye[0] + offset[0]);
        packet.y = static_cast<float>(eye[1] + offset[1]);
        packet.z = static_cast<float>(eye[2] + offset[2]);
        packet.ori_x = static_cast<float>(aim[0]);
        packet.ori_y = static_cast<float>(aim[1]);
        packet.ori_z = static_cast<float>(aim[2]);
        return packet;
    }

    // Looks the kind up without inserting it, and a kind that has not been counted yet reads as 0,
    // so callers can take a baseline before the first refusal.
    std::int64_t rejected(const std::string& kind) {
        const auto& counts = combat::anticheat_stats(*shooter).rejected;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    CombatSystem& combat() { return get_combat_system(server); }

    PlayerPtr shooter;
};

// Unit vector in the horizontal plane, turned from +x, which is the way the fixture faces. Its dot
// product with that facing is the cosine: 75 degrees gives about 0.259 and 76 degrees about 0.242,
// the 0.24 printed in the mismatch reason.
std::array<double, 3> aim_at_degrees(double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    return {std::cos(radians), std::sin(radians), 0.0};
}

TEST_F(ShotAuthorityTest, ValidationRefusesEachFaultWithItsReasonCounterAndOneLine) {
    // A wall three blocks in front of the eye, in the shooter's own row; the flat world is
    // shared with later tests, so the wall goes again at the end.
    const int wall_z = static_cast<int>(std::floor(EYE_Z));
    server.world_manager->set_block(102, 100, wall_z, true);
    struct Case {
        const char* what;
        packets::ShootPacket packet;
        const char* reason;  // null: accepted
        const char* counter;
    };
    // The limits are probed from both sides: 8.0 passes and 8.01 does not. Those offsets run
    // sideways along y, clear of the wall, while the occluded origin lies at x = 103.5, beyond the
    // block that spans 102 to 103. A null counter marks a refusal whose count is not checked.
    const std::vector<Case> cases{
        {"origin 8.0 away", shot({1, 0, 0}, {0, 8.0, 0}), nullptr, nullptr},
        {"origin 8.01 away", shot({1, 0, 0}, {0, 8.01, 0}), "reason=shot_origin_far(8.01)",
         "shot_origin_far"},
        {"origin behind the wall", shot({1, 0, 0}, {3.0, 0, 0}), "reason=shot_origin_occluded",
         "shot_origin_occluded"},
        {"aim 75 degrees off", shot(aim_at_degrees(75.0)), nullptr, nullptr},
        {"aim 76 degrees off", shot(aim_at_degrees(76.0)), "reason=shot_direction_mismatch(0.24)",
         "shot_direction_mismatch"},
        {"zero aim", shot({0, 0, 0}), "reason=zero_orientation", nullptr},
    };
    std::int32_t label = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shooter->spawn(100.5, 100.5, EYE_Z);  // fresh lanes and a full magazine
        shooter->set_orientation_vector(1, 0, 0);
        shooter->spawned_at = monotonic_seconds() - 60;
        packets::ShootPacket packet = c.packet;
        // Labels run 200, 300 and so on, 100 frames apart, well over the rifle's 30, so cadence
        // cannot be the cause of a refusal here.
        packet.loop_count = label += 100;
        // Taken before the shot so that the check below measures this case's increase alone.
        const std::int64_t before = c.counter ? rejected(c.counter) : 0;
        test::LogCapture logs;
        combat().handle_shot(*shooter, packet);
        if (c.reason == nullptr) {
            EXPECT_EQ(logs.count("shot dropped"), 0u);
            // An accepted shot costs one round even though it hits nobody; a refused one must
            // leave the magazine full.
            EXPECT_EQ(shooter->ammo_clip, shooter->get_weapon_profile().clip_size - 1);
            continue;
        }
        EXPECT_EQ(logs.count("shot dropped"), 1u);
        EXPECT_EQ(logs.count(c.reason), 1u);
        EXPECT_EQ(shooter->ammo_clip, shooter->get_weapon_profile().clip_size);
        if (c.counter) {
            EXPECT_EQ(rejected(c.counter), before + 1);
        }
    }
    // The checks above are EXPECTs, which let the loop go on after a failure; an ASSERT there
    // would return early and leave the wall standing.
    server.world_manager->set_block(102, 100, wall_z, false);
}

TEST_F(ShotAuthorityTest, DropLinesAreLimitedToTwentyPerTenSecondsPerPlayer) {
    test::LogCapture logs;
    // A zero aim is refused every time, so 25 pulls give 25 refusals, of which the last five leave
    // no line.
    for (int i = 0; i < 25; ++i) combat().handle_shot(*shooter, shot({0, 0, 0}));
    EXPECT_EQ(logs.count("shot dropped"), 20u);
}

TEST_F(ShotAuthorityTest, StateChecksComeFirstAndCountNothing) {
    struct Case {
        const char* reason;
        std::function<void(Player&)> arrange;
    };
    const std::vector<Case> cases{
        {"reason=not_spawned", [](Player& p) { p.spawned = false; }},
        {"reason=carrying_objective", [](Player& p) { p.pickup_burdensome = true; }},
        {"reason=held_tool_not_a_weapon", [](Player& p) { p.set_tool(retail::BLOCK_TOOL); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Spawning again has to undo the previous case, such as its cleared spawned flag, so that
        // each case meets just its own obstacle.
        shooter->spawn(100.5, 100.5, EYE_Z);
        shooter->set_orientation_vector(1, 0, 0);
        c.arrange(*shooter);
        test::LogCapture logs;
        // An origin far from the eye: validation would refuse and count it, were it reached.
        EXPECT_FALSE(combat().handle_shot(*shooter, shot({1, 0, 0}, {0, 20, 0})));
        EXPECT_EQ(logs.count(c.reason), 1u);
        // Compared with zero rather than a baseline, so a count left by any earlier case would
        // fail as well.
        EXPECT_EQ(rejected("shot_origin_far"), 0);
        EXPECT_EQ(combat::anticheat_stats(*shooter).shots, 0);
    }
}

TEST_F(ShotAuthorityTest, ShotsFarEnoughApartByLabelAreBothAcceptedWhenTheyArriveTogether) {
    // Rifle: 0.5 s is 30 frames. The three packets are handled in the same instant.
    const auto first = shot({1, 0, 0}, {}, 900);
    const auto second = shot({1, 0, 0}, {}, 930);
    // 930 is exactly 30 frames after 900 and passes; 959 is 29 after 930, one frame short, and is
    // the single drop.
    const auto third = shot({1, 0, 0}, {}, 959);
    test::LogCapture logs;
    combat().handle_shot(*shooter, first);
    combat().handle_shot(*shooter, second);
    combat().handle_shot(*shooter, third);
    EXPECT_EQ(combat::anticheat_stats(*shooter).shots, 2);
    EXPECT_EQ(logs.count("shot dropped"), 1u);
    EXPECT_EQ(logs.count("reason=fire_rate"), 1u);
    EXPECT_EQ(shooter->ammo_clip, shooter->get_weapon_profile().clip_size - 2);
}

TEST_F(ShotAuthorityTest, TheMountedGunToolIsRefusedAndCountedWhileUnmounted) {
    shooter->set_tool(retail::MG_TOOL);
    test::LogCapture logs;
    EXPECT_FALSE(combat().handle_shot(*shooter, shot({1, 0, 0})));
    EXPECT_EQ(rejected("mg_fire_unmounted"), 1);
    EXPECT_EQ(logs.count("reason=mg_fire_unmounted"), 1u);
    // The refusal has to come under its own reason, not as a cadence drop.
    EXPECT_EQ(logs.count("reason=fire_rate"), 0u);
}

TEST_F(ShotAuthorityTest, AnAssaultBurstRidesOnItsFirstRoundThenOpensANewOne) {
    shooter->set_tool(retail::ASSAULT_RIFLE_TOOL);
    // Read after the tool change, since the magazine size depends on the weapon in hand.
    const int clip = shooter->ammo_clip;
    combat().handle_shot(*shooter, shot({1, 0, 0}, {}, 900));
    // Two follow-ups six frames apart, on the burst's label even though the lane would refuse.
    combat().handle_shot(*shooter, shot({1, 0, 0}, {}, 906));
    combat().handle_shot(*shooter, shot({1, 0, 0}, {}, 912));
    EXPECT_EQ(combat::anticheat_stats(*shooter).shots, 3);
    EXPECT_EQ(shooter->ammo_clip, clip - 3);
    // The follow-ups raise the count but leave the first label at 900. The lookup throws if no
    // burst was recorded, which fails the test.
    const AssaultBurst burst = combat()._assault_bursts.at(shooter->id);
    EXPECT_EQ(burst.count, 3);
    EXPECT_EQ(burst.first_loop, 900);
    // A fourth round opens a new burst through the lane: too early by label and by arrival.
    test::LogCapture logs;
    // 918 is only 18 frames after the burst's first label. The capture starts just before this
    // shot, so the logged drop is this one.
    combat().handle_shot(*shooter, shot({1, 0, 0}, {}, 918));
    EXPECT_EQ(logs.count("reason=fire_rate"), 1u);
    EXPECT_EQ(combat::anticheat_stats(*shooter).shots, 3);
}

TEST_F(ShotAuthorityTest, TheMinigunModelStartsSlowUnlessTheBarrelsWereSpunUp) {
    for (const bool spun : {false, true}) {
        SCOPED_TRACE(spun);
        // Runs are kept by player id and both passes use the same player, so the slow run of the
        // first pass must not carry over into the second.
        combat().forget_player(shooter->id);
        shooter->spawn(100.5, 100.5, EYE_Z);
        shooter->set_orientation_vector(1, 0, 0);
        shooter->set_tool(retail::MINIGUN_TOOL);
        shooter->input.secondary_fire = spun;
        combat().handle_shot(*shooter, shot({1, 0, 0}));
        const MinigunRun run = combat()._minigun_runs.at(shooter->id);
        EXPECT_DOUBLE_EQ(run.interval, spun ? 0.1 : 0.28);
        const auto& lane = shooter->_action_lanes.at("fire");
        // The lane is a little more lenient than the model while the barrels are slow: 0.28 / 1.15
        // is about 0.243 s. Once spun up, both use 0.1 s with no such division.
        EXPECT_NEAR(lane.interval, spun ? 0.1 : 0.28 / 1.15, 1e-12);
    }
}

TEST_F(ShotAuthorityTest, AReloadIsAcceptedOnlyWhenThePlayerCanStartOne) {
    // An empty magazine leaves room for a reload; the second request below meets a reload already
    // running and is turned down.
    shooter->ammo_clip = 0;
    EXPECT_TRUE(combat().handle_weapon_reload(*shooter));
    EXPECT_TRUE(shooter->reloading);
    EXPECT_FALSE(combat().handle_weapon_reload(*shooter));  // a magazine gun does not restart
}

}  // namespace
}  // namespace kelvarn
