/*
 * Builds the packets for one-shot cues, music switches and map ambience and hands them to the
 * server's broadcast, a player or a connection. Cue and track deliveries go through helpers that
 * turn a refused value into a debug line and no packet, while the stop-sound calls let the
 * ValueError out. The state written on the server is the music family: a switch for every client
 * sets it, stopping clears it, and the ending and last-man switches read it so that a running
 * track is not restarted.
 */
#include "server/presentation/audio.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>

#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::audio {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.audio");
    return logger;
}

// One engine per thread, so no two threads ever share one; each is seeded once.
std::mt19937& engine() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

bool in_sound_table(int sound_id) {
    return sound_id >= 0 && sound_id < SOUND_COUNT;
}

// The cue's bytes, or none (with a debug line) for an id outside the table: callers of the
// delivery forms never see an error.
std::optional<packets::Bytes> cue_bytes(int sound_id, double volume,
                                        const std::optional<Position>& position,
                                        double attenuation) {
    // Tested here first so that play_sound_bytes, which throws for the same ids, is never reached
    // with one.
    if (!in_sound_table(sound_id)) {
        log().debug("sound cue %s is not in the sound table; not sent", sound_id);
        return std::nullopt;
    }
    return play_sound_bytes(sound_id, volume, position, attenuation);
}

// A player whose client is in the game scene; a bot never is, whatever its connection says.
bool settled(const Player& player) {
    return !player.is_bot && player.connection != nullptr && player.connection->in_game;
}

void check_loop_id(int loop_id) {
    if (loop_id < 0 || loop_id > 255) throw ValueError("sound loop_id must fit in one byte");
}

// The switch's bytes, or none (with a debug line) for a name the wire cannot carry.
std::optional<std::vector<packets::Bytes>> switch_bytes(std::string_view track) {
    try {
        // The three packets are built as a whole, so a refused name yields none of them and the
        // running track is not stopped for nothing. Exceptions other than ValueError still pass
        // through.
        return music_switch_bytes(track);
    } catch (const ValueError& error) {
        log().debug("music track not sent: %s", error.what());
        return std::nullopt;
    }
}

void switch_every_client(KelvarnServer& server, std::string_view track) {
    const auto bytes = switch_bytes(track);
    // A refused track leaves the recorded family alone, which stays right because no client was
    // told to change.
    if (!bytes) return;
    for (const auto& packet : *bytes) server.broadcast(packet);
    server.audio_music_family = music_family(track);
}

}  // namespace

// --- sound cues -------------------------------------------------------------------------------

packets::Bytes play_sound_bytes(int sound_id, double volume, std::optional<Position> position,
                                double attenuation) {
    if (!in_sound_table(sound_id)) {
        throw ValueError("sound_id out of range: " + std::to_string(sound_id));
    }
    packets::PlaySound packet;
    packet.sound_id = sound_id;
    packet.looping = false;
    packet.positioned = position.has_value();
    packet.volume = static_cast<float>(volume);
    packet.time = 0.0f;
    // Ambient loops are numbered from 1, so a one-shot's 0 matches none of them.
    packet.loop_id = 0;
    if (position) {
        packet.x = static_cast<float>((*position)[0]);
        packet.y = static_cast<float>((*position)[1]);
        packet.z = static_cast<float>((*position)[2]);
        packet.attenuation = static_cast<float>(attenuation);
    } else {
        packet.attenuation = 0.0f;
    }
    return packet.generate();
}

packets::Bytes al_error_flush_bytes() {
    return play_sound_bytes(SND_BUILD, 0.0);
}

packets::Bytes stop_sound_bytes(int loop_id) {
    check_loop_id(loop_id);
    packets::StopSound packet;
    packet.loop_id = loop_id;
    return packet.generate();
}

void play_sound(KelvarnServer& server, int sound_id, double volume,
                std::optional<Position> position, double attenuation, const Player* exclude,
                bool reliable) {
    const auto bytes = cue_bytes(sound_id, volume, position, attenuation);
    if (!bytes) return;
    server.broadcast(*bytes, exclude, reliable);
}

void play_sound_to(Player& player, int sound_id, double volume, std::optional<Position> position,
                   double attenuation, bool reliable) {
    // Comes before the build, so an unsettled player causes neither a packet nor a debug line,
    // even for a bad id.
    if (!settled(player)) return;
    const auto bytes = cue_bytes(sound_id, volume, position, attenuation);
    if (!bytes) return;
    player.send(*bytes, reliable);
}

