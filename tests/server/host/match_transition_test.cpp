// The match transition service on a server that is built but not started: the answers of the
// request operations, the busy test, the candidate load against real files, and the same-map
// restart with the end-of-round task of the mode.

#include "server/host/match_transition.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/tdm_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

// The zero grace period keeps the tests from having to sit out a real delay when a transition
// runs.
ServerConfig config_with(std::string map, std::string mode) {
    ServerConfig config;
    config.default_map = std::move(map);
    config.default_mode = std::move(mode);
    config.transition_grace_seconds = 0.0;
    return config;
}

// Nothing runs on the io context by itself: a coroutine advances only while a test drives io,
// through run_awaitable or io.run. io is declared before server because the server is built on its
// executor and has to be destroyed first.
class TransitionService : public ::testing::Test {
  protected:
    // Takes the configuration as a parameter so that derived fixtures can start from another map
    // or mode.
    explicit TransitionService(ServerConfig config = config_with("alpha", "oc"))
        : server(io.get_executor(), std::move(config)) {}

    MatchTransitionService& service() { return *server.match_transition; }

    asio::io_context io;
    KelvarnServer server;
};

// An empty expected string means that the input is refused.
struct Case {
    std::string input;
    std::string expected;
};

// Surrounding whitespace goes first, then a single ".vxl" ending in any letter case, so
// "Alpine.vxl.vxl" keeps one of its two endings. Other dots stay, as in "my.map", but a name with
// ".." in it is refused even when no separator is near.
TEST(MapNameNormalisation, KeepsBareNamesAndRefusesEverythingElse) {
    // The limit applies to the name after the ending is cut: the longest name plus ".vxl" passes,
    // while one more letter is refused.
    const std::string longest(world::MAX_MAP_NAME_LENGTH, 'a');
    // The literals with \x9F are split before the "e" because a hex escape swallows every hex
    // digit that follows it. The NUL case passes its length of 8, since the plain constructor
    // would stop at the NUL and test "nul" instead. The bytes C2 85 are the UTF-8 form of the
    // control character U+0085.
    const std::vector<Case> cases = {
        {"Alpine", "Alpine"},
        {"  Alpine\t", "Alpine"},
        {"Alpine.VXL", "Alpine"},
        {"Alpine.vxl.vxl", "Alpine.vxl"},
        {"my.map", "my.map"},
        {"Stra\xC3\x9F"
         "e",
         "Stra\xC3\x9F"
         "e"},
        {longest, longest},
        {longest + ".vxl", longest},
        // Refused: the reply is "Invalid or empty map name".
        {"", ""},
        {"   ", ""},
        {".vxl", ""},
        {".", ""},
        {"..", ""},
        {"../x", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {"/etc/passwd", ""},
        {"C:map", ""},
        {"a..b", ""},
        {longest + "a", ""},
        {std::string(300, 'm'), ""},
        {"bad\x01name", ""},
        {"bad\x7Fname", ""},
        {"bad\xC2\x85name", ""},
        {std::string("nul\0name", 8), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchTransitionService::_normalize_map_name(c.input), c.expected)
            << "input '" << c.input << "'";
    }
}

// The current map is matched without regard to case, but the reply repeats the cleaned request and
// not the configured name: " Alpha " gives "Map Alpha is already loaded" while the server holds
// "alpha".
TEST_F(TransitionService, MapRequestsThatNeedNoChangeAnswerAtOnceAndScheduleNothing) {
    const std::vector<std::pair<std::string, TransitionResult>> cases = {
        {"ALPHA", {true, "Map ALPHA is already loaded"}},
        {"alpha.VXL", {true, "Map alpha is already loaded"}},
        {" Alpha ", {true, "Map Alpha is already loaded"}},
        {"", {false, "Invalid or empty map name"}},
        {"../alpha", {false, "Invalid or empty map name"}},
        {"maps/alpha", {false, "Invalid or empty map name"}},
        {"..", {false, "Invalid or empty map name"}},
        {std::string(300, 'x'), {false, "Invalid or empty map name"}},
        {"al\npha", {false, "Invalid or empty map name"}},
    };
    for (const auto& [input, expected] : cases) {
        const TransitionResult result = service().request_map_change(input);
        EXPECT_EQ(result.ok, expected.ok) << input;
        EXPECT_EQ(result.message, expected.message) << input;
        EXPECT_FALSE(result.reconnect_required) << input;
    }
    // A request answered on the spot must leave neither a busy mark nor a task on the server.
    EXPECT_FALSE(service()._transition_busy());
    EXPECT_EQ(server._connection_tasks.size(), 0u);
}

class TransitionServiceOnUnicodeMap : public TransitionService {
  protected:
    TransitionServiceOnUnicodeMap()
        : TransitionService(config_with("Stra\xC3\x9F"
                                        "e",
                                        "tdm")) {}
};

// Full case folding turns the sharp s into "ss", so "STRASSE" equals the configured name although
// the two differ in length. Folding character by character would miss that match; "strase", one s
// short, must stay different.
TEST_F(TransitionServiceOnUnicodeMap, CurrentMapIsFoundWithFullCaseFolding) {
    EXPECT_TRUE(service()._is_current_map("STRASSE"));
    EXPECT_TRUE(
        service()._is_current_map("stra\xC3\x9F"
                                  "e"));
    EXPECT_FALSE(service()._is_current_map("strase"));
    EXPECT_EQ(service().request_map_change("STRASSE.vxl").message, "Map STRASSE is already loaded");
}

// Aliases and codes lead to the same mode, and the reply shows the code in capitals, so
// "occupation" answers "OC". An unknown name comes back trimmed and in lower case, as " BOGUS "
// shows.
TEST_F(TransitionService, ModeRequestsAnswerWithTheRegistryCode) {
    // The configured mode is "oc".
    const std::vector<std::pair<std::string, TransitionResult>> cases = {
        {"occupation", {true, "Mode OC is already active"}},
        {" OC ", {true, "Mode OC is already active"}},
        {"capture", {false, "Unknown mode: capture"}},
        {" BOGUS ", {false, "Unknown mode: bogus"}},
        {"", {false, "Unknown mode: "}},
    };
    for (const auto& [input, expected] : cases) {
        const TransitionResult result = service().request_mode_change(input);
        EXPECT_EQ(result.ok, expected.ok) << input;
        EXPECT_EQ(result.message, expected.message) << input;
    }
    EXPECT_FALSE(service()._transition_busy());
    // The lookup returns the lower-case code for an alias in any case, and nullopt for a name it
    // doesn't know, even one that sounds like a mode.
    EXPECT_EQ(MatchTransitionService::_canonical_mode("Classic-CTF"), "cctf");
    EXPECT_EQ(MatchTransitionService::_canonical_mode("arena"), "arena");
    EXPECT_EQ(MatchTransitionService::_canonical_mode("capture"), std::nullopt);
}

// The requests ask for "beta" and "tdm", which both differ from the running "alpha" and "oc", so
// an "already loaded" or "already active" answer can't hide a missing busy check.
TEST_F(TransitionService, EveryOperationIsRefusedWhileAnotherHoldsTheService) {
    const std::string busy = "Another match transition is already in progress";
    // Each mark is raised alone and lowered at the end of its pass, which proves that either one
    // is enough to block the service.
    for (bool* mark : {&service().in_progress, &service()._preparing_map}) {
        *mark = true;
        EXPECT_TRUE(service()._transition_busy());
        EXPECT_TRUE(service()._transition_busy(true));
        EXPECT_EQ(service().request_map_change("beta").message, busy);
        EXPECT_EQ(service().request_mode_change("tdm").message, busy);
        // The coroutine operations report the refusal as an ordinary result, with the same text as
        // the request operations, and don't throw.
        const auto restart = test::run_awaitable(io, service().restart_round());
        EXPECT_FALSE(restart.ok);
        EXPECT_EQ(restart.message, busy);
        const auto change = test::run_awaitable(io, service().change_map("beta"));
        EXPECT_EQ(change.message, busy);
        const auto mode = test::run_awaitable(io, service().change_mode("tdm"));
        EXPECT_EQ(mode.message, busy);
        *mark = false;
    }
    EXPECT_EQ(server._connection_tasks.size(), 0u);
}

// This fixture never installs a mode on the server. The failed restart must also let go of
// in_progress, or every later operation would be refused as busy.
TEST_F(TransitionService, RestartWithoutAModeFails) {
    const auto result = test::run_awaitable(io, service().restart_round());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "No active game mode");
    EXPECT_FALSE(service().in_progress);
}

