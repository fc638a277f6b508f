// A ban that was announced survives a crash: a process killed with SIGKILL at any moment while
// it bans and its writer rewrites the list leaves every ban it had reported done.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/moderation/ban_manager.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

std::string key_of(int i) {
    return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

TEST(BanJournal, EveryAnnouncedBanSurvivesAKill) {
    for (const int announced_before_kill : {1, 7, 40, 150}) {
        test::TempDir dir;
        const auto path = dir / "bans.json";
        // A list on disk already, so every ban also rewrites a large file.
        BanManager::Bans seed;
        for (int i = 0; i < 3000; ++i)
            seed.emplace_back("10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                              BanEntry{"Seed", "r", 0.0});
        dir.write("bans.json", format_ban_file(seed));
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            BanManager bans(path);
            for (int i = 0;; ++i) {
                bans.add(key_of(i), "Player", "announced");
                // The announcement: only after add() returns.
                const char byte = 1;
                if (::write(pipe_fds[1], &byte, 1) != 1) ::_exit(2);
            }
        }
        ::close(pipe_fds[1]);
        int announced = 0;
        char byte = 0;
        while (announced < announced_before_kill && ::read(pipe_fds[0], &byte, 1) == 1) ++announced;
        ::kill(child, SIGKILL);
        // Announcements already in the pipe were made before the kill too.
        while (::read(pipe_fds[0], &byte, 1) == 1) ++announced;
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        BanManager reloaded(path);
        std::set<std::string> keys;
        for (const auto& [key, entry] : reloaded.bans()) keys.insert(key);
        for (int i = 0; i < announced; ++i)
            EXPECT_TRUE(keys.contains(key_of(i)))
                << key_of(i) << " of " << announced << " announced bans is lost";
        EXPECT_GE(reloaded.bans().size(), 3000u + static_cast<std::size_t>(announced));
    }
}

}  // namespace
}  // namespace kelvarn
