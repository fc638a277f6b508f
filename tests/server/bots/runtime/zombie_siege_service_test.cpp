// The siege service on a pillar fixture: its analysis jobs resume across calls within their
// allowance (a hand-stepped budget clock), the orders it publishes in each phase, the carried
// plan, and a failing pass contained with one log line a minute.

#include "server/bots/runtime/zombie_siege_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/retail_enums.h"
#include "solid_world.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

using Cell = VoxelCoordinate;

constexpr int GROUND = SOLID_WORLD_GROUND;
constexpr int SURVIVOR = 3;

// A survivor stands on top of a pillar whose highest block is at z 190, with three infected bots
// on the ground around it. Bot ids ascend in list order, and the order checks rely on that when
// they match order i to member i.
struct Siege {
    int mode_token = 0;
    std::shared_ptr<SolidWorld> world = std::make_shared<SolidWorld>();
    SiegeView view;
    Siege() {
        world->pillar(100, 100, 190);
        // Only the address matters here: it identifies the running mode, and a later test swaps in
        // another address to make the service forget its analyses. The view points into this
        // object, so a copied Siege would still refer to the first one's token.
        view.mode = &mode_token;
        view.map_name = "pillar";
        view.phase = ZombiePhase::ACTIVE;
        view.survivors = {{SURVIVOR, standing_on(100, 100, 190)}};
        view.members = {{11, standing_on(104, 100, GROUND)},
                        {12, standing_on(96, 101, GROUND)},
                        {13, standing_on(100, 106, GROUND)}};
        // The lambda holds its own shared pointer to the same world, so pillars changed after
        // construction are seen by the probe.
        view.probe = [w = world](int x, int y, int z) { return (*w)(x, y, z); };
    }
};

SecondsClock fixed(double value) {
    return [value] { return value; };
}

// A budget clock that advances a fixed amount at every reading.
SecondsClock ticking(double per_read) {
    // The time lives behind a shared pointer because a std::function may be copied, and every copy
    // has to advance the same clock. The first reading already returns per_read, not zero.
    auto now = std::make_shared<double>(0.0);
    return [now, per_read] { return *now += per_read; };
}

TEST(ZombieSiegeService, AnalysisJobsResumeAcrossCallsWithinTheAllowance) {
    // Each reading of the budget clock costs 0.4 ms: three job steps per 1 ms call.
    ZombieSiegeService service(SIEGE_BUDGET_SECONDS, fixed(0.0), ticking(0.0004));
    Siege siege;
    int calls = 0;
    std::vector<ObjectiveSnapshot> orders;
    // The game time stays at 100.0, so progress comes only from the job carried between calls. The
    // cap of 20000 turns a job that never finishes into a failed check instead of a hang.
    while (calls < 20000 && service.stats().at("plans") == 0) {
        orders = service.objectives(siege.view, 100.0);
        ++calls;
        if (calls == 1) {
            EXPECT_TRUE(service.job_pending()) << "the isolation test goes on";
        }
    }
    EXPECT_GT(calls, 2) << "the analysis was spread over calls";
    EXPECT_EQ(service.stats().at("analyses"), 1);
    EXPECT_EQ(service.stats().at("isolated"), 1);
    EXPECT_EQ(service.stats().at("plans_found"), 1);

    // The same analysis in one call when the allowance never runs out.
    ZombieSiegeService whole(SIEGE_BUDGET_SECONDS, fixed(0.0), fixed(0.0));
    // The budget clock stands still here, so no allowance is ever used up and the isolation test
    // and the plan both finish inside one call.
    const auto at_once = whole.objectives(siege.view, 100.0);
    EXPECT_EQ(whole.stats().at("plans"), 1);
    const SiegeInfo* a = service.analysis(SURVIVOR);
    const SiegeInfo* b = whole.analysis(SURVIVOR);
    ASSERT_TRUE(a && b && a->plan && b->plan);
    EXPECT_TRUE(a->isolated);
    EXPECT_EQ(a->floor_z, GROUND);
    // Height falls as z grows, so GROUND - 1 is the pillar cell resting directly on the ground.
    // Removing that single cell cuts the whole column loose.
    EXPECT_EQ(a->plan->cut, (std::vector<Cell>{{100, 100, GROUND - 1}}));
    EXPECT_EQ(a->plan->cut, b->plan->cut);
    EXPECT_EQ(orders.size(), at_once.size());

    // With the plan, the horde digs the cut: one "zombie_order" per bot, ascending.
    ASSERT_EQ(at_once.size(), 3U);
    int diggers = 0;
    for (std::size_t i = 0; i < at_once.size(); ++i) {
        const ObjectiveSnapshot& o = at_once[i];
        EXPECT_EQ(o.kind, "zombie_order");
        EXPECT_EQ(o.team, ZombieMode::ZOMBIE_TEAM);
        EXPECT_EQ(o.carrier_id, siege.view.members[i].player_id);
        EXPECT_EQ(o.attacker, SURVIVOR);
        EXPECT_EQ(o.progress, 0.0);
        EXPECT_EQ(o.expires_in, -1.0);
        // Which bots dig is left open. A digger must carry the full cut, any other bot must
        // surround with no cells, and at least one digger is required below.
        if (o.state == role_code("dig_root")) {
            ++diggers;
            EXPECT_EQ(o.cells, a->plan->cut);
        } else {
            EXPECT_EQ(o.state, role_code("surround"));
            EXPECT_TRUE(o.cells.empty());
        }
    }
    EXPECT_GE(diggers, 1);
    EXPECT_EQ(whole.stats().at("orders"), 3);
    EXPECT_EQ(whole.stats().at("dig_orders"), diggers);
    EXPECT_EQ(whole.debug_rows().size(), 3U);
}

