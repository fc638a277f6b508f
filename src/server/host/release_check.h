#pragma once

// The release self-check behind --check: validates an installed server (version, configuration,
// maps, native components, Steam discovery, prefab models, bot worker) without opening a game
// port. Runs on the calling thread before any event loop.

#include <string>
#include <vector>

#include "server/base/runtime_paths.h"

namespace kelvarn {

struct CheckItem {
    std::string name;
    bool ok = false;
    std::string detail;

    // "OK name: detail" or "FAIL name: detail".
    std::string line() const;
};

struct CheckReport {
    std::vector<CheckItem> items;  // in execution order

    // True only when there is at least one item and every item passed.
    bool ok() const;
    int exit_code() const { return ok() ? 0 : 1; }
    std::vector<std::string> lines() const;
};

// The eight native components, in check order.
inline constexpr const char* NATIVE_COMPONENTS[] = {"enet", "bytes", "glm",   "packet",
                                                    "vxl",  "kv6",   "world", "recast"};

// Proves one native component usable by calling into it; throws std::runtime_error whose
// message names the component when it is not.
void probe_native_component(const std::string& name);

// Runs every check in order on `paths` (whose `config` is the selected configuration file). A
// failed "config.toml" or "native imports" check ends the report there. A configuration value
// that the loader refuses is not a check failure: its ValueError propagates, and the caller
// prints it and exits 1 without a report.
CheckReport run_release_check(const RuntimePaths& paths);

}  // namespace kelvarn
