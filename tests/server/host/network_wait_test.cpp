// The network pump's sleep on a real UDP socket: it ends when a datagram arrives, at its
// deadline, or on a wake (also one that came before the wait), and it lets go of the socket
// without closing it. After a service it never ends before the minimum spacing unless woken.

#include "server/host/network_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using Clock = NetworkWait::Clock;

// A UDP socket bound to a free port on 127.0.0.1, and a way to send a datagram to it.
class LoopbackSocket {
  public:
    LoopbackSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    }
    ~LoopbackSocket() { ::close(fd); }
    void poke() const {
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const std::uint8_t byte = 1;
        ::sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(sender);
    }
    bool open() const { return ::fcntl(fd, F_GETFD) != -1; }

    int fd = -1;
    sockaddr_in address{};
};

TEST(NetworkWait, EndsOnADatagramAtTheDeadlineOrOnAWake) {
    struct Case {
        const char* name;
        bool poke;         // a datagram waits on the socket
        bool wake_before;  // a wake came before the wait
        bool watch;        // the socket is watched
        bool expect_woken;
    };
    const Case cases[] = {
        {"datagram", true, false, true, false},
        {"deadline", false, false, true, false},
        {"earlier wake", false, true, true, true},
        {"datagram but not watched: the deadline", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        LoopbackSocket socket;
        NetworkWait wait(io.get_executor());
        if (c.watch) wait.watch(socket.fd);
        if (c.poke) socket.poke();
        if (c.wake_before) wait.wake();
        // A datagram or a wake must end the wait long before this deadline.
        const bool early = (c.poke && c.watch) || c.wake_before;
        const auto deadline = Clock::now() + (early ? 60s : 20ms);
        const auto started = Clock::now();
        const bool woken = test::run_to_end(io, wait.wait_until(deadline));
        EXPECT_EQ(woken, c.expect_woken);
        EXPECT_LT(Clock::now() - started, 30s);
        if (!early) {
            EXPECT_GE(Clock::now(), deadline);
        }
        wait.release();
        EXPECT_TRUE(socket.open()) << "release must not close the socket";
    }
}

TEST(NetworkWait, AWakeDuringTheWaitEndsItAndIsNotCarriedOver) {
    asio::io_context io;
    LoopbackSocket socket;
    NetworkWait wait(io.get_executor());
    wait.watch(socket.fd);
    std::optional<bool> first;
    asio::co_spawn(io, wait.wait_until(Clock::now() + 60s),
                   [&](std::exception_ptr, bool woken) { first = woken; });
    io.run_for(5ms);
    ASSERT_FALSE(first);
    wait.wake();
    for (int i = 0; i < 100 && !first; ++i) io.poll();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    // The wake was used up: the next wait lasts until its deadline.
    const auto deadline = Clock::now() + 20ms;
    EXPECT_FALSE(test::run_to_end(io, wait.wait_until(deadline)));
    EXPECT_GE(Clock::now(), deadline);
}

TEST(NetworkWait, AfterAServiceWaitsOutTheSpacingThenTheSocket) {
    struct Case {
        const char* name;
        bool poke;  // a datagram waits on the socket
        bool wake_before;
        bool expect_woken;
    };
    const Case cases[] = {
        {"datagram waiting: the spacing still passes", true, false, false},
        {"nothing: until the latest time", false, false, false},
        {"earlier wake", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        LoopbackSocket socket;
        NetworkWait wait(io.get_executor());
        wait.watch(socket.fd);
        if (c.poke) socket.poke();
        if (c.wake_before) wait.wake();
        const auto serviced = Clock::now();
        const auto latest = serviced + (c.poke ? 60s : 20ms);
        const bool woken = test::run_to_end(io, wait.wait_after_service(serviced, latest));
        EXPECT_EQ(woken, c.expect_woken);
        EXPECT_LT(Clock::now() - serviced, 30s);
        if (!c.wake_before) {
            EXPECT_GE(Clock::now(), serviced + NETWORK_SERVICE_MIN_SPACING);
        }
        if (!c.poke) {
            EXPECT_GE(Clock::now(), latest);
        }
    }
}

TEST(NetworkWait, AfterABusyServiceALateDatagramOrAWakeStillEndsTheSleep) {
    for (const bool wake : {false, true}) {
        SCOPED_TRACE(wake ? "wake" : "late datagram");
        asio::io_context io;
        LoopbackSocket socket;
        NetworkWait wait(io.get_executor());
        wait.watch(socket.fd);
        // A datagram within the spacing: the next sleep waits out the spacing first.
        socket.poke();
        ASSERT_FALSE(
            test::run_to_end(io, wait.wait_after_service(Clock::now(), Clock::now() + 60s)));
        char drained[16];
        ASSERT_EQ(::recv(socket.fd, drained, sizeof drained, 0), 1);

        std::optional<bool> woken;
        io.restart();
        asio::co_spawn(io, wait.wait_after_service(Clock::now(), Clock::now() + 60s),
                       [&](std::exception_ptr, bool result) { woken = result; });
        io.run_for(5ms);
        ASSERT_FALSE(woken) << "nothing arrived, the sleep must go on";
        if (wake)
            wait.wake();
        else
            socket.poke();
        const auto started = Clock::now();
        while (!woken && Clock::now() - started < 30s) io.run_for(1ms);
        ASSERT_TRUE(woken);
        EXPECT_EQ(*woken, wake);
    }
}

// A wait that can end at once (a datagram already waiting, a wake already given) still lets
// the loop's other work run first: a pump looping over such waits under a flood would never
// suspend, and the step owed after it and every call posted to the loop would wait for the
// flood to end.
TEST(NetworkWait, AWaitThatEndsAtOnceLetsTheLoopsOtherWorkRunFirst) {
    for (const bool wake : {false, true}) {
        SCOPED_TRACE(wake ? "a wake given" : "a datagram waiting");
        asio::io_context io;
        LoopbackSocket socket;
        NetworkWait wait(io.get_executor());
        wait.watch(socket.fd);
        socket.poke();  // never read: the socket stays readable
        constexpr int WAITS = 3;
        int ended = 0;
        std::optional<int> ended_when_other_work_ran;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < WAITS; ++i) {
                    if (wake) wait.wake();
                    // A service long past: the spacing is no reason to wait.
                    co_await wait.wait_after_service(Clock::now() - 1s, Clock::now() + 60s);
                    ++ended;
                }
            },
            asio::detached);
        asio::post(io, [&] { ended_when_other_work_ran = ended; });
        io.run_for(30s);
        ASSERT_EQ(ended, WAITS);
        ASSERT_TRUE(ended_when_other_work_ran);
        EXPECT_LT(*ended_when_other_work_ran, WAITS);
    }
}

TEST(NetworkWait, DestroyedWhileWatchingLeavesTheSocketOpen) {
    asio::io_context io;
    LoopbackSocket socket;
    {
        NetworkWait wait(io.get_executor());
        wait.watch(socket.fd);
    }
    EXPECT_TRUE(socket.open());
}

}  // namespace
}  // namespace kelvarn
