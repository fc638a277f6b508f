#pragma once

// Spoofed server-browser traffic on loopback: a sender whose every datagram leaves from another
// 127.x address, and a browser that asks from a new address now and then. loadgen's query flood
// and the query handler's live tests share it.

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace kelvarn::test {

// Spoofed server-browser requests from `sources` loopback addresses (127.2.0.0 upwards, one
// port each) at `rate` a second, on a thread of its own: in turn a bare INFO, an INFO with the
// query string, a challenge request and an INFO with a guessed challenge. Meanwhile a browser
// asks now and then from a new address as the protocol goes (INFO, the challenge it is
// answered with, INFO with that challenge) and counts the INFO replies it got.
class QueryFlood {
  public:
    QueryFlood(std::uint16_t port, int sources, double rate)
        : port_(port), sources_(sources), rate_(rate) {}
    ~QueryFlood() { stop(); }

    /// Starts the sender and, with `browsing`, the browser that asks every quarter second, each
    /// new browser trying the exchange up to `tries` times and waiting `wait` for each answer.
    void start(bool browsing = true, int tries = 1,
               std::chrono::milliseconds wait = std::chrono::milliseconds(250)) {
        running_ = true;
        thread_ = std::thread([this] { run(); });
        if (!browsing) return;
        prober_ = std::thread([this, tries, wait] {
            while (running_) {
                ++asked_;
                if (probe(wait, tries)) ++answered_;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (prober_.joinable()) prober_.join();
    }
    /// Has the sender wait while `server_socket` (the server's, in this process) holds more than
    /// half of its receive buffer. A server starved of processor by a busy machine would have the
    /// kernel drop what overflows, browsers' requests among them, which no choice of the server
    /// can mend; paced, the flood tests the server's own choices. Call before start().
    void pace_to(int server_socket) { paced_ = server_socket; }
    std::uint64_t sent() const { return sent_.load(); }
    // New browsers that asked, and those answered.
    int asked() const { return asked_.load(); }
    int answered() const { return answered_.load(); }

    /// One new source (127.3.0.0 upwards) asks for INFO as a browser does, each answer within
    /// `wait`, trying the exchange up to `tries` times; true when the INFO came.
    bool probe(std::chrono::milliseconds wait, int tries = 1) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F030000u + static_cast<std::uint32_t>(++probes_));
        const sockaddr_in to = server();
        auto ask = [&](const Request& request) -> std::optional<Request> {
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
            Request reply(1400);
            const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            if (n < 5) return std::nullopt;
            reply.resize(static_cast<std::size_t>(n));
            return reply;
        };
        bool answered = false;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) tries = 0;
        for (int attempt = 0; attempt < tries && !answered; ++attempt) {
            std::optional<Request> reply = ask(info(std::nullopt));
            if (reply && reply->size() == 9 && (*reply)[4] == 0x41) {
                std::int32_t challenge = 0;
                std::memcpy(&challenge, reply->data() + 5, 4);
                reply = ask(info(challenge));
            }
            answered = reply && (*reply)[4] == 0x49;
        }
        ::close(fd);
        return answered;
    }

  private:
    using Request = std::vector<std::uint8_t>;
    static Request info(std::optional<std::int32_t> challenge) {
        Request out{0xFF, 0xFF, 0xFF, 0xFF, 0x54};
        const char query[] = "Source Engine Query";
        out.insert(out.end(), query, query + sizeof query);  // with its NUL
        if (challenge) {
            for (int i = 0; i < 4; ++i)
                out.push_back(
                    static_cast<std::uint8_t>(static_cast<std::uint32_t>(*challenge) >> (8 * i)));
        }
        return out;
    }
    sockaddr_in server() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }
    bool server_busy() const {
        if (paced_ < 0) return false;
        std::uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof memory;
        if (::getsockopt(paced_, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return false;
        return memory[SK_MEMINFO_RMEM_ALLOC] > memory[SK_MEMINFO_RCVBUF] / 2;
    }
    void run() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return;
        const sockaddr_in to = server();
        const std::array<Request, 4> requests{
            Request{0xFF, 0xFF, 0xFF, 0xFF, 0x54}, info(std::nullopt),
            Request{0xFF, 0xFF, 0xFF, 0xFF, 0x57}, info(0x12345678)};
        const auto began = std::chrono::steady_clock::now();
        std::uint64_t count = 0;
        while (running_) {
            const double due =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (static_cast<double>(count) >= due * rate_ || server_busy()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            // Each source's requests change kind from one round of the sources to the next.
            const std::uint64_t round = count / static_cast<std::uint64_t>(sources_);
            const Request& request = requests[(count + round) % requests.size()];
            // The source address of each datagram, set per send.
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr =
                htonl(0x7F020000u + static_cast<std::uint32_t>(count % sources_));
            char control[CMSG_SPACE(sizeof info)] = {};
            iovec data{const_cast<std::uint8_t*>(request.data()), request.size()};
            msghdr message{};
            message.msg_name = const_cast<sockaddr_in*>(&to);
            message.msg_namelen = sizeof to;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
            ::sendmsg(fd, &message, MSG_DONTWAIT);
            ++count;
            sent_.store(count);
        }
        ::close(fd);
    }

    std::uint16_t port_;
    int sources_;
    double rate_;
    int paced_ = -1;
    std::atomic<int> probes_{0};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<int> asked_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
    std::thread prober_;
};

}  // namespace kelvarn::test
