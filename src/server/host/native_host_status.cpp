/*
 * Turns two environment values into a checked status-file path and writes JSON snapshots to it.
 * The private constructor checks nothing: the second factory does all the checking, and the first
 * only gathers the process environment for it. Publishing builds the whole document anew from the
 * stored fields and the given state; earlier states are not remembered, so the caller keeps their
 * order.
 */
#include "server/host/native_host_status.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/base/atomic_file.h"
#include "server/base/logging.h"
#include "shared/errors.h"

namespace kelvarn {

namespace {

constexpr std::string_view SESSION_PREFIX = "session-";
constexpr std::array<std::string_view, 5> STATES = {"starting", "ready", "stopping", "stopped",
                                                    "failed"};

std::string environment_value(std::string_view name) {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

bool valid_native_host_session(std::string_view session) {
    if (!session.starts_with(SESSION_PREFIX) || session.size() > MAX_NATIVE_HOST_SESSION_CHARS)
        return false;
    // Dots, slashes and underscores fail here, so an accepted id is a single plain folder name;
    // the bare prefix passes.
    for (char c : session) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

NativeHostStatus::NativeHostStatus(std::filesystem::path path, std::string session,
                                   std::int64_t port, std::string mode)
    : path_(std::move(path)), session_(std::move(session)), port_(port), mode_(std::move(mode)) {}

std::optional<NativeHostStatus> NativeHostStatus::from_environment(std::int64_t port,
                                                                   std::string mode) {
    Environment environment{
        {std::string(NATIVE_HOST_STATUS_ENV), environment_value(NATIVE_HOST_STATUS_ENV)},
        {std::string(NATIVE_HOST_SESSION_ENV), environment_value(NATIVE_HOST_SESSION_ENV)}};
    return from_environment(port, std::move(mode), environment);
}

std::optional<NativeHostStatus> NativeHostStatus::from_environment(std::int64_t port,
                                                                   std::string mode,
                                                                   const Environment& environment) {
    const auto lookup = [&](std::string_view name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    const std::filesystem::path path(lookup(NATIVE_HOST_STATUS_ENV));
    const std::string session = lookup(NATIVE_HOST_SESSION_ENV);
    // An unset variable gives an empty path, which is not absolute, so a launch without the
    // variables ends here.
    if (!path.is_absolute()) return std::nullopt;
    if (path.filename() != NATIVE_HOST_STATUS_FILE) return std::nullopt;
    // With session "session-a1", "/tmp/session-a1/host-status.json" passes and
    // "/tmp/session-b2/host-status.json" does not.
    if (path.parent_path().filename() != session) return std::nullopt;
    if (!valid_native_host_session(session)) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    return NativeHostStatus(path, session, port, std::move(mode));
}

void NativeHostStatus::publish(std::string_view state) const {
    // Checked outside the try block, so a wrong state reaches the caller while write errors do
    // not.
    if (std::find(STATES.begin(), STATES.end(), state) == STATES.end())
        throw ValueError("Unknown native host state");
    const nlohmann::ordered_json document = {
        {"schema_version", 1}, {"session", session_}, {"port", port_},
        {"mode", mode_},       {"state", state},
    };
    std::filesystem::path temporary = path_;
    // host-status.json gives host-status.tmp in the same folder, hence normally on the same file
    // system.
    temporary.replace_extension(".tmp");
    try {
        // Invalid UTF-8, possible in the unchecked mode, becomes replacement characters; the
        // default handler would throw and lose the snapshot.
        replace_file_atomically(
            path_, document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            temporary);
    } catch (const std::exception& error) {
        get_logger("server.native_host_status")
            .log_with_trace(LogLevel::WARNING, error, "Could not publish native host status");
    }
}

}  // namespace kelvarn
