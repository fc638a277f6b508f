// The network pump's sweep of peers that ENet keeps but will never end or report by itself.

#include <enet/enet.h>

#include <vector>

#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/host/peer_guard.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.network_pump");
    return logger;
}

bool peer_connected(const _ENetPeer& peer) {
    return peer.state == ENET_PEER_STATE_CONNECTED ||
           peer.state == ENET_PEER_STATE_DISCONNECT_LATER;
}

// Whether ENet still reports the peer's end on its own: its disconnect is under way or its
// event waits.
bool enet_reports_end(const _ENetPeer& peer) {
    return peer.state == ENET_PEER_STATE_DISCONNECTING || peer.state == ENET_PEER_STATE_ZOMBIE;
}

}  // namespace

void KelvarnServer::_sweep_peers() {
    if (host == nullptr) return;
    const double now = monotonic_seconds();
    if (now < _next_peer_sweep) return;
    _next_peer_sweep = now + 0.1;
    for (const GivenUpPeer& gone : _half_open_peers.expire(*host, now))
        _note_given_up(gone, "no acknowledgement within 5 seconds");
    std::vector<_ENetPeer*> stranded;
    for (const auto& connection : connections) {
        _ENetPeer* peer = connection->peer();
        if (peer == nullptr) continue;
        if (peer_connected(*peer)) {
            connection->peer_left_connected_at.reset();
            continue;
        }
        if (!connection->peer_left_connected_at) connection->peer_left_connected_at = now;
        // A disconnect the server decided can go out in no other state: it ends here at once.
        const bool ended = connection->disconnect_reason && !enet_reports_end(*peer);
        if (ended || now - *connection->peer_left_connected_at >= STRANDED_PEER_SECONDS)
            stranded.push_back(peer);
    }
    for (_ENetPeer* peer : stranded) {
        const auto connection = get_connection(peer);
        if (!connection) continue;
        log_limited(log(), LogLevel::INFO, connection->log_source(), "stranded", HOST_LOG_LIMIT,
                    "Released %s: its peer left the connection and ENet would not end it",
                    connection->address());
        enet_peer_reset(peer);
        _on_disconnect_sync(peer);
    }
    // A slot a connection still names is kept, whatever ENet's state of it.
    _half_open_peers.narrow(
        *host, [&](std::size_t slot) { return get_connection(&host->peers[slot]) != nullptr; });
}

}  // namespace kelvarn
