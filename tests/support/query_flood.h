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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/raw_datagrams.h"

namespace kelvarn::test {

// Spoofed server-browser requests from `sources` loopback sources at `rate` a second, on a
// thread of its own: in turn a bare INFO, an INFO with the query string, a challenge request and
// an INFO with a guessed challenge. With `prefixes` 0 the sources are the addresses 127.2.0.0
// upwards, one port each; otherwise they are spread over that many /24s (127.2.0.0/24 upwards,
// at most 65,024), the k-th in the /24 k % prefixes, so consecutive datagrams come from other
// networks, and past 256 addresses a /24 from other ports as well (up to 64). Meanwhile a
// browser asks now and then from a new address as the protocol goes (INFO, the challenge it is
// answered with, INFO with that challenge) and counts the INFO replies it got.
class QueryFlood {
  public:
    static constexpr int MAX_PREFIXES = 65024;
    static constexpr int MAX_PORTS = 64;

    QueryFlood(std::uint16_t port, int sources, double rate, int prefixes = 0)
        : port_(port),
          sources_(std::max(sources, 1)),
          rate_(rate),
          prefixes_(std::clamp(prefixes, 0, MAX_PREFIXES)) {}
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
                int attempts = 0;
                if (probe(wait, tries, &attempts)) {
                    ++answered_;
                    if (attempts == 1) ++first_try_;
                }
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
    // New browsers answered at their first try.
    int answered_first_try() const { return first_try_.load(); }

    /// One new source (127.3.0.0 upwards) asks for INFO as a browser does, each answer within
    /// `wait`, trying the exchange up to `tries` times from that one socket, as a browser tries
    /// again; true when the INFO came, with the tries it took in `attempts`.
    bool probe(std::chrono::milliseconds wait, int tries = 1, int* attempts = nullptr) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F030000u + static_cast<std::uint32_t>(++probes_));
        const sockaddr_in to = server();
        auto ask = [&](const Request& request) -> std::optional<Request> {
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            Request reply(1400);
            const long n = receive_from_port(fd, port_, reply.data(), reply.size(), wait);
            if (n < 5) return std::nullopt;
            reply.resize(static_cast<std::size_t>(n));
            return reply;
        };
        bool answered = false;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) tries = 0;
        for (int attempt = 0; attempt < tries && !answered; ++attempt) {
            if (attempts != nullptr) *attempts = attempt + 1;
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
    // The k-th source: its address (network order) and which of the sender's sockets (ports).
    std::pair<std::uint32_t, std::size_t> source(std::uint64_t k) const {
        if (prefixes_ == 0) return {htonl(0x7F020000u + static_cast<std::uint32_t>(k)), 0};
        const auto prefixes = static_cast<std::uint64_t>(prefixes_);
        const auto network = static_cast<std::uint32_t>(0x200 + k % prefixes);
        const auto host = static_cast<std::uint32_t>((k / prefixes) % 256);
        return {htonl(0x7F000000u | (network << 8) | host),
                static_cast<std::size_t>(k / (prefixes * 256))};
    }
    void run() {
        std::size_t ports = 1;
        if (prefixes_ > 0) {
            const auto per_port = static_cast<std::size_t>(prefixes_) * 256;
            ports = std::min<std::size_t>(
                MAX_PORTS, (static_cast<std::size_t>(sources_) + per_port - 1) / per_port);
        }
        const auto sources = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(sources_),
            prefixes_ == 0 ? static_cast<std::uint64_t>(sources_)
                           : static_cast<std::uint64_t>(prefixes_) * 256 * ports);
        std::vector<int> fds;
        for (std::size_t i = 0; i < ports; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd >= 0) fds.push_back(fd);
        }
        if (fds.size() == ports) run_on(fds, sources);
        for (const int fd : fds) ::close(fd);
    }
    void run_on(const std::vector<int>& fds, std::uint64_t sources) {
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
            const std::uint64_t round = count / sources;
            const Request& request = requests[(count + round) % requests.size()];
            const auto [address, socket] = source(count % sources);
            // The source address of each datagram, set per send.
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = address;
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
            ::sendmsg(fds[socket], &message, MSG_DONTWAIT);
            ++count;
            sent_.store(count);
        }
    }

    std::uint16_t port_;
    int sources_;
    double rate_;
    int prefixes_;
    int paced_ = -1;
    std::atomic<int> probes_{0};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<int> asked_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> first_try_{0};
    std::thread thread_;
    std::thread prober_;
};

}  // namespace kelvarn::test
