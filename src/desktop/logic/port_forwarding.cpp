#include "desktop/logic/port_forwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/logic/local_http.h"
#include "desktop/logic/reachability.h"
#include "server/base/unique_fd.h"
#include "shared/text.h"

namespace kelvarn::desktop {

namespace {

using Clock = std::chrono::steady_clock;

double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string local_name(const char* name) {
    const std::string_view text(name);
    const std::size_t colon = text.rfind(':');
    return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

bool has_element_children(const pugi::xml_node& node) {
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element) return true;
    }
    return false;
}

std::string node_text(const pugi::xml_node& node) {
    std::string out;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        }
    }
    return std::string(text::strip(out));
}

// DOCTYPE declarations are skipped unparsed and no entity beyond XML's own is ever expanded.
pugi::xml_parse_result parse_xml(pugi::xml_document& document, std::string_view data) {
    constexpr unsigned flags = pugi::parse_default & ~pugi::parse_doctype;
    return document.load_buffer(data.data(), data.size(), flags, pugi::encoding_utf8);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> ipv4_host(std::string_view url) {
    const auto parsed = parse_http_url(url);
    if (!parsed) return std::nullopt;
    in_addr address{};
    if (::inet_pton(AF_INET, parsed->host.c_str(), &address) != 1) return std::nullopt;
    return parsed->host;
}

std::string joined_ports(const std::vector<int>& ports, std::string_view separator) {
    std::vector<std::string> texts;
    for (int port : ports) texts.push_back(std::to_string(port));
    return text::join(texts, separator);
}

std::string natpmp_result_text(int code) {
    switch (code) {
        case 1:
            return "unsupported version";
        case 2:
            return "not authorized / refused";
        case 3:
            return "network failure";
        case 4:
            return "out of resources";
        case 5:
            return "unsupported opcode";
        default:
            return std::to_string(code);
    }
}

}  // namespace

std::string Gateway::host() const {
    const auto parsed = parse_http_url(location);
    return parsed ? parsed->host : "";
}

// ---- SSDP -----------------------------------------------------------------------------------

std::optional<std::string> parse_ssdp_location(std::string_view data) {
    std::size_t at = 0;
    while (at <= data.size()) {
        std::size_t end = data.find("\r\n", at);
        if (end == std::string_view::npos) end = data.size();
        const std::string_view line = data.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::to_lower(text::strip(line.substr(0, colon))) == "location") {
            const std::string value(text::strip(line.substr(colon + 1)));
            if (const auto url = parse_http_url(value); url && !url->host.empty()) return value;
            return std::nullopt;
        }
        if (end == data.size()) break;
        at = end + 2;
    }
    return std::nullopt;
}

std::vector<SsdpAnswer> ssdp_search(double timeout, const SsdpTarget& target) {
    std::vector<SsdpAnswer> answers;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return answers;
    const unsigned char ttl = 2;
    ::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(target.port));
    if (::inet_pton(AF_INET, target.address.c_str(), &destination.sin_addr) != 1) return answers;
    for (const auto& search_target : SSDP_SEARCH_TARGETS) {
        const std::string message =
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
            search_target + "\r\n\r\n";
        ::sendto(socket.get(), message.data(), message.size(), 0,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout));
    std::set<std::string> seen;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd entry{socket.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 400)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        char buffer[4096];
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        std::string latin1;
        for (ssize_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(buffer[i]);
            if (c < 0x80) {
                latin1 += static_cast<char>(c);
            } else {
                latin1 += static_cast<char>(0xC0 | (c >> 6));
                latin1 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        const auto location = parse_ssdp_location(latin1);
        if (!location || !seen.insert(*location).second) continue;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
        answers.push_back({*location, address});
    }
    return answers;
}

// ---- device description and SOAP -----------------------------------------------------------

