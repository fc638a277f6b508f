#pragma once

// Packets a client sends, read in the layouts the stock client really uses: the session
// ticket, the clock sync (also the server's answer), ClientData, PositionData, the placement
// family, PlaceFlareBlock, SetClassLoadout and VoiceData. `read` takes the body after the id
// byte and raises ValueError (the texts below) or NoDataLeft for a malformed body; `generate`
// writes one of the layouts `read` accepts and raises ValueError for a field outside its wire
// range. Layouts in docs/protocol.md.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// --- number formats -------------------------------------------------------------------------

// Orientation code: bit 15 the sign, magnitude m: m / 8192 below 16384, (m - 8192) / 8192 above.
float decode_orientation(std::uint16_t code);
// The code of `value` (|value| below 3, finite); ValueError otherwise. Values below 1 take the
// first form, so every decoded value encodes back to itself.
std::uint16_t encode_orientation(float value, std::string_view field);
// 1/64 code: bit 15 the sign, the low 15 bits / 64.
float decode_sixty_fourths(std::uint16_t code);
// The nearest 1/64 code of `value`; ValueError when it does not fit 15 bits or is not finite.
std::uint16_t encode_sixty_fourths(float value, std::string_view field);

// --- trace rendering ------------------------------------------------------------------------

// A text field: quoted, cut to its first 50 characters followed by "..." when longer.
std::string trace_text(std::string_view text);
// Raw bytes: "bytes[n]" above 32 bytes, else their lower-case hexadecimal digits.
std::string trace_bytes(std::span<const std::uint8_t> bytes);
// A list of numbers: "list[n items]" above 5 items, else "[a, b]".
std::string trace_list(const std::vector<int>& items);
// A list of texts: "list[n items]" above 5 items, else the quoted texts in brackets.
std::string trace_list(const std::vector<std::string>& items);

// --- session and clock ----------------------------------------------------------------------

// The client's session ticket. Its bytes are a credential: they key the body mask and are never
// traced or shown (`fields` gives only their count). A capability trailer may follow the ticket
// in the body; `read` leaves it unread.
struct SteamSessionTicket {
    static constexpr std::uint8_t id = 105;
    Bytes ticket;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// A client's clock-sync request, and the server's answer with its tick counter.
struct ClockSync {
    static constexpr std::uint8_t id = 0;
    std::int32_t client_time = 0;
    std::int32_t server_loop_count = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// --- input ----------------------------------------------------------------------------------

// One client frame. `generate` writes the flag bytes from the flags fields and the booleans
// together, and the deployment yaw as a float.
struct ClientData {
    static constexpr std::uint8_t id = 4;
    std::int32_t loop_count = 0;
    int player_id = 0;  // 0..127
    int tool_id = 0;
    float o_x = 0, o_y = 0, o_z = 0;
    int ooo = 0;  // passed on uninterpreted
    float weapon_deployment_yaw = 0;
    int input_flags = 0;
    int action_flags = 0;
    bool up = false, down = false, left = false, right = false, jump = false, crouch = false,
         sneak = false, sprint = false;
    bool primary = false, secondary = false, zoom = false, can_pickup = false,
         can_display_weapon = false, is_on_fire = false, is_weapon_deployed = false, hover = false;
    bool palette_enabled = false;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The client's own position sample. `generate` writes floats.
struct PositionData {
    static constexpr std::uint8_t id = 116;
    float x = 0, y = 0, z = 0;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// --- placements -----------------------------------------------------------------------------

struct PlaceFlareBlock {
    static constexpr std::uint8_t id = 104;
    std::int32_t loop_count = 0;
    int x = 0, y = 0, z = 0;  // raw voxel coordinates, 0..65535

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// The fields of one placement packet; the optional ones are present exactly when the id's
// layout carries them.
struct Placement {
    std::int32_t loop_count = 0;
    int x = 0, y = 0, z = 0;  // raw voxel coordinates, 0..65535
    std::optional<int> player_id;
    std::optional<int> face;
    float yaw = 0;
    std::optional<int> ugc_item_id;
    std::optional<int> placing;
};

// Which fields one placement id carries, and its exact body size (after the id byte).
struct PlacementLayout {
    std::uint8_t id;
    std::string_view name;
    std::size_t size;
    bool player;
    bool face;
    bool yaw;
    bool ugc;
};

// The layout of a placement id, or null for an id outside the family.
const PlacementLayout* placement_layout(int packet_id);
// Reads the rest of `reader` as the body of placement `packet_id`.
Placement read_placement(int packet_id, ByteReader& reader);
// The whole packet (id byte first); absent fields the layout needs go out as 0.
Bytes generate_placement(int packet_id, const Placement& placement);
std::vector<PacketField> placement_fields(const Placement& placement);

template <std::uint8_t Id>
struct PlacementPacket : Placement {
    static constexpr std::uint8_t id = Id;

    void read(ByteReader& reader) { static_cast<Placement&>(*this) = read_placement(Id, reader); }
    Bytes generate() const { return generate_placement(Id, *this); }
    std::vector<PacketField> fields() const { return placement_fields(*this); }
};

using PlaceDynamite = PlacementPacket<1>;
using PlaceMG = PlacementPacket<87>;
using PlaceRocketTurret = PlacementPacket<88>;
using PlaceLandmine = PlacementPacket<89>;
using PlaceMedPack = PlacementPacket<90>;
using PlaceRadarStation = PlacementPacket<91>;
using PlaceC4 = PlacementPacket<92>;
using PlaceUGC = PlacementPacket<97>;

// --- selection and voice --------------------------------------------------------------------

// Most tools, prefabs or UGC tools one SetClassLoadout may carry.
inline constexpr std::size_t SET_CLASS_LOADOUT_MAX_ITEMS = 64;

struct SetClassLoadout {
    static constexpr std::uint8_t id = 13;
    int player_id = 0;
    int class_id = 0;
    int instant = 0;
    std::vector<int> loadout;          // tool ids, at most 64
    std::vector<std::string> prefabs;  // names, at most 64
    std::vector<int> ugc_tools;        // tool ids, at most 64

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Voice bytes, kept exactly as sent.
struct VoiceData {
    static constexpr std::uint8_t id = 103;
    int player_id = 0;
    int data_size = 0;  // as read; `generate` writes the size of `data`
    Bytes data;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