// --- candidate loading ------------------------------------------------------------------------

class CandidateFiles : public ::testing::Test {
  protected:
    // Lays out one real map, one valid map outside the folder, and links of both kinds. The
    // outside file is a proper map, so only its location can be the reason for refusing it.
    CandidateFiles() {
        namespace fs = std::filesystem;
        fs::create_directories(dir.path() / "maps");
        fs::create_directories(dir.path() / "outside");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF557799u);
        writer.write(dir.path() / "maps" / "alpha.vxl");
        writer.write(dir.path() / "outside" / "stolen.vxl");
        fs::create_symlink(dir.path() / "outside" / "stolen.vxl",
                           dir.path() / "maps" / "escape.vxl");
        fs::create_directory_symlink(dir.path() / "outside", dir.path() / "maps" / "elsewhere.vxl");
        fs::create_symlink(dir.path() / "maps" / "alpha.vxl", dir.path() / "maps" / "alias.vxl");
        fs::create_directories(dir.path() / "maps" / "folder.vxl");
        config.maps_path = (dir.path() / "maps").string();
        config.default_mode = "tdm";
    }

    // The message the candidate load fails with; empty when it loads.
    std::string failure(const std::string& map) {
        // Only MapCandidateError becomes text; any other exception escapes and fails the test. A
        // world that loads is dropped at once.
        try {
            MatchTransitionService::_load_world_candidate(config, map, "tdm");
        } catch (const MapCandidateError& error) {
            return error.what();
        }
        return {};
    }

    test::TempDir dir;
    ServerConfig config;
};

