/*
 * Runs the game server on behalf of a window: it loads and saves the configuration, starts,
 * watches and stops the process, forwards ports and reports through HostView. Slow work goes to
 * background(), and the server process's callbacks only put tasks on queue_, which drain() runs.
 * Data used by workers as well sits in shared_, where latency_mutex covers the latency text and
 * master address and forwarder_mutex covers the port forwarder. load() comes first, then
 * start_workers(). The server state moves from stopped through starting, running and stopping back
 * to stopped, and on_server_exit() completes that circle. begin_close() reaches finish_close()
 * either directly or through that exit.
 */
#include "desktop/window/host_controller.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/logic/reachability.h"
#include "desktop/logic/workshop_import.h"
#include "desktop/window/colours.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

// {5000, 5001} gives "5000, 5001"; an empty list gives an empty string.
std::string join_ports(const std::vector<int>& ports) {
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ports[i]);
    }
    return out;
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// test.
std::string text_value(const ConfigDocument& doc, std::string_view section, std::string_view key) {
    const auto value = doc.get(section, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The snapshot is read from a file, so its shape is checked at each level. Anything but an integer
// under "humans" counts as 0, and toggle_server() then stops without asking.
long long humans_of(const std::optional<nlohmann::json>& status) {
    if (!status || !status->is_object()) return 0;
    const auto found = status->find("humans");
    return found != status->end() && found->is_number_integer() ? found->get<long long>() : 0;
}

}  // namespace

// Makes a readable line for the log. Arguments with a space get quotes but nothing is escaped, so
// the text is no shell command; launch() gives the process the argument list itself.
std::string command_text(const std::vector<std::string>& command) {
    std::string out;
    for (const auto& argument : command) {
        if (!out.empty()) out += ' ';
        out += argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument;
    }
    return out;
}

// A file that cannot be opened gives "dev", while one holding only whitespace gives an empty
// string. Otherwise both ends are trimmed: " 1.2\n" has its first character at 1 and its last at
// 3, so three characters, "1.2", remain.
std::string read_version(const fs::path& root) {
    std::ifstream in(root / "VERSION", std::ios::binary);
    if (!in) return "dev";
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Times one whole request on a fresh curl handle, so name lookup and connection set-up are part of
// the figure. An HTTP error status such as 404 still counts as an answer, because only curl's own
// failures give "unreachable". Trailing slashes are cut so that joining the path does not double
// them.
std::string probe_latency(const std::string& base_url, double timeout_seconds) {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return "unreachable";
    const std::string address = base + "/updates/stable.json";
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    // Asks for the headers only, so the size of the file does not add to the measured time.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kelvarn-Server-GUI");
    // curl expects whole milliseconds as a long: 2.5 seconds becomes 2500.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    // The probe runs on a worker thread, where curl must not use signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The base address can come from the configuration; with any scheme other than https the
    // request fails and shows as "unreachable".
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    const auto started = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) return "unreachable";
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    return std::to_string(static_cast<long long>(std::llround(ms))) + " ms";
}

HostController::HostController(HostPaths paths_in, GuiState state_in, HostView& view,
                               SingleInstance* lock)
    : paths(std::move(paths_in)), state(std::move(state_in)), view_(view), lock_(lock) {}

// Raising the flag makes the probe loop end. The process object is then destroyed explicitly,
// while the other members still exist.
HostController::~HostController() {
    shared_->closing = true;
    server_.reset();
}

// A missing or unreadable configuration is reported, but loading goes on with doc_ empty. That is
// why the other methods test doc_ before they use it.
void HostController::load() {
    version = read_version(paths.root);
    lan_ip_ = local_ip();
    if (!fs::exists(paths.config)) {
        view_.error_box("config.toml was not found in\n" + paths.root.string() +
                        "\n\nExtract the complete release zip and start the server window from "
                        "that folder.");
    } else {
        try {
            doc_ = ConfigDocument::load(paths.config);
        } catch (const std::exception& error) {
            view_.error_box(std::string("config.toml could not be read:\n") + error.what() +
                            "\n\nFix the file in a text editor, then start again.");
        }
    }
    defaults_ = load_defaults(paths.bundled_defaults());
    // With no bundled defaults and no snapshot yet, the text just loaded becomes the defaults.
    // This has to happen before apply_first_run_defaults() edits the document. An existing
    // snapshot is not overwritten here.
    if (!defaults_ && doc_ && !fs::exists(paths.defaults_snapshot())) {
        try {
            write_atomically(paths.defaults_snapshot(), doc_->original_text());
            defaults_ = ConfigDocument(doc_->original_text(), paths.defaults_snapshot());
        } catch (const std::exception&) {
            // If the snapshot cannot be written, the program carries on without defaults.
            defaults_.reset();
        }
    }
    if (doc_) apply_first_run_defaults();
    // Written without latency_mutex, which holds only as long as load() runs before
    // start_workers() starts the probing thread.
    if (doc_) shared_->master_base = text_value(*doc_, "velmora", "base_url");
}

// The password step runs on each load, the port step just once. port_default_applied records that,
// so an operator who later returns to the sample port keeps it. The new port is set in the
// document only and reaches the file with the next save.
void HostController::apply_first_run_defaults() {
    generated_admin_password = ensure_admin_password(*doc_);
    if (state.port_default_applied) return;
    const auto port = doc_->get("server", "port");
    // A port that is no whole number is the operator's own choice: left alone.
    const bool sample =
        !port || (port->is_number_integer() && port->get<long long>() == SHIPPED_SAMPLE_PORT);
    if (sample) {
        doc_->set("server", "port", RETAIL_GAME_PORT);
        first_run_port_note = true;
    }
    state.port_default_applied = true;
}

// Starts three independent jobs: the address lookup, one early validation and the endless latency
// probe.
void HostController::start_workers() {
    background(
        [] { return std::make_pair(desktop::public_ip(), local_ip()); },
        [this](
            Outcome<std::pair<std::optional<std::string>, std::optional<std::string>>>& outcome) {
            if (outcome.value) {
                public_ip_ = outcome.value->first;
                lan_ip_ = outcome.value->second;
            }
            view_.addresses_changed();
        });
    // Runs a small validation ahead of any real one and discards the outcome, so even a failure
    // here has no effect.
    background(
        [] {
            validate_text("[server]\nname = \"warm-up\"\n");
            return 0;
        },
        [](Outcome<int>&) {});
    // Nothing joins a detached thread; it ends by itself once it sees closing.
    std::thread([shared = shared_, queue = queue_, this] {
        while (!shared->closing) {
            std::string base;
            {
                // The address is copied under the lock and the lock released before the probe, so
                // a slow request cannot hold up master_latency() or doc_changed(). Reading it anew
                // each round lets an edited address take effect at the next probe.
                std::lock_guard lock(shared->latency_mutex);
                base = shared->master_base.empty() ? std::string(MASTER_BASE_URL)
                                                   : shared->master_base;
            }
            const std::string text = probe_latency(base);
            {
                std::lock_guard lock(shared->latency_mutex);
                shared->latency = text;
            }
            queue->call_soon([this] { view_.status_changed(); });
            // Waits about a minute in steps of one second, so that closing is noticed within
            // roughly a second.
            for (int i = 0; i < 60 && !shared->closing; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    }).detach();
}

// The returned function holds the shared state and not the controller. It waits for
// forwarder_mutex, so a call can block while a worker is talking to the router.
std::function<std::optional<UPnPClient>()> HostController::held_router() const {
    return [shared = shared_] {
        std::lock_guard lock(shared->forwarder_mutex);
        return shared->forwarder.upnp();
    };
}

std::string HostController::master_latency() const {
    std::lock_guard lock(shared_->latency_mutex);
    return shared_->latency;
}

// An error raised by a queued task becomes a log line. Lost output is reported as one warning with
// a count, not one warning per line, and the return value is the number the queue reports as run.
std::size_t HostController::drain() {
    const std::size_t ran = queue_->drain(DRAIN_LIMIT, [this](const std::string& error) {
        append_local("Window error: " + error, "ERROR");
    });
    if (const std::size_t dropped = queue_->take_dropped(); dropped > 0) {
        append_local(std::to_string(dropped) +
                         " line(s) of server output were left out because the window fell "
                         "behind.",
                     "WARNING");
    }
    return ran;
}

// Whatever log_.add() reports as removed goes to the view with the new line, so that the display
// can follow the log.
LogLine HostController::append_server(const std::string& raw) {
    LogLine line = log_.classify(raw);
    auto removed = log_.add(line);
    view_.log_added(line, removed);
    return line;
}

void HostController::append_local(const std::string& text, const std::string& level) {
    LogLine line = ConsoleLog::local(text, level);
    auto removed = log_.add(line);
    view_.log_added(line, removed);
}

// To be called after an edit to doc_. The probe thread does not read doc_ itself, only the copy of
// the address that is refreshed here under the lock.
void HostController::doc_changed(const std::string& source) {
    ++doc_version_;
    if (doc_) {
        std::lock_guard lock(shared_->latency_mutex);
        shared_->master_base = text_value(*doc_, "velmora", "base_url");
    }
    view_.document_changed(source);
    view_.dirty_changed();
}

// Works in two stages: problems() is checked at once on the window thread, then a worker validates
// and writes. after gets true only when the save succeeded and false on each kind of failure; with
// no document it is not called at all.
void HostController::save_settings(std::function<void(bool)> after) {
    if (!doc_) return;
    auto finish = [after](bool ok) {
        if (after) after(ok);
    };
    // Must precede the check, because the view may still hold input that the document lacks;
    // start_server() tests dirty() again after the same call for this reason.
    view_.push_host();
    std::vector<std::string> found;
    try {
        found = problems(read(*doc_));
    } catch (const std::exception& error) {
        found.emplace_back(error.what());
    }
    if (!found.empty()) {
        std::string text;
        for (const auto& problem : found) text += (text.empty() ? "" : "\n") + problem;
        view_.warning_box(text);
        finish(false);
        return;
    }
    view_.footer("Checking settings...", colour::MUTED);
    saving_ = true;
    view_.dirty_changed();
    // The worker saves a copy, so edits made meanwhile on the window thread never interleave
    // with its reads; the copy's text becomes the clean state afterwards.
    ConfigDocument copy = *doc_;
    const fs::path maps = maps_dir();
    background(
        [copy = std::move(copy), maps]() mutable {
            ValidationResult result = copy.save(std::nullopt, maps);
            // The text and path travel with the result because the copy lives in the worker's
            // function, out of the callback's reach.
            return std::make_tuple(std::move(result), copy.text(), copy.path().value_or(""));
        },
        [this, finish](Outcome<std::tuple<ValidationResult, std::string, fs::path>>& outcome) {
            saving_ = false;
            if (!outcome.value) {
                view_.error_box("Could not save config.toml:\n" + outcome.error);
                view_.dirty_changed();
                finish(false);
                return;
            }
            auto& [result, text, target] = *outcome.value;
            // A missing value above means that the save threw; here it ran, but validation refused
            // the settings. Neither case marks the document as saved, so the edits are kept.
            if (!result.ok) {
                view_.error_box(
                    "These settings were not saved, because the server would refuse them:\n\n" +
                    result.error);
                view_.footer("Settings not saved: " + result.error, colour::DANGER);
                view_.dirty_changed();
                finish(false);
                return;
            }
            if (doc_) doc_->mark_saved(text, target);
            state.save(paths.gui_state());
            std::string footer = "Settings saved to config.toml.";
            // A start's own save (no child yet) is applied by that very start.
            if (server_ && (server_state_ == "running" || server_state_ == "starting")) {
                footer += " " + std::string(RESTART_NOTE);
                restart_needed_ = true;
            }
            // The footer has room for the first warning only; the loop below logs them all.
            if (!result.warnings.empty()) footer += "  Note: " + result.warnings.front();
            view_.footer(footer, result.warnings.empty() ? colour::OK : colour::WARN);
            for (const auto& warning : result.warnings) {
                append_local("Config note: " + warning, "WARNING");
            }
            view_.dirty_changed();
            view_.status_changed();
            view_.saved();
            finish(true);
        });
}

// Returns true only after a reload. Nothing to discard, a refused question and an unreadable file
// all give false. load() throws before the assignment takes place, so in the last case the unsaved
// edits survive.
bool HostController::revert_settings() {
    if (!doc_ || !doc_->dirty()) return false;
    if (!view_.ask("Discard all unsaved changes and reload config.toml?")) return false;
    try {
        doc_ = ConfigDocument::load(paths.config);
    } catch (const std::exception&) {
        return false;
    }
    view_.document_reloaded();
    doc_changed("");
    view_.footer("Reloaded config.toml from disk.", colour::MUTED);
    return true;
}

void HostController::set_server_state(const std::string& state_name) {
    server_state_ = state_name;
    view_.state_changed();
    view_.status_changed();
}

// The state becomes "starting" before anything else, so a second click during the save is stopped
// by the guard above. As the save finishes later, its callback checks the state and server_ again
// before it launches.
void HostController::start_server() {
    if (!doc_ || server_state_ != "stopped") return;
    set_server_state("starting");
    auto after = [this](bool ok) {
        if (!ok) {
            set_server_state("stopped");
        } else if (server_state_ == "starting" && !server_) {
            launch();
        }
    };
    // A missing file forces a save even without edits, so that the server has a configuration to
    // read.
    if (doc_->dirty() || !fs::exists(paths.config)) {
        save_settings(after);
        return;
    }
    // Pushing the view's input can turn a clean document dirty, hence the second test. The branch
    // above needs no push, since save_settings() does its own.
    view_.push_host();
    if (doc_->dirty()) {
        save_settings(after);
    } else {
        launch();
    }
}

void HostController::launch() {
    const Readiness readiness = p2p_readiness();
    const bool p2p = state.steam_p2p && readiness.available;
    std::error_code ec;
    // A status file from the last run could still say "running", and poll_status() would then end
    // the starting phase too early. With an error code passed in, a missing file is no failure.
    fs::remove(paths.status_file(), ec);
    std::optional<fs::path> config_arg;
    const fs::path standard = paths.root / "config.toml";
    // Both paths are resolved first, so a different spelling of the standard file still counts as
    // standard. Only another file is passed on the command line.
    if (fs::weakly_canonical(paths.config, ec) != fs::weakly_canonical(standard, ec)) {
        config_arg = paths.config;
    }
    auto command =
        build_command(paths.server_command(), p2p, paths.status_file(), config_arg, std::nullopt);
    // Events, snapshot and restart mark belong to the previous run and would otherwise describe
    // the new one.
    events_ = SessionEvents{};
    status_.reset();
    restart_needed_ = false;
    auto queue = queue_;
    // The callbacks only queue work, so on_server_line() and on_server_exit() run from drain() and
    // not on whatever thread the process object calls from.
    server_ = std::make_unique<ServerProcess>(
        command, paths.root,
        [queue, this](const std::string& raw) {
            queue->post_line([this, raw] { on_server_line(raw); });
        },
        [queue, this](int code) { queue->call_soon([this, code] { on_server_exit(code); }); });
    append_local("Starting: " + command_text(command), "COMMAND");
    try {
        server_->start();
    } catch (const std::exception& error) {
        // server_ is cleared before the state changes, so the view is not told "stopped" while a
        // process object remains.
        server_.reset();
        set_server_state("stopped");
        view_.error_box(std::string("The server could not be started:\n") + error.what());
        return;
    }
    // The first-run hint goes away only after a start that did not throw.
    if (state.first_run) {
        state.first_run = false;
        view_.hide_first_run();
    }
    state.save(paths.gui_state());
    if (state.auto_forward) forward_ports();
}

// Queued output can arrive after the exit was handled. It is still logged, but with no server_ it
// must not change the state. Either this method or poll_status() may report "running" first; both
// act only on "starting", so "stopping" is not overwritten.
void HostController::on_server_line(const std::string& raw) {
    const LogLine line = append_server(raw);
    if (!server_) return;
    events_.feed(line);
    if (events_.started && server_state_ == "starting") set_server_state("running");
}

// With no process, then runs at once; otherwise it is queued when the stop reports back. This
// method sets only "stopping", and on_server_exit() sets "stopped".
void HostController::stop_server(std::function<void()> then) {
    if (!server_) {
        if (then) then();
        return;
    }
    set_server_state("stopping");
    append_local("Stopping the server (graceful shutdown)...", "COMMAND");
    server_->stop_async([queue = queue_, then = std::move(then)](std::optional<int>) {
        if (then) queue->call_soon(then);
    });
}

// start_server() does nothing unless the state is already "stopped", which the queued exit handler
// sets. The 400 ms delay leaves time for that handler to run.
void HostController::restart_server() {
    stop_server([this] { view_.later(400, [this] { start_server(); }); });
}

// In the "stopping" state a click does nothing. The player count comes from the latest snapshot,
// so before the first one there is no question.
void HostController::toggle_server() {
    if (server_state_ == "stopped") {
        start_server();
    } else if (server_state_ == "running" || server_state_ == "starting") {
        const long long humans = humans_of(status_);
        if (humans > 0 &&
            !view_.ask(std::to_string(humans) + " player(s) are online. Stop the server?")) {
            return;
        }
        stop_server();
    }
}

void HostController::on_server_exit(int code) {
    // Has to be read before server_ is reset, as the answer lies in the object about to be
    // destroyed.
    const bool expected = server_ && server_->stopping();
    server_.reset();
    status_.reset();
    if (forwarding_active()) unforward_ports(true);
    set_server_state("stopped");
    const std::string number = std::to_string(code);
    // An exit with code 0 counts as normal even when no stop was requested, and so does any code
    // after a requested stop.
    if (expected || code == 0) {
        append_local("Server stopped (exit code " + number + ").", "COMMAND");
        view_.footer("Server stopped.", colour::MUTED);
    } else {
        append_local("Server exited unexpectedly (exit code " + number + ").", "ERROR");
        view_.footer("Server stopped unexpectedly (exit code " + number + "). See the Console tab.",
                     colour::DANGER);
        // During a close the box is skipped, and the exit leads straight on to finish_close().
        if (!closing()) {
            const std::string hint =
                events_.port_in_use
                    ? "\n\nThe port is already in use: another server (or another program) is "
                      "using it."
                    : "";
            view_.error_box("The server stopped unexpectedly (exit code " + number + ")." + hint +
                            "\n\nThe Console tab shows its last messages.");
        }
    }
    if (closing()) finish_close();
}

// A failed read keeps the previous snapshot, so the display does not go blank when the file is
// briefly unreadable.
void HostController::poll_status() {
    if (server_) {
        if (auto snapshot = read_status(paths.status_file())) {
            status_ = std::move(snapshot);
            if (json_field(*status_, "state", std::string()) == "running" &&
                server_state_ == "starting") {
                set_server_state("running");
            }
        }
        // A worker holds this mutex for a whole router call, so the window thread only tries it;
        // if that fails, the next poll checks again. Unlocking before background() leaves the
        // mutex free for the renewal.
        std::unique_lock lock(shared_->forwarder_mutex, std::try_to_lock);
        if (lock.owns_lock() && shared_->forwarder.renew_due()) {
            lock.unlock();
            background(
                [shared = shared_] {
                    std::lock_guard guard(shared->forwarder_mutex);
                    return shared->forwarder.renew();
                },
                [](Outcome<ForwardResult>&) {});
        }
    }
    view_.status_changed();
}

// Returns nothing on success and otherwise the message to show. Validation comes first, so a
// malformed command gets its own message even when no server runs.
std::optional<std::string> HostController::send_command(const std::string& text) {
    const std::string command = strip_command(text);
    if (auto problem = validate_command(command)) return problem;
    if (!server_) return "The server is not running.";
    if (server_->send_command(command)) return std::nullopt;
    // A long line goes only into an empty pipe; a running server is still reading earlier ones.
    if (server_->input_open()) return "The server is busy with earlier commands; try again.";
    return "The server is not running.";
}

Readiness HostController::p2p_readiness() const {
    if (!doc_) return Readiness{};
    return steam_p2p_readiness(paths.root, *doc_, current_platform(),
                               steam_relay_helper(paths.root), steam_running());
}

// An empty setting gives "maps" under the root. "~/m" drops its first two characters and becomes m
// under HOME, and a lone "~" becomes HOME itself. Relative paths are placed under the root,
// absolute ones are used as they are.
fs::path HostController::maps_dir() const {
    std::string text = doc_ ? text_value(*doc_, "world", "maps_path") : std::string();
    if (text.empty()) text = "maps";
    fs::path folder = text;
    if (!text.empty() && text[0] == '~') {
        const char* home = std::getenv("HOME");
        if (home != nullptr) folder = fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
    }
    if (folder.is_relative()) folder = paths.root / folder;
    return folder;
}

std::vector<int> HostController::game_ports() const {
    return doc_ ? server_ports(*doc_) : std::vector<int>{RETAIL_GAME_PORT};
}

// The ports are read here and copied into the task, so the worker does not touch doc_.
void HostController::forward_ports() {
    const std::vector<int> ports = game_ports();
    view_.forward_status("Asking the router to forward UDP " + join_ports(ports) + "...",
                         colour::MUTED);
    background(
        [shared = shared_, ports] {
            std::lock_guard lock(shared->forwarder_mutex);
            return shared->forwarder.open(ports);
        },
        [this](Outcome<ForwardResult>& outcome) {
            // An exception becomes an otherwise default result that carries its text, so one path
            // reports both kinds of outcome.
            ForwardResult result = outcome.value ? *outcome.value : ForwardResult{};
            if (!outcome.value) result.message = outcome.error;
            forward_result_ = result;
            view_.forward_status(result.message, result.ok ? colour::OK : colour::WARN);
            append_local("Port forwarding: " + result.message, result.ok ? "INFO" : "WARNING");
        });
}

// quiet suppresses only the log line, not the forwarding status. An empty message is not shown, so
// it cannot blank the status text.
void HostController::unforward_ports(bool quiet) {
    background(
        [shared = shared_] {
            std::lock_guard lock(shared->forwarder_mutex);
            return shared->forwarder.close();
        },
        [this, quiet](Outcome<ForwardResult>& outcome) {
            ForwardResult result = outcome.value ? *outcome.value : ForwardResult{};
            if (!outcome.value) result.message = outcome.error;
            forward_result_.reset();
            if (result.message.empty()) return;
            view_.forward_status(result.message, result.ok ? colour::MUTED : colour::WARN);
            if (!quiet) append_local("Port forwarding: " + result.message, "INFO");
        });
}

// Never waits, so it can be called from the window thread. If the exit handler gets true because a
// task is busy, its closing task simply waits for the mutex on the worker.
bool HostController::forwarding_active() {
    std::unique_lock lock(shared_->forwarder_mutex, std::try_to_lock);
    // A forwarding task still running may be making mappings: count them as held.
    return !lock.owns_lock() || !shared_->forwarder.mapped().empty();
}

// Either source is enough: a lobby seen in the server's output or the hosted flag in the status
// snapshot.
bool HostController::steam_hosted() const {
    if (!events_.steam_lobby.empty()) return true;
    if (!status_ || !status_->is_object()) return false;
    const auto p2p = status_->find("steam_p2p");
    return p2p != status_->end() && p2p->is_object() && json_field(*p2p, "hosted", false);
}

// join_info() learns only whether a password is set; the password itself is not passed on, so it
// cannot end up in the text.
std::string HostController::join_text() const {
    if (!doc_) return {};
    const auto port = doc_->get("server", "port");
    const int number = port && port->is_number_integer() ? port->get<int>() : RETAIL_GAME_PORT;
    return join_info(text_value(*doc_, "server", "name"), public_ip_, lan_ip_, number,
                     !text_value(*doc_, "server", "password").empty(), steam_hosted(),
                     events_.steam_lobby);
}

// closing is raised first, because on_server_exit() reads it to decide whether to go on to
// finish_close(). With a server running the close completes only when that queued exit is handled,
// so drain() must still be called until then.
void HostController::begin_close() {
    shared_->closing = true;
    state.save(paths.gui_state());
    if (server_) {
        view_.footer("Stopping the server before closing...", colour::WARN);
        stop_server();
    } else {
        finish_close();
    }
}

// finished_ lets a second call pass without effect, as both begin_close() and on_server_exit()
// lead here.
void HostController::finish_close() {
    if (finished_) return;
    finished_ = true;
    {
        // This waits for the mutex, unlike forwarding_active(), so mappings made by a task still
        // running are seen and closed as well.
        std::lock_guard lock(shared_->forwarder_mutex);
        try {
            if (!shared_->forwarder.mapped().empty()) shared_->forwarder.close();
        } catch (const std::exception&) {
            // The router keeps a mapping until its lease ends; nothing more can be done here.
        }
    }
    if (lock_ != nullptr) lock_->release();
    view_.close_finished();
}

}  // namespace kelvarn::desktop
