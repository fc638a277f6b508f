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

// Gives the shared flat world back and `server` its own world manager again. A suite's tests
// run in one process, so a world that a test left changed is dropped rather than lent on: the
// next borrower generates a fresh one.
inline void return_flat_world(KelvarnServer& server) {
    const world::WorldManager& world = *server.world_manager;
    const bool pristine = world.dirty_columns().empty() && world.block_damage().empty() &&
                          world.block_health().empty() && world.block_shade().empty() &&
                          world.block_hits().empty() && world.static_light_cells().empty() &&
                          !world.static_light_listeners;
    std::swap(server.world_manager, shared_flat_world());
    if (!pristine) shared_flat_world().reset();
}

}  // namespace kelvarn::test
