#pragma once

// One server object on a fresh event loop, beside the supervisor channels, until an orderly stop.

#include <filesystem>
#include <optional>

namespace kelvarn {

class LoggingRuntime;
struct ServerConfig;

// Runs the server until it stops; throws when start-up or a loop failed (after the clean-up).
// `logging` may be null. The parity telemetry captures into `capture_folder` (by default `logs`
// below the working folder).
void serve(const ServerConfig& config, const LoggingRuntime* logging, bool control_stdin,
           const std::optional<std::filesystem::path>& status_file,
           const std::optional<std::filesystem::path>& capture_folder = std::nullopt);

}  // namespace kelvarn
