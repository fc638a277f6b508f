// The brain's decision order, cadence, per-life state, automatic reload, intent stamping, role
// texts and the pure traversal, crowd and exclusion rules.

#include "server/bots/controller/simple_bot_brain.h"

#include <gtest/gtest.h>

#include "brain_fixture.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {
namespace {

// The tests reach the brain two ways. Some feed whole frames to decide and check the intent that
// comes back; others call one rule directly with a hand-built _BotState, so that a single clock or
// route step decides the outcome. Heights grow downward: support 196 lies above support 200. Times
// are plain seconds handed in by the test, so each limit can be probed on both sides. The clip
// sizes noted here are what the reload cases are measured against.
constexpr int RIFLE = 6;      // clip 10
constexpr int SHOTGUN = 9;    // clip 5
constexpr int SHOTGUN2 = 10;  // clip 2

using Brain = test::FlatBrain;

// A goal 100 units east of the usual bot position. Frames built with it give the bot a job to do;
// a frame built without it leads to the idle role checked in RoleTexts.
const Vector3 ANCHOR = test::standing(200.5, 100.5, 200);

// Writes the same clip and reserve twice, in the per-weapon list and in the fields for the weapon
// in hand, so the two views agree. Tests that give a second weapon or change the held one
// overwrite these fields afterwards.
PlayerSnapshot armed(int id, int tool, int clip, int reserve) {
    PlayerSnapshot p = test::bot(id, 2, test::standing(100.5, 100.5, 200));
    p.loadout = {tool};
    p.weapon_tool = tool;
    p.tool = tool;
    p.weapon_ammo = {{tool, clip, reserve}};
    p.ammo_clip = clip;
    p.ammo_reserve = reserve;
    return p;
}

// The interval is an eighth of a second and its end is inclusive: after a decision at 1.0, a frame
// at 1.1 gives nothing and one at 1.125 decides. 1.125 is exact in binary, so rounding cannot blur
// the limit.
TEST(SimpleBotBrain, DecidesOncePerIntervalAndStartsAFreshStatePerLife) {
    Brain b;
    PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
    EXPECT_TRUE(b.brain.decide(test::frame_for({self}, 1, 1.0, 1, ANCHOR)));
    EXPECT_FALSE(b.brain.decide(test::frame_for({self}, 1, 1.1, 2, ANCHOR)));
    EXPECT_TRUE(b.brain.decide(test::frame_for({self}, 1, 1.125, 3, ANCHOR)));

    // Each change is a captureless lambda, which converts to the plain function pointer held here.
    struct Change {
        const char* what;
        void (*apply)(PlayerSnapshot&);
    };
    // The changes pile up on the same snapshot. Each is still tested alone, because the brain has
    // already decided on the earlier ones by the time the next is applied.
    const Change changes[] = {
        {"life", [](PlayerSnapshot& p) { p.life_id += 1; }},
        {"carried entity", [](PlayerSnapshot& p) { p.carried_entity_id = 7; }},
        {"can shoot", [](PlayerSnapshot& p) { p.can_shoot = !p.can_shoot; }},
    };
    // Time moves a full second per case, to 3.0, 4.0 and 5.0, far beyond the interval, so a
    // missing intent could not be blamed on the cadence.
    double now = 2.0;
    for (const Change& c : changes) {
        // The 5 is a marker planted in the old state. Reading 0 after the decision shows that the
        // state was replaced and not carried over. States are looked up by bot id and generation,
        // here 1 and 1.
        b.brain.state_of({1, 1})->escape_attempts = 5;
        c.apply(self);
        now += 1.0;
        ASSERT_TRUE(b.brain.decide(test::frame_for({self}, 1, now, 10, ANCHOR))) << c.what;
        EXPECT_EQ(b.brain.state_of({1, 1})->escape_attempts, 0) << c.what;
    }
    // Dead or missing observers give nothing.
    self.alive = false;
    // Both frames come later than the last decision by a second or more, so the refusal stems from
    // the observer and not from the interval.
    EXPECT_FALSE(b.brain.decide(test::frame_for({self}, 1, now + 1.0, 11, ANCHOR)));
    EXPECT_FALSE(b.brain.decide(test::frame_for({}, 1, now + 2.0, 12, ANCHOR)));
}

// Naming the epoch already in use must keep the states, so a repeated reset for one map costs the
// bots nothing. A different epoch clears them all.
TEST(SimpleBotBrain, ANewMapEpochDropsEveryStateOnce) {
    Brain b;
    const PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
    b.brain.decide(test::frame_for({self}, 1, 1.0, 1, ANCHOR));
    b.brain.reset_for_map(1);
    EXPECT_EQ(b.brain.states().size(), 1u);
    b.brain.reset_for_map(2);
    EXPECT_TRUE(b.brain.states().empty());
    // A state has to exist again before the removal of a single bot can be seen, so the bot
    // decides once more in the new epoch.
    b.brain.decide(test::frame_for({self}, 1, 2.0, 2, ANCHOR, 2));
    b.brain.reset_bot(1, 1);
    EXPECT_TRUE(b.brain.states().empty());
}

// A reload needs less than half a clip, some reserve, no recent damage and the weapon in hand.
// Half is not rounded: for a clip of 5 it is 2.5, so 2 reloads and 3 does not; for a clip of 2 it
// is 1, so 1 does not.
TEST(SimpleBotBrain, QuietIntentsReloadALowClip) {
    struct Case {
        int tool, clip, reserve;
        bool reloads;
        // Ten seconds without damage counts as quiet, while one second does not, as the ninth case
        // shows.
        double damaged_ago = 10.0;
        int held = -2;  // -2: the tool itself
    };
    // The last four cases each break one condition: no reserve, a full clip, damage one second
    // ago, and another tool in hand.
    const Case cases[] = {
        {RIFLE, 4, 20, true},           {RIFLE, 5, 20, false},   {SHOTGUN, 2, 10, true},
        {SHOTGUN, 3, 10, false},        {SHOTGUN2, 0, 10, true}, {SHOTGUN2, 1, 10, false},
        {RIFLE, 0, 0, false},           {RIFLE, 10, 20, false},  {RIFLE, 2, 20, false, 1.0},
        {RIFLE, 2, 20, false, 10.0, 2},
    };
    for (const Case& c : cases) {
        Brain b;
        PlayerSnapshot self = armed(1, c.tool, c.clip, c.reserve);
        // Only the held weapon changes; the loadout and ammunition still describe c.tool.
        if (c.held != -2) self.weapon_tool = c.held;
        // The default of ten seconds gives -5.0, a time before zero, which the rule has to take as
        // long ago.
        self.last_damage_at = 5.0 - c.damaged_ago;
        const auto intent = b.brain.decide(test::frame_for({self}, 1, 5.0, 1, ANCHOR));
        ASSERT_TRUE(intent);
        // This holds even while another tool is in hand: the intent asks for the weapon first, and
        // the reload has to wait for a later decision.
        EXPECT_EQ(intent->tool_id, c.tool);
        // Comparing the two truth values checks both directions, so an unwanted reload fails as
        // surely as a missing one.
        EXPECT_EQ(intent->action.kind == BotActionKind::RELOAD, c.reloads)
            << c.tool << " clip " << c.clip << " reserve " << c.reserve;
        if (c.reloads) {
            EXPECT_EQ(intent->action.tool_id, c.tool);
        }
    }
}

TEST(SimpleBotBrain, IntentsCarryTheFrameAndLiveBriefly) {
    Brain b;
    const PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
    PerceptionFrame frame = test::frame_for({self}, 1, 3.0, 41, ANCHOR, 1, 0);
    // The mode epoch is set to a value unlike the other numbers in the frame, so a mix-up between
    // the fields would show.
    frame.mode_epoch = 6;
    const auto intent = b.brain.decide(frame);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->bot_id, 1);
    EXPECT_EQ(intent->bot_generation, 1);
    EXPECT_EQ(intent->frame_id, 41);
    EXPECT_EQ(intent->mode_epoch, 6);
    EXPECT_EQ(intent->life_id, 1);
    // The intent may be stamped later than its frame, so the 0.4 s lifetime is measured from the
    // intent's own creation time and not from the frame's.
    EXPECT_GE(intent->created_at, frame.created_at);
    EXPECT_NEAR(intent->expires_at - intent->created_at, 0.4, 1e-6);
    ASSERT_FALSE(intent->debug_navigation.empty());
    // Checking the first and last names pins both ends of the debug list, so a reader of the list
    // can rely on that order.
    EXPECT_EQ(intent->debug_navigation.front().first, "corridor_expansions");
    EXPECT_EQ(intent->debug_navigation.back().first, "support_escape_attempted");
    // Built for a frame without the observer: any life.
    _IntentArgs args;
    args.debug_role = "x";
    // The frame has no players, so there is no life to copy and -1 takes its place.
    EXPECT_EQ(b.brain._intent(test::frame_for({}, 1, 3.0, 42), args).life_id, -1);
}

