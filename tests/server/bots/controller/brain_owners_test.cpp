// The brain's owners on small fixture terrains: which owner answers a frame (its role text),
// with what action, for combat at each range band, reloads and cover, evasion, projectiles,
// melee, medic support, goal navigation, the wide flank, mining and demolition work.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "brain_fixture.h"
#include "server/bots/construction/prefab_policy.h"
#include "server/bots/controller/engagement.h"
#include "server/bots/controller/simple_bot_brain.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {
namespace {

constexpr int RIFLE = retail::RIFLE_TOOL;
constexpr int SPADE = retail::SPADE_TOOL;
constexpr int GRENADE = retail::GRENADE_TOOL;
constexpr int MEDPACK = retail::MEDPACK_TOOL;

// A flat map at support 200 with one pillar column whose top is at 198 (two cells high).
struct World {
    explicit World(std::function<int(int, int)> top = flat)
        : world(std::make_shared<nav::PlanningBudget>(24.0, 8.0)), brain(world) {
        world.load(test::map_snapshot(top));
    }
    static int flat(int, int) { return 200; }
    nav::SimpleVoxelWorld world;
    SimpleBotBrain brain;
};

// Reaction time 0.3 is the number the frame times in these tests are built around: a second frame
// 0.375 s or 1 s after the first is past it. Creativity and aggression are zero, so the flank and
// hop tests have to raise them on their own frames.
BotProfile sharp_profile() {
    BotProfile p;
    p.skill = 1.0;
    p.reaction_time = 0.3;
    p.burst_discipline = 0.5;
    p.creativity = 0.0;
    p.caution = 0.5;
    p.aggression = 0.0;
    return p;
}

// The position comes from test::standing on support 200, and the bot faces +x, so an enemy at a
// larger x and the same y is straight ahead. The weapon_ammo entry reads tool, clip, reserve and
// agrees with ammo_clip 10 and ammo_reserve 50. A case that rewrites weapon_ammo leaves those two
// fields as they are.
PlayerSnapshot soldier(int id, int team, double x, double y) {
    PlayerSnapshot p = test::bot(id, team, test::standing(x, y, 200));
    p.health = 100;
    p.loadout = {RIFLE, SPADE};
    p.weapon_tool = RIFLE;
    p.tool = RIFLE;
    p.weapon_ammo = {{RIFLE, 10, 50}};
    p.ammo_clip = 10;
    p.ammo_reserve = 50;
    p.orientation = {1.0, 0.0, 0.0};
    return p;
}

// An aggregate with players as its first member, which is what lets later tests write
// frame_of({{self, enemy}}, ...). Putting another field in front would break those calls.
struct Scene {
    std::vector<PlayerSnapshot> players;  // the observer first
    std::vector<ObjectiveSnapshot> objectives;
    std::vector<EntitySnapshot> entities;
    std::string mode_id;
    std::optional<Vector3> anchor;
};

// Needs at least one player, because front() supplies the observer's id. Scene objectives are
// appended to what frame_for made, while entities and mode_id replace it. The sharp profile is set
// here, so a test that wants another one must change the frame after this call.
PerceptionFrame frame_of(const Scene& scene, double now, std::int64_t id) {
    PerceptionFrame frame =
        test::frame_for(scene.players, scene.players.front().player_id, now, id, scene.anchor);
    for (const ObjectiveSnapshot& o : scene.objectives) frame.objectives.push_back(o);
    frame.entities = scene.entities;
    frame.mode_id = scene.mode_id;
    frame.profile = sharp_profile();
    return frame;
}

ObjectiveSnapshot objective(std::string kind, int team, const Vector3& at) {
    ObjectiveSnapshot o;
    o.kind = std::move(kind);
    o.team = team;
    o.position = at;
    return o;
}

// The intent of the second of two frames one second apart (the first acquires any target).
std::optional<BotIntent> settled_intent(SimpleBotBrain& brain, const Scene& scene) {
    // The first answer is dropped on purpose: what counts is the state it leaves in the brain. The
    // second frame comes 1 s later, past the 0.3 s reaction time, so a shot is allowed by then.
    brain.decide(frame_of(scene, 1.0, 1));
    return brain.decide(frame_of(scene, 2.0, 2));
}

// Runs each case through settled_intent with one enemy straight ahead on +x and compares role,
// action and, where a sign is given, the direction of travel. The look must name player 9 as
// visible in every case, including those that reload or swing.
TEST(BrainOwners, CombatRangeBandsAndWeapons) {
    // The band distances are computed from the envelope, so these cases follow a retuned rifle.
    // The literal distances further down (20, 2.5, 2, 9.9) do not move with it.
    const EngagementEnvelope rifle = envelope_for(RIFLE);
    struct Case {
        const char* what;
        double distance;
        std::function<void(Scene&)> setup;
        std::string role;
        BotActionKind action;
        int sign = 0;  // +1 toward the enemy (at +x), -1 away, 0 not checked
    };
    const auto none = [](Scene&) {};
    const Case cases[] = {
        {"inside the band: fire a burst", (rifle.ideal_min + rifle.ideal_max) / 2, none,
         "combat_visible", BotActionKind::FIRE},
        {"too close: back away and fire", rifle.ideal_min * 0.5, none, "combat_visible",
         BotActionKind::FIRE, -1},
        {"beyond the band: pursue and fire", (rifle.ideal_max + rifle.hard_max) / 2, none,
         "combat_pursuit", BotActionKind::FIRE, +1},
        {"beyond the weapon's reach: pursue without a shot", rifle.hard_max + 10.0, none,
         "combat_pursuit", BotActionKind::NONE, +1},
        {"an empty clip with reserve reloads", 20.0,
         [](Scene& s) {
             // Clip 0 with 50 in reserve: there is something to load, so the answer is a reload
             // instead of a shot.
             s.players[0].weapon_ammo = {{RIFLE, 0, 50}};
         },
         "combat_visible", BotActionKind::RELOAD},
        {"an empty gun and a spade close in swing", 2.5,
         [](Scene& s) {
             // Clip and reserve are both 0, so a reload could bring nothing. The spade from
             // soldier() is still in the loadout, and at 2.5 blocks the bot swings it.
             s.players[0].weapon_ammo = {{RIFLE, 0, 0}};
         },
         "combat_visible", BotActionKind::MELEE},
        {"a zombie swings at arm's length", 2.0,
         [](Scene& s) {
             // The loadout shrinks to the spade, but the rifle's ammo entry stays in place, so the
             // melee role has to come from the class and loadout and not from an empty gun.
             s.players[0].class_id = retail::CLASS_ZOMBIE;
             s.players[0].loadout = {SPADE};
         },
         "combat_melee", BotActionKind::MELEE},
        {"a grenade at a throwable distance", 20.0,
         [](Scene& s) {
             // The rifle is still loaded and the target is at a distance where it would fire, so
             // this checks that the throw is preferred over an available shot.
             s.players[0].loadout = {RIFLE, SPADE, GRENADE};
             s.players[0].oriented_stock = {{GRENADE, 2}};
         },
         "combat_oriented", BotActionKind::ORIENTED},
        {"no grenade inside its minimum range", 9.9,
         [](Scene& s) {
             // Same kit as the throwing case with only the distance changed, from 20 to 9.9
             // blocks, which brings back the rifle burst.
             s.players[0].loadout = {RIFLE, SPADE, GRENADE};
             s.players[0].oriented_stock = {{GRENADE, 2}};
         },
         "combat_visible", BotActionKind::FIRE},
        {"no grenade at a lone weak target", 20.0,
         [](Scene& s) {
             // Distance and stock equal the throwing case. The target's health of 22 is the only
             // difference, and it turns the throw into a rifle burst.
             s.players[0].loadout = {RIFLE, SPADE, GRENADE};
             s.players[0].oriented_stock = {{GRENADE, 2}};
             s.players[1].health = 22;
         },
         "combat_visible", BotActionKind::FIRE},
    };
    for (const Case& c : cases) {
        // A new world and brain for each case, because the brain remembers contacts and timers
        // between frames and one case would leak into the next.
        World w;
        Scene scene;
        scene.players = {soldier(1, 2, 100.5, 100.5), soldier(9, 3, 100.5 + c.distance, 100.5)};
        // An anchor with no enemy about yields an assault goal, as the quiet cases show. Setting
        // one here means the combat owner must win while a goal is also on offer.
        scene.anchor = test::standing(300.5, 100.5, 200);
        // Must run after players is filled, since the setups index players[0] and players[1].
        c.setup(scene);
        const auto intent = settled_intent(w.brain, scene);
        ASSERT_TRUE(intent) << c.what;
        EXPECT_EQ(intent->debug_role, c.role) << c.what;
        EXPECT_EQ(intent->action.kind, c.action) << c.what;
        EXPECT_EQ(intent->priority, BotIntentPriority::COMBAT) << c.what;
        ASSERT_TRUE(intent->look) << c.what;
        EXPECT_TRUE(intent->look->visible) << c.what;
        EXPECT_EQ(intent->look->target_player_id, 9) << c.what;
        if (c.sign != 0) {
            // Multiplying by the sign folds both directions into one check: moving away with x =
            // -0.8 and sign -1 gives 0.8, which passes. The 0.5 floor rejects a mostly sideways
            // step.
            EXPECT_GT(intent->movement.direction.x * c.sign, 0.5) << c.what;
        }
    }
}

// One distance lies just under the 18 block limit and one well over it: 17 must leave zoom and
// secondary fire off, 30 must turn both on.
TEST(BrainOwners, ASniperScopesFromEighteenBlocks) {
    for (const double distance : {17.0, 30.0}) {
        World w;
        Scene scene;
        PlayerSnapshot self = soldier(1, 2, 100.5, 100.5);
        // Loadout, weapon and ammo move to tool 19 together. The held tool stays the RIFLE that
        // soldier() set, so the tool_id check below shows the brain asking for the switch itself.
        self.loadout = {19, SPADE};
        self.weapon_tool = 19;
        self.weapon_ammo = {{19, 5, 20}};
        scene.players = {self, soldier(9, 3, 100.5 + distance, 100.5)};
        const auto intent = settled_intent(w.brain, scene);
        ASSERT_TRUE(intent);
        const bool scoped = distance >= 18.0;
        EXPECT_EQ(intent->zoom, scoped) << distance;
        EXPECT_EQ(intent->secondary_fire, scoped) << distance;
        EXPECT_EQ(intent->tool_id, 19) << distance;
        // Jumping is ruled out only while scoped; the unscoped run leaves the jump flag unchecked.
        if (scoped) {
            EXPECT_FALSE(intent->movement.jump);
        }
    }
}

// Calls decide directly instead of settled_intent, because the answer of the first frame matters
// here. At 1.0 the target has just been acquired and no time has passed; at 1.375 it has been held
// for 0.375 s, more than the 0.3 s reaction time.
TEST(BrainOwners, AFreshTargetIsNotShotBeforeTheReactionTime) {
    World w;
    Scene scene;
    scene.players = {soldier(1, 2, 100.5, 100.5), soldier(9, 3, 120.5, 100.5)};
    const auto first = w.brain.decide(frame_of(scene, 1.0, 1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->action.kind, BotActionKind::NONE);
    const auto later = w.brain.decide(frame_of(scene, 1.375, 2));
    EXPECT_EQ(later->action.kind, BotActionKind::FIRE);
    // Both ends of the burst range are allowed, so the test holds for whatever length the brain
    // picks inside the envelope.
    const auto [low, high] = envelope_for(RIFLE).burst_shots;
    EXPECT_GE(later->action.burst, low);
    EXPECT_LE(later->action.burst, high);
    EXPECT_GT(later->action.burst_pause, 0.0);
}

// No case puts an enemy in the frame, so the combat owners have no visible target and the other
// owners get their turn. A case is answered by the first frame, or by a second one if it plants
// state in between.
TEST(BrainOwners, QuietOwnersGiveTheirRoles) {
    struct Case {
        const char* what;
        std::function<void(Scene&)> setup;
        std::function<void(_BotState&)> remember;  // state set before a second frame
        std::string role;                          // exact, or a prefix ending with ':'
        BotActionKind action;
    };
    const auto none = [](Scene&) {};
    // An empty std::function converts to false, and that is how the loop below knows to skip the
    // second frame.
    const std::function<void(_BotState&)> nothing;  // the first frame answers
    const Case cases[] = {
        {"a slow explosive nearby is fled",
         [](Scene& s) {
             // The explosive lies 2 blocks from the bot, inside its blast radius of 4.
             EntitySnapshot grenade;
             grenade.entity_id = 40;
             grenade.kind = "projectile";
             grenade.alive = true;
             grenade.hazardous = true;
             grenade.blast_radius = 4.0;
             grenade.position = test::standing(102.5, 100.5, 200);
             s.entities = {grenade};
         },
         nothing, "evade_explosive", BotActionKind::NONE},
        {"a reload behind cover crouches out of sight",
         [](Scene& s) { s.players[0].reloading = true; },
         [](_BotState& st) {
             // cover_until 10.0 is later than the second frame at 2.0, so the cover is still in
             // force. The reloading flag comes from setup and is therefore present in both frames.
             st.engagement.cover_duck = true;
             st.engagement.cover_until = 10.0;
             st.contact_position = test::standing(130.5, 100.5, 200);
         },
         "cover_reload", BotActionKind::NONE},
        {"a medic treats a wounded teammate at hand",
         [](Scene& s) {
             // The wounded mate is 3 blocks away, near enough to put a medpack down at once. The
             // next case changes only the distance, to 20 blocks, and gets a walk with no action.
             s.players[0].loadout = {RIFLE, MEDPACK};
             PlayerSnapshot mate = soldier(2, 2, 103.5, 100.5);
             mate.health = 40;
             s.players.push_back(mate);
         },
         nothing, "medic_place_medpack", BotActionKind::DEPLOY},
        {"a medic walks to a wounded teammate",
         [](Scene& s) {
             s.players[0].loadout = {RIFLE, MEDPACK};
             PlayerSnapshot mate = soldier(2, 2, 120.5, 100.5);
             mate.health = 40;
             s.players.push_back(mate);
         },
         nothing, "medic_support", BotActionKind::NONE},
        {"the mode's job is the goal",
         [](Scene& s) { s.anchor = test::standing(200.5, 100.5, 200); }, nothing,
         "team_assault_enemy_side", BotActionKind::NONE},
        {"a remembered contact is chased", none,
         [](_BotState& st) {
             // Contact 9 is not among the players, so the bot has only the remembered position to
             // go by. The memory lasts until 10.0 and is still live at the second frame.
             st.contact_id = 9;
             st.contact_generation = 1;
             st.contact_position = test::standing(130.5, 100.5, 200);
             st.contact_until = 10.0;
         },
         "chase_last_seen", BotActionKind::NONE},
        {"nothing to do", none, nothing, "idle_no_goal", BotActionKind::NONE},
    };
    for (const Case& c : cases) {
        World w;
        Scene scene;
        scene.players = {soldier(1, 2, 100.5, 100.5)};
        c.setup(scene);
        std::optional<BotIntent> intent = w.brain.decide(frame_of(scene, 1.0, 1));
        if (c.remember) {
            // Looked up only after the first decide, which is the call that gives this bot a state
            // to edit. The change then shows in the frame at 2.0.
            c.remember(*w.brain.state_of({1, 1}));
            intent = w.brain.decide(frame_of(scene, 2.0, 2));
        }
        ASSERT_TRUE(intent) << c.what;
        EXPECT_EQ(intent->debug_role.substr(0, c.role.size()), c.role) << c.what;
        // A role may carry a suffix, but only after a colon: "medic_support:x" would match
        // "medic_support", while "medic_supporter" would fail here even though its prefix is
        // equal.
        if (intent->debug_role.size() > c.role.size()) {
            EXPECT_EQ(intent->debug_role[c.role.size()], ':') << c.what << intent->debug_role;
        }
        EXPECT_EQ(intent->action.kind, c.action) << c.what;
    }
}

TEST(BrainOwners, SomeLivesFlankWideOnALongLane) {
    // A long lane between the anchors: a creative, cautious bot a fifth of the way along takes
    // a wide flank when its life's draw is under its appetite (0.85 here).
    BotProfile flanker = sharp_profile();
    // Both traits are raised to the top of their range, since sharp_profile has no creativity at
    // all and would not give the 0.85 appetite.
    flanker.creativity = 1.0;
    flanker.caution = 1.0;
    int taker = -1, refuser = -1;
    // Finds the lowest id on each side of the limit, so the test does not hard-code ids. The mix
    // arguments and 0.85 repeat the brain's own draw and have to change along with it, or taker
    // and refuser get mislabelled.
    for (int id = 1; id < 60; ++id) {
        const bool takes = mix(id, 1, 41) <= 0.85;
        if (takes && taker < 0) taker = id;
        if (!takes && refuser < 0) refuser = id;
    }
    ASSERT_GT(taker, 0);
    ASSERT_GT(refuser, 0);
    for (const int id : {taker, refuser}) {
        World w;
        Scene scene;
        // The anchors are 380 blocks apart and the bot is 76 from its own, which is 76 / 380 = 0.2
        // of the lane.
        scene.players = {soldier(id, 2, 96.5, 256.5)};
        scene.objectives = {objective("team_anchor", 2, test::standing(20.5, 256.5, 200)),
                            objective("team_anchor", 3, test::standing(400.5, 256.5, 200))};
        PerceptionFrame frame = frame_of(scene, 1.0, 1);
        // Replaces the sharp profile that frame_of has just put in.
        frame.profile = flanker;
        const auto intent = w.brain.decide(frame);
        ASSERT_TRUE(intent);
        const bool flanks = intent->debug_role.starts_with("tdm_flank_approach");
        EXPECT_EQ(flanks, id == taker) << id << " " << intent->debug_role;
        if (flanks) {
            ASSERT_TRUE(intent->debug_goal);
            // The lane runs along y 256.5, so the distance from that line shows how wide the flank
            // is: a goal at y 290 is 33.5 off and passes, one at 280 is 23.5 off and fails.
            EXPECT_GT(std::abs(intent->debug_goal->y - 256.5), 30.0);
        }
    }
}

// Four separate scenes would hide what they share: the bot stands at the same spot with its spade,
// and only mode, objectives and terrain decide whether and where it swings.
TEST(BrainOwners, MiningAndDemolitionSwingAtTheRightCells) {
    // The pillar next to the bot stands two cells over the ground.
    const auto pillar = [](int x, int y) { return x == 101 && y == 100 ? 198 : 200; };
    {
        // Diamond Mine without drop-offs: the bot mines the ring around it.
        World w;
        Scene scene;
        scene.players = {soldier(1, 2, 100.5, 100.5)};
        scene.mode_id = "diamond";
        const auto intent = w.brain.decide(frame_of(scene, 1.0, 1));
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->debug_role, "diamond_mine_blocks");
        EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
        EXPECT_EQ(intent->action.tool_id, SPADE);
        ASSERT_TRUE(intent->action.position);
        const auto cell = w.brain.state_of({1, 1})->block_work_cell;
        ASSERT_TRUE(cell);
        // The bot at (100.5, 100.5) stands on column (100, 100). A neighbour such as (100, 101) is
        // fine, because just one coordinate matches; digging its own column would take away the
        // ground it stands on.
        EXPECT_FALSE((*cell)[0] == 100 && (*cell)[1] == 100) << "never its own column";
        // Between swings the aim stays on the cell.
        const auto held = w.brain.decide(frame_of(scene, 1.125, 2));
        // Only 0.125 s after the swing the next one is not due yet. The role must stay the same,
        // which shows the miner still owns the frame while it waits.
        EXPECT_EQ(held->action.kind, BotActionKind::NONE);
        EXPECT_EQ(held->debug_role, "diamond_mine_blocks");
    }
    {
        // Near its own spawn it walks off instead.
        World w;
        Scene scene;
        scene.players = {soldier(1, 2, 100.5, 100.5)};
        scene.mode_id = "diamond";
        // The only change from the first scene is the bot's own team anchor 5 blocks away. The
        // check just rules out a swing and leaves open which owner answers instead.
        scene.objectives = {objective("team_anchor", 2, test::standing(105.5, 100.5, 200))};
        const auto intent = w.brain.decide(frame_of(scene, 1.0, 1));
        ASSERT_TRUE(intent);
        EXPECT_NE(intent->action.kind, BotActionKind::MELEE);
    }
    {
        // Demolition: the enemy base block on the pillar is dug.
        World w(pillar);
        Scene scene;
        scene.players = {soldier(1, 2, 100.5, 100.5)};
        scene.mode_id = "demolition";
        // The base belongs to team 3 and the bot to team 2, which makes this a dig. The repair
        // test uses a base of team 2 in the same mode and gets building instead.
        ObjectiveSnapshot base = objective("dem_base", 3, test::standing(101.5, 100.5, 198));
        base.cells = {{101, 100, 198}};
        scene.objectives = {base};
        const auto intent = w.brain.decide(frame_of(scene, 1.0, 1));
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->debug_role, "demolition_dig_base");
        EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
        ASSERT_TRUE(intent->action.position);
        // Rounding down accepts a corner or a centre as the aim point: 101.0 and 101.5 both name
        // column 101.
        EXPECT_EQ(std::floor(intent->action.position->x), 101);
        EXPECT_EQ(std::floor(intent->action.position->z), 198);
        EXPECT_TRUE(intent->movement.crouch);
    }
}

