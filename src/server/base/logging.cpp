#include "server/base/logging.h"
#include "server/base/warning_capture.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "server/base/bounded_queue.h"
#include "shared/utf8.h"

namespace kelvarn {

using logging_detail::LogArg;
using logging_detail::LogPointer;

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::NOTSET:
            return "NOTSET";
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARNING:
            return "WARNING";
        case LogLevel::ERROR:
            return "ERROR";
        case LogLevel::CRITICAL:
            return "CRITICAL";
    }
    return "INFO";
}

LogLevel log_level_from_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (upper == "DEBUG") return LogLevel::DEBUG;
    if (upper == "INFO") return LogLevel::INFO;
    if (upper == "WARNING" || upper == "WARN") return LogLevel::WARNING;
    if (upper == "ERROR") return LogLevel::ERROR;
    if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::CRITICAL;
    if (upper == "NOTSET") return LogLevel::NOTSET;
    return LogLevel::INFO;
}

// ---------------------------------------------------------------------------------------------
// Message formatting

namespace {

// Bounds a placeholder's width and precision so a careless format cannot build huge texts.
constexpr int MAX_FIELD = 512;

struct Placeholder {
    std::string flags;
    int width = -1;
    int precision = -1;
    char conversion = 0;
};

std::string double_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "nan";
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string pointer_text(std::uintptr_t address) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(address));
    return buffer;
}

// The argument in its own form, as %s shows it.
std::string arg_text(const LogArg& arg) {
    struct Visitor {
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(char v) const { return std::string(1, v); }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return double_text(v); }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(LogPointer v) const { return pointer_text(v.address); }
    };
    return std::visit(Visitor{}, arg);
}

std::string pad(std::string text, const Placeholder& spec) {
    if (spec.width > 0 && text.size() < static_cast<std::size_t>(spec.width)) {
        const std::size_t fill = static_cast<std::size_t>(spec.width) - text.size();
        if (spec.flags.find('-') != std::string::npos) {
            text.append(fill, ' ');
        } else {
            text.insert(0, fill, ' ');
        }
    }
    return text;
}

std::string render_text(std::string text, const Placeholder& spec) {
    if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision)) {
        text.resize(static_cast<std::size_t>(spec.precision));
    }
    return pad(std::move(text), spec);
}

// printf with a format built here from parsed parts, so the value's type always matches.
template <typename Value>
std::string printf_value(const Placeholder& spec, std::string_view length, char conversion,
                         Value value) {
    std::string format = "%" + spec.flags;
    if (spec.width >= 0) format += std::to_string(spec.width);
    if (spec.precision >= 0) format += "." + std::to_string(spec.precision);
    format += length;
    format += conversion;
    const int size = std::snprintf(nullptr, 0, format.c_str(), value);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), format.c_str(), value);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

std::string render_signed(std::int64_t value, const Placeholder& spec) {
    const char c = spec.conversion;
    if (c == 'd' || c == 'i' || c == 'u') {
        return printf_value(spec, "ll", 'd', static_cast<long long>(value));
    }
    if (value >= 0) {
        return printf_value(spec, "ll", c, static_cast<unsigned long long>(value));
    }
    // Negative values in another base show a sign and the magnitude.
    const auto magnitude =
        static_cast<unsigned long long>(0) - static_cast<unsigned long long>(value);
    Placeholder bare;
    bare.precision = spec.precision;
    bare.flags = spec.flags.find('#') != std::string::npos ? "#" : "";
    return pad("-" + printf_value(bare, "ll", c, magnitude), spec);
}

std::string render_unsigned(std::uint64_t value, const Placeholder& spec) {
    const char c = spec.conversion;
    return printf_value(spec, "ll", (c == 'd' || c == 'i') ? 'u' : c,
                        static_cast<unsigned long long>(value));
}

std::string render_code_point(std::int64_t value) {
    if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::to_string(value);
    }
    std::string out;
    utf8::append(out, static_cast<char32_t>(value));
    return out;
}

