// A ban list written while its process is killed is always whole: the old list or the new one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/moderation/ban_manager.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

TEST(BanFileCrash, AKillDuringWritesLeavesAWholeFile) {
    test::TempDir dir;
    const auto path = dir / "bans.json";
    // Each round reuses the same path, so later children start from whatever list the previous
    // kill left. The delay grows from 30 to 170 ms to move the kill to different points of the
    // writing.
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            BanManager bans(path);
            // The loop has no exit, so the child never returns into the test runner; only SIGKILL
            // ends it. Keys repeat after 250 bans.
            for (int i = 0;; ++i)
                bans.add("10.0." + std::to_string(i % 250) + ".1", "Name" + std::to_string(i),
                         std::string(200, 'r'), i % 2 == 0 ? 0 : 60);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Only a missing file is excused; one that exists but is empty goes on to the parser.
        if (text.str().empty() && !std::filesystem::exists(path)) continue;  // killed too early
        const auto parsed = parse_ban_file(text.str());
        ASSERT_TRUE(parsed.has_value()) << "round " << round << ": " << text.str().substr(0, 200);
        EXPECT_FALSE(parsed->empty());
    }
}

}  // namespace
}  // namespace kelvarn
