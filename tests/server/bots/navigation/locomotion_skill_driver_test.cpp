#include "server/bots/navigation/locomotion_skill_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <regex>

#include "server/bots/navigation/skill_geometry.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

// A corner column reaching the waterbed keeps the file full height.
std::shared_ptr<nav::SimpleVoxelWorld> world_of(kelvarn::test::VxlWriter writer,
                                                std::vector<VoxelChange> changes = {}) {
    writer.fill_column(511, 511, 239, 0xFF405060u);
    MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    const auto bytes = writer.bytes();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    snapshot.changed_cells = std::move(changes);
    auto world = std::make_shared<nav::SimpleVoxelWorld>();
    world->load(snapshot);
    return world;
}

std::shared_ptr<nav::SimpleVoxelWorld> heightmap(const std::function<int(int, int)>& top,
                                                 std::vector<VoxelChange> changes = {}) {
    kelvarn::test::VxlWriter writer(512, 240);
    writer.heightmap(top, 0xFF405060u);
    return world_of(std::move(writer), std::move(changes));
}

// Searches finish within one call: the slice clock never moves.
SliceClock frozen() {
    return [] { return 0.0; };
}

PlayerSnapshot body_at(int x, int y, int support, std::vector<int> loadout = {2, 5},
                       int blocks = 40) {
    PlayerSnapshot s;
    s.player_id = 3;
    s.generation = 1;
    s.life_id = 1;
    s.alive = true;
    s.spawned = true;
    s.position = node_position({x, y, support});
    s.eye = {s.position.x, s.position.y, s.position.z - 0.4};
    s.orientation = {1, 0, 0};
    s.grounded = true;
    s.loadout = std::move(loadout);
    s.blocks = blocks;
    return s;
}

std::int64_t metric(const LocomotionSkillDriver& driver, const std::string& name) {
    const auto it = driver.metrics().find(name);
    return it == driver.metrics().end() ? 0 : it->second;
}

// The destination of the running skill's current step, read from its description.
std::string current_destination(const LocomotionSkillDriver& driver, const PlayerSnapshot& s) {
    static const std::regex pattern(R"(->(\(\d+, \d+, \d+\)))");
    std::smatch match;
    const std::string text = driver.describe(s);
    if (!std::regex_search(text, match, pattern)) return {};
    return match[1];
}

const std::optional<BotProfile> NO_PROFILE;

TEST(LocomotionSkillDriver, ReplansThreeTimesThenBacksOff) {
    const auto world = heightmap([](int, int) { return 200; });
    LocomotionSkillDriver driver(*world, frozen());
    const SkillRequest pillar{"pillar_up", std::nullopt, std::nullopt, 3, 0};
    PlayerSnapshot s = body_at(100, 100, 200);
    auto command = driver.request(s, NO_PROFILE, pillar, 1.0);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, "running");
    EXPECT_EQ(command->role, "pillar_up:pillar_jump");
    EXPECT_EQ(driver.describe(s),
              "pillar_up:0/3 pillar (100, 100, 200)->(100, 100, 199) dig=0 build=1 last=");
    // Carried far off its pillar each decision, the bot fails and plans again from where it is.
    double now = 1.0;
    for (int failure = 1; failure <= 4; ++failure) {
        now += 0.1;
        s.position.x += 5;
        command = driver.request(s, NO_PROFILE, pillar, now);
        EXPECT_EQ(metric(driver, "pillar_up_fail_off_plan"), failure);
        if (failure <= 3) {
            ASSERT_TRUE(command) << failure;
            EXPECT_EQ(command->status, "running");
            EXPECT_TRUE(driver.active(s));
        } else {
            EXPECT_FALSE(command);
            EXPECT_FALSE(driver.active(s));
        }
    }
    EXPECT_EQ(metric(driver, "pillar_up_start"), 4);
    ASSERT_EQ(driver.events().size(), 4u);
    EXPECT_EQ(driver.events().back().reason, "off_plan");
    EXPECT_EQ(driver.events().back().kind, "pillar");
    EXPECT_EQ(driver.describe(s), "idle(last=off_plan)");
    // The same order waits out the 8 s back-off.
    EXPECT_FALSE(driver.request(s, NO_PROFILE, pillar, now + 7.9));
    EXPECT_EQ(metric(driver, "pillar_up_start"), 4);
    EXPECT_TRUE(driver.request(s, NO_PROFILE, pillar, now + 8.1));
    EXPECT_EQ(metric(driver, "pillar_up_start"), 5);
}