TEST(SimpleBotBrain, RoleTexts) {
    Brain b;
    PlayerSnapshot self = armed(1, RIFLE, 10, 20);
    // No mode job: stand.
    EXPECT_EQ(b.brain.decide(test::frame_for({self}, 1, 1.0, 1))->debug_role, "idle_no_goal");
    // Standing at the goal.
    const auto decision = objective_decision_for(test::frame_for({self}, 1, 3.0, 3, ANCHOR), self);
    ASSERT_TRUE(decision);
    self.position = decision->position;
    const auto arrived = b.brain.decide(test::frame_for({self}, 1, 3.0, 3, ANCHOR));
    EXPECT_EQ(arrived->debug_role, decision->role + ":arrived");
}

// All limits are exclusive: at exactly 28, 13 or 22 the primary is chosen. The two sniper limits
// leave a band from 13 to 22 where the bot keeps what it holds, so small changes of distance do
// not make it swap back and forth. At 15, for example, a held sniper stays and a held pistol stays
// too.
TEST(WeaponChoice, ASidearmServesAnEmptyPrimaryUnder28AndASniperUnder13Or22WhenHeld) {
    struct Case {
        int primary;
        int primary_clip;
        int held;
        double distance;
        int chosen;
        const char* why;
    };
    constexpr int SNIPER = retail::SNIPER_TOOL, PISTOL = retail::PISTOL_TOOL;
    const Case cases[] = {
        {RIFLE, 0, RIFLE, 27.9, PISTOL, "an empty primary clip, near"},
        {RIFLE, 0, RIFLE, 28.0, RIFLE, "an empty primary clip at 28"},
        {RIFLE, 5, RIFLE, 5.0, RIFLE, "a loaded rifle, near"},
        {SNIPER, 5, SNIPER, 12.9, PISTOL, "a sniper under 13"},
        {SNIPER, 5, SNIPER, 13.0, SNIPER, "a sniper at 13"},
        {SNIPER, 5, PISTOL, 21.9, PISTOL, "the sidearm in hand under 22"},
        {SNIPER, 5, PISTOL, 22.0, SNIPER, "the sidearm in hand at 22"},
    };
    for (const Case& c : cases) {
        PlayerSnapshot p = armed(1, c.primary, c.primary_clip, 20);
        // This replaces the one-weapon loadout from armed. The pistol is given a loaded clip, so
        // it is a usable choice in every case.
        p.loadout = {c.primary, PISTOL};
        p.weapon_ammo = {{c.primary, c.primary_clip, 20}, {PISTOL, 6, 12}};
        p.weapon_tool = c.held;
        EXPECT_EQ(SimpleBotBrain::_weapon_tool(p, c.distance), c.chosen) << c.why;
    }
}