// Links are judged by where they lead. "elsewhere" is a directory, like "folder", yet it gets the
// outside message, so the check on the location comes before the check that the path is a regular
// file.
TEST_F(CandidateFiles, RefusesFilesOutsideTheFolderAndWhatIsNoMapFile) {
    const std::string outside = "Map path must stay inside the configured maps directory";
    EXPECT_EQ(failure("escape"), outside);
    EXPECT_EQ(failure("elsewhere"), outside);
    EXPECT_EQ(failure("nosuch"), "Map not found: nosuch");
    EXPECT_EQ(failure("folder"), "Map not found: folder");
}

// A link that stays inside the folder is accepted, and the world keeps the requested name "alias"
// instead of the name of the file behind it.
TEST_F(CandidateFiles, LoadsAMapWithItsOwnConfigurationForTheNewMode) {
    // These values differ from the requested ones, so the test can tell the candidate's
    // configuration from the one passed in.
    config.default_map = "live";
    config.default_mode = "oc";
    WorldCandidate candidate =
        MatchTransitionService::_load_world_candidate(config, "alias", "tdm");
    ASSERT_TRUE(candidate.world);
    ASSERT_TRUE(candidate.config);
    EXPECT_EQ(candidate.world->map_name(), "alias");
    // Compares addresses: the world refers to the configuration object the candidate owns, so the
    // two have to be kept together.
    EXPECT_EQ(&candidate.world->config(), candidate.config.get());
    EXPECT_EQ(candidate.config->default_map, "alias");
    EXPECT_EQ(candidate.config->default_mode, "tdm");
    // The copy it was given is the only one it changed.
    EXPECT_EQ(config.default_map, "live");
}

// --- restart and the end of the round ---------------------------------------------------------

// A team deathmatch whose end-of-round task is set by the test: the base sequence, one that
// waits until cancelled, or one that asks the service for the restart at once.
class ProbeMode : public TDMMode {
  public:
    enum class EndBody { base, wait, restart };
    using BaseMode::_recover_failed_end_sequence;
    using TDMMode::TDMMode;

