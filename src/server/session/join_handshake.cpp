// The join side of a connection: the pre-join dispatcher, the session ticket, the loader
// handshake with its slot claim and scene packets, the packet waiter and the scene reload.
// Event-loop thread only; the handshake waits asynchronously and is resumed by later packets.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include "modes/base_mode.h"
#include "server/bots/runtime/bot_director.h"
#include "server/builders/initial_info_builder.h"
#include "server/builders/state_data_builder.h"
#include "server/handlers/packet_handler.h"

#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/admission.h"
#include "server/session/connection.h"
#include "server/session/join_greeting.h"
#include "server/session/packet_trace.h"
#include "server/session/password_gate.h"
#include "server/session/roster_catch_up.h"
#include "server/session/runtime_decoders.h"
#include "server/world/map_constructs.h"
#include "server/world/map_metadata.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/password_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.connection");
    return logger;
}

constexpr std::uint8_t NEW_PLAYER_CONNECTION_ID = 15;
constexpr std::size_t PRE_JOIN_HEX_BYTES = 32;
constexpr const char* FALLBACK_SKYBOX = "User_Grassland.txt";
constexpr double MAX_WAIT_SECONDS = 1e6;

// The value is bounded before the cast because a huge double would overflow the clock's integer
// ticks. A negative time-out becomes zero and expires at once; the upper bound of 1e6 seconds is
// about eleven and a half days.
std::chrono::steady_clock::duration seconds(double value) {
    const double bounded = std::clamp(value, 0.0, MAX_WAIT_SECONDS);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded));
}

// Writes two digits per byte, high half first, so 0x0A becomes "0a" and leading zeros are kept.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0xF]);
    }
    return text;
}

std::string join_ints(const std::vector<int>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

std::string join_texts(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + values[i] + "'";
    }
    return text + "]";
}

}  // namespace

// One pending wait for a packet id: the body, once `on_receive` delivered it.
struct Connection::Waiter {
    // The timer doubles as the wake-up signal: whoever finishes the wait sets `done` and cancels
    // it. An absent `body` after waking means that no packet arrived, whether through a time-out,
    // a newer wait for the same id or a scene reset.
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    std::optional<std::vector<std::uint8_t>> body;
    bool done = false;
};