// Calls _visible_target directly on one frame at time 5.0, so the choice is tested without
// reaction time or the other owners. The cases go from who can be seen at all to who wins among
// several.
TEST(BrainTargets, ChoiceBySightUrgencyMarkAndNearness) {
    // A wall two cells high across x 110, y 150 to 170.
    const auto wall = [](int x, int y) { return x == 110 && y >= 150 && y <= 170 ? 196 : 200; };
    struct Case {
        const char* what;
        std::vector<PlayerSnapshot> enemies;
        std::function<void(PlayerSnapshot&, PerceptionFrame&)> setup;
        int chosen;  // -1: none
    };
    const auto none = [](PlayerSnapshot&, PerceptionFrame&) {};
    const auto enemy = [](int id, double x, double y) { return soldier(id, 3, x, y); };
    const auto protected_enemy = [](int id, double x, double y) {
        PlayerSnapshot p = soldier(id, 3, x, y);
        p.spawn_protected = true;
        return p;
    };
    // In capture the flag, enemy 8 carries the bot's own intel.
    const std::function<void(PlayerSnapshot&, PerceptionFrame&)> carries_intel =
        [](PlayerSnapshot&, PerceptionFrame& f) {
            // The intel belongs to team 2, the observer's team, and carrier_id marks enemy 8 as
            // the one holding it.
            f.mode_id = "ctf";
            ObjectiveSnapshot intel = objective("ctf_intel", 2, {});
            intel.carrier_id = 8;
            f.objectives.push_back(intel);
        };
    // The observer stands at (100.5, 100.5) facing +x.
    const Case cases[] = {
        {"25 behind is out of view", {enemy(9, 75.5, 100.5)}, none, -1},
        {"15 behind is seen", {enemy(9, 85.5, 100.5)}, none, 9},
        {"25 behind but it just hit the bot",
         {enemy(9, 75.5, 100.5)},
         [](PlayerSnapshot& self, PerceptionFrame&) {
             // The hit is 1 s old at the frame time of 5.0. That alone makes the enemy 25 blocks
             // behind eligible, although the first case rejects the same position.
             self.last_damage_source_id = 9;
             self.last_damage_at = 4.0;
         },
         9},
        {"spawn protected", {protected_enemy(9, 110.5, 100.5)}, none, -1},
        {"behind a wall",
         {enemy(9, 115.5, 160.5)},
         [](PlayerSnapshot& self, PerceptionFrame&) {
             // The observer moves to the near side of the wall, with the enemy 10 blocks off on
             // the far side. Elsewhere 10 blocks is seen without trouble, so the wall is what
             // blocks it. The eye has to move along, as soldier() placed it at the old spot.
             self.position = test::standing(105.5, 160.5, 200);
             self.eye = {105.5, 160.5, self.position.z - 1.0};
         },
         -1},
        {"equally near: the lower id", {enemy(12, 110.5, 100.5), enemy(11, 90.5, 100.5)}, none, 11},
        {"4.5 away outranks the intel carrier",
         {enemy(9, 105.0, 100.5), enemy(8, 108.5, 100.5)},
         carries_intel,
         9},
        {"4.6 away does not", {enemy(9, 105.1, 100.5), enemy(8, 108.5, 100.5)}, carries_intel, 8},
        {"4.6 away but it hit the bot a moment ago",
         {enemy(9, 105.1, 100.5), enemy(8, 108.5, 100.5)},
         [&](PlayerSnapshot& self, PerceptionFrame& f) {
             // Keeps enemy 8 as the carrier, so the fresh hit from 9 has to beat that mark.
             // Without the hit, the case above shows 8 winning at the same distances.
             carries_intel(self, f);
             self.last_damage_source_id = 9;
             self.last_damage_at = 4.5;
         },
         9},
    };
    for (const Case& c : cases) {
        World w(wall);
        PlayerSnapshot self = soldier(1, 2, 100.5, 100.5);
        std::vector<PlayerSnapshot> players = c.enemies;
        PerceptionFrame frame = test::frame_for({}, 1, 5.0, 1);
        // Has to come before self is copied into the frame; a later change to self would not reach
        // the copy that _visible_target reads.
        c.setup(self, frame);
        frame.players = {self};
        for (PlayerSnapshot& e : players) {
            e.position.z = test::standing(0, 0, 200).z;
            // Each enemy's eye is put one block above its standing position (z falls going up) at
            // its own x and y, so the sight lines follow the case's coordinates.
            e.eye = {e.position.x, e.position.y, e.position.z - 1.0};
            frame.players.push_back(e);
        }
        _BotState state;
        const PlayerSnapshot* target =
            w.brain._visible_target(frame, frame.players.front(), state, std::nullopt);
        EXPECT_EQ(target ? target->player_id : -1, c.chosen) << c.what;
        if (target) {
            // Choosing a target also writes the contact memory, the same fields the chase case
            // above fills by hand. It expires _CONTACT_SECONDS after the frame time.
            EXPECT_EQ(state.contact_id, c.chosen) << c.what;
            EXPECT_DOUBLE_EQ(state.contact_until, 5.0 + _CONTACT_SECONDS) << c.what;
        }
    }
}

