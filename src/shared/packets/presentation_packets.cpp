/*
 * Turns the sound, score, HUD marker, team flag and corpse packets into wire bytes and back, and
 * lists their fields as text. `generate` writes the id byte and then the body in the order `read`
 * consumes it, so the two change as a pair. Reads of several values collect them in locals or a
 * temporary packet and store them last, so a throw midway leaves the object as it was. Layouts
 * that several packets share live in the helpers at the top: the sound tail, the team id with its
 * flag, and the count checks.
 */
#include "shared/packets/presentation_packets.h"

#include <string>

#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::packets {

namespace {

// Both GameStats::read and GameStats::generate enforce this limit, so a fourth row is refused in
// either direction.
constexpr std::size_t GAME_STATS_MAX_ROWS = 3;
constexpr std::size_t BILLBOARD_ICON_NAME_MAX = 64;
// Three 32-bit coordinates of 4 bytes each; it must match what the loop in
// CreateAmbientSound::read takes per point.
constexpr std::size_t AMBIENT_POINT_BYTES = 12;

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

// The values 4 and 7 become "[4, 7]", and an empty list becomes "[]".
std::string int_list_text(const std::vector<int>& values) {
    std::vector<std::string> parts;
    parts.reserve(values.size());
    for (int value : values) parts.push_back(std::to_string(value));
    return "[" + text::join(parts, ", ") + "]";
}

// A count byte whose elements of `width` bytes must all be in the body; checked before
// anything is allocated.
std::size_t read_count(ByteReader& reader, std::size_t width) {
    // With 12-byte elements a count of 3 needs 36 bytes left: 35 raise NoDataLeft, 36 pass. A
    // count of 0 passes even at the end of the body.
    const std::size_t count = reader.read_byte();
    if (count * width > reader.remaining()) throw NoDataLeft();
    return count;
}

// Only builds the error and leaves the throw to the caller. For 17 help ids the text is
// "HelpMessage.message_ids count out of range: 17".
ValueError count_error(std::string_view field, std::size_t count) {
    return ValueError(std::string(field) + " count out of range: " + std::to_string(count));
}

// The fields PlaySound and PlayAmbientSound share after their first field.
struct SoundTail {
    // Member order is part of the contract: PlaySound and PlayAmbientSound fill this struct by
    // position from a braced list, so swapping two floats here would still compile and silently
    // mix up their values.
    bool looping = false;
    bool positioned = false;
    float volume = 0, time = 0;
    int loop_id = 0;
    float x = 0, y = 0, z = 0, attenuation = 0;
};

SoundTail read_sound_tail(ByteReader& reader) {
    SoundTail tail;
    // Any nonzero byte counts as true, so a received 2 goes out again as 1 from write_sound_tail.
    tail.looping = reader.read_byte() != 0;
    tail.positioned = reader.read_byte() != 0;
    tail.volume = reader.read_float();
    tail.time = reader.read_float();
    tail.loop_id = reader.read_byte();
    tail.x = reader.read_float();
    tail.y = reader.read_float();
    tail.z = reader.read_float();
    tail.attenuation = reader.read_float();
    return tail;
}

void write_sound_tail(ByteWriter& writer, const SoundTail& tail, std::string_view loop_field) {
    // The range check comes before the first write, so a bad loop_id adds nothing of the tail to
    // the caller's writer. The label is passed in because two packets share this code and the
    // error has to name the right one.
    const auto loop_id = wire_cast<std::uint8_t>(tail.loop_id, loop_field);
    writer.write_byte(tail.looping ? 1 : 0);
    writer.write_byte(tail.positioned ? 1 : 0);
    writer.write_float(tail.volume);
    writer.write_float(tail.time);
    writer.write_byte(loop_id);
    for (float value : {tail.x, tail.y, tail.z, tail.attenuation}) writer.write_float(value);
}

// Lists the tail in wire order; each caller then inserts its own leading field at the front.
std::vector<PacketField> sound_tail_fields(const SoundTail& tail) {
    return {{"looping", bool_text(tail.looping)},
            {"positioned", bool_text(tail.positioned)},
            {"volume", real_text(tail.volume)},
            {"time", real_text(tail.time)},
            {"loop_id", std::to_string(tail.loop_id)},
            {"x", real_text(tail.x)},
            {"y", real_text(tail.y)},
            {"z", real_text(tail.z)},
            {"attenuation", real_text(tail.attenuation)}};
}

// Packets of one team id and one 0/1 flag share a layout.
template <class Packet>
void read_team_flag(ByteReader& reader, Packet& packet, int Packet::*flag) {
    // Both bytes are read before either member is set, so a body cut after the team id changes
    // nothing. The flag comes as a member pointer because its name differs between packets:
    // `locked` in three of them, `infinite_blocks` in the fourth.
    const int team_id = reader.read_byte();
    const int value = reader.read_byte();
    packet.team_id = team_id;
    packet.*flag = value;
}

// Takes the id from the Packet type, so a struct fits once it has a static id, a team_id and an
// int flag. The two names serve only as wire_cast labels. The flag has to fit a byte but is not
// reduced to 0 or 1.
template <class Packet>
Bytes generate_team_flag(const Packet& packet, int Packet::*flag, std::string_view team_field,
                         std::string_view flag_field) {
    ByteWriter writer;
    writer.write_byte(Packet::id);
    writer.write_byte(wire_cast<std::uint8_t>(packet.team_id, team_field));
    writer.write_byte(wire_cast<std::uint8_t>(packet.*flag, flag_field));
    return writer.take();
}

}  // namespace

