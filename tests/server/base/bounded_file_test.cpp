// Files from outside that are not what they claim: a FIFO or a device at a name the server reads
// or writes must never block the calling thread (the event loop) or eat memory.
#include "shared/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `work` on another thread; a call that is still blocked after five seconds is a failure
// (the FIFO is then opened from the other end so the thread can finish).
template <typename Work>
bool returns_at_once(Work work, const fs::path& fifo) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(5s) == std::future_status::ready) return true;
    const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (unblock >= 0) ::close(unblock);
    return false;
}

TEST(ReadRegularFile, RefusesFifosDevicesAndFilesOverTheBound) {
    test::TempDir dir;
    const fs::path fifo = dir / "config.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string reason;
    ASSERT_TRUE(returns_at_once(
        [&] {
            try {
                read_regular_file(fifo, 1024);
            } catch (const UnreadableFile& refusal) {
                reason = refusal.reason();
            }
        },
        fifo));
    EXPECT_EQ(reason, "not a regular file");

    struct Case {
        fs::path path;
        std::uintmax_t limit;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/zero", 1u << 20, "not a regular file"},
        {dir.write("big.json", std::string(1025, 'x')), 1024, "larger than 1024 bytes"},
        {dir / "missing.json", 1024, "No such file or directory"},
        {dir.path(), 1024, "Is a directory"},
    };
    for (const Case& c : cases) {
        try {
            read_regular_file(c.path, c.limit);
            ADD_FAILURE() << c.path << " was read";
        } catch (const UnreadableFile& refusal) {
            EXPECT_EQ(refusal.reason(), c.reason) << c.path;
        }
    }
    EXPECT_EQ(read_regular_file(dir.write("fits.json", std::string(1024, 'y')), 1024),
              std::string(1024, 'y'));
}

TEST(ReplaceFileAtomically, AFifoAtTheTemporaryNameIsRefusedAtOnceAndLeftInPlace) {
    test::TempDir dir;
    const fs::path target = dir / "st.json";
    const fs::path temporary = dir / "st.json.tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    for (const bool reader : {false, true}) {
        // With a reader holding the FIFO open the write would go into the pipe, not a file.
        const int held = reader ? ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::string error;
        ASSERT_TRUE(returns_at_once(
            [&] {
                try {
                    replace_file_atomically(target, "{}");
                } catch (const fs::filesystem_error& failure) {
                    error = failure.what();
                }
            },
            temporary))
            << "reader " << reader;
        if (held >= 0) ::close(held);
        EXPECT_NE(error.find("temporary name is not a regular file"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::is_fifo(temporary));
    }
}

TEST(BoundedJson, DeepDocumentsAreRefusedOrShownByTheirBrackets) {
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    // Parsing alone does not recurse; what is kept from a bounded parse may be printed.
    const auto whole = nlohmann::json::parse(deep, nullptr, false);
    ASSERT_FALSE(whole.is_discarded());
    EXPECT_EQ(dump_bounded(whole), "[...]");
    EXPECT_TRUE(parse_bounded(deep).is_discarded());
    const std::string shallow = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_EQ(parse_bounded(shallow).dump(), shallow);
    EXPECT_TRUE(parse_bounded("[" + shallow + "]").is_discarded());
    EXPECT_EQ(dump_bounded(nlohmann::json::parse("{\"a\":[1,\"\\u00e9\"]}")),
              "{\"a\":[1,\"\u00e9\"]}");
}

}  // namespace
}  // namespace kelvarn