std::string render(const LogArg& arg, const Placeholder& spec) {
    const char c = spec.conversion;
    const bool integer = c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o';
    const bool floating = c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G';
    if (integer) {
        if (const auto* v = std::get_if<std::int64_t>(&arg)) return render_signed(*v, spec);
        if (const auto* v = std::get_if<std::uint64_t>(&arg)) return render_unsigned(*v, spec);
        if (const auto* v = std::get_if<bool>(&arg)) return render_signed(*v ? 1 : 0, spec);
        if (const auto* v = std::get_if<double>(&arg)) {
            // Whole part, as %d of a real number shows it; out-of-range values in their own form.
            if (std::isfinite(*v) && std::fabs(*v) < 9.2e18 && c != 'x' && c != 'X' && c != 'o') {
                return render_signed(static_cast<std::int64_t>(*v), spec);
            }
        }
        if (const auto* v = std::get_if<LogPointer>(&arg); v && c != 'd' && c != 'i' && c != 'u') {
            return render_unsigned(v->address, spec);
        }
        return render_text(arg_text(arg), spec);
    }
    if (floating) {
        double value = 0.0;
        if (const auto* v = std::get_if<double>(&arg)) {
            value = *v;
        } else if (const auto* v = std::get_if<std::int64_t>(&arg)) {
            value = static_cast<double>(*v);
        } else if (const auto* v = std::get_if<std::uint64_t>(&arg)) {
            value = static_cast<double>(*v);
        } else if (const auto* v = std::get_if<bool>(&arg)) {
            value = *v ? 1.0 : 0.0;
        } else {
            return render_text(arg_text(arg), spec);
        }
        return printf_value(spec, "", c, value);
    }
    if (c == 'c') {
        if (const auto* v = std::get_if<std::int64_t>(&arg)) {
            return render_text(render_code_point(*v), spec);
        }
        if (const auto* v = std::get_if<std::uint64_t>(&arg)) {
            return render_text(
                render_code_point(*v > 0x10FFFF ? -1 : static_cast<std::int64_t>(*v)), spec);
        }
    }
    return render_text(arg_text(arg), spec);
}

bool is_conversion(char c) {
    return std::string_view("diuxXofFeEgGsc").find(c) != std::string_view::npos;
}

// Reads one placeholder starting after its '%'; `pos` ends after the conversion character.
bool parse_placeholder(std::string_view format, std::size_t& pos, Placeholder& spec) {
    while (pos < format.size() &&
           std::string_view("-+ #0").find(format[pos]) != std::string_view::npos) {
        if (spec.flags.find(format[pos]) == std::string::npos) spec.flags += format[pos];
        ++pos;
    }
    auto read_number = [&]() {
        int value = 0;
        while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
            value = std::min(MAX_FIELD, value * 10 + (format[pos] - '0'));
            ++pos;
        }
        return value;
    };
    if (pos < format.size() && format[pos] >= '1' && format[pos] <= '9') spec.width = read_number();
    if (pos < format.size() && format[pos] == '.') {
        ++pos;
        spec.precision = read_number();
    }
    while (pos < format.size() &&
           std::string_view("hlLqjzt").find(format[pos]) != std::string_view::npos) {
        ++pos;
    }
    if (pos >= format.size() || !is_conversion(format[pos])) return false;
    spec.conversion = format[pos++];
    return true;
}

}  // namespace

std::string format_log_message(std::string_view format, const std::vector<LogArg>& args) {
    if (args.empty()) return std::string(format);
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next_arg = 0;
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t percent = format.find('%', pos);
        if (percent == std::string_view::npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, percent - pos));
        if (percent + 1 < format.size() && format[percent + 1] == '%') {
            out += '%';
            pos = percent + 2;
            continue;
        }
        std::size_t end = percent + 1;
        Placeholder spec;
        const bool parsed = parse_placeholder(format, end, spec);
        if (!parsed) {
            // Not a placeholder: the percent sign stands for itself.
            out += '%';
            pos = percent + 1;
            continue;
        }
        if (next_arg < args.size()) {
            out += render(args[next_arg++], spec);
        } else {
            out.append(format.substr(percent, end - percent));
        }
        pos = end;
    }
    for (; next_arg < args.size(); ++next_arg) {
        out += ' ';
        out += arg_text(args[next_arg]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Error traces

namespace {

constexpr int MAX_CAUSES = 16;

std::string type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
    // std::throw_with_nested wraps the thrown type; show the type the thrower named.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (name.starts_with(wrapper) && name.ends_with('>')) {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

void append_causes(const std::exception& error, std::string& out, int depth) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || !nested->nested_ptr()) return;
    if (depth >= MAX_CAUSES) {
        out += "\nCaused by ...";
        return;
    }
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& cause) {
        out += "\nCaused by " + type_name(cause) + ": " + cause.what();
        append_causes(cause, out, depth + 1);
    } catch (...) {
        out += "\nCaused by unknown error";
    }
}

}  // namespace

