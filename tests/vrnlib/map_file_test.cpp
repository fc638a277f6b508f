// A map or model name that is a FIFO or a device must be refused at once with a reason: opening a
// FIFO for reading waits for a writer, and /dev/zero never ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "support/temp_dir.h"
#include "vrnlib/kv6.h"
#include "vrnlib/vxl.h"

namespace kelvarn::vrnlib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MapFiles, FifosAndDevicesAreRefusedWithoutBlocking) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.vxl").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe.kv6").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.vxl");
    fs::create_symlink("/dev/zero", dir / "zero.kv6");
    const std::function<void(const fs::path&)> vxl = [](const fs::path& p) { VXL::from_file(p); };
    const std::function<void(const fs::path&)> kv6 = [](const fs::path& p) { KV6::from_file(p); };
    struct Case {
        const char* name;
        const std::function<void(const fs::path&)>& read;
        const char* prefix;
    };
    const Case cases[] = {
        {"pipe.vxl", vxl, "cannot read VXL file: "},
        {"zero.vxl", vxl, "cannot read VXL file: "},
        {"pipe.kv6", kv6, "cannot read KV6 file: "},
        {"zero.kv6", kv6, "cannot read KV6 file: "},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        auto outcome = std::async(std::launch::async, [&]() -> std::string {
            try {
                c.read(path);
            } catch (const std::exception& error) {
                return error.what();
            }
            return "loaded";
        });
        if (outcome.wait_for(5s) != std::future_status::ready) {
            // Let the blocked open finish so the test can end.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            outcome.wait();
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << c.name << " blocked the reader";
            continue;
        }
        EXPECT_EQ(outcome.get(), c.prefix + path.string() + ": not a regular file") << c.name;
    }
}

}  // namespace
}  // namespace kelvarn::vrnlib
