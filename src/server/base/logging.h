#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarn {

// Numeric values order the levels; a record passes when its level is at least the root level.
enum class LogLevel : int {
    NOTSET = 0,
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
    CRITICAL = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for NOTSET).
std::string_view log_level_name(LogLevel level);

// Level from a configured name, case-insensitive; WARN and FATAL are aliases, anything unknown
// gives INFO.
LogLevel log_level_from_name(std::string_view name);

// The logging keys of the configuration, with their defaults. Values are clamped by
// configure_logging, never rejected.
struct LoggingSettings {
    std::string log_level = "INFO";
    bool log_console = true;
    std::string log_file = "server.log";
    std::int64_t log_max_bytes = 16777216;
    std::int64_t log_backup_count = 3;
    std::int64_t log_queue_capacity = 8192;
};

// Receives every record as one formatted text (trace lines joined by '\n', no final newline).
// Called on the listener thread only.
class LogSink {
  public:
    virtual ~LogSink() = default;
    // Writes one formatted record.
    virtual void write(std::string_view line) = 0;
    // Pushes buffered output to its destination.
    virtual void flush() {}
    // Releases the destination; no write follows.
    virtual void close() {}
};

namespace logging_detail {
struct Pipeline;
}

// The running pipeline: the queue handler, the listener thread and the sinks (console first when
// present, then the file, then any extra sinks). Move-only; destruction stops it.
class LoggingRuntime {
  public:
    explicit LoggingRuntime(std::shared_ptr<logging_detail::Pipeline> pipeline);
    LoggingRuntime(LoggingRuntime&&) noexcept;
    LoggingRuntime& operator=(LoggingRuntime&&) noexcept;
    LoggingRuntime(const LoggingRuntime&) = delete;
    LoggingRuntime& operator=(const LoggingRuntime&) = delete;
    ~LoggingRuntime();

    // Records refused so far because the queue was full. Any thread.
    std::uint64_t dropped_records() const;

    // Detaches the pipeline from the loggers, lets the listener write everything queued before
    // its end marker, waits for it, then flushes and closes every sink in order. Idempotent.
    void stop();

  private:
    std::shared_ptr<logging_detail::Pipeline> pipeline_;
};

// Installs the pipeline for `settings` below `logs_dir` (created with its parents) and makes it
// the one every logger writes to, replacing any earlier pipeline. Extra sinks receive every
// record after the built-in ones. Throws std::runtime_error when a folder or the log file cannot
// be created.
LoggingRuntime configure_logging(const LoggingSettings& settings,
                                 const std::filesystem::path& logs_dir = "logs",
                                 std::vector<std::shared_ptr<LogSink>> extra_sinks = {});

namespace logging_detail {

struct LogPointer {
    std::uintptr_t address = 0;
};

// One argument of a record, converted by its type and held by value until formatting.
using LogArg =
    std::variant<bool, char, std::int64_t, std::uint64_t, double, std::string, LogPointer>;

template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

template <typename T>
LogArg to_log_arg(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return value;
    } else if constexpr (std::is_same_v<U, char>) {
        return value;
    } else if constexpr (std::is_enum_v<U>) {
        return to_log_arg(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_integral_v<U>) {
        return static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return LogPointer{0};
    } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> ||
                         std::is_same_v<std::decay_t<U>, char*>) {
        const char* text = value;
        return text == nullptr ? std::string("(null)") : std::string(text);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        return value.string();
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        return std::string(value.what());
    } else if constexpr (std::is_pointer_v<U>) {
        return LogPointer{reinterpret_cast<std::uintptr_t>(value)};
    } else if constexpr (Streamable<U>) {
        std::ostringstream out;
        out << value;
        return std::move(out).str();
    } else {
        static_assert(Streamable<U>, "log argument type has no text form");
    }
}

// True when a record of `level` would be taken now; one relaxed atomic load.
bool enabled(LogLevel level) noexcept;

