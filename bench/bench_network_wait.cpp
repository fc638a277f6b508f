// The network pump's sleep when it ends at once, as under a flood: a datagram already waits on
// the game port's socket (never read, so it stays readable). One iteration is one wait.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "server/host/network_wait.h"

namespace kelvarn {
namespace {

void BM_NetworkWaitWithADatagramWaiting(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint8_t byte = 1;
    ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);

    asio::io_context io;
    NetworkWait wait(io.get_executor());
    wait.watch(fd);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                const auto now = NetworkWait::Clock::now();
                co_await wait.wait_until(now + std::chrono::seconds(60));
            }
        },
        asio::detached);
    io.run();
    wait.release();
    ::close(fd);
}
BENCHMARK(BM_NetworkWaitWithADatagramWaiting);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();
