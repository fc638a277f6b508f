#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server/base/server_config.h"
#include "server/world/world_manager.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::world::test_support {

// A maps folder in a temporary directory and a world manager bound to it.
class WorldFixture : public ::testing::Test {
  protected:
    WorldFixture() {
        config.maps_path = dir.path().string();
        world = std::make_unique<WorldManager>(config);
    }

    // Writes `writer` as maps/<name>.vxl.
    std::filesystem::path write_map(const std::string& name, const test::VxlWriter& writer) {
        return writer.write(dir / (name + ".vxl"));
    }

    // A fresh world manager over the same folder and configuration.
    void rebuild() { world = std::make_unique<WorldManager>(config); }

    test::TempDir dir;
    ServerConfig config;
    std::unique_ptr<WorldManager> world;
};

// The whole zlib stream `data` inflated.
inline std::string inflate_all(const std::string& data) {
    z_stream s{};
    inflateInit(&s);
    std::string out;
    char buffer[65536];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    inflateEnd(&s);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

inline std::string join_chunks(const Chunks& chunks) {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
}

}  // namespace kelvarn::world::test_support
