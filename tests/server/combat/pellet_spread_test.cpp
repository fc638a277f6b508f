// Seeded pellet directions against reference values of the clients' generator, and the bloom of
// the automatic weapons on a real server on the flat map.

#include "server/combat/pellet_spread.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/combat/combat_system.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_world.h"

namespace kelvarn::combat {
namespace {

// (0.6, -0.7, 0.2) normalised.
constexpr Point AIM{0.635998728003816, -0.741998516004452, 0.211999576001272};

// One expected shot: the inputs of seeded_pellet_directions and the unit directions they must
// give. There is no pellet count field, because the tests ask for as many pellets as the row
// lists, so adding a direction to a row also makes its shot larger.
struct Reference {
    int seed;
    double accuracy;
    bool zoomed;
    std::vector<Point> pellets;
};

// Computed once from the clients' generator (the reference MT19937 keyed by init_by_array with
// the one word seed & 0xFF, 53-bit draws) and the expansion formulas.
const std::vector<Reference>& references() {
    // The table is a function-local static, built on the first call and kept until the program
    // ends, so the returned reference stays valid for every caller.
    static const std::vector<Reference> rows = {
        {0, 0.02, false, {{0.66257416213175691, -0.72029861759165448, 0.20534210764222691}}},
        {1, 0.02, false, {{0.62830190608000347, -0.73957510787219072, 0.24138221689277736}}},
        {7, 0.02, true, {{0.62440938150812675, -0.75050453380460114, 0.21646216533929638}}},
        {255, 0.02, false, {{0.61600909139863602, -0.74972902656500995, 0.24174198236985989}}},
        // Only the low 8 bits key the generator: 256 draws what 0 draws.
        {256, 0.02, false, {{0.66257416213175691, -0.72029861759165448, 0.20534210764222691}}},
        {7,
         0.04,
         false,
         {{0.5898622877139319, -0.77430045782563173, 0.22917522236032378},
          {0.59811619564187035, -0.77585688579044987, 0.20075634306900619},
          {0.60007757254612959, -0.78641360254703097, 0.1464942069030209},
          {0.60457944021731591, -0.78385062073497169, 0.14164005379805733},
          {0.66209523697115469, -0.73190025891801491, 0.16109595952677702},
          {0.60667496427466716, -0.73985074579045584, 0.29080296022502539},
          {0.62421777977860426, -0.73031309725814642, 0.27747962696652767},
          {0.6229815570980165, -0.7569772496723618, 0.19717865755247851}}},
        {255,
         0.05,
         true,
         {{0.61071517656618035, -0.75156075169166303, 0.24936601538381578},
          {0.6301346009213914, -0.73911503192006534, 0.23799023994995966},
          {0.62099127996630854, -0.75042083830336126, 0.22635899727178116},
          {0.62000226484219567, -0.75734297205643608, 0.20500930287982583},
          {0.62425879035366161, -0.75529822878607178, 0.19956339408520249},
          {0.66013650716994565, -0.72570545191973856, 0.1938334051587399},
          {0.67689286872472054, -0.71269965627495591, 0.18405228663392845},
          {0.62658092097643892, -0.74489032427327684, 0.22920461224061317},
          {0.59961269081200741, -0.7692875068891426, 0.22059318385088711},
          {0.60865417718117643, -0.75248432406688603, 0.25160968708201004}}},
    };
    return rows;
}

// Compares two clouds pellet by pellet and axis by axis, so order matters as well as position. The
// tolerance is absolute and applies to each axis alone.
void expect_pellets(const std::vector<Point>& actual, const std::vector<Point>& expected,
                    double tolerance) {
    // The loop indexes both vectors by the size of the first, so a mismatch has to stop here.
    // ASSERT leaves only this helper: the calling test carries on after the failure.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(actual[i][axis], expected[i][axis], tolerance) << i << " " << axis;
        }
    }
}