TEST(LocomotionSkillDriver, AStepTimeOutWhileWadingBacksOffAtOnce) {
    const auto world = heightmap([](int, int) { return 200; });
    LocomotionSkillDriver driver(*world, frozen());
    const SkillRequest bridge{"bridge", std::nullopt, Vector3{1, 0, 0}, 0, 4};
    PlayerSnapshot s = body_at(100, 100, 200);
    ASSERT_TRUE(driver.request(s, NO_PROFILE, bridge, 1.0));
    s.wade = true;
    EXPECT_FALSE(driver.request(s, NO_PROFILE, bridge, 4.6));
    EXPECT_EQ(metric(driver, "bridge_fail_step_timeout"), 1);
    EXPECT_EQ(metric(driver, "bridge_start"), 1);
    EXPECT_FALSE(driver.active(s));
}

TEST(LocomotionSkillDriver, AStalledSkillIsAbandoned) {
    struct Case {
        bool wade;
        int support;  // the body's: dry ground, or the waterbed
        double limit;
    };
    for (const Case c : {Case{false, 200, 7.0}, Case{true, 239, 4.0}}) {
        // A cliff of tough blocks east of the body: the staircase swings on without effect.
        std::vector<VoxelChange> tough;
        for (int x = 101; x <= 104; ++x)
            for (int z = 190; z <= 239; ++z) tough.push_back({x, 100, z, true, 0x405060u, 100.0});
        const int support = c.support;
        const auto world =
            heightmap([support](int x, int) { return x > 100 ? 190 : support; }, tough);
        LocomotionSkillDriver driver(*world, frozen());
        const SkillRequest stairs{"dig_staircase_up", std::nullopt, Vector3{1, 0, 0}, 3, 0};
        PlayerSnapshot s = body_at(100, 100, c.support);
        s.wade = c.wade;
        s.grounded = !c.wade;
        auto command = driver.request(s, NO_PROFILE, stairs, 10.0);
        ASSERT_TRUE(command) << c.wade;
        EXPECT_EQ(command->role, std::string(c.wade ? "water_" : "") + "staircase:stair_dig");
        for (double now = 10.25; now < 10.0 + c.limit - 0.01; now += 0.25) {
            command = driver.request(s, NO_PROFILE, stairs, now);
            ASSERT_TRUE(command) << now;
            EXPECT_EQ(command->status, "running") << now;
        }
        EXPECT_FALSE(driver.request(s, NO_PROFILE, stairs, 10.0 + c.limit + 0.05));
        EXPECT_EQ(metric(driver, "staircase_stalled"), 1) << c.wade;
        EXPECT_EQ(driver.events().back().reason, "stalled");
        EXPECT_FALSE(driver.active(s));
        // No re-plan, and the back-off holds the order for 8 s.
        EXPECT_FALSE(driver.request(s, NO_PROFILE, stairs, 10.0 + c.limit + 7.9));
        EXPECT_EQ(metric(driver, "staircase_start"), 1);
    }
}

TEST(LocomotionSkillDriver, ATimedOutDestinationIsAvoidedForTwentySeconds) {
    // A platform three levels up east of the body; the bot never moves, so every step times out.
    const auto world = heightmap([](int x, int) { return x >= 104 ? 197 : 200; });
    LocomotionSkillDriver driver(*world, frozen());
    // Blocks only: every step times out within the stall limit.
    const PlayerSnapshot s = body_at(100, 100, 200, {5}, 40);
    const SkillRequest climb{"climb", node_position({106, 100, 197}), std::nullopt, 0, 0};
    ASSERT_TRUE(driver.request(s, NO_PROFILE, climb, 0.0));
    // The destination of the step each failure timed out on, in failure order.
    std::vector<std::string> timed_out{current_destination(driver, s)};
    ASSERT_FALSE(timed_out[0].empty()) << driver.describe(s);
    double now = 0.0;
    while (metric(driver, "climb_fail_step_timeout") < 4 && now < 60.0) {
        now += 0.1;
        const auto before = metric(driver, "climb_fail_step_timeout");
        driver.request(s, NO_PROFILE, climb, now);
        if (metric(driver, "climb_fail_step_timeout") == before || !driver.active(s)) continue;
        // The re-plan never ends its first step on a cell that timed out.
        const std::string next = current_destination(driver, s);
        for (const std::string& cell : timed_out) EXPECT_NE(next, cell) << now;
        timed_out.push_back(next);
    }
    timed_out.resize(4);
    ASSERT_EQ(metric(driver, "climb_fail_step_timeout"), 4);
    EXPECT_FALSE(driver.active(s));
    // Past the back-off, the cells whose twenty seconds still run are still avoided...
    const double later = now + 8.05;
    ASSERT_TRUE(driver.request(s, NO_PROFILE, climb, later));
    const std::string after = current_destination(driver, s);
    ASSERT_EQ(driver.events().size(), timed_out.size());
    for (std::size_t i = 0; i < timed_out.size(); ++i) {
        if (driver.events()[i].time + 20.0 > later) {
            EXPECT_NE(after, timed_out[i]) << i;
        }
    }
    // ...and once they have, the first plan's way is taken again.
    driver.cancel(s);
    ASSERT_TRUE(driver.request(s, NO_PROFILE, climb, now + 30.0));
    EXPECT_EQ(current_destination(driver, s), timed_out[0]);
}

