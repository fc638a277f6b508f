// The configure step through cmake itself, on a clean build folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/build_paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

// `program` found on PATH, or none.
std::optional<std::filesystem::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

// `text` with every run of white space made one space.
std::string single_spaced(const std::string& text) {
    std::stringstream words(text);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// GCC 12 builds a server that dies at every kick; the configure step stops before anything is
// built and says what to use instead.
TEST(KelvarnBuild, ConfigureRefusesTheGccThatMiscompilesAwaitingConditions) {
    const auto gcc = on_path("gcc");
    const auto gxx = on_path("g++");
    if (!gcc || !gxx) GTEST_SKIP() << "no GCC installed";
    const test::ProcessResult version = test::run_process(*gxx, {"-dumpversion"});
    ASSERT_EQ(version.status, 0) << version.err;
    if (std::stoi(version.out) >= 13) GTEST_SKIP() << "GCC " << version.out << " is not refused";

    test::TempDir dir;
    const std::filesystem::path build = dir.path() / "build";
    const test::ProcessResult configure =
        test::run_process(kelvarn::test::cmake_command(),
                          {"-S", kelvarn::test::source_dir(), "-B", build.string(), "-G",
                           kelvarn::test::cmake_generator(), "-DCMAKE_C_COMPILER=" + gcc->string(),
                           "-DCMAKE_CXX_COMPILER=" + gxx->string()},
                          dir.path(), {}, 120);
    EXPECT_NE(configure.status, 0) << configure.out;
    // cmake wraps the message to its own width.
    const std::string said = single_spaced(configure.err);
    EXPECT_NE(said.find("miscompiles coroutines that await in a condition"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Build with clang: `make build`"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(build / "build.ninja"));
    EXPECT_FALSE(std::filesystem::exists(build / "Makefile"));
}

}  // namespace
}  // namespace kelvarn
