// Port forwarding against a fake home router on loopback: an SSDP responder, the device
// description and SOAP endpoint over HTTP, and a NAT-PMP responder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/logic/port_forwarding.h"
#include "desktop/logic/reachability.h"
#include "support/http_server.h"

namespace kelvarn::desktop {
namespace {

// A UDP responder on a loopback address; `answer` turns each datagram into the replies it sends
// (each from the given local address, "" for its own socket).
class FakeUdp {
  public:
    using Answer =
        std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)>;

    // Port 0 lets the kernel choose a free port, which getsockname then reads back for port(). The
    // thread starts last, when the descriptor it polls is already set.
    explicit FakeUdp(Answer answer) : answer_(std::move(answer)) {
        fd_ = bound_socket("127.0.0.1", 0);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The join must come before the close, or run() could still use a closed descriptor. Since
    // run() polls for at most 50 ms at a time, it sees stop_ soon even when no datagram arrives.
    ~FakeUdp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // Serves both the responder's own socket and the short-lived ones run() opens to reply from
    // another address. Port 0 asks for any free port.
    static int bound_socket(const char* host, int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host, &address.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind failed");
        }
        return fd;
    }
    void run() {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            // A timeout and an error both return to the stop_ check, so the thread does not hang
            // in a blocking receive.
            if (::poll(&entry, 1, 50) <= 0) continue;
            char buffer[4096];
            sockaddr_in sender{};
            socklen_t size = sizeof sender;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&sender), &size);
            if (n < 0) continue;
            const std::string datagram(buffer, static_cast<std::size_t>(n));
            {
                // The datagram is recorded before any reply goes out, so a client that has its
                // answer can rely on received() holding the request. The lock is released before
                // answer_ runs.
                std::lock_guard lock(mutex_);
                received_.push_back(datagram);
            }
            for (const auto& [from, reply] : answer_(datagram)) {
                int out = fd_;
                // A named source address gets a new socket on a free port. The reply therefore
                // differs from the responder's own socket in its port, even when the address is
                // the same.
                if (!from.empty()) out = bound_socket(from.c_str(), 0);
                ::sendto(out, reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&sender), size);
                if (out != fd_) ::close(out);
            }
        }
    }

    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    // Declared last so that the mutex, the list and the flag used by run() exist before the thread
    // can start.
    std::thread thread_;
};

// The lower-case header name and the spaces around the value are deliberate input for the parser:
// it has to ignore case and trim. The ST value also differs from the gateway type that is searched
// for.
std::string ssdp_reply(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nlocation:  " + location +
           " \r\nST: upnp:rootdevice\r\n\r\n";
}

const char* const SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Builds a description in which the wanted service is hard to reach. The outer device offers only
// a service of another type, whose name uses an entity declared in the DTD. The nested device
// lists a WANPPPConnection before the WANIPConnection, so taking the first WAN service found would
// give /ppp instead of the `control` argument. An empty `base` leaves out URLBase, and a relative
// control path must then be resolved against the address of the description itself.
std::string description(const std::string& base, const std::string& control) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE root [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
           (base.empty() ? std::string() : "<URLBase>" + base + "</URLBase>") +
           "<device><serviceList><service><serviceType>urn:x:&secret;</serviceType>"
           "<controlURL>/other</controlURL></service></serviceList>"
           "<deviceList><device><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
           "<controlURL>/ppp</controlURL></service><service>"
           "<serviceType>" +
           SERVICE + "</serviceType><controlURL>" + control +
           "</controlURL></service></serviceList></device></deviceList></device></root>";
}

// The code and text come back to the caller in the message of UPnPError, as in "718
// ConflictInMappingEntry".
std::string soap_fault(const std::string& code, const std::string& text) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><s:Fault><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
           "<errorCode>" +
           code + "</errorCode><errorDescription>" + text +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// Joins the parts of a router: ssdp answers searches with `location`, and http serves the