std::string format_error_trace(const std::exception& error) {
    std::string out = type_name(error) + ": " + error.what();
    append_causes(error, out, 0);
    return out;
}

std::string format_error_trace(std::exception_ptr error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return format_error_trace(e);
    } catch (...) {
        return "unknown error";
    }
}

// ---------------------------------------------------------------------------------------------
// Line assembly

namespace {

std::string local_time_text(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char buffer[32];
    const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer, size);
}

struct Record {
    LogLevel level = LogLevel::INFO;
    std::string logger;
    std::chrono::system_clock::time_point time;
    std::string text;  // the format, or the finished message when `formatted`
    std::vector<LogArg> args;
    bool formatted = false;
};

struct QueueItem {
    bool end = false;
    Record record;
};

std::string record_message(const Record& record) {
    return record.formatted ? record.text : format_log_message(record.text, record.args);
}

// "%(asctime)s [%(levelname)s] %(name)s: %(message)s"
std::string format_line(const Record& record) {
    std::string line = local_time_text(record.time);
    line += " [";
    line += log_level_name(record.level);
    line += "] ";
    line += record.logger;
    line += ": ";
    line += record_message(record);
    return utf8::sanitize(line);
}

// 0, or the error number of the write that failed.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

class ConsoleSink final : public LogSink {
  public:
    void write(std::string_view line) override {
        std::string data(line);
        data += '\n';
        std::fwrite(data.data(), 1, data.size(), stderr);
        std::fflush(stderr);
    }
    void flush() override { std::fflush(stderr); }
};

// Appends to one file and rotates it by size into name.1, name.2, ... (the oldest dropped).
class RotatingFileSink final : public LogSink {
  public:
    RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes, int backup_count)
        : file_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count) {
        if (!open_file()) {
            throw std::runtime_error("cannot open log file " + file_.string() + ": " +
                                     std::strerror(errno));
        }
    }
    ~RotatingFileSink() override { close(); }

    void write(std::string_view line) override {
        std::string data(line);
        data += '\n';
        if (fd_ >= 0 && regular_ && size_ > 0 && size_ + data.size() >= max_bytes_) rotate();
        if (fd_ < 0 && !open_file()) return;
        const int error = write_all(fd_, data);
        if (error == 0) {
            size_ += data.size();
        } else if (!write_failing_) {
            // Said once on standard error, the one place still heard; again only after the
            // file has taken a line.
            const std::string warning = "Cannot write the log file " + file_.string() + " (" +
                                        std::strerror(error) +
                                        "); its lines are lost until it can be written again\n";
            std::fwrite(warning.data(), 1, warning.size(), stderr);
            std::fflush(stderr);
        }
        write_failing_ = error != 0;
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    bool open_file() {
        fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) return false;
        struct stat info {};
        if (::fstat(fd_, &info) == 0) {
            size_ = static_cast<std::uint64_t>(info.st_size);
            // Only regular files rotate; a device or pipe named as the log file is left alone.
            regular_ = S_ISREG(info.st_mode);
        }
        return true;
    }

    std::filesystem::path backup(int index) const {
        return std::filesystem::path(file_.string() + "." + std::to_string(index));
    }

    void rotate() {
        close();
        std::error_code ec;
        for (int i = backup_count_ - 1; i >= 1; --i) {
            if (std::filesystem::exists(backup(i), ec)) {
                std::filesystem::remove(backup(i + 1), ec);
                std::filesystem::rename(backup(i), backup(i + 1), ec);
            }
        }
        std::filesystem::remove(backup(1), ec);
        std::filesystem::rename(file_, backup(1), ec);
        open_file();
    }

    std::filesystem::path file_;
    std::uint64_t max_bytes_;
    int backup_count_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool regular_ = true;
    bool write_failing_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipeline and the process-wide dispatch