    // Choose the body before calling on_mode_end, because the end task reads it when it starts to
    // run.
    EndBody end_body = EndBody::base;
    // Stays empty until restart_round has returned inside the end task, which separates a restart
    // that never finished from one that failed.
    std::optional<TransitionResult> restart_result;

  protected:
    asio::awaitable<void> _end_sequence(std::optional<int> winner_) override {
        if (end_body == EndBody::wait) {
            // The timer uses the coroutine's own executor, so cancelling the end task interrupts
            // the wait and the hour never has to pass.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
            co_return;
        }
        if (end_body == EndBody::restart) {
            // Here the service is called from within the very task that a restart otherwise
            // cancels, and the call still has to come back with a result.
            restart_result = co_await server.match_transition->restart_round();
            co_return;
        }
        co_await BaseMode::_end_sequence(winner_);
    }
};

class RoundRestart : public TransitionService {
  protected:
    RoundRestart() : TransitionService(config_with("alpha", "tdm")) {
        auto created = std::make_unique<ProbeMode>(server);
        // The raw pointer is taken before ownership moves to the server, and is valid as long as
        // the server keeps this mode.
        mode = created.get();
        server.mode = std::move(created);
        test::run_awaitable(io, mode->on_mode_start());
        // Set after on_mode_start and above zero, so a later score of 0 can only come from a
        // restart.
        server.teams.at(retail::TEAM1).score = 4;
        server.teams.at(retail::TEAM2).score = 2;
    }
    void TearDown() override {
        // Whatever end task a test left running ends with its mode.
        test::run_awaitable(io, mode->cancel_end_sequence());
    }

    ProbeMode* mode = nullptr;
};

TEST_F(RoundRestart, RestartCancelsTheWaitingEndSequenceAndStartsAFreshRound) {
    mode->end_body = ProbeMode::EndBody::wait;
    // on_mode_end returns while the end task is still waiting on its timer, which is the state the
    // restart has to clear.
    test::run_awaitable(io, mode->on_mode_end(retail::TEAM1));
    ASSERT_TRUE(mode->end_task_running());

    const auto result = test::run_awaitable(io, service().restart_round());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Match restarted");
    EXPECT_FALSE(mode->end_task_running());
    EXPECT_FALSE(mode->ended);
    EXPECT_FALSE(mode->retiring);
    // A restart on the same map keeps the mode object and resets its state, so pointers to the
    // mode remain valid.
    EXPECT_EQ(server.mode.get(), mode);
    EXPECT_EQ(server.teams.at(retail::TEAM1).score, 0);
    EXPECT_EQ(server.teams.at(retail::TEAM2).score, 0);
    EXPECT_FALSE(service().in_progress);
}

TEST_F(RoundRestart, TheEndSequenceItselfMayAskForTheRestart) {
    mode->end_body = ProbeMode::EndBody::restart;
    test::run_awaitable(io, mode->on_mode_end(retail::TEAM1));
    // An io context that ran out of work counts as stopped, and run would return at once without
    // restart. The run then goes on until the end task has finished.
    io.restart();
    io.run();
    ASSERT_TRUE(mode->restart_result.has_value());
    EXPECT_TRUE(mode->restart_result->ok) << mode->restart_result->message;
    EXPECT_FALSE(mode->end_task_running());
    EXPECT_FALSE(mode->ended);
    EXPECT_EQ(server.teams.at(retail::TEAM1).score, 0);
}

// With a transition under way, recovery must change nothing: the round stays ended and the score
// stays 4. Once the mark is lowered, the same call starts a new round and the score drops to 0.
TEST_F(RoundRestart, RecoveryLeavesTheRoundToARunningTransition) {
    mode->ended = true;
    service()._preparing_map = true;
    test::run_awaitable(io, mode->_recover_failed_end_sequence());
    EXPECT_TRUE(mode->ended);
    EXPECT_EQ(server.teams.at(retail::TEAM1).score, 4);

    service()._preparing_map = false;
    test::run_awaitable(io, mode->_recover_failed_end_sequence());
    EXPECT_FALSE(mode->ended);
    EXPECT_EQ(server.teams.at(retail::TEAM1).score, 0);
}

}  // namespace
}  // namespace kelvarn
