#pragma once

// Plugin folders built from the test modules: each case copies the modules it needs into a
// fresh folder under the file names it tests. A real server object (no socket) gives the
// manager its metrics and roster.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <string>

#include "server/base/server_config.h"
#include "server/host/kelvarn_server.h"
#include "server/plugins/plugin_manager.h"
#include "support/build_paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn::test {

class PluginFolderTest : public ::testing::Test {
  protected:
    PluginFolderTest() : server(io.get_executor(), ServerConfig{}) {}

    // Copies the built module `module` (its target name) into the plugin folder as `file`.
    std::filesystem::path install(const std::string& module, const std::string& file) {
        const auto target = folder.path() / file;
        std::filesystem::copy_file(module_path(module), target,
                                   std::filesystem::copy_options::overwrite_existing);
        return target;
    }

    static std::filesystem::path module_path(const std::string& module) {
        return std::filesystem::path(kelvarn::test::test_plugin_dir()) / (module + ".so");
    }

    plugins::PluginManager& manager() { return *server.plugin_manager; }

    std::vector<std::string> loaded_names() {
        std::vector<std::string> names;
        for (auto* plugin : manager().get_all_plugins()) names.push_back(plugin->name());
        return names;
    }

    LogCapture log;  // first, so it sees everything the server and plugins write
    TempDir folder;
    asio::io_context io;
    KelvarnServer server;
};

}  // namespace kelvarn::test
