#pragma once

// Router port forwarding while the server runs: a UPnP Internet Gateway Device (SSDP search,
// device description, SOAP) first, then NAT-PMP. Every mapping is recorded the moment the router
// grants it and removed on close, and at once when a later port of the same open fails. Leases
// are always limited and renewed at half their time. Every call blocks; background threads.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::desktop {

inline constexpr std::string_view SSDP_ADDRESS = "239.255.255.250";
inline constexpr int SSDP_PORT = 1900;
inline const std::vector<std::string> SSDP_SEARCH_TARGETS{
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1"};
inline const std::vector<std::string> PREFERRED_WAN_SERVICES{
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1"};
inline constexpr std::string_view MAPPING_DESCRIPTION = "Kelvarn Server";
inline constexpr int NATPMP_PORT = 5351;
inline constexpr std::uint32_t NATPMP_LIFETIME = 7200;
// A UPnP mapping is never asked for without an end, so one left behind by a crash expires.
inline constexpr std::uint32_t UPNP_LEASE_SECONDS = 86400;
inline constexpr std::size_t MAX_XML_BYTES = 262144;
inline constexpr double HTTP_TIMEOUT_SECONDS = 4.0;

class UPnPError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class NatPmpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Gateway {
    std::string location;
    std::string control_url;
    std::string service_type;
    std::string host() const;
};

struct ForwardResult {
    bool ok = false;
    std::string method;
    std::vector<int> ports;
    std::optional<std::string> external_ip;
    std::string message;
};

// One SSDP answer: its description location and the address it came from.
struct SsdpAnswer {
    std::string location;
    std::string sender;
};

// Where an SSDP search goes; tests point it at a responder on loopback.
struct SsdpTarget {
    std::string address = std::string(SSDP_ADDRESS);
    int port = SSDP_PORT;
};

std::vector<SsdpAnswer> ssdp_search(double timeout = 2.5, const SsdpTarget& target = {});
std::optional<std::string> parse_ssdp_location(std::string_view data);
std::optional<Gateway> parse_device_description(std::string_view xml, const std::string& location);
std::string soap_envelope(std::string_view service, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& arguments);
// Throws UPnPError for text that is no XML.
std::map<std::string, std::string> parse_soap_response(std::string_view data);

class UPnPClient {
  public:
    explicit UPnPClient(Gateway gateway) : gateway_(std::move(gateway)) {}
    // Searches and takes the first answering device that offers a WAN service, fetching
    // descriptions only from the answering device's own private address. Throws UPnPError.
    static UPnPClient discover(double timeout = 2.5, const SsdpTarget& target = {});

    const Gateway& gateway() const { return gateway_; }
    std::map<std::string, std::string> call(
        const std::string& action, const std::vector<std::pair<std::string, std::string>>& args);
    std::optional<std::string> external_ip();
    void add_mapping(int port, const std::string& internal_client);
    void delete_mapping(int port);

  private:
    Gateway gateway_;
};

// The 12-byte NAT-PMP UDP mapping request (a lifetime of 0 removes the mapping).
std::string natpmp_request(int port, std::uint32_t lifetime);
// (external port, granted lifetime); throws NatPmpError.
std::pair<int, std::uint32_t> natpmp_map(const std::string& gateway, int port,
                                         std::uint32_t lifetime, int gateway_port = NATPMP_PORT);
// The IPv4 default gateway from the system's route table; none where unknown.
std::optional<std::string> default_gateway();

class PortForwarder {
  public:
    // The replaceable steps; each left empty uses the real one.
    struct Hooks {
        std::function<UPnPClient()> discover;
        std::function<std::optional<std::string>()> gateway;
        std::function<std::pair<int, std::uint32_t>(const std::string&, int, std::uint32_t)> natpmp;
        std::function<std::optional<std::string>(std::string_view)> local_ip;
        std::function<double()> clock;  // monotonic seconds
    };

    explicit PortForwarder(Hooks hooks = {});

    ForwardResult open(std::vector<int> ports);
    bool renew_due();
    ForwardResult renew();
    ForwardResult close();

    const std::vector<int>& mapped() const { return mapped_; }
    const std::string& method() const { return method_; }
    const std::optional<UPnPClient>& upnp() const { return upnp_; }
    // Monotonic seconds at which the next renewal falls due.
    double renew_at() const { return renew_at_; }

  private:
    // Removes whatever is recorded; the messages of ports that could not be removed.
    std::vector<std::string> remove_recorded();

    Hooks hooks_;
    std::optional<UPnPClient> upnp_;
    std::optional<std::string> natpmp_gateway_;
    std::vector<int> mapped_;
    std::string method_;
    double renew_at_ = 0;
};

}  // namespace kelvarn::desktop
