/*
 * Runs one server on an event loop owned by the calling thread and blocks until it has ended.
 * serve starts serve_async, which puts the server, the status file, signals, readiness and console
 * input into separate task sets on that loop. Signals and console input both ask for a stop
 * through request_shutdown, while the main coroutine just polls until the server task is gone.
 * Teardown then follows a fixed order, so that the last published state is final, and a server
 * error is rethrown only after everything else has been wound up.
 */
#include "server/host/server_run.h"

#include <csignal>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/logging.h"
#include "server/base/task_set.h"
#include "server/base/telemetry.h"
#include "server/commands/command_registry.h"
#include "server/host/control_channel.h"
#include "server/host/kelvarn_server.h"
#include "server/host/native_host_status.h"
#include "server/host/status_file.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/moderation_state.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("Kelvarn");
    return logger;
}

// Suspends only the calling coroutine; the loop goes on running the other tasks, which is what
// makes the polling loops below possible.
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

// "Shutdown signal received" from "shutdown signal received": first letter upper, rest lower.
std::string capitalised(std::string_view reason) {
    std::string text = text::to_lower(reason);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 32);
    return text;
}

void publish(const std::optional<NativeHostStatus>& native, std::string_view state) {
    if (native) native->publish(state);
}

// `config` and `logging` are not copied, so they must outlive the coroutine; serve guarantees that
// by blocking in io.run(). The two paths are taken by value and live in the coroutine frame.
asio::awaitable<void> serve_async(const ServerConfig& config, const LoggingRuntime* logging,
                                  bool control_stdin,
                                  std::optional<std::filesystem::path> status_file,
                                  std::optional<std::filesystem::path> capture_folder) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<NativeHostStatus> native;
    if (control_stdin) {
        native = NativeHostStatus::from_environment(config.port, config.default_mode);
        publish(native, "starting");
    }
    TelemetryService telemetry(logging);
    // Declared ahead of the task sets whose coroutines refer to it, so it is destroyed after them.
    KelvarnServer server(executor, config, &telemetry, std::move(capture_folder));
    auto status_state = std::make_shared<StatusState>();
    // The console's status line counts from here too when no status file is written.
    status_state->loop_started = std::chrono::steady_clock::now();
    const StatusSource status_source = [&server] { return server.status_snapshot(); };
    const RunningProbe running_probe = [&server] { return server.running; };

    std::exception_ptr server_error;
    TaskSet server_task(executor);
    // The completion of the task itself (with or without an error) is seen through size().
    auto server_finished = [&] { return server_task.size() == 0; };

    TaskSet status_task(executor);
    if (status_file) {
        status_task.spawn("Kelvarn-status-file", publish_status_loop(status_source, running_probe,
                                                                     *status_file, status_state));
    }

    bool shutdown_requested = false;
    TaskSet shutdown_task(executor);
    const ShutdownRequest request_shutdown = [&](std::string_view reason) {
        // A second signal, or console input after a signal, stops here, so the stop task is
        // spawned once.
        if (shutdown_requested) return;
        shutdown_requested = true;
        log().info("%s...", capitalised(reason));
        status_state->state = "stopping";
        publish(native, "stopping");
        // Spawned because this plain callback cannot await. The coroutine gets its state as
        // parameters: a lambda's captures would be gone once the temporary closure is destroyed,
        // while parameters are kept in the frame.
        shutdown_task.spawn(
            "Kelvarn-graceful-shutdown",
            [](KelvarnServer& srv, std::function<bool()> finished) -> asio::awaitable<void> {
                while (!srv.running && !finished()) co_await sleep_ms(10);
                // Reached only when the server is running or its task has ended, so stop() does
                // not cut into a start-up still in progress.
                co_await srv.stop();
            }(server, server_finished),
            [](std::exception_ptr error) { log().exception(error, "Server stop failed"); });
    };

    TaskSet signal_task(executor);
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    signal_task.spawn(
        "Kelvarn-signals",
        [](asio::signal_set& set, const ShutdownRequest& request) -> asio::awaitable<void> {
            // Keeps waiting after the first signal, so repeats are taken up here as well and then
            // dropped by the flag in request_shutdown.
            for (;;) {
                co_await set.async_wait(asio::use_awaitable);
                request("shutdown signal received");
            }
        }(signals, request_shutdown));

    // Signals are watched before the server starts: start-up runs up to its first wait at once,
    // and a signal in that window must become a shutdown request, not end the process.
    server_task.spawn("Kelvarn-server", server.start(),
                      [&](std::exception_ptr error) { server_error = error; });

    TaskSet readiness_task(executor);
    if (native) {
        readiness_task.spawn(
            "native-host-readiness",
            [](KelvarnServer& srv, std::function<bool()> finished, bool& requested,
               const std::optional<NativeHostStatus>& status) -> asio::awaitable<void> {
                while (!srv.running && !finished()) co_await sleep_ms(25);
                // `requested` is a reference and is read at this moment, which keeps "ready" from
                // following "stopping".
                if (srv.running && !requested) publish(status, "ready");
            }(server, server_finished, shutdown_requested, native));
    }

    std::unique_ptr<CommandDispatcher> dispatcher;
    TaskSet control_task(executor);
    if (control_stdin) {
        ConsoleServices services;
        services.running = running_probe;
        services.status = status_source;
        services.status_state = status_state;
        services.get_command = [](std::string_view name) -> std::optional<std::string> {
            const commands::Command* command = commands::get_command(name);
            if (command == nullptr) return std::nullopt;
            return command->name;
        };
        services.execute = [&server](ConsoleOperator& console,
                                     std::string text) -> asio::awaitable<void> {
            co_await commands::handle_command(server, commands::CommandIssuer(console),
                                              std::move(text));
        };
        services.bans = [&server] {
            std::vector<BanRecord> records;
            // Looked up on each call. Without a ban manager the list is empty, and remove_ban
            // below answers false.
            BanManager* bans = server.ban_manager.get();
            if (bans == nullptr) return records;
            for (const auto& [key, entry] : bans->bans())
                records.push_back({key, entry.name, entry.reason, entry.until});
            return records;
        };
        services.remove_ban = [&server](const std::string& key) {
            BanManager* bans = server.ban_manager.get();
            return bans != nullptr && bans->remove(key);
        };
        dispatcher = std::make_unique<CommandDispatcher>(executor, std::move(services));
        // The monitor holds a raw pointer to the dispatcher, so this task has to be cancelled
        // before the dispatcher is closed or destroyed.
        control_task.spawn(
            "Kelvarn-control-stdin",
            control_stdin_monitor(request_shutdown, [d = dispatcher.get()](std::string text) {
                d->submit(std::move(text));
            }));
    }

    while (!server_finished()) co_await sleep_ms(10);
    const bool failed = server_error != nullptr;
    if (failed) publish(native, "failed");

    // Ended first, so that a late "ready" cannot follow the "failed" published above.
    co_await readiness_task.cancel_all();
    // A requested shutdown already has a task calling stop(), so it is waited for and stop() is
    // not called again. If the server ended by itself, nobody has called it yet.
    if (shutdown_requested) {
        while (shutdown_task.size() > 0) co_await sleep_ms(10);
    } else {
        co_await server.stop();
    }
    co_await control_task.cancel_all();
    if (dispatcher) co_await dispatcher->close();
    // The periodic writer must be gone before the final write, or it could replace "stopped" or
    // "failed" with an older state.
    co_await status_task.cancel_all();
    if (status_file) {
        const std::string state = failed ? "failed" : "stopped";
        write_status(*status_file,
                     status_json(build_status(status_source, state, status_state->loop_started)));
    }
    if (!failed) publish(native, "stopped");
    // Signals stay watched until the cleanup above is over, so one arriving during teardown does
    // not end the process halfway.
    signals.cancel();
    co_await signal_task.cancel_all();
    if (server_error) std::rethrow_exception(server_error);
}

}  // namespace

void serve(const ServerConfig& config, const LoggingRuntime* logging, bool control_stdin,
           const std::optional<std::filesystem::path>& status_file,
           const std::optional<std::filesystem::path>& capture_folder) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, serve_async(config, logging, control_stdin, status_file, capture_folder),
                   [&failure](std::exception_ptr error) { failure = error; });
    // Returns when the loop has no work left, so every spawned task must have ended by then. An
    // error from the coroutine reaches the completion handler above and is rethrown to the caller
    // from here.
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvarn
