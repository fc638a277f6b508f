#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "shared/retail_audio_tables.h"
#include "shared/retail_constants.h"
#include "support/temp_dir.h"

namespace kelvarn::retail {
namespace {

// Builds a fresh table with the override file `text` in a temporary working directory.
class OverrideMode : public ::testing::Test {
  protected:
    RetailConstants build(const std::string& text, std::vector<std::string> arguments = {
                                                       "kelvarn", "quorvane", "palisodrum"}) {
        dir_.write("constants.txt", text);
        return build_without_file(std::move(arguments));
    }
    RetailConstants build_without_file(std::vector<std::string> arguments) {
        RetailConstantsOptions options;
        options.arguments = std::move(arguments);
        options.working_directory = dir_.path();
        output_.str("");
        options.out = &output_;
        return RetailConstants::build(options);
    }
    std::string output() const { return output_.str(); }

    test::TempDir dir_;
    std::ostringstream output_;
};

TEST_F(OverrideMode, FileIsIgnoredWithoutBothWords) {
    const std::vector<std::vector<std::string>> argument_sets = {
        {"kelvarn"}, {"kelvarn", "quorvane"}, {"palisodrum"}, {"--quorvane", "palisodrum"}};
    for (const auto& arguments : argument_sets) {
        const RetailConstants constants = build("MAX_SERVER_NAME_SIZE = 20\n", arguments);
        EXPECT_FALSE(constants.override_mode());
        EXPECT_EQ(constants.get(MAX_SERVER_NAME_SIZE), 31);
        EXPECT_TRUE(constants.applied_overrides().empty());
        EXPECT_EQ(output(), "");
    }
}

TEST_F(OverrideMode, WordsCountInAnyPositionAlsoAsOptionValues) {
    const RetailConstants constants =
        build("MAX_SERVER_NAME_SIZE = 20\n", {"kelvarn", "--name", "palisodrum", "x", "quorvane"});
    EXPECT_TRUE(constants.override_mode());
    EXPECT_EQ(constants.get(MAX_SERVER_NAME_SIZE), 20);
}

TEST_F(OverrideMode, AppliesAWellFormedLineAndPrintsIt) {
    const RetailConstants constants = build("MAX_SERVER_NAME_SIZE = 20 # short names\n");
    EXPECT_EQ(constants.get(MAX_SERVER_NAME_SIZE), 20);
    EXPECT_EQ(output(),
              "Loading overrides from constants.txt\n"
              "Override applied: MAX_SERVER_NAME_SIZE = 20 (default 31)\n");
    ASSERT_EQ(constants.applied_overrides().size(), 1u);
    const ConstantOverride& applied = constants.applied_overrides()[0];
    EXPECT_EQ(applied.name, "MAX_SERVER_NAME_SIZE");
    EXPECT_EQ(applied.value_text, "20");
    EXPECT_EQ(applied.default_text, "31");
}

TEST_F(OverrideMode, NoFileMeansNoMessage) {
    const RetailConstants constants = build_without_file({"quorvane", "palisodrum"});
    EXPECT_TRUE(constants.override_mode());
    EXPECT_EQ(output(), "");
    EXPECT_EQ(constants.get(MAX_SERVER_NAME_SIZE), 31);
}

TEST_F(OverrideMode, AFolderNamedLikeTheFileReadsAsNoLines) {
    std::filesystem::create_directory(dir_ / "constants.txt");
    const RetailConstants constants = build_without_file({"quorvane", "palisodrum"});
    EXPECT_EQ(output(), "Loading overrides from constants.txt\n");
    EXPECT_TRUE(constants.applied_overrides().empty());
}

TEST_F(OverrideMode, LatePartReplacesOrHidesNames) {
    const RetailConstants constants = build(
        "MELEE_RANGE = 5\n"
        "CLASS_BLOCKS = {}\n"
        "BLOCKFIRE_SPREAD_COUNT = 9\n"
        "AIRSTRIKE_EXPLOSION_DAMAGE = 12.5\n"
        "DYNAMITE_STOCK = 4\n");
    EXPECT_EQ(output(),
              "Loading overrides from constants.txt\n"
              "Override applied: MELEE_RANGE = 5 (default 3)\n"
              "Constant CLASS_BLOCKS does not exist\n"
              "Constant BLOCKFIRE_SPREAD_COUNT does not exist\n"
              "Override applied: AIRSTRIKE_EXPLOSION_DAMAGE = 12.5 (default 400.0)\n"
              "Constant DYNAMITE_STOCK does not exist\n");
    EXPECT_EQ(constants.get(MELEE_RANGE), 3);
    EXPECT_EQ(constants.get(AIRSTRIKE_EXPLOSION_DAMAGE), 12.5);
    EXPECT_EQ(constants.get(BLOCKFIRE_SPREAD_COUNT), 5);
    EXPECT_EQ(constants.applied_overrides().size(), 2u);
}

TEST_F(OverrideMode, ConversionFollowsTheKindOfTheOldValue) {
    const RetailConstants constants = build(
        "PROXY_STEAM = yes\n"
        "PROXY_BYTES = True\n"
        "PLAYER_RADIUS = 0.5\n"
        "MAP_X = +256\n"
        "DEFAULT_AUDIO_FORMAT_EXTENSION = \"flac\"\n"
        "DEFAULT_TEAM_CLASSES = [+0, +1, +12]\n"
        "MAFIA_VIPS = {'2': 10}\n");
    EXPECT_FALSE(constants.table().at("PROXY_STEAM").as_bool());
    EXPECT_TRUE(constants.table().at("PROXY_BYTES").as_bool());
    EXPECT_EQ(constants.get(PLAYER_RADIUS), 0.5);
    EXPECT_EQ(constants.get(MAP_X), 256);
    EXPECT_EQ(constants.table().at("DEFAULT_AUDIO_FORMAT_EXTENSION").as_text(), "flac");
    // The audio table itself keeps its value: only the copy changes.
    EXPECT_EQ(retail_audio_tables().at("DEFAULT_AUDIO_FORMAT_EXTENSION").as_text(), "ogg");
    EXPECT_EQ(constants.get(DEFAULT_TEAM_CLASSES).plain_text(), "[0, 1, 12]");
    const RetailValue& vips = constants.get(MAFIA_VIPS);
    EXPECT_EQ(vips.find(TEAM1), nullptr);
    ASSERT_NE(vips.find("2"), nullptr);
    EXPECT_EQ(vips.find("2")->as_int(), 10);
    EXPECT_NE(output().find("Override applied: DEFAULT_TEAM_CLASSES = [0, 1, 12] "
                            "(default [0, 1, 12, 3, 16, 17])\n"),
              std::string::npos);
    EXPECT_NE(
        output().find("Override applied: MAFIA_VIPS = {\"2\": 10} (default {2: 10, 3: 11})\n"),
        std::string::npos);
    EXPECT_NE(output().find("Override applied: PROXY_STEAM = yes (default True)\n"),
              std::string::npos);
}

TEST_F(OverrideMode, MalformedLinesAreSkippedAndTheRestApplies) {
    const RetailConstants constants = build(
        "MAP_Y = 100\n"
        "x\n"
        "\n"
        "abc\n"
        "MAP_X = twenty\n"
        "MAX_SERVER_NAME_SIZE = 2.5\n"
        "PLAYER_RADIUS = wide\n"
        "DEFAULT_TEAM_CLASSES = [1, \n"
        "MAP_Z = 200");
    EXPECT_EQ(output(),
              "Loading overrides from constants.txt\n"
              "Override applied: MAP_Y = 100 (default 512)\n"
              "Skipped line: abc\n\n"
              "Skipped line: MAP_X = twenty\n\n"
              "Skipped line: MAX_SERVER_NAME_SIZE = 2.5\n\n"
              "Skipped line: PLAYER_RADIUS = wide\n\n"
              "Skipped line: DEFAULT_TEAM_CLASSES = [1, \n\n"
              "Override applied: MAP_Z = 200 (default 240)\n");
    EXPECT_EQ(constants.get(MAP_Y), 100);
    EXPECT_EQ(constants.get(MAP_X), 512);
    EXPECT_EQ(constants.get(MAP_Z), 200);
    EXPECT_EQ(constants.get(MAX_SERVER_NAME_SIZE), 31);
    EXPECT_EQ(constants.get(DEFAULT_TEAM_CLASSES).plain_text(), "[0, 1, 12, 3, 16, 17]");
}

TEST_F(OverrideMode, DerivedValuesSeeOverridesOnlyInTheLatePart) {
    const RetailConstants constants = build("UPDATE_INTERVAL = 0.025\nUPDATE_FPS = 30.0\n");
    EXPECT_EQ(constants.get(ZERO_FALL_DAMAGE_AIR_TIME), 0.025);
    EXPECT_EQ(constants.get(MAX_FALL_DAMAGE_AIR_TIME), 0.1);
    EXPECT_EQ(constants.get(UPDATE_FREQUENCY), 1.0 / 60.0);
}

TEST_F(OverrideMode, ClassScalarOverrideReachesTheLateClassMap) {
    const RetailConstants constants = build("SCOUT_SPRINT_MULTIPLIER = 2.0\n");
    EXPECT_EQ(constants.get(CLASS_SPRINT_MULTIPLIER).find(CLASS_SCOUT)->as_double(), 2.0);
}

TEST_F(OverrideMode, WholeNumbersBeyondSixtyFourBitsAreSkipped) {
    const RetailConstants constants = build(
        "UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE = 18446744073709551616\n"
        "MAP_X = -9223372036854775809\n");
    EXPECT_EQ(constants.get(UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE), 18446744073709551615ULL);
    EXPECT_EQ(constants.get(MAP_X), 512);
    EXPECT_EQ(constants.applied_overrides().size(), 0u);
}

TEST_F(OverrideMode, WindowsLineEndsReadAsText) {
    const RetailConstants constants = build("MAP_Y = 64\r\nabc\r\n");
    EXPECT_EQ(constants.get(MAP_Y), 64);
    EXPECT_NE(output().find("Skipped line: abc\n\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::retail
