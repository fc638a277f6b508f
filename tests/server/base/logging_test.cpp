/*
 * Follows log text from the call to the file: outside text is escaped, placeholders are filled
 * from typed arguments, errors are rendered with their causes, and records pass through a bounded
 * queue to a listener thread that writes them to the sinks. The pipeline tests configure logging
 * in a temporary folder, log, call stop() to drain the queue, and then read the files back. LINE
 * splits a written line into its parts for them. Rotation is checked with numbered records of
 * known size, and overflow with a sink that holds the listener still so that the drops can be
 * counted exactly.
 */
#include "server/base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/base/log_text.h"
#include "server/base/telemetry.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Outside text in a log line: whatever quote, backslash or control byte it holds is escaped, so
// it can neither end the line nor close a quoted field round it; other text is kept as it is.
TEST(LogText, EscapesBothQuotesBackslashesAndControlBytes) {
    // The control-byte row gives its length, 8, because it ends in a NUL at which a plain C string
    // would stop. The last row shows that UTF-8 letters, brackets and percent signs pass
    // unchanged.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"ev\"il\nStarted fake", R"(ev\"il\nStarted fake)"},
        {"O'Neil", R"(O\'Neil)"},
        {"both ' and \"", R"(both \' and \")"},
        {"C:\\maps\\", R"(C:\\maps\\)"},
        {std::string_view("\r\t\x1b[2J\x7f\0", 8), R"(\r\t\x1b[2J\x7f\x00)"},
        {"Ren\xc3\xa9 [abc] 100%", "Ren\xc3\xa9 [abc] 100%"},
    };
    for (const auto& [raw, shown] : rows) EXPECT_EQ(log_text(raw), shown) << raw;
}

template <typename... Args>
std::string fmt(std::string_view format, const Args&... args) {
    // Wraps each argument as the loggers' own argument type, so the table can test formatting
    // without a logger or a sink.
    return format_log_message(format, {logging_detail::to_log_arg(args)...});
}