// description found there and the SOAP endpoint it names. Tests steer it by changing `location`,
// the served description or the refusal fields, then look at the requests that arrived.
class FakeRouter : public ::testing::Test {
  protected:
    FakeRouter()
        : ssdp([this](const std::string& datagram) {
              // Runs on the responder's thread for each datagram and reads `location` at that
              // moment, so a test can point later searches elsewhere by assigning it.
              std::vector<std::pair<std::string, std::string>> out;
              if (datagram.rfind("M-SEARCH", 0) == 0)
                  out.emplace_back(ssdp_from, ssdp_reply(location));
              return out;
          }) {
        location = http.url("/desc.xml");
        http.serve("/desc.xml", description("", "/ctl/IPConn"));
        http.respond("/ctl/IPConn", [this](const std::string& head, const std::string& body) {
            // The test thread reads `actions` through soap_actions(), which takes the same lock.
            std::lock_guard lock(mutex);
            // 12 is the length of "SOAPAction: ", so the copy starts at the value and runs to the
            // end of that header line, quotes included.
            const std::size_t at = head.find("SOAPAction: ") + 12;
            actions.push_back(head.substr(at, head.find("\r\n", at) - at));
            test::HttpReply reply;
            if (body.find("GetExternalIPAddress") != std::string::npos) {
                reply.body =
                    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body>"
                    "<u:GetExternalIPAddressResponse xmlns:u=\"y\"><NewExternalIPAddress> "
                    "8.8.4.4 </NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                    "</s:Body></s:Envelope>";
            } else if (body.find("AddPortMapping") != std::string::npos && refuse_from > 0 &&
                       body.find("<NewExternalPort>" + std::to_string(refuse_from)) !=
                           std::string::npos) {
                // Only AddPortMapping for the port in refuse_from is refused. With 32888, a
                // mapping of 32887 succeeds, and so does any DeletePortMapping, which the clean-up
                // after a partial failure depends on.
                reply.status = 500;
                reply.body = soap_fault(refusal_code, refusal_text);
            } else {
                // An empty body means success without return values. It answers granted mappings
                // and removals alike.
                reply.body =
                    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body/></s:Envelope>";
            }
            return reply;
        });
    }

    // Sends the search to the fake responder on loopback instead of the multicast group, so no
    // real router can answer.
    UPnPClient discover() { return UPnPClient::discover(1.0, {"127.0.0.1", ssdp.port()}); }
    std::vector<std::string> soap_actions() {
        std::lock_guard lock(mutex);
        return actions;
    }
    // Fetching the description is a request without a body. Leaving those out makes the size and
    // the indexes count SOAP calls alone.
    std::vector<std::string> soap_bodies() {
        std::vector<std::string> out;
        for (const auto& body : http.request_bodies()) {
            if (!body.empty()) out.push_back(body);
        }
        return out;
    }

    test::HttpServer http;
    std::string location;
    std::string ssdp_from;  // "" answers from the responder's own address, 127.0.0.1
    // Declared after `location` and `ssdp_from`, which its callback reads: they exist before its
    // thread starts and are destroyed only after that thread is joined.
    FakeUdp ssdp;
    std::mutex mutex;
    std::vector<std::string> actions;
    // Zero refuses nothing.
    int refuse_from = 0;
    std::string refusal_code = "718";
    std::string refusal_text = "ConflictInMappingEntry";
};