std::optional<Gateway> parse_device_description(std::string_view xml, const std::string& location) {
    pugi::xml_document document;
    if (!parse_xml(document, xml)) return std::nullopt;
    std::string base = location;
    std::vector<std::map<std::string, std::string>> services;
    auto walk = [&](auto&& self, const pugi::xml_node& node) -> void {
        for (const auto& child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string name = local_name(child.name());
            if (name == "URLBase") {
                if (const std::string value = node_text(child); !value.empty()) base = value;
            } else if (name == "service") {
                std::map<std::string, std::string> fields;
                for (const auto& field : child.children()) {
                    if (field.type() == pugi::node_element) {
                        fields[local_name(field.name())] = node_text(field);
                    }
                }
                services.push_back(std::move(fields));
            }
            self(self, child);
        }
    };
    walk(walk, document);
    for (const auto& wanted : PREFERRED_WAN_SERVICES) {
        for (const auto& service : services) {
            const auto type = service.find("serviceType");
            const auto control = service.find("controlURL");
            if (type == service.end() || type->second != wanted || control == service.end() ||
                control->second.empty()) {
                continue;
            }
            return Gateway{location, resolve_url(base, control->second), wanted};
        }
    }
    return std::nullopt;
}

std::string soap_envelope(std::string_view service, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string body =
        "<?xml version=\"1.0\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    body += "<u:" + std::string(action) + " xmlns:u=\"" + xml_escape(service) + "\">";
    for (const auto& [name, value] : arguments) {
        body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    }
    body += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
    return body;
}

std::map<std::string, std::string> parse_soap_response(std::string_view data) {
    pugi::xml_document document;
    const auto parsed = parse_xml(document, data);
    if (!parsed) throw UPnPError(parsed.description());
    std::map<std::string, std::string> values;
    auto walk = [&](auto&& self, const pugi::xml_node& node) -> void {
        for (const auto& child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            if (has_element_children(child)) {
                self(self, child);
            } else {
                values[local_name(child.name())] = node_text(child);
            }
        }
    };
    walk(walk, document);
    return values;
}

UPnPClient UPnPClient::discover(double timeout, const SsdpTarget& target) {
    const auto answers = ssdp_search(timeout, target);
    if (answers.empty()) {
        throw UPnPError("No UPnP router answered. UPnP may be turned off in the router settings.");
    }
    std::vector<std::string> failures;
    for (const auto& answer : answers) {
        // A description is fetched only from the device that answered, at its own private
        // address, so no answer on the network can send this computer to another host.
        const auto host = ipv4_host(answer.location);
        if (!host || *host != answer.sender || classify(*host) != "private") {
            failures.push_back("ignored " + answer.location + " from " + answer.sender);
            continue;
        }
        try {
            const HttpResponse response =
                http_request("GET", answer.location, {}, "", HTTP_TIMEOUT_SECONDS, MAX_XML_BYTES);
            if (response.status != 200) {
                failures.push_back(answer.location + ": HTTP " + std::to_string(response.status));
                continue;
            }
            auto gateway = parse_device_description(response.body, answer.location);
            if (!gateway) continue;
            if (ipv4_host(gateway->control_url) != host) {
                failures.push_back("ignored control address " + gateway->control_url);
                continue;
            }
            return UPnPClient(std::move(*gateway));
        } catch (const HttpError& error) {
            failures.push_back(error.what());
        }
    }
    std::string message = "A UPnP device answered but offers no port-mapping service";
    message += failures.empty() ? "." : " (" + failures.front() + ")";
    throw UPnPError(message);
}

std::map<std::string, std::string> UPnPClient::call(
    const std::string& action, const std::vector<std::pair<std::string, std::string>>& args) {
    const std::string body = soap_envelope(gateway_.service_type, action, args);
    HttpResponse response;
    try {
        response =
            http_request("POST", gateway_.control_url,
                         {{"Content-Type", "text/xml; charset=\"utf-8\""},
                          {"SOAPAction", "\"" + gateway_.service_type + "#" + action + "\""}},
                         body, HTTP_TIMEOUT_SECONDS, MAX_XML_BYTES);
    } catch (const HttpError& error) {
        throw UPnPError("router did not answer " + action + ": " + error.what());
    }
    if (response.status >= 400) {
        std::map<std::string, std::string> values;
        try {
            values = parse_soap_response(response.body);
        } catch (const UPnPError&) {
        }
        const auto code = values.find("errorCode");
        const auto description = values.find("errorDescription");
        const std::string text =
            (code != values.end() ? code->second : std::to_string(response.status)) + " " +
            (description != values.end() ? description->second : response.reason);
        throw UPnPError("router refused " + action + ": " + std::string(text::strip(text)));
    }
    try {
        return parse_soap_response(response.body);
    } catch (const UPnPError& error) {
        throw UPnPError("router did not answer " + action + ": " + error.what());
    }
}

