// The legacy text sidecar: the literal parser alone and through the metadata loader.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/world/map_metadata.h"
#include "server/world/sidecar_literal.h"

// The same bytes are tried twice: straight from memory, then as a Fuzz.txt beside a one-byte
// Fuzz.vxl. Nothing is caught here, so an exception leaving either call ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string> keys{
        "gravity", "fog_color", "ambient_sounds", "team_one_spawn_area", "ground_colors", "name"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kelvarn::world::decode_legacy_assignments(text, keys);

    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("kelvarn-fuzz-text-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::ofstream(d / "Fuzz.vxl") << "x";
        return d;
    }();
    {
        // This stream must be closed before the loader runs: bytes still in its buffer would be
        // missing from the file that is read.
        std::ofstream out(dir / "Fuzz.txt", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    (void)kelvarn::world::load_map_metadata(dir / "Fuzz.vxl", "tdm");
    return 0;
}
