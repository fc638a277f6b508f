/*
 * Checks how a `Player` without a server handles held tools, ammunition, reloads and the pace of
 * fire. `armed` gives a spawned Soldier with a chosen tool and loadout, and `empty_magazine`
 * shoots his gun dry; the tests then drive him through `set_tool`, `consume_shot`, `start_reload`
 * and `_advance_reload_and_announce`. Times are passed in as plain numbers, so nothing waits on a
 * clock, but they have to move forward in a sensible way because cadence and reloads are judged
 * against earlier calls. The expected ammunition is written as a pair of magazine and reserve.
 */
#include "server/players/player_armoury.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "server/data/weapons.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using Tools = std::vector<int>;

constexpr int RIFLE = retail::RIFLE_TOOL;
constexpr int SMG = retail::SMG_TOOL;
constexpr int SPADE = retail::SPADE_TOOL;
constexpr int MG = retail::MG_TOOL;
constexpr int CLASSIC_SHOTGUN = retail::CLASSIC_SHOTGUN_TOOL;

// A living Soldier without a server, holding `held` with `loadout` committed.
std::shared_ptr<Player> armed(int held = RIFLE, Tools loadout = {5, 2, 6, 7, 37, 12},
                              bool bot = false) {
    // The constructor gets the rifle whatever `held` is. If `held` is a hit-scan gun, `set_tool`
    // below makes it the active weapon; with a spade or a block the rifle stays active.
    auto player = std::make_shared<Player>(1, "alice", retail::TEAM1, RIFLE, nullptr);
    player->is_bot = bot;
    player->apply_class_selection(ClassSelection(retail::CLASS_SOLDIER, std::move(loadout)));
    player->spawn(10.5, 10.5, 59.75);
    // Done last, so the tool in hand is `held` whatever the spawn selected.
    player->set_tool(held, true);
    return player;
}

// Fires until the magazine is empty, one shot a second from `now`; the time after the last.
double empty_magazine(Player& player, double now) {
    // Each accepted shot takes one round, and a second is longer than the rifle's 0.5 s interval.
    // A full rifle started at 100.0 fires ten times and the result is 110.0; the classic shotgun
    // with its five rounds gives 105.0.
    while (player.ammo_clip > 0) {
        EXPECT_TRUE(player.consume_shot(now));
        now += 1.0;
    }
    return now;
}

// ---------------------------------------------------------------------------------------------
// Held tool and ammunition

TEST(PlayerArmoury, TheConstructorWeaponIsAlwaysAHitScanWeapon) {
    // Hit-scan guns are kept as given. The RPG, the spade, the block tool and the ids -4 and 500
    // turn into the rifle, so `weapon` holds a gun with a profile from the first moment.
    struct Case {
        int given;
        int weapon;
    };
    for (const Case c :
         {Case{RIFLE, RIFLE}, Case{SMG, SMG}, Case{MG, MG}, Case{retail::RPG_TOOL, RIFLE},
          Case{SPADE, RIFLE}, Case{retail::BLOCK_TOOL, RIFLE}, Case{-4, RIFLE}, Case{500, RIFLE}}) {
        Player player(0, "p", retail::TEAM1, c.given, nullptr);
        EXPECT_EQ(player.weapon, c.weapon) << c.given;
        EXPECT_EQ(player.tool, c.weapon) << c.given;
        EXPECT_TRUE(player.tool_is_raw);
    }
}

