/*
 * Drives a site registry through its life cycle: opening a site from a build plan, handing out
 * steps as claims, recording built and failed steps, and ending in completion or abandonment.
 * Plans come from fitting a library schematic, or from bare cells, on flat synthetic ground. No
 * clock runs: the tests pass each time in as a plain number, which lets them check a limit on both
 * sides of its edge.
 */
#include "server/bots/construction/schematic_sites.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/bots/construction/schematic_library.h"

namespace kelvarn::bots::schematics {
namespace {

// Flat ground whose top solid is z 200 everywhere, plus extra solids.
struct Flat {
    std::set<Cell> extra;
    bool solid(int x, int y, int z) const {
        // z grows downward, so ground is z 200 and deeper. Cells beside or below the map are
        // solid, while a negative z falls through to the next line and is air.
        if (x < 0 || y < 0 || x > 511 || y > 511 || z > 239) return true;
        return z >= 200 || extra.contains({x, y, z});
    }
    SolidFn fn() const {
        // The function holds a pointer to this Flat, so the Flat must outlive it; cells added to
        // `extra` later show through a function made earlier.
        return [this](int x, int y, int z) { return solid(x, y, z); };
    }
};

Vector3 body_at(double x, double y) {
    return {x + 0.5, y + 0.5, 200 - 2.25};
}

BuildPlan wall_plan(const Flat& flat, int x, int y) {
    // The placement is used unchecked, so callers must name a column where the wall fits. At
    // rotation 0 it spans y - 2 to y + 2 at one x, so steps of 20 columns keep walls apart.
    const FitResult fitted = fit(get("sandbag_wall"), flat.fn(), {x, y}, 200, 0);
    return plan_build(flat.fn(), *fitted.placement);
}

// The first two numbers are the BotKey; refresh compares the third with its map, so a claim made
// under 7 is stale once the map says 8.
const Identity BOT{3, 1, 7};

TEST(SchematicSites, CapsActiveSitesPerTeamAndTheRegistry) {
    Flat flat;
    SchematicSites registry;
    CreateOptions required;
    // Required starts skip the team cooldown, so three sites can open at the same second and only
    // the caps are left to refuse one.
    required.optional = false;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            registry.create(0, wall_plan(flat, 50 + 20 * i, 50), "cover", BOT, 1.0, required));
    EXPECT_FALSE(registry.create(0, wall_plan(flat, 150, 50), "cover", BOT, 1.0, required));
    EXPECT_FALSE(registry.can_start(0, 1.0, false));
    EXPECT_TRUE(registry.can_start(1, 1.0, false));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            registry.create(1, wall_plan(flat, 50 + 20 * i, 150), "cover", BOT, 1.0, required));
    // Three, three and two sites make eight, so team 3 is refused below by the registry's total
    // although it has none of its own.
    ASSERT_TRUE(registry.create(2, wall_plan(flat, 50, 250), "cover", BOT, 1.0, required));
    ASSERT_TRUE(registry.create(2, wall_plan(flat, 70, 250), "cover", BOT, 1.0, required));
    EXPECT_EQ(registry.sites.size(), MAX_SITES);
    // Full and nothing finished: no ninth site for anybody.
    EXPECT_FALSE(registry.can_start(3, 1.0, false));
    // Cancelled sites keep their slot until a new one needs it. Site 2 is cancelled first, yet
    // site 1 is the one dropped, and only one goes. The refused create above used up no id, hence
    // 9.
    registry.cancel(2);
    registry.cancel(1);
    SchematicSite* ninth =
        registry.create(3, wall_plan(flat, 50, 350), "cover", BOT, 2.0, required);
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->site_id, 9);
    EXPECT_EQ(registry.sites.size(), MAX_SITES);
    EXPECT_FALSE(registry.sites.contains(1));
    EXPECT_TRUE(registry.sites.contains(2));
    EXPECT_EQ(registry.metrics["sites_abandoned:cancelled"], 2);
    EXPECT_EQ(registry.history.back()["outcome"], "abandoned:cancelled");
}