// The enemy is offset from the job along y only, so target_from_job is exactly its distance from
// the job. Four blocks beyond the threshold the bot keeps its objective role, four blocks inside
// it the fight takes over.
TEST(BrainOwners, ACommittedAttackerKeepsItsRouteWhileTheFightIsAwayFromTheJob) {
    // Computed the way the brain is expected to do it, with a floor of 16: an ideal_max of 30
    // would give 24, while 15 would give 12 and be raised to 16.
    const double threshold = std::max(16.0, 0.8 * envelope_for(RIFLE).ideal_max);
    ModeBotDecision job;
    job.position = test::standing(130.5, 100.5, 200);
    job.role = "demolition_assault_base";
    job.posture = ModeBotPosture::ASSAULT;
    job.arrival_radius = 2.0;
    for (const double target_from_job : {threshold + 4.0, threshold - 4.0}) {
        World w;
        const PlayerSnapshot self = soldier(1, 2, 100.5, 100.5);
        const PlayerSnapshot enemy = soldier(9, 3, 130.5, 100.5 + target_from_job);
        const PerceptionFrame frame = frame_of({{self, enemy}}, 5.0, 1);
        _BotState state;
        // Acquired 4 s before the frame, so the reaction time cannot hold back the shot that both
        // distances must produce.
        state.acquired_at = 1.0;
        const BotIntent intent = w.brain._combat_intent(
            frame, frame.players.front(), frame.players.back(), state, sharp_profile(), 5.0, job);
        const bool keeps = target_from_job > threshold;
        EXPECT_EQ(intent.debug_role == "combat_objective:demolition_assault_base", keeps)
            << intent.debug_role;
        EXPECT_EQ(intent.action.kind, BotActionKind::FIRE) << intent.debug_role;
    }
}

