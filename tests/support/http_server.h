#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarn::test {

// One fixed answer of HttpServer.
struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
};

// A small HTTP/1.1 server on 127.0.0.1 (a free port chosen by the system) that answers each GET
// with the reply set for its path (404 for an unknown path) and closes the connection. Requests
// are served one at a time on its own thread.
class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Sets the reply for `path` (which starts with "/"). Any thread.
    void serve(const std::string& path, HttpReply reply);
    // A 200 reply with `body`.
    void serve(const std::string& path, std::string body);
    // Answers each request for `path` with what `responder` makes of its head and body (a POST
    // body is read up to its Content-Length). Called on the server's thread.
    using Responder = std::function<HttpReply(const std::string& head, const std::string& body)>;
    void respond(const std::string& path, Responder responder);

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // How many requests asked for `path` so far.
    std::size_t hits(const std::string& path) const;
    // The head (request line and headers) of every request so far, in order.
    std::vector<std::string> request_heads() const;
    // The body of every request so far, in order (empty for requests without one).
    std::vector<std::string> request_bodies() const;

  private:
    void run();
    void answer(int client);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, HttpReply> replies_;
    std::map<std::string, Responder> responders_;
    std::vector<std::string> bodies_;
    std::map<std::string, std::size_t> hits_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace kelvarn::test
