#pragma once

// A minimal blocking HTTP/1.1 client for devices on the local network (a router's description
// and SOAP endpoint): plain TCP to a literal IPv4 address, one request per connection, every
// read bounded in time and size.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::desktop {

class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HttpUrl {
    std::string host;  // as written (a name or an address)
    int port = 80;
    std::string target = "/";  // path and query
};

// An "http://" address with a host; none otherwise.
std::optional<HttpUrl> parse_http_url(std::string_view url);
// `reference` resolved against `base` (absolute URL, absolute path or relative path).
std::string resolve_url(std::string_view base, std::string_view reference);

struct HttpResponse {
    int status = 0;
    std::string reason;
    std::string body;
};

// Sends one request to a literal IPv4 host and reads the answer, the body cut off with an error
// past `max_body` bytes. Throws HttpError for a network failure or a malformed answer.
HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, double timeout_seconds, std::size_t max_body);

}  // namespace kelvarn::desktop