TEST(SchematicSites, OptionalStartsWaitForTheTeamCooldownAndKeepApart) {
    Flat flat;
    SchematicSites registry;
    SchematicSite* first = registry.create(0, wall_plan(flat, 100, 100), "cover", BOT, 10.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(registry.optional_started(0), 1);
    // The first start was at 10.0 and the cooldown is 45 seconds with its end included: 54.9 is
    // too early, 55.0 is not.
    EXPECT_FALSE(registry.can_start(0, 54.9));
    EXPECT_TRUE(registry.can_start(0, 55.0));
    EXPECT_TRUE(registry.can_start(0, 20.0, false));
    // At 60.0 the cooldown is over, so distance alone decides: 9.9 from the first site's centre is
    // too near, 10.1 is far enough.
    Vector3 near = first->centre();
    near.x += 9.9;
    EXPECT_FALSE(registry.can_start(0, 60.0, true, near));
    near.x += 0.2;
    EXPECT_TRUE(registry.can_start(0, 60.0, true, near));
}

TEST(SchematicSites, FailedStepsBackOffThenSkipThenAbandonTheSite) {
    Flat flat;
    SchematicSites registry;
    SchematicSite* site = registry.create(0, wall_plan(flat, 100, 100), "cover", BOT, 0.0);
    ASSERT_TRUE(site);
    registry.step_failed(*site, 0, BOT, "rejected", 1.0);
    registry.step_failed(*site, 0, BOT, "rejected", 2.0);
    registry.step_failed(*site, 0, BOT, "rejected", 3.0);
    // The third failure, at 3.0, holds the step back until 12.0, nine seconds later.
    EXPECT_DOUBLE_EQ(site->backoff[0], 12.0);
    registry.step_failed(*site, 0, BOT, "rejected", 4.0);
    EXPECT_FALSE(site->skipped.contains(0));
    // The fifth failure skips the step whatever its reason: four rejections and one timeout add
    // up.
    registry.step_failed(*site, 0, BOT, "timeout", 5.0);
    EXPECT_TRUE(site->skipped.contains(0));
    EXPECT_EQ(registry.metrics["steps_failed:rejected"], 4);
    EXPECT_EQ(registry.metrics["steps_failed:timeout"], 1);
    // These ten bring the site to 14 rejections, or 15 failures with the timeout. The next one
    // abandons it, and a failure after that must not count a second abandonment.
    for (int i = 0; i < 10; ++i) registry.step_failed(*site, 1, BOT, "rejected", 6.0);
    EXPECT_TRUE(site->active());
    registry.step_failed(*site, 1, BOT, "rejected", 6.0);
    EXPECT_EQ(site->abandoned, "too_many_rejections");
    registry.step_failed(*site, 1, BOT, "rejected", 6.0);
    EXPECT_EQ(registry.metrics["sites_abandoned"], 1);
}

TEST(SchematicSites, UnderFireAbandonsAtTheFourthReportInTheWindow) {
    Flat flat;
    SchematicSites registry;
    SchematicSite* site = registry.create(0, wall_plan(flat, 100, 100), "cover", BOT, 0.0);
    // By 17.5 the reports at 1.0 and 2.0 have aged out, leaving three. The one at 18.0 makes four
    // with 16.5, 17.0 and 17.5.
    for (double at : {1.0, 2.0, 16.5, 17.0, 17.5}) EXPECT_FALSE(registry.under_fire(*site, at));
    EXPECT_TRUE(registry.under_fire(*site, 18.0));
    EXPECT_EQ(site->abandoned, "under_fire");
    // A later failure must not overwrite the reason the site was first abandoned for.
    registry.step_failed(*site, 0, BOT, "rejected", 23.0);
    EXPECT_EQ(site->abandoned, "under_fire");
}

TEST(SchematicSites, RefreshCompletesBuiltSitesAndDropsStaleClaims) {
    Flat flat;
    SchematicSites registry;
    SchematicSite* site = registry.create(0, wall_plan(flat, 100, 100), "cover", BOT, 0.0);
    const auto claimed = registry.claim(*site, BOT, body_at(104, 100), flat.fn(), 1.0);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(site->claims.size(), 1u);
    const std::map<BotKey, std::int64_t> respawned{{{3, 1}, 8}};
    registry.refresh(flat.fn(), 2.0, &respawned);
    EXPECT_TRUE(site->claims.empty());
    ASSERT_TRUE(registry.claim(*site, BOT, body_at(104, 100), flat.fn(), 3.0));
    // No identity map is passed here, so the claim goes by age alone: it is 9.5 seconds old.
    registry.refresh(flat.fn(), 12.5);
    EXPECT_TRUE(site->claims.empty());

    // The world shows every cell: the site completes.
    Flat built = flat;
    // No step was reported as built; completion is read from the world's solid cells.
    for (const auto& [cell, token] : site->plan.placement.cells) built.extra.insert(cell);
    registry.refresh(built.fn(), 20.0);
    EXPECT_EQ(site->completed_at, 20.0);
    EXPECT_FALSE(site->active());
    EXPECT_EQ(registry.metrics["sites_completed:sandbag_wall"], 1);

    SchematicSite* idle = registry.create(1, wall_plan(flat, 200, 200), "cover", BOT, 0.0);
    // Exactly 45 seconds without progress is still allowed; the site is given up only beyond that.
    registry.refresh(flat.fn(), 45.0);
    EXPECT_TRUE(idle->active());
    registry.refresh(flat.fn(), 45.5);
    EXPECT_EQ(idle->abandoned, "no_progress");
}

TEST(SchematicSites, ClaimsKeepBuildersOnDifferentSteps) {
    Flat flat;
    SchematicSites registry;
    std::vector<Cell> rows;
    for (int x = 100; x < 105; ++x) {
        rows.push_back({x, 100, 199});
        rows.push_back({x, 106, 199});
    }
    const BuildPlan two = plan_build(flat.fn(), structure_placement("rows", rows));
    ASSERT_EQ(two.steps.size(), 2u);
    SchematicSite* site = registry.create(0, two, "cover", BOT, 0.0);
    const Identity other{4, 1, 2};
    const auto a = registry.claim(*site, BOT, body_at(102, 98), flat.fn(), 1.0);
    // The first bot's stand is passed as an occupied position, so the second claim has to work
    // around it.
    const auto b =
        registry.claim(*site, other, body_at(102, 108), flat.fn(), 1.0, {node_position(a->stand)});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a->step.index, b->step.index);
    EXPECT_NE(a->stand, b->stand);
    registry.step_built(*site, a->step.index, BOT, static_cast<int>(a->step.cells.size()), 2.0);
    EXPECT_TRUE(site->done.contains(a->step.index));
    // The other bot still holds its claim but has built nothing, so only the first counts as a
    // builder.
    EXPECT_EQ(site->status(nullptr)["builders"], 1);
    registry.forget(BotKey{4, 1});
    EXPECT_TRUE(site->claims.empty());
}

