// Sounds, music and ambience as real ENet clients receive them: who is reached, with which
// reliability, and in what order.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/test_client.h"

namespace kelvarn::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

ServerConfig flat_config() {
    ServerConfig config;
    config.default_map = "no-such-map";  // the flat map
    return config;
}

// The test is a plain id range, so it relies on the ids of the sound, ambience and music packets
// lying together between CreateAmbientSound and StopMusic. A packet outside that range is dropped
// by exchange and no test here would see it.
bool is_audio(const test::ServerPacket& packet) {
    const int id = packet.id();
    return id >= packets::CreateAmbientSound::id && id <= packets::StopMusic::id;
}

bool reliable(const test::ServerPacket& packet) {
    return (packet.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
}

// ENet's default delivery is sequenced and unreliable, so it shows as the absence of both flags:
// flags 0 passes, while either bit being set fails.
bool sequenced_unreliable(const test::ServerPacket& packet) {
    return (packet.flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED)) == 0;
}

// One client whose connection is bound to a roster player.
struct Peer {
    std::unique_ptr<test::TestClient> client = std::make_unique<test::TestClient>();
    // The Player built in join holds a raw pointer to this connection, so the shared pointer kept
    // here makes sure it outlives the player. Members are destroyed in reverse order, player
    // first.
    std::shared_ptr<Connection> connection;
    PlayerPtr player;
};

// Each test gets its own server and clients. A test calls join for each client, then exchange with
// the server calls to examine, and reads the result by join order: seen[0] belongs to the first
// client joined. Server state is touched through live.call, which runs the code on the server's
// loop rather than in the test's thread.
class AudioLive : public ::testing::Test {
  protected:
    void SetUp() override { live.start(); }

    // A connected client bound to a new player of `team`; `in_game` false leaves it loading.
    Peer& join(int team, bool in_game = true) {
        auto peer = std::make_unique<Peer>();
        // These checks are EXPECT and not ASSERT because GoogleTest's fatal assertions need a
        // function returning void, and join returns a reference.
        EXPECT_TRUE(peer->client->connect(static_cast<std::uint16_t>(live.port())));
        // All clients connect from the loopback address, so the local port is what tells one
        // client's connection from another's.
        const std::string address = "127.0.0.1:" + std::to_string(peer->client->local_port());
        // The client can finish connecting before the server lists the connection, so the lookup
        // is repeated until it finds one.
        EXPECT_TRUE(test::eventually([&] {
            // The return type is spelled out because the two return statements give a shared_ptr
            // and a nullptr, from which no common type can be deduced.
            peer->connection = live.call([&]() -> std::shared_ptr<Connection> {
                for (const auto& connection : live.server().connections)
                    if (connection->address() == address) return connection;
                return nullptr;
            });
            return peer->connection != nullptr;
        }));
        // The binding is done in one call on the loop, so no server work on that loop runs between
        // the steps and finds a player without its connection or a connection without its player.
        // The roster entry comes last, once both links are set.
        live.call([&] {
            KelvarnServer& server = live.server();
            const int id = server.get_next_player_id();
            peer->player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                                    retail::RIFLE_TOOL, peer->connection.get());
            peer->connection->player = peer->player;
            peer->connection->in_game = in_game;
            server.players.add(peer->player);
        });
        // The position in peers is the index the tests use on the result of exchange, so the order
        // of join calls in a test matters.
        peers.push_back(std::move(peer));
        return *peers.back();
    }

    // Runs `action` on the loop, then sends every connection a reliable marker; once each
    // client has it, the sound and music packets each got before the marker, in order.
    std::vector<std::vector<test::ServerPacket>> exchange(const std::function<void()>& action) {
        // The counter makes each marker differ from the one before: the first exchange sends {200,
        // 1}, the second {200, 2}. It is cut to one byte, so bodies would repeat after 256
        // exchanges in a single test.
        const Bytes marker{200, static_cast<std::uint8_t>(++markers_)};
        live.call([&] {
            action();
            // The markers go out in the same loop call as the action, after it, so each client's
            // marker follows whatever the action sent. Loading clients get one too, which lets a
            // test tell "nothing was sent" from "not arrived yet". For an unreliable cue an empty
            // list can also mean that it was lost.
            for (const auto& peer : peers) peer->connection->send(marker, true);
        });
        std::vector<std::vector<test::ServerPacket>> seen;
        for (const auto& peer : peers) {
            test::TestClient& client = *peer->client;
            const auto has_marker = [&] {
                // The whole body is compared, counter included, so a marker left from an earlier
                // exchange does not end the wait too soon.
                return std::any_of(client.packets().begin(), client.packets().end(),
                                   [&](const auto& p) { return p.body == marker; });
            };
            EXPECT_TRUE(client.wait_until(has_marker)) << "marker " << markers_;
            std::vector<test::ServerPacket> audio;
            for (auto& packet : client.take_packets()) {
                // This check comes before the audio filter and ends the list at the marker.
                // Packets taken in the same batch but lying behind it are discarded, not carried
                // into the next exchange.
                if (packet.body == marker) break;
                if (is_audio(packet)) audio.push_back(std::move(packet));
            }
            seen.push_back(std::move(audio));
        }
        return seen;
    }

    test::LiveServer live{flat_config()};
    // Peers are held by pointer so that the references returned by join stay valid when the vector
    // grows. Being declared after live, they are destroyed before the server.
    std::vector<std::unique_ptr<Peer>> peers;

  private:
    int markers_ = 0;
};

