/*
 * Turns a packet id and its raw body into text for the packet trace. A static table ties each
 * known id to a name and a render function, and both the name lookups and the body parser reach it
 * through find_entry. For a body, the parser drops the id byte, lets the row's renderer decode the
 * rest into PacketField values, then sorts and joins these into one line. A decoding failure that
 * derives from std::exception becomes the text of that line instead of reaching the caller. Chat
 * has its own renderer, which replaces the arguments of credential commands before the text
 * becomes a field.
 */
#include "server/session/packet_trace.h"

#include <algorithm>
#include <array>
#include <functional>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/session/runtime_decoders.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/change_player_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/combat_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/password_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/prefab_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/packets/tool_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

using packets::PacketField;
using Render = std::vector<PacketField> (*)(std::span<const std::uint8_t> payload);

constexpr std::string_view REDACTED = "<redacted>";
// Stored in lower case and without the slash, because is_credential_command lower-cases the typed
// name and cuts the slash before it searches here. An entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 3> CREDENTIAL_COMMANDS = {"admin", "login", "claimhost"};

// Default renderer for packets whose own read() can decode the body. Each instantiation has the
// plain function signature of Render, so its address fits into the table. An exception from read()
// passes through to try_parse_packet_for_logging, and no partly read fields are returned.
template <class Packet>
std::vector<PacketField> render(std::span<const std::uint8_t> payload) {
    packets::ByteReader reader(payload);
    Packet packet;
    packet.read(reader);
    return packet.fields();
}

// Renderer for the packets that decode_runtime_packet handles instead of the packet class's own
// read(). The decoded record is a variant, and the visitor turns whichever alternative it holds
// into the same field list.
std::vector<PacketField> render_runtime(std::span<const std::uint8_t> payload, int packet_id) {
    const auto record = decode_runtime_packet(packet_id, payload);
    return std::visit(
        [](const auto& r) -> std::vector<PacketField> {
            // The choice is made at compile time for each alternative, so RuntimePlaceEntity needs
            // no fields() member, while every other record type in the variant must have one.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, RuntimePlaceEntity>)
                return packets::placement_fields(r);
            else
                return r.fields();
        },
        *record);
}

// Carries the packet id as a template argument, because a Render pointer receives only the payload
// and render_runtime also needs the id. Each id used in the table thus gets its own small
// function.
template <int Id>
std::vector<PacketField> render_live(std::span<const std::uint8_t> payload) {
    return render_runtime(payload, Id);
}

std::vector<PacketField> render_chat(std::span<const std::uint8_t> payload) {
    packets::ByteReader reader(payload);
    packets::ChatMessage chat;
    chat.read(reader);
    // The fields are listed by hand so that the chat text passes through redact_credential_command
    // first. The generic render would show whatever ChatMessage::fields() returns. Redaction runs
    // on the raw text, before trace_text formats it, so the command check sees exactly what was
    // decoded.
    return {{"player_id", std::to_string(chat.player_id)},
            {"chat_type", std::to_string(chat.chat_type)},
            {"value", packets::trace_text(redact_credential_command(chat.value))}};
}

// One row of the table. The name is a view, which is fine for the string literals used here, but a
// row made from a temporary string would dangle.
struct Entry {
    int id;
    std::string_view name;
    Render render;
};