std::optional<std::string> UPnPClient::external_ip() {
    const auto values = call("GetExternalIPAddress", {});
    const auto it = values.find("NewExternalIPAddress");
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

void UPnPClient::add_mapping(int port, const std::string& internal_client) {
    const std::string number = std::to_string(port);
    // Only a limited lease is asked for; a router that takes nothing but permanent mappings
    // (error 725) is refused rather than given one that outlives this computer's use of it.
    call("AddPortMapping", {{"NewRemoteHost", ""},
                            {"NewExternalPort", number},
                            {"NewProtocol", "UDP"},
                            {"NewInternalPort", number},
                            {"NewInternalClient", internal_client},
                            {"NewEnabled", "1"},
                            {"NewPortMappingDescription", std::string(MAPPING_DESCRIPTION)},
                            {"NewLeaseDuration", std::to_string(UPNP_LEASE_SECONDS)}});
}

void UPnPClient::delete_mapping(int port) {
    call(
        "DeletePortMapping",
        {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "UDP"}});
}

// ---- NAT-PMP --------------------------------------------------------------------------------

std::string natpmp_request(int port, std::uint32_t lifetime) {
    const auto internal = static_cast<std::uint16_t>(port);
    const std::uint16_t external = lifetime == 0 ? 0 : internal;
    std::string out(12, '\0');
    out[0] = 0;
    out[1] = 1;
    out[4] = static_cast<char>(internal >> 8);
    out[5] = static_cast<char>(internal & 0xFF);
    out[6] = static_cast<char>(external >> 8);
    out[7] = static_cast<char>(external & 0xFF);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<char>(lifetime >> (24 - 8 * i) & 0xFF);
    return out;
}

std::pair<int, std::uint32_t> natpmp_map(const std::string& gateway, int port,
                                         std::uint32_t lifetime, int gateway_port) {
    in_addr address{};
    if (::inet_pton(AF_INET, gateway.c_str(), &address) != 1) {
        throw NatPmpError("NAT-PMP failed: not an IPv4 address: " + gateway);
    }
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw NatPmpError(std::string("NAT-PMP failed: ") + std::strerror(errno));
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(gateway_port));
    destination.sin_addr = address;
    const std::string request = natpmp_request(port, lifetime);
    double wait = 0.25;
    for (int attempt = 0; attempt < 4; ++attempt, wait *= 2) {
        if (::sendto(socket.get(), request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
            throw NatPmpError(std::string("NAT-PMP failed: ") + std::strerror(errno));
        }
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(wait));
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) break;
            pollfd entry{socket.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0)
                throw NatPmpError(std::string("NAT-PMP failed: ") + std::strerror(errno));
            if (ready == 0) break;
            unsigned char buffer[64];
            sockaddr_in sender{};
            socklen_t size = sizeof sender;
            const ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&sender), &size);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw NatPmpError(std::string("NAT-PMP failed: ") + std::strerror(errno));
            }
            // Only the gateway's NAT-PMP port answers; anything else on this port is a stray.
            if (sender.sin_addr.s_addr != address.s_addr ||
                sender.sin_port != destination.sin_port) {
                continue;
            }
            if (n < 16) throw NatPmpError("short NAT-PMP answer");
            if (buffer[0] != 0 || buffer[1] != 129) throw NatPmpError("unexpected NAT-PMP answer");
            const int result = buffer[2] << 8 | buffer[3];
            if (result != 0) throw NatPmpError("router refused: " + natpmp_result_text(result));
            const int external = buffer[10] << 8 | buffer[11];
            const std::uint32_t granted = static_cast<std::uint32_t>(buffer[12]) << 24 |
                                          static_cast<std::uint32_t>(buffer[13]) << 16 |
                                          static_cast<std::uint32_t>(buffer[14]) << 8 | buffer[15];
            return {external, granted};
        }
    }
    throw NatPmpError("the router does not answer NAT-PMP");
}

