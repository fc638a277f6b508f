/*
 * Works out whether players outside can reach the server on its UDP port, and turns what it learns
 * into findings to show the user. check_connection gathers the facts in turn: the LAN address, the
 * public address as web services report it, the router's own outside address over UPnP, then A2S
 * probes on loopback and through the public address. It hands them to assess, which does no
 * network work and only words the result. A fact that could not be learned travels as an empty
 * optional, so a failed step narrows the findings without stopping the check. The network calls
 * block, and nothing is kept between calls.
 */
#include "desktop/logic/reachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "desktop/logic/port_forwarding.h"
#include "server/base/https_client.h"
#include "server/base/unique_fd.h"
#include "shared/text.h"

namespace kelvarn::desktop {

namespace {

// Gives the address in host byte order, so the range tests below can mask it as a plain number.
// Surrounding whitespace is stripped first, which lets a web answer ending in a newline parse; a
// host name or IPv6 text yields nullopt.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    in_addr address{};
    const std::string copy(text::strip(text));
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

bool in_range(std::uint32_t address, std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == (network & mask);
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
    // Each part is widened to unsigned before the shift: 192 << 24 does not fit in a signed int.
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// Loopback (127/8) and link-local (169.254/16) count as private here too, beside the three RFC
// 1918 ranges.
bool is_private(std::uint32_t a) {
    return in_range(a, ip(10, 0, 0, 0), 8) || in_range(a, ip(172, 16, 0, 0), 12) ||
           in_range(a, ip(192, 168, 0, 0), 16) || in_range(a, ip(127, 0, 0, 0), 8) ||
           in_range(a, ip(169, 254, 0, 0), 16);
}

// Addresses that are neither private nor globally routable (reserved, documentation,
// multicast, this network, broadcast).
bool is_special(std::uint32_t a) {
    return in_range(a, ip(0, 0, 0, 0), 8) || in_range(a, ip(100, 64, 0, 0), 10) ||
           in_range(a, ip(192, 0, 0, 0), 24) || in_range(a, ip(192, 0, 2, 0), 24) ||
           in_range(a, ip(198, 18, 0, 0), 15) || in_range(a, ip(198, 51, 100, 0), 24) ||
           in_range(a, ip(203, 0, 113, 0), 24) || in_range(a, ip(224, 0, 0, 0), 4) ||
           in_range(a, ip(240, 0, 0, 0), 4);
}

bool globally_routable(std::uint32_t a) {
    return !is_private(a) && !is_special(a);
}

}  // namespace

std::string a2s_probe_request() {
    // The explicit length of 24 covers four 0xFF bytes, 0x54 and the 19 characters of text. The
    // protocol wants the text's closing zero byte sent as well, so it is appended, making 25
    // bytes.
    return std::string("\xFF\xFF\xFF\xFF\x54Source Engine Query", 24) + std::string(1, '\0');
}

// Finds the address this computer would use to reach the target by asking the kernel for its
// route. Returns nullopt when the target is no IPv4 address or no route exists.
std::optional<std::string> local_ip(std::string_view target) {
    const auto address = parse_ipv4(target);
    if (!address) return std::nullopt;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::nullopt;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    remote.sin_addr.s_addr = htonl(*address);
    // Connecting a UDP socket sends no packet; it only fixes the route and the source address,
    // which getsockname then reads. The port therefore needs no listener.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    const std::string out = text;
    // An address starting with "0." means no real source address was chosen, so it counts as
    // unknown.
    if (out.rfind("0.", 0) == 0) return std::nullopt;
    return out;
}

std::vector<std::string> public_ip_services() {
    std::vector<std::string> services;
    const char* value = std::getenv(std::string(PUBLIC_IP_SERVICES_VARIABLE).c_str());
    if (value == nullptr) return services;
    std::string list(value);
    // Commas become spaces so that either can separate entries, and empty entries vanish: "a,,b c"
    // gives a, b and c.
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream words(list);
    // The count is tested before the next word is read, so entries past the limit are ignored.
    for (std::string word; services.size() < MAX_PUBLIC_IP_SERVICES && words >> word;) {
        services.push_back(word);
    }
    return services;
}

// Asks the services in order and returns the first answer that is a globally routable IPv4
// address. The timeout is handed to each request anew, so several slow services add up. An empty
// list gives nullopt without any request.
std::optional<std::string> public_ip(double timeout, const std::vector<std::string>& services) {
    for (const auto& service : services) {
        try {
            auto response = https::get(service, timeout, {}, {}, PUBLIC_IP_USER_AGENT);
            char buffer[64];
            std::size_t got = 0;
            // One read may return only part of the answer, so reading goes on until the end or 64
            // bytes. That is ample for an address, and a longer page is cut off and then fails to
            // parse.
            while (got < sizeof buffer) {
                const std::size_t n = response->read(buffer + got, sizeof buffer - got);
                if (n == 0) break;
                got += n;
            }
            std::string answer;
            for (std::size_t i = 0; i < got; ++i) {
                const auto c = static_cast<unsigned char>(buffer[i]);
                // A byte outside ASCII becomes '?', which makes the parse fail and keeps such
                // bytes out of the returned text.
                answer += c < 0x80 ? static_cast<char>(c) : '?';
            }
            const std::string trimmed(text::strip(answer));
            if (const auto address = parse_ipv4(trimmed); address && globally_routable(*address)) {
                return trimmed;
            }
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::string classify(std::string_view address) {
    const auto parsed = parse_ipv4(address);
    if (!parsed) return "unknown";
    if (in_range(*parsed, ip(100, 64, 0, 0), 10)) return "cgnat";
    if (is_private(*parsed)) return "private";
    if (globally_routable(*parsed)) return "public";
    return "unknown";
}

// Sends one query and waits for one datagram; there is no resend. False covers bad arguments and
// socket errors as well as silence, and the host must be a numeric IPv4 address because no name is
// looked up.
bool a2s_probe(const std::string& host, int port, double timeout) {
    const auto address = parse_ipv4(host);
    if (!address || port < 1 || port > 65535) return false;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(*address);
    const std::string request = a2s_probe_request();
    if (::sendto(socket.get(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&remote), sizeof remote) < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    pollfd entry{socket.get(), POLLIN, 0};
    for (;;) {
        // The remaining time is worked out afresh on each pass, so a poll interrupted by a signal
        // resumes without extending the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0) return false;
        // Only the four 0xFF bytes that open a single-packet reply are checked, so a challenge
        // counts as an answer just as full server info does. The first datagram decides the result
        // either way.
        return n >= 4 && std::string_view(buffer, 4) == "\xFF\xFF\xFF\xFF";
    }
}

std::vector<Finding> assess(int port, bool server_running, std::optional<bool> local_answer,
                            const std::optional<std::string>& lan_ip,
                            const std::optional<std::string>& public_address,
                            const std::optional<std::string>& router_external,
                            const ForwardResult* forwarding, std::optional<bool> hairpin_answer) {
    std::vector<Finding> out;
    const std::string port_text = std::to_string(port);
    // This finding is added unconditionally and comes first; check_connection relies on that when
    // it inserts its own notice right after it.
    out.push_back({"info", "This computer: " + lan_ip.value_or("unknown") +
                               "  |  Public address: " + public_address.value_or("unknown")});
    if (!server_running) {
        out.push_back({"warn", "Start the server first: the checks below need it answering."});
    } else if (local_answer == true) {
        out.push_back({"ok", "The server answers on UDP " + port_text + " on this computer."});
    } else {
        out.push_back({"bad", "The server does not answer on UDP " + port_text +
                                  " locally yet (still starting, or blocked)."});
    }
    // Both addresses are needed for a comparison; with either unknown, nothing is said about
    // carrier-grade NAT.
    if (router_external && public_address) {
        if (*router_external != *public_address) {
            const std::string kind = classify(*router_external);
            if (kind == "cgnat" || kind == "private") {
                out.push_back(
                    {"bad", "Your router's outside address (" + *router_external +
                                ") is not your public address: your provider uses carrier-grade "
                                "NAT, so port forwarding cannot reach you. Use Steam P2P, or ask "
                                "your provider for a public IPv4 address."});
            } else {
                out.push_back({"warn", "Router reports " + *router_external +
                                           " but the internet sees " + *public_address +
                                           "; there may be a second router in front of this one."});
            }
        } else {
            out.push_back(
                {"ok", "Your router has the public address directly (no carrier-grade NAT)."});
        }
    }
    if (forwarding != nullptr) {
        if (forwarding->ok) {
            std::vector<std::string> ports;
            for (int p : forwarding->ports) ports.push_back(std::to_string(p));
            out.push_back({"ok", "Automatic forwarding is active (" + forwarding->method +
                                     ": UDP " + text::join(ports, ", ") + ")."});
        } else {
            out.push_back({"warn", "Automatic forwarding failed: " + forwarding->message});
        }
    }
    // The optional has three states: true proves the loop through the router works, false is
    // inconclusive, and empty means the probe was not made and adds nothing.
    if (hairpin_answer == true) {
        out.push_back({"ok", "The server answered through your public address " +
                                 public_address.value_or("") + ":" + port_text +
                                 ". The router forwards the port; an outside firewall at your "
                                 "provider could still block it."});
    } else if (hairpin_answer == false && server_running && local_answer == true) {
        out.push_back({"info", "No answer through " +
                                   public_address.value_or("the public address") + ":" + port_text +
                                   ". Many routers cannot loop back to their own address, so "
                                   "this does not prove the port is closed."});
    }
    out.push_back({"info", "Final test: ask a friend outside your network to join " +
                               public_address.value_or("your public address") + ":" + port_text +
                               ". No website can reliably test a UDP game port."});
    return out;
}

ConnectionCheck check_connection(int port, bool server_running,
                                 const std::optional<ForwardResult>& forwarding,
                                 const std::optional<UPnPClient>& held_router,
                                 const CheckTargets& targets) {
    // An injected probe replaces the real one for both the local and the public check.
    const auto probe = [&](const std::string& host) {
        return targets.probe ? targets.probe(host, port) : a2s_probe(host, port);
    };
    ConnectionCheck check;
    check.lan = local_ip();
    check.public_address = public_ip(4.0, targets.public_ip_services);
    try {
        if (held_router) {
            // external_ip is not const, so it is called on a copy and the caller's held router
            // stays untouched.
            UPnPClient router = *held_router;
            check.router_external = router.external_ip();
        } else {
            check.router_external =
                UPnPClient::discover(CHECK_ROUTER_SEARCH_SECONDS, targets.router_search)
                    .external_ip();
        }
    } catch (const std::exception&) {
        // No router that speaks UPnP: its outside address stays unknown.
    }
    // With the server stopped both answers stay empty rather than false, so assess reports that it
    // must be started instead of a failed probe.
    if (server_running) {
        check.local_answer = probe("127.0.0.1");
        // Through the public address only when the server answers at all: a silent hairpin
        // then says something about the router, not about a server still starting.
        if (check.public_address && *check.local_answer) {
            check.hairpin_answer = probe(*check.public_address);
        }
    }
    check.findings =
        assess(port, server_running, check.local_answer, check.lan, check.public_address,
               check.router_external, forwarding ? &*forwarding : nullptr, check.hairpin_answer);
    if (targets.public_ip_services.empty()) {
        // Inserting at position 1 is valid because assess returns at least its address line and
        // the closing advice. The notice thus directly follows the line that shows the public
        // address as unknown.
        check.findings.insert(check.findings.begin() + 1,
                              Finding{"info", std::string(NO_PUBLIC_IP_SERVICE)});
    }
    return check;
}

}  // namespace kelvarn::desktop
