// A whole TDM round as real clients see it: the packets of one enemy kill and their order, the
// countdown cues and the final-minute music of a timed round, the end by score or by time with
// the held scoreboard and the award rows, the in-place restart, and a joiner settling during
// the end-of-round sequence.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/host/match_transition.h"
#include "server/players/player.h"
#include "server/session/roster_catch_up.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::decode;
using test::ServerPacket;

using retail::TEAM1;
using retail::TEAM2;

// Index of the first packet at or after `from` for which `match` holds; npos when none.
template <class Match>
std::size_t find_from(const std::vector<ServerPacket>& packets, std::size_t from, Match match) {
    for (std::size_t i = from; i < packets.size(); ++i)
        if (match(packets[i])) return i;
    return std::string::npos;
}

bool is_kill_of(const ServerPacket& packet, int victim) {
    return packet.id() == packets::KillAction::id &&
           decode<packets::KillAction>(packet).player_id == victim;
}

bool is_score_row(const ServerPacket& packet, int type, int specifier) {
    if (packet.id() != packets::SetScore::id) return false;
    const auto row = decode<packets::SetScore>(packet);
    return row.type == type && row.specifier == specifier;
}

bool is_sound(const ServerPacket& packet, int sound_id) {
    return packet.id() == packets::PlaySound::id &&
           decode<packets::PlaySound>(packet).sound_id == sound_id;
}

bool is_message(const ServerPacket& packet, const std::string& string_id) {
    return packet.id() == packets::LocalisedMessage::id &&
           decode<packets::LocalisedMessage>(packet).string_id == string_id;
}

bool is_forced_scores(const ServerPacket& packet, int forced) {
    return packet.id() == packets::ForceShowScores::id &&
           decode<packets::ForceShowScores>(packet).forced == forced;
}

class MatchPresentationLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override { start(); }

    // Two clients on opposite teams, both in the game scene; ids in killer_id and victim_id.
    void join_two() {
        killer_id = join(killer, "Hawk");
        victim_id = join(victim, "Wren");
        ASSERT_GE(killer_id, 0);
        ASSERT_GE(victim_id, 0);
        live->call([&] {
            KelvarnServer& server = live->server();
            const PlayerPtr moved = server.players.get(victim_id);
            for (auto& [id, team] : server.teams) team.remove_player(moved.get());
            moved->team = TEAM2;
            server.team(TEAM2)->add_player(moved.get());
        });
        received(killer, killer_id);
        received(victim, victim_id);
        serviced = {&killer, &victim};
    }

    // Waits until the loop has run one whole step after this call. The step under way when it
    // is made may be past the mode already, so the count must move on by two.
    void step_through() {
        const std::int64_t at = live->call([&] { return live->server().loop_count; });
        EXPECT_TRUE(soon([&] { return live->server().loop_count >= at + 2; }));
    }

    void kill_victim() {
        live->call([&] {
            KelvarnServer& server = live->server();
            server.players.get(victim_id)->die(server.players.get(killer_id).get(),
                                               retail::WEAPON_KILL);
        });
        // The queued kill reaches the mode on the next step.
        step_through();
    }

    // Puts the round clock `remaining` seconds before the end of a 900-second round, and lets
    // the mode read it.
    void set_remaining(double remaining) {
        live->call([&] {
            BaseMode& mode = *live->server().mode;
            mode.time_limit = 900.0;
            mode.start_time = wall_clock_seconds() - (900.0 - remaining);
        });
        step_through();
    }

    test::TestClient killer;
    test::TestClient victim;
    int killer_id = -1;
    int victim_id = -1;
};