// Covers hip and zoomed shots, one pellet and several. In the multi-pellet rows a wrong number or
// order of draws for one pellet would shift all the later ones, which a single pellet could not
// reveal.
TEST(SeededPelletDirections, MatchTheClientsGeneratorDrawForDraw) {
    for (const Reference& row : references()) {
        SCOPED_TRACE("seed " + std::to_string(row.seed) + " pellets " +
                     std::to_string(row.pellets.size()) + (row.zoomed ? " zoomed" : " hip"));
        const auto pellets = seeded_pellet_directions(
            AIM, row.accuracy, static_cast<int>(row.pellets.size()), row.seed, row.zoomed);
        // The tolerance leaves room for rounding in the last digits between the reference
        // computation and this build, yet is far smaller than the change a different draw would
        // cause.
        expect_pellets(pellets, row.pellets, 1e-12);
        for (const Point& p : pellets) {
            // Checks unit length on its own and more tightly than the reference comparison, which
            // would accept a length error of about 1e-12.
            EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.0, 1e-15);
        }
        // The same inputs always give the same cloud.
        EXPECT_EQ(pellets,
                  seeded_pellet_directions(AIM, row.accuracy, static_cast<int>(row.pellets.size()),
                                           row.seed, row.zoomed));
    }
}

TEST(SeededPelletDirections, KeptDrawsGiveTheCloudOfAFreshGenerator) {
    // One table for every seed, asked for growing and shrinking shots in turn, and seeds
    // beyond 8 bits folded onto their low byte as the clients key them.
    SeedDraws table;
    // The order is deliberate. Going from 1 to 8 makes the table extend what it kept for a seed, 8
    // to 3 must return just the first part of it, and after the maximum 12 is again a prefix.
    for (const int pellets : {1, 8, 3, SeedDraws::MAX_PELLETS, 12}) {
        // 256 + 77 is 333, whose low byte is 77, and -1 has the low byte 255. Both therefore share
        // draws with seeds that are also asked for directly in this list.
        for (const int seed : {0, 1, 77, 255, 256 + 77, -1}) {
            for (const bool zoomed : {false, true}) {
                const auto kept = table.draws(seed, pellets);
                // Each pellet consumes three draws, so 8 pellets need 24. The count must be exact
                // even when the table already holds more for that seed from an earlier, larger
                // request.
                ASSERT_EQ(kept.size(), 3u * static_cast<std::size_t>(pellets));
                // Exact equality is meant here: kept and fresh draws must be the same numbers and
                // go through the same formulas, so no rounding difference is acceptable.
                EXPECT_EQ(seeded_pellet_directions(AIM, 0.05, kept, zoomed),
                          seeded_pellet_directions(AIM, 0.05, pellets, seed, zoomed))
                    << seed << " " << pellets;
            }
        }
    }
}

TEST(SeededPelletDirections, ZeroAccuracyIsTheAimAndShortPelletsAreDropped) {
    // A unit aim along an axis normalises to itself exactly, whatever the draws.
    for (const bool zoomed : {false, true}) {
        EXPECT_EQ(seeded_pellet_directions({0.0, 1.0, 0.0}, 0.0, 1, 99, zoomed),
                  (std::vector<Point>{{0.0, 1.0, 0.0}}));
    }
    // Offsets of at most 2 x 1e-7 on each axis of a zero aim stay below 1e-6 in length.
    EXPECT_TRUE(seeded_pellet_directions({0.0, 0.0, 0.0}, 1e-7, 10, 3, false).empty());
    // A count of zero or below yields an empty cloud instead of an error.
    EXPECT_TRUE(seeded_pellet_directions(AIM, 0.02, 0, 3, false).empty());
    EXPECT_TRUE(seeded_pellet_directions(AIM, 0.02, -4, 3, false).empty());
}

