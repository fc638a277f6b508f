#pragma once

// The presentation packets: sounds and music, the score, clock and end-of-round packets, the HUD
// markers and team rule flags, and ExplodeCorpse. Layouts in docs/protocol.md. `read` fills the
// object only when the whole body decodes; `generate` raises ValueError for a field outside its
// wire range.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// --- sound and music ------------------------------------------------------------------------

struct PlaySound {
    static constexpr std::uint8_t id = 23;
    int sound_id = 0;  // 0..255 on the wire; the table has 0..47
    bool looping = false;
    bool positioned = false;
    float volume = 1.0f;
    float time = 0.0f;
    int loop_id = 0;  // 0..255
    float x = 0, y = 0, z = 0;
    float attenuation = 0.0f;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct StopSound {
    static constexpr std::uint8_t id = 25;
    int loop_id = 0;  // 0..255

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct PlayMusic {
    static constexpr std::uint8_t id = 26;
    std::string name;
    float seconds_played = 0.0f;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct StopMusic {
    static constexpr std::uint8_t id = 27;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct CreateAmbientSound {
    static constexpr std::uint8_t id = 22;
    std::string name;
    int loop_id = 1;                                  // 1..255
    std::vector<std::array<std::int32_t, 3>> points;  // at most 255 emitters

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct PlayAmbientSound {
    static constexpr std::uint8_t id = 24;
    std::string name;
    bool looping = true;
    bool positioned = false;
    float volume = 1.0f;
    float time = 0.0f;
    int loop_id = 1;  // 0..255
    float x = 0, y = 0, z = 0;
    float attenuation = 0.0f;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Most string ids one HelpMessage carries.
inline constexpr std::size_t HELP_MESSAGE_MAX_IDS = 16;

// The training level's help panel: retail string ids shown one after another, `delay` seconds
// apart. The layout is ours (docs/protocol.md).
struct HelpMessage {
    static constexpr std::uint8_t id = 117;
    float delay = 0.0f;
    std::vector<std::string> message_ids;  // at most 16

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// --- scores, clock and the end of a round ---------------------------------------------------

struct DisplayCountdown {
    static constexpr std::uint8_t id = 84;
    float timer = 0.0f;  // seconds remaining

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// One team's award rows: `player_ids[i]` won award `types[i]`. `noOfStats` is derived from the
// rows when generating; `read` refuses a body whose count and rows disagree.
struct GameStats {
    static constexpr std::uint8_t id = 67;
    int team_id = 2;              // 2 or 3
    std::vector<int> player_ids;  // at most 3 rows, each 0..255
    std::vector<int> types;       // award ids 0..255, one per row

    int noOfStats() const { return static_cast<int>(player_ids.size()); }
    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct ShowGameStats {
    static constexpr std::uint8_t id = 53;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct MapEnded {
    static constexpr std::uint8_t id = 52;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct ShowTextMessage {
    static constexpr std::uint8_t id = 73;
    int message_id = 0;  // headline id 0..8
    float duration = 0.0f;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct ForceShowScores {
    static constexpr std::uint8_t id = 72;
    int forced = 0;  // 1 holds the scoreboard open

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct LockTeam {
    static constexpr std::uint8_t id = 79;
    int team_id = 2;  // wire id
    int locked = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct TeamLockClass {
    static constexpr std::uint8_t id = 80;
    int team_id = 2;  // wire id
    int locked = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// --- HUD markers and team rule flags --------------------------------------------------------

struct MinimapBillboard {
    static constexpr std::uint8_t id = 41;
    int entity_id = 0;  // -32768..32767
    int key = 0;        // 0..255
    std::string icon_name;
    float x = 0, y = 0, z = 0;
    int tracking = 0;
    std::array<std::uint8_t, 3> color{255, 255, 255};

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct MinimapBillboardClear {
    static constexpr std::uint8_t id = 42;
    int entity_id = 0;  // -32768..32767

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct POIFocus {
    static constexpr std::uint8_t id = 18;
    float target_x = 0, target_y = 0, target_z = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct TeamLockScore {
    static constexpr std::uint8_t id = 81;
    int team_id = 2;  // wire id
    int locked = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

struct TeamInfiniteBlocks {
    static constexpr std::uint8_t id = 82;
    int team_id = 2;  // wire id
    int infinite_blocks = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// --- corpses --------------------------------------------------------------------------------

struct ExplodeCorpse {
    static constexpr std::uint8_t id = 36;
    int player_id = 0;
    int show_explosion_effect = 0;  // 1 bursts the body, 0 removes it silently

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
