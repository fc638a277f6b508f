#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "server/host/kelvarn_server.h"

namespace kelvarn::test {

// A real KelvarnServer on its own event-loop thread, for tests that talk to it over ENet on
// 127.0.0.1 and look at it between steps. Everything that touches the server goes through
// call(), which runs on the loop thread.
class LiveServer {
  public:
    // `debug_parity_folder`: where the parity telemetry captures (default: `logs` below the
    // working folder).
    explicit LiveServer(ServerConfig config,
                        std::optional<std::filesystem::path> debug_parity_folder = std::nullopt);
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Starts the server and waits until it runs; rethrows a start-up failure.
    void start();
    // Stops the server and waits until start() has returned.
    void stop();

    // Runs `f` on the loop thread and returns its result (or rethrows its error).
    template <typename F>
    auto call(F f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::promise<R> promise;
        auto future = promise.get_future();
        _run_on_loop([&]() {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise.set_value();
                } else {
                    promise.set_value(f());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    // Runs the awaitable that `make` returns on the loop and waits for its result (or rethrows
    // its error). `make` runs on the loop thread.
    template <class T, class Make>
    T await(Make make) {
        std::promise<T> promise;
        auto future = promise.get_future();
        call([&] {
            auto done = [&promise](std::exception_ptr error, T value) {
                if (error) {
                    promise.set_exception(error);
                } else {
                    promise.set_value(std::move(value));
                }
            };
            asio::co_spawn(server_->executor, make(), done);
        });
        return future.get();
    }

    KelvarnServer& server() { return *server_; }
    int port() const { return port_; }
    // The error start() ended with, once it ended.
    std::exception_ptr start_error() const { return start_error_; }

  private:
    // Posts `work` to the loop thread. One post serves every call(): posting each caller's own
    // lambda instantiated Asio's handler machinery once per lambda, which was most of the cost
    // of compiling the live tests.
    void _run_on_loop(std::function<void()> work);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<KelvarnServer> server_;
    std::thread thread_;
    int port_ = 0;
    bool started_ = false;
    bool start_done_ = false;
    std::exception_ptr start_error_;
};

}  // namespace kelvarn::test