TEST(PelletSpreadTables, BloomCurvesAndZoomedAccuracy) {
    struct Row {
        int tool;
        BloomCurve curve;
    };
    // The values in each row are minimum, maximum, increase per shot and recovery per second, all
    // in bloom units. They are not accuracies: the bloom's position between minimum and maximum
    // selects a point in the weapon profile's accuracy range.
    for (const Row& row : std::vector<Row>{{retail::SMG_TOOL, {1.0, 6.0, 0.2, 1.0}},
                                           {retail::MINIGUN_TOOL, {2.0, 7.0, 0.3, 2.0}},
                                           {retail::MG_TOOL, {1.0, 6.0, 0.2, 0.6}},
                                           {retail::TOMMYGUN_TOOL, {1.0, 5.0, 0.1, 0.5}},
                                           {retail::AUTOMATIC_PISTOL_TOOL, {1.5, 6.5, 0.3, 2.0}},
                                           {retail::ASSAULT_RIFLE_TOOL, {0.5, 1.0, 0.5, 0.7}},
                                           {retail::LIGHT_MACHINE_GUN_TOOL, {2.0, 6.0, 0.5, 1.4}},
                                           {retail::AUTO_SHOTGUN_TOOL, {4.0, 7.0, 0.5, 1.0}}}) {
        SCOPED_TRACE(row.tool);
        const BloomCurve* curve = retail_accuracy_spread(row.tool);
        // The lines below dereference the pointer, so a missing curve has to end the test here.
        ASSERT_NE(curve, nullptr);
        EXPECT_EQ(curve->minimum, row.curve.minimum);
        EXPECT_EQ(curve->maximum, row.curve.maximum);
        EXPECT_EQ(curve->increase, row.curve.increase);
        EXPECT_EQ(curve->recovery, row.curve.recovery);
    }
    // For these tools only the presence of a curve is checked, not its numbers.
    for (const int tool : {retail::SHOTGUN_TOOL, retail::SHOTGUN2_TOOL,
                           retail::CLASSIC_SHOTGUN_TOOL, retail::CLASSIC_SMG_TOOL}) {
        EXPECT_NE(retail_accuracy_spread(tool), nullptr) << tool;
    }
    // A null pointer means the tool does not bloom. Unknown ids such as -1 and 999 get the same
    // answer as known weapons without a curve.
    for (const int tool : {retail::RIFLE_TOOL, retail::SNIPER_TOOL, retail::PISTOL_TOOL, -1, 999}) {
        EXPECT_EQ(retail_accuracy_spread(tool), nullptr) << tool;
    }
    // Zero is a real accuracy here, a shot exactly along the aim, and must stay distinct from
    // nullopt, which says the tool has no zoomed accuracy of its own.
    EXPECT_EQ(retail_accuracy_zoom(retail::SNIPER_TOOL), 0.0);
    EXPECT_EQ(retail_accuracy_zoom(retail::SNIPER2_TOOL), 0.0);
    EXPECT_EQ(retail_accuracy_zoom(retail::RIFLE_TOOL), std::nullopt);
    EXPECT_EQ(retail_accuracy_zoom(retail::SMG_TOOL), std::nullopt);
}

// --- the bloom of one shooter on a real server --------------------------------------------------

using test::EYE_Z;
constexpr double T0 = 1000.0;  // server monotonic seconds of the first shot

// Puts one human shooter holding the submachine gun on a real server. Members are built in
// declaration order, and that order is needed: the server takes its executor from io, and the
// connection takes the server.
class PelletBloomTest : public ::testing::Test {
  protected:
    PelletBloomTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        test::borrow_flat_world(server);
        shooter =
            std::make_shared<Player>(0, "Shooter", retail::TEAM1, retail::SMG_TOOL, &connection);
        server.players.add(shooter);
        server.teams.at(retail::TEAM1).add_player(shooter.get());
        shooter->spawn(100.5, 100.5, EYE_Z);
        shooter->set_tool(retail::SMG_TOOL);
        // The newest input label bounds which shot labels are believed. With 5000 here a label up
        // to 5003 is accepted, so the bloom tests stay well below that and only the label gap test
        // goes near the limit.
        shooter->_input_newest_label = 5000;
    }
    // The flat world goes back in the destructor body, which runs before the members are
    // destroyed, so the server still exists at that point.
    ~PelletBloomTest() override { test::return_flat_world(server); }

    static packets::ShootPacket labelled(std::int32_t label, int seed = 11) {
        packets::ShootPacket packet;
        packet.loop_count = label;
        packet.seed = seed;
        return packet;
    }

    // One shot of the held tool; its single pellet must be the cloud of `accuracy`.
    void expect_shot_at(std::int32_t label, double now, double accuracy, bool zoomed = false) {
        // The profile follows the tool in hand, so a test must call set_tool before the shot.
        // Every call also advances the stored bloom, which makes the order of calls within a test
        // part of its expected numbers.
        const auto& profile = weapons::get_weapon_profile(shooter->tool);
        const auto packet = labelled(label);
        const auto pellets =
            combat()._seeded_pellet_directions(*shooter, AIM, profile, packet, now);
        expect_pellets(
            pellets,
            seeded_pellet_directions(AIM, accuracy, profile.pellet_count, packet.seed, zoomed),
            1e-15);
    }

    // at() throws when the shooter has no state, so at least one shot must have been fired first.
    // The value is the bloom after that shot's increase, not the one the shot was fired with.
    double stored_bloom() { return combat()._pellet_spread.at(shooter->id).spread; }

    CombatSystem& combat() { return get_combat_system(server); }

    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    PlayerPtr shooter;
};

