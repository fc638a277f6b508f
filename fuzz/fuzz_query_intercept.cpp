// Every datagram of the game port passes the query intercept: arbitrary bytes never throw out of
// it, and only the LAN probes and the A2S prefix ever get a reply.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/online/a2s_handler.h"

namespace {

kelvarn::KelvarnServer& fuzz_server() {
    static asio::io_context io;
    static kelvarn::KelvarnServer server = [] {
        kelvarn::ServerConfig config;
        config.default_map = "no-such-map";
        return kelvarn::KelvarnServer(io.get_executor(), config);
    }();
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelvarn::KelvarnServer& server = fuzz_server();
    kelvarn::A2SHandler& handler = *server.a2s_handler;
    const std::span<const std::uint8_t> bytes(data, size);
    const kelvarn::QuerySender sender{htonl(0x7F000001), 27015};
    handler.intercept(sender, bytes);
    std::optional<std::vector<std::uint8_t>> reply;
    try {
        reply = handler.reply_for(sender, bytes);
    } catch (...) {
        __builtin_trap();
    }
    if (!reply) return 0;
    const bool probe = (size == 5 && std::memcmp(data, "HELLO", 5) == 0) ||
                       (size == 8 && std::memcmp(data, "HELLOLAN", 8) == 0);
    const bool query = size >= 5 && std::memcmp(data, "\xFF\xFF\xFF\xFF", 4) == 0;
    if (!probe && !query) __builtin_trap();
    if (query && (reply->size() < 5 || std::memcmp(reply->data(), "\xFF\xFF\xFF\xFF", 4) != 0))
        __builtin_trap();
    return 0;
}
