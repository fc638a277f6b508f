/*
 * Checks the path from raw standard-input bytes to console replies, first stage by stage and at
 * the end joined up. ControlLineDecoder splits bytes into lines, parse_command_line cleans one
 * line, CommandDispatcher queues command texts, and run_console_command answers a text through the
 * callbacks in ConsoleServices. The fixtures built on LoggedTest write to a real log file, and the
 * command tests share an Executed record of what reached the executor, so replies, log and
 * execution can be compared. Each test turns its own io_context on its own thread, and reads the
 * log after the work because log() ends logging.
 */
#include "server/host/control_channel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/logging.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// ---------------------------------------------------------------------------------------------
// Helpers

using test::run_to_end;

// Logging into a temporary folder; log() stops it and returns the whole file.
class LoggedTest : public testing::Test {
  protected:
    void SetUp() override {
        LoggingSettings settings;
        settings.log_console = false;
        runtime_.emplace(configure_logging(settings, logs_.path()));
    }
    // Stops the runtime even when log() has already done so, so stop() has to bear a second call.
    // The reset then clears the logging state for the next test in the process.
    void TearDown() override {
        if (runtime_) runtime_->stop();
        logging_detail::reset_for_tests();
    }
    // Stopping comes before reading, so the file is complete when it is compared. Whatever a test
    // wants to find must be logged before this call.
    std::string log() {
        runtime_->stop();
        return read_file(logs_ / "server.log");
    }

    // Declared before runtime_ so that it is destroyed after it: the folder outlives the runtime
    // that writes into it.
    TempDir logs_;
    std::optional<LoggingRuntime> runtime_;
};

// A registry of the shape the chat commands have: names and aliases to canonical names.
std::optional<std::string> test_registry(std::string_view name) {
    // std::less<> lets find() take the string_view directly, without building a std::string for
    // each lookup.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"kick", "kick"},   {"k", "kick"},        {"tp", "tp"},   {"teleport", "tp"},
        {"admin", "admin"}, {"login", "admin"},   {"say", "say"}, {"god", "god"},
        {"help", "help"},   {"?", "help"},        {"map", "map"}, {"claimhost", "claimhost"},
        {"kill", "kill"},   {"changemap", "map"},
    };
    const auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// What the fake executors saw, shared by pointer between the test and the coroutines. texts holds
// the commands in the order they started, and most_active is the peak of active: 1 means that no
// two overlapped, 2 that a second began while the first was waiting.
struct Executed {
    std::vector<std::string> texts;
    int active = 0;
    int most_active = 0;
};

// Answers each command with one reply after one turn of the loop (so commands can overlap if
// the dispatcher let them), "fail ..." throws after a partial reply.
asio::awaitable<void> echo_command(std::shared_ptr<Executed> record, ConsoleOperator& op,
                                   std::string text) {
    // Recorded before the first suspension, so a command that later fails or is cancelled still
    // counts as started.
    record->texts.push_back(text);
    record->most_active = std::max(record->most_active, ++record->active);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    // A cancelled wait throws. Lowering the count before passing the error on keeps active right,
    // so a later command does not seem to overlap a dead one.
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
        --record->active;
        throw;
    }
    --record->active;
    // The word may stand anywhere in the text: "say fail now" leaves the reply "partial" and then
    // throws, which shows what becomes of replies given before a failure.
    if (text.find("fail") != std::string::npos) {
        op.add_reply("partial");
        throw std::runtime_error("handler exploded");
    }
    op.add_reply("done: " + text);
}

// Builds services in which commands can run. The status and ban callbacks stay unset, so tests
// that need them add their own, and the others see how the console behaves without them.
ConsoleServices full_services(std::shared_ptr<Executed> record, bool running = true) {
    ConsoleServices services;
    services.running = [running] { return running; };
    services.get_command = test_registry;
    // This lambda is not a coroutine itself. It hands the record and the text by value to
    // echo_command, whose frame keeps them alive across the wait; op goes by reference and has to
    // outlive the command.
    services.execute = [record](ConsoleOperator& op, std::string text) {
        return echo_command(record, op, std::move(text));
    };
    return services;
}

// ---------------------------------------------------------------------------------------------
// Line decoder

TEST(ControlLineDecoder, ShutdownLineOnlyInItsExactForms) {
    struct Case {
        std::string data;
        bool shutdown;
    };
    // One carriage return before the line feed belongs to the line ending, a second one is content
    // and spoils the match. Case and blanks count too, and "shutdown" without a line feed is not
    // yet a line, so feed() returns false for it.
    const std::vector<Case> cases = {
        {"shutdown\n", true},      {"shutdown\r\n", true}, {"command say x\nshutdown\n", true},
        {" shutdown\n", false},    {"SHUTDOWN\n", false},  {"Shutdown\n", false},
        {"shutdown now\n", false}, {"shutdown \n", false}, {"shutdown\r\r\n", false},
        {"shutdown", false},       {"xshutdown\n", false}, {"\nshutdown\r\n", true},
    };
    for (const Case& c : cases) {
        ControlLineDecoder decoder;
        EXPECT_EQ(decoder.feed(c.data), c.shutdown) << testing::PrintToString(c.data);
    }
}

