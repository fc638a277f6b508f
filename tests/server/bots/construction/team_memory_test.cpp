/*
 * These tests drive a single bot's memory of contacts, pressure and outcomes, and the task ledger
 * that teams share, with hand-made frames and explicit times, so no real clock is involved. Small
 * builders fill in the default player, stimulus and project. A test creates its own objects, but
 * its steps build on the state left by earlier ones, so reordering calls or changing a time shifts
 * the later expected values. Many inputs sit exactly on a limit or just beside it to pin which
 * side counts.
 */
#include <gtest/gtest.h>

#include "server/bots/construction/behavior_memory.h"
#include "server/bots/construction/team_tasks.h"

namespace kelvarn::bots {
namespace {

PlayerSnapshot bot_at(Vector3 position, int team = 0) {
    PlayerSnapshot player;
    player.player_id = 1;
    player.generation = 1;
    player.team = team;
    player.alive = player.spawned = true;
    player.position = position;
    return player;
}

// Times are absolute, not durations. The default team 1 is hostile to the team 0 that bot_at
// gives.
Stimulus heard(Vector3 at, double created, double expires, int team = 1,
               StimulusKind kind = StimulusKind::SHOT) {
    Stimulus s;
    s.kind = kind;
    s.position = at;
    s.created_at = created;
    s.expires_at = expires;
    s.team = team;
    return s;
}

TEST(BehaviorMemory, HearsOnlyUsableStimuliAndKeysThemBySquare) {
    BehaviorMemory memory;
    PerceptionFrame frame;
    frame.created_at = 10.0;
    const PlayerSnapshot me = bot_at({100, 100, 50});
    frame.stimuli = {
        heard({110, 100, 50}, 9.0, 12.0, 0),  // own team
        heard({180.01, 100, 50}, 9.0, 12.0),  // out of hearing range
        heard({105, 100, 50}, 10.5, 12.0),    // from after the frame
        heard({106, 100, 50}, 8.0, 10.0),     // expired
        heard({103, 100, 50}, 9.0, 12.0, 1, StimulusKind::FOOTSTEP),
        heard({7.9 + 96, 100, 50}, 9.0, 12.0),  // square 12
        heard({8.0 + 96, 100, 50}, 9.0, 20.0),  // square 13
        heard({8.5 + 96, 101, 50}, 9.0, 20.0),  // square 13 again
    };
    // With no seen enemy passed, contacts can come only from the stimuli.
    memory.observe(frame, me, nullptr);
    ASSERT_EQ(memory.contacts.size(), 2u);
    EXPECT_DOUBLE_EQ(memory.contacts[0].second.expires_at, 12.0);
    // The stimulus itself lasts until 20.0, so 16.0 shows that memory cuts long lifetimes short.
    // The 12.0 above is under that cut and stays as it was.
    EXPECT_DOUBLE_EQ(memory.contacts[1].second.expires_at, 16.0);
    // Squares are 8 wide: 104.0 and 104.5 both give 13, and the later stimulus supplies the stored
    // position.
    EXPECT_DOUBLE_EQ(memory.contacts[1].second.position.x, 104.5);

    // A 25th stimulus is never read.
    BehaviorMemory full;
    PerceptionFrame many;
    many.created_at = 10.0;
    for (int i = 0; i < 24; ++i) many.stimuli.push_back(heard({100, 100, 50}, 9.0, 12.0));
    // About 56.6 away and in another square, so it would add a second contact if it were read.
    many.stimuli.push_back(heard({140, 140, 50}, 9.0, 12.0));
    full.observe(many, me, nullptr);
    EXPECT_EQ(full.contacts.size(), 1u);
}

TEST(BehaviorMemory, PrefersTheSeenEnemyAndEvictsTheFirstInserted) {
    BehaviorMemory memory;
    PerceptionFrame frame;
    frame.created_at = 5.0;
    // The shot lies exactly at the point queried below and the enemy is 30 away, so nearness alone
    // would favour the shot.
    frame.stimuli = {heard({100, 100, 50}, 4.0, 9.0)};
    PlayerSnapshot enemy = bot_at({130, 100, 50}, 1);
    enemy.player_id = 7;
    memory.observe(frame, bot_at({100, 100, 50}), &enemy);
    const auto best = memory.contact({100, 100, 50}, 5.0);
    ASSERT_TRUE(best);
    EXPECT_DOUBLE_EQ(best->confidence, 1.0);

    BehaviorMemory capped;
    PerceptionFrame wide;
    wide.created_at = 1.0;
    // Steps of 8 put the 24 stimuli in 24 different squares, which fills the memory exactly.
    for (int i = 0; i < 24; ++i)
        wide.stimuli.push_back(heard({8.0 * (i % 6) + 20, 8.0 * (i / 6) + 20, 50}, 0.5, 5.0));
    capped.observe(wide, bot_at({40, 32, 50}), nullptr);
    ASSERT_EQ(capped.contacts.size(), 24u);
    // Held as a copy, because the next observe changes the container.
    const ContactKey first = capped.contacts.front().first;
    PerceptionFrame again;
    again.created_at = 1.5;
    // The first repeats a known square. The second has y square 7 while the grid covers 2 to 5, so
    // it is a new key and an old contact must go.
    again.stimuli = {heard({20, 20, 50}, 1.0, 5.0), heard({20, 60, 50}, 1.0, 5.0)};
    capped.observe(again, bot_at({40, 32, 50}), nullptr);
    EXPECT_EQ(capped.contacts.size(), 24u);
    EXPECT_NE(capped.contacts.front().first, first);
}

TEST(BehaviorMemory, PressureAndOutcomePenalties) {
    BehaviorMemory memory;
    PlayerSnapshot hurt = bot_at({0, 0, 0});
    hurt.last_damage_at = 10.0;
    PerceptionFrame frame;
    for (double at : {10.0, 10.2, 10.4, 10.6, 10.8, 10.9}) {
        frame.created_at = at;
        memory.observe(frame, hurt, nullptr);
    }
    EXPECT_LE(memory.pressure, 1.0);
    EXPECT_GT(memory.pressure, 0.9);
    const double before = memory.pressure;
    // Four seconds after the last frame, pressure has fallen by a factor of e, and the damage at
    // 10.0 is too old to add more.
    frame.created_at = 14.9;
    memory.observe(frame, hurt, nullptr);
    EXPECT_NEAR(memory.pressure, before * std::exp(-1.0), 1e-9);

    memory.record("heal", {9.9, 0, 0}, 0.0, false);
    // A record 9.9 away still counts. It keeps its full weight at age 44 and drops to nothing at
    // exactly 45, with no fading between.
    EXPECT_DOUBLE_EQ(memory.penalty("heal", {0, 0, 0}, 44.0), 0.7);
    EXPECT_DOUBLE_EQ(memory.penalty("heal", {0, 0, 0}, 45.0), 0.0);
    memory.record("heal", {0, 0, 0}, 30.0, true);
    memory.record("heal", {0, 0, 0}, 31.0, false);
    EXPECT_DOUBLE_EQ(memory.penalty("heal", {0, 0, 0}, 40.0), 1.0);
    // Outcomes of different kinds share one bounded store: sixteen newer records push out the heal
    // ones, although those are still young enough to count.
    for (int i = 0; i < 16; ++i) memory.record("resupply", {0, 0, 0}, 40.0, true);
    EXPECT_DOUBLE_EQ(memory.penalty("heal", {0, 0, 0}, 40.0), 0.0);
}

// The owner triple is player, generation and life. The lease ends at 100.0 unless a test changes
// it.
TeamProject project(std::int64_t id, int team, std::string kind, int owner, Vector3 at,
                    std::vector<schematics::Cell> cells = {}) {
    TeamProject p;
    p.project_id = id;
    p.team = team;
    p.kind = std::move(kind);
    p.owner = {owner, 1, 1};
    p.position = at;
    p.expires_at = 100.0;
    p.cells = std::move(cells);
    return p;
}

TEST(TeamTasks, ReservationLimits) {
    TeamTasks tasks;
    EXPECT_TRUE(tasks.reserve(project(1, 0, "cover", 1, {0, 0, 0})));
    EXPECT_FALSE(tasks.reserve(project(2, 0, "bridge", 2, {6.99, 0, 0})));
    // Spacing applies across kinds, and exactly 7 is far enough. Id 2 can be used again because a
    // refused reservation leaves nothing behind.
    EXPECT_TRUE(tasks.reserve(project(2, 0, "bridge", 2, {7, 0, 0})));
    EXPECT_FALSE(tasks.reserve(project(3, 0, "breach", 1, {50, 0, 0})));  // same owner
    EXPECT_TRUE(tasks.reserve(project(3, 0, "breach", 3, {50, 0, 0})));
    EXPECT_FALSE(tasks.reserve(project(4, 0, "outpost", 4, {90, 0, 0})));  // fourth
    // Ramparts have their own limits; an owner of any project may not reserve one.
    EXPECT_FALSE(tasks.reserve(project(5, 0, "rampart", 1, {0, 0, 0})));
    // Accepted although the team already has three other projects and one stands at this very
    // position.
    EXPECT_TRUE(tasks.reserve(project(5, 0, "rampart", 5, {0, 0, 0}, {{1, 1, 1}})));
    // Ramparts of one team may not share a cell; the next line shows that another team may claim
    // the same one.
    EXPECT_FALSE(tasks.reserve(project(6, 0, "rampart", 6, {0, 0, 0}, {{1, 1, 1}})));
    EXPECT_TRUE(tasks.reserve(project(6, 1, "rampart", 6, {0, 0, 0}, {{1, 1, 1}})));
    // Only accepted reservations count: ids 1, 2, 3, 5 and 6.
    EXPECT_EQ(tasks.metrics["projects_started"], 5);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(tasks.reserve(project(10 + i, 2, "rampart", 10 + i, {0, 0, 0})));
    // Twelve projects in all: another team's first cover is refused.
    EXPECT_EQ(tasks.projects.size(), 11u);
    EXPECT_TRUE(tasks.reserve(project(20, 3, "cover", 20, {0, 0, 0})));
    EXPECT_FALSE(tasks.reserve(project(21, 4, "cover", 21, {0, 0, 0})));
}

TEST(TeamTasks, ExpiryFollowsOwnersAndLeases) {
    TeamTasks tasks;
    tasks.reserve(project(1, 0, "cover", 1, {0, 0, 0}));
    tasks.reserve(project(2, 0, "cover", 2, {20, 0, 0}));
    tasks.reserve(project(3, 0, "cover", 3, {40, 0, 0}));
    // Owner 1 is alive but in life 2, while its project was reserved in life 1; owner 2 is dead.
    // Owner 3 is not observed, which alone does not end its project, so only the lease removes it,
    // at exactly 100.0.
    const ObservedLives observed{{{1, 1}, {true, 2}}, {{2, 1}, {false, 1}}};
    tasks.expire(50.0, observed);
    EXPECT_EQ(tasks.projects.size(), 1u);
    EXPECT_TRUE(tasks.projects.contains(3));
    tasks.expire(100.0, observed);
    EXPECT_TRUE(tasks.projects.empty());
}

TEST(TeamTasks, MutationBudgetRefusals) {
    TeamTasks tasks;
    EXPECT_FALSE(tasks.allow_mutation(0, 0.0, 0));
    EXPECT_FALSE(tasks.allow_mutation(0, 0.0, 129));
    EXPECT_TRUE(tasks.allow_mutation(0, 0.0, 128));
    tasks.record_mutation(0, 0.0, 128);
    tasks.record_mutation(0, 1.0, 72);
    // 128 + 72 = 200 cells are spent, which leaves 56 of 256 in the window. Each team has its own
    // budget.
    EXPECT_TRUE(tasks.allow_mutation(0, 5.0, 56));
    EXPECT_FALSE(tasks.allow_mutation(0, 5.0, 57));
    EXPECT_TRUE(tasks.allow_mutation(1, 5.0, 128));
    // The entry of time 0 is exactly 10 s old at 10.0 and no longer counts.
    EXPECT_TRUE(tasks.allow_mutation(0, 10.0, 128));

    TeamTasks merged;
    // The list holds 32 entries, so the 33rd is merged into the last: 8 + 8 = 16. The merged entry
    // takes the newer time, so its cells are never released early.
    for (int i = 0; i < 33; ++i) merged.record_mutation(0, 0.1 * i, 8);
    ASSERT_EQ(merged.mutation_times[0].size(), 32u);
    EXPECT_EQ(merged.mutation_times[0].back().second, 16);
    EXPECT_DOUBLE_EQ(merged.mutation_times[0].back().first, 3.2);
    for (int i = 0; i < 40; ++i) merged.record_mutation(0, 3.3, 100);
    // The merged count stops at 257, one above the budget, so this entry alone refuses even a
    // single cell until it is 10 s old at 13.3.
    EXPECT_EQ(merged.mutation_times[0].back().second, 257);
    EXPECT_FALSE(merged.allow_mutation(0, 13.2, 1));
    EXPECT_TRUE(merged.allow_mutation(0, 13.3, 1));
}

TEST(TeamTasks, EventRingKeepsTheNewestAndCountsEverything) {
    TeamTasks tasks;
    for (int i = 0; i < 300; ++i) tasks.event("tasks_started", i, "heal", i);
    EXPECT_EQ(tasks.events.size(), 256u);
    // 300 events less the 256 kept drops ids 0 to 43, while the metric still counts all 300.
    EXPECT_EQ(tasks.events.front().task_id, 44);
    EXPECT_EQ(tasks.metrics["tasks_started"], 300);
    EXPECT_EQ(to_string(TaskStage::CONFIRM), "confirm");
}

}  // namespace
}  // namespace kelvarn::bots
