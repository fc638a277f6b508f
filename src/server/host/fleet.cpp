/*
 * Runs a group of server processes described by a TOML manifest and supervises them until they
 * have ended or SIGINT or SIGTERM arrives. run_fleet() reads the manifest, loads the instances'
 * configurations as a check, and only then starts children, so a mistake found in either stops the
 * launch before a process exists. Stop signals reach the supervision loop through one process-wide
 * flag, polled between short sleeps. Both the normal end and a failed start go through
 * request_shutdown(), which escalates from a written line to terminate and then kill.
 */
#include "server/host/fleet.h"

#include <signal.h>
#include <time.h>
#include <toml++/toml.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "server/base/child_process.h"
#include "server/base/config_switch.h"
#include "server/base/log_text.h"
#include "server/base/runtime_paths.h"
#include "server/base/warning_capture.h"
#include "server/host/config_file.h"
#include "server/host/config_loader.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

constexpr int DEFAULT_FLEET_PORT = 27015;
constexpr double KILL_GRACE_SECONDS = 2.0;
constexpr auto SUPERVISION_INTERVAL = std::chrono::milliseconds(200);

// Gives different spellings of a path one absolute form. weakly_canonical() accepts a path whose
// last parts do not exist yet; if it fails, for instance on a symlink loop, the path is only
// cleaned up as text.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).lexically_normal() : result;
}

