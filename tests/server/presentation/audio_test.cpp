/*
 * Checks the sound, music and ambience code without a network, from packet bytes up to the state a
 * server keeps. The plain tests build packets, read them back through decode and compare the
 * fields, or feed tables of edge cases to the rules for ids, water and track names. The
 * AudioServerTest cases run on a server whose players have connections without a peer, so they
 * read return values, error texts and audio_music_family instead of received packets. That field
 * links the music calls: a broadcast switch records the track's family, a stop clears it, and the
 * ending and last-survivor calls consult it before they switch.
 */
#include "server/presentation/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::audio {
namespace {

template <class P>
P decode(const packets::Bytes& bytes) {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], P::id);
    // The first byte is the packet id, already compared with P::id, so the reader starts at the
    // second byte.
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    P out = packets::read_packet<P>(reader);
    // A packet with trailing bytes would still yield correct fields, so the leftover count is
    // checked separately.
    EXPECT_EQ(reader.remaining(), 0u);
    return out;
}

// The ValueError text a call raises, or "" when it succeeds.
std::string refusal(const std::function<void()>& call) {
    // Just ValueError is turned into text. Any other exception passes through and fails the test
    // that made the call.
    try {
        call();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "";
}

// The ids are sent to the client as numbers, so inserting or moving an entry would make it play
// other sounds. Literal values at several places in the table catch such a shift.
TEST(SoundTable, IdsAndConstantsMatchTheClient) {
    EXPECT_EQ(SND_SNOWCAN_IMPACT, 0);
    EXPECT_EQ(SND_EVENT_POSITIVE, 2);
    EXPECT_EQ(SND_AIRSTRIKE_FLYBY_SPACE, 11);
    EXPECT_EQ(SND_CRATEDROP_FLYBY_SPACE_POS, 26);
    EXPECT_EQ(SND_ZOMBIE_TIMER, 29);
    EXPECT_EQ(SND_PREFAB_BUILD, 32);
    EXPECT_EQ(SND_ZOMBIE_HAND_HIT_WATER, 44);
    EXPECT_EQ(SND_BUILD, 46);
    EXPECT_EQ(SND_PAINT, 47);
    // Valid ids run from 0 to 47, so the count is one more than SND_PAINT, the last entry, and is
    // itself not a valid id.
    EXPECT_EQ(SOUND_COUNT, 48);
    // The water plane is the retail client's, whatever the table says.
    EXPECT_EQ(WATER_LEVEL, retail::Z_ABOVE_WATERPLANE());
    // The weapon data has its own accessor for the water plane, and the two must agree or they
    // would place the surface at different heights.
    EXPECT_EQ(WATER_LEVEL, weapons::WATER_LEVEL());
}

TEST(SoundCue, PositionDecidesCoordinatesAndAttenuation) {
    const auto positioned = decode<packets::PlaySound>(
        play_sound_bytes(SND_AIRSTRIKE_SIREN, 0.75, Position{10.5, -3.25, 200.0}, 0.25));
    EXPECT_EQ(positioned.sound_id, SND_AIRSTRIKE_SIREN);
    // A cue is a one-shot: it does not loop, starts at time 0 and carries loop id 0.
    EXPECT_FALSE(positioned.looping);
    EXPECT_TRUE(positioned.positioned);
    EXPECT_FLOAT_EQ(positioned.volume, 0.75f);
    EXPECT_FLOAT_EQ(positioned.time, 0.0f);
    EXPECT_EQ(positioned.loop_id, 0);
    EXPECT_FLOAT_EQ(positioned.x, 10.5f);
    EXPECT_FLOAT_EQ(positioned.y, -3.25f);
    EXPECT_FLOAT_EQ(positioned.z, 200.0f);
    EXPECT_FLOAT_EQ(positioned.attenuation, 0.25f);

    // The origin is a position like any other: still positioned, still attenuated.
    const auto origin =
        decode<packets::PlaySound>(play_sound_bytes(SND_CRATE, 1.0, Position{0, 0, 0}, 0.0));
    // The builder must look at whether a position was given and not at its values, or a sound at
    // (0, 0, 0) would turn into one without a place.
    EXPECT_TRUE(origin.positioned);
    EXPECT_FLOAT_EQ(origin.attenuation, 0.0f);

    // Without a position the attenuation passed is ignored and every coordinate is zero.
    for (double attenuation : {1.0, 0.25, 7.0}) {
        const auto bare =
            decode<packets::PlaySound>(play_sound_bytes(SND_CRATE, 1.0, std::nullopt, attenuation));
        EXPECT_FALSE(bare.positioned);
        // The packet would otherwise carry the 1.0, 0.25 or 7.0 passed in; the attenuation that
        // failed is printed with the message.
        EXPECT_FLOAT_EQ(bare.attenuation, 0.0f) << attenuation;
        EXPECT_FLOAT_EQ(bare.x, 0.0f);
        EXPECT_FLOAT_EQ(bare.y, 0.0f);
        EXPECT_FLOAT_EQ(bare.z, 0.0f);
        EXPECT_FLOAT_EQ(bare.volume, 1.0f);
    }

    // The flush is an ordinary build cue at volume 0, so it is silent. It is the packet that opens
    // each music switch and each ambience registration in the tests below.
    const auto flush = decode<packets::PlaySound>(al_error_flush_bytes());
    EXPECT_EQ(flush.sound_id, SND_BUILD);
    EXPECT_FLOAT_EQ(flush.volume, 0.0f);
    EXPECT_FALSE(flush.positioned);
    EXPECT_FALSE(flush.looping);
    EXPECT_FLOAT_EQ(flush.attenuation, 0.0f);
}

TEST(SoundCue, IdsOutsideTheTableAreNeverBuilt) {
    // The id 255 would fit in a byte and is refused all the same, so the limit is the table's size
    // and not the width of the field.
    for (int id : {-1, SOUND_COUNT, 255, 256}) {
        EXPECT_THROW(play_sound_bytes(id), ValueError) << id;
    }
    EXPECT_NO_THROW(play_sound_bytes(0));
    EXPECT_NO_THROW(play_sound_bytes(SOUND_COUNT - 1));
}

TEST(SoundCue, ExplosionBelowTheWaterPlaneIsWet) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The position is a vector so that the table can hold ones that are too short or too long. The
    // surface lies between the first two rows: z 238.0 is dry and 238.5 is wet, with larger z
    // being deeper.
    const struct {
        std::vector<double> position;
        int expected;
    } cases[] = {
        {{10, 10, 238.0}, SND_BOMB_EXPLODE},       {{10, 10, 238.5}, SND_BOMB_EXPLODE_WATER},
        {{10, 10, 239.0}, SND_BOMB_EXPLODE_WATER}, {{10, 10, 100.0}, SND_BOMB_EXPLODE},
        {{10, 239.0}, SND_BOMB_EXPLODE},           {{}, SND_BOMB_EXPLODE},
        {{10, 10, nan}, SND_BOMB_EXPLODE},         {{10, 10, 239.0, 4.0}, SND_BOMB_EXPLODE_WATER},
    };
    for (const auto& c : cases) {
        // A position without a third value is dry even when its second is 239.0, because y must
        // not be taken for z. NaN is dry too, as it compares false with any level, and a fourth
        // value is ignored. The size printed on failure helps to find the row.
        EXPECT_EQ(explosion_sound(c.position, SND_BOMB_EXPLODE, SND_BOMB_EXPLODE_WATER), c.expected)
            << c.position.size();
    }
}