// The fuel limit belongs to the pack and is inclusive, and a bot must also stand on dry ground.
// Flying and climbing are separate abilities: the glide pack gains the first without the second.
// Jumping stays available in all cases, airborne and wading included.
TEST(MovementAbilities, AJetpackFliesOnlyWithItsFuelReserve) {
    struct Case {
        int pack;
        double fuel;
        bool grounded, wade;
        bool flies, climbs;
        const char* why;
    };
    const Case cases[] = {
        {retail::JETPACK_NORMAL, 59.9, true, false, false, false, "normal below 60"},
        {retail::JETPACK_NORMAL, 60.0, true, false, true, true, "normal at 60 climbs"},
        {retail::JETPACK2, 54.0, true, false, false, false, "glide below 54.1"},
        {retail::JETPACK2, 54.1, true, false, true, false, "glide at 54.1 never climbs"},
        {retail::JETPACK_ENGINEER, 56.3, true, false, false, false, "engineer below 56.4"},
        {retail::JETPACK_ENGINEER, 56.4, true, false, true, true, "engineer at 56.4"},
        {retail::JETPACK_NORMAL, 100.0, false, false, false, false, "airborne"},
        {retail::JETPACK_NORMAL, 100.0, true, true, false, false, "wading"},
        {0, 100.0, true, false, false, false, "no pack"},
    };
    for (const Case& c : cases) {
        PlayerSnapshot p = armed(1, RIFLE, 5, 20);
        p.jetpack_id = c.pack;
        p.jetpack_fuel = c.fuel;
        p.grounded = c.grounded;
        p.wade = c.wade;
        const auto abilities = SimpleBotBrain::_movement_abilities(p);
        EXPECT_TRUE(abilities.contains(MovementAffordance::JUMP)) << c.why;
        EXPECT_EQ(abilities.contains(MovementAffordance::JETPACK), c.flies) << c.why;
        EXPECT_EQ(abilities.contains(MovementAffordance::JETPACK_CLIMB), c.climbs) << c.why;
    }
}