TEST_F(FakeRouter, SearchFindsTheGatewayAndItsWanService) {
    const auto answers = ssdp_search(1.0, {"127.0.0.1", ssdp.port()});
    ASSERT_EQ(answers.size(), 1u);  // five searches, one location
    EXPECT_EQ(answers[0].location, location);
    EXPECT_EQ(answers[0].sender, "127.0.0.1");
    const auto searches = ssdp.received();
    ASSERT_EQ(searches.size(), 5u);
    // HOST names the multicast group even though the datagram went to loopback, so the text of a
    // search does not depend on its target.
    EXPECT_EQ(searches[0],
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");

    UPnPClient client = discover();
    // Discovery has passed over the outer device's service and the PPP one listed first.
    EXPECT_EQ(client.gateway().service_type, SERVICE);
    // This description has no URLBase, so the path is resolved against the address it was fetched
    // from.
    EXPECT_EQ(client.gateway().control_url, http.url("/ctl/IPConn"));
    EXPECT_EQ(client.gateway().host(), "127.0.0.1");
    EXPECT_EQ(client.external_ip(), "8.8.4.4");
}

// Runs check_connection with a stopped server, a silent one and one that answers locally. The
// probed hosts show how far each check went: none, then loopback alone, then loopback followed by
// the public address.
TEST_F(FakeRouter, TheConnectionCheckAsksTheRouterAfreshAndTheHairpinOnlyAfterALocalAnswer) {
    // The trailing newline must not end up in public_address.
    http.serve("/ip", "8.8.4.4\n");
    struct Case {
        bool running;
        bool local_answers;
        std::vector<std::string> probed;
        std::string server_finding;
        std::string hairpin_finding;  // empty: none
    };
    const Case cases[] = {
        {false, false, {}, "Start the server first", ""},
        {true, false, {"127.0.0.1"}, "does not answer on UDP 27015 locally yet", ""},
        {true,
         true,
         {"127.0.0.1", "8.8.4.4"},
         "answers on UDP 27015 on this computer",
         "No answer through 8.8.4.4:27015."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> probed;
        CheckTargets targets;
        targets.public_ip_services = {http.url("/ip")};
        targets.router_search = {"127.0.0.1", ssdp.port()};
        targets.probe = [&](const std::string& host, int) {
            probed.push_back(host);
            return host == "127.0.0.1" && c.local_answers;
        };
        const ConnectionCheck check =
            check_connection(27015, c.running, std::nullopt, std::nullopt, targets);
        EXPECT_EQ(probed, c.probed);
        EXPECT_EQ(check.public_address, "8.8.4.4");
        // No forwarding ran, so the router was discovered for this check.
        EXPECT_EQ(check.router_external, "8.8.4.4");
        std::string all;
        for (const auto& finding : check.findings) all += finding.text + "\n";
        EXPECT_NE(all.find(c.server_finding), std::string::npos) << all;
        EXPECT_NE(all.find("Your router has the public address directly"), std::string::npos)
            << all;
        // Compares presence with expectation in both directions: the finding must appear in the
        // last case and must be absent from the other two.
        EXPECT_EQ(all.find("No answer through") != std::string::npos, !c.hairpin_finding.empty())
            << all;
        // With a service configured, no finding may mention the setting for one.
        EXPECT_EQ(all.find("KELVARN_PUBLIC_IP_SERVICES"), std::string::npos) << all;
    }
    // Each lookup of the public address names the program.
    for (const auto& head : http.request_heads()) {
        // The space after /ip keeps the match to that exact path, so description and SOAP requests
        // to the same server are skipped.
        if (head.find("GET /ip ") == 0) {
            EXPECT_NE(head.find("\r\nUser-Agent: Kelvarn\r\n"), std::string::npos) << head;
        }
    }
    // One lookup for each of the three cases.
    EXPECT_EQ(http.hits("/ip"), 3u);

    // Without a configured service nothing is asked and the findings say why.
    const ConnectionCheck unset = check_connection(27015, false, std::nullopt, std::nullopt,
                                                   {{}, {"127.0.0.1", ssdp.port()}, {}});
    EXPECT_FALSE(unset.public_address);
    // Guards the access to index 1 below.
    ASSERT_GE(unset.findings.size(), 2u);
    EXPECT_EQ(unset.findings[1].level, "info");
    EXPECT_EQ(unset.findings[1].text, NO_PUBLIC_IP_SERVICE);
    EXPECT_EQ(http.hits("/ip"), 3u);
}

TEST_F(FakeRouter, DescriptionsOnlyFromTheAnsweringDevicesOwnAddress) {
    // The answer names a location on another host than the one that sent it.
    location = "http://127.0.0.2:" + std::to_string(http.port()) + "/desc.xml";
    try {
        discover();
        FAIL();
    } catch (const UPnPError& error) {
        // Compares only the start of the message, since what follows "(ignored " depends on the
        // run.
        EXPECT_EQ(
            std::string(error.what())
                .rfind("A UPnP device answered but offers no port-mapping service (ignored ", 0),
            0u)
            << error.what();
    }
    EXPECT_EQ(http.hits("/desc.xml"), 0u);

    // A description whose control address points elsewhere is not used either.
    location = http.url("/desc.xml");
    // The description now comes from the right host, but its URLBase turns the control path into
    // an address on 192.168.1.1.
    http.serve("/desc.xml", description("http://192.168.1.1:5000/", "/ctl/IPConn"));
    EXPECT_THROW(discover(), UPnPError);
    // Covers both attempts: neither got as far as a SOAP call.
    EXPECT_TRUE(soap_actions().empty());
}

TEST_F(FakeRouter, MappingsAskForALimitedLeaseAndA725RouterIsNotAskedAgain) {
    UPnPClient client = discover();
    client.add_mapping(32887, "127.0.0.1");
    const auto bodies = soap_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The whole envelope is compared, so the order of the arguments counts as well as their
    // values. The lease of 86400 seconds is one day.
    EXPECT_EQ(bodies[0], soap_envelope(SERVICE, "AddPortMapping",
                                       {{"NewRemoteHost", ""},
                                        {"NewExternalPort", "32887"},
                                        {"NewProtocol", "UDP"},
                                        {"NewInternalPort", "32887"},
                                        {"NewInternalClient", "127.0.0.1"},
                                        {"NewEnabled", "1"},
                                        {"NewPortMappingDescription", "Kelvarn Server"},
                                        {"NewLeaseDuration", "86400"}}));
    EXPECT_EQ(soap_actions()[0],
              "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");

    // Makes the router refuse the next port for its limited lease, with the code some routers use
    // when they accept only permanent ones.
    refuse_from = 32888;
    refusal_code = "725";
    refusal_text = "OnlyPermanentLeasesSupported";
    try {
        client.add_mapping(32888, "127.0.0.1");
        FAIL();
    } catch (const UPnPError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "router refused AddPortMapping: 725 OnlyPermanentLeasesSupported");
    }
    // One body from the granted mapping and one from the refused one: the client did not try again
    // with another lease.
    EXPECT_EQ(soap_bodies().size(), 2u);
}

TEST_F(FakeRouter, ForwarderRecordsEachMappingAndRemovesThemOnCloseAndAfterALaterFailure) {
    std::vector<std::string> natpmp_calls;
    // The hooks replace what would depend on the machine's network. Without a gateway the NAT-PMP
    // fallback fails at once, so the outcome rests on UPnP.
    PortForwarder::Hooks hooks;
    hooks.discover = [this] { return discover(); };
    hooks.local_ip = [](std::string_view) { return std::optional<std::string>("127.0.0.1"); };
    hooks.gateway = [] { return std::optional<std::string>(); };
    PortForwarder forwarder(hooks);

    // 0 and 70000 are outside the range of ports and the second 32887 is a duplicate, so a single
    // port is left to map.
    const ForwardResult opened = forwarder.open({32887, 0, 70000, 32887});
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(opened.method, "UPnP");
    EXPECT_EQ(opened.ports, (std::vector<int>{32887}));
    EXPECT_EQ(opened.external_ip, "8.8.4.4");
    EXPECT_EQ(opened.message, "Router forwarded UDP 32887 to 127.0.0.1.");
    EXPECT_EQ(forwarder.mapped(), (std::vector<int>{32887}));

    const ForwardResult closed = forwarder.close();
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.message, "Port forwarding removed.");
    // Closing must reach the router and not just clear the forwarder's own list.
    EXPECT_NE(soap_bodies().back().find("<u:DeletePortMapping"), std::string::npos);
    EXPECT_TRUE(forwarder.mapped().empty());
    // With nothing mapped, a second close has nothing to report.
    EXPECT_EQ(forwarder.close().message, "");

    // The second port is refused: the first, already granted, is removed at once.
    refuse_from = 32888;
    const std::size_t before = soap_bodies().size();
    const ForwardResult failed = forwarder.open({32887, 32888});
    EXPECT_FALSE(failed.ok);
    // Both methods were tried, and the message keeps the reason for each.
    EXPECT_EQ(failed.message,
              "UPnP: router refused AddPortMapping: 718 ConflictInMappingEntry; NAT-PMP: default "
              "gateway not found");
    const auto bodies = soap_bodies();
    // The three calls are the mapping of 32887, the refused mapping of 32888 and the removal of
    // 32887. The external address is not asked for after a failure.
    ASSERT_EQ(bodies.size(), before + 3);
    EXPECT_NE(bodies[before + 2].find("<u:DeletePortMapping"), std::string::npos);
    EXPECT_NE(bodies[before + 2].find("<NewExternalPort>32887</NewExternalPort>"),
              std::string::npos);
    EXPECT_TRUE(forwarder.mapped().empty());
}