TEST(Music, FamilyIsTheNameBeforeATrailingNumber) {
    // A name loses its ending when that is an underscore followed by digits alone and something
    // remains in front. So "track_" and "track_12x" stay whole, "_001" stays whole because nothing
    // would be left, and "a__7" loses one underscore and becomes "a_". The empty name has no
    // family at all, which is different from an empty family.
    const struct {
        const char* track;
        std::optional<std::string> family;
    } cases[] = {
        {"last_man_standing_003", "last_man_standing"},
        {"game_ending_001", "game_ending"},
        {"tutorial_music_001", "tutorial_music"},
        {"ambient", "ambient"},
        {"_001", "_001"},
        {"track_", "track_"},
        {"track_12x", "track_12x"},
        {"a__7", "a_"},
        {"7", "7"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(music_family(c.track), c.family) << c.track;
}

TEST(Music, RandomTrackPicksEveryEntryOfItsList) {
    std::set<std::string> seen;
    // The pick is random, so this rests on having enough draws. With ten equally likely tracks,
    // the chance of missing a given one 400 times would be 0.9 to the power 400, about 5e-19.
    for (int i = 0; i < 400; ++i) {
        const std::string track = random_track(GAME_ENDING_TRACKS);
        // A track from outside the list ends the test here. The set therefore holds listed names
        // alone, and equal sizes below mean that each entry was picked at least once.
        ASSERT_NE(std::find(GAME_ENDING_TRACKS.begin(), GAME_ENDING_TRACKS.end(), track),
                  GAME_ENDING_TRACKS.end())
            << track;
        seen.insert(track);
    }
    EXPECT_EQ(seen.size(), GAME_ENDING_TRACKS.size());
    // An empty list yields an empty name instead of an index out of range.
    EXPECT_EQ(random_track({}), "");
    // The server decides whether to switch by family, so one misnamed entry in either list would
    // make it restart or keep the wrong music.
    for (const auto track : LAST_MAN_TRACKS) EXPECT_EQ(music_family(track), "last_man_standing");
    for (const auto track : GAME_ENDING_TRACKS) EXPECT_EQ(music_family(track), "game_ending");
}

TEST(Music, SwitchIsFlushStopThenPlayFromTheStart) {
    const auto bytes = music_switch_bytes("game_ending_002");
    // The order is part of the contract: the stop must come before the play, or it would silence
    // the new track.
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], al_error_flush_bytes());
    EXPECT_EQ(bytes[1], packets::StopMusic{}.generate());
    const auto play = decode<packets::PlayMusic>(bytes[2]);
    EXPECT_EQ(play.name, "game_ending_002");
    EXPECT_FLOAT_EQ(play.seconds_played, 0.0f);
    // The explicit length of 8 keeps the zero byte inside the view; built from the bare literal,
    // it would end after "bad".
    EXPECT_THROW(music_switch_bytes(std::string_view("bad\0name", 8)), ValueError);
}