std::optional<std::string> default_gateway() {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags;
        if (!(fields >> name >> destination >> gateway >> flags)) continue;
        unsigned long flag_bits = 0;
        unsigned long gateway_bits = 0;
        try {
            flag_bits = std::stoul(flags, nullptr, 16);
            gateway_bits = std::stoul(gateway, nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (destination != "00000000" || (flag_bits & 2) == 0) continue;
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(gateway_bits);  // the file holds network order
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

// ---- forwarder ------------------------------------------------------------------------------

PortForwarder::PortForwarder(Hooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.discover) hooks_.discover = [] { return UPnPClient::discover(); };
    if (!hooks_.gateway) hooks_.gateway = [] { return default_gateway(); };
    if (!hooks_.natpmp) {
        hooks_.natpmp = [](const std::string& gateway, int port, std::uint32_t lifetime) {
            return natpmp_map(gateway, port, lifetime);
        };
    }
    if (!hooks_.local_ip)
        hooks_.local_ip = [](std::string_view target) { return local_ip(target); };
    if (!hooks_.clock) hooks_.clock = monotonic_seconds;
}

std::vector<std::string> PortForwarder::remove_recorded() {
    std::vector<std::string> errors;
    for (int port : mapped_) {
        try {
            if (method_ == "UPnP" && upnp_) {
                upnp_->delete_mapping(port);
            } else if (method_ == "NAT-PMP" && natpmp_gateway_) {
                (void)hooks_.natpmp(*natpmp_gateway_, port, 0);
            }
        } catch (const std::exception& error) {
            errors.emplace_back(error.what());
        }
    }
    upnp_.reset();
    natpmp_gateway_.reset();
    mapped_.clear();
    method_.clear();
    return errors;
}

ForwardResult PortForwarder::open(std::vector<int> ports) {
    std::vector<int> wanted;
    for (int port : ports) {
        if (port >= 1 && port <= 65535) wanted.push_back(port);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::string> notes;

    try {
        UPnPClient client = hooks_.discover();
        auto lan = hooks_.local_ip(client.gateway().host());
        if (!lan) lan = hooks_.local_ip(DEFAULT_ROUTE_TARGET);
        if (!lan) throw UPnPError("could not find this computer's LAN address");
        upnp_ = client;
        method_ = "UPnP";
        for (int port : wanted) {
            upnp_->add_mapping(port, *lan);
            mapped_.push_back(port);
        }
        ForwardResult result{true, "UPnP", mapped_, std::nullopt, ""};
        try {
            result.external_ip = upnp_->external_ip();
        } catch (const std::exception&) {
        }
        renew_at_ = hooks_.clock() + UPNP_LEASE_SECONDS / 2.0;
        result.message =
            "Router forwarded UDP " + joined_ports(mapped_, ", ") + " to " + *lan + ".";
        return result;
    } catch (const std::exception& error) {
        (void)remove_recorded();
        notes.push_back(std::string("UPnP: ") + error.what());
    }

    const auto gateway = hooks_.gateway();
    if (!gateway) {
        notes.emplace_back("NAT-PMP: default gateway not found");
    } else {
        try {
            natpmp_gateway_ = *gateway;
            method_ = "NAT-PMP";
            std::uint32_t granted = NATPMP_LIFETIME;
            for (int port : wanted) {
                granted = hooks_.natpmp(*gateway, port, NATPMP_LIFETIME).second;
                mapped_.push_back(port);
            }
            renew_at_ = hooks_.clock() + std::max<double>(60, granted / 2);
            return {true, "NAT-PMP", mapped_, std::nullopt,
                    "Router forwarded UDP " + joined_ports(mapped_, ", ") + " (NAT-PMP)."};
        } catch (const std::exception& error) {
            (void)remove_recorded();
            notes.push_back(std::string("NAT-PMP: ") + error.what());
        }
    }
    return {false, "", wanted, std::nullopt, text::join(notes, "; ")};
}

bool PortForwarder::renew_due() {
    return !method_.empty() && !mapped_.empty() && hooks_.clock() >= renew_at_;
}

ForwardResult PortForwarder::renew() {
    if (method_.empty()) return {true, "", {}, std::nullopt, ""};
    const std::vector<int> ports = mapped_;
    // The router refreshes a mapping that is asked for again, so nothing is removed first.
    upnp_.reset();
    natpmp_gateway_.reset();
    mapped_.clear();
    method_.clear();
    return open(ports);
}

ForwardResult PortForwarder::close() {
    const std::string method = method_;
    const std::vector<int> ports = mapped_;
    const auto errors = remove_recorded();
    if (!errors.empty()) return {false, method, ports, std::nullopt, text::join(errors, "; ")};
    return {true, method, ports, std::nullopt, ports.empty() ? "" : "Port forwarding removed."};
}

}  // namespace kelvarn::desktop