// --- sound and music ------------------------------------------------------------------------

void PlaySound::read(ByteReader& reader) {
    // The sound id and the whole tail are decoded before the first member changes, so a short body
    // keeps the previous sound intact.
    const int sound = reader.read_byte();
    const SoundTail tail = read_sound_tail(reader);
    sound_id = sound;
    looping = tail.looping;
    positioned = tail.positioned;
    volume = tail.volume;
    time = tail.time;
    loop_id = tail.loop_id;
    x = tail.x;
    y = tail.y;
    z = tail.z;
    attenuation = tail.attenuation;
}

Bytes PlaySound::generate() const {
    // Narrowed before the writer exists, so a sound_id of 256 fails before a single byte is
    // produced.
    const auto sound = wire_cast<std::uint8_t>(sound_id, "PlaySound.sound_id");
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(sound);
    write_sound_tail(writer, {looping, positioned, volume, time, loop_id, x, y, z, attenuation},
                     "PlaySound.loop_id");
    return writer.take();
}

std::vector<PacketField> PlaySound::fields() const {
    auto out =
        sound_tail_fields({looping, positioned, volume, time, loop_id, x, y, z, attenuation});
    // The shared list starts at looping, so sound_id is inserted in front to restore the wire
    // order.
    out.insert(out.begin(), {"sound_id", std::to_string(sound_id)});
    return out;
}

void StopSound::read(ByteReader& reader) {
    // The assignment happens only once the byte has been read, so no temporary is needed for a
    // single field.
    loop_id = reader.read_byte();
}

Bytes StopSound::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(loop_id, "StopSound.loop_id"));
    return writer.take();
}

std::vector<PacketField> StopSound::fields() const {
    return {{"loop_id", std::to_string(loop_id)}};
}

void PlayMusic::read(ByteReader& reader) {
    // The temporary keeps the name and its position together: if seconds_played is missing, the
    // old name stays too. Moving it in at the end avoids copying the string.
    PlayMusic out;
    out.name = reader.read_string();
    out.seconds_played = reader.read_float();
    *this = std::move(out);
}

Bytes PlayMusic::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_string(name);
    writer.write_float(seconds_played);
    return writer.take();
}

std::vector<PacketField> PlayMusic::fields() const {
    return {{"name", text::quoted(name)}, {"seconds_played", real_text(seconds_played)}};
}

void StopMusic::read(ByteReader&) {}

Bytes StopMusic::generate() const {
    return {id};
}

std::vector<PacketField> StopMusic::fields() const {
    return {};
}

void CreateAmbientSound::read(ByteReader& reader) {
    CreateAmbientSound out;
    out.name = reader.read_string();
    out.loop_id = reader.read_byte();
    // Raises NoDataLeft before the reserve when the body cannot hold that many points, so a count
    // byte of 255 with nothing behind it allocates no point storage.
    const std::size_t count = read_count(reader, AMBIENT_POINT_BYTES);
    out.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::int32_t, 3> point{};
        for (auto& coordinate : point) coordinate = reader.read_int();
        out.points.push_back(point);
    }
    *this = std::move(out);
}

Bytes CreateAmbientSound::generate() const {
    // The count travels in one byte, and 256 points would wrap to 0 in the static_cast below. This
    // check is what keeps that cast lossless.
    if (points.size() > 255) throw count_error("CreateAmbientSound.points", points.size());
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_string(name);
    writer.write_byte(wire_cast<std::uint8_t>(loop_id, "CreateAmbientSound.loop_id"));
    writer.write_byte(static_cast<std::uint8_t>(points.size()));
    // Points go out one after another as x, y, z triples with no separator; the reader relies on
    // the count alone to know where they end.
    for (const auto& point : points) {
        for (auto coordinate : point) writer.write_int(coordinate);
    }
    return writer.take();
}