TEST(BrainOwners, RepairFillsOnlyAFreeAnchoredVisibleCell) {
    struct Case {
        const char* what;
        std::vector<VoxelCoordinate> repair;
        bool builds;
    };
    // With support at 200, a block at z 199 rests on the ground. The cell at z 196 has empty cells
    // 197 to 199 below it and nothing beside it to hold on to.
    const Case cases[] = {
        {"a cell on the ground beside the bot", {{102, 100, 199}}, true},
        {"the cell the bot's body fills", {{100, 100, 199}}, false},
        {"a floating cell", {{102, 100, 196}}, false},
    };
    for (const Case& c : cases) {
        World w;
        Scene scene;
        scene.players = {soldier(1, 2, 100.5, 100.5)};
        scene.players[0].loadout = {RIFLE, SPADE, retail::BLOCK_TOOL};
        // Building needs both the block tool in the loadout and blocks in stock. Both are given in
        // each case, so a refusal can only come from the cell.
        scene.players[0].blocks = 20;
        scene.mode_id = "demolition";
        ObjectiveSnapshot base = objective("dem_base", 2, test::standing(102.5, 100.5, 200));
        base.repair_cells = c.repair;
        scene.objectives = {base};
        const auto intent = w.brain.decide(frame_of(scene, 1.0, 1));
        ASSERT_TRUE(intent) << c.what;
        EXPECT_EQ(intent->action.kind == BotActionKind::BUILD, c.builds) << c.what;
        if (c.builds) {
            EXPECT_EQ(intent->debug_role, "demolition_repair_block");
            EXPECT_EQ(intent->action.tool_id, retail::BLOCK_TOOL);
            // The position is the cell's integer corner, not its centre at 102.5.
            EXPECT_EQ(*intent->action.position, (Vector3{102.0, 100.0, 199.0}));
        }
    }
}