TEST(LocomotionSkillDriver, RequestsAreIdempotentAndPlannedFromTheBody) {
    const auto world = heightmap([](int, int) { return 200; });
    LocomotionSkillDriver driver(*world, frozen());
    PlayerSnapshot s = body_at(100, 100, 200);
    // A target five levels up plans five levels whatever the level count says.
    SkillRequest pillar{"pillar_up", node_position({100, 100, 195}), std::nullopt, 2, 0};
    ASSERT_TRUE(driver.request(s, NO_PROFILE, pillar, 1.0));
    EXPECT_EQ(driver.describe(s).substr(0, 14), "pillar_up:0/5 ");
    SkillRequest moved = pillar;
    moved.target->x += 2.0;
    for (double now = 1.1; now < 1.5; now += 0.1) driver.request(s, NO_PROFILE, moved, now);
    EXPECT_EQ(metric(driver, "pillar_up_start"), 1);
    moved.target->x += 1.0;  // three cells from the first: a new order
    driver.request(s, NO_PROFILE, moved, 1.6);
    EXPECT_EQ(metric(driver, "pillar_up_start"), 2);

    // Satisfied orders do nothing; a bridge order is never satisfied.
    driver.cancel(s);
    const SkillRequest low{"pillar_up", node_position({100, 100, 201}), std::nullopt, 1, 0};
    EXPECT_FALSE(driver.request(s, NO_PROFILE, low, 2.0));
    const SkillRequest bridge =
        SkillRequest::from_directive("bridge", node_position({100, 100, 200}), s);
    EXPECT_EQ(bridge.length, 1);
    EXPECT_TRUE(driver.request(s, NO_PROFILE, bridge, 2.1));

    const SkillRequest stairs =
        SkillRequest::from_directive("dig_staircase_up", {110.5, 104.5, 190.2}, s);
    EXPECT_EQ(stairs.kind, "dig_staircase_up");
    EXPECT_EQ(stairs.levels, 8);
    EXPECT_EQ(stairs.direction, (Vector3{10, 4, 0}));
    EXPECT_EQ(SkillRequest::from_directive("fortify", {1, 2, 3}, s).kind, "climb");
    EXPECT_TRUE(is_skill_directive("pillar_up"));
    EXPECT_FALSE(is_skill_directive("fortify"));
}

TEST(LocomotionSkillDriver, SlotsBelongToOneLife) {
    const auto world = heightmap([](int, int) { return 200; });
    LocomotionSkillDriver driver(*world, frozen());
    PlayerSnapshot s = body_at(100, 100, 200);
    const SkillRequest pillar{"pillar_up", std::nullopt, std::nullopt, 3, 0};
    ASSERT_TRUE(driver.request(s, NO_PROFILE, pillar, 1.0));
    // Death drops the skill; the next life starts with an empty slot in the same place.
    s.alive = false;
    EXPECT_FALSE(driver.step(s, NO_PROFILE, 1.1));
    EXPECT_FALSE(driver.active(s));
    s.alive = true;
    s.life_id = 2;
    EXPECT_EQ(driver.describe(s), "");
    EXPECT_FALSE(driver.step(s, NO_PROFILE, 1.2));
    EXPECT_EQ(driver.describe(s), "idle(last=)");
    EXPECT_EQ(driver.slot_count(), 1u);
    // The 257th bot evicts the slot entered first.
    for (int id = 10; id < 10 + 256; ++id) {
        PlayerSnapshot other = s;
        other.player_id = id;
        driver.step(other, NO_PROFILE, 2.0);
    }
    EXPECT_EQ(driver.slot_count(), 256u);
    EXPECT_EQ(driver.describe(s), "");
    driver.reset();
    EXPECT_EQ(driver.slot_count(), 0u);
}

