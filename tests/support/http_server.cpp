/*
 * Runs a loopback HTTP server whose single thread polls the listener and a wake pipe, and takes
 * each accepted connection through reading, recording, choosing a reply and sending it. Tests set
 * replies and handlers and read the records from other threads, so one mutex guards those
 * containers. It is released before a handler runs or a delay is waited out. Destruction wakes the
 * thread through the pipe and joins it before closing the descriptors.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace kelvarn::test {

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 65536;

// Reads errno, so it must be called straight after the failing call.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Sends everything unless the peer went away, which the tests provoke on purpose.
void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener_, 16) != 0) fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("getsockname");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    // Started last, because run uses the listener and the pipe at once. The socket already
    // listens, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    // The thread looks at the pipe only between connections, so this waits for the answer in
    // progress, its delay included.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void HttpServer::serve(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

void HttpServer::serve(const std::string& path, std::string body) {
    HttpReply reply;
    reply.body = std::move(body);
    serve(path, std::move(reply));
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Counts are kept by the full target: "/a?x=1" and "/a" are counted apart.
std::size_t HttpServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

// A handler takes precedence over a fixed reply set for the same path.
void HttpServer::handle(const std::string& path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

void HttpServer::respond(const std::string& path, Responder responder) {
    handle(path, [responder = std::move(responder)](const HttpRequest& request) {
        return responder(request.head, request.body);
    });
}

std::vector<std::string> HttpServer::request_bodies() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> bodies;
    for (const HttpRequest& request : requests_) bodies.push_back(request.body);
    return bodies;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> HttpServer::request_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void HttpServer::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so a shutdown wins over connections still queued.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        ::close(client);
    }
}

void HttpServer::answer(int client) {
    // A client that never finishes its request cannot hold the server.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_HEAD_BYTES) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed connection, an error or the receive timeout ends the request unanswered and
        // unrecorded.
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t first_space = head.find(' ');
    // With no space found, first_space + 1 wraps to 0, so this search is still valid and the check
    // can follow it.
    const std::size_t second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a?x=1".
    const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
    const std::size_t head_end = head.find("\r\n\r\n");
    HttpRequest request;
    request.method = head.substr(0, first_space);
    request.target = path;
    request.head = head.substr(0, head_end);
    // The last read may have gone past the blank line; those bytes are the start of the body.
    request.body = head.substr(head_end + 4);
    // The body follows the head for as many bytes as its Content-Length says.
    std::size_t length = 0;
    // Starting at the first line break skips the request line. The last header has no break after
    // it, as the head was cut there, and substr then takes the rest.
    for (std::size_t at = 0; (at = request.head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        const std::string line = request.head.substr(at, request.head.find("\r\n", at) - at);
        std::string name = line.substr(0, line.find(':'));
        // Header names are case-insensitive. The cast to unsigned char keeps tolower defined for
        // bytes above 127.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") length = std::stoul(line.substr(line.find(':') + 1));
    }
    // Counts the bytes already taken with the head, and stops asking for more once 16 MiB are
    // held.
    while (request.body.size() < length && request.body.size() < (16u << 20)) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }

    HttpReply reply;
    HttpHandler handler;
    {
        // Recorded before anything is sent, so a test that has its answer also finds the request
        // in the records.
        std::lock_guard lock(mutex_);
        heads_.push_back(request.head);
        requests_.push_back(request);
        ++hits_[path];
        const auto it = replies_.find(path);
        // Handlers are looked up without the query, fixed replies by the whole target: "/a?x=1"
        // reaches a handler for "/a" but not a reply set for "/a".
        const auto by_path = handlers_.find(path.substr(0, path.find('?')));
        if (by_path != handlers_.end()) {
            handler = by_path->second;
        } else if (it == replies_.end()) {
            reply.status = 404;
            reply.body = "not found";
        } else {
            reply = it->second;
        }
    }
    // Runs on a copy and outside the lock, so a handler may itself call serve or hits, which take
    // the same mutex.
    if (handler) reply = handler(request);
    // Sleeps on the only serving thread, so later connections wait too.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    std::string response =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    response += "Connection: close\r\n";
    for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
    response += "\r\n";
    send_all(client, response);
    send_all(client, reply.body);
    ::shutdown(client, SHUT_WR);
}

}  // namespace kelvarn::test