// A bot's place among its team's bots, sorted by id, decides everything here. Places 0 to 5 cycle
// through three styles, the lower half detours to the negative side, and the lane is (place - 2.5)
// * 8: place 0 gives -20 and place 5 gives 20. The ids are added unsorted to show that list order
// does not matter.
TEST(TraversalPersonality, SixBotsSpreadOverStylesSidesAndLanes) {
    std::vector<PlayerSnapshot> team;
    for (int id : {14, 3, 8, 21, 5, 30})
        team.push_back(test::bot(id, 2, test::standing(10.5, 100.5, 200)));
    team.push_back(test::bot(2, 3, test::standing(10.5, 100.5, 200)));  // the other side
    // The human has id 1 and the enemy bot id 2, both below the team's lowest bot id. Counting
    // either would move every bot to another place and break the expected rows.
    PlayerSnapshot human = test::bot(1, 2, test::standing(10.5, 100.5, 200));
    human.is_bot = false;
    team.push_back(human);
    const int ids[] = {3, 5, 8, 14, 21, 30};
    const _TraversalStyle styles[] = {_TraversalStyle::DRY,    _TraversalStyle::SWIM,
                                      _TraversalStyle::BRIDGE, _TraversalStyle::DRY,
                                      _TraversalStyle::SWIM,   _TraversalStyle::BRIDGE};
    const int signs[] = {-1, -1, -1, 1, 1, 1};
    const double lanes[] = {-20, -12, -4, 4, 12, 20};
    const Vector3 goal = test::standing(210.5, 100.5, 200);
    for (int i = 0; i < 6; ++i) {
        const PerceptionFrame frame = test::frame_for(team, ids[i], 1.0, 1);
        // The observer stands first in the frame's player list. This is a reference into that
        // frame, so the frame must outlive it.
        const PlayerSnapshot& self = frame.players.front();
        const _TraversalPersonality p = SimpleBotBrain::_traversal_personality(frame, self);
        EXPECT_EQ(p.style, styles[i]) << ids[i];
        EXPECT_EQ(p.detour_sign, signs[i]) << ids[i];
        EXPECT_NEAR(p.forward_bias, -0.2, 1e-9) << "the fallback profile";
        const Vector3 lane = SimpleBotBrain::_team_lane_segment_goal(frame, self, goal);
        EXPECT_NEAR(lane.y - self.position.y, lanes[i], 1e-9) << ids[i];
        // The goal is 200 units away, so the plan goes to a point 56 ahead, shifted by the forward
        // bias of -0.2, which makes 55.8.
        EXPECT_NEAR(lane.x - self.position.x, 56.0 - 0.2, 1e-9) << ids[i];
    }
    // Near goals are planned to exactly; detours alternate sides and stay on the map.
    const PerceptionFrame frame = test::frame_for(team, 3, 1.0, 1);
    // This goal is 90 units away, near enough to be returned unchanged, with neither lane offset
    // nor bias.
    EXPECT_EQ(SimpleBotBrain::_team_lane_segment_goal(frame, frame.players.front(),
                                                      test::standing(100.5, 100.5, 200)),
              test::standing(100.5, 100.5, 200));
    // A zero bias keeps the expected detour points to whole steps: 8 forward and 48 sideways.
    const _TraversalPersonality p{_TraversalStyle::DRY, -1, 0.0};
    PlayerSnapshot edge = frame.players.front();
    // Close to the map's border, the first detour would end at 20.5 - 48 = -27.5 and is clamped to
    // 1.0. The second takes the other side and reaches 68.5.
    edge.position.y = 20.5;
    const Vector3 far{210.5, 20.5, edge.position.z};
    const Vector3 first = SimpleBotBrain::_dry_detour_segment_goal(edge, far, p, 1);
    const Vector3 second = SimpleBotBrain::_dry_detour_segment_goal(edge, far, p, 2);
    EXPECT_DOUBLE_EQ(first.y, 1.0) << "clamped into the map";
    EXPECT_DOUBLE_EQ(first.x, edge.position.x + 8.0);
    EXPECT_DOUBLE_EQ(second.y, 20.5 + 48.0);
    EXPECT_DOUBLE_EQ(second.z, edge.position.z);
}