namespace logging_detail {

struct Pipeline {
    Pipeline(std::size_t capacity, std::vector<std::shared_ptr<LogSink>> sink_list)
        : queue(capacity), sinks(std::move(sink_list)) {}

    ~Pipeline() {
        if (listener.joinable()) {
            enqueue_sentinel();
            listener.join();
        }
    }

    // Never waits: a full queue refuses the record and the refusal is counted.
    void enqueue(Record&& record) {
        QueueItem item;
        item.record = std::move(record);
        if (!queue.try_push(std::move(item))) dropped.fetch_add(1, std::memory_order_relaxed);
    }

    void enqueue_sentinel() {
        QueueItem end;
        end.end = true;
        while (!queue.try_push(std::move(end))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Listener thread: formats each record and hands it to every sink until the end marker.
    void run() {
        for (;;) {
            QueueItem item = queue.pop();
            if (item.end) return;
            std::string line;
            try {
                line = format_line(item.record);
            } catch (...) {
                continue;
            }
            for (const auto& sink : sinks) {
                try {
                    sink->write(line);
                } catch (...) {
                    // A failing sink must not silence the others.
                }
            }
        }
    }

    BoundedQueue<QueueItem> queue;
    std::atomic<std::uint64_t> dropped{0};
    std::vector<std::shared_ptr<LogSink>> sinks;
    std::thread listener;
    std::mutex stop_mutex;
    bool stopped = false;
};

}  // namespace logging_detail

namespace {

using logging_detail::Pipeline;

enum Phase : int { BEFORE_CONFIGURE = 0, CONFIGURED = 1, STOPPED = 2 };
constexpr int LEVEL_NONE = 1000;

std::mutex g_install_mutex;
std::atomic<std::shared_ptr<Pipeline>> g_pipeline;
std::atomic<int> g_threshold{static_cast<int>(LogLevel::WARNING)};
std::atomic<int> g_phase{BEFORE_CONFIGURE};
std::mutex g_stderr_mutex;

// Until logging is configured, warnings and worse appear on standard error as their bare text.
void write_bare(const std::string& message) {
    const std::string line = utf8::sanitize(message) + "\n";
    std::lock_guard lock(g_stderr_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void dispatch(Record&& record) {
    if (auto pipeline = g_pipeline.load()) {
        pipeline->enqueue(std::move(record));
        return;
    }
    if (g_phase.load() == BEFORE_CONFIGURE && record.level >= LogLevel::WARNING) {
        write_bare(record_message(record));
    }
}

void stop_pipeline(Pipeline& pipeline) {
    std::lock_guard stop_lock(pipeline.stop_mutex);
    if (pipeline.stopped) return;
    pipeline.stopped = true;
    {
        std::lock_guard lock(g_install_mutex);
        if (g_pipeline.load().get() == &pipeline) {
            g_pipeline.store(nullptr);
            g_threshold.store(LEVEL_NONE);
            g_phase.store(STOPPED);
        }
    }
    if (pipeline.listener.joinable()) {
        pipeline.enqueue_sentinel();
        pipeline.listener.join();
    }
    for (const auto& sink : pipeline.sinks) {
        try {
            sink->flush();
            sink->close();
        } catch (...) {
        }
    }
}

thread_local ThreadWarningCapture* t_warning_capture = nullptr;

}  // namespace

ThreadWarningCapture::ThreadWarningCapture() : outer_(t_warning_capture) {
    t_warning_capture = this;
}

ThreadWarningCapture::~ThreadWarningCapture() {
    t_warning_capture = outer_;
}

ThreadWarningCapture* ThreadWarningCapture::current() {
    return t_warning_capture;
}

namespace logging_detail {

bool enabled(LogLevel level) noexcept {
    return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed) ||
           (level >= LogLevel::WARNING && t_warning_capture != nullptr);
}

void submit(LogLevel level, std::string_view logger, std::string_view format,
            std::vector<LogArg> args) {
    if (level >= LogLevel::WARNING && t_warning_capture != nullptr) {
        t_warning_capture->add(format_log_message(format, args));
        return;
    }
    Record record;
    record.level = level;
    record.logger = std::string(logger);
    record.time = std::chrono::system_clock::now();
    record.text = std::string(format);
    record.args = std::move(args);
    dispatch(std::move(record));
}

void submit_with_trace(LogLevel level, std::string_view logger, std::string_view format,
                       const std::vector<LogArg>& args, std::string_view trace) {
    if (level >= LogLevel::WARNING && t_warning_capture != nullptr) {
        t_warning_capture->add(format_log_message(format, args));
        return;
    }
    Record record;
    record.level = level;
    record.logger = std::string(logger);
    record.time = std::chrono::system_clock::now();
    record.text = format_log_message(format, args);
    record.text += '\n';
    record.text += trace;
    record.formatted = true;
    dispatch(std::move(record));
}

void reset_for_tests() {
    std::lock_guard lock(g_install_mutex);
    g_pipeline.store(nullptr);
    g_threshold.store(static_cast<int>(LogLevel::WARNING));
    g_phase.store(BEFORE_CONFIGURE);
}

}  // namespace logging_detail

LoggingRuntime::LoggingRuntime(std::shared_ptr<logging_detail::Pipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}
LoggingRuntime::LoggingRuntime(LoggingRuntime&&) noexcept = default;
LoggingRuntime& LoggingRuntime::operator=(LoggingRuntime&& other) noexcept {
    if (this != &other) {
        if (pipeline_) stop_pipeline(*pipeline_);
        pipeline_ = std::move(other.pipeline_);
    }
    return *this;
}
LoggingRuntime::~LoggingRuntime() {
    if (pipeline_) stop_pipeline(*pipeline_);
}

std::uint64_t LoggingRuntime::dropped_records() const {
    return pipeline_ ? pipeline_->dropped.load(std::memory_order_relaxed) : 0;
}

void LoggingRuntime::stop() {
    if (pipeline_) stop_pipeline(*pipeline_);
}

LoggingRuntime configure_logging(const LoggingSettings& settings,
                                 const std::filesystem::path& logs_dir,
                                 std::vector<std::shared_ptr<LogSink>> extra_sinks) {
    std::filesystem::create_directories(logs_dir);

    std::vector<std::shared_ptr<LogSink>> sinks;
    if (settings.log_console) sinks.push_back(std::make_shared<ConsoleSink>());

    std::filesystem::path file(settings.log_file);
    if (file.is_relative()) file = logs_dir / file;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    const auto max_bytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(1048576, settings.log_max_bytes));
    const int backup_count =
        static_cast<int>(std::clamp<std::int64_t>(settings.log_backup_count, 1, 1 << 20));
    sinks.push_back(std::make_shared<RotatingFileSink>(file, max_bytes, backup_count));

    for (auto& sink : extra_sinks) {
        if (sink) sinks.push_back(std::move(sink));
    }

    const auto capacity =
        static_cast<std::size_t>(std::max<std::int64_t>(settings.log_queue_capacity, 256));
    auto pipeline = std::make_shared<Pipeline>(capacity, std::move(sinks));
    pipeline->listener = std::thread([raw = pipeline.get()] { raw->run(); });

    {
        std::lock_guard lock(g_install_mutex);
        g_pipeline.store(pipeline);
        g_threshold.store(static_cast<int>(log_level_from_name(settings.log_level)));
        g_phase.store(CONFIGURED);
    }
    return LoggingRuntime(std::move(pipeline));
}

Logger get_logger(std::string_view name) {
    return Logger(std::string(name));
}

}  // namespace kelvarn