// Every id, in the tables and beyond them, as the tool lists name it: whether a tool without a
// stated rawness is raw, whether the raw tool counts as a weapon, and whether it is hit-scan.
TEST(PlayerArmoury, HeldToolKindsFollowTheToolLists) {
    const auto listed = [](const auto& ids, int id) {
        return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
    };
    for (int id = -3; id < 300; ++id) {
        const bool weapon = listed(weapons::WEAPON_TOOL_IDS, id);
        const bool raw = listed(weapons::BLOCK_TOOL_IDS, id) ||
                         listed(weapons::SPADE_TOOL_IDS(), id) ||
                         listed(weapons::GRENADE_TOOL_IDS(), id) || weapon;
        // A fresh player for each id: an earlier hit-scan id would stay behind as the active
        // weapon, and the check for the rifle below would then fail.
        auto player = armed();
        // Without a second argument the tool lists decide the raw flag. The next call sets it to
        // true, so that `is_weapon_tool` judges the id itself; for a tool that is not raw the
        // active gun would count instead.
        player->set_tool(id);
        EXPECT_EQ(player->tool_is_raw, raw) << id;
        player->set_tool(id, true);
        EXPECT_EQ(player->is_weapon_tool(), weapon) << id;
        // A raw hit-scan tool becomes the weapon; any other leaves the rifle.
        const bool hitscan = std::any_of(
            weapons::WEAPON_PROFILES().begin(), weapons::WEAPON_PROFILES().end(),
            [id](const weapons::WeaponProfile& profile) { return profile.tool_id == id; });
        EXPECT_EQ(player->weapon, hitscan ? id : RIFLE) << id;
    }
}

TEST(PlayerArmoury, EveryWeaponStartsWithItsMagazineAndInitialReserve) {
    struct Case {
        int tool;
        WeaponAmmo spawn;
        WeaponAmmo after_one_crate;
        WeaponAmmo after_two_crates;
    };
    // A crate adds to the reserve up to a limit for each gun. The rifle goes from 30 to 50 and
    // stays there, the shotgun from 20 to 40 and then to 45 because only 5 more fit, and the
    // machine gun already starts at its limit of 400.
    const Case cases[] = {
        {RIFLE, {10, 30}, {10, 50}, {10, 50}},
        {CLASSIC_SHOTGUN, {5, 20}, {5, 40}, {5, 45}},
        {MG, {100, 400}, {100, 400}, {100, 400}},
    };
    auto player = armed();
    // The spawn pairs are read from the table of all guns. Later each gun is taken in hand first,
    // because `ammo_clip` and `ammo_reserve` show the pair of the active gun.
    for (const Case& c : cases) EXPECT_EQ(player->_weapon_ammo.at(c.tool), c.spawn) << c.tool;
    player->restock_weapon_ammo();
    for (const Case& c : cases) {
        player->set_tool(c.tool, true);
        EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), c.after_one_crate)
            << c.tool;
    }
    player->restock_weapon_ammo();
    for (const Case& c : cases) {
        player->set_tool(c.tool, true);
        EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), c.after_two_crates)
            << c.tool;
    }
    // A crate leaves the magazines alone; a full reset restores the spawn pairs.
    player->set_tool(RIFLE, true);
    // One shot makes the magazine 9 of 10, so a crate that wrongly filled it would show. The
    // reserve stands at 50 by then, which means the reset has to lower it to 30 as well as refill
    // the magazine.
    ASSERT_TRUE(player->consume_shot(1.0));
    player->restock_weapon_ammo();
    EXPECT_EQ(player->ammo_clip, 9);
    player->reset_weapon_ammo();
    EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), (WeaponAmmo{10, 30}));
}

TEST(PlayerArmoury, EachWeaponKeepsItsOwnAmmunitionAcrossSwitches) {
    auto player = armed(RIFLE);
    ASSERT_TRUE(player->consume_shot(1.0));
    ASSERT_TRUE(player->consume_shot(2.0));
    player->set_tool(SPADE, true);
    // A spade is no gun, so the rifle remains the active weapon and its count of 8 stays current.
    // The SMG below does replace it, and the rifle's 8 has to be stored and brought back.
    EXPECT_EQ(player->weapon, RIFLE);
    player->set_tool(RIFLE, true);
    EXPECT_EQ(player->ammo_clip, 8);

    player->set_tool(SMG, true);
    // Read from the player instead of written as a number, so the test holds for any size of SMG
    // magazine.
    const int smg_clip = player->ammo_clip;
    ASSERT_TRUE(player->consume_shot(3.0));
    player->set_tool(RIFLE, true);
    EXPECT_EQ(player->ammo_clip, 8);
    player->set_tool(SMG, true);
    EXPECT_EQ(player->ammo_clip, smg_clip - 1);
}