// Every packet class the server knows, by id.
const std::vector<Entry>& packet_names() {
    // Built on the first call and kept until the program ends, so pointers into it stay valid. An
    // id without a row is named "Unknown" and its body is not parsed, so a new packet class needs
    // a row here. Its renderer must suit the decoder: render for read(), render_live for
    // decode_runtime_packet.
    static const std::vector<Entry> PACKET_NAMES = {{
        {packets::ClockSync::id, "ClockSync", &render<packets::ClockSync>},
        {packets::PlaceDynamite::id, "PlaceDynamite", &render_live<packets::PlaceDynamite::id>},
        {packets::ClientData::id, "ClientData", &render_live<packets::ClientData::id>},
        {packets::PlayerLeft::id, "PlayerLeft", &render<packets::PlayerLeft>},
        {packets::SetClassLoadout::id, "SetClassLoadout",
         &render_live<packets::SetClassLoadout::id>},
        {packets::ChangeEntity::id, "ChangeEntity", &render<packets::ChangeEntity>},
        {packets::DestroyEntity::id, "DestroyEntity", &render<packets::DestroyEntity>},
        {packets::CreateEntity::id, "CreateEntity", &render<packets::CreateEntity>},
        {packets::ChatMessage::id, "ChatMessage", &render_chat},
        {packets::LocalisedMessage::id, "LocalisedMessage", &render<packets::LocalisedMessage>},
        {packets::SetScore::id, "SetScore", &render<packets::SetScore>},
        {packets::PlaceMG::id, "PlaceMG", &render_live<packets::PlaceMG::id>},
        {packets::PlaceRocketTurret::id, "PlaceRocketTurret",
         &render_live<packets::PlaceRocketTurret::id>},
        {packets::PlaceLandmine::id, "PlaceLandmine", &render_live<packets::PlaceLandmine::id>},
        {packets::PlaceMedPack::id, "PlaceMedPack", &render_live<packets::PlaceMedPack::id>},
        {packets::PlaceRadarStation::id, "PlaceRadarStation",
         &render_live<packets::PlaceRadarStation::id>},
        {packets::PlaceC4::id, "PlaceC4", &render_live<packets::PlaceC4::id>},
        {packets::PlaceUGC::id, "PlaceUGC", &render_live<packets::PlaceUGC::id>},
        {packets::VoiceData::id, "VoiceData", &render_live<packets::VoiceData::id>},
        {packets::PlaceFlareBlock::id, "PlaceFlareBlock",
         &render_live<packets::PlaceFlareBlock::id>},
        {packets::SteamSessionTicket::id, "SteamSessionTicket",
         &render<packets::SteamSessionTicket>},
        {packets::PositionData::id, "PositionData", &render_live<packets::PositionData::id>},
        {packets::CreatePlayer::id, "CreatePlayer", &render<packets::CreatePlayer>},
        {packets::ShootPacket::id, "ShootPacket", &render<packets::ShootPacket>},
        {packets::PaintBlockPacket::id, "PaintBlockPacket", &render<packets::PaintBlockPacket>},
        {packets::UseOrientedItem::id, "UseOrientedItem", &render<packets::UseOrientedItem>},
        {packets::SetColor::id, "SetColor", &render<packets::SetColor>},
        {packets::NewPlayerConnection::id, "NewPlayerConnection",
         &render<packets::NewPlayerConnection>},
        {packets::SetHP::id, "SetHP", &render<packets::SetHP>},
        {packets::KillAction::id, "KillAction", &render<packets::KillAction>},
        {packets::BuildPrefabAction::id, "BuildPrefabAction", &render<packets::BuildPrefabAction>},
        {packets::ErasePrefabAction::id, "ErasePrefabAction", &render<packets::ErasePrefabAction>},
        {packets::BlockBuild::id, "BlockBuild", &render<packets::BlockBuild>},
        {packets::BlockLiberate::id, "BlockLiberate", &render<packets::BlockLiberate>},
        {packets::BlockLine::id, "BlockLine", &render<packets::BlockLine>},
        {packets::BlockBuildColored::id, "BlockBuildColored", &render<packets::BlockBuildColored>},
        {packets::Damage::id, "Damage", &render<packets::Damage>},
        {packets::GenericVoteMessage::id, "GenericVoteMessage",
         &render<packets::GenericVoteMessage>},
        {packets::InitiateKickMessage::id, "InitiateKickMessage",
         &render<packets::InitiateKickMessage>},
        {packets::SkyboxData::id, "SkyboxData", &render<packets::SkyboxData>},
        {packets::MapDataValidation::id, "MapDataValidation", &render<packets::MapDataValidation>},
        {packets::MapSyncStart::id, "MapSyncStart", &render<packets::MapSyncStart>},
        {packets::Restock::id, "Restock", &render<packets::Restock>},
        {packets::DropPickup::id, "DropPickup", &render<packets::DropPickup>},
        {packets::PickPickup::id, "PickPickup", &render<packets::PickPickup>},
        {packets::MapSyncChunk::id, "MapSyncChunk", &render<packets::MapSyncChunk>},
        {packets::WeaponReload::id, "WeaponReload", &render<packets::WeaponReload>},
        {packets::ChangeTeam::id, "ChangeTeam", &render<packets::ChangeTeam>},
        {packets::ChangeClass::id, "ChangeClass", &render<packets::ChangeClass>},
        {packets::MapSyncEnd::id, "MapSyncEnd", &render<packets::MapSyncEnd>},
        {packets::UseCommand::id, "UseCommand", &render<packets::UseCommand>},
        {packets::DetonateC4::id, "DetonateC4", &render<packets::DetonateC4>},
        {packets::BlockSuckerPacket::id, "BlockSuckerPacket", &render<packets::BlockSuckerPacket>},
        {packets::ActivateDisguise::id, "ActivateDisguise", &render<packets::ActivateDisguise>},
        {packets::ClientInMenu::id, "ClientInMenu", &render<packets::ClientInMenu>},
        {packets::PasswordNeeded::id, "PasswordNeeded", &render<packets::PasswordNeeded>},
        {packets::WorldUpdate::id, "WorldUpdate", &render<packets::WorldUpdate>},
        {packets::PlaySound::id, "PlaySound", &render<packets::PlaySound>},
        {packets::StopSound::id, "StopSound", &render<packets::StopSound>},
        {packets::PlayMusic::id, "PlayMusic", &render<packets::PlayMusic>},
        {packets::StopMusic::id, "StopMusic", &render<packets::StopMusic>},
        {packets::CreateAmbientSound::id, "CreateAmbientSound",
         &render<packets::CreateAmbientSound>},
        {packets::PlayAmbientSound::id, "PlayAmbientSound", &render<packets::PlayAmbientSound>},
        {packets::DisplayCountdown::id, "DisplayCountdown", &render<packets::DisplayCountdown>},
        {packets::GameStats::id, "GameStats", &render<packets::GameStats>},
        {packets::ShowGameStats::id, "ShowGameStats", &render<packets::ShowGameStats>},
        {packets::MapEnded::id, "MapEnded", &render<packets::MapEnded>},
        {packets::ShowTextMessage::id, "ShowTextMessage", &render<packets::ShowTextMessage>},
        {packets::ForceShowScores::id, "ForceShowScores", &render<packets::ForceShowScores>},
        {packets::LockTeam::id, "LockTeam", &render<packets::LockTeam>},
        {packets::TeamLockClass::id, "TeamLockClass", &render<packets::TeamLockClass>},
        {packets::MinimapBillboard::id, "MinimapBillboard", &render<packets::MinimapBillboard>},
        {packets::MinimapBillboardClear::id, "MinimapBillboardClear",
         &render<packets::MinimapBillboardClear>},
        {packets::POIFocus::id, "POIFocus", &render<packets::POIFocus>},
        {packets::TeamLockScore::id, "TeamLockScore", &render<packets::TeamLockScore>},
        {packets::TeamInfiniteBlocks::id, "TeamInfiniteBlocks",
         &render<packets::TeamInfiniteBlocks>},
        {packets::ExplodeCorpse::id, "ExplodeCorpse", &render<packets::ExplodeCorpse>},
        {packets::ShootFeedbackPacket::id, "ShootFeedbackPacket",
         &render<packets::ShootFeedbackPacket>},
        {packets::ShootResponse::id, "ShootResponse", &render<packets::ShootResponse>},
        {packets::HitEntity::id, "HitEntity", &render<packets::HitEntity>},
        {packets::ChangePlayer::id, "ChangePlayer", &render<packets::ChangePlayer>},
        {packets::PrefabComplete::id, "PrefabComplete", &render<packets::PrefabComplete>},
    }};
    return PACKET_NAMES;
}

