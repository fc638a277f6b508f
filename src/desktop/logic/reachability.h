#pragma once

// This computer's addresses, the network's public address, address classes, the A2S probe and
// the findings of a connection check. Everything blocks; background threads only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::desktop {

struct ForwardResult;

struct Finding {
    std::string level;  // ok, warn, bad, info
    std::string text;
};

// A well-known public resolver; only selects a route, no packet is sent to it.
inline constexpr std::string_view DEFAULT_ROUTE_TARGET = "8.8.8.8";
// Deployment values: services that answer with the caller's address as plain text.
inline const std::vector<std::string> PUBLIC_IP_SERVICES{
    "https://ip1.kelvarn.example/", "https://ip2.kelvarn.example/", "https://ip3.kelvarn.example/"};

// The "Source Engine Query" INFO request without a challenge (25 bytes).
std::string a2s_probe_request();

std::optional<std::string> local_ip(std::string_view target = DEFAULT_ROUTE_TARGET);
// Asks the echo services in order; the first globally routable IPv4 answer.
std::optional<std::string> public_ip(double timeout = 4.0,
                                     const std::vector<std::string>& services = PUBLIC_IP_SERVICES);
// "public", "private", "cgnat" or "unknown".
std::string classify(std::string_view address);
bool a2s_probe(const std::string& host, int port, double timeout = 1.5);

std::vector<Finding> assess(int port, bool server_running, std::optional<bool> local_answer,
                            const std::optional<std::string>& lan_ip,
                            const std::optional<std::string>& public_address,
                            const std::optional<std::string>& router_external,
                            const ForwardResult* forwarding, std::optional<bool> hairpin_answer);

}  // namespace kelvarn::desktop