TEST(MapAmbience, PacketsRegisterThenStartEachLoopInOrder) {
    world::MapAmbientSound river;
    river.name = "amb_river";
    river.points = {{10, 20, 30}, {40, 50, 60}};
    river.volume = 0.7;
    river.attenuation = 0.4;
    world::MapAmbientSound wind;
    wind.name = "amb_wind";
    wind.volume = 0.5;
    wind.attenuation = 0.9;  // no points: played everywhere, so never attenuated
    const std::vector<world::MapAmbientSound> definitions{river, wind};

    // The position passed here is the listener's. It differs from both river points, so the play
    // packet below shows which one is used.
    const auto out = map_ambient_packets(definitions, Position{100.5, 200.25, 50.0});
    // The flush leads, then each definition adds two packets: 1 + 2 * 2 = 5. Create precedes play,
    // since the play refers to a loop id that the create registers.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], al_error_flush_bytes());

    const auto create1 = decode<packets::CreateAmbientSound>(out[1]);
    EXPECT_EQ(create1.name, "amb_river");
    EXPECT_EQ(create1.loop_id, 1);
    ASSERT_EQ(create1.points.size(), 2u);
    // The second point is checked so that a list cut to one entry or written in another order is
    // noticed.
    EXPECT_EQ(create1.points[1], (std::array<std::int32_t, 3>{40, 50, 60}));
    const auto play1 = decode<packets::PlayAmbientSound>(out[2]);
    EXPECT_EQ(play1.name, "amb_river");
    EXPECT_EQ(play1.loop_id, 1);
    EXPECT_TRUE(play1.looping);
    EXPECT_TRUE(play1.positioned);
    EXPECT_FLOAT_EQ(play1.volume, 0.7f);
    EXPECT_FLOAT_EQ(play1.time, 0.0f);
    EXPECT_FLOAT_EQ(play1.x, 100.5f);
    EXPECT_FLOAT_EQ(play1.y, 200.25f);
    EXPECT_FLOAT_EQ(play1.z, 50.0f);
    EXPECT_FLOAT_EQ(play1.attenuation, 0.4f);

    const auto create2 = decode<packets::CreateAmbientSound>(out[3]);
    EXPECT_EQ(create2.loop_id, 2);
    EXPECT_TRUE(create2.points.empty());
    const auto play2 = decode<packets::PlayAmbientSound>(out[4]);
    EXPECT_EQ(play2.name, "amb_wind");
    EXPECT_EQ(play2.loop_id, 2);
    // Having no points is what makes a loop unpositioned. The listener's coordinates are then left
    // out as zeros, and the 0.9 set above is sent as 0.
    EXPECT_FALSE(play2.positioned);
    EXPECT_FLOAT_EQ(play2.volume, 0.5f);
    EXPECT_FLOAT_EQ(play2.x, 0.0f);
    EXPECT_FLOAT_EQ(play2.z, 0.0f);
    EXPECT_FLOAT_EQ(play2.attenuation, 0.0f);
}