TEST(LocomotionSkillDriver, GapsAreBridgedAndRetriedAfterAPause) {
    const auto world = heightmap([](int x, int) { return x >= 103 && x <= 105 ? 239 : 200; });
    LocomotionSkillDriver driver(*world, frozen());
    const PlayerSnapshot s = body_at(100, 100, 200, {2, 5}, 10);
    const auto command = driver.consider_gap(s, NO_PROFILE, 1.0, {120.5, 100.5, 197.75});
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, "running");
    EXPECT_EQ(driver.describe(s).substr(0, 9), "bridge:0/");
    // Toward solid ground there is nothing to bridge; the next look, at the same chasm as
    // above, waits 1.5 s.
    PlayerSnapshot t = body_at(100, 150, 200, {2, 5}, 10);
    t.player_id = 4;
    EXPECT_FALSE(driver.consider_gap(t, NO_PROFILE, 1.0, {100.5, 180.5, 197.75}));
    EXPECT_FALSE(driver.consider_gap(t, NO_PROFILE, 2.4, {120.5, 150.5, 197.75}));
    EXPECT_TRUE(driver.consider_gap(t, NO_PROFILE, 2.6, {120.5, 150.5, 197.75}));
}

// Main ground west of x = 100 three levels above the waterbed; open water east of it.
std::shared_ptr<nav::SimpleVoxelWorld> shore() {
    return heightmap([](int x, int) { return x < 100 ? 236 : 239; });
}

PlayerSnapshot swimmer(int x, int y) {
    PlayerSnapshot s = body_at(x, y, 239, {5}, 20);
    s.wade = true;
    s.grounded = false;
    return s;
}

TEST(LocomotionSkillDriver, ClimbOutWaitsForItsGraceAndABeatableSwim) {
    const auto world = shore();
    ASSERT_NE(world->atlas(), nullptr);
    struct Case {
        const char* name;
        bool recovering;
        double swim;
        double considered_at;  // first decision time that begins a search, or < 0: none by 12 s
    };
    const Case cases[] = {
        {"recovering", true, 10.0, 0.6},
        {"patient", false, 10.0, 6.0},
        {"the swim is quicker", false, 1.0, 9.0 + 1e-9},  // until the swim estimate + 8 s ends
    };
    for (const Case& c : cases) {
        LocomotionSkillDriver driver(*world, frozen());
        const PlayerSnapshot s = swimmer(104, 100);
        double first = -1.0;
        for (int i = 0; i <= 120 && first < 0; ++i) {
            const double now = i * 0.1;
            const auto command =
                driver.consider_water(s, NO_PROFILE, now, std::nullopt, c.swim, c.recovering);
            if (metric(driver, "climb_out_start") + metric(driver, "climb_out_no_plan") > 0) {
                first = now;
                EXPECT_TRUE(command) << c.name;
            }
        }
        EXPECT_GE(first, c.considered_at - 1e-6) << c.name;
        EXPECT_LE(first, c.considered_at + 0.1 + 2.0) << c.name;  // slow estimates retry in 2 s
        EXPECT_EQ(metric(driver, "climb_out_start"), 1) << c.name;
    }
}

TEST(LocomotionSkillDriver, AClimbOutMustNotLandFarFromTheGoal) {
    const auto world = shore();
    struct Case {
        const char* name;
        std::optional<Vector3> goal;
        double swim;
        bool accepted;
    };
    const Case cases[] = {
        {"goal behind the cliff", Vector3{60.5, 100.5, 233.75}, 20.0, true},
        {"goal out at sea", Vector3{160.5, 100.5, 236.75}, 20.0, false},
        {"no known exit: anywhere", Vector3{160.5, 100.5, 236.75},
         std::numeric_limits<double>::infinity(), true},
        {"no goal", std::nullopt, 20.0, true},
    };
    for (const Case& c : cases) {
        LocomotionSkillDriver driver(*world, frozen());
        // Fifteen columns out: the shore lies farther from a goal out at sea than the body.
        const PlayerSnapshot s = swimmer(114, 100);
        driver.consider_water(s, NO_PROFILE, 0.0, c.goal, c.swim, true);
        const auto command = driver.consider_water(s, NO_PROFILE, 0.7, c.goal, c.swim, true);
        EXPECT_EQ(metric(driver, "climb_out_start"), c.accepted ? 1 : 0) << c.name;
        EXPECT_EQ(metric(driver, "climb_out_no_plan"), c.accepted ? 0 : 1) << c.name;
        EXPECT_EQ(command.has_value(), c.accepted) << c.name;
    }
}

