/*
 * Runs a server on a private event-loop thread and lets the test thread drive it by posting work
 * there and waiting for the result. The constructor starts the loop last and the destructor ends
 * it last, because call() blocks until the loop has run its work. For the same reason call() must
 * not be used on the loop thread, where it would wait for itself.
 */
#include "support/live_server.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "support/child_process.h"

namespace kelvarn::test {

LiveServer::LiveServer(ServerConfig config,
                       std::optional<std::filesystem::path> debug_parity_folder)
    : work_(asio::make_work_guard(io_)) {
    if (config.port == ServerConfig{}.port) config.port = free_udp_port();
    port_ = static_cast<int>(config.port);
    server_ = std::make_unique<KelvarnServer>(io_.get_executor(), std::move(config), nullptr,
                                              std::move(debug_parity_folder));
    thread_ = std::thread([this] { io_.run(); });
}

LiveServer::~LiveServer() {
    try {
        stop();
    } catch (...) {
    }
    // The server is destroyed on the loop thread, where it lives.
    call([this] { server_.reset(); });
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void LiveServer::start() {
    started_ = true;
    call([this] {
        asio::co_spawn(io_, server_->start(), [this](std::exception_ptr error) {
            start_error_ = error;
            start_done_ = true;
        });
    });
    // A start-up that fails may never set running, so start_done_ ends the wait too.
    eventually([this] { return call([this] { return server_->running || start_done_; }); });
    if (call([this] { return start_done_; }) && start_error_) std::rethrow_exception(start_error_);
}

void LiveServer::stop() {
    if (!server_) return;
    std::promise<void> stopped;
    auto future = stopped.get_future();
    call([&] {
        asio::co_spawn(io_, server_->stop(), [&](std::exception_ptr) { stopped.set_value(); });
    });
    future.get();
    // Without an earlier start() nothing sets start_done_, so there is nothing to wait for.
    if (started_) eventually([this] { return call([this] { return start_done_; }); });
}

void LiveServer::_run_on_loop(std::function<void()> work) { asio::post(io_, std::move(work)); }

}  // namespace kelvarn::test