TEST(MapAmbience, RegistrationStopsAtLoopId255) {
    // Loop ids take one byte and start at 1, so 255 loops fit and the last 45 of these 300 are
    // left out without an error.
    std::vector<world::MapAmbientSound> definitions(300);
    for (std::size_t i = 0; i < definitions.size(); ++i)
        definitions[i].name = "amb_" + std::to_string(i);
    const auto out = map_ambient_packets(definitions, Position{});
    ASSERT_EQ(out.size(), 1u + 2u * 255u);
    // There are 511 packets, so the last create is at index 509 and the last play at 510.
    // Definition i gets loop id i + 1, which is why id 255 goes with amb_254.
    const auto last_create = decode<packets::CreateAmbientSound>(out[out.size() - 2]);
    EXPECT_EQ(last_create.loop_id, 255);
    EXPECT_EQ(last_create.name, "amb_254");
    EXPECT_EQ(decode<packets::PlayAmbientSound>(out.back()).loop_id, 255);

    // Exactly 255 definitions all fit.
    definitions.resize(255);
    // This covers the exact limit: the result is as long as for 300 definitions, so the last one
    // that fits is not dropped.
    EXPECT_EQ(map_ambient_packets(definitions, Position{}).size(), 1u + 2u * 255u);
    // With none, only the flush.
    EXPECT_EQ(map_ambient_packets({}, Position{}).size(), 1u);
}

// A server object without a socket: its broadcasts reach no one, so these tests watch state and
// counts. What clients receive is followed in audio_integration_test.cpp.
class AudioServerTest : public ::testing::Test {
  protected:
    // The server is created at the first call, so a test can still change config before that. Once
    // it exists, settings are changed through the server's own config.
    KelvarnServer& server() {
        if (!server_) server_ = std::make_unique<KelvarnServer>(io.get_executor(), config);
        return *server_;
    }

    // A roster player; with a connection (no peer: its sends go nowhere) unless `bot`.
    PlayerPtr add_player(int team, bool in_game = true, bool bot = false) {
        KelvarnServer& s = server();
        const int id = s.get_next_player_id();
        Connection* connection = nullptr;
        if (!bot) {
            // The Player is given a raw pointer, so the fixture owns the connection and keeps it
            // until the test ends. A bot gets no connection at all, and in_game has no effect for
            // it.
            connections_.push_back(std::make_unique<Connection>(s, nullptr));
            connection = connections_.back().get();
            connection->in_game = in_game;
        }
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection);
        player->is_bot = bot;
        // The link goes both ways, as for a real session, and is set before the player joins the
        // roster.
        if (connection != nullptr) connection->player = player;
        s.players.add(player);
        return player;
    }

    // The context supplies the executor and is never run here. It is declared before server_, so
    // it is destroyed after the server that uses it.
    asio::io_context io;
    ServerConfig config;

  private:
    std::unique_ptr<KelvarnServer> server_;
    // Declared after server_, so the connections are destroyed while the server they were built on
    // still exists.
    std::vector<std::unique_ptr<Connection>> connections_;
};