TEST(PlayerArmoury, ToolPredicatesFollowTheHeldToolAndItsRawFlag) {
    // An empty `raw` leaves the choice of the flag to `set_tool`. `combat_type` is the gun
    // expected to be active: the held tool if it is hit-scan and raw, otherwise the gun that was
    // active before.
    struct Case {
        int tool;
        std::optional<bool> raw;
        bool spade, block, grenade, weapon;
        int combat_type;
    };
    const Case cases[] = {
        {RIFLE, true, false, false, false, true, RIFLE},
        {SPADE, true, true, false, false, false, RIFLE},
        {retail::BLOCK_TOOL, {}, false, true, false, false, RIFLE},
        {retail::FLAREBLOCK_TOOL, true, false, true, false, false, RIFLE},
        {retail::GRENADE_TOOL, true, false, false, true, false, RIFLE},
        {retail::RPG_TOOL, true, false, false, true, true, RIFLE},
        {retail::DRILLGUN_TOOL, true, false, false, false, true, RIFLE},
        {SMG, {}, false, false, false, true, SMG},
        // A tool id outside the four sets defaults to not raw; the active gun then counts.
        {retail::PREFAB_TOOL, {}, false, false, false, true, SMG},
        {SPADE, false, false, false, false, true, SMG},
    };
    auto player = armed();
    // One player passes through the rows in order, and the active gun carries over. The rows after
    // the SMG expect SMG for that reason, so moving a row can change the value it must expect.
    for (const Case& c : cases) {
        player->set_tool(c.tool, c.raw);
        EXPECT_EQ(player->is_spade_tool(), c.spade) << c.tool;
        EXPECT_EQ(player->is_block_tool(), c.block) << c.tool;
        EXPECT_EQ(player->is_grenade_tool(), c.grenade) << c.tool;
        EXPECT_EQ(player->is_weapon_tool(), c.weapon) << c.tool;
        EXPECT_EQ(player->get_combat_weapon_type(), c.combat_type) << c.tool;
    }
    // A melee tool has a profile of its own: here the held pickaxe counts, although the active gun
    // is still the SMG.
    player->set_tool(retail::PICKAXE_TOOL, true);
    EXPECT_EQ(player->get_weapon_profile().tool_id, retail::PICKAXE_TOOL);
    player->set_tool(CLASSIC_SHOTGUN, true);
    EXPECT_EQ(player->get_weapon_profile().tool_id, CLASSIC_SHOTGUN);
}

TEST(PlayerArmoury, LeavingTheMachineGunReturnsToALegalTool) {
    struct Case {
        const char* what;
        Tools loadout;
        int before;
        std::optional<int> expected;
    };
    // The rifle is legal under {2, 6} but not under {2, 7}, where the spade takes its place. With
    // an empty loadout nothing can be chosen, so the call returns no tool and the machine gun
    // stays in hand.
    const Case cases[] = {
        {"back to the tool held before", {2, 6}, RIFLE, RIFLE},
        {"that tool is gone: the first legal loadout tool", {2, 7}, RIFLE, SPADE},
        {"nothing legal: the gun stays held", {}, RIFLE, std::nullopt},
    };
    for (const Case& c : cases) {
        auto player = armed(c.before, c.loadout);
        player->set_tool(MG, true);
        // Taking the machine gun remembers the tool held before it. `on_machine_gun_unmounted`
        // clears that memory in each case, even when it finds no tool to return to.
        EXPECT_EQ(player->_tool_before_mg, c.before) << c.what;
        EXPECT_EQ(player->weapon, MG) << c.what;
        EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), (WeaponAmmo{100, 400}));
        EXPECT_EQ(player->on_machine_gun_unmounted(), c.expected) << c.what;
        EXPECT_EQ(player->tool, c.expected.value_or(MG)) << c.what;
        EXPECT_FALSE(player->_tool_before_mg) << c.what;
    }
    // Not holding the gun: nothing changes but the memory of the earlier tool.
    auto player = armed(RIFLE);
    player->_tool_before_mg = SPADE;
    EXPECT_EQ(player->on_machine_gun_unmounted(), std::nullopt);
    EXPECT_EQ(player->tool, RIFLE);
    EXPECT_FALSE(player->_tool_before_mg);
}