// The same point 19 blocks ahead is passed as the job in all three calls. As a mere job it draws
// no mine; once it is also a live contact, good until 8.0, it does.
TEST(BrainOwners, ALandmineGoesTowardARecentContactButNotAFarModePoint) {
    World w;
    PlayerSnapshot self = soldier(1, 2, 100.5, 100.5);
    self.loadout = {RIFLE, retail::LANDMINE_TOOL};
    const PerceptionFrame frame = frame_of({{self}}, 5.0, 1);
    ModeBotDecision job;
    job.position = test::standing(119.5, 100.5, 200);
    job.role = "hold_point";

    _BotState far_job;
    EXPECT_FALSE(w.brain._strategic_deploy_intent(frame, frame.players.front(), far_job, 5.0, job));

    _BotState contact;
    contact.contact_position = job.position;
    contact.contact_until = 8.0;
    const auto mine =
        w.brain._strategic_deploy_intent(frame, frame.players.front(), contact, 5.0, job);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->debug_role,
              "deploy_" + std::to_string(retail::LANDMINE_TOOL) + "_recent_contact");
    EXPECT_EQ(mine->action.kind, BotActionKind::DEPLOY);
    // Placing the mine sets the next try to 19.0. The refusal beside a teammate further down waits
    // just 4 s, to 9.0.
    EXPECT_DOUBLE_EQ(contact.next_deploy_at, 5.0 + 14.0);
    // A teammate beside the bot makes the spot unsafe: retried in 4 s.
    _BotState crowded;
    crowded.contact_position = job.position;
    crowded.contact_until = 8.0;
    const PerceptionFrame near = frame_of({{self, soldier(2, 2, 101.5, 100.5)}}, 5.0, 2);
    EXPECT_FALSE(w.brain._strategic_deploy_intent(near, near.players.front(), crowded, 5.0, job));
    EXPECT_DOUBLE_EQ(crowded.next_deploy_at, 9.0);
}