int play_sound_to_team(KelvarnServer& server, int team, int sound_id, const Player* exclude,
                       double volume, std::optional<Position> position, double attenuation) {
    // Encoded once and shared by the whole team; an id outside the table returns 0 before the
    // roster is walked.
    const auto bytes = cue_bytes(sound_id, volume, position, attenuation);
    if (!bytes) return 0;
    int reached = 0;
    for (const auto& player : server.players.snapshot()) {
        // `exclude` is compared by address, so the null default excludes nobody.
        if (player->team != team || player.get() == exclude || !settled(*player)) continue;
        player->send(*bytes, true);
        ++reached;
    }
    return reached;
}

// Derives the opposing team from `good_team`: with TEAM2 as the good team, TEAM2 hears `good` and
// TEAM1 hears `bad`. Any other team value returns before either cue goes out.
void play_team_relative(KelvarnServer& server, int good_team, int good, int bad, double volume) {
    int bad_team = 0;
    if (good_team == retail::TEAM1) {
        bad_team = retail::TEAM2;
    } else if (good_team == retail::TEAM2) {
        bad_team = retail::TEAM1;
    } else {
        return;
    }
    play_sound_to_team(server, good_team, good, nullptr, volume);
    play_sound_to_team(server, bad_team, bad, nullptr, volume);
}

bool is_space_map(const KelvarnServer& server) {
    if (!server.world_manager) return false;
    const auto& skybox = server.world_manager->map_metadata().skybox_name;
    // A map without a skybox name is no space map, and the name must match an entry exactly,
    // including case.
    return skybox &&
           std::find(SPACE_SKYBOXES.begin(), SPACE_SKYBOXES.end(), *skybox) != SPACE_SKYBOXES.end();
}

int airstrike_flyby_sound(const KelvarnServer& server) {
    return is_space_map(server) ? SND_AIRSTRIKE_FLYBY_SPACE : SND_AIRSTRIKE_FLYBY;
}

int explosion_sound(std::span<const double> position, int dry, int wet) {
    // NaN compares false, so a coordinate that is no number gives the dry cue.
    if (position.size() < 3) return dry;
    // z grows downward, so 239.0 is under water and gives the wet cue, while exactly 238.0 still
    // gives the dry one.
    return position[2] > WATER_LEVEL ? wet : dry;
}

void stop_sound(KelvarnServer& server, int loop_id) {
    // The loop id is checked while the bytes are built, so a bad one throws before anything is
    // broadcast.
    server.broadcast(stop_sound_bytes(loop_id));
}

void stop_sound_to(Player& player, int loop_id) {
    const auto bytes = stop_sound_bytes(loop_id);
    player.send(bytes, true);
}

// --- music ------------------------------------------------------------------------------------

std::optional<std::string> music_family(std::string_view track) {
    if (track.empty()) return std::nullopt;
    const std::size_t cut = track.rfind('_');
    // Splits at the last underscore, and only when text stands before it and nothing but digits
    // after it: "game_ending_001" gives "game_ending", while "theme_a", "theme_" and "_001" stay
    // whole.
    if (cut != std::string_view::npos && cut > 0) {
        const std::string_view number = track.substr(cut + 1);
        const bool digits =
            !number.empty() &&
            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) return std::string(track.substr(0, cut));
    }
    return std::string(track);
}

std::string random_track(std::span<const std::string_view> tracks) {
    if (tracks.empty()) return {};
    // Both bounds are inclusive, hence the - 1. The early return matters here, since for an empty
    // list the unsigned subtraction would wrap to a huge index.
    std::uniform_int_distribution<std::size_t> pick(0, tracks.size() - 1);
    return std::string(tracks[pick(engine())]);
}

std::vector<packets::Bytes> music_switch_bytes(std::string_view track) {
    packets::PlayMusic play;
    play.name = std::string(track);
    play.seconds_played = 0.0f;
    // The client opens no stream while an earlier audio error is pending; the silent one-shot
    // clears it, and a running track must be stopped before it can be replaced.
    return {al_error_flush_bytes(), packets::StopMusic{}.generate(), play.generate()};
}

void play_music(KelvarnServer& server, std::string_view name) {
    switch_every_client(server, name);
}

void stop_music(KelvarnServer& server) {
    server.broadcast(packets::StopMusic{}.generate());
    // With no family recorded, play_ending_music and play_last_man_music are both free to switch
    // again.
    server.audio_music_family.reset();
}

void play_music_to(Connection& connection, std::string_view track) {
    const auto bytes = switch_bytes(track);
    if (!bytes) return;
    for (const auto& packet : *bytes) connection.send(packet, true);
}

void play_gameplay_music(KelvarnServer& server) {
    if (!mode_start_music_enabled(server)) {
        // The stop is sent even though no bed follows, so an earlier track does not run on into
        // the round. It also clears the family, so play_last_man_music can still start its track
        // later.
        stop_music(server);
        return;
    }
    switch_every_client(server, random_track(GAMEPLAY_TRACKS));
}