packets::PlaySound cue_of(const test::ServerPacket& packet) {
    return test::decode<packets::PlaySound>(packet);
}

// The three packets of one music switch, reliably and in order; the track's name.
std::string switched_track(const std::vector<test::ServerPacket>& seen) {
    EXPECT_EQ(seen.size(), 3u);
    // The early return keeps the indexing below within bounds, since the EXPECT above does not
    // stop the function. The empty name it returns has no music family, so a caller's family check
    // fails as well.
    if (seen.size() != 3u) return "";
    for (const auto& packet : seen) EXPECT_TRUE(reliable(packet));
    EXPECT_EQ(seen[0].body, al_error_flush_bytes());
    EXPECT_EQ(seen[1].id(), packets::StopMusic::id);
    const auto play = test::decode<packets::PlayMusic>(seen[2]);
    EXPECT_FLOAT_EQ(play.seconds_played, 0.0f);
    return play.name;
}

TEST_F(AudioLive, BroadcastCueSkipsTheBuilderAndLoadingClients) {
    Peer& builder = join(retail::TEAM1);
    join(retail::TEAM2);
    join(retail::TEAM1, /*in_game=*/false);
    const Player* excluded = builder.player.get();

    // A prefab cue goes sequenced but unreliable; the throttle may drop one, so try again.
    bool delivered = false;
    // The loop ends at the first delivery. Five losses in a row leave delivered false, which fails
    // the test after the loop.
    for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
        const auto seen = exchange([&] {
            // The trailing false asks for unreliable delivery, and excluded names the player who
            // must not hear the cue.
            play_sound(live.server(), SND_PREFAB_BUILD, 1.0, Position{12, 34, 56}, 1.0, excluded,
                       false);
        });
        // The two clients that must hear nothing are checked on each attempt, even one where the
        // other client's copy was lost.
        EXPECT_TRUE(seen[0].empty());
        EXPECT_TRUE(seen[2].empty());
        if (seen[1].empty()) continue;
        ASSERT_EQ(seen[1].size(), 1u);
        EXPECT_TRUE(sequenced_unreliable(seen[1][0]));
        const auto cue = cue_of(seen[1][0]);
        EXPECT_EQ(cue.sound_id, SND_PREFAB_BUILD);
        EXPECT_TRUE(cue.positioned);
        EXPECT_FLOAT_EQ(cue.z, 56.0f);
        EXPECT_FLOAT_EQ(cue.attenuation, 1.0f);
        delivered = true;
    }
    EXPECT_TRUE(delivered);

    // An event cue reaches every in-game client reliably.
    const auto seen = exchange([&] { play_sound(live.server(), SND_FLAG_RETURNED); });
    for (int i : {0, 1}) {
        ASSERT_EQ(seen[i].size(), 1u) << i;
        EXPECT_TRUE(reliable(seen[i][0]));
        EXPECT_EQ(seen[i][0].body, play_sound_bytes(SND_FLAG_RETURNED));
    }
    EXPECT_TRUE(seen[2].empty());
}