// The word, its carriage return and its line feed arrive in three reads, so the decoder has to
// hold the unfinished part between calls. Once feed() has returned true, the command behind the
// shutdown line in the same read is not collected.
TEST(ControlLineDecoder, ShutdownSplitOverReadsAndTheBytesAfterItAreNotLookedAt) {
    ControlLineDecoder decoder;
    EXPECT_FALSE(decoder.feed("shut"));
    EXPECT_FALSE(decoder.feed("down\r"));
    EXPECT_TRUE(decoder.feed("\ncommand say after\n"));
    EXPECT_TRUE(decoder.take_commands().empty());
}

// finish() judges the rest that is held when input ends. Without a line feed no carriage return is
// stripped, so "shutdown\r" does not count here although "shutdown\r\n" does in feed(). An
// unterminated command is not a shutdown either.
TEST(ControlLineDecoder, FinishIsTrueOnlyForAnUnterminatedShutdown) {
    struct Case {
        std::vector<std::string> reads;
        bool finish;
    };
    const std::vector<Case> cases = {
        {{"shutdown"}, true},    {{"shut", "down"}, true}, {{"command say x\nshutdown"}, true},
        {{"shutdown\r"}, false}, {{"shutdown "}, false},   {{"command say x"}, false},
        {{""}, false},           {{"SHUTDOWN"}, false},
    };
    for (const Case& c : cases) {
        ControlLineDecoder decoder;
        for (const std::string& data : c.reads) decoder.feed(data);
        EXPECT_EQ(decoder.finish(), c.finish) << testing::PrintToString(c.reads);
    }
}

TEST(ControlLineDecoder, CollectsCommandsInOrderAndIgnoresOtherLines) {
    ControlLineDecoder decoder;
    // The final "comm" is half a word that the next read completes to "command /kick two". The
    // blank command and the upper-case one add nothing to the list.
    EXPECT_FALSE(decoder.feed("hello\ncommand say one\r\nCOMMAND say no\ncommand   \ncomm"));
    EXPECT_FALSE(decoder.feed("and /kick two\r\r\n\n\r\ncommand say three"));
    EXPECT_THAT(decoder.take_commands(), ElementsAre("say one", "kick two"));
    // Taking the commands empties the list but leaves the unfinished line alone: "command say
    // three" is still held and comes out once its line feed arrives.
    EXPECT_TRUE(decoder.take_commands().empty());
    EXPECT_FALSE(decoder.feed("\n"));
    EXPECT_THAT(decoder.take_commands(), ElementsAre("say three"));
}

TEST(ControlLineDecoder, KeepsAtMost32WaitingCommands) {
    ControlLineDecoder decoder;
    std::string data;
    // 40 commands in a single read against room for 32: 0 to 31 stay and 32 to 39 are dropped, so
    // the oldest win.
    for (int i = 0; i < 40; ++i) data += "command say " + std::to_string(i) + "\n";
    decoder.feed(data);
    const auto commands = decoder.take_commands();
    ASSERT_EQ(commands.size(), MAX_PENDING_COMMANDS);
    EXPECT_EQ(commands.front(), "say 0");
    EXPECT_EQ(commands.back(), "say 31");
    // Taking them frees the room again.
    decoder.feed("command say again\n");
    EXPECT_THAT(decoder.take_commands(), ElementsAre("say again"));
}

TEST(ControlLineDecoder, OverLongUnterminatedLineIsDroppedUpToItsLineFeed) {
    // Blanks pad the line; the command itself would be accepted if the line were kept.
    const std::string head = "command say long" + std::string(5000, ' ');
    {
        ControlLineDecoder decoder;
        EXPECT_FALSE(decoder.feed(head));  // > 4096 at the end of a read: discarded
        // These 3000 bytes would fit by themselves, but they continue the line being dropped. The
        // drop lasts until a line feed, however many reads that takes.
        EXPECT_FALSE(decoder.feed(std::string(3000, ' ')));
        // The first line feed ends the dropped line, and the shutdown line behind it in the same
        // read is recognised again.
        EXPECT_TRUE(decoder.feed("still the same line\nshutdown\n"));
        EXPECT_TRUE(decoder.take_commands().empty());
    }
    {
        // A whole command line of the longest kind waiting is kept; it ends in the next read.
        ControlLineDecoder decoder;
        // "command say edge" is 16 bytes long, so the padding brings the line to exactly the
        // limit. The limit itself is allowed and only more than that is dropped.
        const std::string exact =
            "command say edge" + std::string(CONTROL_STDIN_MAX_LINE_BYTES - 16, ' ');
        ASSERT_EQ(exact.size(), CONTROL_STDIN_MAX_LINE_BYTES);
        decoder.feed(exact);
        decoder.feed("\n");
        EXPECT_THAT(decoder.take_commands(), ElementsAre("say edge"));
    }
    {
        // The longest command a supervisor may send, 1024 characters of four bytes each, is
        // kept whole while its line feed is still to come.
        ControlLineDecoder decoder;
        std::string wide;
        for (int i = 0; i < 1024; ++i) wide += "\xF0\x9F\x98\x80";
        // 8 bytes of prefix, 1024 times 4 bytes of text and the carriage return make 4105 bytes
        // that wait unterminated for the next read. Lowering the limit below that would lose a
        // command of permitted length.
        decoder.feed("command " + wide + "\r");
        decoder.feed("\n");
        EXPECT_THAT(decoder.take_commands(), ElementsAre(wide));
    }
    {
        // A line that ends in the read that carries its start stays whole, however long.
        ControlLineDecoder decoder;
        // The limit applies to what is left without a line feed at the end of a read. Here the
        // 5016 bytes are terminated within the read, so the line is parsed and its trailing blanks
        // are trimmed.
        decoder.feed(head + "\ncommand say next\n");
        EXPECT_THAT(decoder.take_commands(), ElementsAre("say long", "say next"));
    }
    {
        // Discarding swallows a "shutdown" that is only the tail of the long line.
        ControlLineDecoder decoder;
        decoder.feed(std::string(5000, 'x'));
        // The line feed here closes the line of 5000 x, so the word before it is no line of its
        // own. After that the decoder is back to normal and the next shutdown line counts.
        EXPECT_FALSE(decoder.feed("shutdown\n"));
        EXPECT_FALSE(decoder.finish());
        EXPECT_TRUE(decoder.feed("shutdown\n"));
    }
}