TEST(PlayerArmoury, EnsureLegalToolOnlyActsOnALiveBodyHoldingAnIllegalTool) {
    auto player = armed(RIFLE, {2, 6});
    EXPECT_EQ(player->ensure_legal_tool(), std::nullopt);  // the rifle is legal
    // The new selection alone leaves the rifle in hand. The switch happens in `ensure_legal_tool`,
    // which returns the tool it chose, or nothing if it changed none.
    player->apply_class_selection(ClassSelection(retail::CLASS_SOLDIER, {8, 2}));
    EXPECT_EQ(player->ensure_legal_tool(), 8);  // the rifle left the loadout: first legal tool
    EXPECT_EQ(player->weapon, 8);
    player->apply_class_selection(ClassSelection(retail::CLASS_SOLDIER, {6}));
    // The flags are cleared by hand. Tool 8 is illegal under the loadout {6}, so a living body
    // would switch here; a dead one keeps what it held.
    player->alive = false;
    player->spawned = false;
    EXPECT_EQ(player->ensure_legal_tool(), std::nullopt);
    EXPECT_EQ(player->tool, 8);
}

// ---------------------------------------------------------------------------------------------
// Reload

TEST(PlayerArmoury, ARifleEmptiesReloadsAndAnnouncesOnTheFirstTickAfterTheEnd) {
    auto player = armed(RIFLE);
    // Ten shots from 100.0 end at 110.0, so the reload runs until 112.5. It moves ten rounds at
    // once, from 30 in reserve to 20, and loads nothing before its end.
    double now = empty_magazine(*player, 100.0);
    EXPECT_FALSE(player->consume_shot(now));  // the eleventh
    ASSERT_TRUE(player->start_reload(now));
    const double end = now + 2.5;
    EXPECT_DOUBLE_EQ(player->reload_end_time, end);

    player->_advance_reload_and_announce(end - 1.0 / 60.0);
    EXPECT_TRUE(player->reloading);
    EXPECT_EQ(player->ammo_clip, 0);
    // The tick at the end completes the cycle; the announcement is sent in that same tick.
    player->_advance_reload_and_announce(end);
    EXPECT_FALSE(player->reloading);
    EXPECT_FALSE(player->_reload_done_pending);
    EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), (WeaponAmmo{10, 20}));
    EXPECT_TRUE(player->consume_shot(end + 0.1));
}

TEST(PlayerArmoury, AShotNearTheEndOfAReloadFiresFromTheCompletedMagazine) {
    struct Case {
        double before_end;
        bool accepted;
    };
    // The limit lies between 0.34 and 0.36 s before the end. Inside it the shot completes the
    // reload early and takes a round from the new magazine, 10 - 1 = 9, with 20 left in reserve.
    // Outside it the shot is refused and the reload goes on untouched.
    for (const Case c : {Case{0.3, true}, Case{0.34, true}, Case{0.36, false}, Case{0.5, false},
                         Case{2.0, false}}) {
        auto player = armed(RIFLE);
        const double now = empty_magazine(*player, 100.0);
        ASSERT_TRUE(player->start_reload(now));
        const double shot = player->reload_end_time - c.before_end;
        EXPECT_EQ(player->can_fire(shot), c.accepted) << c.before_end;
        EXPECT_EQ(player->consume_shot(shot), c.accepted) << c.before_end;
        if (c.accepted) {
            EXPECT_FALSE(player->reloading);
            EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), (WeaponAmmo{9, 20}));
        } else {
            EXPECT_TRUE(player->reloading);
            EXPECT_EQ(player->ammo_clip, 0);
        }
    }
}