TEST_F(AudioServerTest, TeamCueCountsOnlySettledHumansOfTheTeam) {
    const auto first = add_player(retail::TEAM1);
    const auto second = add_player(retail::TEAM1);
    add_player(retail::TEAM1, /*in_game=*/false);
    add_player(retail::TEAM1, true, /*bot=*/true);
    add_player(retail::TEAM2);
    add_player(retail::TEAM_SPECTATOR);

    // Of the four TEAM1 players, one is loading and one is a bot, which leaves two. Excluding
    // either of those two gives 1 in the next calls.
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM1, SND_DIAMOND_DROPINBASE), 2);
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM1, SND_DIAMOND_DROPINBASE, second.get()), 1);
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM1, SND_DIAMOND_DROPINBASE, first.get()), 1);
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM2, SND_EVENT_NEGATIVE), 1);
    // Spectators are reached only as their own team.
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM_SPECTATOR, SND_EVENT_NEGATIVE), 1);
    // No player is on the neutral team, so the count is 0 and the call does not fall back to
    // everyone.
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM_NEUTRAL, SND_EVENT_NEGATIVE), 0);
    // A cue outside the table reaches nobody and raises nothing.
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM1, SOUND_COUNT), 0);
}

TEST_F(AudioServerTest, TeamOfBotsOnlyIsReachedByNoCue) {
    const auto bot = add_player(retail::TEAM2, true, /*bot=*/true);
    add_player(retail::TEAM2, true, /*bot=*/true);
    // The count is of players reached through a connection, so a team can have members and still
    // return 0. Excluding one of the bots must not push it below zero.
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM2, SND_VIP_KILLED_THEIRS), 0);
    EXPECT_EQ(play_sound_to_team(server(), retail::TEAM2, SND_VIP_KILLED_THEIRS, bot.get()), 0);
    // The single-player forms do nothing for a bot either.
    EXPECT_NO_THROW(play_sound_to(*bot, SND_CRATE));
    // A bot's connection pointer is null, so each of these calls has to notice that before
    // sending.
    EXPECT_NO_THROW(send_map_ambient(server(), *bot));
    EXPECT_NO_THROW(stop_sound_to(*bot, 3));
}

TEST_F(AudioServerTest, StopSoundRefusesLoopIdsOutsideOneByte) {
    const auto player = add_player(retail::TEAM1);
    // These are the values on either side of a byte's range and one far beyond it. The broadcast
    // and the one-player form must refuse them with the same text.
    for (int loop_id : {-1, 256, 1000}) {
        EXPECT_EQ(refusal([&] { stop_sound(server(), loop_id); }),
                  "sound loop_id must fit in one byte")
            << loop_id;
        EXPECT_EQ(refusal([&] { stop_sound_to(*player, loop_id); }),
                  "sound loop_id must fit in one byte")
            << loop_id;
    }
    for (int loop_id : {0, 1, 255}) {
        EXPECT_EQ(refusal([&] { stop_sound(server(), loop_id); }), "") << loop_id;
        EXPECT_EQ(refusal([&] { stop_sound_to(*player, loop_id); }), "") << loop_id;
        // Reading the id back shows that the limits 0 and 255 are sent unchanged, not merely
        // accepted.
        EXPECT_EQ(decode<packets::StopSound>(stop_sound_bytes(loop_id)).loop_id, loop_id);
    }
}