// ---------------------------------------------------------------------------------------------
// Command text cleaning

TEST(ParseCommandLine, CleansOrRefusesTheText) {
    struct Case {
        std::string line;
        std::optional<std::string> text;
    };
    // The prefix has to be lower-case "command" followed by a plain blank. Leading slashes go,
    // then the blanks they uncover: "/ say" gives "say". Removed characters leave no gap, so a tab
    // between "say" and "hi" yields "sayhi", and a text with nothing left is refused as nullopt. A
    // sequence cut short, such as the bytes e2 82, becomes a single U+FFFD.
    const std::vector<Case> cases = {
        {"command say hi", "say hi"},
        {"command   say   hi  ", "say   hi"},
        {"command /say hi", "say hi"},
        {"command ///say", "say"},
        {"command / say", "say"},
        {"command ", std::nullopt},
        {"command     ", std::nullopt},
        {"command /", std::nullopt},
        {"command // ", std::nullopt},
        {"Command say", std::nullopt},
        {"COMMAND say", std::nullopt},
        {"command\tsay", std::nullopt},
        {"commandsay", std::nullopt},
        {" command say", std::nullopt},
        {"say hi", std::nullopt},
        // Control, format and separator characters go; the plain blank stays.
        {"command say\x01hi\x7f", "sayhi"},
        {"command say\thi", "sayhi"},
        {"command say\xc2\xa0hi", "sayhi"},                  // U+00A0 no-break space
        {"command say\xe2\x80\x8bhi\xe2\x80\xa8", "sayhi"},  // U+200B, U+2028
        {"command \xef\xbb\xbfsay hi", "say hi"},            // U+FEFF
        {"command \xc2\x85 say", "say"},                     // U+0085 (C1 control)
        // Bad bytes become U+FFFD, which is printable.
        {"command say h\xffi", "say h\xef\xbf\xbdi"},
        {"command say \xe2\x82", "say \xef\xbf\xbd"},
        {"command say h\xc3\xa9llo \xe2\x9c\x93", "say h\xc3\xa9llo \xe2\x9c\x93"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_command_line(c.line), c.text) << testing::PrintToString(c.line);
}

TEST(ParseCommandLine, LengthCountsCharactersAfterCleaningAndRefusesWhole) {
    // 4 characters and 1020 make exactly the 1024 that are allowed. One more refuses the command
    // whole; it is not cut to fit, since a shortened command could mean something else.
    const std::string ok_ascii = "say " + std::string(1020, 'x');
    EXPECT_EQ(parse_command_line("command " + ok_ascii), ok_ascii);
    EXPECT_EQ(parse_command_line("command " + ok_ascii + "y"), std::nullopt);  // 1025

    std::string accented;
    // Each of these characters takes two bytes, so 2048 bytes pass: the limit counts characters,
    // not bytes.
    for (int i = 0; i < 1024; ++i) accented += "\xc3\xa9";
    EXPECT_EQ(parse_command_line("command " + accented), accented);
    EXPECT_EQ(parse_command_line("command " + accented + "\xc3\xa9"), std::nullopt);

    // Removed characters do not count; the slash is still counted before it goes.
    EXPECT_EQ(parse_command_line("command " + ok_ascii + std::string(100, '\x01')), ok_ascii);
    // The slash and 1024 characters make 1025 at the time of counting, so this is refused although
    // the text without the slash would fit.
    EXPECT_EQ(parse_command_line("command /" + ok_ascii), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Console commands

class ConsoleCommandTest : public LoggedTest {
  protected:
    // Drives one command to its end on io_ and returns its replies in order. services_ is handed
    // over on each call, so a test can change a callback between two runs.
    std::vector<std::string> run(std::string text) {
        return run_to_end(io_, run_console_command(services_, std::move(text)));
    }

    asio::io_context io_;
    std::shared_ptr<Executed> executed_ = std::make_shared<Executed>();
    // Initialised from executed_, so it must stay declared after it; members are built in
    // declaration order.
    ConsoleServices services_ = full_services(executed_);
};

// A refusal names the canonical command while the echo keeps the typed one in lower case:
// "teleport Bob" is logged as "> /teleport Bob" but answered for /tp. "kill" is in the registry
// and is still refused, so being registered is not enough to run from the console.
TEST_F(ConsoleCommandTest, RefusalsAnswerAndLogAsWarnings) {
    struct Case {
        std::string text;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"nosuch arg", "Unknown console command: /nosuch. Type 'commands' for the list."},
        {"NoSuch", "Unknown console command: /nosuch. Type 'commands' for the list."},
        {"tp Bob", "/tp needs an in-game player and is not available here."},
        {"teleport Bob", "/tp needs an in-game player and is not available here."},
        {"kill", "/kill needs an in-game player and is not available here."},
    };
    for (const Case& c : cases) EXPECT_THAT(run(c.text), ElementsAre(c.reply)) << c.text;
    EXPECT_TRUE(executed_->texts.empty());
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("[INFO] Kelvarn.console: > /nosuch arg\n"));
    EXPECT_THAT(text, HasSubstr("[INFO] Kelvarn.console: > /teleport Bob\n"));
    EXPECT_THAT(text, HasSubstr("[WARNING] Kelvarn.console: Unknown console command: /nosuch."));
    EXPECT_THAT(text, HasSubstr("[WARNING] Kelvarn.console: /tp needs an in-game player"));
}

// Each argument contains "Secret", so a single search at the end covers the echo, the refusals and
// the unknown-command warning. The alias in capitals has to be redacted like the plain name.
TEST_F(ConsoleCommandTest, CredentialArgumentsNeverReachTheLog) {
    EXPECT_THAT(run("admin hunter2-Secret"),
                ElementsAre("/admin needs an in-game player and is not available here."));
    EXPECT_THAT(run("LOGIN other-Secret"),
                ElementsAre("/admin needs an in-game player and is not available here."));
    EXPECT_THAT(run("claimhost token-Secret"),
                ElementsAre("/claimhost needs an in-game player and is not available here."));
    // Without a registry the fixed names are still redacted.
    services_.get_command = {};
    EXPECT_THAT(run("login nothing-Secret"),
                ElementsAre("Unknown console command: /login. Type 'commands' for the list."));
    // An ordinary command keeps its arguments in the echo, which shows that redaction depends on
    // the name and does not blank everything.
    run("kick Bob");
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: > /admin <redacted>\n"));
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: > /login <redacted>\n"));
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: > /claimhost <redacted>\n"));
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: > /kick Bob\n"));
    EXPECT_THAT(text, Not(HasSubstr("Secret")));
}

TEST_F(ConsoleCommandTest, AllowedCommandRunsAsTheOperatorWithTheTypedName) {
    // The name is lower-cased but stays the alias "k", not "kick". The trailing blank is trimmed
    // for the executor, while the two blanks inside the arguments survive. The echo in the log
    // still has the trailing blank.
    EXPECT_THAT(run("K Bob  spamming "), ElementsAre("done: k Bob  spamming"));
    EXPECT_THAT(run("god Bob"), ElementsAre("done: god Bob"));
    EXPECT_THAT(run("say"), ElementsAre("done: say"));
    EXPECT_THAT(executed_->texts, ElementsAre("k Bob  spamming", "god Bob", "say"));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("[INFO] Kelvarn.console: > /k Bob  spamming \n"));
    EXPECT_THAT(text, HasSubstr("[INFO] Kelvarn.console: done: k Bob  spamming\n"));
}