TEST_F(AudioLive, OnePlayerCueWaitsForTheGameScene) {
    Peer& playing = join(retail::TEAM1);
    Peer& loading = join(retail::TEAM1, /*in_game=*/false);
    const auto seen = exchange([&] {
        play_sound_to(*playing.player, SND_HEALTHCRATE);
        play_sound_to(*loading.player, SND_HEALTHCRATE);
        // The final false makes this cue unreliable, unlike the first, so it may be missing at the
        // client.
        play_sound_to(*playing.player, SND_BUILD, 0.5, Position{1, 2, 3}, 1.0, false);
        play_sound_to(*playing.player, SOUND_COUNT);  // not in the table: dropped
    });
    // One packet is certain, the reliable crate cue, and a second appears if the unreliable build
    // cue got through. A third would mean that the id outside the table had been sent.
    ASSERT_GE(seen[0].size(), 1u);
    EXPECT_LE(seen[0].size(), 2u);
    EXPECT_TRUE(reliable(seen[0][0]));
    EXPECT_EQ(seen[0][0].body, play_sound_bytes(SND_HEALTHCRATE));
    if (seen[0].size() == 2u) {
        EXPECT_TRUE(sequenced_unreliable(seen[0][1]));
        EXPECT_EQ(cue_of(seen[0][1]).sound_id, SND_BUILD);
    }
    EXPECT_TRUE(seen[1].empty());
}

TEST_F(AudioLive, TeamCueReachesSettledMembersButTheExcludedOne) {
    join(retail::TEAM1);
    Peer& second = join(retail::TEAM1);
    join(retail::TEAM1, /*in_game=*/false);
    join(retail::TEAM2);
    join(retail::TEAM_SPECTATOR);
    // The start value is one that no count can have, so the check below cannot pass unless the
    // call returned a count.
    int reached = -1;
    const auto seen = exchange([&] {
        reached = play_sound_to_team(live.server(), retail::TEAM1, SND_DIAMOND_DROPINBASE,
                                     second.player.get());
    });
    // Of the five clients, the second is excluded, the third is still loading, the fourth is on
    // the other team and the fifth is a spectator, which leaves the first.
    EXPECT_EQ(reached, 1);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_TRUE(reliable(seen[0][0]));
    EXPECT_EQ(cue_of(seen[0][0]).sound_id, SND_DIAMOND_DROPINBASE);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i].empty()) << i;
}

TEST_F(AudioLive, TeamRelativeStingersOnlyForAPlayingTeam) {
    join(retail::TEAM1);
    join(retail::TEAM2);
    join(retail::TEAM_SPECTATOR);
    auto seen = exchange([&] {
        // The first sound is for the named team and the second for its opponents: with TEAM2
        // named, the TEAM2 client gets SND_VIP_KILLED_THEIRS and the TEAM1 client
        // SND_VIP_YOURS_IS_DEAD.
        play_team_relative(live.server(), retail::TEAM2, SND_VIP_KILLED_THEIRS,
                           SND_VIP_YOURS_IS_DEAD);
    });
    ASSERT_EQ(seen[0].size(), 1u);
    ASSERT_EQ(seen[1].size(), 1u);
    EXPECT_EQ(cue_of(seen[0][0]).sound_id, SND_VIP_YOURS_IS_DEAD);
    EXPECT_EQ(cue_of(seen[1][0]).sound_id, SND_VIP_KILLED_THEIRS);
    EXPECT_FALSE(cue_of(seen[1][0]).positioned);
    EXPECT_TRUE(seen[2].empty());

    // Without explicit sounds the named team hears the positive event cue and the other team the
    // negative one.
    seen = exchange([&] { play_team_relative(live.server(), retail::TEAM1); });
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(cue_of(seen[0][0]).sound_id, SND_EVENT_POSITIVE);
    ASSERT_EQ(seen[1].size(), 1u);
    EXPECT_EQ(cue_of(seen[1][0]).sound_id, SND_EVENT_NEGATIVE);

    // Spectators, neutral and an unknown team number have no opposing side, so these calls send
    // nothing at all, not even the opponents' sound.
    seen = exchange([&] {
        play_team_relative(live.server(), retail::TEAM_SPECTATOR);
        play_team_relative(live.server(), retail::TEAM_NEUTRAL);
        play_team_relative(live.server(), 7);
    });
    for (const auto& got : seen) EXPECT_TRUE(got.empty());
}