TEST(ZombieSiegeService, AJobCarriedOverReadsTheProbeOfTheCallThatStepsIt) {
    ZombieSiegeService service(SIEGE_BUDGET_SECONDS, fixed(0.0), ticking(0.0004));
    Siege siege;
    // The flag is shared with the probe wrapper, so setting it after the first call makes any
    // later read through that old wrapper fail the test.
    const auto retired = std::make_shared<bool>(false);
    const SolidProbe probe = siege.view.probe;
    siege.view.probe = [probe, retired](int x, int y, int z) {
        EXPECT_FALSE(*retired) << "a world of an earlier call was read";
        return probe(x, y, z);
    };
    service.objectives(siege.view, 100.0);
    // Without a job left over from the first call, the loop below would prove nothing about which
    // probe a resumed job reads.
    ASSERT_TRUE(service.job_pending());
    *retired = true;  // that world is gone; the next call brings its own
    siege.view.probe = probe;
    for (int call = 0; call < 20000 && service.stats().at("plans") == 0; ++call)
        service.objectives(siege.view, 100.0);
    EXPECT_EQ(service.stats().at("plans_found"), 1);
}

TEST(ZombieSiegeService, OrdersByPhaseAndSides) {
    struct Case {
        const char* name;
        std::function<void(Siege&)> change;
        // An empty list means that nothing is published. {0, 0, 0} means three orders, one per
        // bot, each with state 0, which is plain pursuit without a siege role.
        std::vector<int> roles;  // per published order, ascending bot id
        bool analysed;
    };
    const Case cases[] = {
        {"countdown: no orders",
         [](Siege& s) { s.view.phase = ZombiePhase::COUNTDOWN; },
         {},
         false},
        {"only human infected: no orders",
         [](Siege& s) {
             for (HordeMember& m : s.view.members) m.is_bot = false;
         },
         {},
         false},
        {"no living survivor: no orders", [](Siege& s) { s.view.survivors.clear(); }, {}, false},
        {"a survivor 48 blocks from every infected is not analysed",
         [](Siege& s) {
             // The bots' x goes from 104, 96 and 100 to 164, 156 and 160, so the nearest is still
             // about 56 blocks from the survivor at x 100, beyond the 48 limit. They still get
             // pursuit orders.
             for (HordeMember& m : s.view.members) m.position.x += 60.0;
         },
         {0, 0, 0},
         false},
        {"a world without a solid probe: pursuit only",
         [](Siege& s) { s.view.probe = {}; },
         {0, 0, 0},
         false},
        {"a survivor on the ground is hunted",
         [](Siege& s) {
             // On the ground there is no pillar to cut, so the analysis exists but leads to the
             // same pursuit orders as no analysis at all.
             s.view.survivors = {{SURVIVOR, standing_on(100, 104, GROUND)}};
         },
         {0, 0, 0},
         true},
    };
    for (const Case& c : cases) {
        // Each case gets a new service, so an analysis kept from one case cannot satisfy the next.
        ZombieSiegeService service(SIEGE_BUDGET_SECONDS, fixed(0.0), fixed(0.0));
        Siege siege;
        c.change(siege);
        std::vector<int> roles;
        for (const ObjectiveSnapshot& o : service.objectives(siege.view, 100.0))
            roles.push_back(o.state);
        EXPECT_EQ(roles, c.roles) << c.name;
        EXPECT_EQ(service.analysis(SURVIVOR) != nullptr, c.analysed) << c.name;
    }
}

