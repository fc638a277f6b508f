/*
 * Routes one client packet body to the handler entered for its first byte. A short-lived
 * PacketHandler looks the id up, lets the table entry decode the rest and await the handler, and
 * turns a standard exception into one throttled log line, so a bad packet does not end the caller.
 * Entries are written while the first lookup installs the handler modules, and lookups then read
 * the table without a lock. Both log paths draw on one shared limiter with separate keys.
 */
#include "server/handlers/packet_handler.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/handlers/handler_modules.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.packet_handler");
    return logger;
}

constexpr double UNROUTABLE_LOG_INTERVAL = 60.0;
constexpr double HANDLER_ERROR_LOG_INTERVAL = 10.0;

// One slot for each value an id byte can take; an empty optional means no handler. Being a
// function-local static, it exists before the first entry is written, whatever order static
// objects are built in.
std::array<std::optional<HandlerEntry>, 256>& table() {
    static std::array<std::optional<HandlerEntry>, 256> entries;
    return entries;
}

// One line per window for each sender and packet id: a flood from one client cannot fill the
// log nor hide another client's failures, and the first line of each key is always written.
constexpr LogLimit UNROUTABLE_LOG_LIMIT{UNROUTABLE_LOG_INTERVAL, 1};
constexpr LogLimit HANDLER_ERROR_LOG_LIMIT{HANDLER_ERROR_LOG_INTERVAL, 1};

std::string name_of(const Player* player) {
    return player ? player->name : std::string("?");
}

// The throttle key of a sender: its connection, or its name without one.
std::string sender_key(const Player* player, std::string_view kind, int id) {
    std::string source = "?";
    if (player != nullptr)
        source = player->connection != nullptr ? player->connection->address() : player->name;
    // A player named Ann without a connection whose packet 49 fails gives "Ann error 49". The kind
    // keeps the two logs' windows apart, since both use the "packet" category.
    return source + " " + std::string(kind) + " " + std::to_string(id);
}

void log_unroutable(const char* kind, int id, const Player* player) {
    // Tested before the limiter, so with DEBUG off no key is built and no window is used up.
    if (!log().is_enabled_for(LogLevel::DEBUG)) return;
    const auto suppressed = client_log_limiter().admit(sender_key(player, "unroutable", id),
                                                       "packet", UNROUTABLE_LOG_LIMIT);
    if (!suppressed) return;
    log().debug("%s packet ID %s from %s (%d repeat(s) suppressed)", kind, id, name_of(player),
                *suppressed);
}

void log_handler_error(int id, const Player* player, std::exception_ptr failure) {
    const auto suppressed = client_log_limiter().admit(sender_key(player, "error", id), "packet",
                                                       HANDLER_ERROR_LOG_LIMIT);
    if (!suppressed) return;
    std::string what = "unknown error";
    try {
        // An exception_ptr can only be inspected by rethrowing it; a type outside std::exception
        // keeps the text "unknown error".
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    log().exception(failure, "Error handling packet %s from %s: %s (%d similar suppressed)", id,
                    name_of(player), what, *suppressed);
}

bool debug_line_suppressed(const KelvarnServer& server, int id) {
    const auto& suppressed = server.config.log_suppress_packets;
    return std::find(suppressed.begin(), suppressed.end(), id) != suppressed.end();
}

}  // namespace

namespace handlers_detail {

void enter_handler(int packet_id, HandlerEntry entry) {
    if (packet_id < 0 || packet_id > 255) return;
    table()[static_cast<std::size_t>(packet_id)] = std::move(entry);
}

}  // namespace handlers_detail

const HandlerEntry* find_handler(int packet_id) {
    static std::once_flag installed;
    // Concurrent first callers wait here until the table is full. The modules must not call
    // find_handler while installing, as call_once would deadlock on itself.
    std::call_once(installed, install_packet_handlers);
    if (packet_id < 0 || packet_id > 255) return nullptr;
    const auto& entry = table()[static_cast<std::size_t>(packet_id)];
    // The pointer aims into the table, and the dispatcher keeps it while the handler is suspended,
    // so an entry must not be replaced once packets are being routed.
    return entry ? &*entry : nullptr;
}

asio::awaitable<void> PacketHandler::handle(std::shared_ptr<Player> player,
                                            std::vector<std::uint8_t> data) {
    if (data.empty()) co_return;
    const int id = data[0];
    const HandlerEntry* entry = find_handler(id);
    // Every registered handler carries its packet class, so an id is either routable or
    // "Unhandled"; "Unknown" (a handler without a class) cannot arise.
    if (entry == nullptr) {
        log_unroutable("Unhandled", id, player.get());
        co_return;
    }
    std::exception_ptr failure;
    try {
        if (!debug_line_suppressed(server_, id) && log().is_enabled_for(LogLevel::DEBUG)) {
            log().debug("DECODE [%s] %s", name_of(player.get()), entry->packet_name);
        }
        // A body of only the id byte gives an empty payload. The span views `data`, which lives in
        // this coroutine's frame until the handler has finished.
        const auto payload = std::span<const std::uint8_t>(data).subspan(1);
        co_await entry->run(server_, player, payload);
    } catch (const asio::system_error& error) {
        // A cancelled task ends here as it would anywhere else.
        if (error.code() == asio::error::operation_aborted) throw;
        failure = std::current_exception();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) log_handler_error(id, player.get(), failure);
}

asio::awaitable<void> handle_packet(KelvarnServer& server, std::shared_ptr<Player> player,
                                    std::vector<std::uint8_t> data) {
    co_await PacketHandler(server).handle(std::move(player), std::move(data));
}

}  // namespace kelvarn