TEST_F(AudioLive, StopSoundGoesToEveryInGameClientOrToOne) {
    Peer& first = join(retail::TEAM1);
    join(retail::TEAM2);
    auto seen = exchange([&] { stop_sound(live.server(), 255); });
    for (const auto& got : seen) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(test::decode<packets::StopSound>(got[0]).loop_id, 255);
    }
    bool refused = false;
    seen = exchange([&] {
        stop_sound_to(*first.player, 4);
        // The exception is caught inside the action because one leaving it would skip the marker
        // loop in exchange. The list of the second client, empty below, shows that the refused
        // stop was not sent as a truncated id.
        try {
            stop_sound(live.server(), 256);
        } catch (const ValueError&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(test::decode<packets::StopSound>(seen[0][0]).loop_id, 4);
    EXPECT_TRUE(seen[1].empty());
}

TEST_F(AudioLive, RoundBedAndLastSurvivorShareOneFamily) {
    join(retail::TEAM1);
    join(retail::TEAM2);
    join(retail::TEAM1, /*in_game=*/false);
    auto seen = exchange([&] { play_gameplay_music(live.server()); });
    const std::string bed = switched_track(seen[0]);
    // Both clients must get the same track, so the random pick has to be made once per broadcast
    // and not once per client.
    EXPECT_EQ(switched_track(seen[1]), bed);
    EXPECT_EQ(music_family(bed), "last_man_standing");
    EXPECT_TRUE(seen[2].empty());

    bool switched = true;
    // The bed already belongs to the last_man_standing family, so this call returns false and
    // sends nothing; a restart would cut the running track.
    seen = exchange([&] { switched = play_last_man_music(live.server()); });
    EXPECT_FALSE(switched);
    for (const auto& got : seen) EXPECT_TRUE(got.empty());

    // A stop is StopMusic alone, without a flush.
    seen = exchange([&] { stop_music(live.server()); });
    for (int i : {0, 1}) {
        ASSERT_EQ(seen[i].size(), 1u);
        EXPECT_EQ(seen[i][0].id(), packets::StopMusic::id);
        EXPECT_TRUE(reliable(seen[i][0]));
    }
    EXPECT_FALSE(live.call([&] { return live.server().audio_music_family.has_value(); }));

    // The stop cleared the stored family, so the same call that was refused above now switches.
    seen = exchange([&] { switched = play_last_man_music(live.server()); });
    EXPECT_TRUE(switched);
    EXPECT_EQ(music_family(switched_track(seen[0])), "last_man_standing");
}

TEST_F(AudioLive, FinalMinuteEndingTrackIsKeptAtTheWin) {
    join(retail::TEAM1);
    auto seen = exchange([&] { play_timeout_music(live.server()); });
    EXPECT_EQ(music_family(switched_track(seen[0])), "game_ending");

    bool switched = true;
    // The stored family is already game_ending, so the win leaves the track running.
    seen = exchange([&] { switched = play_ending_music(live.server()); });
    EXPECT_FALSE(switched);
    EXPECT_TRUE(seen[0].empty());

    // A round decided before the final minute switches at the win.
    seen = exchange([&] { play_gameplay_music(live.server()); });
    EXPECT_EQ(music_family(switched_track(seen[0])), "last_man_standing");
    seen = exchange([&] { switched = play_ending_music(live.server()); });
    EXPECT_TRUE(switched);
    EXPECT_EQ(music_family(switched_track(seen[0])), "game_ending");
}

TEST_F(AudioLive, RoundBedSwitchedOffSendsStopMusicAlone) {
    join(retail::TEAM1);
    // The flag is changed on the loop before the bed is requested. The switch then shrinks from
    // three packets to a single StopMusic.
    live.call([&] { live.server().config.mode_start_music = false; });
    const auto seen = exchange([&] { play_gameplay_music(live.server()); });
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0].id(), packets::StopMusic::id);
    EXPECT_FALSE(live.call([&] { return gameplay_bed_track(live.server()).has_value(); }));
}