TEST(LocomotionSkillDriver, AWetEpisodeSurvivesABriefFoothold) {
    const auto world = shore();
    LocomotionSkillDriver driver(*world, frozen());
    const PlayerSnapshot s = swimmer(104, 100);
    // Wet from 0 to 5 s, dry for 2 s, wet again: the episode still began at 0.
    for (double now = 0.0; now < 5.0; now += 0.5)
        driver.consider_water(s, NO_PROFILE, now, std::nullopt, 10.0, false);
    for (double now = 5.0; now < 7.0; now += 0.5) driver.left_water(s, now);
    EXPECT_TRUE(driver.consider_water(s, NO_PROFILE, 7.0, std::nullopt, 10.0, false));
    // Three dry seconds end it: the next swim starts a new grace.
    LocomotionSkillDriver other(*world, frozen());
    for (double now = 0.0; now < 5.0; now += 0.5)
        other.consider_water(s, NO_PROFILE, now, std::nullopt, 10.0, false);
    for (double now = 5.0; now <= 8.0; now += 0.5) other.left_water(s, now);
    EXPECT_FALSE(other.consider_water(s, NO_PROFILE, 8.5, std::nullopt, 10.0, false));
    EXPECT_TRUE(std::isinf(LocomotionSkillDriver::swim_seconds_to_shore(*world, s)));
}

TEST(LocomotionSkillDriver, StuckBodiesAreHelpedOnlyBelowTheirGoal) {
    // A flat main ground with a tower three levels up and one two levels up.
    const auto world = heightmap([](int x, int y) {
        if (y >= 100 && y <= 104 && x >= 105 && x <= 108) return 197;
        if (y >= 120 && y <= 124 && x >= 105 && x <= 108) return 198;
        return 200;
    });
    LocomotionSkillDriver driver(*world, frozen());
    PlayerSnapshot low = body_at(100, 102, 200);
    PlayerSnapshot two = body_at(100, 122, 200);
    two.player_id = 4;
    const Vector3 high_goal = node_position({106, 102, 197});
    const Vector3 two_goal = node_position({106, 122, 198});
    for (double now = 0.0; now < 5.9; now += 0.5) {
        EXPECT_FALSE(driver.consider_stuck(low, NO_PROFILE, now, high_goal));
        EXPECT_FALSE(driver.consider_stuck(two, NO_PROFILE, now, two_goal));
    }
    EXPECT_FALSE(driver.consider_stuck(two, NO_PROFILE, 6.1, two_goal));
    const auto command = driver.consider_stuck(low, NO_PROFILE, 6.1, high_goal);
    EXPECT_EQ(metric(driver, "stuck_considered"), 1);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->role.substr(0, 10), "pit_climb:");
}

TEST(LocomotionSkillDriver, ASearchSpreadOverDecisionsIsGivenUpAfterFiveSeconds) {
    // A target far above open ground with only two blocks: the search wanders its whole square.
    const auto world = heightmap([](int, int) { return 200; });
    // Every clock read moves a second on, so each decision's slice ends at its first check.
    double clock_now = 0.0;
    LocomotionSkillDriver driver(*world, [&clock_now] { return clock_now += 1.0; });
    const PlayerSnapshot s = body_at(100, 100, 200, {5}, 2);
    const SkillRequest climb{"climb", node_position({110, 100, 180}), std::nullopt, 0, 0};
    double now = 1.0;
    EXPECT_FALSE(driver.request(s, NO_PROFILE, climb, now));
    EXPECT_TRUE(driver.active(s));
    EXPECT_EQ(driver.describe(s), "idle(last=) searching=climb");
    while (now < 5.95) {
        now += 0.1;
        EXPECT_FALSE(driver.request(s, NO_PROFILE, climb, now));
        ASSERT_TRUE(driver.active(s)) << now;  // still pending, resumed each decision
    }
    now += 0.1;
    EXPECT_FALSE(driver.request(s, NO_PROFILE, climb, now));
    EXPECT_EQ(metric(driver, "climb_search_timeout"), 1);
    EXPECT_FALSE(driver.active(s));
    // The same order waits 3 s before it searches again.
    EXPECT_FALSE(driver.request(s, NO_PROFILE, climb, now + 2.9));
    EXPECT_FALSE(driver.active(s));
    driver.request(s, NO_PROFILE, climb, now + 3.1);
    EXPECT_TRUE(driver.active(s));
}

}  // namespace
}  // namespace kelvarn::bots
