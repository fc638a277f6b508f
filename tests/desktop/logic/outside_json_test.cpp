// JSON the window and the update check read from outside may nest without end, and a name it reads
// may be a FIFO. Copying or printing a deep value recurses once per level, so each reader must
// refuse it, and none may wait on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "desktop/logic/host_paths.h"
#include "desktop/logic/server_process.h"
#include "desktop/logic/workshop_import.h"
#include "server/host/update.h"
#include "support/fifo_guard.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 400,000 nested arrays (800 KB): far past any stack if copied or printed recursively.
std::string deep_array() {
    constexpr std::size_t DEPTH = 400000;
    return std::string(DEPTH, '[') + std::string(DEPTH, ']');
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(OutsideJson, DeepDocumentsAndFifosAreRefusedByEveryReader) {
    test::TempDir dir;
    const fs::path maps = dir / "maps";
    fs::create_directories(maps);
    const std::string deep = deep_array();
    test::HttpServer http;
    http.serve("/deep.json", deep);

    struct Case {
        const char* reader;
        fs::path file;     // where the document is put (a FIFO in the second pass)
        std::string text;  // the deep document
        std::function<std::string()> read;
        std::string expected;
    };
    const Case cases[] = {
        {"window state", dir / "server-gui.json",
         R"({"tab": "Console", "extra": {"a": )" + deep + "}}",
         [&] {
             const GuiState state = GuiState::load(dir / "server-gui.json");
             return state.tab + "|" + state.extra.dump();
         },
         "Host|{}"},
        {"workshop index", maps / std::string(INDEX_NAME), R"({"12": "Hill", "x": )" + deep + "}",
         [&] { return std::to_string(load_index(maps).size()); }, "0"},
        {"status file", dir / "st.json", R"({"schema": 1, "players": )" + deep + "}",
         [&] { return std::string(read_status(dir / "st.json") ? "read" : "none"); }, "none"},
        {"map sidecar", maps / "hill.ugc", R"({"tags": [)" + deep + "]}",
         [&] {
             write(maps / "hill.vxl", "");
             return std::to_string(custom_map_modes(maps).size());
         },
         "0"},
    };
    for (const Case& c : cases) {
        write(c.file, c.text);
        EXPECT_EQ(test::outcome_unless_blocked(c.read, c.file), c.expected)
            << c.reader << " (deep)";
        fs::remove(c.file);
        ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
        EXPECT_EQ(test::outcome_unless_blocked(c.read, c.file), c.expected)
            << c.reader << " (FIFO)";
        fs::remove(c.file);
    }

    try {
        update::fetch_manifest(http.url("/deep.json"));
        ADD_FAILURE() << "a deep manifest was taken";
    } catch (const update::ManifestError& error) {
        EXPECT_EQ(std::string(error.what()), "manifest is not JSON: nested deeper than 64 levels");
    }
}

}  // namespace
}  // namespace kelvarn::desktop
