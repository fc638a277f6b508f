#pragma once

#include <memory>
#include <utility>

#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"

namespace kelvarn::test {

// Generating the flat map is the slow part of many fixtures, so tests of one program may borrow
// one flat world manager in turn, rebound to the borrowing server's configuration.
inline std::unique_ptr<world::WorldManager>& shared_flat_world() {
    static std::unique_ptr<world::WorldManager> manager;
    return manager;
}

// Gives `server` the shared flat world (its own world manager is kept aside until returned).
inline void borrow_flat_world(KelvarnServer& server) {
    auto& shared = shared_flat_world();
    if (shared == nullptr) {
        shared = std::make_unique<world::WorldManager>(server.config);
        shared->load_map("missing");
    }
    std::swap(server.world_manager, shared);
    server.world_manager->set_config(server.config);
}

// Gives the shared flat world back and `server` its own world manager again.
inline void return_flat_world(KelvarnServer& server) {
    std::swap(server.world_manager, shared_flat_world());
}

}  // namespace kelvarn::test