TEST(BrainOwners, AnUnreachableSquadSupportPointTurnsIntoAnAssaultUntilArrival) {
    ModeBotDecision support;
    support.position = test::standing(140.5, 100.5, 200);
    support.role = "tdm_squad_support";
    support.arrival_radius = 3.0;
    Scene scene;
    scene.players = {soldier(1, 2, 100.5, 100.5)};
    scene.objectives = {objective("team_anchor", 3, test::standing(300.5, 100.5, 200))};
    const PerceptionFrame frame = frame_of(scene, 20.0, 1);
    const PlayerSnapshot& self = frame.players.front();

    _BotState state;
    state.support_progress_anchor = support.position;
    state.support_best_distance = 40.0;
    // The bot is 40 blocks from the point, equal to its best distance, so it has made no progress.
    // The 0.125 s since the last decision takes the stalled time from 14.95 to 15.075, and this
    // one call tips it over.
    state.support_no_progress_time = 14.95;
    state.support_last_decision_at = 19.875;
    const ModeBotDecision assault =
        SimpleBotBrain::_optional_support_decision(frame, self, state, support, 20.0);
    EXPECT_EQ(assault.role, "team_assault_enemy_side");
    EXPECT_EQ(assault.position, test::standing(300.5, 100.5, 200));
    // The point is rejected for 30 s, from 20.0 to 50.0.
    EXPECT_DOUBLE_EQ(state.support_retry_at, 50.0);
    ASSERT_TRUE(state.support_rejected_goal);
    // Within the rejection the assault stays, however the measurement goes.
    EXPECT_EQ(SimpleBotBrain::_optional_support_decision(frame, self, state, support, 21.0).role,
              "team_assault_enemy_side");

    // Reaching the point clears every failure record at once.
    PlayerSnapshot there = self;
    there.position = support.position;
    // Planted so that their clearing can be observed; the calls above are not relied on to set
    // them.
    state.corridor_failed_goal = support.position;
    state.support_escape_attempted = true;
    // Time 22.0 is still well before the retry at 50.0, so standing on the point must override the
    // rejection and return the decision unchanged.
    EXPECT_EQ(SimpleBotBrain::_optional_support_decision(frame, there, state, support, 22.0),
              support);
    EXPECT_DOUBLE_EQ(state.support_retry_at, 0.0);
    EXPECT_FALSE(state.support_rejected_goal);
    EXPECT_FALSE(state.corridor_failed_goal);
    EXPECT_FALSE(state.support_escape_attempted);
    EXPECT_FALSE(state.support_last_decision_at);
}