TEST(PlayerArmoury, AClipReloadGunLoadsOneRoundPerCycle) {
    auto player = armed(CLASSIC_SHOTGUN);
    const double now = empty_magazine(*player, 100.0);
    ASSERT_EQ(player->ammo_reserve, 20);
    ASSERT_TRUE(player->start_reload(now));
    const double first_end = player->reload_end_time;
    EXPECT_DOUBLE_EQ(first_end, now + 0.5);

    // The client asks again for each round: relayed, the chain is not restarted.
    EXPECT_TRUE(player->start_reload(now + 0.2));
    EXPECT_DOUBLE_EQ(player->reload_end_time, first_end);
    // Two cycles of 0.5 s have passed by now + 1.0, and one call loads both: the magazine goes
    // from 0 to 2 and the reserve from 20 to 18.
    player->_advance_reload_and_announce(now + 1.0);
    EXPECT_EQ(player->ammo_clip, 2);
    EXPECT_EQ(player->ammo_reserve, 18);
    EXPECT_DOUBLE_EQ(player->reload_end_time, now + 1.5);  // from the exact end, not from now

    // A shot after two rounds fires with one round left and ends the chain.
    EXPECT_TRUE(player->consume_shot(now + 1.1));
    EXPECT_EQ(player->ammo_clip, 1);
    EXPECT_FALSE(player->reloading);

    // A full chain stops by itself when the magazine is full.
    ASSERT_TRUE(player->start_reload(now + 2.0));
    // Four rounds are missing, which takes 4 x 0.5 = 2 s, so at now + 10 the chain is long over.
    // It takes no more than fits: 18 - 4 = 14 remain.
    player->_advance_reload_and_announce(now + 10.0);
    EXPECT_FALSE(player->reloading);
    EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), (WeaponAmmo{5, 14}));
}

TEST(PlayerArmoury, ReloadRequestsTheGunCannotUseAreRefused) {
    struct Case {
        const char* what;
        int tool;
        WeaponAmmo ammo;
    };
    // The first two rows fail on their ammunition. The others have an empty magazine and a full
    // enough reserve, so the tool itself must be the reason for the refusal.
    const Case cases[] = {
        {"full magazine", RIFLE, {10, 30}},
        {"empty reserve", RIFLE, {3, 0}},
        {"grenade launcher", retail::GRENADE_LAUNCHER_WEAPON_TOOL, {0, 30}},
        {"mine launcher", retail::MINE_LAUNCHER_TOOL, {0, 30}},
        {"map creator drill gun", retail::UGC_DRILLGUN_TOOL, {0, 30}},
        {"spade", SPADE, {0, 30}},
    };
    for (const Case& c : cases) {
        auto player = armed(c.tool);
        // Written after `armed` has put the tool in hand, because selecting a gun brings its own
        // stored pair into these two fields.
        player->ammo_clip = c.ammo.clip;
        player->ammo_reserve = c.ammo.reserve;
        EXPECT_FALSE(player->start_reload(50.0)) << c.what;
        EXPECT_FALSE(player->reloading) << c.what;
    }
    // A launcher answers what its clip model says, and nothing starts.
    auto player = armed(retail::RPG_TOOL);
    // No fixed answer is expected here; the two calls just have to agree for the same time.
    EXPECT_EQ(player->start_reload(50.0), player->launcher_reload_relayable(50.0));
    EXPECT_FALSE(player->reloading);
    // A dead player reloads nothing.
    player = armed(RIFLE);
    player->ammo_clip = 0;
    player->alive = false;
    EXPECT_FALSE(player->start_reload(50.0));
}

