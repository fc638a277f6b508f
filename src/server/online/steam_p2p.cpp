/*
 * Drives the Steam relay helper through a bridge client and turns its event lines into loopback
 * routes, which give relayed ENet peers a Steam identity. Start checks the configuration, launches
 * the bridge and spawns a task that polls it, hands events to the handler and refreshes the lobby
 * metadata once hosting is up. A PEER event stores a route by port, and the peer's first identity
 * lookup pins that route to its pointer. Routes, pins and the hosted flag are shared without
 * locks, so the code must stay on the event loop. After a failed run the clients are dropped and a
 * new run begins under a fresh instance id.
 */
#include "server/online/steam_p2p.h"

#include <enet/enet.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "server/base/async_tools.h"
#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "server/base/logging.h"
#include "server/base/runtime_paths.h"
#include "server/data/mode_data.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/vote_manager.h"
#include "server/online/population.h"
#include "shared/bounded_file.h"
#include "shared/retail_enums.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.steam_p2p");
    return logger;
}

// The poll pause is a fixed 10 ms; time_scale stretches or shortens only the metadata and retry
// periods.
constexpr double POLL_SECONDS = 0.01;
constexpr double META_SECONDS = 5.0;
constexpr double RETRY_SECONDS = 10.0;
// The local-host record is one instance name and a port.
constexpr std::uintmax_t MAX_LOCAL_RECORD_BYTES = 4096;

// Printable text as hexadecimal within a byte limit, never ending inside a character.
std::string hex_text(std::string_view value, std::size_t limit) {
    std::string kept;
    for (char32_t cp : utf8::decode(value)) {
        // Control characters and DEL vanish before the size check, so they use up none of the
        // limit.
        if (cp < 32 || cp == 127) continue;
        std::string piece;
        utf8::append(piece, cp);
        // The limit counts UTF-8 bytes before encoding, and the hexadecimal result is twice as
        // long. With limit 4, "abc" followed by a two-byte character stops at "abc", because 3 + 2
        // exceeds 4.
        if (kept.size() + piece.size() > limit) break;
        kept += piece;
    }
    return relay::encode(kept);
}

bool is_windows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

}  // namespace

std::string new_instance_id() {
    unsigned char bytes[16];
    // RAND_bytes reports success as exactly 1; on any other result the buffer must not become an
    // id, so this throws.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("the system's random source is unavailable");
    // Sets the version nibble to 4 and the variant bits to binary 10: 0xFF in byte 6 becomes 0x4F,
    // and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return relay::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The bridge stays null until start has passed its checks, which is why event and close test it
// before use.
SteamP2PService::SteamP2PService(KelvarnServer& server)
    : instance(new_instance_id()),
      host_supported(is_windows()),
      server_(server),
      tasks_(server.executor) {}

SteamP2PService::~SteamP2PService() = default;

std::optional<std::pair<std::string, int>> SteamP2PService::endpoint(const _ENetPeer* peer) {
    if (peer == nullptr) return std::nullopt;
    // ENet keeps the host in network byte order but the port in host order, so only the host is
    // converted. The first octet then sits in the top byte: 0x7F000001 reads as 127.0.0.1.
    const std::uint32_t h = ntohl(peer->address.host);
    const std::string host = std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 0xFF) +
                             "." + std::to_string((h >> 8) & 0xFF) + "." + std::to_string(h & 0xFF);
    return std::make_pair(host, static_cast<int>(peer->address.port));
}

std::optional<std::string> SteamP2PService::identity_for(const _ENetPeer* peer) {
    if (routes.empty() && peers.empty()) return std::nullopt;
    // The pin is asked before the routes, so a peer keeps its identity even after _drop has erased
    // its route.
    if (auto it = peers.find(peer); it != peers.end()) return "steam:" + it->second.second;
    const auto address = endpoint(peer);
    // Routes are keyed by port alone. Without the loopback test, a direct player whose source port
    // happened to equal a routed one would receive the relayed player's identity.
    if (!address || address->first != "127.0.0.1") return std::nullopt;
    const auto route = routes.find(address->second);
    if (route == routes.end()) return std::nullopt;
    peers[peer] = route->second;
    return "steam:" + route->second.second;
}

void SteamP2PService::forget_peer(const _ENetPeer* peer) {
    // ENet reuses its peer slots, so a pin left behind would hand this player's identity to the
    // next connection at the same pointer.
    peers.erase(peer);
}

std::vector<std::string> SteamP2PService::metadata() const {
    const ServerConfig& config = server_.config;
    const std::string code = current_mode_code(server_);
    const mode_data::ModeData& mode = mode_data::get(code);
    std::string wire_mode = code;
    // A code marked classic loses its leading "c", so "cctf" goes out as "ctf" and the seventh
    // field tells the two apart.
    if (mode.classic && wire_mode.size() > 1 && wire_mode[0] == 'c') wire_mode.erase(0, 1);
    const ServerPopulation population = server_population(server_);
    // The HOST line and the repeated META line both append these fields as they stand, so their
    // order is part of the helper protocol.
    return {
        hex_text(config.server_name(), 96),
        hex_text(listed_map_name(server_), 96),
        hex_text(wire_mode, 16),
        std::to_string(population.max_players),
        std::to_string(population.players),
        config.join_password.empty() ? "0" : "1",
        mode.classic ? "1" : "0",
        hex_text(advertised_skin(config.steam, code), 32),
    };
}