TEST_F(ConsoleCommandTest, GodNeedsATargetAndNothingRunsBeforeTheServerRuns) {
    // "god" is refused without a target even though the server runs, while "say" without arguments
    // is passed on to the executor.
    EXPECT_THAT(run("god"), ElementsAre("Usage: /god <player>"));
    services_.running = [] { return false; };
    EXPECT_THAT(run("say hello"),
                ElementsAre("The server is still starting; try again in a moment."));
    // An empty running callback counts as not running, so services that are only partly filled in
    // refuse commands instead of calling an empty function.
    services_.running = {};
    EXPECT_THAT(run("kick Bob"),
                ElementsAre("The server is still starting; try again in a moment."));
    EXPECT_TRUE(executed_->texts.empty()) << "a refused command is not kept for later";
}

TEST_F(ConsoleCommandTest, WithoutAnExecutorAnAllowedCommandIsUnavailable) {
    // "say" is an allowed name, yet with nothing to execute it the answer is the same as for a
    // command that needs a player.
    services_.execute = {};
    EXPECT_THAT(run("say hi"),
                ElementsAre("/say needs an in-game player and is not available here."));
    // Without a registry, the allowed names are known by themselves but aliases are not.
    services_ = full_services(executed_);
    // The allowed names are known without the registry, but the step from "k" to "kick" needs it,
    // so the alias becomes an unknown command.
    services_.get_command = {};
    EXPECT_THAT(run("say hi"), ElementsAre("done: say hi"));
    EXPECT_THAT(run("k Bob"),
                ElementsAre("Unknown console command: /k. Type 'commands' for the list."));
}

TEST_F(ConsoleCommandTest, AFailingCommandIsLoggedAndAnswered) {
    // Replies given before the exception are kept and the failure line follows them. The exception
    // text goes to the log and not into the reply, and the next command runs as usual.
    EXPECT_THAT(run("say fail now"), ElementsAre("partial", "Command failed; see the log above."));
    EXPECT_THAT(run("say next"), ElementsAre("done: say next"));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("[ERROR] Kelvarn.console: Console command /say failed"));
    EXPECT_THAT(text, HasSubstr("handler exploded"));
}

// Blank text is dropped before the echo: there is no reply and no console line in the log.
TEST_F(ConsoleCommandTest, BlankTextGivesNothing) {
    EXPECT_TRUE(run("").empty());
    EXPECT_TRUE(run("   ").empty());
    EXPECT_THAT(log(), Not(HasSubstr("Kelvarn.console")));
}

