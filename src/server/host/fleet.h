#pragma once

// The fleet launcher: several dedicated servers from one console, each a child process of this
// program under the supervisor channel (--control-stdin), stopped in order on an interrupt.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/errors.h"

namespace kelvarn {

// A fleet manifest, or an instance's configuration file, that does not exist.
class FleetFileNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One enabled server of a fleet.
struct FleetInstance {
    std::string name;              // as written, trimmed
    std::filesystem::path config;  // absolute, resolved
    int port = 27015;
};

struct FleetManifest {
    std::filesystem::path path;            // absolute, resolved
    std::vector<FleetInstance> instances;  // the enabled ones, in manifest order
    double shutdown_timeout_seconds = 10.0;
};

// How the launcher starts this same server program again. Without an executable, the running
// program (/proc/self/exe); with a source entry the launch is an unpackaged one, and the entry
// follows the executable on the command line.
struct FleetProgram {
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> source_entry;
};

// Validates the whole manifest and every instance's configuration file. Throws FleetFileNotFound
// for a missing manifest or configuration file and ValueError for every other problem; the
// first problem in file order stops the check.
FleetManifest load_fleet_manifest(const std::filesystem::path& path);

// Loads every instance's configuration as its server would, so a value the loader refuses stops
// the fleet before anything starts, and refuses two instances that would write one log file
// below `runtime_root`. Throws ValueError naming the instance.
void validate_fleet_configs(const FleetManifest& manifest,
                            const std::filesystem::path& runtime_root);

// The child's argument list, run without a shell: the program, "--config", the instance's
// configuration, "--port", the port and "--control-stdin".
std::vector<std::string> instance_command(const FleetInstance& instance,
                                          const FleetProgram& program = {});

// Validates, starts every instance with `runtime_root` as its working folder, supervises them
// until all have exited and stops them in order on SIGINT or SIGTERM. Returns 1 when a child
// exited with a status other than 0 during supervision, else 0. Manifest errors
// (FleetFileNotFound, ValueError) and start errors (ChildProcessError, after the children
// already started have been stopped) propagate. Prints its progress on standard output.
int run_fleet(const std::filesystem::path& manifest_path, const std::filesystem::path& runtime_root,
              const FleetProgram& program = {});

}  // namespace kelvarn