TEST_F(PelletBloomTest, SubmachineGunBloomsPerShotAndRecoversByLabel) {
    const auto& profile = weapons::get_weapon_profile(retail::SMG_TOOL);
    // The expected accuracies below are worked out by hand from this range. If the profile
    // changes, these lines fail first and explain the rest.
    ASSERT_EQ(profile.accuracy_min, 0.02);
    ASSERT_EQ(profile.accuracy_max, 0.04);

    // The first shot uses the minimum bloom 1.0 and so the accuracy 0.02. The increase of 0.2 is
    // added afterwards, leaving 1.2 for the next shot.
    expect_shot_at(4000, T0, 0.02);
    EXPECT_NEAR(stored_bloom(), 1.2, 1e-12);
    // Six frames later by label although it arrives five seconds later: bloom 1.1.
    expect_shot_at(4006, T0 + 5.0, 0.02 + 0.02 * 0.02);
    // 1.2 less 0.1 recovered in six frames is 1.1, a fiftieth of the way from 1 to 6, hence 0.02 +
    // 0.02 * 0.02. Adding 0.2 stores 1.3. Measured by arrival, five seconds would have brought the
    // bloom back to 1.0 and stored 1.2.
    EXPECT_NEAR(stored_bloom(), 1.3, 1e-12);
    const PelletSpreadState& state = combat()._pellet_spread.at(shooter->id);
    EXPECT_EQ(state.tool, retail::SMG_TOOL);
    // The arrival time is recorded even when the label supplied the gap, because the next shot may
    // have to fall back to it.
    EXPECT_EQ(state.last_at, T0 + 5.0);
    EXPECT_EQ(state.label, 4006);
}

TEST_F(PelletBloomTest, LabelGapsBeyondTenSecondsFallBackToArrivalTime) {
    // 600 frames are ten seconds: the bloom is back at its minimum.
    expect_shot_at(1000, T0, 0.02);
    expect_shot_at(1600, T0 + 0.05, 0.02);
    EXPECT_NEAR(stored_bloom(), 1.2, 1e-12);
    // 601 frames are no measure: 0.05 s of arrival leave a bloom of 1.15.
    expect_shot_at(2201, T0 + 0.1, 0.02 + 0.03 * 0.02);
    // 0.15 above the minimum over a span of 5 is 0.03 of the accuracy range, and 1.15 plus the
    // increase of 0.2 is 1.35.
    EXPECT_NEAR(stored_bloom(), 1.35, 1e-12);
}