TEST_F(ConsoleCommandTest, CommandsAndStatusBuiltins) {
    // The list is in alphabetical order and does not come from the registry: test_registry has no
    // "acreport" or "banlist", and its "kill" is not listed.
    EXPECT_THAT(run("commands"),
                ElementsAre("Console commands: acreport, acstats, balance, ban, banlist, bots, "
                            "commands, endround, fog, god, help, infiniteblocks, kick, lockscore, "
                            "map, mode, mute, netcode, players, restart, say, score, status, time, "
                            "unban, unmute"));
    services_.status = [] {
        StatusSnapshot s;
        s.name = "Room";
        s.map = "Gorge";
        s.mode = "ctf";
        s.humans = 3;
        s.bots = 2;
        s.max_players = 24;
        s.port = 27015;
        return s;
    };
    // The uptime is 0s because no status_state has been set yet. The name is matched without
    // regard to case.
    EXPECT_THAT(run("STATUS"),
                ElementsAre("Room | Gorge (ctf) | players 3+2 bots / 24 | port 27015 | up 0s"));
    auto state = std::make_shared<StatusState>();
    // 75.9 seconds must show as 75s, so the uptime is cut down and not rounded. This leaves about
    // 100 ms for the command to run before the shown second would change.
    state->loop_started = std::chrono::steady_clock::now() - std::chrono::milliseconds(75900);
    services_.status_state = state;
    EXPECT_THAT(run("status"), ElementsAre(HasSubstr("| up 75s")));
    EXPECT_TRUE(executed_->texts.empty());
    EXPECT_THAT(log(), HasSubstr("[INFO] Kelvarn.console: Room | Gorge (ctf)"));
}

// Uses bans_ as the ban store behind both callbacks, so a test fills the vector and then reads
// from it what a command removed.
class BanBuiltinTest : public ConsoleCommandTest {
  protected:
    void SetUp() override {
        // The base SetUp starts the logging that the commands write to, and overriding it would
        // skip that without this call.
        ConsoleCommandTest::SetUp();
        // Returns a copy, so a removal in the middle of a command does not disturb the list that
        // command is looking at.
        services_.bans = [this] { return bans_; };
        services_.remove_ban = [this](const std::string& key) {
            const auto before = bans_.size();
            std::erase_if(bans_, [&](const BanRecord& ban) { return ban.key == key; });
            // Compares sizes to report whether the key was found; an unknown key removes nothing
            // and gives false.
            return bans_.size() != before;
        };
    }
    std::vector<BanRecord> bans_;
};

TEST_F(BanBuiltinTest, BanListIsUnavailableWithoutABanManager) {
    services_.bans = {};
    services_.remove_ban = {};
    EXPECT_THAT(run("banlist"), ElementsAre("Ban list is unavailable."));
    EXPECT_THAT(run("unban 1.2.3.4"), ElementsAre("Ban list is unavailable."));
}

TEST_F(BanBuiltinTest, BanListShowsAtMost50Entries) {
    EXPECT_THAT(run("banlist"), ElementsAre("No bans."));
    // A last field of 0 means a permanent ban and another value prints as an "until" time. An
    // empty name shows as "?".
    bans_ = {{"1.2.3.4", "Bob", "griefing", 0.0}, {"steam:7656", "", "aimbot", 1893456000.0}};
    const auto lines = run("banlist");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1.2.3.4  Bob  permanent  griefing");
    // Only the shape of the time is checked, not its value.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(steam:7656  \?  until \d{4}-\d{2}-\d{2} \d{2}:\d{2}  aimbot)")))
        << lines[1];
    bans_.clear();
    for (int i = 0; i < 60; ++i) bans_.push_back({"10.0.0." + std::to_string(i), "n", "r", 0});
    const auto many = run("banlist");
    // Of the 60 entries the first 50 appear, .0 to .49, and no extra line tells that more exist.
    ASSERT_EQ(many.size(), 50u);
    EXPECT_EQ(many.back(), "10.0.0.49  n  permanent  r");
}

TEST_F(BanBuiltinTest, AFailingBanListIsAnsweredLikeAFailingCommand) {
    bans_ = {{"1.2.3.4", "Bob", "r", 0}};
    services_.remove_ban = [](const std::string&) -> bool {
        throw std::runtime_error("cannot rewrite bans.json");
    };
    // The ban is found, then removing it throws. Built-in commands share the failure handling of
    // executed ones: a short answer, with the cause in the log.
    EXPECT_THAT(run("unban 1.2.3.4"), ElementsAre("Command failed; see the log above."));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("[ERROR] Kelvarn.console: Console command /unban failed"));
    EXPECT_THAT(text, HasSubstr("cannot rewrite bans.json"));
}