std::vector<PacketField> CreateAmbientSound::fields() const {
    std::vector<std::string> parts;
    parts.reserve(points.size());
    // Points (1, 2, 3) and (4, 5, 6) print as "[(1, 2, 3), (4, 5, 6)]".
    for (const auto& p : points) {
        parts.push_back("(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
                        std::to_string(p[2]) + ")");
    }
    return {{"name", text::quoted(name)},
            {"loop_id", std::to_string(loop_id)},
            {"points", "[" + text::join(parts, ", ") + "]"}};
}

void PlayAmbientSound::read(ByteReader& reader) {
    // The string waits in a local until the tail has decoded as well; only then are the members
    // overwritten, the name by a move.
    std::string text = reader.read_string();
    const SoundTail tail = read_sound_tail(reader);
    name = std::move(text);
    looping = tail.looping;
    positioned = tail.positioned;
    volume = tail.volume;
    time = tail.time;
    loop_id = tail.loop_id;
    x = tail.x;
    y = tail.y;
    z = tail.z;
    attenuation = tail.attenuation;
}

Bytes PlayAmbientSound::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_string(name);
    // Same tail as PlaySound, but with its own label, so an out-of-range loop_id is reported under
    // this packet's name.
    write_sound_tail(writer, {looping, positioned, volume, time, loop_id, x, y, z, attenuation},
                     "PlayAmbientSound.loop_id");
    return writer.take();
}

std::vector<PacketField> PlayAmbientSound::fields() const {
    auto out =
        sound_tail_fields({looping, positioned, volume, time, loop_id, x, y, z, attenuation});
    out.insert(out.begin(), {"name", text::quoted(name)});
    return out;
}

// --- scores, clock and the end of a round ---------------------------------------------------

void HelpMessage::read(ByteReader& reader) {
    HelpMessage out;
    out.delay = reader.read_float();
    const std::size_t count = reader.read_byte();
    // The ids are strings of varying length, so the count is held to a fixed limit instead of
    // being compared with the bytes left. 16 is accepted and 17 raises ValueError before any
    // string is read.
    if (count > HELP_MESSAGE_MAX_IDS) throw count_error("HelpMessage.message_ids", count);
    for (std::size_t i = 0; i < count; ++i) out.message_ids.push_back(reader.read_string());
    *this = std::move(out);
}

Bytes HelpMessage::generate() const {
    // Applies the limit that `read` applies, so a generated packet is never refused there for its
    // count. It also guarantees that the size fits the count byte.
    if (message_ids.size() > HELP_MESSAGE_MAX_IDS) {
        throw count_error("HelpMessage.message_ids", message_ids.size());
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_float(delay);
    writer.write_byte(static_cast<std::uint8_t>(message_ids.size()));
    for (const auto& message : message_ids) writer.write_string(message);
    return writer.take();
}

std::vector<PacketField> HelpMessage::fields() const {
    std::string ids;
    for (const auto& message : message_ids) ids += (ids.empty() ? "" : ",") + message;
    return {{"delay", real_text(delay)}, {"message_ids", "[" + ids + "]"}};
}

void DisplayCountdown::read(ByteReader& reader) {
    timer = reader.read_float();
}

Bytes DisplayCountdown::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_float(timer);
    return writer.take();
}

std::vector<PacketField> DisplayCountdown::fields() const {
    return {{"timer", real_text(timer)}};
}

void GameStats::read(ByteReader& reader) {
    GameStats out;
    out.team_id = reader.read_byte();
    const std::size_t count = reader.read_byte();
    if (count > GAME_STATS_MAX_ROWS) throw count_error("GameStats.noOfStats", count);
    // A row takes two bytes, so a count of 3 needs 6 left. The row limit is tested first, so a
    // count of 4 is reported as out of range even when the body is short as well.
    if (count * 2 > reader.remaining()) throw NoDataLeft();
    for (std::size_t i = 0; i < count; ++i) {
        out.player_ids.push_back(reader.read_byte());
        out.types.push_back(reader.read_byte());
    }
    *this = std::move(out);
}

