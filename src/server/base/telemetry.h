#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "server/base/logging.h"
#include "server/base/metrics.h"

namespace kelvarn {

// The server's metrics joined with the logging runtime's drop count. Event-loop thread only.
class TelemetryService {
  public:
    // `logging` is not owned and must outlive this service; null when logging is not configured.
    explicit TelemetryService(const LoggingRuntime* logging = nullptr) : logging_(logging) {}

    RuntimeMetrics metrics;

    // Records the logging queue refused; 0 without a logging runtime.
    std::uint64_t dropped_log_records() const;
    // The metrics snapshot followed by "logging_dropped_records".
    nlohmann::ordered_json snapshot() const;

  private:
    const LoggingRuntime* logging_;
};

}  // namespace kelvarn