TEST(PlayerArmoury, SwitchingToolsCancelsAReloadWithoutLoading) {
    for (int next : {SPADE, SMG, retail::BLOCK_TOOL}) {
        auto player = armed(RIFLE);
        const double now = empty_magazine(*player, 100.0);
        ASSERT_TRUE(player->start_reload(now));
        player->set_tool(next, true);
        EXPECT_FALSE(player->reloading) << next;
        EXPECT_EQ(player->reload_end_time, 0.0) << next;
        // The rifle is taken up again before the check, as `ammo_clip` would otherwise show the
        // rounds of the SMG.
        player->set_tool(RIFLE, true);
        EXPECT_EQ(player->ammo_clip, 0) << next;
    }
    auto player = armed(RIFLE);
    // `finish_reload` needs no time: it completes a running reload at once and returns false when
    // there is none. With 4 of 10 rounds left it takes 6 from the reserve, 30 - 6 = 24.
    EXPECT_FALSE(player->finish_reload());
    player->ammo_clip = 4;
    ASSERT_TRUE(player->start_reload(1.0));
    EXPECT_TRUE(player->finish_reload());
    EXPECT_EQ((WeaponAmmo{player->ammo_clip, player->ammo_reserve}), (WeaponAmmo{10, 24}));
}

TEST(PlayerArmoury, AFrameLabelProvesTheClientsAutomaticReloadFinished) {
    struct Case {
        std::int64_t frames_after_floor;
        bool accepted;
    };
    // The rifle's 2.5 s reload is 150 frames at 60 Hz. A shot labelled 149 frames after the floor
    // is believed, one at 148 is not.
    for (const Case c : {Case{148, false}, Case{149, true}}) {
        auto player = armed(RIFLE);
        std::int64_t label = 1000;
        double now = 100.0;
        while (player->ammo_clip > 0) {
            // The newest label is raised before the shot, because a label ahead of what the client
            // has reached is not accepted as proof.
            player->_input_newest_label = label;
            ASSERT_TRUE(player->consume_shot(now, std::nullopt, label));
            label += 60;
            now += 1.0;
        }
        // The loop advanced `label` once more after the last shot. Ten shots from 1000 in steps of
        // 60 put the last at 1540, and the floor lies 30 frames later, at 1570.
        const std::int64_t emptying = label - 60;
        ASSERT_EQ(player->_auto_reload_floor, (AutoReloadFloor{RIFLE, emptying + 30}));
        // The server's timer starts late (the request arrived late) and runs well past the shot.
        ASSERT_TRUE(player->start_reload(now));
        const std::int64_t shot_label = emptying + 30 + c.frames_after_floor;
        player->_input_newest_label = shot_label;
        // Only 0.5 s into the server's own 2.5 s reload the clock would refuse this shot, so label
        // 1719 is what gets it accepted and 1718 what gets it refused.
        EXPECT_EQ(player->consume_shot(now + 0.5, std::nullopt, shot_label), c.accepted)
            << c.frames_after_floor;
        if (c.accepted) {
            EXPECT_EQ(player->ammo_clip, 9);
        }
    }
    // A label the client cannot have produced yet proves nothing.
    auto player = armed(RIFLE);
    player->_input_newest_label = 10;
    double now = 100.0;
    while (player->ammo_clip > 0) {
        ASSERT_TRUE(player->consume_shot(now, std::nullopt, 10));
        now += 1.0;
    }
    ASSERT_TRUE(player->start_reload(now));
    // The floor is 40, and 240 lies 200 frames past it, more than the 149 needed. It is still
    // refused, since the newest label known from the client is 10.
    EXPECT_FALSE(player->consume_shot(now + 0.5, std::nullopt, 10 + 30 + 200));
}

// ---------------------------------------------------------------------------------------------
// Cadence

