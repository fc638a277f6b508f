#pragma once

// The firewall rule that lets players reach the server's UDP ports: the Windows rule through
// netsh, and the commands shown to copy on the other systems.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/logic/platform.h"

namespace kelvarn::desktop {

struct FirewallResult {
    bool ok = false;
    std::string message;
};

// "Kelvarn Server (UDP 32887,32888)".
std::string rule_name(const std::vector<int>& ports);
std::vector<std::string> netsh_add_arguments(const std::filesystem::path& program,
                                             const std::vector<int>& ports);
// One argument as it travels on the Windows command line.
std::string quote_windows(const std::string& argument);
std::string windows_command_line(const std::filesystem::path& program,
                                 const std::vector<int>& ports);
// Adds the Windows rule through the elevation prompt; on other systems it reports that it is
// only available on Windows.
FirewallResult add_windows_rule(const std::filesystem::path& program, const std::vector<int>& ports,
                                int timeout_ms = 60000, Platform platform = current_platform());
std::string instructions(Platform platform, const std::filesystem::path& program,
                         const std::vector<int>& ports);

}  // namespace kelvarn::desktop
