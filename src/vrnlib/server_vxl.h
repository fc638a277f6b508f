#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrnlib/vxl.h"

namespace kelvarn::vrnlib {

// A marker cell removed at load, in world coordinates, with its colour family (0 green, 1 blue).
struct MarkerCell {
    int x = 0;
    int y = 0;
    int z = 0;
    int family = 0;
    friend bool operator==(const MarkerCell&, const MarkerCell&) = default;
};

// Colour family of a 24-bit colour: 0 for 0x00F000 and 1 for 0x0000F0 after masking with
// 0xF0F0F0, -1 for any other colour.
int marker_family(std::uint32_t rgb);

// The map of the world manager: the native map plus two facts settled once at load, the
// vertical shift of a shallow file and the chroma-key marker voxels (static-light markers the
// client replaces by lights, so they leave the collision map too). Log lines go to an optional
// sink so the map stays free of the server's logging.
class ServerVXL : public VXL {
  public:
    using LogSink = std::function<void(const std::string&)>;

    // The generated-map base: an empty map, no shift, no markers.
    ServerVXL() = default;
    // Reads the file and loads it; throws VxlError when it cannot be read or decoded.
    static ServerVXL from_file(const std::filesystem::path& path, const LogSink& log = {});
    // Loads bytes; source_name ("<bytes>" by default) appears in the log line of a shift.
    static ServerVXL from_bytes(std::span<const std::uint8_t> bytes, const LogSink& log = {},
                                std::string_view source_name = "<bytes>");

    // The removed marker cells, in world coordinates, in the order found.
    const std::vector<Cell>& retail_marker_positions() const { return marker_positions_; }
    // The same cells with their colour family, in the same order.
    const std::vector<MarkerCell>& retail_marker_families() const { return marker_families_; }

  private:
    explicit ServerVXL(VXL&& map) : VXL(std::move(map)) {}
    void remove_markers(std::span<const std::uint8_t> bytes, const LogSink& log);

    std::vector<Cell> marker_positions_;
    std::vector<MarkerCell> marker_families_;
};

}  // namespace kelvarn::vrnlib
