// Every decoder of a client packet over arbitrary bytes: refused cleanly or decoded, never a
// crash; a decoded packet generates again and reads back to the same fields. The runtime
// dispatch and the packet trace see the same bytes under every id.
#include <cstddef>
#include <cstdint>
#include <span>

#include "packet_round_trip.h"
#include "server/session/packet_trace.h"
#include "server/session/runtime_decoders.h"
#include "shared/errors.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/team_packets.h"

namespace {

using namespace kelvarn::packets;

using kelvarn::fuzz::check_round_trip;

}  // namespace

// The first byte picks the decoder and doubles as a packet id; the rest is the body after the
// id byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, and size - 1 would wrap round to a huge length.
    if (size == 0) return 0;
    // A one-byte input gives an empty body, so the chosen decoder also gets tried with nothing to
    // read.
    const auto body = std::span<const std::uint8_t>(data + 1, size - 1);
    // The remainder folds all 256 byte values onto the decoders: 47 and 87 both give 7 and reach
    // PlaceRocketTurret. Changing the 40 or renumbering cases sends saved inputs to different
    // decoders. The switch stands outside the try below, so an exception that leaves
    // check_round_trip ends the run.
    switch (data[0] % 40) {
        case 0:
            // The packet type is a template argument, fixed at compile time, so each decoder needs
            // its own case.
            check_round_trip<SteamSessionTicket>(body);
            break;
        case 1:
            check_round_trip<ClockSync>(body);
            break;
        case 2:
            check_round_trip<ClientData>(body);
            break;
        case 3:
            check_round_trip<PositionData>(body);
            break;
        case 4:
            check_round_trip<PlaceFlareBlock>(body);
            break;
        case 5:
            check_round_trip<PlaceDynamite>(body);
            break;
        case 6:
            check_round_trip<PlaceMG>(body);
            break;
        case 7:
            check_round_trip<PlaceRocketTurret>(body);
            break;
        case 8:
            check_round_trip<PlaceLandmine>(body);
            break;
        case 9:
            check_round_trip<PlaceMedPack>(body);
            break;
        case 10:
            check_round_trip<PlaceRadarStation>(body);
            break;
        case 11:
            check_round_trip<PlaceC4>(body);
            break;
        case 12:
            check_round_trip<PlaceUGC>(body);
            break;
        case 13:
            check_round_trip<SetClassLoadout>(body);
            break;
        case 14:
            check_round_trip<NewPlayerConnection>(body);
            break;
        case 15:
            check_round_trip<MapDataValidation>(body);
            break;
        case 16:
            check_round_trip<ClientInMenu>(body);
            break;
        case 17:
            check_round_trip<SetColor>(body);
            break;
        case 18:
            check_round_trip<ShootPacket>(body);
            break;
        case 19:
            check_round_trip<PaintBlockPacket>(body);
            break;
        case 20:
            check_round_trip<UseOrientedItem>(body);
            break;
        case 21:
            check_round_trip<BuildPrefabAction>(body);
            break;
        case 22:
            check_round_trip<ErasePrefabAction>(body);
            break;
        case 23:
            check_round_trip<BlockBuild>(body);
            break;
        case 24:
            check_round_trip<BlockLiberate>(body);
            break;
        case 25:
            check_round_trip<BlockLine>(body);
            break;
        case 26:
            check_round_trip<GenericVoteMessage>(body);
            break;
        case 27:
            check_round_trip<InitiateKickMessage>(body);
            break;
        case 28:
            check_round_trip<DropPickup>(body);
            break;
        case 29:
            check_round_trip<UseCommand>(body);
            break;
        case 30:
            check_round_trip<DetonateC4>(body);
            break;
        case 31:
            check_round_trip<BlockSuckerPacket>(body);
            break;
        case 32:
            check_round_trip<ActivateDisguise>(body);
            break;
        case 33:
            check_round_trip<ChangeTeam>(body);
            break;
        case 34:
            check_round_trip<ChangeClass>(body);
            break;
        // Remainders 35 to 39 all land here, which gives VoiceData 30 of the 256 byte values
        // against 6 or 7 for each numbered case. A further decoder can take case 35 without moving
        // the existing ones.
        default:
            check_round_trip<VoiceData>(body);
            break;
    }
    // Runs after whichever case was taken, with the unreduced byte as the id: 47 is passed as 47
    // here although the switch used 7. The decoder tried above and the id may therefore disagree
    // about the same body. This call takes the body without its id byte, while the trace call
    // below takes the whole input.
    try {
        kelvarn::decode_runtime_packet(data[0], body);
    } catch (const kelvarn::ValueError&) {
    } catch (const NoDataLeft&) {
    }
    // The trace renders any body of any id and never raises.
    kelvarn::try_parse_packet_for_logging(data[0], std::span<const std::uint8_t>(data, size));
    // Zero lets libFuzzer keep the input in its corpus, whether the body was decoded or refused.
    return 0;
}
