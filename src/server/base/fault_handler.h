#pragma once

#include <filesystem>
#include <string_view>

namespace kelvarn {

// The fault log for a configured log file: the stem of `log_file` ("server" when it has none)
// with ".fault.log", in `logs_dir`.
std::filesystem::path fault_log_path(const std::filesystem::path& logs_dir,
                                     std::string_view log_file);

// Opens `fault_log` for appending and installs handlers for SIGSEGV, SIGABRT, SIGILL, SIGBUS and
// SIGFPE. On such a fault the stack of the faulting thread, then of every other thread that can
// be reached, is appended to the file; the signal then takes its default action, so the process
// still ends as a crash. Replaces an earlier installation. Throws std::runtime_error when the
// file cannot be opened.
void install_fault_handler(const std::filesystem::path& fault_log);

// Restores the signal actions found at installation and closes the fault log. Idempotent.
void remove_fault_handler();

}  // namespace kelvarn
