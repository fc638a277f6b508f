/*
 * Sends each failed check on client data to two places, the metrics counter and the anti-cheat
 * accounting, with the count always taken first.
 */
#include "server/handlers/client_checks.h"

#include <string>

#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/player.h"

namespace kelvarn {

void count_client_check(KelvarnServer& server, std::string_view kind) {
    if (server.metrics == nullptr) return;
    auto& counts = server.metrics->client_check_failures;
    // The owning string is built only for the first failure of a kind; later ones find the entry
    // by view.
    const auto found = counts.find(kind);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(std::string(kind), 1);
    }
}

bool protocol_violation(KelvarnServer& server, Player& player, std::string_view kind) {
    // Only the metrics key gets the prefix: "block_liberate" is counted as
    // "protocol:block_liberate", while the anti-cheat call receives the bare kind.
    count_client_check(server, "protocol:" + std::string(kind));
    return anticheat::protocol_violation(&server, &player, kind);
}

void report_client_check(KelvarnServer& server, const Player* player, std::string_view kind,
                         const anticheat::Details& details) {
    count_client_check(server, kind);
    anticheat::report(&server, player, kind, true, details);
}

std::string cell_detail(const std::array<int, 3>& cell) {
    return "(" + std::to_string(cell[0]) + ", " + std::to_string(cell[1]) + ", " +
           std::to_string(cell[2]) + ")";
}

}  // namespace kelvarn