TEST_F(BanBuiltinTest, UnbanByKeyOrByUniqueName) {
    // The last two names differ only in case. Names are matched without regard to it, so "dup"
    // fits both and neither is removed; a key identifies one ban and is the way out.
    bans_ = {{"1.2.3.4", "Bob", "r", 0},
             {"5.6.7.8", "Carol", "r", 0},
             {"9.9.9.1", "Dup", "r", 0},
             {"9.9.9.2", "dup", "r", 0}};
    EXPECT_THAT(run("unban"), ElementsAre("Usage: unban <address|name>"));
    EXPECT_THAT(run("unban    "), ElementsAre("Usage: unban <address|name>"));
    EXPECT_THAT(run("unban 1.2.3.4"), ElementsAre("Unbanned 1.2.3.4"));
    // The stored name answers, not the text as typed.
    EXPECT_THAT(run("unban CAROL"), ElementsAre("Unbanned Carol (5.6.7.8)"));
    EXPECT_THAT(run("unban dup"), ElementsAre("2 bans match 'dup'; unban by address instead."));
    EXPECT_THAT(run("unban ghost"), ElementsAre("No ban for 'ghost'."));
    // Bob and Carol are gone, and the two that matched ambiguously are still there.
    ASSERT_EQ(bans_.size(), 2u);
    EXPECT_EQ(bans_[0].key, "9.9.9.1");
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

class DispatcherTest : public LoggedTest {
  protected:
    asio::io_context io_;
    std::shared_ptr<Executed> executed_ = std::make_shared<Executed>();
};

TEST_F(DispatcherTest, RunsCommandsOneAtATimeInArrivalOrder) {
    CommandDispatcher dispatcher(io_.get_executor(), full_services(executed_));
    dispatcher.submit("say one");
    dispatcher.submit("say fail two");
    dispatcher.submit("nosuch");
    dispatcher.submit("say three");
    // Nothing has run yet, because the loop has not been turned, but submit() has already started
    // the drain.
    EXPECT_TRUE(dispatcher.draining());
    io_.run();
    EXPECT_FALSE(dispatcher.draining());
    // The failing command does not stop the drain. "nosuch" is missing here because it is refused
    // before the executor.
    EXPECT_THAT(executed_->texts, ElementsAre("say one", "say fail two", "say three"));
    EXPECT_EQ(executed_->most_active, 1);
    // A new submission after the queue ran dry starts a new drain.
    dispatcher.submit("say four");
    // run() returned when the work ran out and left the context stopped. Without restart() the
    // next run() would return at once and "say four" would stay queued.
    io_.restart();
    io_.run();
    EXPECT_THAT(executed_->texts, ElementsAre("say one", "say fail two", "say three", "say four"));
    const std::string text = log();
    EXPECT_LT(text.find("> /say one"), text.find("> /say fail two"));
    EXPECT_LT(text.find("Console command /say failed"), text.find("> /nosuch"));
    EXPECT_LT(text.find("> /nosuch"), text.find("> /say three"));
}

TEST_F(DispatcherTest, AFullQueueDropsTheNewestWithAWarning) {
    CommandDispatcher dispatcher(io_.get_executor(), full_services(executed_));
    // The loop does not turn during the submissions, so nothing leaves the queue: 32 texts fit,
    // and "say 32" and "say 33" are dropped with one warning each.
    for (int i = 0; i < 34; ++i) dispatcher.submit("say " + std::to_string(i));
    EXPECT_EQ(dispatcher.pending(), MAX_PENDING_COMMANDS);
    io_.run();
    ASSERT_EQ(executed_->texts.size(), MAX_PENDING_COMMANDS);
    EXPECT_EQ(executed_->texts.back(), "say 31");
    const std::string text = log();
    const std::string warning =
        "[WARNING] Kelvarn: Console command dropped: too many pending commands";
    std::size_t count = 0;
    for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
}

TEST_F(DispatcherTest, CredentialCommandIsEchoedRedactedInTheLog) {
    CommandDispatcher dispatcher(io_.get_executor(), full_services(executed_));
    dispatcher.submit("admin correct-horse-battery");
    dispatcher.submit("say hi");
    io_.run();
    // The refused command is answered and logged, but its text with the password does not reach
    // the executor.
    EXPECT_THAT(executed_->texts, ElementsAre("say hi"));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("[INFO] Kelvarn.console: > /admin <redacted>\n"));
    EXPECT_THAT(text, HasSubstr("/admin needs an in-game player and is not available here."));
    EXPECT_THAT(text, Not(HasSubstr("correct-horse")));
}