TEST_F(MatchPresentationLive, AnEnemyKillIsAnnouncedScoredAndHeardInOrder) {
    join_two();
    kill_victim();

    const int team1_wire = TEAM1;  // playing teams keep their ids on the wire
    const int team2_wire = TEAM2;
    const auto to_killer = received(killer, killer_id);
    const auto to_victim = received(victim, victim_id);

    const std::size_t kill =
        find_from(to_killer, 0, [&](auto& p) { return is_kill_of(p, victim_id); });
    ASSERT_NE(kill, std::string::npos);
    const std::size_t personal = find_from(to_killer, kill, [&](auto& p) {
        return is_score_row(p, packets::SCORE_PLAYER, killer_id);
    });
    const std::size_t cheer =
        find_from(to_killer, personal, [](auto& p) { return is_sound(p, 2); });
    const std::size_t team_row = find_from(to_killer, cheer, [&](auto& p) {
        return is_score_row(p, packets::SCORE_TEAM, team1_wire);
    });
    EXPECT_NE(personal, std::string::npos);
    EXPECT_NE(cheer, std::string::npos);
    ASSERT_NE(team_row, std::string::npos);
    EXPECT_EQ(decode<packets::SetScore>(to_killer[team_row]).value, 1);
    EXPECT_EQ(decode<packets::PlaySound>(to_killer[cheer]).volume, 0.6f);
    EXPECT_EQ(
        std::count_if(to_killer.begin(), to_killer.end(), [](auto& p) { return is_sound(p, 3); }),
        0);

    const std::size_t death =
        find_from(to_victim, 0, [&](auto& p) { return is_kill_of(p, victim_id); });
    ASSERT_NE(death, std::string::npos);
    const std::size_t groan = find_from(to_victim, death, [](auto& p) { return is_sound(p, 3); });
    EXPECT_NE(groan, std::string::npos);
    EXPECT_NE(find_from(to_victim, groan,
                        [&](auto& p) { return is_score_row(p, packets::SCORE_TEAM, team1_wire); }),
              std::string::npos);
    EXPECT_EQ(
        std::count_if(to_victim.begin(), to_victim.end(), [](auto& p) { return is_sound(p, 2); }),
        0);
    EXPECT_EQ(find_from(to_victim, 0,
                        [&](auto& p) { return is_score_row(p, packets::SCORE_TEAM, team2_wire); }),
              std::string::npos);

    // The next life: on every client the body is cleared before the new CreatePlayer.
    live->call([&] { live->server().respawn_player(live->server().players.get(victim_id)); });
    struct Seen {
        test::TestClient* client;
        int own;
        std::vector<ServerPacket> earlier;
    };
    for (Seen seen : {Seen{&killer, killer_id, to_killer}, Seen{&victim, victim_id, to_victim}}) {
        std::vector<ServerPacket> all = std::move(seen.earlier);
        const auto later = received(*seen.client, seen.own);
        all.insert(all.end(), later.begin(), later.end());
        const std::size_t cleared = find_from(all, 0, [&](auto& p) {
            return p.id() == packets::ExplodeCorpse::id &&
                   decode<packets::ExplodeCorpse>(p).player_id == victim_id;
        });
        const std::size_t created = find_from(all, 0, [&](auto& p) {
            return p.id() == packets::CreatePlayer::id &&
                   decode<packets::CreatePlayer>(p).player_id == victim_id;
        });
        ASSERT_NE(cleared, std::string::npos) << seen.own;
        ASSERT_NE(created, std::string::npos) << seen.own;
        EXPECT_LT(cleared, created) << seen.own;
    }
}

TEST_F(MatchPresentationLive, ATimedRoundCountsDownOnceEachThenEndsDrawnUnderTheEndingMusic) {
    join_two();
    // Each final-count value sits just under its second, so a step may come up to 0.95 s late
    // before the mode sees the next second too and passes this one silently.
    for (const double remaining :
         {59.5, 29.5, 9.95, 8.95, 7.95, 6.95, 5.95, 4.95, 3.95, 2.95, 1.95, 0.95})
        set_remaining(remaining);
    set_remaining(-0.5);
    const auto got = received(killer, killer_id);

    std::vector<std::string> cues;
    for (const auto& message : collected<packets::LocalisedMessage>(got)) {
        std::string cue = message.string_id;
        for (const auto& parameter : message.parameters) cue += " " + parameter;
        cues.push_back(cue);
    }
    const std::vector<std::string> expected = {"ONE_MINUTE_LEFT",
                                               "COUNTDOWN_SECONDS 30",
                                               "COUNTDOWN_SECONDS 10",
                                               "COUNTDOWN_FROM_TEN 9",
                                               "COUNTDOWN_FROM_TEN 8",
                                               "COUNTDOWN_FROM_TEN 7",
                                               "COUNTDOWN_FROM_TEN 6",
                                               "COUNTDOWN_FROM_TEN 5",
                                               "COUNTDOWN_FROM_TEN 4",
                                               "COUNTDOWN_FROM_TEN 3",
                                               "COUNTDOWN_FROM_TEN 2",
                                               "COUNTDOWN_FROM_TEN 1",
                                               "GAME_DRAWN"};
    EXPECT_EQ(cues, expected);

    // The final-minute track: the flush, StopMusic and one ending track before the first cue;
    // the end of the round keeps it playing.
    const auto tracks = collected<packets::PlayMusic>(got);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].name.rfind("game_ending_", 0), 0u) << tracks[0].name;
    const std::size_t music =
        find_from(got, 0, [](auto& p) { return p.id() == packets::PlayMusic::id; });
    const std::size_t stop =
        find_from(got, 0, [](auto& p) { return p.id() == packets::StopMusic::id; });
    const std::size_t flush = find_from(got, 0, [](auto& p) {
        return p.id() == packets::PlaySound::id && decode<packets::PlaySound>(p).volume == 0.0f;
    });
    EXPECT_LT(flush, stop);
    EXPECT_LT(stop, music);
    EXPECT_LT(music, find_from(got, 0, [](auto& p) { return is_message(p, "ONE_MINUTE_LEFT"); }));

    const std::size_t drawn =
        find_from(got, 0, [](auto& p) { return is_message(p, "GAME_DRAWN"); });
    EXPECT_NE(find_from(got, drawn, [](auto& p) { return is_forced_scores(p, 1); }),
              std::string::npos);
    live->call([&] {
        EXPECT_TRUE(live->server().mode->ended);
        EXPECT_FALSE(live->server().mode->winner.has_value());
    });
}

