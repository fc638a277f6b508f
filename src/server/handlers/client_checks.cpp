#include "server/handlers/client_checks.h"

#include <string>

#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("anticheat");
    return logger;
}

}  // namespace

void count_client_check(KelvarnServer& server, std::string_view kind) {
    if (server.metrics == nullptr) return;
    auto& counts = server.metrics->client_check_failures;
    const auto found = counts.find(kind);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(std::string(kind), 1);
    }
}

bool protocol_violation(KelvarnServer& server, Player& player, std::string_view kind) {
    count_client_check(server, "protocol:" + std::string(kind));
    if (player.is_bot) return false;
    if (!server.config.anticheat.kick_on_protocol_violation) return false;
    log().warning("anticheat kick player=%s name=%s reason=%s", player.id,
                  text::quoted(player.name), kind);
    player.disconnect(retail::DISCONNECT::ERROR_KICK_HACKING);
    return true;
}

}  // namespace kelvarn
