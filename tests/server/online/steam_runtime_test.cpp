#include "server/online/steam_runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "online_test_tools.h"
#include "pe_fixture.h"
#include "server/base/server_config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using test::MACHINE_X64;
using test::MACHINE_X86;

using test::error_of;

// The process environment variables a lookup reads, unset for the test and restored after.
class SteamRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"KELVARN_STEAMCLIENT_RUNTIME", "KELVARN_STEAM_HELPER", "ProgramFiles(x86)"})
            ::unsetenv(name);
    }
    void TearDown() override { SetUp(); }
    test::TempDir dir;
};

TEST_F(SteamRuntime, PeHeadersDecideTheMachine) {
    const fs::path file = dir.path() / "steam_api.dll";
    test::write_file(file, test::pe_image(MACHINE_X86));
    EXPECT_EQ(_read_pe_machine(file), MACHINE_X86);
    test::write_file(file, test::pe_image(MACHINE_X64));
    EXPECT_EQ(_read_pe_machine(file), MACHINE_X64);
    test::write_file(file, std::string(63, 'M'));
    EXPECT_EQ(error_of([&] { _read_pe_machine(file); }), file.string() + " is not a PE image");
    std::string past_end = test::pe_image(MACHINE_X86).substr(0, 64);
    past_end[60] = 0x7F;
    test::write_file(file, past_end);
    EXPECT_EQ(error_of([&] { _read_pe_machine(file); }), file.string() + " has no PE signature");
}

TEST_F(SteamRuntime, InspectionRefusesWhatTheBridgeCannotLoad) {
    const fs::path runtime = dir.path() / "rt";
    fs::create_directories(runtime);
    EXPECT_EQ(error_of([&] { inspect_runtime(runtime); }),
              "missing " + (runtime / "steam_api.dll").string());
    test::write_runtime(runtime, MACHINE_X64);
    EXPECT_EQ(
        error_of([&] { inspect_runtime(runtime); }),
        (runtime / "steam_api.dll").string() + " is machine 0x8664; the legacy bridge needs x86");
    test::write_runtime(runtime);
    test::write_file(runtime / "steam_appid.txt", " 480 \n");
    SteamRuntimeInspection found = inspect_runtime(runtime);
    EXPECT_EQ(found.machine, MACHINE_X86);
    EXPECT_EQ(found.app_id_file, 480);
    EXPECT_FALSE(found.steamclient);
    test::write_file(runtime / "steamclient.dll", test::pe_image(MACHINE_X86));
    test::write_file(runtime / "steam_appid.txt", "spacewar");
    test::LogCapture logs;
    found = inspect_runtime(runtime);
    EXPECT_EQ(found.steamclient, runtime / "steamclient.dll");
    EXPECT_FALSE(found.app_id_file);
    EXPECT_TRUE(logs.contains("Ignoring malformed " + (runtime / "steam_appid.txt").string()));
}

TEST_F(SteamRuntime, ClientRuntimeCandidatesInOrder) {
    SteamMasterConfig steam;
    const fs::path runtime = dir.path() / "rt";
    EXPECT_EQ(resolve_steamclient_dir(steam, runtime), std::nullopt);

    // Found through the program-files folder; an explicit folder of another case is the same.
    const fs::path program_files = dir.path() / "pf";
    test::write_client(program_files / "Steam");
    ::setenv("ProgramFiles(x86)", program_files.c_str(), 1);
    EXPECT_EQ(resolve_steamclient_dir(steam, runtime), program_files / "Steam");

    // A 64-bit client in the explicit folder fails the lookup; elsewhere it is skipped.
    const fs::path explicit_folder = dir.path() / "client";
    test::write_client(explicit_folder, MACHINE_X64);
    steam.steamclient_dir = explicit_folder.string();
    EXPECT_EQ(error_of([&] { resolve_steamclient_dir(steam, runtime); }),
              (explicit_folder / "steamclient.dll").string() + " is not x86");
    steam.steamclient_dir.clear();
    test::write_client(program_files / "Steam", MACHINE_X64);
    EXPECT_EQ(resolve_steamclient_dir(steam, runtime), std::nullopt);
    ::setenv("KELVARN_STEAMCLIENT_RUNTIME", (dir.path() / "empty").c_str(), 1);
    EXPECT_EQ(error_of([&] { resolve_steamclient_dir(steam, runtime); }),
              (dir.path() / "empty").string() +
                  " must contain steamclient.dll, tier0_s.dll, and vstdlib_s.dll");
    ::unsetenv("KELVARN_STEAMCLIENT_RUNTIME");

    steam.use_supplied_steamclient = true;
    EXPECT_EQ(resolve_steamclient_dir(steam, runtime), runtime);
}