// Queues an ordinary record; the listener thread formats it.
void submit(LogLevel level, std::string_view logger, std::string_view format,
            std::vector<LogArg> args);

// Queues a record formatted on the calling thread, `trace` on the lines after the message.
void submit_with_trace(LogLevel level, std::string_view logger, std::string_view format,
                       const std::vector<LogArg>& args, std::string_view trace);

// Returns the process to its state before any configure_logging (warnings bare on standard
// error), detaching any pipeline still attached. For tests that leave the process as they found it.
void reset_for_tests();

}  // namespace logging_detail

// The message of a record: printf-style placeholders (%s %d %i %u %c %f %e %g %x %X %o with
// flags, width and precision; %% is a literal percent) filled from `args`. Never fails: a
// placeholder without an argument stays as written, an argument of another kind is rendered in
// its own form, extra arguments are appended after a blank each. With no arguments the text is
// taken as it stands.
std::string format_log_message(std::string_view format,
                               const std::vector<logging_detail::LogArg>& args);

// The trace lines of an error: its type and text, then each nested cause (std::throw_with_nested)
// as "Caused by " with its type and text; lines joined by '\n'.
std::string format_error_trace(const std::exception& error);
// As above for any thrown value; one that is no std::exception shows as "unknown error".
std::string format_error_trace(std::exception_ptr error);

// A named logger; cheap to copy. Any thread. A call below the root level costs one atomic load;
// above it, one non-blocking enqueue (a full queue drops the record and counts it).
class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // True when a record of `level` would be written now.
    bool is_enabled_for(LogLevel level) const { return logging_detail::enabled(level); }

    // Logs one record of `level` with printf-style placeholders in `format`.
    template <typename... Args>
    void log(LogLevel level, std::string_view format, const Args&... args) const {
        if (!logging_detail::enabled(level)) return;
        logging_detail::submit(level, name_, format, {logging_detail::to_log_arg(args)...});
    }

    // Logs at DEBUG.
    template <typename... Args>
    void debug(std::string_view format, const Args&... args) const {
        log(LogLevel::DEBUG, format, args...);
    }
    // Logs at INFO.
    template <typename... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::INFO, format, args...);
    }
    // Logs at INFO whatever the configured level: for the few lines supervisors wait for
    // ("Server started: …"), which must not vanish under `level = "WARNING"`.
    template <typename... Args>
    void milestone(std::string_view format, const Args&... args) const {
        logging_detail::submit(LogLevel::INFO, name_, format,
                               {logging_detail::to_log_arg(args)...});
    }
    // Logs at WARNING.
    template <typename... Args>
    void warning(std::string_view format, const Args&... args) const {
        log(LogLevel::WARNING, format, args...);
    }
    // Logs at ERROR.
    template <typename... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::ERROR, format, args...);
    }
    // Logs at CRITICAL.
    template <typename... Args>
    void critical(std::string_view format, const Args&... args) const {
        log(LogLevel::CRITICAL, format, args...);
    }

    // Logs at `level` with the trace of `error` after the message (formatted on this thread).
    template <typename Error, typename... Args>
    requires std::derived_from<Error, std::exception> || std::same_as<Error, std::exception_ptr>
    void log_with_trace(LogLevel level, const Error& error, std::string_view format,
                        const Args&... args) const {
        if (!logging_detail::enabled(level)) return;
        logging_detail::submit_with_trace(
            level, name_, format, {logging_detail::to_log_arg(args)...}, format_error_trace(error));
    }

    // Logs at ERROR with the trace of `error` (a std::exception or std::current_exception())
    // after the message.
    template <typename Error, typename... Args>
    requires std::derived_from<Error, std::exception> || std::same_as<Error, std::exception_ptr>
    void exception(const Error& error, std::string_view format, const Args&... args) const {
        log_with_trace(LogLevel::ERROR, error, format, args...);
    }

  private:
    std::string name_;
};

// The logger named `name` ("Kelvarn", "Kelvarn.console", "server.main", ...).
Logger get_logger(std::string_view name);

}  // namespace kelvarn