fs::path SteamP2PService::_helper_path() const {
    // A configured path is returned unchecked; start tests it and names it in its error.
    if (server_.config.steam_p2p_bridge) return fs::path(*server_.config.steam_p2p_bridge);
    const fs::path root = current_executable().parent_path();
    const std::vector<fs::path> candidates = {
        root / "relay" / "vrn-retail-relay.exe",
        root / "data" / "relay" / "vrn-retail-relay.exe",
        root / "out" / "retail-mousefix" / "relay" / "vrn-retail-relay.exe",
    };
    std::error_code ec;
    for (const auto& candidate : candidates)
        if (fs::exists(candidate, ec)) return candidate;
    // With no candidate on disk the first one is still returned, so that the "helper missing"
    // message can show a concrete path.
    return candidates.front();
}

asio::awaitable<void> SteamP2PService::start() {
    if (!server_.config.steam_p2p_enabled) co_return;
    if (!host_supported)
        throw std::runtime_error("The retail Steam helper currently supports Windows hosts only");
    if (server_.config.velmora.require_identity) {
        throw std::runtime_error(
            "Retail Steam hosting cannot yet satisfy velmora.require_identity; use a separate "
            "unranked server configuration");
    }
    const fs::path helper = _helper_path();
    std::error_code ec;
    if (!fs::is_regular_file(helper, ec)) {
        throw std::runtime_error("Retail Steam helper missing: " + helper.string() +
                                 ". Use --steam-p2p-bridge PATH");
    }
    bridge = std::make_unique<BridgeClient>(
        helper, [](std::string_view message) { log().warning("%s", message); });
    bridge->start();
    // Must be cleared before the task is spawned: a flag left set by an earlier close would make
    // _run return after its first run instead of retrying.
    stopping_ = false;
    tasks_.spawn("retail-steam-p2p", _run(), [](std::exception_ptr error) {
        log().exception(error, "Steam relay hosting task failed");
    });
}

// HOSTED, PEER, DROP and ERROR are acted on only with their exact field count; unknown or
// misshapen events fall through without effect. Exceptions thrown here end the current hosting
// run.
void SteamP2PService::event(const relay::Event& f) {
    if (!bridge || f.empty()) return;
    const std::string& kind = f[0];
    if (kind == "READY") {
        std::vector<std::string> line = {"HOST",
                                         "1",
                                         std::to_string(server_.config.port),
                                         std::to_string(server_.config.steam_p2p_port),
                                         instance,
                                         server_.config.steam_p2p_private ? "0" : "1"};
        for (auto& field : metadata()) line.push_back(std::move(field));
        bridge->send(line);
    } else if (kind == "HOSTED" && f.size() == 5) {
        // Lets the serving loop begin its periodic META lines and record refreshes.
        hosted = true;
        local_record = relay::local_host_path(f[3], f[4]);
        _write_local_record();
        log().info("Steam relay hosting ready: lobby=%s virtual_port=%s", f[2], f[4]);
    } else if (kind == "PEER" && f.size() == 4) {
        const std::string connection_id = std::to_string(relay::integer(f[1], 1, 4294967295ULL));
        const int port = static_cast<int>(relay::integer(f[2], 1, 65535));
        const std::string steam = relay::steam_id(f[3]);
        const std::string key = "steam:" + steam;
        BanManager* bans = server_.ban_manager.get();
        VoteManager* votes = server_.vote_manager.get();
        // A port that already has a route is denied, so its identity cannot change while in use.
        // Bans and vote kicks are looked up under the same "steam:" key that identity_for returns,
        // and either manager may be absent.
        if (routes.contains(port) || (bans != nullptr && bans->is_banned(key)) ||
            (votes != nullptr && votes->match_kick_reason(key))) {
            bridge->send({"DENY", connection_id});
            return;
        }
        // The route is stored before ALLOW goes out, so it is already there when the peer's first
        // datagram reaches the game port.
        routes[port] = {connection_id, steam};
        bridge->send({"ALLOW", connection_id});
    } else if (kind == "DROP" && f.size() == 3) {
        _drop(f[1]);
    } else if (kind == "ERROR" && f.size() == 3) {
        // Leaves through _serve_helper, which logs it, cleans up and lets _run try again later.
        throw std::runtime_error(relay::decode(f[2], 1024));
    }
}