// Never finishes on its own: only cancellation ends it.
asio::awaitable<void> endless_command(std::shared_ptr<Executed> record, ConsoleOperator&,
                                      std::string text) {
    record->texts.push_back(text);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // There is no catch here: on cancellation the wait throws and the error passes out to the
    // dispatcher, which must not report it as a failed command.
    co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(DispatcherTest, CloseCancelsTheRunningCommandAndDropsTheRest) {
    ConsoleServices services = full_services(executed_);
    services.execute = [record = executed_](ConsoleOperator& op, std::string text) {
        return endless_command(record, op, std::move(text));
    };
    CommandDispatcher dispatcher(io_.get_executor(), services);
    dispatcher.submit("say first");
    dispatcher.submit("say second");
    while (executed_->texts.empty()) io_.run_one();
    // By now the first command has started and sits in its one-hour wait, while the second is
    // still queued.
    bool closed = false;
    asio::co_spawn(io_, dispatcher.close(), [&](std::exception_ptr) { closed = true; });
    // The time limit is there for the failing case: if close() did not cancel the command, the
    // loop would wait for the hour, and now it returns after 10 seconds with closed still false.
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(dispatcher.draining());
    EXPECT_EQ(dispatcher.pending(), 0u);
    EXPECT_THAT(executed_->texts, ElementsAre("say first"));
    // After close() a submission is ignored: it starts no new drain, and turning the loop again
    // leaves the record unchanged.
    dispatcher.submit("say after close");
    io_.restart();
    io_.run();
    EXPECT_THAT(executed_->texts, ElementsAre("say first"));
    // Cancellation is not a command failure.
    EXPECT_THAT(log(), Not(HasSubstr("Console command /say failed")));
}

TEST_F(DispatcherTest, CloseWhenIdleReturnsAtOnce) {
    CommandDispatcher dispatcher(io_.get_executor(), full_services(executed_));
    run_to_end(io_, dispatcher.close());
    EXPECT_FALSE(dispatcher.draining());
}

// ---------------------------------------------------------------------------------------------
// Standard-input monitor over real descriptors

class Pipe {
  public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~Pipe() {
        if (read_fd >= 0) ::close(read_fd);
        close_write();
    }
    // Loops because a write may take only part of the data. The call blocks, and the reader runs
    // on the same thread, so a chunk larger than the room in the pipe would hang the test; the
    // longest one here is 5016 bytes.
    void write(std::string_view data) const {
        while (!data.empty()) {
            const ssize_t n = ::write(write_fd, data.data(), data.size());
            if (n <= 0) throw std::runtime_error("pipe write");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_write() {
        if (write_fd >= 0) ::close(write_fd);
        // The mark of -1 lets the destructor call this again after a test has closed the end,
        // without closing a descriptor number twice.
        write_fd = -1;
    }
    // Counts the bytes written but not yet read; 0 means the monitor has caught up.
    int waiting() const {
        int n = 0;
        ::ioctl(read_fd, FIONREAD, &n);
        return n;
    }

    int read_fd = -1;
    int write_fd = -1;
};

// Writes each chunk only after the monitor has read everything before it, so every chunk ends
// a read; then closes the pipe unless told not to.
asio::awaitable<void> write_paced(Pipe& pipe, std::vector<std::string> chunks, bool close) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const std::string& chunk : chunks) {
        pipe.write(chunk);
        // The timer gives the thread back to the loop between checks. Spinning without it would
        // keep the monitor from running, and the count would stay above 0 for ever.
        while (pipe.waiting() > 0) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // Closing the last write end is what the reader sees as end of input. Left open, the monitor
    // goes on waiting until a shutdown line or cancellation ends it.
    if (close) pipe.close_write();
}

class MonitorTest : public LoggedTest {
  protected:
    // Runs the monitor on `fd` until it ends; events are "command:<text>" and "stop:<reason>".
    void run_monitor(int fd) {
        asio::co_spawn(io_,
                       control_stdin_monitor(
                           [this](std::string_view reason) {
                               events_.push_back("stop:" + std::string(reason));
                           },
                           [this](std::string text) { events_.push_back("command:" + text); }, fd),
                       [this](std::exception_ptr error) {
                           ended_ = true;
                           error_ = error;
                       });
        // Returns as soon as the monitor and the writer have finished; the 20 seconds only bound a
        // monitor that hangs, which ended_ then shows.
        io_.run_for(std::chrono::seconds(20));
        EXPECT_TRUE(ended_);
        // The monitor has to end without an exception in each test that comes through here, also
        // when the descriptor cannot be used; such a failure is a warning in the log.
        EXPECT_EQ(error_, nullptr);
    }
    void run_pipe(std::vector<std::string> chunks) {
        // The writer and the monitor take turns on the one loop, so the writer must be started
        // before run_monitor() begins to turn it.
        asio::co_spawn(io_, write_paced(pipe_, std::move(chunks), true), asio::detached);
        run_monitor(pipe_.read_fd);
    }

    const std::string EOF_STOP = "stop:parent stdin reached EOF";
    const std::string SHUTDOWN_STOP = "stop:parent requested shutdown on stdin";
    asio::io_context io_;
    Pipe pipe_;
    std::vector<std::string> events_;
    bool ended_ = false;
    std::exception_ptr error_;
};

TEST_F(MonitorTest, ShutdownLineStopsWithItsReason) {
    run_pipe({"shutdown\r\n"});
    EXPECT_THAT(events_, ElementsAre(SHUTDOWN_STOP));
}

// Commands that were complete before the shutdown line are delivered before the stop, although
// they came in the same read; the one after it is not.
TEST_F(MonitorTest, CommandThenShutdownInOneReadKeepsTheirOrder) {
    run_pipe({"command say hi\nshutdown\ncommand say never\n"});
    EXPECT_THAT(events_, ElementsAre("command:say hi", SHUTDOWN_STOP));
}

TEST_F(MonitorTest, EndOfInputStops) {
    run_pipe({"command /kick Bob\r\n", "command    \nhello\n"});
    EXPECT_THAT(events_, ElementsAre("command:kick Bob", EOF_STOP));
}

// End of input without a line feed still counts as a requested shutdown here, and the reason is
// that of the shutdown line, not of EOF. There is one stop, not two.
TEST_F(MonitorTest, UnterminatedRestAtEndOfInput) {
    run_pipe({"shut", "down"});
    EXPECT_THAT(events_, ElementsAre(SHUTDOWN_STOP));
}

// A command without its line feed may have been cut off, so it is dropped while the end of input
// still stops the server.
TEST_F(MonitorTest, UnterminatedCommandAtEndOfInputIsNotRun) {
    run_pipe({"command say x"});
    EXPECT_THAT(events_, ElementsAre(EOF_STOP));
}

TEST_F(MonitorTest, LinesThatAreNotExactlyShutdownOrCommandsAreIgnored) {
    run_pipe({" shutdown\nSHUTDOWN\nshutdown now\nCOMMAND say x\nCommand say y\nstatus\n"});
    EXPECT_THAT(events_, ElementsAre(EOF_STOP));
}

// The pacing matters: the second chunk is written after all of the first has been read, so its
// first line feed can only end the line already being dropped.
TEST_F(MonitorTest, OverLongLineAtTheEndOfAReadIsDroppedWhole) {
    // 5016 bytes without a line feed: the first read takes 4096, the second the rest, after which
    // more than 4096 bytes wait unterminated. Its tail, though it reads like a command, goes too.
    run_pipe(
        {"command say long" + std::string(5000, ' '), "command say tail\ncommand say after\n"});
    EXPECT_THAT(events_, ElementsAre("command:say after", EOF_STOP));
}

TEST_F(MonitorTest, LongLineEndingInTheNextReadIsKept) {
    // 3016 bytes wait at the end of the first read, the line ends in the second (6017 bytes).
    run_pipe({"command say long" + std::string(3000, ' '), std::string(3000, ' ') + "\n"});
    EXPECT_THAT(events_, ElementsAre("command:say long", EOF_STOP));
}

TEST_F(MonitorTest, MoreThan32CommandsInOneReadKeepTheFirst32) {
    std::string data;
    for (int i = 0; i < 40; ++i) data += "command say " + std::to_string(i) + "\n";
    // The texts come to 590 bytes and must fit one read. Spread over two reads, the commands of
    // the first could be handed out in between, and more than 32 would arrive.
    ASSERT_LE(data.size(), CONTROL_STDIN_READ_BYTES);
    run_pipe({data});
    // 32 commands and the stop at end of input.
    ASSERT_EQ(events_.size(), 33u);
    EXPECT_EQ(events_[31], "command:say 31");
    EXPECT_EQ(events_[32], EOF_STOP);
}

// On Linux epoll refuses regular files, so this passes only if the monitor does not depend on it
// for waiting.
TEST_F(MonitorTest, ARegularFileServesAsStandardInput) {
    TempDir dir;
    const fs::path file = dir.write("stdin.txt", "command say from file\nshutdown\n");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    run_monitor(fd);
    ::close(fd);
    EXPECT_THAT(events_, ElementsAre("command:say from file", SHUTDOWN_STOP));
}

TEST_F(MonitorTest, NoStandardInputIsEndOfInput) {
    // Looks for a number that is not open, starting well above those a test process usually holds.
    // A descriptor that was closed before the start counts as end of input and stops the server.
    int closed_fd = 900;
    while (::fcntl(closed_fd, F_GETFD) >= 0) ++closed_fd;
    run_monitor(closed_fd);
    EXPECT_THAT(events_, ElementsAre(EOF_STOP));
}

TEST_F(MonitorTest, UnusableDescriptorWarnsAndLeavesTheServerRunning) {
    // Unlike a closed descriptor, -1 gives a warning and no stop: a broken control channel must
    // not take the server down.
    run_monitor(-1);
    EXPECT_TRUE(events_.empty());
    EXPECT_THAT(log(), HasSubstr("[WARNING] Kelvarn: Parent stdin control channel failed"));
}

TEST_F(MonitorTest, FailingReadWarnsAndLeavesTheServerRunning) {
    // A regular file always polls readable; opened write-only, its read fails.
    TempDir dir;
    const fs::path file = dir.write("write-only.txt", "shutdown\n");
    // Opening succeeds and only the read fails. The "shutdown" in the file is therefore never
    // seen, and the error must not pass for end of input, which would be a stop.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    run_monitor(fd);
    ::close(fd);
    EXPECT_TRUE(events_.empty());
    EXPECT_THAT(log(), HasSubstr("[WARNING] Kelvarn: Parent stdin control channel failed"));
}

TEST_F(MonitorTest, CancellationEndsTheMonitorWithoutAStop) {
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io_,
        control_stdin_monitor(
            [this](std::string_view reason) { events_.push_back(std::string(reason)); },
            [](std::string) {}, pipe_.read_fd),
        asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr) { ended_ = true; }));
    // pipe_ keeps its write end open and nothing is written, so the monitor should still be
    // waiting after this time. Without this check, a monitor that ended by itself would look like
    // a cancelled one.
    io_.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended_);
    // A coroutine started with co_spawn reacts only to terminal cancellation by default; a weaker
    // type would leave it waiting.
    cancel.emit(asio::cancellation_type::terminal);
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended_);
    EXPECT_TRUE(events_.empty());
}

