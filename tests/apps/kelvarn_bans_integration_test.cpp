// The ban list through the installed program: a file it cannot hold whole loses nothing without
// a line, a server killed while it writes the list leaves a whole file behind, and a link at the
// journal's name never lets the server empty another file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "server/moderation/ban_manager.h"
#include "support/child_process.h"
#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

// A sanitized server on a loaded two-core machine takes many seconds to make its flat map.
constexpr std::chrono::seconds START_WAIT{60};

class KelvarnBans : public test::InstalledKelvarn {
  protected:
    std::unique_ptr<test::ChildProcess> launch() {
        return std::make_unique<test::ChildProcess>(
            root / "Kelvarn",
            std::vector<std::string>{"--control-stdin", "--port",
                                     std::to_string(test::free_udp_port())},
            work / "cwd", work.path());
    }
    std::string log() const {
        const fs::path file = root / "logs" / "server.log";
        return fs::exists(file) ? test::read_file(file) : std::string();
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Starts the installed program, makes one change to the list (unbans k0) and stops it.
    void unban_k0_and_stop() {
        auto child = launch();
        ASSERT_TRUE(test::eventually([&] { return logged("Server started: "); }, START_WAIT))
            << log();
        child->write_stdin("command unban k0\n");
        ASSERT_TRUE(test::eventually([&] { return logged("Unbanned k0"); })) << log();
        child->write_stdin("shutdown\n");
        EXPECT_EQ(child->wait(), 0) << log();
    }
    // `count` permanent bans k0, k1, ... and the extra members given, as one file.
    void write_bans(std::size_t count, const std::string& extra = {}) {
        std::string text = "{";
        for (std::size_t i = 0; i < count; ++i) {
            text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\": {\"name\": \"N" +
                    std::to_string(i) + "\", \"reason\": \"r\", \"until\": 0}";
        }
        text += extra + "}";
        root.write("bans.json", text);
    }
    std::optional<BanManager::Bans> bans_on_disk() const {
        return parse_ban_file(test::read_file(root / "bans.json"));
    }
};

TEST_F(KelvarnBans, AFileBeyondTheLimitOrWithOddMembersKeepsTheRestAside) {
    write_bans(MAX_BANS + 5, ", \"odd\": \"not an entry\"");
    ASSERT_NO_FATAL_FAILURE(unban_k0_and_stop());

    EXPECT_TRUE(logged("kept 6 entries aside in ")) << log();
    EXPECT_TRUE(logged("(5 beyond the 10000-entry limit, 1 not ban records)")) << log();
    const auto kept = bans_on_disk();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), MAX_BANS - 1);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(root.path())) {
        if (!entry.path().filename().string().starts_with("bans.json.rejected-")) continue;
        ++aside;
        const std::string text = test::read_file(entry.path());
        EXPECT_EQ(parse_ban_file(text)->size(), 5u);
        EXPECT_NE(text.find("\"k10004\""), std::string::npos);
        EXPECT_NE(text.find("\"odd\": \"not an entry\""), std::string::npos);
    }
    EXPECT_EQ(aside, 1);
}

TEST_F(KelvarnBans, AKillWhileTheListIsWrittenLeavesItWhole) {
    write_bans(MAX_BANS);
    auto child = launch();
    ASSERT_TRUE(test::eventually([&] { return logged("Server started: "); }, START_WAIT)) << log();
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "command unban k" + std::to_string(i) + "\n";
    child->write_stdin(lines);
    // Killed while the unbans are being written: whatever the moment, the file reads whole.
    ASSERT_TRUE(test::eventually([&] { return logged("Unbanned k20"); })) << log();
    child->send_signal(SIGKILL);
    EXPECT_EQ(child->wait(), 128 + SIGKILL);

    const auto kept = bans_on_disk();
    ASSERT_TRUE(kept) << "the ban list does not read whole after the kill";
    EXPECT_LE(kept->size(), MAX_BANS);
    EXPECT_GE(kept->size(), MAX_BANS - 200);
}

// Whoever may create a file beside the list cannot have the server empty one it may write: the
// link is refused with a line and moved aside, its target keeps every byte through the changes.
TEST_F(KelvarnBans, ALinkAtTheJournalIsRefusedAndItsTargetKept) {
    write_bans(3);
    const std::string precious = "the operator's notes, writable by the server\n";
    const fs::path target = work.write("notes.txt", precious);
    fs::create_symlink(target, root / "bans.json.journal");
    ASSERT_NO_FATAL_FAILURE(unban_k0_and_stop());

    EXPECT_TRUE(logged("Could not replay the ban journal " + (root / "bans.json.journal").string() +
                       " (a symbolic link)"))
        << log();
    EXPECT_TRUE(logged("Kept the unreplayed ban journal as ")) << log();
    EXPECT_EQ(test::read_file(target), precious);
    EXPECT_FALSE(fs::is_symlink(root / "bans.json.journal"));
    const auto kept = bans_on_disk();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2u);
}

}  // namespace
}  // namespace kelvarn