std::vector<std::string> read_lines(const fs::path& file) {
    // getline() strips the newline and also returns a last line that lacks one, so a partly
    // written line would show up in the counts.
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Turns the console off so that test output stays readable and the log file is the sink under
// test.
LoggingSettings quiet_settings() {
    LoggingSettings settings;
    settings.log_console = false;
    return settings;
}

// ---------------------------------------------------------------------------------------------
// Placeholders

enum class Colour { RED = 3 };

// A type the formatter knows nothing about except its stream operator, which "%s" has to use.
struct Streamed {
    int value;
};
std::ostream& operator<<(std::ostream& out, const Streamed& s) {
    return out << "S" << s.value;
}

TEST(FormatLogMessage, PlaceholdersTable) {
    // A typed variable, since a bare nullptr would have the type std::nullptr_t and not test a
    // null C string.
    const char* null_text = nullptr;
    struct Case {
        std::string got;
        std::string expected;
    };
    // Several rows differ from printf. Arguments carry their own type, so "%d" prints the largest
    // 64-bit unsigned value without wrapping to -1, and "%x" of -255 gives a sign and magnitude,
    // "-ff". 99.25 is exact in binary, so one decimal is a tie that rounds to the even digit,
    // 99.2. Surplus arguments are appended after a space, and a placeholder without an argument
    // stays as written.
    const std::vector<Case> cases = {
        {fmt("plain %d", 5), "plain 5"},
        {fmt("%s=%s", "key", 3), "key=3"},
        {fmt("%i %u", -3, 7u), "-3 7"},
        {fmt("%.2f", 3.14159), "3.14"},
        {fmt("%f", 1), "1.000000"},
        {fmt("%.1f%%", 99.25), "99.2%"},
        {fmt("%e", 1500.0), "1.500000e+03"},
        {fmt("%x %X %o", 255, 255, 8), "ff FF 10"},
        {fmt("%x", -255), "-ff"},
        {fmt("%#x", 255), "0xff"},
        {fmt("[%5d|%-5d|%05d]", 42, 42, 42), "[   42|42   |00042]"},
        {fmt("%lld %zu %ld", std::int64_t{-5}, std::size_t{6}, 7L), "-5 6 7"},
        {fmt("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {fmt("%.3s|%6s|%-6s|", "abcdef", "ab", "ab"), "abc|    ab|ab    |"},
        {fmt("%s %s", true, false), "true false"},
        {fmt("%d", true), "1"},
        {fmt("%s %s %s", 1.5, 100.0, 1e-7), "1.5 100.0 1e-07"},
        {fmt("%c%c", 'x', 65), "xA"},
        {fmt("%s", null_text), "(null)"},
        {fmt("%s", std::string_view("view")), "view"},
        {fmt("%s", fs::path("logs/server.log")), "logs/server.log"},
        {fmt("%d", Colour::RED), "3"},
        {fmt("%s", Streamed{4}), "S4"},
        {fmt("%s", std::runtime_error("boom")), "boom"},
        {fmt("100%% of %s", "it"), "100% of it"},
        // Mismatches never fail: they render something readable.
        {fmt("%d", 2.9), "2"},
        {fmt("%d", "text"), "text"},
        {fmt("%f", "text"), "text"},
        {fmt("%d and %d", 1), "1 and %d"},
        {fmt("%d", 1, "extra", 2.5), "1 extra 2.5"},
        {fmt("no placeholder", 7), "no placeholder 7"},
        {fmt("%q %d", 4), "%q 4"},
        {fmt("trailing %", 1), "trailing % 1"},
        {fmt("%", 1), "% 1"},
        // With no arguments the text stands as written.
        {fmt("no args %d %%"), "no args %d %%"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(FormatLogMessage, WidthAndPrecisionAreBounded) {
    // The width is cut to 512, so one format string cannot make a huge line. The precision is cut
    // as well: 600 leaves room for the "1." in front of the decimals.
    EXPECT_EQ(fmt("%99999999d", 1).size(), 512u);
    EXPECT_LT(fmt("%.99999999f", 1.0).size(), 600u);
}

TEST(FormatErrorTrace, ShowsTypeTextAndNestedCauses) {
    try {
        try {
            throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind");
        } catch (...) {
            // throw_with_nested() stores the exception being handled inside the new one, which
            // gives the trace its "Caused by" line. It has to run inside the inner catch block.
            std::throw_with_nested(std::runtime_error("cannot open UDP port 32887"));
        }
    } catch (const std::exception& e) {
        const std::string trace = format_error_trace(e);
        EXPECT_THAT(trace, testing::StartsWith("std::runtime_error: cannot open UDP port 32887\n"
                                               "Caused by std::system_error: bind: "));
        // The first letter is left out so that either spelling of the system's message, "Address"
        // or "address", matches.
        EXPECT_THAT(trace, testing::HasSubstr("ddress already in use"));
        // current_exception() is non-null only while the handler runs, so both overloads are
        // compared inside the catch block.
        EXPECT_EQ(format_error_trace(std::current_exception()), trace);
    }
    // An int does not derive from std::exception and so has no text to show; a null pointer holds
    // no exception at all. Both must give a fixed text, not throw.
    EXPECT_EQ(format_error_trace(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(format_error_trace(std::exception_ptr{}), "unknown error");
}

TEST(LogLevelFromName, NamesAliasesAndFallback) {
    // Matching ignores case but does not trim: " info" gets INFO as the fallback for unknown
    // names, just as "verbose" and the empty name do.
    const std::vector<std::pair<std::string, LogLevel>> cases = {
        {"DEBUG", LogLevel::DEBUG},
        {"debug", LogLevel::DEBUG},
        {"Info", LogLevel::INFO},
        {"warning", LogLevel::WARNING},
        {"warn", LogLevel::WARNING},
        {"ERROR", LogLevel::ERROR},
        {"critical", LogLevel::CRITICAL},
        {"fatal", LogLevel::CRITICAL},
        {"notset", LogLevel::NOTSET},
        {"verbose", LogLevel::INFO},
        {"", LogLevel::INFO},
        {" info", LogLevel::INFO},
    };
    for (const auto& [name, level] : cases) EXPECT_EQ(log_level_from_name(name), level) << name;
}

// ---------------------------------------------------------------------------------------------
// The pipeline

class LoggingTest : public testing::Test {
  protected:
    TempDir dir;
    fs::path logs() const { return dir / "logs"; }
    fs::path log_file() const { return dir / "logs" / "server.log"; }
};

// Groups 1 to 6 are the date and time, 7 the level, 8 the logger's name and 9 the message. The
// name ends at the first colon, so the message may hold colons of its own. A trace line does not
// match.
const std::regex LINE(
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \[([A-Z]+)\] ([^:]+): (.*)$)");

TEST_F(LoggingTest, LinesFollowTheFormatAndTracesFollowTheirMessage) {
    auto runtime = configure_logging(quiet_settings(), logs());
    get_logger("server.main").info("Server started: %s (%d slots)", "Kelvarn", 32);
    get_logger("Kelvarn.console").warning("reply");
    get_logger("server.main").debug("below the level");
    try {
        throw std::runtime_error("bind failed");
    } catch (const std::exception& e) {
        get_logger("Kelvarn").exception(e, "Server startup/runtime failed");
    }
    get_logger("Kelvarn").info("Logging shutdown: dropped_records=%d", runtime.dropped_records());
    // Records are written by another thread, so the file is complete only after stop() has drained
    // the queue. Reading it earlier would make the line count depend on timing.
    runtime.stop();

    const auto lines = read_lines(log_file());
    // Three messages, one trace line and the shutdown line; the debug call leaves nothing at the
    // default level.
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"INFO", "server.main", "Server started: Kelvarn (32 slots)"},
        {"WARNING", "Kelvarn.console", "reply"},
        {"ERROR", "Kelvarn", "Server startup/runtime failed"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, LINE)) << lines[i];
        EXPECT_EQ(m[7], std::get<0>(expected[i]));
        EXPECT_EQ(m[8], std::get<1>(expected[i]));
        EXPECT_EQ(m[9], std::get<2>(expected[i]));
        EXPECT_GE(std::stoi(m[1]), 2020);
        EXPECT_LE(std::stoi(m[4]), 23);
    }
    EXPECT_EQ(lines[3], "std::runtime_error: bind failed") << "the trace on its own line";
    std::smatch last;
    ASSERT_TRUE(std::regex_match(lines[4], last, LINE));
    EXPECT_EQ(last[9], "Logging shutdown: dropped_records=0");
}

TEST_F(LoggingTest, InvalidUtf8IsReplaced) {
    auto runtime = configure_logging(quiet_settings(), logs());
    // 0xff can never occur in UTF-8, and 0xc3 needs a continuation byte but meets "(". Each
    // becomes one U+FFFD, while the "(" and the valid three-byte euro sign are kept.
    get_logger("server.connection").info("name %s", std::string("ab\xff\xc3(cd\xe2\x82\xac"));
    runtime.stop();
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(": name ab\xEF\xBF\xBD\xEF\xBF\xBD(cd\xe2\x82\xac"));
}

TEST_F(LoggingTest, LevelNamesDecideWhatPasses) {
    struct Case {
        const char* level;
        bool debug, info, warning;
    };
    // The flags tell which calls must pass; critical passes in every row, so it has no flag.
    // "verbose" is unknown and acts as INFO.
    const std::vector<Case> cases = {
        {"warn", false, false, true}, {"verbose", false, true, true}, {"notset", true, true, true},
        {"DEBUG", true, true, true},  {"fatal", false, false, false},
    };
    for (const auto& c : cases) {
        // A folder for each row, because the log file is appended to and would carry lines over
        // from the row before.
        TempDir case_dir;
        auto settings = quiet_settings();
        settings.log_level = c.level;
        auto runtime = configure_logging(settings, case_dir.path());
        auto log = get_logger("server.main");
        log.debug("d");
        log.info("i");
        log.warning("w");
        log.critical("c");
        runtime.stop();
        std::string seen;
        // Each message is one letter, so the last characters of the lines spell out which calls
        // passed: "warn" gives "wc".
        for (const auto& line : read_lines(case_dir / "server.log")) seen += line.back();
        std::string expected =
            std::string(c.debug ? "d" : "") + (c.info ? "i" : "") + (c.warning ? "w" : "") + "c";
        EXPECT_EQ(seen, expected) << c.level;
    }
}

TEST_F(LoggingTest, RelativeAndAbsoluteLogFiles) {
    {
        auto settings = quiet_settings();
        // A relative name is resolved under the log folder, and the missing folders in it are
        // created.
        settings.log_file = "nested/deeper/custom.log";
        auto runtime = configure_logging(settings, logs());
        get_logger("Kelvarn").info("relative");
        runtime.stop();
        EXPECT_THAT(test::read_file(logs() / "nested" / "deeper" / "custom.log"),
                    testing::HasSubstr("relative"));
    }
    {
        auto settings = quiet_settings();
        settings.log_file = (dir / "elsewhere" / "abs.log").string();
        auto runtime = configure_logging(settings, logs());
        get_logger("Kelvarn").info("absolute");
        runtime.stop();
        EXPECT_THAT(test::read_file(dir / "elsewhere" / "abs.log"), testing::HasSubstr("absolute"));
        // This is where the file would land if the absolute path were joined to the log folder as
        // though it were relative.
        EXPECT_FALSE(fs::exists(logs() / dir.path().relative_path() / "elsewhere"));
    }
}

TEST_F(LoggingTest, AppendsToAnExistingFile) {
    dir.write("logs/server.log", "earlier line\n");
    auto runtime = configure_logging(quiet_settings(), logs());
    get_logger("Kelvarn").info("later");
    runtime.stop();
    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(LoggingTest, ConsoleSinkWritesToStandardError) {
    LoggingSettings settings;  // console on by default
    // Capturing starts before the runtime exists and ends after stop(), so the listener's write
    // surely falls within it.
    testing::internal::CaptureStderr();
    auto runtime = configure_logging(settings, logs());
    get_logger("Kelvarn").warning("to both %d", 2);
    runtime.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_THAT(err, testing::EndsWith("\n"));
    std::smatch m;
    // The final newline is cut off because "." does not match one. A second line in the output
    // would therefore fail the match too.
    const std::string line = err.substr(0, err.size() - 1);
    ASSERT_TRUE(std::regex_match(line, m, LINE)) << err;
    EXPECT_EQ(m[7], "WARNING");
    EXPECT_EQ(m[9], "to both 2");
    EXPECT_THAT(test::read_file(log_file()), testing::HasSubstr("to both 2"));
}

TEST_F(LoggingTest, AfterStopRecordsReachNoSink) {
    LoggingSettings settings;
    auto runtime = configure_logging(settings, logs());
    get_logger("Kelvarn").info("before");
    runtime.stop();
    // Taken after stop(), when the file no longer changes, so any difference later comes from the
    // call made afterwards.
    const std::string file_before = test::read_file(log_file());
    testing::internal::CaptureStderr();
    get_logger("Kelvarn").critical("after");
    runtime.stop();  // a second stop is harmless
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test::read_file(log_file()), file_before);
    // Without a running pipeline even the highest level counts as disabled, so callers can skip
    // building such messages.
    EXPECT_FALSE(get_logger("Kelvarn").is_enabled_for(LogLevel::CRITICAL));
}

TEST(LoggingBeforeConfigure, WarningsGoBareToStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process that never configured
    EXPECT_EXIT(
        {
            auto log = get_logger("Kelvarn");
            log.info("hidden info");
            log.debug("hidden debug");
            log.warning("config key %s ignored", "tick_rte");
            log.error("second %d", 2);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        testing::AllOf(testing::HasSubstr("config key tick_rte ignored\nsecond 2\n"),
                       testing::Not(testing::HasSubstr("hidden")),
                       testing::Not(testing::HasSubstr("[WARNING]"))));
}

// ---------------------------------------------------------------------------------------------
// Rotation

std::string filler(int i) {
    // The number leads so that record_number() can read it back; the padding brings a written line
    // to about 1046 bytes, or some 1000 lines per MiB.
    return std::to_string(i) + " " + std::string(1000, 'x');
}

int record_number(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, LINE)) return -1;
    // stoi() stops at the space after the number, so the padding does no harm. Lines that do not
    // fit the format give -1, which no record uses.
    return std::stoi(m[9]);
}

TEST_F(LoggingTest, RotatesIntoNumberedBackupsKeepingTheCount) {
    auto settings = quiet_settings();
    settings.log_max_bytes = 1048576;
    settings.log_backup_count = 2;
    // Room for all 4000 records even if the listener writes none of them meanwhile; a drop would
    // break the check for consecutive numbers.
    settings.log_queue_capacity = 5000;
    auto runtime = configure_logging(settings, logs());
    auto log = get_logger("server.main");
    constexpr int RECORDS = 4000;  // about 4 MiB: three rotations, the oldest file dropped
    for (int i = 0; i < RECORDS; ++i) log.info("%s", filler(i));
    runtime.stop();
    ASSERT_EQ(runtime.dropped_records(), 0u);

    // Oldest first, as a higher suffix means an older file. Read in this order, the numbers must
    // run on from one file to the next.
    const fs::path files[] = {log_file().string() + ".2", log_file().string() + ".1", log_file()};
    EXPECT_FALSE(fs::exists(log_file().string() + ".3"));
    int previous = -1;
    for (const auto& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file;
        const auto size = fs::file_size(file);
        EXPECT_LT(size, 1048576u) << file;
        const auto lines = read_lines(file);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            const int n = record_number(line);
            // The first line may hold any number, because the oldest records went with the dropped
            // file. After it each number must be one higher, which rules out both loss and
            // repetition at a rotation.
            ASSERT_EQ(n, previous < 0 ? n : previous + 1) << "records stay in order across files";
            previous = n;
        }
        if (file != log_file()) {
            // 1100 is a little more than one line, so a backup may fall short of the limit by at
            // most the record that no longer fitted.
            EXPECT_GT(size, 1048576u - 1100) << "rotated only near the limit";
        }
    }
    EXPECT_EQ(previous, RECORDS - 1);
}

TEST_F(LoggingTest, LimitAndBackupCountAreClamped) {
    auto settings = quiet_settings();
    settings.log_max_bytes = 1000;
    settings.log_backup_count = 0;
    settings.log_queue_capacity = 5000;
    // Obtained before logging is configured and used with two runtimes in turn: a logger finds the
    // current pipeline when it is called.
    auto log = get_logger("server.main");
    {
        auto runtime = configure_logging(settings, logs());
        // With about 1003 lines to a file, 1200 records rotate once and leave some 200 in the
        // current file.
        for (int i = 0; i < 1200; ++i) log.info("%s", filler(i));
        runtime.stop();
    }
    const fs::path first = log_file().string() + ".1";
    ASSERT_TRUE(fs::exists(first));
    EXPECT_GT(fs::file_size(first), 1048576u - 1100) << "a limit of 1000 means 1048576";
    EXPECT_FALSE(fs::exists(log_file().string() + ".2"));
    {
        auto runtime = configure_logging(settings, logs());
        // The second run appends to those 200 lines and rotates once more. The new backup starts
        // near record 1003 and replaces the one that started at 0.
        for (int i = 1200; i < 2400; ++i) log.info("%s", filler(i));
        runtime.stop();
    }
    EXPECT_FALSE(fs::exists(log_file().string() + ".2")) << "backup count 0 keeps one backup";
    const auto lines = read_lines(first);
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(record_number(lines.front()), 1000) << "the older backup was replaced";
}

// ---------------------------------------------------------------------------------------------
// A stalled sink

// Holds the listener thread inside its first write until released.
class GateSink : public LogSink {
  public:
    void write(std::string_view line) override {
        std::unique_lock lock(mutex_);
        // The view is copied into a string, since the text it points to belongs to the caller and
        // may be gone after the call.
        lines_.emplace_back(line);
        entered_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, so release() and lines() can still get in. Once open, the
        // gate stays open and later writes pass straight through.
        changed_.wait(lock, [this] { return open_; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
    std::vector<std::string> lines_;
};

TEST_F(LoggingTest, StalledSinkNeverBlocksAndDropsAreCountedExactly) {
    auto gate = std::make_shared<GateSink>();
    auto settings = quiet_settings();
    settings.log_queue_capacity = 100;  // raised to 256
    // The gate is added to the file sink and does not replace it: both receive the 257 lines
    // checked below.
    auto runtime = configure_logging(settings, logs(), {gate});
    TelemetryService telemetry(&runtime);
    auto log = get_logger("server.main");

    log.info("first");
    // Without this wait "first" might still take up a queue slot, and the number of drops would
    // vary by one.
    gate->wait_entered();  // the listener now holds "first" and is stuck in the sink

    constexpr int CALLS = 1000;
    for (int i = 0; i < CALLS; ++i) log.info("queued %d", i);
    // The queue takes 256 of the 1000 records and refuses the other 744. The loop itself must
    // return although nothing is being drained.
    EXPECT_EQ(runtime.dropped_records(), static_cast<std::uint64_t>(CALLS - 256));
    EXPECT_EQ(telemetry.dropped_log_records(), runtime.dropped_records());
    EXPECT_EQ(telemetry.snapshot()["logging_dropped_records"], CALLS - 256);

    // Stop with a full queue: the end marker waits for the room the listener makes.
    std::thread stopper([&] { runtime.stop(); });
    // Gives the stopper time to reach the full queue before room appears. The gate must open
    // before join(), as stop() cannot finish while the listener is stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate->release();
    stopper.join();

    const auto lines = read_lines(log_file());
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_THAT(lines.front(), testing::EndsWith(": first"));
    // A full queue refuses the newest record, so the survivors are exactly numbers 0 to 255, in
    // order.
    for (int i = 0; i < 256; ++i) {
        EXPECT_THAT(lines[static_cast<std::size_t>(i) + 1],
                    testing::EndsWith(": queued " + std::to_string(i)));
    }
    EXPECT_EQ(gate->lines().size(), 257u);
    // The count is unchanged, so stopping neither dropped a queued record nor counted its own end
    // marker as one.
    EXPECT_EQ(runtime.dropped_records(), static_cast<std::uint64_t>(CALLS - 256));
}

TEST_F(LoggingTest, ManyThreadsLogWithoutLoss) {
    auto settings = quiet_settings();
    // Far above the 8000 records sent, so any missing line would be a loss between threads and not
    // an overflow.
    settings.log_queue_capacity = 100000;
    auto runtime = configure_logging(settings, logs());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads start.
        threads.emplace_back([t] {
            auto log = get_logger("worker." + std::to_string(t));
            for (int i = 0; i < 2000; ++i) log.info("t%d n%d", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    runtime.stop();
    EXPECT_EQ(runtime.dropped_records(), 0u);
    EXPECT_EQ(read_lines(log_file()).size(), 8000u);
}

}  // namespace
}  // namespace kelvarn