// Two bots on the same spot have no direction between them, so the sides must come from something
// else that differs. The lower id goes to positive y and the higher to negative y; if both chose
// the same side they would stay stuck together.
TEST(CrowdSeparation, TeammatesOnOneSpotPartSidewaysAndNeverTurnBack) {
    PlayerSnapshot low = test::bot(1, 2, test::standing(50.5, 50.5, 200));
    PlayerSnapshot high = test::bot(2, 2, test::standing(50.5, 50.5, 200));
    MovementIntent walk;
    walk.direction = {1.0, 0.0, 0.0};
    // The walk intent is captured by reference, so the later change of its affordance reaches the
    // calls made after it.
    const auto moved = [&](const std::vector<PlayerSnapshot>& players, int id) {
        return SimpleBotBrain::_crowd_adjusted_movement(test::frame_for(players, id, 1.0, 1), walk,
                                                        BotAction{})
            .direction;
    };
    const Vector3 a = moved({low, high}, 1), b = moved({low, high}, 2);
    EXPECT_GT(a.y, 0.0);
    EXPECT_LT(b.y, 0.0);
    EXPECT_NEAR(a.x, 0.35, 1e-9) << "keeps its minimum forward share";
    // A teammate right ahead on the line: no sideways remainder, the bot keeps its way.
    high.position.x += 0.5;
    const Vector3 ahead = moved({low, high}, 1);
    EXPECT_NEAR(ahead.x, 1.0, 1e-9);
    // Enemies, humans and bots far above are ignored; jumps are never bent.
    high.team = 3;
    EXPECT_EQ(moved({low, high}, 1), walk.direction);
    walk.affordance = MovementAffordance::JUMP;
    high.team = 2;
    EXPECT_EQ(moved({low, high}, 1), walk.direction);
}

// A failed jump is excluded for 12 s, one out of the water for 20 s, a breach or a walk for
// 60 s; a given lifetime replaces the rule's.
TEST(EdgeExclusion, AFailedEdgeIsExcludedForItsKindsLifetime) {
    using MA = MovementAffordance;
    const Vector3 at = test::standing(100.5, 100.5, 200);
    const NodeKey here{100, 100, 200}, east{101, 100, 200};
    // The two jumps differ in the support height of their edge, and that height alone moves the
    // lifetime from 12 to 20 seconds.
    const NodeKey wet{100, 100, nav::WATER_SUPPORT_Z}, wet_east{101, 100, nav::WATER_SUPPORT_Z};
    struct Case {
        nav::RouteStep step;
        std::optional<double> lifetime;
        EdgeKey edge;
        double expected;
        const char* why;
    };
    nav::RouteStep jump{test::standing(101.5, 100.5, 200), MA::JUMP, std::nullopt,
                        EdgeKey{here, east}};
    nav::RouteStep wet_jump{test::standing(101.5, 100.5, 200), MA::JUMP, std::nullopt,
                            EdgeKey{wet, wet_east}};
    nav::RouteStep breach{test::standing(101.5, 100.5, 200), MA::BREACH, nav::BreachPlan{},
                          std::nullopt};
    // The plan's own source and destination name the edge, as the step's edge field is left empty.
    breach.breach->source = here;
    breach.breach->destination = east;
    nav::RouteStep walk{test::standing(103.5, 100.5, 200), MA::WALK, std::nullopt, std::nullopt};
    const Case cases[] = {
        {jump, std::nullopt, {here, east}, 12.0, "a jump"},
        {wet_jump, std::nullopt, {wet, wet_east}, 20.0, "a jump out of the water"},
        {breach, std::nullopt, {here, east}, 60.0, "a breach"},
        {walk, std::nullopt, {here, east}, 60.0, "a walk, toward its next column"},
        {jump, 3.0, {here, east}, 3.0, "a given lifetime"},
    };
    for (const Case& c : cases) {
        Brain b;
        _BotState state;
        state.route = {c.step};
        state.route_index = 0;
        // With the clock at 50, the entries run out at 62, 70, 110, 110 and 53. The map stores
        // this end time and not the duration.
        b.brain._invalidate_current_edge(state, at, 50.0, c.lifetime);
        ASSERT_EQ(state.blocked_edges.size(), 1u) << c.why;
        const auto found = state.blocked_edges.find(c.edge);
        ASSERT_NE(found, state.blocked_edges.end()) << c.why;
        EXPECT_DOUBLE_EQ(found->second, 50.0 + c.expected) << c.why;
    }
}

// At most eight edges are kept. Edge 5 ends at 11 and the others at 61, so edge 5 gives way to the
// ninth although it is neither the oldest nor the newest entry.
TEST(EdgeExclusion, TheNinthEdgeEvictsTheOneExpiringFirst) {
    _BotState state;
    const auto edge = [](int i) { return EdgeKey{{i, 0, 200}, {i + 1, 0, 200}}; };
    for (int i = 0; i < 8; ++i)
        SimpleBotBrain::_remember_blocked_edge(state, edge(i), 1.0, i == 5 ? 10.0 : 60.0);
    // An edge already in the map gets a new end time, 62 instead of 61, and takes no second slot.
    SimpleBotBrain::_remember_blocked_edge(state, edge(3), 2.0, 60.0);  // refresh, no eviction
    EXPECT_EQ(state.blocked_edges.size(), 8u);
    SimpleBotBrain::_remember_blocked_edge(state, edge(8), 2.0, 60.0);
    EXPECT_EQ(state.blocked_edges.size(), 8u);
    EXPECT_FALSE(state.blocked_edges.contains(edge(5)));
    // The start times sit in a second map that has to lose the same key on eviction, or it would
    // grow past the first.
    EXPECT_EQ(state.blocked_edge_since.size(), 8u);
    // An entry ending exactly now is removed. At 61 the six untouched edges go, while edges 3 and
    // 8, both ending at 62, stay.
    SimpleBotBrain::_prune_blocked_edges(state, 61.0);
    EXPECT_EQ(state.blocked_edges.size(), 2u) << "the refreshed and the newest remain";
}

