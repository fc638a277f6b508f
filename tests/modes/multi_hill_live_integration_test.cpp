// Multi-hill as a real client on loopback sees it, on a flat map whose sidecar authors two
// hills: the open hill in the reveal, the claim and the team point every second with its
// reason, and the expiry with its airstrike, the intermission and the next hill.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "modes/multi_hill_mode.h"
#include "server/base/clock.h"
#include "server/presentation/audio.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_mode_tables.h"
#include "zone_modes_live.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;

// Starts every test on a live server running "mh" and gives typed access to the mode. The
// dynamic_cast is to a reference, so it throws if another mode is installed. The tests touch
// server state inside live->call or a soon predicate and judge the rest by the packets the client
// received.
class MultiHillLive : public ZoneModesLive {
  protected:
    void SetUp() override { start_mode("mh"); }
    MultiHillMode& mode() { return dynamic_cast<MultiHillMode&>(*live->server().mode); }
    // Returns a copy, so a test can still compare against the hill after the mode has emptied
    // active_zones. With no hill open, as in the intermission, at(0) throws.
    ObjectiveZone active_hill() {
        return live->call([&] { return mode().active_zones.at(0); });
    }
};

// Keeps the values in order of arrival. Each value is the team's running total and not an
// increment, so three paid seconds read 1, 2, 3.
std::vector<int> team_points(const std::vector<ServerPacket>& packets, int team, int reason) {
    std::vector<int> values;
    for (const auto& score : JoinedClientsTest::collected<packets::SetScore>(packets))
        if (score.type == packets::SCORE_TEAM && score.specifier == team && score.reason == reason)
            values.push_back(score.value);
    return values;
}

TEST_F(MultiHillLive, AHeldHillScoresOnceASecondWithItsReason) {
    TestClient client;
    int id = -1;
    const auto revealed = join_and_reveal(client, "Ayla", id, TEAM1);
    const auto zones = collected<packets::MinimapZone>(revealed);
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].icon_id, retail::ZONE_ICON_MULTIHILL);
    EXPECT_EQ(zones[0].color, (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(zones[0].key, retail::TEAM_NEUTRAL);
    EXPECT_TRUE(has_message(revealed, "MULTI_HILL_START"));

    // The wait ends once a total of 3 or more has come in. The packets are taken only afterwards,
    // so the list must still hold the totals 1 and 2 that came before it.
    place(id, active_hill().center);
    ASSERT_TRUE(got<packets::SetScore>(client, [](const packets::SetScore& score) {
        return score.type == packets::SCORE_TEAM && score.specifier == TEAM1 &&
               score.reason == retail::MH_CONTROL_SCORE_REASON && score.value >= 3;
    }));
    const auto got_packets = client.take_packets();
    const auto points = team_points(got_packets, TEAM1, retail::MH_CONTROL_SCORE_REASON);
    ASSERT_GE(points.size(), 3u);
    // Further seconds may be paid before the packets are taken, so only the first three totals are
    // compared.
    EXPECT_EQ(std::vector<int>(points.begin(), points.begin() + 3), (std::vector<int>{1, 2, 3}));

    std::vector<int> personal;
    for (const auto& score : collected<packets::SetScore>(got_packets))
        if (score.type == packets::SCORE_PLAYER && score.specifier == id)
            personal.push_back(score.reason);
    // The order matters: the pay for the first entry comes before the pay for the claim.
    ASSERT_GE(personal.size(), 2u);
    EXPECT_EQ(personal[0], retail::MH_FIRST_SCORE_REASON);
    EXPECT_EQ(personal[1], retail::MH_CLAIM_SCORE_REASON);
    EXPECT_TRUE(has_message(got_packets, "MULTIHILL_OCCUPIED_YOU", {"Ayla"}));
    const auto recoloured = collected<packets::MinimapZone>(got_packets);
    ASSERT_FALSE(recoloured.empty());
    // The hill was revealed in white under the neutral key. The first zone packet after the claim
    // must already show the owner's colour.
    const auto blue = live->call([&] { return live->server().teams.at(TEAM1).color; });
    EXPECT_EQ(recoloured[0].color, blue);
}

TEST_F(MultiHillLive, ExpiryStrikesTheHillAndTheNextOpensAfterTheIntermission) {
    TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    const ObjectiveZone first = active_hill();
    EXPECT_EQ(first.index, 0);
    // Moving the deadline to the present makes the server's own loop expire the hill, without
    // waiting out its active time.
    live->call([&] { mode()._next_rotation_at = wall_clock_seconds(); });
    ASSERT_TRUE(soon([&] { return mode().phase == "intermission"; }));
    const auto expired = received(client, id);
    EXPECT_TRUE(has_message(expired, "BASE_DEPLETED"));
    const auto cleared = collected<packets::MinimapZoneClear>(expired);
    ASSERT_EQ(cleared.size(), 1u);
    // The first and the last bound are enough to tie the clear packet to the hill that has just
    // closed, using the copy taken before the expiry.
    EXPECT_EQ(cleared[0].A2018, first.bounds[0]);
    EXPECT_EQ(cleared[0].A2023, first.bounds[5]);
    // One hill was open, so one strike of five shells is expected. Each comparison adds 0 or 1.
    int shells = 0;
    for (const auto& created : collected<packets::CreateEntity>(expired))
        shells += created.entity.type == retail::AIRSTRIKE_ENTITY;
    EXPECT_EQ(shells, 5);
    bool siren = false;
    for (const auto& sound : collected<packets::PlaySound>(expired))
        siren |= sound.sound_id == audio::SND_AIRSTRIKE_SIREN;
    EXPECT_TRUE(siren);
    EXPECT_TRUE(live->call([&] { return mode().active_zones.empty(); }));
    // The gap is measured from the deadline written above, and the loop gets to it at some later
    // moment, so it is at least ten seconds and not exactly ten.
    const double gap =
        live->call([&] { return mode()._next_activation_at - mode()._next_rotation_at; });
    EXPECT_GE(gap, 10.0);

    // The same shortcut ends the intermission early.
    live->call([&] { mode()._next_activation_at = wall_clock_seconds(); });
    ASSERT_TRUE(soon([&] { return mode().phase == "active"; }));
    const auto opened = collected<packets::MinimapZone>(received(client, id));
    ASSERT_EQ(opened.size(), 1u);
    const ObjectiveZone second = active_hill();
    // The rotation moves on from hill 0 to hill 1, and the new hill opens in neutral white again.
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(opened[0].A2018, second.bounds[0]);
    EXPECT_EQ(opened[0].color, (std::array<int, 3>{255, 255, 255}));
}

}  // namespace
}  // namespace kelvarn::test
