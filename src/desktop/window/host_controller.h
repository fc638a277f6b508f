#pragma once

// The desktop host's decisions without widgets: the server state machine, the save flow, the
// exit classification, the first-run rules, the call queue and the worker tasks. The window
// implements HostView to show what the controller decides. Window thread, except call_soon.

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/logic/config_document.h"
#include "desktop/logic/host_paths.h"
#include "desktop/logic/host_settings.h"
#include "desktop/logic/log_parsing.h"
#include "desktop/logic/port_forwarding.h"
#include "desktop/logic/reachability.h"
#include "desktop/logic/server_process.h"
#include "desktop/window/call_queue.h"
#include "desktop/window/console_model.h"

namespace kelvarn::desktop {

// The built-in community master service and web site; deployment values.
inline constexpr std::string_view MASTER_BASE_URL = "https://master.kelvarn.example";
inline constexpr std::string_view COMMUNITY_SITE = "https://kelvarn.example/community";
inline constexpr std::string_view COMMUNITY_NAME = "Kelvarn Community";

// What the window shows; every call comes on the window thread.
class HostView {
  public:
    virtual ~HostView() = default;
    virtual void state_changed() {}
    virtual void dirty_changed() {}
    // The document changed; `source` is "host", "network", "advanced" or empty.
    virtual void document_changed(const std::string& /*source*/) {}
    // The document was loaded again from disk: the Host page reloads its fields.
    virtual void document_reloaded() {}
    virtual void log_added(const LogLine& /*line*/, const std::optional<LogLine>& /*removed*/) {}
    virtual void footer(const std::string& /*text*/, std::string_view /*colour*/) {}
    virtual void error_box(const std::string& /*text*/) {}
    virtual void warning_box(const std::string& /*text*/) {}
    // A yes-or-no question; `warning` picks the warning icon.
    virtual bool ask(const std::string& /*text*/, bool /*warning*/ = false) { return true; }
    // The Host page writes its fields into the document.
    virtual void push_host() {}
    virtual void status_changed() {}
    virtual void hide_first_run() {}
    virtual void forward_status(const std::string& /*text*/, std::string_view /*colour*/) {}
    virtual void saved() {}
    virtual void addresses_changed() {}
    // Runs `call` on the window thread after `ms` milliseconds.
    virtual void later(int /*ms*/, std::function<void()> /*call*/) {}
    virtual void close_finished() {}
};

// The outcome of a worker task: its value, or the text of what it threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::string error;
};

class HostController {
  public:
    HostController(HostPaths paths, GuiState state, HostView& view, SingleInstance* lock = nullptr);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Reads the version, config.toml and the shipped defaults and applies the first-run rules.
    void load();
    // Starts the address refresh, the latency probe loop and the validator warm-up.
    void start_workers();

    // Any thread.
    void call_soon(CallQueue::Call call) { queue_->call_soon(std::move(call)); }
    // Window thread: runs the queued calls (at most DRAIN_LIMIT); the number run.
    std::size_t drain();

    // Runs `work` on a new detached thread; `done` gets its outcome on the window thread.
    template <typename Work, typename Done>
    void background(Work work, Done done) {
        using Value = decltype(work());
        std::thread([queue = queue_, work = std::move(work), done = std::move(done)]() mutable {
            auto outcome = std::make_shared<Outcome<Value>>();
            try {
                outcome->value.emplace(work());
            } catch (const std::exception& error) {
                outcome->error = error.what();
                if (outcome->error.empty()) outcome->error = "error";
            } catch (...) {
                outcome->error = "unknown error";
            }
            queue->call_soon([done = std::move(done), outcome]() mutable { done(*outcome); });
        }).detach();
    }

    // Console.
    LogLine append_server(const std::string& raw);
    void append_local(const std::string& text, const std::string& level = "INFO");
    ConsoleLog& log() { return log_; }

    // Document.
    std::optional<ConfigDocument>& doc() { return doc_; }
    bool saving() const { return saving_; }
    const std::optional<ConfigDocument>& defaults() const { return defaults_; }
    int doc_version() const { return doc_version_; }
    void doc_changed(const std::string& source);
    bool dirty() const { return doc_ && doc_->dirty(); }
    void save_settings(std::function<void(bool)> after = {});
    // False when nothing was reloaded.
    bool revert_settings();

    // Server child.
    const std::string& server_state() const { return server_state_; }
    void set_server_state(const std::string& state);
    bool has_server() const { return server_ != nullptr; }
    ServerProcess* server() { return server_.get(); }
    const std::optional<nlohmann::json>& status() const { return status_; }
    const SessionEvents& events() const { return events_; }
    bool restart_needed() const { return restart_needed_; }
    void set_restart_needed(bool on) { restart_needed_ = on; }
    void start_server();
    void stop_server(std::function<void()> then = {});
    void restart_server();
    void toggle_server();
    void poll_status();
    // What the Console's send reports: none when the command was written.
    std::optional<std::string> send_command(const std::string& text);

    // Network.
    Readiness p2p_readiness() const;
    std::filesystem::path maps_dir() const;
    std::vector<int> game_ports() const;
    void forward_ports();
    void unforward_ports(bool quiet = false);
    bool forwarding_active();
    const std::optional<ForwardResult>& forward_result() const { return forward_result_; }
    // Where "Check now" looks: the real network unless a test points it at loopback.
    CheckTargets& check_targets() { return check_targets_; }
    // Reads the forwarder's UPnP client under its lock; for worker threads, since the lock may
    // be held through a slow router exchange.
    std::function<std::optional<UPnPClient>()> held_router() const;
    std::optional<std::string>& public_ip() { return public_ip_; }
    std::optional<std::string>& lan_ip() { return lan_ip_; }
    std::string master_latency() const;
    std::string join_text() const;

    // Close: true when the close began (the view asked its questions first).
    void begin_close();
    bool closing() const { return shared_->closing.load(); }

    HostPaths paths;
    GuiState state;
    std::string version = "dev";
    std::optional<std::string> generated_admin_password;
    bool first_run_port_note = false;

  private:
    struct Shared {
        std::atomic<bool> closing{false};
        std::mutex forwarder_mutex;
        PortForwarder forwarder;
        std::mutex latency_mutex;
        std::string latency = "checking...";
        std::string master_base;
    };

    void apply_first_run_defaults();
    void launch();
    void on_server_line(const std::string& raw);
    void on_server_exit(int code);
    void finish_close();
    bool steam_hosted() const;

    HostView& view_;
    SingleInstance* lock_;
    std::shared_ptr<CallQueue> queue_ = std::make_shared<CallQueue>();
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    ConsoleLog log_;
    std::optional<ConfigDocument> doc_;
    std::optional<ConfigDocument> defaults_;
    int doc_version_ = 0;
    std::string server_state_ = "stopped";
    std::unique_ptr<ServerProcess> server_;
    std::optional<nlohmann::json> status_;
    SessionEvents events_;
    bool restart_needed_ = false;
    std::optional<ForwardResult> forward_result_;
    CheckTargets check_targets_;
    std::optional<std::string> public_ip_;
    std::optional<std::string> lan_ip_;
    bool finished_ = false;
    bool saving_ = false;
};

// The command line as the Console shows it: arguments joined by blanks, those holding a blank
// in double quotation marks.
std::string command_text(const std::vector<std::string>& command);
// The version in <root>/VERSION, trimmed, or "dev".
std::string read_version(const std::filesystem::path& root);
// One HEAD request's latency text: "<ms> ms" or "unreachable".
std::string probe_latency(const std::string& base_url, double timeout_seconds = 6.0);

}  // namespace kelvarn::desktop
