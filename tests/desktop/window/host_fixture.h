#pragma once

// An installed desktop host for the tests: an application root with VERSION, a maps folder with
// one real map, a config.toml fixture and, when asked for, a copy of the real Kelvarn program.

#include <filesystem>
#include <string>

#include "desktop/logic/host_paths.h"
#include "support/build_paths.h"
#include "support/install_program.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

inline std::string fixture_config(int port, const std::string& name = "Fixture Server") {
    return "# Fixture configuration of the desktop host tests.\n"
           "[server]\n"
           "# Shown in server browsers.\n"
           "name = \"" +
           name +
           "\"\n"
           "port = " +
           std::to_string(port) +
           "\n"
           "max_players = 30\n"
           "# Simulation steps per second.\n"
           "# tick_rate = 60\n"
           "password = \"\"\n"
           "\n"
           "[game]\n"
           "default_mode = \"ctf\"\n"
           "default_map = \"Hills\"\n"
           "\n"
           "[lobby]\n"
           "map_rotation = [\"Hills\"]\n"
           "\n"
           "[bots]\n"
           "enabled = false\n"
           "fill_target = 40\n"
           "difficulty = \"hard\"\n"
           "\n"
           "[admin]\n"
           "password = \"pikeslot\"\n";
}

class HostRoot {
  public:
    explicit HostRoot(int port, bool with_server = false,
                      const std::string& name = "Fixture Server") {
        root.write("VERSION", "1.4.0\n");
        std::filesystem::create_directories(root / "maps");
        hill_map().write(root / "maps" / "Hills.vxl");
        root.write("config.toml", fixture_config(port, name));
        if (with_server) {
            test::install_program(kelvarn::test::kelvarn_binary(), root / "Kelvarn");
        }
        paths = desktop::discover(root.path());
    }

    TempDir root;
    desktop::HostPaths paths;
};

}  // namespace kelvarn::test