Bytes GameStats::generate() const {
    // The lists are paired by index and the loop below runs over player_ids, so two ids with one
    // type would index past the end of types. The length check has to come before that loop.
    if (player_ids.size() != types.size()) {
        throw ValueError("GameStats.player_ids and GameStats.types differ in length: " +
                         std::to_string(player_ids.size()) + " and " +
                         std::to_string(types.size()));
    }
    if (player_ids.size() > GAME_STATS_MAX_ROWS) {
        throw count_error("GameStats.noOfStats", player_ids.size());
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(team_id, "GameStats.team_id"));
    writer.write_byte(static_cast<std::uint8_t>(player_ids.size()));
    // Rows are interleaved, not sent list after list: ids 5, 9 with types 1, 2 follow the count as
    // 5, 1, 9, 2.
    for (std::size_t i = 0; i < player_ids.size(); ++i) {
        writer.write_byte(wire_cast<std::uint8_t>(player_ids[i], "GameStats.player_ids"));
        writer.write_byte(wire_cast<std::uint8_t>(types[i], "GameStats.types"));
    }
    return writer.take();
}

std::vector<PacketField> GameStats::fields() const {
    // noOfStats is computed from player_ids at the time of the call, so it cannot drift from the
    // rows as a stored count could.
    return {{"team_id", std::to_string(team_id)},
            {"noOfStats", std::to_string(noOfStats())},
            {"player_ids", int_list_text(player_ids)},
            {"types", int_list_text(types)}};
}

void ShowGameStats::read(ByteReader&) {}

Bytes ShowGameStats::generate() const {
    return {id};
}

std::vector<PacketField> ShowGameStats::fields() const {
    return {};
}

// The id byte is the whole message, so there is nothing to decode and no state to update.
void MapEnded::read(ByteReader&) {}

Bytes MapEnded::generate() const {
    return {id};
}

std::vector<PacketField> MapEnded::fields() const {
    return {};
}

void ShowTextMessage::read(ByteReader& reader) {
    // The locals keep headline and duration in step: if the float is missing, neither member
    // changes.
    const int message = reader.read_byte();
    const float seconds = reader.read_float();
    message_id = message;
    duration = seconds;
}

Bytes ShowTextMessage::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(message_id, "ShowTextMessage.message_id"));
    writer.write_float(duration);
    return writer.take();
}

std::vector<PacketField> ShowTextMessage::fields() const {
    return {{"message_id", std::to_string(message_id)}, {"duration", real_text(duration)}};
}

void ForceShowScores::read(ByteReader& reader) {
    // Keeps the raw byte instead of folding it to 0 or 1, so `fields` shows the number that
    // arrived.
    forced = reader.read_byte();
}

Bytes ForceShowScores::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(forced, "ForceShowScores.forced"));
    return writer.take();
}

std::vector<PacketField> ForceShowScores::fields() const {
    return {{"forced", std::to_string(forced)}};
}

void LockTeam::read(ByteReader& reader) {
    // The same two-byte body serves LockTeam, TeamLockClass, TeamLockScore and TeamInfiniteBlocks.
    // Only the id byte tells them apart on the wire, so a layout change in the helper reaches all
    // four.
    read_team_flag(reader, *this, &LockTeam::locked);
}

Bytes LockTeam::generate() const {
    return generate_team_flag(*this, &LockTeam::locked, "LockTeam.team_id", "LockTeam.locked");
}

std::vector<PacketField> LockTeam::fields() const {
    return {{"team_id", std::to_string(team_id)}, {"locked", std::to_string(locked)}};
}

void TeamLockClass::read(ByteReader& reader) {
    read_team_flag(reader, *this, &TeamLockClass::locked);
}

Bytes TeamLockClass::generate() const {
    return generate_team_flag(*this, &TeamLockClass::locked, "TeamLockClass.team_id",
                              "TeamLockClass.locked");
}

std::vector<PacketField> TeamLockClass::fields() const {
    return {{"team_id", std::to_string(team_id)}, {"locked", std::to_string(locked)}};
}

// --- HUD markers and team rule flags --------------------------------------------------------

void MinimapBillboard::read(ByteReader& reader) {
    MinimapBillboard out;
    out.entity_id = reader.read_short();
    out.key = reader.read_byte();
    out.icon_name = reader.read_string();
    out.x = reader.read_float();
    out.y = reader.read_float();
    out.z = reader.read_float();
    out.tracking = reader.read_byte();
    // Exactly three channel bytes follow with no count, replacing the default of 255 for each.
    for (auto& channel : out.color) channel = reader.read_byte();
    *this = std::move(out);
}

