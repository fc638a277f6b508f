#pragma once

// The program entry of KelvarnServer: --version, --self-check, the one-window rule, then the
// window and its event loop.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/logic/host_paths.h"

namespace kelvarn::desktop {

inline constexpr std::string_view ALREADY_OPEN =
    "Kelvarn Server is already open. Look for its window on the taskbar.";
// A refused second start ends by itself after this long even when nobody answers its box (a
// start from a script, a remote session left alone).
inline constexpr int ALREADY_OPEN_BOX_SECONDS = 10;

// The problems found with the installation; empty when all is well.
std::vector<std::string> self_check(const HostPaths& paths, const std::filesystem::path& gui);

// `arguments` without the program name; the process exit status.
int run(int argc, char** argv, const std::vector<std::string>& arguments);
int main_entry(int argc, char** argv);

}  // namespace kelvarn::desktop