void SteamP2PService::_drop(const std::string& connection_id) {
    // Routes go first, so the port cannot pin another peer while the disconnects below are under
    // way.
    std::erase_if(routes, [&](const auto& entry) { return entry.second.first == connection_id; });
    // Collected first: a disconnect may come back here through forget_peer.
    std::vector<const _ENetPeer*> dropped;
    for (const auto& [peer, route] : peers)
        if (route.first == connection_id) dropped.push_back(peer);
    for (const _ENetPeer* peer : dropped)
        if (auto connection = server_.get_connection(peer))
            connection->disconnect(retail::ERROR_NOTICKET);
}

void SteamP2PService::_write_local_record() {
    if (!local_record) return;
    try {
        fs::create_directories(local_record->parent_path());
        std::string name = local_record->filename().string();
        // Cuts a five-character ending such as ".json" and adds the instance: "x.json" becomes
        // "x.<instance>.tmp". Servers sharing the folder thus use different temporary names.
        name = name.substr(0, name.size() - 5) + "." + instance + ".tmp";
        // The JSON is joined by hand without escaping, which holds because the instance consists
        // of hexadecimal digits only.
        const std::string data = "{\"instance\": \"" + instance +
                                 "\", \"port\": " + std::to_string(server_.config.port) + "}";
        replace_file_atomically(*local_record, data, local_record->parent_path() / name);
    } catch (const std::exception&) {
        log().warning("Could not refresh the local-host shortcut; remote relay hosting continues");
    }
}

void SteamP2PService::_remove_local_record() {
    if (!local_record) return;
    try {
        const auto json = parse_bounded(read_regular_file(*local_record, MAX_LOCAL_RECORD_BYTES));
        if (!json.is_object()) return;
        const auto it = json.find("instance");
        // Another server may have replaced the record since, so it is deleted only while it still
        // carries this run's instance.
        if (it == json.end() || !it->is_string() || *it != instance) return;
        std::error_code ec;
        fs::remove(*local_record, ec);
    } catch (const std::exception&) {
        // Unreadable records belong to whoever wrote them.
    }
}

asio::awaitable<void> SteamP2PService::_serve_helper() {
    double next_meta = monotonic_seconds() + META_SECONDS * time_scale;
    bool cancelled = false;
    try {
        for (;;) {
            // The loop has no normal exit: a helper error, a bridge failure or a cancellation
            // arrives as an exception, and the cleanup below serves them alike.
            for (const auto& fields : bridge->poll()) event(fields);
            bridge->reap();
            if (hosted && monotonic_seconds() >= next_meta) {
                std::vector<std::string> line = {"META"};
                for (auto& field : metadata()) line.push_back(std::move(field));
                bridge->send(line);
                _write_local_record();
                // Counted from now rather than from the missed deadline, so a late pass sends one
                // META line and not a burst.
                next_meta = monotonic_seconds() + META_SECONDS * time_scale;
            }
            co_await sleep_seconds(POLL_SECONDS);
        }
    } catch (const std::exception& error) {
        if (is_cancellation(std::current_exception())) {
            // A handler cannot contain co_await, so the cancellation is remembered here and thrown
            // again once the cleanup is done.
            cancelled = true;
        } else {
            log().exception(error, "Steam relay hosting stopped; direct server remains available");
        }
    }
    hosted = false;
    // The ids are copied because _drop takes its argument by reference and erases entries from
    // routes.
    std::vector<std::string> routed;
    for (const auto& [port, route] : routes) routed.push_back(route.first);
    for (const auto& connection_id : routed) _drop(connection_id);
    bridge->close();
    if (!cancelled) co_await sleep_seconds(0.2);
    bridge->reap(true);
    _remove_local_record();
    // Passing the cancellation on keeps _run from treating it as a failed run and entering the
    // retry wait.
    if (cancelled) throw std::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> SteamP2PService::_run() {
    for (;;) {
        co_await _serve_helper();
        if (stopping_) co_return;
        log().info("Retrying Steam hosting in 10 seconds; active relay clients must rejoin");
        co_await sleep_seconds(RETRY_SECONDS * time_scale);
        // The new run gets its own id, and the record path stays empty until the next HOSTED event
        // supplies one.
        instance = new_instance_id();
        local_record.reset();
        try {
            bridge->start();
        } catch (const std::exception& error) {
            log().exception(error, "Could not restart the Steam helper");
            // A failed restart ends the task, so relay hosting stays off until start is called
            // again.
            co_return;
        }
    }
}

asio::awaitable<void> SteamP2PService::close() {
    stopping_ = true;
    // Waits for the hosting task first, whose own cleanup still needs the bridge, the routes and
    // the pins.
    co_await tasks_.cancel_all();
    if (bridge) {
        bridge->close();
        // Gives the bridge up to 20 pauses of 0.05 s, about one second, to bring its pending count
        // to zero before the final reap.
        for (int i = 0; i < 20; ++i) {
            bridge->reap();
            if (bridge->pending() == 0) break;
            co_await sleep_seconds(0.05);
        }
        bridge->reap(true);
    }
    routes.clear();
    peers.clear();
    hosted = false;
}

}  // namespace kelvarn
