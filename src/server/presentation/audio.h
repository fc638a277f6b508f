#pragma once

// Sounds, music and map ambience. The retail client starts no event sound, music or ambient loop
// by itself: this module owns its sound-id table, builds the PlaySound, StopSound, PlayMusic,
// StopMusic and ambience packets, and delivers them to every in-game client, to one player or
// one team. It keeps no state of its own except the server's `audio_music_family`. Gameplay
// thread only; every call queues its packets synchronously.
//
// Delivery never fails loudly: loading connections are skipped, bots receive nothing, a stopping
// server sends nothing, and a cue id outside the table is dropped with a debug line. Only the
// StopSound forms refuse bad input (a loop id outside one byte).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/world/map_metadata.h"
#include "shared/packets/byte_codec.h"

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;

namespace audio {

// --- the client's sound table ---------------------------------------------------------------
inline constexpr int SND_SNOWCAN_IMPACT = 0;
inline constexpr int SND_SNOWCAN_BUILD = 1;
inline constexpr int SND_EVENT_POSITIVE = 2;
inline constexpr int SND_EVENT_NEGATIVE = 3;
inline constexpr int SND_DIAMOND_APPEAR = 4;
inline constexpr int SND_DIAMOND_DISAPPEAR = 5;
inline constexpr int SND_DIAMOND_DROPINBASE = 6;
inline constexpr int SND_VIP_YOURS_IS_DEAD = 7;
inline constexpr int SND_VIP_KILLED_THEIRS = 8;
inline constexpr int SND_AIRSTRIKE_SIREN = 9;
inline constexpr int SND_AIRSTRIKE_FLYBY = 10;
inline constexpr int SND_AIRSTRIKE_FLYBY_SPACE = 11;
inline constexpr int SND_CLASSIC_PICKUP = 12;
inline constexpr int SND_CRATE = 13;
inline constexpr int SND_HEALTHCRATE = 14;
inline constexpr int SND_CRATE_BLOCKS = 15;
inline constexpr int SND_BOMB_PICKUP = 16;
inline constexpr int SND_BOMB_EXPLODE_WATER = 17;
inline constexpr int SND_BOMB_EXPLODE = 18;
inline constexpr int SND_DIAMOND_PICKUP = 19;
inline constexpr int SND_FLAG_RETURNED = 20;
inline constexpr int SND_BUILD_DYNAMITE = 21;
inline constexpr int SND_BOMB_DROP = 22;
inline constexpr int SND_DIAMOND_DROP = 23;
inline constexpr int SND_CRATEDROP_FLYBY_POS_WW = 24;
inline constexpr int SND_CRATEDROP_FLYBY_POS = 25;
inline constexpr int SND_CRATEDROP_FLYBY_SPACE_POS = 26;
inline constexpr int SND_TUTORIAL_COMPLETE = 27;
inline constexpr int SND_ZOMBIE_BECOME = 28;
inline constexpr int SND_ZOMBIE_TIMER = 29;
inline constexpr int SND_TURRET_PLACE = 30;
inline constexpr int SND_BUILD_LANDMINE = 31;
inline constexpr int SND_PREFAB_BUILD = 32;
inline constexpr int SND_DIG_HIT_BLOCK = 33;
inline constexpr int SND_CROWBAR_HIT_BLOCK = 34;
inline constexpr int SND_KNIFE_HIT_BLOCK = 35;
inline constexpr int SND_PICKAXE_HIT_BLOCK = 36;
inline constexpr int SND_SUPER_SPADE_HIT_BLOCK = 37;
inline constexpr int SND_ZOMBIE_HAND_HIT_BLOCK = 38;
inline constexpr int SND_DIG_HIT_WATER = 39;
inline constexpr int SND_SUPER_SPADE_HIT_WATER = 40;
inline constexpr int SND_CROWBAR_HIT_WATER = 41;
inline constexpr int SND_KNIFE_HIT_WATER = 42;
inline constexpr int SND_PICKAXE_HIT_WATER = 43;
inline constexpr int SND_ZOMBIE_HAND_HIT_WATER = 44;
inline constexpr int SND_BUILD_UGC = 45;
inline constexpr int SND_BUILD = 46;
inline constexpr int SND_PAINT = 47;
// Ids 0 .. SOUND_COUNT - 1 name a sample of the client's table.
inline constexpr int SOUND_COUNT = 48;

// Skyboxes of the space maps, whose cue families have their own samples.
inline constexpr std::array<std::string_view, 2> SPACE_SKYBOXES{"LunarBase.txt", "User_Lunar.txt"};
// The zombie pick timer sounds once this many seconds or less before the infection deadline.
inline constexpr double ZOMBIE_TIMER_SOUND_LEAD = 8.0;
// The water plane: a z (voxels, growing downward) above it is under water.
inline constexpr int WATER_LEVEL = 238;

// A position in voxel coordinates (z grows downward).
using Position = std::array<double, 3>;

// --- sound cues -------------------------------------------------------------------------------

/// The bytes of one one-shot PlaySound: coordinates and attenuation only when positioned (0.0
/// otherwise). ValueError for an id outside the sound table.
packets::Bytes play_sound_bytes(int sound_id, double volume = 1.0,
                                std::optional<Position> position = std::nullopt,
                                double attenuation = 1.0);

/// The bytes of the audio-error flush: SND_BUILD at volume 0, unpositioned.
packets::Bytes al_error_flush_bytes();

/// The bytes of one StopSound; ValueError "sound loop_id must fit in one byte" outside 0..255.
packets::Bytes stop_sound_bytes(int loop_id);

/// One PlaySound to every in-game connection but `exclude`'s; `reliable` false sends it
/// sequenced but unreliable (for cosmetic cues that come in bursts).
void play_sound(KelvarnServer& server, int sound_id, double volume = 1.0,
                std::optional<Position> position = std::nullopt, double attenuation = 1.0,
                const Player* exclude = nullptr, bool reliable = true);

/// One PlaySound to one player; nothing for a bot or a connection still loading.
void play_sound_to(Player& player, int sound_id, double volume = 1.0,
                   std::optional<Position> position = {}, double attenuation = 1.0,
                   bool reliable = true);

/// One reliable PlaySound to every settled player of `team` but `exclude`, in roster order;
/// the number of connections reached.
int play_sound_to_team(KelvarnServer& server, int team, int sound_id,
                       const Player* exclude = nullptr, double volume = 1.0,
                       std::optional<Position> position = {}, double attenuation = 1.0);

/// `good` to the members of `good_team` and `bad` to the other playing team, unpositioned;
/// nothing when `good_team` is not a playing team.
void play_team_relative(KelvarnServer& server, int good_team, int good = SND_EVENT_POSITIVE,
                        int bad = SND_EVENT_NEGATIVE, double volume = 1.0);

/// Whether the current map's skybox is one of SPACE_SKYBOXES.
bool is_space_map(const KelvarnServer& server);

/// SND_AIRSTRIKE_FLYBY_SPACE on a space map, else SND_AIRSTRIKE_FLYBY.
int airstrike_flyby_sound(const KelvarnServer& server);

/// `wet` when the third coordinate is a number below the water plane (z > WATER_LEVEL), else
/// `dry` (also for a position without a third coordinate).
int explosion_sound(std::span<const double> position, int dry, int wet);

/// Broadcasts one StopSound to every in-game connection; refuses a loop id outside 0..255.
void stop_sound(KelvarnServer& server, int loop_id);

/// Sends one StopSound to one player; refuses a loop id outside 0..255.
void stop_sound_to(Player& player, int loop_id);

// --- music ------------------------------------------------------------------------------------

// Track names are the base names of the client's music files.
inline constexpr std::array<std::string_view, 4> GAMEPLAY_TRACKS{
    "last_man_standing_001", "last_man_standing_002", "last_man_standing_003",
    "last_man_standing_004"};
inline constexpr std::array<std::string_view, 4> LAST_MAN_TRACKS = GAMEPLAY_TRACKS;
inline constexpr std::array<std::string_view, 4> GAME_ENDING_TRACKS{
    "game_ending_001", "game_ending_002", "game_ending_003", "game_ending_004"};

/// The family of a track name: the part before its last underscore when a run of digits
/// follows it, else the whole name; none for an empty name.
std::optional<std::string> music_family(std::string_view track);

/// One entry of `tracks`, each with equal chance; empty for an empty list.
std::string random_track(std::span<const std::string_view> tracks);

/// The bytes of one music switch, in order: the flush, StopMusic, PlayMusic of `track`;
/// ValueError for a name the wire cannot carry (the delivery forms then send nothing).
std::vector<packets::Bytes> music_switch_bytes(std::string_view track);

/// Switches every in-game client to `name` and records its family.
void play_music(KelvarnServer& server, std::string_view name);

/// Broadcasts one StopMusic (no flush) and clears the music family.
void stop_music(KelvarnServer& server);

/// Switches one client to `track` through its reliable send; the music family is untouched.
void play_music_to(Connection& connection, std::string_view track);

/// The round bed: a random gameplay track, or only a stop while the bed is switched off.
void play_gameplay_music(KelvarnServer& server);

/// Switches every client to a random ending track, unconditionally.
void play_timeout_music(KelvarnServer& server);

/// Switches to a random ending track unless one already plays; whether it switched.
bool play_ending_music(KelvarnServer& server);

/// Switches to a random last-survivor track unless that family already plays; whether it
/// switched.
bool play_last_man_music(KelvarnServer& server);

/// The `mode_start_music` setting.
bool mode_start_music_enabled(const KelvarnServer& server);

/// A random gameplay track, or none while the round bed is switched off.
std::optional<std::string> gameplay_bed_track(const KelvarnServer& server);

// --- map ambience -----------------------------------------------------------------------------

// Ambient loop ids of one game scene run from 1 to this.
inline constexpr int MAX_AMBIENT_LOOP_ID = 255;

/// The current map's ambience definitions; for a map without any, its default bed (no points,
/// volume 1.0, attenuation 0.0). Empty without a world manager.
std::vector<world::MapAmbientSound> map_ambient_definitions(const KelvarnServer& server);

/// The packets that register and start `definitions` on one client, in order: the flush, then
/// for each of the first 255 definitions CreateAmbientSound and PlayAmbientSound with loop ids
/// 1, 2, ...; a definition with points starts positioned at `start`.
std::vector<packets::Bytes> map_ambient_packets(std::span<const world::MapAmbientSound> definitions,
                                                const Position& start);

/// Registers and starts the map's ambience on one player's client; nothing for a bot.
void send_map_ambient(KelvarnServer& server, Player& player);

}  // namespace audio
}  // namespace kelvarn
