/*
 * Checks how a build stamp is written as JSON, read back and turned into a date label.
 * load_build_info() prefers a valid stamp in the given folder, then the day of the binary file,
 * and `source` records which of them was used. The tests lay out stamps and binaries in temporary
 * folders, except for one that reads the stamp beside the built program and one that checks the
 * process-wide instance.
 */
#include "server/base/build_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/errors.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

TEST(BuildInfo, WritesASortedIndentedStamp) {
    test::TempDir dir;
    // Epoch 1790000000 falls on day 20717 after 1970-01-01, hence 2026-09-21. The folder "sub"
    // does not exist yet, so the writer has to create it.
    auto file = write_build_info(dir / "sub" / BUILD_INFO_FILENAME, 1790000000);
    EXPECT_EQ(test::read_file(file),
              "{\n"
              "  \"build_date\": \"2026-09-21\",\n"
              "  \"build_epoch\": 1790000000,\n"
              "  \"release\": \"Kelvarn Beta 0.2\",\n"
              "  \"schema\": 1\n"
              "}\n");
    EXPECT_THROW(write_build_info(dir / "x.json", -1), ValueError);
}

TEST(BuildInfo, AValidStampGivesTheBuildDay) {
    test::TempDir dir;
    write_build_info(dir / "_internal" / BUILD_INFO_FILENAME, 0);
    auto info = load_build_info(dir.path(), dir / "missing-binary");
    EXPECT_EQ(info.release, "Kelvarn Beta 0.2");
    EXPECT_EQ(info.date, "1970-01-01");
    EXPECT_EQ(info.source, "build");
    EXPECT_EQ(info.date_label(), "1970-01-01");
}

TEST(BuildInfo, InvalidStampsFallBackToTheFileDay) {
    test::TempDir dir;
    auto binary = dir.write("Kelvarn", "");
    const std::string today = utc_date(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    // Each row breaks one rule: a date that disagrees with the epoch, another release, an epoch
    // that is a boolean, a float or negative, another schema, a non-object, and text that does not
    // parse.
    const char* stamps[] = {
        R"({"build_date":"1970-01-02","build_epoch":0,"release":"Kelvarn Beta 0.2","schema":1})",
        R"({"build_date":"1970-01-01","build_epoch":0,"release":"Kelvarn Beta 0.3","schema":1})",
        R"({"build_date":"1970-01-01","build_epoch":true,"release":"Kelvarn Beta 0.2","schema":1})",
        R"({"build_date":"1970-01-01","build_epoch":0.0,"release":"Kelvarn Beta 0.2","schema":1})",
        R"({"build_date":"1970-01-01","build_epoch":-1,"release":"Kelvarn Beta 0.2","schema":1})",
        R"({"build_date":"1970-01-01","build_epoch":0,"release":"Kelvarn Beta 0.2","schema":2})",
        R"([1, 2])",
        R"({not json)",
    };
    for (const char* stamp : stamps) {
        dir.write(BUILD_INFO_FILENAME, stamp);
        auto info = load_build_info(dir.path(), binary);
        EXPECT_EQ(info.source, "binary") << stamp;
        EXPECT_EQ(info.date_label(), "binary " + today) << stamp;
    }
    auto from_source = load_build_info(dir.path());
    EXPECT_EQ(from_source.source, "source");

    // The last bad stamp is still in the folder and the binary is missing, so no date is left to
    // show.
    auto unknown = load_build_info(dir.path(), dir / "no-such-binary");
    EXPECT_EQ(unknown.date_label(), "date unknown");
}

TEST(BuildInfo, TheBuildStampsThePrograms) {
    const auto info = load_build_info(fs::path(kelvarn::test::kelvarn_binary()).parent_path());
    EXPECT_EQ(info.source, "build");
    EXPECT_EQ(info.date_label(), info.date);
}

TEST(BuildInfo, RuntimeIdentityIsFixedForTheProcess) {
    const BuildInfo& first = runtime_build_info();
    // Equal addresses show that both calls return the same object, not equal copies.
    EXPECT_EQ(&first, &runtime_build_info());
    EXPECT_EQ(first.release, DISPLAY_RELEASE);
}

}  // namespace
}  // namespace kelvarn