TEST_F(AudioServerTest, SpaceSkyboxesPickTheSpaceFlyby) {
    const struct {
        std::optional<std::string> skybox;
        bool space;
    } cases[] = {
        {"LunarBase.txt", true},  {"User_Lunar.txt", true}, {"User_Grassland.txt", false},
        {"lunarbase.txt", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The skybox is replaced on one server for all rows, so the answer has to come from the
        // current metadata and not from a value remembered at the first call.
        server().world_manager->map_metadata().skybox_name = c.skybox;
        // The match depends on case: "LunarBase.txt" is a space map and "lunarbase.txt" is not. A
        // missing skybox counts as not space, and the flyby sound follows the same answer.
        EXPECT_EQ(is_space_map(server()), c.space) << c.skybox.value_or("(none)");
        EXPECT_EQ(airstrike_flyby_sound(server()),
                  c.space ? SND_AIRSTRIKE_FLYBY_SPACE : SND_AIRSTRIKE_FLYBY);
    }
}

TEST_F(AudioServerTest, MapWithoutDefinitionsGetsItsDefaultBed) {
    auto& metadata = server().world_manager->map_metadata();
    metadata.skybox_name = "Egypt.txt";
    const auto defaults = map_ambient_definitions(server());
    // The default is a single entry without points, at full volume and without attenuation, so
    // map_ambient_packets turns it into one unpositioned loop.
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].name, "amb_desert");
    EXPECT_TRUE(defaults[0].points.empty());
    EXPECT_DOUBLE_EQ(defaults[0].volume, 1.0);
    EXPECT_DOUBLE_EQ(defaults[0].attenuation, 0.0);

    world::MapAmbientSound authored;
    authored.name = "amb_harbour";
    authored.points = {{1, 2, 3}};
    authored.volume = 0.3;
    // The same entry is listed twice on purpose. The list must come back as it is, with no
    // duplicates removed and no default bed added, although the skybox still names one.
    metadata.ambient_sounds = {authored, authored};
    EXPECT_EQ(map_ambient_definitions(server()), metadata.ambient_sounds);
}

TEST_F(AudioServerTest, MusicFamilyFollowsBroadcastSwitches) {
    KelvarnServer& s = server();
    EXPECT_FALSE(s.audio_music_family);
    EXPECT_TRUE(mode_start_music_enabled(s));

    play_gameplay_music(s);
    // The track itself is random, so the tests compare its family, which is the same for each
    // track in the list.
    EXPECT_EQ(s.audio_music_family, "last_man_standing");
    // The round bed is already the last-survivor family: no restart.
    EXPECT_FALSE(play_last_man_music(s));
    EXPECT_EQ(s.audio_music_family, "last_man_standing");
    stop_music(s);
    // Stopping clears the family. Were it kept, the next call would take the silence for a running
    // last-survivor track and refuse to start one.
    EXPECT_FALSE(s.audio_music_family);
    EXPECT_TRUE(play_last_man_music(s));
    EXPECT_EQ(s.audio_music_family, "last_man_standing");

    // An ending track started by the final minute is kept at the win.
    play_timeout_music(s);
    EXPECT_EQ(s.audio_music_family, "game_ending");
    EXPECT_FALSE(play_ending_music(s));
    EXPECT_EQ(s.audio_music_family, "game_ending");
    // An unrelated track replaces the stored family, so the ending call that was refused a moment
    // ago now switches.
    play_music(s, "tutorial_music_001");
    EXPECT_EQ(s.audio_music_family, "tutorial_music");
    EXPECT_TRUE(play_ending_music(s));
    EXPECT_EQ(s.audio_music_family, "game_ending");

    // A track for one connection leaves the family alone.
    Connection connection(s, nullptr);
    play_music_to(connection, "last_man_standing_001");
    EXPECT_EQ(s.audio_music_family, "game_ending");

    // A name the wire cannot carry switches nothing.
    play_music(s, std::string_view("bad\0name", 8));
    // Building the packets raises ValueError for this name, yet play_music does not pass it on.
    // The family must not change, because the clients still play the earlier track.
    EXPECT_EQ(s.audio_music_family, "game_ending");
}

TEST_F(AudioServerTest, BedSwitchedOffOnlyStopsTheMusic) {
    // This must come before the first call to server(), which builds the server from config.
    config.mode_start_music = false;
    KelvarnServer& s = server();
    EXPECT_FALSE(mode_start_music_enabled(s));
    EXPECT_EQ(gameplay_bed_track(s), std::nullopt);
    // This stores a family first, so that the empty one below shows that the disabled bed really
    // stopped the music.
    play_timeout_music(s);
    play_gameplay_music(s);
    EXPECT_FALSE(s.audio_music_family);

    // The flag is read at each call, so turning it on in the running server is enough for the next
    // request to name a track.
    s.config.mode_start_music = true;
    const auto bed = gameplay_bed_track(s);
    ASSERT_TRUE(bed);
    EXPECT_EQ(music_family(*bed), "last_man_standing");
}

}  // namespace
}  // namespace kelvarn::audio