Bytes MinimapBillboard::generate() const {
    // The client loads the icon by this name; an empty or overlong one never leaves.
    const std::size_t length = utf8::decode(icon_name).size();
    // The length counts decoded characters, not bytes: 64 two-byte letters pass although they take
    // 128 bytes in UTF-8. The check runs before the writer is created, so a refused name produces
    // no output.
    if (length == 0 || length > BILLBOARD_ICON_NAME_MAX) {
        throw ValueError("MinimapBillboard.icon_name must be 1..64 characters: " +
                         std::to_string(length));
    }
    ByteWriter writer;
    writer.write_byte(id);
    // Entity ids are signed 16-bit on the wire: 32767 and -32768 fit, while 32768 raises
    // ValueError.
    writer.write_short(wire_cast<std::int16_t>(entity_id, "MinimapBillboard.entity_id"));
    writer.write_byte(wire_cast<std::uint8_t>(key, "MinimapBillboard.key"));
    writer.write_string(icon_name);
    for (float value : {x, y, z}) writer.write_float(value);
    writer.write_byte(wire_cast<std::uint8_t>(tracking, "MinimapBillboard.tracking"));
    // The channels are already stored as bytes, so they need no wire_cast, unlike the int fields
    // above.
    for (auto channel : color) writer.write_byte(channel);
    return writer.take();
}

std::vector<PacketField> MinimapBillboard::fields() const {
    return {{"entity_id", std::to_string(entity_id)},
            {"key", std::to_string(key)},
            {"icon_name", text::quoted(icon_name)},
            {"x", real_text(x)},
            {"y", real_text(y)},
            {"z", real_text(z)},
            {"tracking", std::to_string(tracking)},
            {"color", "(" + std::to_string(color[0]) + ", " + std::to_string(color[1]) + ", " +
                          std::to_string(color[2]) + ")"}};
}

void MinimapBillboardClear::read(ByteReader& reader) {
    // Has the same signed 16-bit form as in MinimapBillboard, so an entity id sent there can be
    // repeated here unchanged. Widening one means widening the other.
    entity_id = reader.read_short();
}

Bytes MinimapBillboardClear::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_short(wire_cast<std::int16_t>(entity_id, "MinimapBillboardClear.entity_id"));
    return writer.take();
}

std::vector<PacketField> MinimapBillboardClear::fields() const {
    return {{"entity_id", std::to_string(entity_id)}};
}

void POIFocus::read(ByteReader& reader) {
    // All three coordinates are read before the target moves; otherwise a body ending after y
    // would leave a point made of new and old values.
    const float tx = reader.read_float();
    const float ty = reader.read_float();
    const float tz = reader.read_float();
    target_x = tx;
    target_y = ty;
    target_z = tz;
}

Bytes POIFocus::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    for (float value : {target_x, target_y, target_z}) writer.write_float(value);
    return writer.take();
}

std::vector<PacketField> POIFocus::fields() const {
    return {{"target_x", real_text(target_x)},
            {"target_y", real_text(target_y)},
            {"target_z", real_text(target_z)}};
}

void TeamLockScore::read(ByteReader& reader) {
    read_team_flag(reader, *this, &TeamLockScore::locked);
}

Bytes TeamLockScore::generate() const {
    return generate_team_flag(*this, &TeamLockScore::locked, "TeamLockScore.team_id",
                              "TeamLockScore.locked");
}

std::vector<PacketField> TeamLockScore::fields() const {
    return {{"team_id", std::to_string(team_id)}, {"locked", std::to_string(locked)}};
}

void TeamInfiniteBlocks::read(ByteReader& reader) {
    // The flag here is infinite_blocks instead of locked, which is why the helper takes a member
    // pointer.
    read_team_flag(reader, *this, &TeamInfiniteBlocks::infinite_blocks);
}

Bytes TeamInfiniteBlocks::generate() const {
    return generate_team_flag(*this, &TeamInfiniteBlocks::infinite_blocks,
                              "TeamInfiniteBlocks.team_id", "TeamInfiniteBlocks.infinite_blocks");
}

std::vector<PacketField> TeamInfiniteBlocks::fields() const {
    return {{"team_id", std::to_string(team_id)},
            {"infinite_blocks", std::to_string(infinite_blocks)}};
}

// --- corpses --------------------------------------------------------------------------------

void ExplodeCorpse::read(ByteReader& reader) {
    // Both bytes are taken first, so a body with only the player id cannot pair a new player with
    // the previous effect value.
    const int player = reader.read_byte();
    const int effect = reader.read_byte();
    player_id = player;
    show_explosion_effect = effect;
}

Bytes ExplodeCorpse::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "ExplodeCorpse.player_id"));
    // The effect is sent as the stored number, so it must fit 0..255; a negative value raises
    // ValueError under the label given here.
    writer.write_byte(
        wire_cast<std::uint8_t>(show_explosion_effect, "ExplodeCorpse.show_explosion_effect"));
    return writer.take();
}

std::vector<PacketField> ExplodeCorpse::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"show_explosion_effect", std::to_string(show_explosion_effect)}};
}

}  // namespace kelvarn::packets