TEST_F(PelletBloomTest, ShotLabelGapNeedsAHumanAPreviousLabelAndAPlausibleLabel) {
    struct Case {
        const char* what;
        bool bot;
        std::optional<std::int64_t> previous;
        std::int32_t label;
        std::optional<double> gap;
    };
    // Both limits are tested on each side: 600 against 601 frames for the length of the gap, and
    // 5003 against 5004 for the distance past the newest input. At 60 frames a second, 4990 to
    // 5003 is 13 frames, or 13/60 s.
    for (const Case& c : std::vector<Case>{
             {"six frames", false, 4000, 4006, 0.1},
             {"same label", false, 4000, 4000, 0.0},
             {"600 frames", false, 4000, 4600, 10.0},
             {"601 frames", false, 4000, 4601, std::nullopt},
             {"backwards", false, 4000, 3999, std::nullopt},
             {"no previous label", false, std::nullopt, 4006, std::nullopt},
             {"3 frames past the newest input", false, 4990, 5003, 13.0 / 60.0},
             {"4 frames past the newest input", false, 4990, 5004, std::nullopt},
             {"bot", true, 4000, 4006, std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        shooter->is_bot = c.bot;
        // The previous label is passed in rather than read from stored bloom, so the rows do not
        // depend on each other.
        const auto gap = CombatSystem::_shot_label_gap(*shooter, c.previous, labelled(c.label));
        // Compares presence first and stops on a mismatch, so that the dereference of c.gap below
        // only happens when both hold a value.
        ASSERT_EQ(gap.has_value(), c.gap.has_value());
        if (gap) {
            EXPECT_NEAR(*gap, *c.gap, 1e-12);
        }
    }
}

TEST_F(PelletBloomTest, WeaponSwitchResetsTheBloomAndToolsWithoutACurveStoreNone) {
    expect_shot_at(100, T0, 0.02);
    expect_shot_at(106, T0 + 0.1, 0.0204);
    shooter->set_tool(retail::RIFLE_TOOL);
    // The rifle has no bloom curve, so its accuracy is the profile's fixed spread.
    expect_shot_at(112, T0 + 0.2, weapons::get_weapon_profile(retail::RIFLE_TOOL).spread);
    // A shot without a curve still writes an entry, with zero bloom and its own tool. That entry
    // is what makes the next submachine gun shot start afresh.
    EXPECT_EQ(stored_bloom(), 0.0);
    EXPECT_EQ(combat()._pellet_spread.at(shooter->id).tool, retail::RIFLE_TOOL);
    shooter->set_tool(retail::SMG_TOOL);
    // Back at the minimum. Had the bloom of 1.3 survived the switch, the 12 frames since label 106
    // would have recovered only 0.2, leaving 1.1 and an accuracy of 0.0204.
    expect_shot_at(118, T0 + 0.3, 0.02);
    EXPECT_NEAR(stored_bloom(), 1.2, 1e-12);
    // Departure drops the state.
    combat().forget_player(shooter->id);
    // Uses contains() because stored_bloom() would throw for a shooter whose entry is gone.
    EXPECT_FALSE(combat()._pellet_spread.contains(shooter->id));
}

TEST_F(PelletBloomTest, ZoomedSniperShotIsExactlyTheAim) {
    shooter->set_tool(retail::SNIPER_TOOL);
    shooter->input.zoom = true;
    const auto& profile = weapons::get_weapon_profile(retail::SNIPER_TOOL);
    // A unit vector along one axis is not changed by normalising, so the comparison with the aim
    // can be exact.
    const Point aim{0.0, 0.0, 1.0};
    EXPECT_EQ(combat()._seeded_pellet_directions(*shooter, aim, profile, labelled(300), T0),
              (std::vector<Point>{aim}));
    // Hip fire keeps the profile's accuracy, so the pellet leaves the aim.
    shooter->input.zoom = false;
    const auto hip = combat()._seeded_pellet_directions(*shooter, aim, profile, labelled(306), T0);
    ASSERT_EQ(hip.size(), 1u);
    EXPECT_NE(hip[0], aim);
}

TEST_F(PelletBloomTest, ZoomWithoutAZoomedAccuracyNarrowsTheOffsetsOnly) {
    shooter->input.zoom = true;
    // The submachine gun has no zoomed accuracy, so the accuracy stays 0.02 and only the zoomed
    // flag reaches the offset formula. The bloom grows to 1.2 just as it does from the hip.
    expect_shot_at(700, T0, 0.02, /*zoomed=*/true);
    EXPECT_NEAR(stored_bloom(), 1.2, 1e-12);
}

}  // namespace
}  // namespace kelvarn::combat