TEST_F(MatchPresentationLive, TheRoundClockGoesOutUnreliablyOnceASecond) {
    join_two();
    set_remaining(500.0);
    // Counted in game loops between two markers: a busy machine steps fewer loops in a span of
    // wall time, never more clocks in a span of loops.
    const auto mark = [&] {
        const std::int64_t loop = live->call([&] {
            connection_of(killer_id)->send(packets::MapEnded{}.generate());
            return live->server().loop_count;
        });
        std::vector<ServerPacket> got;
        EXPECT_TRUE(killer.wait_until([&] {
            return std::any_of(
                killer.packets().begin(), killer.packets().end(),
                [](const ServerPacket& p) { return p.id() == packets::MapEnded::id; });
        }));
        for (auto& packet : killer.take_packets()) {
            if (packet.id() == packets::MapEnded::id) break;
            got.push_back(std::move(packet));
        }
        return std::pair{loop, got};
    };
    const std::int64_t from = mark().first;
    serviced = {&killer, &victim};
    ASSERT_TRUE(soon([&] { return live->server().loop_count >= from + 4 * 60; }, seconds(60)));
    const auto [to, got] = mark();
    std::vector<const ServerPacket*> clocks;
    for (const auto& packet : got)
        if (packet.id() == packets::DisplayCountdown::id) clocks.push_back(&packet);
    // A clock on every loop that is a whole second; a marker's own loop may fall either side.
    const auto seconds_in = [](std::int64_t first, std::int64_t last) {
        return static_cast<std::size_t>(last / 60 - (first - 1) / 60);
    };
    EXPECT_GE(clocks.size(), seconds_in(from + 1, to - 1)) << from << ".." << to;
    EXPECT_LE(clocks.size(), seconds_in(from, to)) << from << ".." << to;
    for (const ServerPacket* clock : clocks) {
        EXPECT_EQ(clock->flags & ENET_PACKET_FLAG_RELIABLE, 0u);
        const float shown = decode<packets::DisplayCountdown>(*clock).timer;
        // The round's wall clock: as much under 500 as the wait took, well within a minute.
        EXPECT_GT(shown, 440.0f);
        EXPECT_LE(shown, 500.0f);
    }
}

