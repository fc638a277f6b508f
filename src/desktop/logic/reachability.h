#pragma once

// This computer's addresses, the network's public address, address classes, the A2S probe and
// the findings of a connection check. Everything blocks; background threads only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/logic/port_forwarding.h"

namespace kelvarn::desktop {

struct Finding {
    std::string level;  // ok, warn, bad, info
    std::string text;
};

// A well-known public resolver; only selects a route, no packet is sent to it.
inline constexpr std::string_view DEFAULT_ROUTE_TARGET = "8.8.8.8";
// The deployment's public-address echo services (each answers with the caller's address as
// plain text), up to three, separated by blanks or commas. None are built in.
inline constexpr std::string_view PUBLIC_IP_SERVICES_VARIABLE = "KELVARN_PUBLIC_IP_SERVICES";
inline constexpr std::size_t MAX_PUBLIC_IP_SERVICES = 3;
inline constexpr std::string_view PUBLIC_IP_USER_AGENT = "Kelvarn";
// Told when the check could not look up the public address because no service is set.
inline constexpr std::string_view NO_PUBLIC_IP_SERVICE =
    "No public-address service is set (KELVARN_PUBLIC_IP_SERVICES), so the public address was "
    "not looked up.";
// Search time of the fresh router discovery of a connection check, seconds.
inline constexpr double CHECK_ROUTER_SEARCH_SECONDS = 2.0;

// The services named by KELVARN_PUBLIC_IP_SERVICES, in order.
std::vector<std::string> public_ip_services();

// The "Source Engine Query" INFO request without a challenge (25 bytes).
std::string a2s_probe_request();

std::optional<std::string> local_ip(std::string_view target = DEFAULT_ROUTE_TARGET);
// Asks the echo services in order; the first globally routable IPv4 answer.
std::optional<std::string> public_ip(
    double timeout = 4.0, const std::vector<std::string>& services = public_ip_services());
// "public", "private", "cgnat" or "unknown".
std::string classify(std::string_view address);
bool a2s_probe(const std::string& host, int port, double timeout = 1.5);

std::vector<Finding> assess(int port, bool server_running, std::optional<bool> local_answer,
                            const std::optional<std::string>& lan_ip,
                            const std::optional<std::string>& public_address,
                            const std::optional<std::string>& router_external,
                            const ForwardResult* forwarding, std::optional<bool> hairpin_answer);

// Where a connection check looks; the defaults are the real network.
struct CheckTargets {
    std::vector<std::string> public_ip_services = desktop::public_ip_services();
    SsdpTarget router_search;
    // Sends the A2S probe; empty: a2s_probe.
    std::function<bool(const std::string& host, int port)> probe;
};

// What "Check now" measured, and its findings.
struct ConnectionCheck {
    std::optional<std::string> lan, public_address, router_external;
    std::optional<bool> local_answer, hairpin_answer;
    std::vector<Finding> findings;
};

// The measurements of a connection check and their findings. `held_router` is the forwarder's
// UPnP client when it has one; without it the router is discovered afresh. Blocks for seconds.
ConnectionCheck check_connection(int port, bool server_running,
                                 const std::optional<ForwardResult>& forwarding,
                                 const std::optional<UPnPClient>& held_router,
                                 const CheckTargets& targets = {});

}  // namespace kelvarn::desktop