TEST_F(AudioLive, OneConnectionTrackLeavesTheFamilyAlone) {
    join(retail::TEAM1);
    Peer& joiner = join(retail::TEAM2, /*in_game=*/false);
    live.call([&] { play_timeout_music(live.server()); });
    // An empty exchange drains the timeout track's packets from the first client. Without it they
    // would turn up in the next result, and seen[0] would not be empty.
    exchange([] {});
    // The joiner is still loading and yet receives the track, because play_music_to addresses a
    // connection and does not wait for the game scene as the broadcasts do.
    const auto seen = exchange([&] { play_music_to(*joiner.connection, "tutorial_music_001"); });
    EXPECT_TRUE(seen[0].empty());
    EXPECT_EQ(switched_track(seen[1]), "tutorial_music_001");
    // Had the joiner's track been recorded, the family would now read tutorial_music.
    EXPECT_EQ(live.call([&] { return live.server().audio_music_family; }), "game_ending");
}

TEST_F(AudioLive, AmbienceRegistersEveryLoopAfterOneFlush) {
    join(retail::TEAM1);
    // The reveal registers ambience before the joiner enters the game scene.
    Peer& joiner = join(retail::TEAM2, /*in_game=*/false);
    live.call([&] {
        // These coordinates differ from the river's point, so the play packet shows which of the
        // two it carries.
        joiner.player->set_position(100.5, 200.25, 50.0);
        world::MapAmbientSound river;
        river.name = "amb_river";
        river.points = {{10, 20, 30}};
        river.volume = 0.7;
        river.attenuation = 0.4;
        world::MapAmbientSound wind;
        wind.name = "amb_wind";
        wind.volume = 0.5;
        live.server().world_manager->map_metadata().ambient_sounds = {river, wind};
    });
    auto seen = exchange([&] { send_map_ambient(live.server(), *joiner.player); });
    EXPECT_TRUE(seen[0].empty());
    const auto& got = seen[1];
    // One flush, then a create and a play for each of the two loops: 1 + 2 * 2 = 5.
    ASSERT_EQ(got.size(), 5u);
    for (const auto& packet : got) EXPECT_TRUE(reliable(packet));
    EXPECT_EQ(got[0].body, al_error_flush_bytes());
    const auto create1 = test::decode<packets::CreateAmbientSound>(got[1]);
    EXPECT_EQ(create1.name, "amb_river");
    EXPECT_EQ(create1.loop_id, 1);
    EXPECT_EQ(create1.points.size(), 1u);
    const auto play1 = test::decode<packets::PlayAmbientSound>(got[2]);
    EXPECT_EQ(play1.loop_id, 1);
    EXPECT_TRUE(play1.positioned);
    // A loop with points starts at the player's own position. The points themselves travel in the
    // create packet.
    EXPECT_FLOAT_EQ(play1.x, 100.5f);
    EXPECT_FLOAT_EQ(play1.y, 200.25f);
    EXPECT_FLOAT_EQ(play1.z, 50.0f);
    EXPECT_FLOAT_EQ(play1.attenuation, 0.4f);
    EXPECT_EQ(test::decode<packets::CreateAmbientSound>(got[3]).loop_id, 2);
    const auto play2 = test::decode<packets::PlayAmbientSound>(got[4]);
    EXPECT_EQ(play2.name, "amb_wind");
    EXPECT_EQ(play2.loop_id, 2);
    EXPECT_FALSE(play2.positioned);

    // A map without definitions: one unpositioned loop of its default bed.
    const std::string bed = live.call([&] {
        auto& metadata = live.server().world_manager->map_metadata();
        metadata.ambient_sounds.clear();
        metadata.skybox_name = "Egypt.txt";
        return world::default_ambient_sound(live.server().world_manager->map_name(),
                                            metadata.skybox_name);
    });
    seen = exchange([&] { send_map_ambient(live.server(), *joiner.player); });
    ASSERT_EQ(seen[1].size(), 3u);
    EXPECT_EQ(seen[1][0].body, al_error_flush_bytes());
    const auto create = test::decode<packets::CreateAmbientSound>(seen[1][1]);
    EXPECT_EQ(create.name, bed);
    // Loop ids are numbered afresh for each send, so this bed takes id 1 again although the river
    // had it before.
    EXPECT_EQ(create.loop_id, 1);
    EXPECT_TRUE(create.points.empty());
    const auto play = test::decode<packets::PlayAmbientSound>(seen[1][2]);
    EXPECT_EQ(play.name, bed);
    EXPECT_EQ(play.loop_id, 1);
    EXPECT_FALSE(play.positioned);
    EXPECT_FLOAT_EQ(play.volume, 1.0f);
    EXPECT_FLOAT_EQ(play.attenuation, 0.0f);
}

}  // namespace
}  // namespace kelvarn::audio