// Scans the rows in order and returns the first match, so a second row with the same id would
// never be reached. The result points into the static table and must not be freed; null means the
// id has no row.
const Entry* find_entry(int packet_id) {
    for (const auto& entry : packet_names())
        if (entry.id == packet_id) return &entry;
    return nullptr;
}

}  // namespace

std::string get_packet_name(int packet_id) {
    const Entry* entry = find_entry(packet_id);
    return entry != nullptr ? std::string(entry->name) : std::string("Unknown");
}

bool has_packet_name(int packet_id) {
    return find_entry(packet_id) != nullptr;
}

// Takes the list by value, so sorting leaves the caller's copy alone. For example, fields b=2,
// id=7, a=1 come out as "a=1, b=2".
std::string format_packet_fields(std::vector<PacketField> fields) {
    // The stable sort keeps fields that share a name in the order the packet listed them, so equal
    // input always gives equal text.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const PacketField& a, const PacketField& b) { return a.name < b.name; });
    std::vector<std::string> shown;
    for (const auto& field : fields) {
        if (field.name == "id") continue;
        shown.push_back(field.name + "=" + field.value);
    }
    // Reached for a packet without fields and also for one whose only field was "id", since the
    // loop drops that one.
    if (shown.empty()) return "(no fields)";
    return text::join(shown, ", ");
}

