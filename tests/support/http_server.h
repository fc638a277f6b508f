#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn::test {

// One fixed answer of HttpServer.
struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
    int delay_ms = 0;  // waited before answering, to play a slow service
};

// A reply whose body is `body` as JSON text.
inline HttpReply json_reply(int status, const nlohmann::json& body) {
    HttpReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// One request as received: its method, target (path and query), head and body.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string head;
    std::string body;
};

// Decides the answer of one request; runs on the server's thread.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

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
    // Answers every request for `path` (its query ignored) through `handler`.
    void handle(const std::string& path, HttpHandler handler);
    // The same, for a handler of the head and body alone.
    using Responder = std::function<HttpReply(const std::string& head, const std::string& body)>;
    void respond(const std::string& path, Responder responder);

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // How many requests asked for `path` so far.
    std::size_t hits(const std::string& path) const;
    // The head (request line and headers) of every request so far, in order.
    std::vector<std::string> request_heads() const;
    // Every request so far, in order, bodies included.
    std::vector<HttpRequest> requests() const;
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
    std::map<std::string, HttpHandler> handlers_;
    std::vector<HttpRequest> requests_;
    std::map<std::string, std::size_t> hits_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace kelvarn::test