// The enemy-side search looks round the point the decision names. When that point moves on (the
// arena sweep's next hunt point, a fresh sound), the bot makes for the new one at once instead of
// keeping a ring point of the old one for up to 45 s; a point that stays keeps its ring point.
TEST(BrainOwners, TheEnemySideSearchFollowsItsCentreWhenTheCentreMoves) {
    test::FlatBrain b;
    const Vector3 first = test::standing(200.5, 100.5, 200);
    const Vector3 next = test::standing(264.5, 100.5, 200);
    ModeBotDecision hunt;
    hunt.position = first;
    hunt.role = "arena_elimination_push";
    hunt.arrival_radius = 5.0;
    hunt.sprint = true;
    // Starts on the centre itself, so the wait there begins with the first call.
    PlayerSnapshot self = test::bot(4, 2, first);
    const auto planar = [](const Vector3& a, const Vector3& c) {
        return std::hypot(a.x - c.x, a.y - c.y);
    };
    struct Case {
        const char* why;
        bool moved;
    };
    for (const Case& c : {Case{"the centre stays", false}, Case{"the centre moved", true}}) {
        SCOPED_TRACE(c.why);
        _BotState state;
        hunt.position = first;
        EXPECT_EQ(b.brain._assault_search_goal(self, state, hunt, 10.0).position, first);
        // Three seconds at the centre: a ring point round it.
        const _Goal ring = b.brain._assault_search_goal(self, state, hunt, 13.0);
        ASSERT_EQ(ring.role, "team_assault_search");
        EXPECT_GE(planar(ring.position, first), 20.0);
        EXPECT_LE(planar(ring.position, first), 32.5);
        // The new centre is 64 blocks from the bot, outside the arrival radius of 5, so the goal
        // must be the centre itself under the hunt's own role and not a ring point.
        if (c.moved) hunt.position = next;
        const _Goal later = b.brain._assault_search_goal(self, state, hunt, 14.0);
        if (!c.moved) {
            EXPECT_EQ(later.position, ring.position);
            continue;
        }
        EXPECT_EQ(later.position, next);
        EXPECT_EQ(later.role, "arena_elimination_push");
        // There, the search rings the new centre.
        PlayerSnapshot arrived = self;
        arrived.position = next;
        // The result is dropped, but the call is needed: it starts the wait at the new centre, and
        // the one 3 s later then gives a ring point.
        b.brain._assault_search_goal(arrived, state, hunt, 30.0);
        const _Goal round_next = b.brain._assault_search_goal(arrived, state, hunt, 33.0);
        EXPECT_EQ(round_next.role, "team_assault_search");
        EXPECT_LE(planar(round_next.position, next), 32.5);
    }
}