// An edge the bot fails while its corridor search still runs is told to that search, not only
// kept for the next one: every way out of the start column was expanded in the first slice, so
// the route through any of them is refused, while the bot keeps the search and drops the
// corridor it was following.
TEST(EdgeExclusion, AnEdgeFailedWhileTheCorridorSearchRunsReachesTheSearch) {
    nav::SimpleVoxelWorld world;  // no planning budget: every slice runs
    world.load(test::map_snapshot([](int, int) { return 200; }));
    const NodeKey start{10, 10, 200};
    // The run without failed edges is the control: it proves that the goal can be reached, so an
    // empty path in the other run comes from the exclusions.
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "four edges failed" : "none failed");
        _BotState state;
        state.corridor_search = world.begin_corridor(test::standing(10.5, 10.5, 200),
                                                     test::standing(500.5, 500.5, 200));
        ASSERT_TRUE(state.corridor_search);
        // One slice expands the start column but must leave the search unfinished; otherwise there
        // would be no running search to tell.
        state.corridor_search->advance();
        ASSERT_FALSE(state.corridor_search->done());
        // A one-point corridor is planted so that dropping it can be seen.
        state.corridor = {test::standing(11.5, 10.5, 200)};
        if (failed)
            for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                SimpleBotBrain::_remember_blocked_edge(
                    state, {start, {start[0] + dx, start[1] + dy, start[2]}}, 5.0, 60.0);
        ASSERT_TRUE(state.corridor_search);
        EXPECT_EQ(state.corridor.empty(), failed);
        // The count stops a search that never finishes from hanging the test; the check after the
        // loop then reports it.
        for (int i = 0; i < 200 && !state.corridor_search->done(); ++i)
            state.corridor_search->advance();
        ASSERT_TRUE(state.corridor_search->done());
        EXPECT_EQ(state.corridor_search->path().empty(), failed);
    }
}

}  // namespace
}  // namespace kelvarn::bots

