// The JSON sidecar path: decoding and every value check of the metadata loader.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/world/map_metadata.h"

namespace {

// The static's initialiser runs once per process, so the folder and its one-byte Fuzz.vxl are made
// on the first call and then reused. The process id in the name keeps parallel fuzz processes out
// of each other's files.
std::filesystem::path folder() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("kelvarn-fuzz-json-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::ofstream(d / "Fuzz.vxl") << "x";
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto dir = folder();
    {
        // The inner block closes the stream, which flushes the bytes before the loader opens the
        // file.
        std::ofstream out(dir / "Fuzz.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const char* mode : {"ctf", "zom", "dia"}) {
        (void)kelvarn::world::load_map_metadata(dir / "Fuzz.vxl", mode);
    }
    return 0;
}