// The threat lies along +y, so a wall three blocks toward it stands at y 103.5 and stretches along
// x. That is why a ditch to the side spoils the spot.
TEST(BrainOwners, APrefabWallGoesThreeBlocksTowardTheThreatOnFlatOpenGround) {
    // A ditch in column (103, 103), three blocks to the side of the wall spot (100.5, 103.5).
    const auto ditch = [](int x, int y) { return x == 103 && y == 103 ? 230 : 200; };
    struct Case {
        const char* what;
        std::function<int(int, int)> top;
        std::vector<std::string> prefabs;
        int blocks;
        bool places;
    };
    const Case cases[] = {
        {"two walls it can afford: id mod 2",
         World::flat,
         {"prefab_small_wall", "prefab_fort_wall", "prefab_supertower"},
         50,
         true},
        {"too few blocks for any wall", World::flat, {"prefab_fort_wall"}, 10, false},
        {"no ground at one end", ditch, {"prefab_small_wall"}, 50, false},
    };
    for (const Case& c : cases) {
        World w(c.top);
        // The brain takes its prefab rules from these two functions, so the cases depend on the
        // real suitability and block counts. Both must be set before the intent is asked for.
        w.brain.prefab_suitable = bot_prefab_is_suitable;
        w.brain.prefab_block_count = bot_prefab_block_count;
        PlayerSnapshot self = soldier(1, 2, 100.5, 100.5);
        self.loadout = {RIFLE, retail::PREFAB_TOOL};
        self.prefabs = c.prefabs;
        self.blocks = c.blocks;
        const PerceptionFrame frame = frame_of({{self}}, 5.0, 1);
        _BotState state;
        const auto cover = w.brain._prefab_cover_intent(frame, frame.players.front(), state,
                                                        test::standing(100.5, 130.5, 200), 5.0);
        EXPECT_EQ(cover.has_value(), c.places) << c.what;
        if (!cover) continue;
        EXPECT_EQ(cover->debug_role, "fortify_prefab_cover");
        EXPECT_EQ(cover->action.kind, BotActionKind::PLACE_PREFAB);
        EXPECT_EQ(cover->action.argument, "prefab_small_wall");  // sorted: fort, small; id 1
        EXPECT_NEAR(cover->action.position->y, 103.5, 1e-9);
        // The cooldown ends at 25.0, and the state is written by the same call that places the
        // wall.
        EXPECT_DOUBLE_EQ(state.next_cover_at, 5.0 + 18.0 + 2.0);
    }
}

// Each refused case differs from the accepted one in a single thing, the step or the health: 70
// hops, 80 does not.
TEST(BrainOwners, ATacticalHopNeedsFreshDamageAndAFlatRunway) {
    // A top of 199 is one block above the ground at 200. Column 102 lies on the path of a bot
    // leaving x 100.5 along +x.
    const auto step = [](int x, int) { return x == 102 ? 199 : 200; };
    struct Case {
        const char* what;
        std::function<int(int, int)> top;
        int health;
        bool hops;
    };
    const Case cases[] = {
        {"hit a moment ago on flat ground", World::flat, 70, true},
        {"a one-block step in the runway", step, 70, false},
        {"barely hurt", World::flat, 80, false},
    };
    for (const Case& c : cases) {
        World w(c.top);
        PlayerSnapshot self = soldier(1, 2, 100.5, 100.5);
        self.health = c.health;
        self.last_damage_at = 4.5;
        PerceptionFrame frame = frame_of({{self}}, 5.0, 1);
        // sharp_profile has zero aggression, so the frame's copy is raised to give the hop a
        // chance.
        frame.profile->aggression = 0.6;
        MovementIntent stride;
        stride.direction = {1.0, 0.0, 0.0};
        _BotState state;
        EXPECT_EQ(w.brain._safe_tactical_hop(frame, frame.players.front(), state, stride, 5.0),
                  c.hops)
            << c.what;
        if (!c.hops) continue;
        // The same hit never gives a second hop, even once the cooldown has passed.
        state.next_hop_at = 0.0;
        // last_damage_at is still 4.5 in this frame, and with the cooldown set back to zero the
        // refusal has to come from the hit having been used already.
        EXPECT_FALSE(w.brain._safe_tactical_hop(frame, frame.players.front(), state, stride, 5.1))
            << c.what;
    }
}

}  // namespace
}  // namespace kelvarn::bots