// Whether something other than a folder is at `path`: a FIFO or a device there is a file that
// cannot be read, which the bounded reader names, not a missing one.
bool names_a_file(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// A value as the operator wrote it: a string's own text, anything else in TOML notation.
std::string node_text(const toml::node& node) {
    if (const auto* text = node.as_string()) return text->get();
    std::ostringstream out;
    node.visit([&out](const auto& value) { out << value; });
    return out.str();
}

// Whether `node` is an empty or zero value: false, 0, 0.0, "" or an empty list or table.
bool empty_or_zero(const toml::node& node) {
    if (const auto* flag = node.as_boolean()) return !flag->get();
    if (const auto* whole = node.as_integer()) return whole->get() == 0;
    if (const auto* real = node.as_floating_point()) return real->get() == 0.0;
    if (const auto* text = node.as_string()) return text->get().empty();
    if (const auto* list = node.as_array()) return list->empty();
    if (const auto* table = node.as_table()) return table->empty();
    return false;
}

// An instance's switch: an empty or zero value skips the instance; anything else reads as every
// switch of the configuration does (config_switch.h). A missing key leaves the instance on.
bool truthy(const toml::node& node, std::size_t index) {
    if (empty_or_zero(node)) return false;
    // A non-zero float, a filled list or table, or a date has no branch below, so it reaches
    // checked_switch() as an empty list; the text passed along still shows what the operator
    // wrote.
    ConfigValue value = ConfigArray{};
    if (const auto* flag = node.as_boolean()) value = flag->get();
    if (const auto* whole = node.as_integer()) value = whole->get();
    if (const auto* text = node.as_string()) value = text->get();
    const auto* text = node.as_string();
    return checked_switch(value, "fleet instance " + std::to_string(index) + " enabled",
                          text != nullptr ? text::quoted(text->get()) : node_text(node));
}

// A whole number cut toward zero, as decimal text; numbers and numeric text qualify, switches
// do not (a port of `true` is a slip, not port 1).
std::optional<std::string> whole_number_text(const toml::node& node) {
    std::optional<double> real;
    if (const auto* whole = node.as_integer()) return std::to_string(whole->get());
    if (const auto* number = node.as_floating_point()) real = number->get();
    if (const auto* text = node.as_string()) {
        if (auto parsed = text::parse_int(text->get())) return std::to_string(*parsed);
        real = text::parse_real(text->get());
    }
    if (!real || !std::isfinite(*real)) return std::nullopt;
    // Room for the longest finite double, which has 309 digits before the point, plus a sign and
    // the terminator.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(*real));
    std::string digits = buffer;
    // Truncating -0.5 gives negative zero, which prints as "-0".
    return digits == "-0" ? "0" : digits;
}

std::optional<double> real_number(const toml::node& node) {
    if (const auto* whole = node.as_integer()) return static_cast<double>(whole->get());
    if (const auto* number = node.as_floating_point()) return number->get();
    if (const auto* text = node.as_string()) return text::parse_real(text->get());
    return std::nullopt;
}

int fleet_port(const toml::node& value) {
    auto digits = whole_number_text(value);
    if (!digits) {
        throw ValueError("invalid fleet server port: " +
                         (value.is_string() ? text::quoted(node_text(value)) : node_text(value)));
    }
    // The digits can be longer than an integer holds, as with 1e300; a failed parse is therefore
    // reported as out of range, not as non-numeric.
    auto port = text::parse_int(*digits);
    if (!port || *port < 1 || *port > 65535) {
        throw ValueError("fleet server port must be between 1 and 65535: " + *digits);
    }
    return static_cast<int>(*port);
}

// The instance pointer refers to an element of the manifest's vector, so that vector must not grow
// or go away while a child is listed.
struct RunningChild {
    const FleetInstance* instance;
    ChildProcess process;
};

// A signal handler gets no context argument of the launcher's own, so the flag is global; volatile
// sig_atomic_t is the type a handler may portably write.
volatile std::sig_atomic_t stop_signal_seen = 0;

void on_stop_signal(int) {
    stop_signal_seen = 1;
}

// SIGINT and SIGTERM only set a flag while the launcher runs; the previous handlers come back
// afterwards. No SA_RESTART, so a signal cuts the supervision sleep short.
class StopSignals {
  public:
    StopSignals() {
        // Cleared before the handlers go in: clearing afterwards could wipe out a signal that had
        // just arrived. The flag is shared by the process, so the lifetimes of two of these
        // objects must not overlap.
        stop_signal_seen = 0;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_int_);
        sigaction(SIGTERM, &action, &previous_term_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &previous_int_, nullptr);
        sigaction(SIGTERM, &previous_term_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const { return stop_signal_seen != 0; }

  private:
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

void pause_between_polls() {
    // timespec needs a nanosecond part below one second, hence the split: 200 ms becomes 0 s and
    // 200,000,000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SUPERVISION_INTERVAL);
    timespec interval{static_cast<time_t>(ns.count() / 1'000'000'000),
                      static_cast<long>(ns.count() % 1'000'000'000)};
    ::nanosleep(&interval, nullptr);  // a stop signal ends it early (EINTR)
}

// One deadline for all children, so N children that ignore "shutdown" are asked to terminate
// after one time-out, not N.
void request_shutdown(std::vector<RunningChild>& children, double timeout_seconds) {
    // The requests go out before the first wait, so the children wind down side by side. One
    // without a stdin pipe gets no request and is terminated if it outlasts the deadline.
    for (auto& child : children) {
        if (child.process.running() && child.process.has_stdin()) {
            (void)child.process.write_line("shutdown");
        }
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    for (auto& child : children) {
        // With a 10 s time-out, a first child that takes 7 s leaves 3 s for the next. Past the
        // deadline the difference would be negative, so it is clamped to zero and a child still
        // running is terminated without further delay.
        const auto left = std::max(clock::duration::zero(), deadline - clock::now());
        if (!child.process.wait(left)) child.process.terminate();
    }
    // By now terminate() has reached the children that missed the deadline, so time spent waiting
    // for one also serves the others.
    const std::chrono::duration<double> grace(KILL_GRACE_SECONDS);
    for (auto& child : children) {
        if (!child.process.running()) continue;
        if (child.process.wait(grace)) continue;
        child.process.kill();
        (void)child.process.wait(grace);
    }
}

// Reports the stop of every child that has ended, and drops it; returns 1 when one of them
// ended with a status other than 0, else 0.
int report_stopped(std::vector<RunningChild>& children) {
    int result = 0;
    for (auto it = children.begin(); it != children.end();) {
        if (auto status = it->process.poll()) {
            std::cout << log_text(it->instance->name) << " stopped with exit code " << *status
                      << std::endl;
            if (*status != 0) result = 1;
            // erase() moves later children down and returns the place of the next one, so the
            // iterator is advanced only in the other branch.
            it = children.erase(it);
        } else {
            ++it;
        }
    }
    return result;
}

}  // namespace

void validate_fleet_configs(const FleetManifest& manifest, const fs::path& runtime_root) {
    const fs::path logs = RuntimePaths::from_root(resolved(runtime_root)).logs;
    std::map<fs::path, std::string> log_owners;
    for (const FleetInstance& instance : manifest.instances) {
        const std::string quoted_name = text::quoted(instance.name);
        ServerConfig config;
        try {
            // Each child logs the loader's warnings itself when it starts.
            const ThreadWarningCapture quiet;
            config = load_config(instance.config);
        } catch (const std::runtime_error& error) {
            throw ValueError("invalid fleet instance " + quoted_name + " config " +
                             instance.config.string() + ": " + error.what());
        }
        // Two servers rotating one log file would cut each other's lines.
        const fs::path log = (logs / config.log_file).lexically_normal();
        // emplace() leaves an existing entry alone, so on a clash owner still names the earlier
        // instance. The normalised path is the key: server.log and old/../server.log count as one
        // file.
        const auto [owner, fresh] = log_owners.emplace(log, instance.name);
        if (!fresh) {
            throw ValueError("fleet instances " + text::quoted(owner->second) + " and " +
                             quoted_name + " would share the log file " + log.string() +
                             "; give each its own [logging] file");
        }
    }
}

// Checks entries in file order and throws at the first problem, so a returned manifest has at
// least one instance, unique names and ports, and configuration files that parsed as TOML.
FleetManifest load_fleet_manifest(const fs::path& path) {
    FleetManifest manifest;
    manifest.path = resolved(expand_user(path.string()));
    const std::string shown = manifest.path.string();
    if (!names_a_file(manifest.path)) {
        throw FleetFileNotFound("fleet manifest does not exist: " + shown);
    }
    // A TOML document's root is always a table, so a parsed file needs no root check.
    const toml::table root =
        parse_config_file(manifest.path, "cannot parse fleet manifest " + shown + ": ");

    const toml::node* fleet = root.get("fleet");
    if (fleet != nullptr && !fleet->is_table()) throw ValueError("fleet must be a TOML table");
    const toml::array* entries = root["instances"].as_array();
    if (entries == nullptr) throw ValueError("fleet instances must use [[instances]] tables");

    const fs::path manifest_dir = manifest.path.parent_path();
    std::set<std::string> names;
    std::set<int> ports;
    std::size_t index = 0;
    for (const toml::node& node : *entries) {
        ++index;
        const toml::table* entry = node.as_table();
        if (entry == nullptr) {
            throw ValueError("fleet instance " + std::to_string(index) + " must be a TOML table");
        }
        if (const toml::node* enabled = entry->get("enabled");
            enabled && !truthy(*enabled, index)) {
            // Skipped before its name, config and port are looked at, so a disabled entry may
            // repeat another's name or port, or point to a config file that does not exist.
            continue;
        }

        const toml::node* name_node = entry->get("name");
        const std::string name(text::strip(name_node ? node_text(*name_node) : std::string()));
        if (name.empty()) {
            throw ValueError("fleet instance " + std::to_string(index) + " has no name");
        }
        // Case folding makes names that differ in case alone, such as Alpha and alpha, count as
        // duplicates; the stored name keeps its spelling.
        if (!names.insert(utf8::case_folded(name)).second) {
            throw ValueError("duplicate fleet instance name: " + name);
        }
        const std::string quoted_name = text::quoted(name);

        const toml::node* config_node = entry->get("config");
        const std::string config_text(
            text::strip(config_node ? node_text(*config_node) : std::string()));
        if (config_text.empty()) {
            throw ValueError("fleet instance " + quoted_name + " has no config");
        }
        fs::path config = expand_user(config_text);
        if (config.is_relative()) config = manifest_dir / config;
        config = resolved(config);
        const std::string config_shown = config.string();
        if (!names_a_file(config)) {
            throw FleetFileNotFound("fleet instance " + quoted_name +
                                    " config does not exist: " + config_shown);
        }
        const toml::table instance_config =
            parse_config_file(config, "cannot parse fleet instance " + quoted_name + " config " +
                                          config_shown + ": ");

        // The manifest entry's port wins over the instance's [server] port, which wins over this
        // default. Two instances that give no port in either place both get 27015, and the second
        // is refused as a duplicate.
        int port = DEFAULT_FLEET_PORT;
        if (const toml::node* given = entry->get("port")) {
            port = fleet_port(*given);
        } else if (const toml::table* server = instance_config["server"].as_table()) {
            if (const toml::node* configured = server->get("port")) port = fleet_port(*configured);
        }
        if (!ports.insert(port).second) {
            throw ValueError("duplicate fleet UDP port: " + std::to_string(port));
        }
        manifest.instances.push_back(FleetInstance{name, config, port});
    }
    if (manifest.instances.empty()) throw ValueError("fleet manifest has no enabled instances");

    if (fleet != nullptr) {
        if (const toml::node* timeout = fleet->as_table()->get("shutdown_timeout_seconds")) {
            auto seconds = real_number(*timeout);
            if (!seconds) throw ValueError("fleet shutdown timeout must be numeric");
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused as well.
            if (!(*seconds >= 1.0 && *seconds <= 60.0)) {
                throw ValueError("fleet shutdown timeout must be between 1 and 60 seconds");
            }
            manifest.shutdown_timeout_seconds = *seconds;
        }
    }
    return manifest;
}

// Passes the port explicitly even when it came from the instance's own file, so the child is given
// the number that was checked for duplicates. The program paths are made absolute, so they do not
// depend on the child's working directory; source_entry, if set, comes right after the executable.
// --control-stdin goes with the "shutdown" line that request_shutdown() writes.
std::vector<std::string> instance_command(const FleetInstance& instance,
                                          const FleetProgram& program) {
    const fs::path executable = program.executable ? *program.executable : current_executable();
    if (executable.empty()) throw ChildProcessError("cannot locate the running program");
    std::vector<std::string> command{fs::absolute(executable).string()};
    if (program.source_entry) command.push_back(fs::absolute(*program.source_entry).string());
    command.insert(command.end(), {"--config", instance.config.string(), "--port",
                                   std::to_string(instance.port), "--control-stdin"});
    return command;
}

int run_fleet(const fs::path& manifest_path, const fs::path& runtime_root,
              const FleetProgram& program) {
    const FleetManifest manifest = load_fleet_manifest(manifest_path);
    validate_fleet_configs(manifest, runtime_root);
    const fs::path root = resolved(runtime_root);
    // In place before the first start, so a signal during the launch is remembered instead of
    // ending the launcher and leaving children behind.
    const StopSignals signals;
    std::vector<RunningChild> children;
    int result = 0;
    bool interrupted = false;
    try {
        for (const FleetInstance& instance : manifest.instances) {
            if (signals.requested()) break;
            ChildProcess process = ChildProcess::start(instance_command(instance, program), root);
            std::cout << "Started " << log_text(instance.name) << " pid=" << process.pid()
                      << " port=" << instance.port
                      << " config=" << log_text(instance.config.string()) << std::endl;
            // Listing the child right after its start puts it within reach of the catch block,
            // which stops it if a later start throws.
            children.push_back(RunningChild{&instance, std::move(process)});
        }
        while (!signals.requested() && !children.empty()) {
            // Kept once set: a later clean exit does not turn the fleet's status back to 0. One
            // child's end, even a failure, leaves the others running.
            result |= report_stopped(children);
            if (!children.empty() && !signals.requested()) pause_between_polls();
        }
        interrupted = signals.requested();
    } catch (...) {
        request_shutdown(children, manifest.shutdown_timeout_seconds);
        throw;
    }
    if (interrupted) std::cout << "Stopping Kelvarn fleet..." << std::endl;
    request_shutdown(children, manifest.shutdown_timeout_seconds);
    // The stop sequence's own ends are reported too; they do not change the fleet's status.
    (void)report_stopped(children);
    return result;
}

}  // namespace kelvarn