// Builds a 16-byte mapping answer with its numbers in network byte order, high byte first. Byte 1
// is 128 plus the mapping opcode 1. An external port of 40000 is 0x9C40, so bytes 10 and 11 become
// 9C and 40. Bytes 4 to 9 stay zero, so the client cannot depend on the internal port being
// echoed.
std::string natpmp_answer(int result, int external, std::uint32_t lifetime) {
    std::string out(16, '\0');
    out[1] = static_cast<char>(129);
    out[2] = static_cast<char>(result >> 8);
    out[3] = static_cast<char>(result & 0xFF);
    out[10] = static_cast<char>(external >> 8);
    out[11] = static_cast<char>(external & 0xFF);
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>(lifetime >> (24 - 8 * i));
    return out;
}

TEST(FakeNatPmp, RequestBytesAnswersAndRemoval) {
    // Atomic because the responder's thread reads it while the test changes it.
    std::atomic<int> result{0};
    FakeUdp gateway([&](const std::string& request) {
        std::vector<std::pair<std::string, std::string>> out;
        // A stray datagram from another address first: it must not end the attempt.
        out.emplace_back("127.0.0.2", natpmp_answer(2, 1, 1));
        // Reads the internal port from the request, high byte first: 0x80 and 0x77 give 128 * 256
        // + 119 = 32887.
        const int port =
            static_cast<unsigned char>(request[4]) << 8 | static_cast<unsigned char>(request[5]);
        // The real answer goes out second, from the socket the client wrote to. The stray before
        // it carries result 2, so a client that took it would report a refusal.
        out.emplace_back("", natpmp_answer(result, port == 0 ? 0 : 40000, 100));
        return out;
    });
    // 32887 is 0x8077 and appears twice, as internal and as suggested external port; 7200 is
    // 0x1C20. The explicit length of 12 is needed because the first zero byte would otherwise end
    // the string.
    EXPECT_EQ(natpmp_request(32887, 7200),
              std::string("\x00\x01\x00\x00\x80\x77\x80\x77\x00\x00\x1C\x20", 12));
    // A lifetime of 0 asks for removal, and the suggested external port is then 0 as well.
    EXPECT_EQ(natpmp_request(32887, 0),
              std::string("\x00\x01\x00\x00\x80\x77\x00\x00\x00\x00\x00\x00", 12));

    const auto [external, granted] = natpmp_map("127.0.0.1", 32887, 7200, gateway.port());
    EXPECT_EQ(external, 40000);  // another outside port still counts
    EXPECT_EQ(granted, 100u);
    EXPECT_EQ(gateway.received().back(), natpmp_request(32887, 7200));

    result = 2;
    try {
        natpmp_map("127.0.0.1", 32887, 7200, gateway.port());
        FAIL();
    } catch (const NatPmpError& error) {
        EXPECT_EQ(std::string(error.what()), "router refused: not authorized / refused");
    }

    // Through the forwarder with a manual clock: renewal at the larger of 60 s and half.
    result = 0;
    double now = 1000;
    PortForwarder::Hooks hooks;
    // UPnP fails at once, so the forwarder has to fall back to NAT-PMP.
    hooks.discover = []() -> UPnPClient { throw UPnPError("none here"); };
    hooks.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
    hooks.natpmp = [&](const std::string& host, int port, std::uint32_t lifetime) {
        return natpmp_map(host, port, lifetime, gateway.port());
    };
    // Time moves only when the test assigns `now`, so renewal is checked without waiting.
    hooks.clock = [&] { return now; };
    PortForwarder forwarder(hooks);
    // The ports are given in descending order, but the message and mapped() list them ascending.
    const ForwardResult opened = forwarder.open({32888, 32887});
    ASSERT_TRUE(opened.ok) << opened.message;
    EXPECT_EQ(opened.message, "Router forwarded UDP 32887, 32888 (NAT-PMP).");
    // The gateway grants 100 seconds. Half of that is 50, so the minimum of 60 applies and 1000 +
    // 60 gives 1060, still ahead of the lease's end at 1100.
    EXPECT_DOUBLE_EQ(forwarder.renew_at(), 1060);
    EXPECT_FALSE(forwarder.renew_due());
    now = 1060;
    // Renewal is due at the exact moment, not only after it.
    EXPECT_TRUE(forwarder.renew_due());
    EXPECT_TRUE(forwarder.renew().ok);
    EXPECT_EQ(forwarder.mapped(), (std::vector<int>{32887, 32888}));

    const std::size_t before = gateway.received().size();
    EXPECT_TRUE(forwarder.close().ok);
    const auto sent = gateway.received();
    // One removal for each port, in ascending order, each with lifetime 0.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before], natpmp_request(32887, 0));
    EXPECT_EQ(sent[before + 1], natpmp_request(32888, 0));
    // Closing also ends the renewal schedule, although the clock still stands at the time that was
    // due before.
    EXPECT_FALSE(forwarder.renew_due());
}