// The server refuses a block in any cell a living body reaches into, not only in its centre's
// column: a claim passes over a step such a body reaches, whoever's it is.
TEST(SchematicSites, ClaimsPassOverAStepAnotherBodyReachesInto) {
    struct Case {
        const char* name;
        Vector3 other;
        bool claimed;
    };
    const double standing = 200 - 2.25;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The row fills y 100 to 101. A body at y 101.5 just clears it while one at 101.4 does not, so
    // a body reaches more than 0.4 and at most 0.5 to each side.
    const std::vector<Case> cases{
        {"centred in the next column", {102.5, 101.5, standing}, true},
        {"reaching over from the next column", {102.5, 101.4, standing}, false},
        {"reaching over from the other side", {102.5, 99.6, standing}, false},
        {"reaching a row's end from beside it", {99.6, 100.5, standing}, false},
        {"two columns off", {102.5, 102.4, standing}, true},
        {"a position that is not finite", {nan, 100.5, standing}, true},
    };
    for (const Case& c : cases) {
        Flat flat;
        SchematicSites registry;
        std::vector<Cell> row;
        for (int x = 100; x < 105; ++x) row.push_back({x, 100, 199});
        const BuildPlan plan = plan_build(flat.fn(), structure_placement("row", row));
        // With a single step there is nothing else to claim, so the result speaks for that step
        // alone.
        ASSERT_EQ(plan.steps.size(), 1u);
        SchematicSite* site = registry.create(0, plan, "cover", BOT, 0.0);
        const auto claimed =
            registry.claim(*site, BOT, body_at(102, 103), flat.fn(), 1.0, {c.other});
        EXPECT_EQ(claimed.has_value(), c.claimed) << c.name;
        EXPECT_EQ(site->claims.size(), c.claimed ? 1u : 0u) << c.name;
    }
}

TEST(SchematicSites, SiteForHonoursRadiusAndBuilderCount) {
    Flat flat;
    SchematicSites registry;
    SchematicSite* site = registry.create(0, wall_plan(flat, 100, 100), "cover", BOT, 0.0);
    Vector3 at = site->centre();
    at.x += 28.0;
    EXPECT_EQ(registry.site_for(0, 9, at), site);
    at.x += 0.1;
    EXPECT_EQ(registry.site_for(0, 9, at), nullptr);
    EXPECT_EQ(registry.site_for(1, 9, site->centre()), nullptr);
    // Two builders fill a sandbag wall. Player 9 is turned away, but player 2 is already one of
    // them and still gets the site.
    site->builders[{1, 1, 1}] = 0.0;
    site->builders[{2, 1, 1}] = 0.0;
    EXPECT_EQ(registry.site_for(0, 9, site->centre()), nullptr);
    EXPECT_EQ(registry.site_for(0, 2, site->centre()), site);
}

TEST(SchematicSites, RequestsFindAFeasibleSiteOrCountARejection) {
    Flat flat;
    SchematicSites registry;
    SchematicSite* site =
        registry.request(flat.fn(), 0, std::string("Sniper_Nest"), body_at(100, 100), 5.0);
    ASSERT_TRUE(site);
    EXPECT_EQ(site->purpose, "overwatch");
    EXPECT_EQ(site->requester, "strategy");
    EXPECT_EQ(registry.metrics["requests_accepted"], 1);
    EXPECT_EQ(registry.optional_started(0), 0);
    EXPECT_EQ(registry.request(flat.fn(), 0, std::string("castle"), body_at(100, 100), 5.0),
              nullptr);
    // A pillar where the exact anchor column stands: no ground, nothing fits.
    Flat pillar;
    for (int z = 150; z < 200; ++z) pillar.extra.insert({300, 300, z});
    EXPECT_EQ(registry.request(pillar.fn(), 0, std::string("sandbag_wall"), body_at(300, 300), 5.0),
              nullptr);
    // Of the two refusals above, only one is counted.
    EXPECT_EQ(registry.metrics["requests_rejected"], 1);
    // Offsets run outward by distance: the centre, four sides and four diagonals take indices 0 to
    // 8, so the columns two away start at 9 with the lowest x and end at 12.
    const auto offsets = _spiral(3);
    EXPECT_EQ(offsets[12], (Column{2, 0}));
    EXPECT_EQ(offsets[9], (Column{-2, 0}));
}

}  // namespace
}  // namespace kelvarn::bots::schematics
