#pragma once

// The in-game dispatcher: one handler per client packet id, in a process-wide table that the
// handler modules fill once before the first packet is routed. The table knows no gameplay;
// each module enters its own handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/session/runtime_decoders.h"
#include "shared/packets/byte_codec.h"

namespace kelvarn {

class KelvarnServer;
class Player;

// A handler awaits one decoded packet from an admitted player. Both references outlive the
// handler: the dispatcher holds the player and the packet until it returns.
template <class Packet>
using PacketHandlerFn = asio::awaitable<void> (*)(KelvarnServer&, const std::shared_ptr<Player>&,
                                                  const Packet&);

// One table entry: the packet class's name, and the step that decodes the payload (the bytes
// after the id byte) and awaits the handler. Decoding errors leave `run` as exceptions.
struct HandlerEntry {
    std::string packet_name;
    std::function<asio::awaitable<void>(KelvarnServer&, const std::shared_ptr<Player>&,
                                        std::span<const std::uint8_t>)>
        run;
};

namespace handlers_detail {

void enter_handler(int packet_id, HandlerEntry entry);

// The hand decoder's record when one exists for the id and gives a Packet; the class
// otherwise.
template <class T, class Variant>
struct is_alternative;
template <class T, class... Types>
struct is_alternative<T, std::variant<Types...>>
    : std::bool_constant<(std::is_same_v<T, Types> || ...)> {};

template <class Packet>
Packet decode_for_handler(int packet_id, std::span<const std::uint8_t> payload) {
    if constexpr (is_alternative<Packet, RuntimePacket>::value) {
        if (auto runtime = decode_runtime_packet(packet_id, payload)) {
            if (auto* record = std::get_if<Packet>(&*runtime)) return std::move(*record);
        }
    }
    packets::ByteReader reader(payload);
    return packets::read_packet<Packet>(reader);
}

}  // namespace handlers_detail

// Enters `handler` under `packet_id` (the packet's own id by default), replacing an earlier
// handler for that id. `name` is the packet class's name as the DECODE line shows it.
template <class Packet>
void register_handler(std::string name, PacketHandlerFn<Packet> handler,
                      int packet_id = Packet::id) {
    HandlerEntry entry;
    entry.packet_name = std::move(name);
    entry.run = [handler, packet_id](
                    KelvarnServer& server, const std::shared_ptr<Player>& player,
                    std::span<const std::uint8_t> payload) -> asio::awaitable<void> {
        const Packet packet = handlers_detail::decode_for_handler<Packet>(packet_id, payload);
        co_await handler(server, player, packet);
    };
    handlers_detail::enter_handler(packet_id, std::move(entry));
}

// Enters `handler` under `packet_id` for a layout that only a hand decoder reads: `decode`
// turns the payload into the record (raising on a bad body) and the packet class is not used.
template <class Record, class Decoder>
void register_hand_decoded_handler(int packet_id, std::string name, Decoder decode,
                                   PacketHandlerFn<Record> handler) {
    HandlerEntry entry;
    entry.packet_name = std::move(name);
    entry.run = [handler, decode, packet_id](
                    KelvarnServer& server, const std::shared_ptr<Player>& player,
                    std::span<const std::uint8_t> payload) -> asio::awaitable<void> {
        const Record record = decode(packet_id, payload);
        co_await handler(server, player, record);
    };
    handlers_detail::enter_handler(packet_id, std::move(entry));
}

// The entry for an id, or null; the handler modules are installed on the first call.
const HandlerEntry* find_handler(int packet_id);

// Routes the packets of admitted players. One is made per packet; it only keeps the server.
class PacketHandler {
  public:
    explicit PacketHandler(KelvarnServer& server) : server_(server) {}

    // Decodes one body (id byte first) and awaits its handler. A failure is logged (at most
    // once per 10 s per id) and dropped; the player stays. Cancellation passes through.
    asio::awaitable<void> handle(std::shared_ptr<Player> player, std::vector<std::uint8_t> data);

  private:
    KelvarnServer& server_;
};

// PacketHandler(server).handle(player, data).
asio::awaitable<void> handle_packet(KelvarnServer& server, std::shared_ptr<Player> player,
                                    std::vector<std::uint8_t> data);

}  // namespace kelvarn
