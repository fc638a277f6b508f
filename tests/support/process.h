#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarn::test {

// The outcome of a finished child process.
struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// Runs `program` with `args` in `cwd` (empty: inherit), feeding `input` on standard input, and
// waits for it; `timeout_seconds` kills it with SIGKILL so a hung child cannot hang the test.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::filesystem::path& cwd = {}, const std::string& input = {},
                          int timeout_seconds = 60);

}  // namespace kelvarn::test
