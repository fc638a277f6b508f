#pragma once

// A blocking HTTP(S) GET over libcurl whose body the caller pulls piece by piece, so a large
// download never sits in memory. For worker threads and the --update command only: it blocks.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::https {

inline constexpr std::string_view USER_AGENT = "Kelvarn-Server-Update";
// Redirects followed before the request counts as failed.
inline constexpr int MAX_REDIRECTS = 5;

// The request failed: unresolved host, refused connection, time-out, TLS failure, an HTTP error
// status, a refused redirect.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A response body being received. Owned by one thread at a time.
class Response {
  public:
    virtual ~Response() = default;
    // Fills `buffer` with up to `size` bytes of the body and returns their number; 0 at the end.
    // Throws NetworkError when the transfer fails midway.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// Decides whether a redirect target may be followed.
using RedirectPolicy = std::function<bool(std::string_view address)>;
// Asked about once a second while the transfer waits; true aborts it.
using AbortCheck = std::function<bool()>;

// Whether `url` is scheme://host[:port][/path] without credentials, query or fragment, and
// either HTTPS or plain HTTP to this machine (localhost, 127.0.0.1, ::1): the only addresses a
// bearer token may be sent to.
bool acceptable_origin(std::string_view url);

// Starts a GET of `address` and returns once a success status arrived. `timeout_seconds` bounds
// the connection set-up and any stall of the transfer (no byte for that long), not the whole
// download. Peer and host are verified against the system certificate store. A redirect is
// followed only when `allow_redirect` accepts its target; without a policy none is. When
// `aborted` answers true the request and any later read throw NetworkError("interrupted").
// Throws NetworkError.
// `user_agent` names the caller to the server.
std::unique_ptr<Response> get(const std::string& address, double timeout_seconds,
                              const RedirectPolicy& allow_redirect = {}, AbortCheck aborted = {},
                              std::string_view user_agent = USER_AGENT);

// One whole answer of `exchange`: an HTTP error status is an answer, not a failure.
struct Exchange {
    long status = 0;
    std::string body;
};

// A blocking request with a small body (POST when `body` is given, else GET) and the listed
// header lines; `timeout_seconds` bounds the whole exchange; redirects are not followed; peer
// and host are verified against the system certificate store. A body over `max_body` bytes,
// a connection failure or a time-out throws NetworkError with the failure's text.
Exchange exchange(const std::string& address, const std::vector<std::string>& headers,
                  const std::optional<std::string>& body, double timeout_seconds,
                  std::size_t max_body);

}  // namespace kelvarn::https
