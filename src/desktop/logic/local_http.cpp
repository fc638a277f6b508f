#include "desktop/logic/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/base/unique_fd.h"
#include "shared/text.h"

namespace kelvarn::desktop {

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 16384;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return;
        if (ready == 0) throw HttpError("timed out");
        if (errno != EINTR) throw HttpError(std::strerror(errno));
    }
}

std::string lower(std::string_view text) {
    return text::to_lower(text);
}

std::string decode_chunked(std::string_view data, std::size_t max_body) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = data.find("\r\n", at);
        if (line_end == std::string_view::npos) throw HttpError("malformed chunked body");
        const std::string size_text(text::strip(data.substr(at, line_end - at)));
        std::size_t size = 0;
        std::size_t used = 0;
        try {
            size = std::stoul(size_text, &used, 16);
        } catch (const std::exception&) {
            throw HttpError("malformed chunked body");
        }
        at = line_end + 2;
        if (size == 0) return out;
        if (size > max_body || out.size() + size > max_body) throw HttpError("answer too large");
        if (data.size() - at < size) throw HttpError("malformed chunked body");
        out.append(data.substr(at, size));
        at += size + 2;
        if (at > data.size()) throw HttpError("malformed chunked body");
    }
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    constexpr std::string_view SCHEME = "http://";
    if (lower(url.substr(0, SCHEME.size())) != SCHEME) return std::nullopt;
    std::string_view rest = url.substr(SCHEME.size());
    const std::size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    HttpUrl out;
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!out.target.empty() && out.target.front() != '/') out.target = "/" + out.target;
    if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        const auto port = text::parse_int(authority.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        out.port = static_cast<int>(*port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    out.host = std::string(authority);
    return out;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
    if (lower(reference.substr(0, 7)) == "http://" || lower(reference.substr(0, 8)) == "https://") {
        return std::string(reference);
    }
    const std::size_t scheme_end = base.find("://");
    const std::size_t authority_end =
        scheme_end == std::string_view::npos ? 0 : base.find('/', scheme_end + 3);
    const std::string origin(base.substr(0, authority_end));
    if (!reference.empty() && reference.front() == '/') return origin + std::string(reference);
    std::string path =
        authority_end == std::string_view::npos ? "/" : std::string(base.substr(authority_end));
    if (const auto query = path.find_first_of("?#"); query != std::string::npos) path.erase(query);
    path.erase(path.rfind('/') + 1);
    return origin + path + std::string(reference);
}

HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, double timeout_seconds, std::size_t max_body) {
    const auto parsed = parse_http_url(url);
    if (!parsed) throw HttpError("not an http address: " + url);
    in_addr address{};
    if (::inet_pton(AF_INET, parsed->host.c_str(), &address) != 1) {
        throw HttpError("not an IPv4 address: " + parsed->host);
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) throw HttpError(std::strerror(errno));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(parsed->port));
    target.sin_addr = address;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) throw HttpError(std::strerror(errno));
        wait_ready(socket.get(), POLLOUT, deadline);
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) throw HttpError(std::strerror(error));
    }
    std::string request = method + " " + parsed->target + " HTTP/1.1\r\n";
    request += "Host: " + parsed->host + ":" + std::to_string(parsed->port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    request += body;
    for (std::size_t sent = 0; sent < request.size();) {
        wait_ready(socket.get(), POLLOUT, deadline);
        const ssize_t n =
            ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw HttpError(std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string data;
    const std::size_t limit = MAX_HEAD_BYTES + max_body + 4096;
    char buffer[8192];
    for (;;) {
        wait_ready(socket.get(), POLLIN, deadline);
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw HttpError(std::strerror(errno));
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > limit) throw HttpError("answer too large");
    }
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos || head_end > MAX_HEAD_BYTES) {
        throw HttpError("malformed answer");
    }
    const std::string_view head = std::string_view(data).substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    if (status_line.substr(0, 5) != "HTTP/") throw HttpError("malformed answer");
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) throw HttpError("malformed answer");
    HttpResponse response;
    const auto status = text::parse_int(status_line.substr(space + 1, 3));
    if (!status) throw HttpError("malformed answer");
    response.status = static_cast<int>(*status);
    if (space + 5 < status_line.size()) {
        response.reason = std::string(text::strip(status_line.substr(space + 5)));
    }
    bool chunked = false;
    std::optional<std::size_t> length;
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string_view::npos) next = head.size();
        const std::string_view line = head.substr(at, next - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name = lower(text::strip(line.substr(0, colon)));
            const std::string value = lower(text::strip(line.substr(colon + 1)));
            if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
                chunked = true;
            }
            if (name == "content-length") {
                if (auto number = text::parse_int(value); number && *number >= 0) {
                    length = static_cast<std::size_t>(*number);
                }
            }
        }
        at = next + 2;
    }
    std::string_view payload = std::string_view(data).substr(head_end + 4);
    if (chunked) {
        response.body = decode_chunked(payload, max_body);
    } else {
        if (length && *length < payload.size()) payload = payload.substr(0, *length);
        if (payload.size() > max_body) throw HttpError("answer too large");
        response.body = std::string(payload);
    }
    return response;
}

}  // namespace kelvarn::desktop