TEST_F(MonitorTest, CommandsReachTheDispatcher) {
    auto executed = std::make_shared<Executed>();
    CommandDispatcher dispatcher(io_.get_executor(), full_services(executed));
    // The pipe stays open after the last chunk, so the stop must come from the shutdown line and
    // not from end of input.
    asio::co_spawn(
        io_, write_paced(pipe_, {"command /say hello\r\ncommand tp Bob\n", "shutdown\n"}, false),
        asio::detached);
    asio::co_spawn(
        io_,
        control_stdin_monitor(
            [this](std::string_view reason) { events_.push_back(std::string(reason)); },
            [&dispatcher](std::string text) { dispatcher.submit(std::move(text)); }, pipe_.read_fd),
        asio::detached);
    // The loop goes on after the monitor has ended, until the dispatcher has run what is queued.
    // The dispatcher is captured by reference and lives past this call.
    io_.run_for(std::chrono::seconds(20));
    EXPECT_THAT(events_, ElementsAre("parent requested shutdown on stdin"));
    // Both commands reached the dispatcher, but "tp" was refused there and shows up only in the
    // log.
    EXPECT_THAT(executed->texts, ElementsAre("say hello"));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: > /say hello\n"));
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: done: say hello\n"));
    EXPECT_THAT(text, HasSubstr("Kelvarn.console: /tp needs an in-game player"));
}

}  // namespace
}  // namespace kelvarn