void play_timeout_music(KelvarnServer& server) {
    // Does not look at the recorded family, so a second call restarts the music. Recording
    // "game_ending" here is what makes a later play_ending_music leave the track alone.
    switch_every_client(server, random_track(GAME_ENDING_TRACKS));
}

bool play_ending_music(KelvarnServer& server) {
    // The ending tracks peak when the clock reaches zero; replacing one at the win cuts that off.
    if (server.audio_music_family == "game_ending") return false;
    switch_every_client(server, random_track(GAME_ENDING_TRACKS));
    return true;
}

bool play_last_man_music(KelvarnServer& server) {
    // The round bed shares this family, so a running bed is not restarted either.
    if (server.audio_music_family == "last_man_standing") return false;
    switch_every_client(server, random_track(LAST_MAN_TRACKS));
    return true;
}

bool mode_start_music_enabled(const KelvarnServer& server) {
    return server.config.mode_start_music;
}

std::optional<std::string> gameplay_bed_track(const KelvarnServer& server) {
    if (!mode_start_music_enabled(server)) return std::nullopt;
    // Only draws a name: nothing is sent and the music family is not recorded. Each call draws
    // anew, so a caller that needs one track for several clients must keep the result.
    return random_track(GAMEPLAY_TRACKS);
}

// --- map ambience -----------------------------------------------------------------------------

std::vector<world::MapAmbientSound> map_ambient_definitions(const KelvarnServer& server) {
    if (!server.world_manager) return {};
    const world::MapMetadata& metadata = server.world_manager->map_metadata();
    if (!metadata.ambient_sounds.empty()) return metadata.ambient_sounds;
    world::MapAmbientSound bed;
    // The bed gets no points, so map_ambient_packets starts it unpositioned and it sounds the same
    // wherever the player stands.
    bed.name = world::default_ambient_sound(server.world_manager->map_name(), metadata.skybox_name);
    bed.volume = 1.0;
    bed.attenuation = 0.0;
    return {bed};
}

std::vector<packets::Bytes> map_ambient_packets(std::span<const world::MapAmbientSound> definitions,
                                                const Position& start) {
    std::vector<packets::Bytes> out;
    // Leads the list so that an audio error still pending on the client cannot keep the first loop
    // from opening.
    out.push_back(al_error_flush_bytes());
    int loop_id = 0;
    for (const auto& definition : definitions) {
        // `loop_id` counts the definitions registered so far, and each one uses the count plus
        // one. The last id given out is therefore 255, which stop_sound_bytes still accepts.
        if (loop_id >= MAX_AMBIENT_LOOP_ID) break;
        packets::CreateAmbientSound create;
        create.name = definition.name;
        create.loop_id = loop_id + 1;
        // Points beyond the limit are dropped and the first ones kept; the definition itself is
        // still sent.
        const std::size_t points = std::min(definition.points.size(), world::MAX_AMBIENT_POINTS);
        create.points.assign(definition.points.begin(), definition.points.begin() + points);

        packets::PlayAmbientSound play;
        play.name = definition.name;
        play.looping = true;
        play.positioned = !definition.points.empty();
        play.volume = static_cast<float>(definition.volume);
        play.time = 0.0f;
        play.loop_id = loop_id + 1;
        if (play.positioned) {
            // The client refuses a positioned loop that starts out of hearing range and moves a
            // started one to its nearest point itself, so it starts where the listener stands.
            play.x = static_cast<float>(start[0]);
            play.y = static_cast<float>(start[1]);
            play.z = static_cast<float>(start[2]);
            play.attenuation = static_cast<float>(definition.attenuation);
        } else {
            play.attenuation = 0.0f;
        }
        try {
            // Both packets are encoded before either is queued, so a failure in the second cannot
            // leave a registered sound that is never started. The id advances only after success:
            // if the second of three definitions fails, the third gets id 2.
            packets::Bytes create_bytes = create.generate();
            packets::Bytes play_bytes = play.generate();
            out.push_back(std::move(create_bytes));
            out.push_back(std::move(play_bytes));
            ++loop_id;
        } catch (const std::exception& error) {
            log().debug("ambient sound %s not registered: %s", definition.name, error.what());
        }
    }
    return out;
}

void send_map_ambient(KelvarnServer& server, Player& player) {
    if (player.is_bot || player.connection == nullptr) return;
    const auto definitions = map_ambient_definitions(server);
    // The list is empty only without a world manager. Returning here also avoids sending a flush
    // with nothing behind it.
    if (definitions.empty()) return;
    // Positioned loops start at the place where the player stands at the moment of this call.
    for (const auto& bytes : map_ambient_packets(definitions, player.position()))
        player.send(bytes, true);
}

}  // namespace kelvarn::audio
