#pragma once

// A server on the load tool's generated hill map, for benchmarks of what happens on its terrain.

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bench {

struct HillServer {
    HillServer() : server(io.get_executor(), config_for(dir)) {
        server.world_manager->load_map("hills");
    }

    test::TempDir dir;
    asio::io_context io;
    KelvarnServer server;

  private:
    static ServerConfig config_for(const test::TempDir& dir) {
        test::hill_map().write(dir.path() / "hills.vxl");
        ServerConfig config;
        config.maps_path = dir.path().string();
        return config;
    }
};

}  // namespace kelvarn::bench
