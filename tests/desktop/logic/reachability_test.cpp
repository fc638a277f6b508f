/*
 * Checks the pure logic that sorts addresses, builds the query packet and turns network facts into
 * ordered advice, then the reading of the lookup services from the environment. Nothing here opens
 * a socket: each probe outcome is passed to assess as an optional, where nullopt stands for a
 * probe that gave no result. The findings are flattened to strings so that wording, level and
 * order are compared together. The last test changes the process environment and clears its
 * variable at the end.
 */
#include "desktop/logic/reachability.h"

#include <gtest/gtest.h>

#include "desktop/logic/port_forwarding.h"

namespace kelvarn::desktop {
namespace {

TEST(Reachability, AddressClasses) {
    struct Case {
        const char* address;
        const char* kind;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "private"}, Case{"169.254.1.1", "private"}, Case{"10.0.0.5", "private"},
          Case{"172.31.0.1", "private"}, Case{"100.70.1.2", "cgnat"}, Case{"8.8.4.4", "public"},
          Case{"203.0.113.9", "unknown"}, Case{"224.0.0.1", "unknown"},
          Case{"not an address", "unknown"}, Case{"", "unknown"}, Case{"::1", "unknown"}}) {
        EXPECT_EQ(classify(c.address), c.kind) << c.address;
    }
}

TEST(Reachability, ProbeRequestBytes) {
    const std::string request = a2s_probe_request();
    // 4 bytes of 0xFF, 1 of 0x54, 19 of text and the closing NUL make 25. The assertion ends the
    // test on a shorter packet, before substr could throw.
    ASSERT_EQ(request.size(), 25u);
    EXPECT_EQ(request.substr(0, 5), "\xFF\xFF\xFF\xFF\x54");
    EXPECT_EQ(request.substr(5, 19), "Source Engine Query");
    EXPECT_EQ(request.back(), '\0');
}

std::vector<std::string> texts(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const auto& finding : findings) out.push_back(finding.level + ": " + finding.text);
    return out;
}

TEST(Reachability, StoppedServerSendsNoProbeAndKeepsTheOtherFindings) {
    const ForwardResult forwarded{true, "UPnP", {32887}, std::nullopt, ""};
    const auto findings =
        assess(32887, false, std::nullopt, std::string("192.168.1.5"), std::string("8.8.4.4"),
               std::string("100.70.1.2"), &forwarded, std::nullopt);
    EXPECT_EQ(texts(findings),
              (std::vector<std::string>{
                  "info: This computer: 192.168.1.5  |  Public address: 8.8.4.4",
                  "warn: Start the server first: the checks below need it answering.",
                  "bad: Your router's outside address (100.70.1.2) is not your public address: "
                  "your provider uses carrier-grade NAT, so port forwarding cannot reach you. Use "
                  "Steam P2P, or ask your provider for a public IPv4 address.",
                  "ok: Automatic forwarding is active (UPnP: UDP 32887).",
                  "info: Final test: ask a friend outside your network to join 8.8.4.4:32887. No "
                  "website can reliably test a UDP game port."}));
}

TEST(Reachability, RunningServerFindings) {
    const ForwardResult failed{false, "", {32887}, std::nullopt, "UPnP: none"};
    const auto findings = assess(32887, true, true, std::nullopt, std::string("8.8.4.4"),
                                 std::string("9.9.9.9"), &failed, false);
    EXPECT_EQ(texts(findings),
              (std::vector<std::string>{
                  "info: This computer: unknown  |  Public address: 8.8.4.4",
                  "ok: The server answers on UDP 32887 on this computer.",
                  "warn: Router reports 9.9.9.9 but the internet sees 8.8.4.4; there may be a "
                  "second router in front of this one.",
                  "warn: Automatic forwarding failed: UPnP: none",
                  "info: No answer through 8.8.4.4:32887. Many routers cannot loop back to their "
                  "own address, so this does not prove the port is closed.",
                  "info: Final test: ask a friend outside your network to join 8.8.4.4:32887. No "
                  "website can reliably test a UDP game port."}));
    // With no addresses and a null forwarding result, those findings drop out and three remain;
    // the unanswered local probe is the second.
    const auto silent =
        assess(1, true, false, std::nullopt, std::nullopt, std::nullopt, nullptr, std::nullopt);
    EXPECT_EQ(silent[1].level, "bad");
    EXPECT_EQ(silent.size(), 3u);
}

}  // namespace
}  // namespace kelvarn::desktop

namespace kelvarn::desktop {
namespace {

TEST(PublicIpServices, ComeOnlyFromTheDeploymentsVariable) {
    const std::string name(PUBLIC_IP_SERVICES_VARIABLE);
    struct Case {
        const char* value;  // nullptr: unset
        std::vector<std::string> services;
    };
    // Spaces and commas both separate entries, and the empty piece between " " and "," is dropped.
    // Four names in the last case give three, so the list is cut after the third.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"https://a.test/ ,https://b.test/", {"https://a.test/", "https://b.test/"}},
        {"h1 h2, h3 h4", {"h1", "h2", "h3"}},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv(name.c_str(), c.value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
        // The conditional keeps a null pointer out of the stream.
        EXPECT_EQ(public_ip_services(), c.services) << (c.value ? c.value : "unset");
    }
    ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace kelvarn::desktop