std::optional<std::string> try_parse_packet_for_logging(int packet_id,
                                                        std::span<const std::uint8_t> data) {
    const Entry* entry = find_entry(packet_id);
    // An absent result means that the id is unknown. A known packet that fails to decode still
    // yields text, so callers can tell the two apart.
    if (entry == nullptr) return std::nullopt;
    try {
        // The first byte is the packet id, which the renderers do not expect. Calling subspan(1)
        // on an empty span is undefined, so empty data is passed on as it is and the renderer sees
        // an empty payload.
        return format_packet_fields(entry->render(data.empty() ? data : data.subspan(1)));
    } catch (const std::exception& error) {
        return "(parse error: " + std::string(error.what()) + ")";
    }
}

// Finds the command name by the steps that redact_credential_command repeats: strip, drop the
// slash, skip blanks, read up to the next blank. For " / Login abc" the name is "login" and the
// result is true; "/logins abc" gives "logins" and false, because the whole word must match. Both
// functions must change together, or the redaction would cut at a different place from the one
// checked here.
bool is_credential_command(std::string_view text) {
    text = text::strip(text);
    // The empty test has to come first, since front() on an empty view is undefined.
    if (text.empty() || text.front() != '/') return false;
    text.remove_prefix(1);
    while (!text.empty() && text::is_space(text.front())) text.remove_prefix(1);
    std::size_t end = 0;
    while (end < text.size() && !text::is_space(text[end])) ++end;
    const std::string name = text::to_lower(text.substr(0, end));
    return std::find(CREDENTIAL_COMMANDS.begin(), CREDENTIAL_COMMANDS.end(), name) !=
           CREDENTIAL_COMMANDS.end();
}

// Text that is not a credential command comes back unchanged, outer blanks included. A credential
// command is rebuilt rather than edited: " / Admin abc def" becomes "/Admin <redacted>", with the
// name's own capitals kept and the blanks normalised.
std::string redact_credential_command(std::string_view text) {
    if (!is_credential_command(text)) return std::string(text);
    std::string_view rest = text::strip(text);
    rest.remove_prefix(1);
    while (!rest.empty() && text::is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !text::is_space(rest[end])) ++end;
    std::string out = "/" + std::string(rest.substr(0, end));
    // The marker is added only if something other than blanks follows the name, so a bare "/login
    // " is shown as "/login". All arguments share one marker, so neither their number nor their
    // length appears.
    if (!text::strip(rest.substr(end)).empty()) out += " " + std::string(REDACTED);
    return out;
}

std::string trace_hex(std::span<const std::uint8_t> data) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Two digits and a separator per byte. This is one character more than needed for non-empty
    // data, because the first byte has no blank before it, and it spares the string from growing
    // in the loop.
    out.reserve(data.size() * 3);
    for (std::uint8_t byte : data) {
        if (!out.empty()) out += ' ';
        // The high half of the byte comes first: 0x0A gives index 0 and then 10, so "0A". The
        // bytes 0x0A and 0xFF together give "0A FF", and empty data gives an empty string.
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

}  // namespace kelvarn
