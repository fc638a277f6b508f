#include "server/handlers/packet_handler.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "server/handlers/handler_modules.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/players/player.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.packet_handler");
    return logger;
}

constexpr double UNROUTABLE_LOG_INTERVAL = 60.0;
constexpr double HANDLER_ERROR_LOG_INTERVAL = 10.0;

std::array<std::optional<HandlerEntry>, 256>& table() {
    static std::array<std::optional<HandlerEntry>, 256> entries;
    return entries;
}

// Keyed by packet id alone, shared by every player: a flood from one client cannot fill the
// log, and the first line for an id is always written.
struct Throttle {
    std::optional<double> last_logged;
    int suppressed = 0;

    // Whether a line may be written now; counts the ones that may not.
    bool admit(double interval) {
        const double now = monotonic_seconds();
        if (last_logged && now - *last_logged < interval) {
            ++suppressed;
            return false;
        }
        return true;
    }
    int logged() {
        last_logged = monotonic_seconds();
        return std::exchange(suppressed, 0);
    }
};

std::array<Throttle, 256>& unroutable_throttles() {
    static std::array<Throttle, 256> throttles;
    return throttles;
}

std::array<Throttle, 256>& error_throttles() {
    static std::array<Throttle, 256> throttles;
    return throttles;
}

std::string name_of(const Player* player) {
    return player ? player->name : std::string("?");
}

void log_unroutable(const char* kind, int id, const Player* player) {
    if (!log().is_enabled_for(LogLevel::DEBUG)) return;
    Throttle& throttle = unroutable_throttles()[static_cast<std::size_t>(id) & 0xFF];
    if (!throttle.admit(UNROUTABLE_LOG_INTERVAL)) return;
    const int suppressed = throttle.logged();
    log().debug("%s packet ID %s from %s (%d repeat(s) suppressed)", kind, id, name_of(player),
                suppressed);
}

void log_handler_error(int id, const Player* player, std::exception_ptr failure) {
    Throttle& throttle = error_throttles()[static_cast<std::size_t>(id) & 0xFF];
    if (!throttle.admit(HANDLER_ERROR_LOG_INTERVAL)) return;
    const int suppressed = throttle.logged();
    std::string what = "unknown error";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    log().exception(failure, "Error handling packet %s from %s: %s (%d similar suppressed)", id,
                    name_of(player), what, suppressed);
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
    std::call_once(installed, install_packet_handlers);
    if (packet_id < 0 || packet_id > 255) return nullptr;
    const auto& entry = table()[static_cast<std::size_t>(packet_id)];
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