namespace kelvarn::bots {
namespace {

// A detour needs four bots, a far goal and three seconds of crowding. The leader is the lowest id
// and not the foremost bot: id 4 stands nearest the goal, yet id 1 is the one that goes on.
TEST(CrowdDetour, FollowersOfABunchOfFourStepAsideAndTheLeaderGoesOn) {
    struct Case {
        int bots;
        double goal_x;
        int detoured;  // bots that leave the queue
    };
    // Seen from the bots, the goal at 160.5 is about 59 units away and the one at 139.5 about 38,
    // which is too near for a detour.
    const Case cases[] = {{3, 160.5, 0}, {4, 160.5, 3}, {4, 139.5, 0}};
    for (const Case& c : cases) {
        Brain b;
        std::vector<PlayerSnapshot> team;
        for (int id = 1; id <= c.bots; ++id)
            team.push_back(test::bot(id, 2, test::standing(100.5 + 0.3 * id, 100.5, 200)));
        _Goal goal;
        goal.key = {"g"};
        goal.role = "far";
        goal.position = test::standing(c.goal_x, 100.5, 200);
        int detoured = 0;
        for (int id = 1; id <= c.bots; ++id) {
            const PerceptionFrame frame = test::frame_for(team, id, 1.0, id);
            const PlayerSnapshot& self = frame.players.front();
            // Each bot gets its own state, kept over the three calls below, because the crowding
            // clock lives in it.
            _BotState state;
            const double distance =
                std::hypot(goal.position.x - self.position.x, goal.position.y - self.position.y);
            // The first call starts the clock at 1.0. At 3.9 only 2.9 seconds have passed, and at
            // 4.0 the wait of 3 is complete. Time is taken from the last argument, so one frame
            // can serve all three calls.
            EXPECT_FALSE(b.brain._crowd_detour_intent(frame, self, state, goal, distance, 1.0));
            EXPECT_FALSE(b.brain._crowd_detour_intent(frame, self, state, goal, distance, 3.9));
            const auto intent =
                b.brain._crowd_detour_intent(frame, self, state, goal, distance, 4.0);
            if (!intent) continue;
            ++detoured;
            EXPECT_EQ(intent->debug_role, "far:crowd_detour");
            EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
            ASSERT_TRUE(state.crowd_detour_goal);
            // Ranks 1, 2, 3 of four: 9 cells to one side, 9 and 11 to the other, 12 back.
            const double lateral = id == 2 ? -9.0 : (id == 3 ? 9.0 : 11.0);
            EXPECT_NEAR(state.crowd_detour_goal->y - self.position.y, lateral, 1e-9) << id;
            EXPECT_NEAR(state.crowd_detour_goal->x - self.position.x, -12.0, 1e-9) << id;
            EXPECT_DOUBLE_EQ(state.crowd_detour_until, 4.0 + 20.0);
        }
        EXPECT_EQ(detoured, c.detoured) << c.bots << " bots, goal at " << c.goal_x;
    }
}

// A landing 0.8 off the target still counts as a success and 1.5 does not. Landing in water fails
// even right on the target.
TEST(JetpackFlight, ALandingAwayFromTheTargetExcludesTheFlightEdge) {
    struct Case {
        double landed_off;
        bool wade;
        bool excluded;
    };
    const Case cases[] = {{0.8, false, false}, {1.5, false, true}, {0.0, true, true}};
    for (const Case& c : cases) {
        Brain b;
        PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
        self.jetpack_id = retail::JETPACK_NORMAL;
        _BotState state;
        nav::RouteStep step;
        // The target support is 196 against the bot's 200, so the flight goes up by four.
        step.waypoint = test::standing(103.5, 100.5, 196);
        step.affordance = MovementAffordance::JETPACK;
        // The flight is written into the state by hand, as if it had begun at 1.0 from the bot's
        // present position.
        state.flight_step = step;
        state.flight_source = self.position;
        state.flight_started_at = 1.0;
        self.grounded = false;
        const auto rising =
            b.brain._flight_intent(test::frame_for({self}, 1, 1.1, 1), self, state, 1.1);
        ASSERT_TRUE(rising);
        EXPECT_EQ(rising->debug_role, "jetpack_takeoff");
        EXPECT_EQ(rising->movement.affordance, MovementAffordance::JETPACK);
        self.grounded = true;
        self.wade = c.wade;
        self.position = {step.waypoint.x + c.landed_off, step.waypoint.y, step.waypoint.z};
        // Touching down ends the flight and yields no intent, which leaves the decision to the
        // caller's other rules.
        EXPECT_FALSE(b.brain._flight_intent(test::frame_for({self}, 1, 2.0, 2), self, state, 2.0));
        EXPECT_FALSE(state.flight_step);
        // After any landing, good or bad, the next flight must wait 4 seconds: 2.0 + 4.0. The
        // 60-second exclusion, up to 62, is added for a failed one.
        EXPECT_DOUBLE_EQ(state.next_flight_at, 6.0);
        EXPECT_EQ(state.blocked_edges.size(), c.excluded ? 1u : 0u) << c.landed_off;
        if (c.excluded) {
            EXPECT_DOUBLE_EQ(state.blocked_edges.begin()->second, 62.0);
        }
    }
}

}  // namespace
}  // namespace kelvarn::bots

