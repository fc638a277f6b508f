#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/install_program.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvarn::test {

// A copy of the built Kelvarn program in a temporary application root with VERSION 1.4.0,
// started from an unrelated working folder, so tests see exactly what an installation sees.
class InstalledKelvarn : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_program(kelvarn::test::kelvarn_binary(), root / "Kelvarn");
        root.write("VERSION", "1.4.0\n");
        std::filesystem::create_directory(work / "cwd");
    }

    // Runs the installed program with `args` in the working folder and waits for it.
    ProcessResult kelvarn(const std::vector<std::string>& args = {},
                          const std::string& input = {}) {
        return run_process(root / "Kelvarn", args, work / "cwd", input);
    }

    TempDir root;  // the application root: the folder of the program
    TempDir work;  // holds the working folder "cwd"
};

}  // namespace kelvarn::test