TEST_F(SteamRuntime, TheClientLibraryIsCheckedBeforeTheFilesBesideIt) {
    struct Case {
        std::string name;
        std::string steamclient;  // the library's bytes
        bool explicit_folder;
        std::string error;  // after the folder's "steamclient.dll" path; empty: none found
    };
    const std::vector<Case> cases{
        {"64-bit alone, explicit", test::pe_image(MACHINE_X64), true, " is not x86"},
        {"not a PE image, explicit", std::string(10, 'x'), true, " is not a PE image"},
        {"not a PE image, program files", std::string(10, 'x'), false, " is not a PE image"},
        {"64-bit alone, program files", test::pe_image(MACHINE_X64), false, ""},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir.path() / c.name;
        test::write_file(folder / "Steam" / "steamclient.dll", c.steamclient);
        SteamMasterConfig steam;
        if (c.explicit_folder) {
            steam.steamclient_dir = (folder / "Steam").string();
        } else {
            ::setenv("ProgramFiles(x86)", folder.c_str(), 1);
        }
        if (c.error.empty()) {
            EXPECT_EQ(resolve_steamclient_dir(steam, dir.path() / "rt"), std::nullopt) << c.name;
        } else {
            EXPECT_EQ(error_of([&] { resolve_steamclient_dir(steam, dir.path() / "rt"); }),
                      (folder / "Steam" / "steamclient.dll").string() + c.error)
                << c.name;
        }
        ::unsetenv("ProgramFiles(x86)");
    }
}

TEST_F(SteamRuntime, HelperAndRuntimeFolderFromSettingsOrEnvironment) {
    SteamMasterConfig steam;
    ::setenv("KELVARN_STEAM_HELPER", (dir.path() / "env-helper.exe").c_str(), 1);
    EXPECT_EQ(resolve_helper_path(steam), dir.path() / "env-helper.exe");
    ::setenv("KELVARN_TEST_FOLDER", dir.path().c_str(), 1);
    steam.helper_path = "$KELVARN_TEST_FOLDER/bridge.exe";
    EXPECT_EQ(resolve_helper_path(steam), dir.path() / "bridge.exe");
    steam.runtime_dir = "${KELVARN_TEST_FOLDER}/rt";
    EXPECT_EQ(resolve_runtime_dir(steam), dir.path() / "rt");
    ::unsetenv("KELVARN_TEST_FOLDER");
}

TEST_F(SteamRuntime, StagingCopiesWhatTheHelperLoads) {
    const fs::path runtime = dir.path() / "rt";
    test::write_runtime(runtime);
    SteamRuntimeSetup setup;
    setup.inspection = inspect_runtime(runtime);
    const StagedSteamRuntime alone = stage_steam_runtime(setup, false, std::nullopt);
    EXPECT_TRUE(alone.folder.filename().string().starts_with("kelvarn-steam-"));
    std::ifstream app_id(alone.folder / "steam_appid.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(app_id), {}), "583071\n");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(alone.runtime))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"steam_api.dll"});

    setup.client_dir = dir.path() / "client";
    test::write_client(*setup.client_dir);
    const StagedSteamRuntime with_client = stage_steam_runtime(setup, false, alone.folder);
    EXPECT_FALSE(fs::exists(alone.folder));
    for (const char* file : {"steam_api.dll", "steamclient.dll", "tier0_s.dll", "vstdlib_s.dll"})
        EXPECT_TRUE(fs::is_regular_file(with_client.runtime / file)) << file;
    remove_staging_folder(with_client.folder);
    EXPECT_FALSE(fs::exists(with_client.folder));
}

}  // namespace
}  // namespace kelvarn
