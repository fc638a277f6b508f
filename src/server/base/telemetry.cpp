/*
 * Appends the logging runtime's drop count to a copy of the metrics, reading 0 when logging_ is
 * null.
 */
#include "server/base/telemetry.h"

namespace kelvarn {

std::uint64_t TelemetryService::dropped_log_records() const {
    return logging_ != nullptr ? logging_->dropped_records() : 0;
}

nlohmann::ordered_json TelemetryService::snapshot() const {
    nlohmann::ordered_json out = metrics.snapshot();
    out["logging_dropped_records"] = dropped_log_records();
    return out;
}

}  // namespace kelvarn