TEST(FakeNatPmp, SilentAndShortAnswers) {
    // Only strays reach the client: from the gateway's address but another port, as a server
    // on the same host resending to a port the client's socket now holds. None is an answer.
    FakeUdp silent([](const std::string&) {
        return std::vector<std::pair<std::string, std::string>>{
            {"127.0.0.1", std::string(16, 'x')}};
    });
    try {
        natpmp_map("127.0.0.1", 1, 7200, silent.port());
        FAIL();
    } catch (const NatPmpError& error) {
        EXPECT_EQ(std::string(error.what()), "the router does not answer NAT-PMP");
    }
    // The client sent its request four times before it gave up, and the strays did not cut that
    // short.
    EXPECT_EQ(silent.received().size(), 4u);
    // This answer comes from the right socket but ends after 8 bytes, before the port at offset 10
    // and the lifetime at 12. It must raise an error instead of being read as a grant.
    FakeUdp short_answer([](const std::string&) {
        return std::vector<std::pair<std::string, std::string>>{{"", std::string(8, '\0')}};
    });
    EXPECT_THROW(natpmp_map("127.0.0.1", 1, 7200, short_answer.port()), NatPmpError);
}

TEST(UpnpParsing, LocationsEnvelopesAndAnswers) {
    EXPECT_EQ(
        parse_ssdp_location("HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1:5000/d.xml\r\n\r\n"),
        "http://10.0.0.1:5000/d.xml");
    // An https location and, below, one without a host are both treated as no location at all.
    EXPECT_EQ(parse_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.1/d.xml\r\n\r\n"),
              std::nullopt);
    EXPECT_EQ(parse_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: http:///d.xml\r\n\r\n"),
              std::nullopt);
    // Markup characters in a value must be escaped, or a value could change the structure of the
    // envelope.
    EXPECT_EQ(soap_envelope("urn:s", "Act", {{"A", "x<&>y"}}),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
              "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:Act xmlns:u=\"urn:s\"><A>x&lt;&amp;&gt;y</A></u:Act></s:Body></s:Envelope>");
    // Values are collected by element name at any depth, and a later one replaces an earlier one:
    // b is first " 1 " and then 2.
    const auto values = parse_soap_response("<a:x xmlns:a=\"q\"><b> 1 </b><c><b>2</b></c></a:x>");
    EXPECT_EQ(values.at("b"), "2");
    EXPECT_THROW(parse_soap_response("<unclosed"), UPnPError);
    // URLBase wins over the address of the description, and the relative "ctl" is appended to its
    // directory /x/.
    const auto gateway = parse_device_description(description("http://10.0.0.1:80/x/", "ctl"),
                                                  "http://10.0.0.1/d.xml");
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->control_url, "http://10.0.0.1:80/x/ctl");
}

}  // namespace
}  // namespace kelvarn::desktop
