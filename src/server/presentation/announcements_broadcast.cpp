/*
 * Builds each announcement completely before handing it to the server's broadcast, so a ValueError
 * from a builder leaves with no connection served. Neither function keeps state or adds checks of
 * its own.
 */
#include "server/host/kelvarn_server.h"
#include "server/presentation/announcements.h"

namespace kelvarn::announcements {

void broadcast_overlay(KelvarnServer& server, std::string_view message) {
    const packets::Bytes bytes = build_overlay_message(message);
    server.broadcast(bytes);
}

void broadcast_localised_overlay(KelvarnServer& server, std::string_view string_id,
                                 const std::vector<std::string>& parameters,
                                 bool localise_parameters, bool override_previous) {
    const packets::Bytes bytes =
        build_localised_overlay(string_id, parameters, localise_parameters, override_previous);
    server.broadcast(bytes);
}

}  // namespace kelvarn::announcements
