// The operator console of a real Kelvarn process: lines on its standard input reach the command
// registry as the console operator, and the replies come back in its log.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        // An earlier list that no longer parses: kept aside, and the server starts anyway.
        root_.write("bans.json", "{\"203.0.113.7\": {\"name\": ");
        root_.write("config.toml", "[server]\nport = " + std::to_string(test::free_udp_port()) +
                                       "\n[admin]\nbans_path = \"" +
                                       (root_ / "bans.json").string() + "\"\n");
        child_ = std::make_unique<test::ChildProcess>(
            kelvarn::test::kelvarn_binary(),
            std::vector<std::string>{"--control-stdin", "--config",
                                     (root_ / "config.toml").string()},
            root_.path(), root_.path());
        ASSERT_TRUE(wait_for("Server started: ")) << output();
    }
    void TearDown() override {
        if (!child_) return;
        child_->write_stdin("shutdown\n");
        EXPECT_EQ(child_->wait(30s), 0) << output();
    }

    std::string output() const { return child_->out() + child_->err(); }

    bool wait_for(const std::string& text, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    test::TempDir root_;
    std::unique_ptr<test::ChildProcess> child_;
};

TEST_F(Console, RunsAllowedCommandsAndRefusesThoseThatNeedABody) {
    child_->write_stdin("command tp Bob\n");
    EXPECT_TRUE(wait_for("/tp needs an in-game player and is not available here.")) << output();
    child_->write_stdin("command teleport Bob\n");  // an alias resolves to its command
    EXPECT_TRUE(wait_for("> /teleport Bob")) << output();
    child_->write_stdin("command nosuch\n");
    EXPECT_TRUE(wait_for("Unknown console command: /nosuch. Type 'commands' for the list."))
        << output();
    child_->write_stdin("command kick Nobody\n");
    EXPECT_TRUE(wait_for("Player not found: Nobody")) << output();
    child_->write_stdin("command help kick\n");
    EXPECT_TRUE(wait_for("Usage: /kick <player> [reason]")) << output();
    child_->write_stdin("command banlist\n");
    EXPECT_TRUE(wait_for("No bans.")) << output();
    // The console's own name reaches the command log.
    EXPECT_TRUE(wait_for("Command: Console used /kick Nobody")) << output();
}

TEST_F(Console, StatusCountsTheUptimeWithoutAStatusFile) {
    // Once a second has passed, whatever the machine's pace, the uptime is no longer 0.
    std::this_thread::sleep_for(1100ms);
    child_->write_stdin("command status\n");
    ASSERT_TRUE(wait_for(" | up ")) << output();
    const std::string out = output();
    EXPECT_EQ(out.find(" | up 0s"), std::string::npos) << out;
}

// No map file is configured, so the server plays the generated flat map.
TEST_F(Console, AModeChangeOnTheGeneratedMapKeepsItAndAFailedChangeIsHeard) {
    child_->write_stdin("command mode ctf\n");
    EXPECT_TRUE(wait_for("Preparing mode CTF")) << output();
    ASSERT_TRUE(wait_for("CTF mode started")) << output();
    child_->write_stdin("command status\n");
    EXPECT_TRUE(wait_for(" (ctf) | players ")) << output();
    const std::string after_change = output();
    EXPECT_EQ(after_change.find("Map not found: DarudOduvov"), std::string::npos) << after_change;
    EXPECT_NE(after_change.find("Generated flat map"), after_change.rfind("Generated flat map"))
        << "the new mode did not load the generated map again: " << after_change;

    // A change that fails after it was scheduled is told to the console as well.
    child_->write_stdin("command map nosuch\n");
    EXPECT_TRUE(wait_for("Preparing map nosuch")) << output();
    EXPECT_TRUE(wait_for("Map not found: nosuch")) << output();
}

TEST_F(Console, AnUnreadableBanListIsKeptAsideAndTheServerStarts) {
    EXPECT_NE(output().find("Could not read " + (root_ / "bans.json").string() +
                            "; starting with an empty ban list"),
              std::string::npos)
        << output();
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
        if (!entry.path().filename().string().starts_with("bans.json.corrupt-")) continue;
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "{\"203.0.113.7\": {\"name\": ");
        ++kept;
    }
    EXPECT_EQ(kept, 1);
    EXPECT_FALSE(std::filesystem::exists(root_ / "bans.json"));
}

}  // namespace
}  // namespace kelvarn