TEST(PlayerArmoury, ABotIsPacedByItsDueTimeWithAFrameOfGrace) {
    struct Case {
        int tool;
        std::optional<double> interval;  // overrides the tool's own
    };
    for (const Case c : {Case{RIFLE, {}}, Case{SMG, {}}, Case{SPADE, {}}, Case{CLASSIC_SHOTGUN, {}},
                         Case{RIFLE, 0.1}}) {
        auto bot = armed(c.tool, {2, 6, 7, 37}, /*bot=*/true);
        const double interval = c.interval.value_or(bot->get_weapon_profile().fire_interval);
        // Keeps the early try below meaningful: with an interval of two frames or less it would
        // fall on or before the first shot.
        ASSERT_GT(interval, 2.0 / 60.0) << c.tool;
        const double start = 100.0;
        ASSERT_TRUE(bot->consume_shot(start, c.interval)) << c.tool;
        EXPECT_DOUBLE_EQ(bot->next_shot_time, start + interval) << c.tool;
        EXPECT_FALSE(bot->can_fire(start + interval - 2.0 / 60.0, c.interval)) << c.tool;
        EXPECT_FALSE(bot->consume_shot(start + interval - 2.0 / 60.0, c.interval)) << c.tool;
        // Within the grace: accepted, and the schedule moves on from the due time.
        const double early = start + interval - 0.5 / 60.0;
        EXPECT_TRUE(bot->consume_shot(early, c.interval)) << c.tool;
        // An early shot gains nothing. With an interval of 0.1 the second shot comes at about
        // 100.092, yet the next one is due at 100.2 and not at 100.192; `last_shot_time` keeps the
        // real time.
        EXPECT_DOUBLE_EQ(bot->next_shot_time, start + 2 * interval) << c.tool;
        EXPECT_DOUBLE_EQ(bot->last_shot_time, early) << c.tool;
        EXPECT_FALSE(bot->_auto_reload_floor) << c.tool;
    }
}

TEST(PlayerArmoury, AHumanIsPacedByTheFireLaneOnItsFrameLabels) {
    auto player = armed(RIFLE);
    // Higher than each label used below, so none of them is refused for lying ahead of the client.
    player->_input_newest_label = 1000;
    player->next_shot_time = 1e9;  // paces bots only
    ASSERT_TRUE(player->consume_shot(100.0, std::nullopt, 100));
    // Early by arrival, so on time only with a label the rifle's 30 frames later.
    EXPECT_FALSE(player->can_fire(100.1, std::nullopt, 129));
    EXPECT_FALSE(player->consume_shot(100.1, std::nullopt, 129));
    EXPECT_EQ(player->ammo_clip, 9);
    EXPECT_TRUE(player->can_fire(100.1, std::nullopt, 130));
    EXPECT_TRUE(player->consume_shot(100.1, std::nullopt, 130));
    EXPECT_EQ(player->ammo_clip, 8);
    // Every tool shares the lane: switching to the spade does not reset the cadence.
    player->set_tool(SPADE, true);
    EXPECT_FALSE(player->consume_shot(100.15, std::nullopt, 131));
    // Without a peer the rifle's bucket holds two shots; it earns one back per 0.5 s.
    player->set_tool(RIFLE, true);
    EXPECT_FALSE(player->consume_shot(100.2, std::nullopt, 200));
    // The bucket has 1 shot left after the first, 1.2 - 1 = 0.2 after the second at 100.1, 0.4 at
    // 100.2 and 1.3 now. The refusal at 100.2 did not use up label 200, so the same label passes
    // here.
    EXPECT_TRUE(player->consume_shot(100.65, std::nullopt, 200));
    EXPECT_EQ(player->ammo_clip, 7);
    const auto& lane = player->_action_lanes.at("fire");
    // Six shots were tried and three passed; a refused one is not counted as admitted.
    EXPECT_EQ(lane.admitted, 3);
    EXPECT_EQ(lane.by_label, 2);
    EXPECT_FALSE(player->_auto_reload_floor);
}

TEST(PlayerArmoury, OnlyALiveBodyHoldingAWeaponOrMeleeToolMayFire) {
    auto player = armed(retail::BLOCK_TOOL);
    EXPECT_FALSE(player->can_fire(1.0));
    player->set_tool(retail::GRENADE_TOOL, true);
    EXPECT_FALSE(player->consume_shot(1.0));
    player->set_tool(SPADE, true);
    player->ammo_clip = 0;  // a swing needs no round
    EXPECT_TRUE(player->consume_shot(1.0));
    player->alive = false;
    EXPECT_FALSE(player->can_fire(2.0));
}

}  // namespace
}  // namespace kelvarn