TEST_F(MatchPresentationLive, AScoreWinHoldsTheScoreboardShowsAwardsAndRestartsAtZero) {
    join_two();
    live->call([&] {
        KelvarnServer& server = live->server();
        server.mode->score_limit = 1;
        server.config.end_screen_seconds = 0.0;
        server.players.get(killer_id)->round_combat_stats.increment(retail::MOST_KILLS);
        // Side by side, so the kill earns no ranged-kill row.
        const auto at = server.players.get(killer_id)->position();
        server.players.get(victim_id)->set_position(at[0], at[1], at[2]);
    });
    kill_victim();

    // A joiner settling during the end-of-round sequence sees the held scoreboard and hears an
    // ending track.
    test::TestClient late;
    const int late_id = join(late, "Lark", TEAM1, false);
    received(late, late_id);
    live->call([&] {
        auto connection = connection_of(late_id);
        ASSERT_NE(connection, nullptr);
        reveal_world_to(live->server(), *connection);
    });
    const auto to_late = received(late, late_id);
    EXPECT_NE(find_from(to_late, 0, [](auto& p) { return is_forced_scores(p, 1); }),
              std::string::npos);
    const auto late_tracks = collected<packets::PlayMusic>(to_late);
    ASSERT_EQ(late_tracks.size(), 1u);
    EXPECT_EQ(late_tracks[0].name.rfind("game_ending_", 0), 0u);

    // The restart follows the award rows five seconds after the win.
    ASSERT_TRUE(killer.wait_until(
        [&] {
            for (const auto& packet : killer.packets())
                if (is_forced_scores(packet, 0)) return true;
            return false;
        },
        std::chrono::seconds(10)));
    // The rest of the restart may come on later turns of the loop; the transition is busy
    // until it is through.
    EXPECT_TRUE(soon([&] { return !live->server().match_transition->in_progress; }));
    const auto got = received(killer, killer_id);

    const std::size_t defeat =
        find_from(got, 0, [](auto& p) { return is_message(p, "TEAM_DEFEAT"); });
    ASSERT_NE(defeat, std::string::npos);
    const auto announcement = decode<packets::LocalisedMessage>(got[defeat]);
    EXPECT_EQ(announcement.parameters, std::vector<std::string>{"TEAM1_COLOR"});
    EXPECT_EQ(announcement.localise_parameters, 1);
    const std::size_t held = find_from(got, defeat, [](auto& p) { return is_forced_scores(p, 1); });
    ASSERT_NE(held, std::string::npos);

    std::vector<packets::GameStats> stats;
    std::size_t last_stats = held;
    for (std::size_t i = held; i < got.size(); ++i) {
        if (got[i].id() != packets::GameStats::id) continue;
        stats.push_back(decode<packets::GameStats>(got[i]));
        last_stats = i;
    }
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].team_id, TEAM1);
    EXPECT_EQ(stats[0].player_ids, std::vector<int>{killer_id});
    EXPECT_EQ(stats[0].types, std::vector<int>{retail::MOST_KILLS});
    EXPECT_EQ(stats[1].team_id, TEAM2);
    EXPECT_TRUE(stats[1].player_ids.empty());

    const std::size_t released =
        find_from(got, last_stats, [](auto& p) { return is_forced_scores(p, 0); });
    ASSERT_NE(released, std::string::npos);
    for (const int team : {TEAM1, TEAM2}) {
        const std::size_t row = find_from(
            got, released, [&](auto& p) { return is_score_row(p, packets::SCORE_TEAM, team); });
        ASSERT_NE(row, std::string::npos) << team;
        EXPECT_EQ(decode<packets::SetScore>(got[row]).value, 0);
    }
    const std::size_t zero_row = find_from(got, released, [&](auto& p) {
        return is_score_row(p, packets::SCORE_PLAYER, killer_id) &&
               decode<packets::SetScore>(p).value == 0;
    });
    EXPECT_NE(zero_row, std::string::npos);
    live->call([&] {
        const BaseMode& mode = *live->server().mode;
        EXPECT_TRUE(mode.started);
        EXPECT_FALSE(mode.ended);
        EXPECT_EQ(live->server().team(TEAM1)->score, 0);
        EXPECT_EQ(live->server().players.get(killer_id)->score, 0);
    });
}

TEST_F(MatchPresentationLive, ATimeUpWithALeaderEndsForThatTeam) {
    join_two();
    live->call([&] { live->server().team(TEAM2)->score = 3; });
    set_remaining(-0.5);
    const auto got = received(victim, victim_id);
    const std::size_t defeat =
        find_from(got, 0, [](auto& p) { return is_message(p, "TEAM_DEFEAT"); });
    ASSERT_NE(defeat, std::string::npos);
    EXPECT_EQ(decode<packets::LocalisedMessage>(got[defeat]).parameters,
              std::vector<std::string>{"TEAM2_COLOR"});
    live->call([&] { EXPECT_EQ(live->server().mode->winner, std::optional<int>(TEAM2)); });
}

}  // namespace
}  // namespace kelvarn