namespace kelvarn::bots {
namespace {

// A bot standing still because its plan was not ready must not be taken for one stuck against an
// obstacle. Both runs have the same clocks and position, and the wait stamp alone turns a blocked
// edge into a normal walk.
TEST(NavigationLoop, TimeSpentWaitingForThePlannerIsCreditedToTheProgressClocks) {
    for (const bool waited : {true, false}) {
        Brain b;
        const PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
        _Goal goal;
        goal.key = {"g"};
        goal.role = "far";
        goal.position = test::standing(160.5, 100.5, 200);
        _BotState state;
        state.goal = goal;
        nav::RouteStep step;
        step.waypoint = test::standing(103.5, 100.5, 200);
        state.route = {step};
        state.route_topology_version = 0;
        state.navigation_progress_position = self.position;
        state.navigation_progress_at = 4.5;
        state.navigation_window_position = self.position;
        state.navigation_window_at = 0.5;
        state.navigation_coverage_at = 5.0;
        state.navigation_coverage_last_at = 5.9;
        state.waypoint_progress_at = 5.0;
        // A time far ahead keeps route extension out of this call, so the progress clocks decide
        // the role.
        state.next_extension_at = 100.0;
        // The wait began at 4.0 and the call comes at 6.0, so two seconds are credited. The window
        // clock moves from 0.5 to 2.5.
        if (waited) state.planning_wait_at = 4.0;
        const BotIntent intent =
            b.brain._navigation_intent(test::frame_for({self}, 1, 6.0, 1), self, state, goal, 6.0);
        EXPECT_EQ(intent.debug_role, waited ? "far" : "far:physical_edge_blocked");
        // The stamp is cleared once used; otherwise the same wait would be credited again on the
        // next call.
        EXPECT_FALSE(state.planning_wait_at);
        if (waited) {
            EXPECT_DOUBLE_EQ(state.navigation_window_at, 2.5);
        }
    }
}

// A drop the body fell past is dropped with the route; a breach met while wading is handed to
// the water recovery; a walk that brought the body back where it was, no nearer, is a cycle.
TEST(NavigationLoop, AFallPastADropABreachInTheWaterAndACycleEndTheRoute) {
    using MA = MovementAffordance;
    struct Case {
        MA affordance;
        int waypoint_support;
        bool wading;
        const char* role;
        bool recovery;
    };
    // In the drop case the step lands at support 196 while the body is already at 200, four units
    // below it.
    const Case cases[] = {
        {MA::DROP, 196, false, "far:fell_past_step", false},
        {MA::BREACH, 200, true, "far:water_breach_handoff", true},
        {MA::WALK, 200, false, "far:route_cycle", false},
    };
    for (const Case& c : cases) {
        Brain b;
        PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
        self.wade = c.wading;
        _Goal goal;
        goal.key = {"g"};
        goal.role = "far";
        goal.position = test::standing(160.5, 100.5, 200);
        _BotState state;
        state.goal = goal;
        nav::RouteStep step;
        step.waypoint = test::standing(101.5, 100.5, c.waypoint_support);
        step.affordance = c.affordance;
        if (c.affordance == MA::BREACH) step.breach = nav::BreachPlan{};
        state.route = {step};
        state.route_topology_version = 0;
        state.navigation_progress_position = self.position;
        // The progress clocks are set to the present moment, so no stall rule can fire before the
        // rule under test.
        state.navigation_progress_at = 6.0;
        state.navigation_window_position = self.position;
        state.navigation_window_at = 6.0;
        state.navigation_coverage_at = 6.0;
        state.waypoint_progress_at = 6.0;
        state.next_extension_at = 100.0;
        // The walking case is the one that needs a travel history; the other two end the route on
        // the step and the body alone.
        const bool circling = c.affordance == MA::WALK;
        if (circling) {
            // Back in a cell it walked through, no nearer the goal, for the revisit window.
            state.navigation_visited.emplace_back(NodeKey{50, 50, 98}, 1.0);
            state.navigation_coverage_goal = goal.key;
            state.navigation_coverage_target = goal.position;
            // The best distance so far equals the present one, 160.5 - 100.5 = 60, so the bot has
            // gained nothing on the goal.
            state.navigation_coverage_best = 60.0;
            // The last gain lies exactly one revisit window back, which shows that the limit
            // itself already counts as a cycle.
            state.navigation_coverage_at = 6.0 - _NAVIGATION_REVISIT_SECONDS;
            state.navigation_coverage_last_at = 5.5;
        }
        const BotIntent intent =
            b.brain._navigation_intent(test::frame_for({self}, 1, 6.0, 1), self, state, goal, 6.0);
        EXPECT_EQ(intent.debug_role, c.role);
        EXPECT_TRUE(state.route.empty()) << c.role;
        EXPECT_EQ(state.water_recovery, c.recovery) << c.role;
        if (circling) {
            ASSERT_EQ(state.blocked_edges.size(), 1u) << "the edge it was on is excluded";
            // The step is a walk, which would be excluded for 60 seconds by its kind. A cycle
            // gives its own shorter lifetime of 12, so the entry ends at 18.
            EXPECT_DOUBLE_EQ(state.blocked_edges.begin()->second, 6.0 + 12.0);
        }
    }
}

// The goal is one unit away on the level, close enough to arrive. A support four units higher or
// lower refuses the arrival, so a bot under or above its goal keeps looking for a way, and so does
// wading at the right height.
TEST(NavigationLoop, AnArrivalNeedsTheGoalsHeightAndDryFeet) {
    struct Case {
        int goal_support;
        bool wading;
        bool arrived;
    };
    const Case cases[] = {
        {200, false, true}, {196, false, false}, {204, false, false}, {200, true, false}};
    for (const Case& c : cases) {
        Brain b;
        PlayerSnapshot self = test::bot(1, 2, test::standing(100.5, 100.5, 200));
        self.wade = c.wading;
        _Goal goal;
        goal.key = {"g"};
        goal.role = "hold";
        goal.position = test::standing(101.5, 100.5, c.goal_support);
        _BotState state;
        const BotIntent intent =
            b.brain._navigation_intent(test::frame_for({self}, 1, 1.0, 1), self, state, goal, 1.0);
        EXPECT_EQ(intent.debug_role == "hold:arrived", c.arrived) << c.goal_support << c.wading;
    }
}

}  // namespace
}  // namespace kelvarn::bots