// An armed scene transition; set when the client reached its loading menu.
struct Connection::SceneEvent {
    // `set` records the arrival itself, so a menu report that comes before anyone waits is not
    // lost; the timer only wakes a coroutine that is already waiting.
    explicit SceneEvent(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool set = false;
};

// --- routing --------------------------------------------------------------------------------

Connection::RouteStep Connection::_route_step(std::vector<std::uint8_t>& body) {
    if (body.empty()) return RouteStep::taken;
    const std::uint8_t id = body[0];
    // Waiters first, in every state: the map transfer's MapDataValidation is consumed here.
    if (const auto waiter = _waiters.find(id); waiter != _waiters.end() && !waiter->second->done) {
        // The body is stored before the timer is cancelled, so the resumed coroutine finds it.
        // `done` closes the waiter at once: a second packet with this id that arrives before the
        // coroutine runs does not overwrite the first body but takes the normal route.
        waiter->second->body = std::move(body);
        waiter->second->done = true;
        waiter->second->timer.cancel();
        return RouteStep::taken;
    }
    // --- reveal on the first ClientData ---
    if (id == packets::ClientData::id && player && !in_game) {
        if (server_->_hold_reveal_for_quiet_tick(*this)) {
            // The latest frame of the tick goes on once the joiner is in.
            reveal_held_frame = std::move(body);
            return RouteStep::taken;
        }
        // On success control falls through with `body` untouched, so the frame that triggered the
        // reveal is also handled as an in-game packet. After a failure that was not a hold, the
        // frame is dropped.
        if (!reveal_and_enter_game()) {
            // Held for the next tick: the frame goes on once the joiner is in.
            if (reveal_held_turn) reveal_held_frame = std::move(body);
            return RouteStep::taken;
        }
    }
    if (player) {
        // An admitted player never answers the password again.
        if (id == PASSWORD_PACKET_ID || id == PASSWORD_PROVIDED_PACKET_ID) return RouteStep::taken;
        return RouteStep::in_game;
    }
    return RouteStep::pre_join;
}

bool Connection::reveal_and_enter_game() {
    // Cleared first, so a value found after a false return comes from this attempt. Both callers
    // use it to tell a postponed reveal, whose frame they keep, from a failed one.
    reveal_held_turn.reset();
    // Gameplay broadcasts reach this client only once the whole reveal went out, so none
    // interleaves with its catch-up.
    try {
        if (!reveal_world_to(*server_, *this)) {
            // The turn's reveal budget ran out: the rest goes out on the next ticks by the
            // server's clock, not only when the joiner sends another frame.
            server_->_hold_reveal_for_next_tick(*this);
            return false;
        }
        // Must precede the greeting, since `send_join_greeting` does nothing while `in_game` is
        // false.
        in_game = true;
        server_->_prune_map_mutations();
        send_join_greeting(*this);
        send_join_rebalance_notice(*this);
    } catch (...) {
        log().exception(std::current_exception(), "reveal_world_to failed");
        return false;
    }
    return true;
}

asio::awaitable<void> Connection::reveal_held_over() {
    // The frame is taken out of the member first, so each exit below decides anew whether it is
    // put back. The explicit clear gives the moved-from vector a known empty state.
    std::vector<std::uint8_t> frame = std::move(reveal_held_frame);
    reveal_held_frame.clear();
    // Ended while held: its peer stays until ENet reports the disconnect, the session does not.
    if (_inbound_closed) {
        reveal_held_turn.reset();
        co_return;
    }
    if (!reveal_and_enter_game()) {
        // Held again for the next tick, the frame with it.
        if (reveal_held_turn) reveal_held_frame = std::move(frame);
        co_return;
    }
    if (frame.empty()) co_return;
    co_await PacketHandler(*server_).handle(player, std::move(frame));
}

asio::awaitable<void> Connection::_route_received(std::vector<std::uint8_t> body) {
    // `_route_step` moves `body` away only when it answers `taken`; for the other two answers it
    // is still whole and can be handed on here.
    switch (_route_step(body)) {
        case RouteStep::in_game:
            // The dispatcher may outlive this binding (a handler can end the session), so it
            // gets its own hold on the player.
            co_await PacketHandler(*server_).handle(player, std::move(body));
            break;
        case RouteStep::pre_join:
            co_await handle_pre_join_packet(std::move(body));
            break;
        case RouteStep::taken:
            break;
    }
}

asio::awaitable<void> Connection::handle_pre_join_packet(std::vector<std::uint8_t> data) {
    if (data.empty()) co_return;
    // Copied out now because `data` is moved into the dispatcher below, while the error message
    // still needs the id.
    const int id = data[0];
    // Password and ticket packets are logged by id and name only, so what the client typed or
    // presented does not reach the log through the hex dump of the other branch.
    if (id == PASSWORD_PACKET_ID || id == PASSWORD_PROVIDED_PACKET_ID ||
        id == packets::SteamSessionTicket::id) {
        log_limited(log(), LogLevel::DEBUG, log_source(), "pre-join", CLIENT_LOG_LIMIT,
                    "PRE-JOIN packet_id=%d (%s)", id, get_packet_name(id));
    } else if (log().is_enabled_for(LogLevel::DEBUG)) {
        // Shows at most the first 32 bytes, which is 64 hex digits, while `len` still gives the
        // full size. The dump is built only when debug logging is on.
        const auto shown =
            std::span<const std::uint8_t>(data).first(std::min(data.size(), PRE_JOIN_HEX_BYTES));
        log_limited(log(), LogLevel::DEBUG, log_source(), "pre-join", CLIENT_LOG_LIMIT,
                    "PRE-JOIN packet_id=%d (%s) len=%d hex=%s", id, get_packet_name(id),
                    data.size(), lower_hex(shown));
    }
    // A packet that does not decode ends its own handling only; the connection keeps its state.
    std::string failure;
    try {
        co_await _dispatch_pre_join(std::move(data));
    } catch (const asio::system_error& error) {
        // An aborted operation means that this coroutine is being cancelled, so it must go on
        // unwinding. This handler has to stand before the general one, which would otherwise catch
        // the same error and report it as a bad packet.
        if (error.code() == asio::error::operation_aborted) throw;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        log_limited(log(), LogLevel::WARNING, log_source(), "pre-join-error", CLIENT_LOG_LIMIT,
                    "Error handling pre-join packet %d from %s: %s", id, address_, failure);
    }
}

asio::awaitable<void> Connection::_dispatch_pre_join(std::vector<std::uint8_t> data) {
    const int id = data[0];
    // The reader starts after the id byte. The ticket and NewPlayerConnection handlers get the
    // whole body instead and skip that byte themselves. Reader and spans look into `data`, which
    // stays in this coroutine's frame until the awaited handler has finished.
    packets::ByteReader reader(std::span<const std::uint8_t>(data).subspan(1));
    switch (id) {
        case PASSWORD_PACKET_ID:
        case PASSWORD_PROVIDED_PACKET_ID:
            co_await _on_join_password(reader);
            co_return;
        case packets::SteamSessionTicket::id:
            co_await _on_session_ticket(data);
            co_return;
        case NEW_PLAYER_CONNECTION_ID:
            co_await _on_new_player_connection(std::move(data));
            co_return;
        case packets::SetClassLoadout::id: {
            packets::SetClassLoadout packet;
            // The first decoder works on its own span, so a throw leaves `reader` at the start of
            // the payload and `packet` as it was constructed. If the second read throws as well,
            // the error reaches `handle_pre_join_packet`, and nothing is cached.
            try {
                packet = decode_set_class_loadout_payload(
                    std::span<const std::uint8_t>(data).subspan(1));
            } catch (const std::exception&) {
                // The packet class reads the layouts the live decoder does not.
                packet.read(reader);
            }
            cache_pre_join_loadout(*this, packet);
            if (log().is_enabled_for(LogLevel::DEBUG)) {
                log_limited(log(), LogLevel::DEBUG, log_source(), "pre-join-loadout",
                            CLIENT_LOG_LIMIT,
                            "Cached pre-join loadout: class_id=%s loadout=%s prefabs=%s "
                            "ugc_tools=%s",
                            packet.class_id, join_ints(packet.loadout), join_texts(packet.prefabs),
                            join_ints(packet.ugc_tools));
            }
            co_return;
        }
        case packets::SetColor::id: {
            const auto packet = packets::read_packet<packets::SetColor>(reader);
            // The mask limits the text to "0xffffff", eight characters and a terminator, so 16
            // bytes are enough. The width of 6 includes the prefix: 0xFF is written as "0x00ff".
            std::array<char, 16> colour{};
            std::snprintf(colour.data(), colour.size(), "%#06x",
                          static_cast<unsigned>(packet.value & 0xFFFFFF));
            log_limited(log(), LogLevel::DEBUG, log_source(), "pre-join", CLIENT_LOG_LIMIT,
                        "Ignored pre-join tool-constructor color: %s", std::string(colour.data()));
            co_return;
        }
        case packets::ClockSync::id: {
            const auto packet = packets::read_packet<packets::ClockSync>(reader);
            send_clock_sync_response(packet.client_time);
            co_return;
        }
        case packets::ClientInMenu::id: {
            const auto packet = packets::read_packet<packets::ClientInMenu>(reader);
            in_menu = packet.in_menu;
            // The menu report also serves as the signal that ends `wait_for_scene_transition`;
            // without an armed transition only `in_menu` changes.
            note_scene_transition_menu(packet.in_menu);
            log_limited(log(), LogLevel::DEBUG, log_source(), "pre-join", CLIENT_LOG_LIMIT,
                        "Client pre-join menu state updated: in_menu=%s",
                        packet.in_menu ? "True" : "False");
            co_return;
        }
        default:
            log_limited(log(), LogLevel::DEBUG, log_source(), "pre-join", CLIENT_LOG_LIMIT,
                        "Unknown pre-join packet ID: %d", id);
            co_return;
    }
}

asio::awaitable<void> Connection::_on_new_player_connection(std::vector<std::uint8_t> body) {
    // `send_state_data` sets `state_sent` late in the handshake and `reset_for_scene_reload`
    // clears both flags, so a join request that belongs to an earlier scene is turned away until
    // the new map and state have gone out.
    if (!map_sent || !state_sent) {
        log().debug(
            "Ignoring NewPlayerConnection from %s before the join handshake completed "
            "(map_sent=%s state_sent=%s)",
            address_, map_sent ? "True" : "False", state_sent ? "True" : "False");
        co_return;
    }
    // The pointer is set from `arm_scene_transition` until `reset_for_scene_reload`, so it marks
    // the whole span in which the old scene is ending, even after the client has reported its
    // menu.
    if (_scene_transition_ready) {
        log().debug("Ignoring NewPlayerConnection from %s during scene transition", address_);
        co_return;
    }
    if (_joining) {
        log().debug("Ignoring duplicate NewPlayerConnection");
        co_return;
    }
    log().debug("Decoding NewPlayerConnection");
    packets::ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
    const auto packet = packets::read_packet<packets::NewPlayerConnection>(reader);
    // Raised only after the packet was decoded, so a malformed one leaves the way open for another
    // try. Admission may suspend, and a second request arriving meanwhile is stopped by the check
    // above.
    _joining = true;
    struct ClearJoining {
        bool& flag;
        // Runs on a normal end, an exception and cancellation alike; a flag left raised would make
        // this connection ignore every later join request.
        ~ClearJoining() { flag = false; }
    } clear{_joining};
    co_await admit_player(*this, packet);
}

// --- session ticket -------------------------------------------------------------------------

asio::awaitable<void> Connection::_on_session_ticket(std::span<const std::uint8_t> body) {
    const double now = monotonic_seconds();
    // Each ticket restarts the whole handshake, map transfer included.
    if (_last_ticket_at && now - *_last_ticket_at < TICKET_REPEAT_INTERVAL) {
        ++repeated_tickets;
        log_limited(log(), LogLevel::INFO, log_source(), "repeated-ticket", CLIENT_LOG_LIMIT,
                    "Ignored repeated SteamSessionTicket from %s (%d so far)", address_,
                    repeated_tickets);
        co_return;
    }
    _last_ticket_at = now;
    if (!ticket_received_) {
        ticket_received_ = true;
        _cancel_ticket_deadline();
        // Uses the same `now` as the repeat check. The raise takes effect before the handshake
        // goes on, so the larger packets that follow the ticket are measured against the session
        // rate.
        decode_budget.set_rate(SESSION_DECODE_BUDGET, now);
        // Set once: a repeated ticket restarts the handshake but not the time it has.
        _start_join_deadline();
    }
    log_limited(log(), LogLevel::INFO, log_source(), "ticket", CLIENT_LOG_LIMIT,
                "Received SteamSessionTicket from %s", address_);
    // A ticket that cannot be read is logged and the handshake goes on. The fields are assigned
    // only after the read succeeded, so such a ticket leaves the key and flight settings of an
    // earlier one in place.
    try {
        packets::ByteReader reader(body.subspan(1));
        const auto packet = packets::read_packet<packets::SteamSessionTicket>(reader);
        const int version = flight::ticket_flight_capability(body);
        flight_capability = version;
        flight_profile_capable = version > 0;
        flight_profile = flight::profile_for_capability(version);
        steam_key = packet.ticket;
        if (packet.ticket.empty())
            log().debug("No steam key (offline mode)");
        else
            log().debug("Steam key set, len=%d", packet.ticket.size());
    } catch (const std::exception& error) {
        log_limited(log(), LogLevel::ERROR, log_source(), "ticket-error", CLIENT_LOG_LIMIT,
                    "Error parsing SteamSessionTicket: %s", error.what());
    }
    co_await _continue_join();
}

void Connection::_start_join_deadline() {
    const double timeout = server_->config.join_timeout_seconds;
    // Two points are derived from one time-out: with 60 seconds, the deadline lies 60 seconds from
    // now and its limit 120.
    join_deadline_at = server_->join_now() + timeout;
    join_deadline_limit_at = *join_deadline_at + timeout;
}

asio::awaitable<void> Connection::_continue_join() {
    // While the password is outstanding the handshake simply ends here. It is taken up again by
    // `_on_join_password`, which calls `send_connection_data` once an answer is accepted.
    if (!_join_password_cleared()) {
        _ask_join_password();
        co_return;
    }
    co_await send_connection_data();
}

// --- password steps -------------------------------------------------------------------------

bool Connection::_join_password_cleared() {
    // The challenge is created on first use and then kept, so its progress survives repeated
    // tickets. The gate is worked out anew for each call from the server's present settings.
    if (!join_password) join_password = std::make_unique<JoinPasswordChallenge>(*this);
    return join_password->cleared(gate_for(server_->join_password_gate, server_->config));
}

void Connection::_ask_join_password() {
    if (!join_password) join_password = std::make_unique<JoinPasswordChallenge>(*this);
    join_password->ask(gate_for(server_->join_password_gate, server_->config));
}

asio::awaitable<void> Connection::_on_join_password(packets::ByteReader& reader) {
    // An answer that arrives before any challenge exists has nothing to be compared with and is
    // dropped.
    if (!join_password) co_return;
    const auto outcome =
        join_password->on_answer(gate_for(server_->join_password_gate, server_->config), reader);
    // Other outcomes send nothing from here and leave the handshake where it is.
    if (outcome == PasswordOutcome::ACCEPTED) co_await send_connection_data();
}

void Connection::_cancel_join_password_timer() {
    if (join_password) join_password->cancel_timer();
}

// --- waiter ---------------------------------------------------------------------------------

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Connection::wait_for_body(
    std::uint8_t packet_id, double timeout) {
    auto waiter = std::make_shared<Waiter>(server_->executor);
    // One waiter per id: a newer wait ends the older one, which wakes without a body unless its
    // packet had already been delivered.
    if (const auto earlier = _waiters.find(packet_id); earlier != _waiters.end()) {
        earlier->second->done = true;
        earlier->second->timer.cancel();
    }
    _waiters[packet_id] = waiter;
    // Removes this waiter however the wait ends: result, time-out or cancellation.
    struct Unregister {
        Connection& connection;
        std::uint8_t id;
        const std::shared_ptr<Waiter>& waiter;
        ~Unregister() {
            // The entry is removed only if it is still this waiter. A newer wait may have taken
            // the place, and erasing by id alone would leave that one registered nowhere, so its
            // packet would never reach it.
            const auto entry = connection._waiters.find(id);
            if (entry != connection._waiters.end() && entry->second == waiter)
                connection._waiters.erase(entry);
        }
    } unregister{*this, packet_id, waiter};
    // Nothing suspends between registering the waiter and starting the wait, so on the event-loop
    // thread no packet can cancel the timer before someone is waiting on it.
    waiter->timer.expires_after(seconds(timeout));
    {
        // Cancelling the timer is the ordinary way to wake this coroutine, so its error code is
        // taken here instead of being thrown. The outcome is read from `body`, not from the code.
        std::error_code ignored;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    waiter->done = true;
    co_return std::move(waiter->body);
}

// --- loader handshake -----------------------------------------------------------------------

asio::awaitable<bool> Connection::send_connection_data(bool require_map_validation) {
    // Checked here as well as in `_continue_join`, because `reload_scene` comes straight to this
    // point without passing through it.
    if (!_join_password_cleared()) {
        log_limited(log(), LogLevel::WARNING, log_source(), "handshake", CLIENT_LOG_LIMIT,
                    "Withheld connection data from %s: join password not given", address_);
        co_return false;
    }
    log_limited(log(), LogLevel::INFO, log_source(), "handshake", CLIENT_LOG_LIMIT,
                "Sending connection data to %s", address_);
    // The slot is claimed before anything is sent, so a client turned away from a full server gets
    // no map transfer.
    const bool claimed = co_await _claim_player_slot();
    if (!claimed) co_return false;
    send_info();
    if (server_->mode && server_->mode->has_pre_validation_map_data())
        server_->mode->send_pre_validation_map_data(*this);
    const bool mapped = co_await send_map_data(require_map_validation);
    if (!mapped) co_return false;
    // The map transfer can suspend for a long time, and the reservation may have been released
    // meanwhile. If it is still held this returns at once; otherwise an id has to be found again
    // before the state data names it.
    const bool kept = co_await _claim_player_slot();
    if (!kept) co_return false;
    send_state_data(reserved_player_id.value_or(-1));
    send_skybox();
    send_existing_players();
    // The rest is the player's choice in the client's own menus, bounded like idling in game.
    // Their clock starts once a scene: a ticket sent again from the menus re-sends the map but
    // gives no more time there (conduct::selection_menus_bound says what bounds them).
    if (!selection_clock_started) {
        selection_clock_started = true;
        in_selection_menus = true;
        selection_idle_seconds = 0.0;
        selection_warned = false;
    }
    co_return true;
}

asio::awaitable<bool> Connection::_claim_player_slot() {
    // Makes the claim repeatable: a second ticket or the second call in one handshake keeps the
    // same id instead of taking another.
    if (reserved_player_id) co_return true;
    int id = server_->get_next_player_id();
    // A bot gives up its slot to a human.
    if (id < 0 && server_->bots) {
        // `arm_scene_transition` and `reset_for_scene_reload` both raise this number. Taken before
        // the suspension, it shows afterwards whether the scene this claim was meant for is still
        // the current one.
        const std::uint64_t epoch = _map_sync_generation;
        const bool retired = co_await server_->bots->make_room_for_human();
        // Whoever left or started over meanwhile reserves nothing: the id would never come back.
        if (peer_ == nullptr || _map_sync_generation != epoch) co_return false;
        // If no bot made room, `id` stays negative and the client is rejected below like on any
        // full server.
        if (retired) id = server_->get_next_player_id();
    }
    if (id < 0) {
        log_limited(log(), LogLevel::WARNING, log_source(), "handshake", CLIENT_LOG_LIMIT,
                    "Server full, rejecting %s", address_);
        disconnect(retail::DISCONNECT::ERROR_FULL);
        co_return false;
    }
    // The id is kept in two places, here and in the server's set, and `_release_reservation` must
    // undo both. No suspension lies between getting the id and recording it, so no other coroutine
    // on this thread can act in between.
    reserved_player_id = id;
    server_->reserved_player_ids.insert(id);
    co_return true;
}

void Connection::_release_reservation() {
    if (!reserved_player_id) return;
    server_->reserved_player_ids.erase(*reserved_player_id);
    reserved_player_id.reset();
}

void Connection::send_info() {
    packets::InitialInfo packet = builders::build_initial_info(*server_);
    // The mode edits the packet before the payload is built from it, so its changes for this
    // connection are part of what is sent.
    if (server_->mode) server_->mode->configure_initial_info_for(*this, packet);
    const auto body =
        builders::initial_info_payload(packet, flight_profile_capable ? flight_capability : 0);
    send(body, true, PACKET_PREFIX);
    log_limited(log(), LogLevel::INFO, log_source(), "handshake", CLIENT_LOG_LIMIT,
                "Sent InitialInfo to %s map=%s mode_key=%d crc=%d", address_, packet.map_name,
                packet.mode_key, packet.checksum);
}

void Connection::send_state_data(int player_id) {
    packets::StateData packet = builders::build_state_data(*server_, player_id);
    // Only the flight-capable client shows map constructs; the stock client keeps its empty list.
    if (flight_profile_capable && packet.prefabs.empty())
        packet.prefabs = map_constructs::map_prefabs(&server_->config);
    send(packet.generate(), true, PACKET_PREFIX_LZF);
    if (server_->mode) server_->mode->send_post_state_data(*this);
    // Set last, after the mode's own packets have been queued: this flag, together with
    // `map_sent`, lets `_on_new_player_connection` accept a join.
    state_sent = true;
}

void Connection::send_skybox() {
    // Three sources are tried in order: the map's own name, the configured default, then the
    // built-in constant. A name that normalises to nothing counts as absent, so the client is
    // still sent a skybox when both settings are unusable.
    std::optional<std::string> name;
    if (server_->world_manager) {
        if (const auto& skybox = server_->world_manager->map_metadata().skybox_name)
            name = world::normalize_skybox_name(std::string_view(*skybox));
    }
    if (!name)
        name = world::normalize_skybox_name(std::string_view(server_->config.default_skybox));
    if (!name) {
        name = FALLBACK_SKYBOX;
        log().warning("Invalid default_skybox; using %s", *name);
    }
    packets::SkyboxData packet;
    packet.name = *name;
    send(packet.generate(), true, PACKET_PREFIX);
}

void Connection::send_existing_players(const Player* new_player) {
    for (const auto& listed : server_->players.snapshot()) {
        // With the default null `new_player` nobody is left out by the comparison, since null
        // entries are already skipped by the first test.
        if (!listed || listed.get() == new_player) continue;
        // A standing classic corpse is listed too: the joiner must still see that body.
        const bool character =
            (listed->alive && listed->spawned) || listed->team == retail::TEAM_SPECTATOR;
        // Looked up only for someone who is not a character already, so the death packet at the
        // end of the loop never follows a living player or a spectator.
        const bool corpse = !character && server_->corpse_lifecycle &&
                            server_->corpse_lifecycle->active_for_join(*listed);
        if (!character && !corpse) continue;
        packets::CreatePlayer create;
        create.player_id = listed->id;
        create.class_id = listed->class_id;
        create.team = internal_team_to_wire(listed->team);
        create.local_language = listed->local_language.value_or(0);
        create.x = static_cast<float>(listed->x);
        create.y = static_cast<float>(listed->y);
        create.z = static_cast<float>(listed->z);
        const auto facing = listed->orientation();
        create.ori_x = static_cast<float>(facing[0]);
        create.ori_y = static_cast<float>(facing[1]);
        create.ori_z = static_cast<float>(facing[2]);
        create.name = listed->name;
        create.loadout = listed->loadout;
        create.prefabs = listed->prefabs;
        send(create.generate(), true, PACKET_PREFIX);
        // The client now knows this life.
        known_player_lives[listed->id] = {listed->roster_identity, listed->replication_generation};
        known_player_deaths.erase(listed->id);
        known_corpse_cleanups.erase(listed->id);
        packets::SetColor colour;
        colour.player_id = listed->id;
        // Keeps the low 24 bits: 0xFF112233 is sent as 0x112233.
        colour.value = listed->block_color & 0xFFFFFF;
        send(colour.generate(), true, PACKET_PREFIX);
        // Sent after the creation, since the client must know the player before it can be told of
        // the death.
        if (corpse) send_player_death(*this, *listed, server_);
    }
}

// --- scene reload ---------------------------------------------------------------------------

void Connection::arm_scene_transition() {
    // A slot claim that is waiting for a bot to leave sees the new number when it resumes and
    // reserves nothing.
    ++_map_sync_generation;
    in_menu = false;
    // Wakes a coroutine still waiting for the previous transition. It holds its own reference to
    // the old event, whose `set` was not raised by this, so it does not mistake the new transition
    // for its own.
    if (_scene_transition_ready) _scene_transition_ready->timer.cancel();
    _scene_transition_ready = std::make_shared<SceneEvent>(server_->executor);
}

void Connection::note_scene_transition_menu(bool menu) {
    if (!menu || !_scene_transition_ready) return;
    // Raised before the timer is cancelled, because the woken coroutine decides by this flag
    // alone.
    _scene_transition_ready->set = true;
    _scene_transition_ready->timer.cancel();
}

asio::awaitable<bool> Connection::wait_for_scene_transition(double timeout) {
    // A local copy keeps the event alive across the wait, even if the member is replaced or reset
    // meanwhile.
    const auto event = _scene_transition_ready;
    if (!event) co_return false;
    // The client may have reached its menu before anyone waited; then there is no timer left to
    // wake us.
    if (event->set) co_return true;
    event->timer.expires_after(seconds(timeout));
    {
        std::error_code ignored;
        co_await event->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // False after a time-out and also when the transition was replaced or reset, since neither
    // raises the flag.
    co_return event->set;
}

void Connection::reset_for_scene_reload() {
    // Checked before anything is changed, so a refused reload leaves the connection as it was.
    if (player) throw std::logic_error("scene reload requires the old Player to be detached");
    ++_map_sync_generation;
    // The woken coroutines run later and find their entries gone, which their clean-up allows for.
    // A wait without a delivered body then ends as if it had timed out.
    for (auto& [id, waiter] : _waiters) {
        waiter->done = true;
        waiter->timer.cancel();
    }
    _waiters.clear();
    // Gives the id back to the server, so the next handshake claims one from scratch.
    _release_reservation();
    map_sent = false;
    state_sent = false;
    join_audio_sent = false;
    pending_selection.reset();
    pending_class_id.reset();
    pending_loadout.clear();
    pending_prefabs.clear();
    pending_ugc_tools.clear();
    in_menu.reset();
    in_game = false;
    // A reload the server starts is a new load: a client that never played has its join time
    // and its menus' clock afresh for it.
    if (join_deadline_at) _start_join_deadline();
    in_selection_menus = false;
    // Lets `send_connection_data` start the selection clock again at zero for the new scene.
    selection_clock_started = false;
    map_mutation_watermark.reset();
    map_mutation_overflow = false;
    map_cell_watermark.reset();
    map_cell_overflow = false;
    map_cell_replay.reset();
    map_air_replay.reset();
    // The new scene begins with a client that knows nobody. `send_existing_players` fills the
    // lives in again; stale entries would claim knowledge that the client lost with the old scene.
    known_player_lives.clear();
    known_player_deaths.clear();
    known_corpse_cleanups.clear();
    known_entity_ids.clear();
    if (_scene_transition_ready) _scene_transition_ready->timer.cancel();
    // Lifts the refusal in `_on_new_player_connection` for the transition; `map_sent` and
    // `state_sent` then hold joins back until the new handshake is through.
    _scene_transition_ready.reset();
}

asio::awaitable<bool> Connection::reload_scene() {
    // The reset must come first: it drops the old reservation and the sent flags that the
    // handshake then builds up again. Ticket and password state are left alone, so the client need
    // not present a new ticket, and the join greeting is not repeated.
    reset_for_scene_reload();
    const bool sent = co_await send_connection_data(true);
    co_return sent;
}

}  // namespace kelvarn
