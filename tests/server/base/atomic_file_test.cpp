#include "server/base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/folder_watch.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

TEST(ReplaceFileAtomically, WritesNewAndReplacesExistingLeavingNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    replace_file_atomically(target, "first");
    EXPECT_EQ(read_file(target), "first");
    replace_file_atomically(target, "second, longer than the first");
    EXPECT_EQ(read_file(target), "second, longer than the first");
    replace_file_atomically(target, "", FileSync::data);
    EXPECT_EQ(read_file(target), "");
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}),
                testing::ElementsAre(target));
}

// A replacement meant to survive a power cut syncs its folder after the rename (until then the
// old file can come back); a snapshot rewritten every second does not. A folder that cannot be
// opened or synced is an error, not a silent success.
TEST(ReplaceFileAtomically, ADurableReplacementSyncsItsFolderAfterTheRename) {
    using test::FolderWatch;
    TempDir dir;
    const fs::path target = dir / "state.json";
    FolderWatch watch(dir.path());
    replace_file_atomically(target, "snapshot");
    EXPECT_FALSE(
        FolderWatch::opened_after(watch.events(), FolderWatch::Event::moved_in, "state.json"));
    replace_file_atomically(target, "kept", FileSync::data);
    EXPECT_TRUE(
        FolderWatch::opened_after(watch.events(), FolderWatch::Event::moved_in, "state.json"));
    EXPECT_EQ(read_file(target), "kept");

    struct Case {
        fs::path folder;
        std::errc error;
    };
    // A folder of the process file system opens but takes no sync.
    for (const Case& c : {Case{dir / "missing", std::errc::no_such_file_or_directory},
                          Case{"/proc/self", std::errc::invalid_argument}}) {
        SCOPED_TRACE(c.folder.string());
        try {
            sync_folder(c.folder);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
            EXPECT_EQ(error.path1(), c.folder);
        }
    }
}

TEST(ReplaceFileAtomically, UsesTheNamedTemporary) {
    TempDir dir;
    const fs::path target = dir / "host-status.json";
    const fs::path temporary = dir / "host-status.tmp";
    // A stale temporary from an earlier crash is overwritten, not appended to.
    dir.write("host-status.tmp", "stale stale stale stale");
    replace_file_atomically(target, "{}", temporary);
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(ReplaceFileAtomically, FailureThrowsAndKeepsTargetAndRemovesTemporary) {
    TempDir dir;
    // Missing folder: nothing can be created.
    EXPECT_THROW(replace_file_atomically(dir / "missing" / "f.json", "x"), fs::filesystem_error);

    // The rename fails (a non-empty folder sits at the target name): the temporary goes away and
    // the target stays as it was.
    const fs::path target = dir / "busy";
    fs::create_directory(target);
    dir.write("busy/inside", "kept");
    EXPECT_THROW(replace_file_atomically(target, "new"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
}

TEST(ReplaceFileAtomically, NeverFollowsALinkAtTheTemporaryName) {
    TempDir dir;
    const fs::path victim = dir.write("victim.txt", "precious");
    fs::create_symlink(victim, dir / "status.json.tmp");
    EXPECT_THROW(replace_file_atomically(dir / "status.json", "overwrite"), fs::filesystem_error);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(dir / "status.json"));
}

TEST(ReplaceFileAtomically, ReaderNeverSeesAPartialFile) {
    TempDir dir;
    const fs::path target = dir / "big.txt";
    // Large enough that a plain rewrite in place would be observed half-done.
    const std::string a(256 * 1024, 'a');
    const std::string b(192 * 1024, 'b');
    replace_file_atomically(target, a);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string seen = read_file(target);
            if (seen != a && seen != b) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 400; ++i) replace_file_atomically(target, i % 2 == 0 ? b : a);
    // Let the reader observe the file at least a few times even on a fast writer.
    while (reads.load() < 20) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kelvarn