TEST(ZombieSiegeService, APlanCarriesOverSmallMovesUntilItIsDue) {
    ZombieSiegeService service(SIEGE_BUDGET_SECONDS, fixed(0.0), fixed(0.0));
    Siege siege;
    // The fixture's own pillar is removed first, so the one placed from x 99 is the only support,
    // for the survivor at x 100 now and at x 101 after the move.
    siege.world->extra.clear();
    siege.world->pillar(99, 100, 190, 3);
    service.objectives(siege.view, 100.0);
    ASSERT_EQ(service.stats().at("plans_found"), 1);
    // A copy, not a reference, because later calls may replace the analysis that owns the cut.
    const auto cut = service.analysis(SURVIVOR)->plan->cut;

    // 3 s later he stands one block over: the isolation test repeats and keeps the plan.
    siege.view.survivors = {{SURVIVOR, standing_on(101, 100, 190)}};
    service.objectives(siege.view, 103.0);
    EXPECT_EQ(service.stats().at("analyses"), 2);
    EXPECT_EQ(service.stats().at("plans"), 1);
    EXPECT_EQ(service.analysis(SURVIVOR)->plan->cut, cut);

    // Once the plan is 6 s old it is made again.
    service.objectives(siege.view, 106.5);
    EXPECT_EQ(service.stats().at("plans"), 2);

    // A new mode object forgets the analyses.
    int other_mode = 0;
    siege.view.mode = &other_mode;
    // Intermission keeps this call from starting a new analysis, so the null result below shows
    // that the old one was dropped.
    siege.view.phase = ZombiePhase::INTERMISSION;
    service.objectives(siege.view, 107.0);
    EXPECT_EQ(service.analysis(SURVIVOR), nullptr);
    EXPECT_TRUE(service.last_orders().empty());
}

TEST(ZombieSiegeService, AFailingPassLogsOnceAMinuteAndResets) {
    test::LogCapture logs;
    ZombieSiegeService service(SIEGE_BUDGET_SECONDS, fixed(0.0), fixed(0.0));
    Siege siege;
    // A healthy pass comes first, so that there are orders and an analysis for the failure to
    // clear.
    ASSERT_EQ(service.objectives(siege.view, 100.0).size(), 3U);
    ASSERT_FALSE(service.last_orders().empty());

    siege.view.probe = [](int, int, int) -> bool { throw std::runtime_error("probe broke"); };
    siege.view.survivors[0].position.x += 5.0;  // a move, so the analysis runs again
    // The second log line is due because 161.5 is 60.5 s after the one at 101. The failure at 130
    // is silent but must still return nothing and reset the service.
    for (double now : {101.0, 130.0, 161.5}) {
        EXPECT_TRUE(service.objectives(siege.view, now).empty()) << now;
        EXPECT_TRUE(service.last_orders().empty()) << "reset at " << now;
        EXPECT_EQ(service.analysis(SURVIVOR), nullptr) << now;
    }
    EXPECT_EQ(logs.count("zombie siege planning failed; horde falls back to hunting"), 2U)
        << "101 and 161.5; 130 falls within the minute";
}

TEST(ZombieSiegeService, LoadoutsAndPiles) {
    EXPECT_TRUE(loadout_can_dig({retail::SPADE_TOOL}));
    EXPECT_FALSE(loadout_can_dig({retail::BLOCK_TOOL}));
    EXPECT_TRUE(loadout_can_build({retail::BLOCK_TOOL}));
    EXPECT_TRUE(loadout_can_build({28}));
    EXPECT_FALSE(loadout_can_build({}));

    const Vector3 top = standing_on(100, 100, 190);
    const std::vector<Vector3> hunters = {standing_on(100, 100, GROUND),
                                          standing_on(101, 101, GROUND),
                                          standing_on(110, 100, GROUND)};
    // Only horizontal distance can explain the count: the hunters are far below the survivor, yet
    // those offset by (0, 0) and (1, 1) count and the one 10 blocks away does not.
    EXPECT_EQ(piles_now({top}, hunters), 2);
    EXPECT_EQ(piles_now({}, hunters), 0);
}

}  // namespace
}  // namespace kelvarn::bots
