#pragma once

// A stand-in for the retail training map: flat ground under every lane and, in each of the
// twelve lanes, the five target discs where the lessons look for them (red in the middle, a
// white ring around).

#include <filesystem>
#include <string>

#include "hosts/tutorial/tutorial_mode.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

inline constexpr int TRAINING_GROUND_Z = 233;  // the lane spawn stands on it
inline constexpr std::uint32_t TRAINING_GROUND = 0xFF556677u;
inline constexpr std::uint32_t TARGET_RING = 0xFFFFFFFFu;

// The fixture's writer; `without_lane` leaves that lane's targets out.
inline VxlWriter training_map(int without_lane = -1) {
    VxlWriter writer(512, 240);
    writer.heightmap([](int, int) { return TRAINING_GROUND_Z; }, TRAINING_GROUND);
    // One column left to the water keeps the loader from shifting the ground down to it.
    writer.remove(511, 511, TRAINING_GROUND_Z);
    for (std::size_t lane = 0; lane < tutorial::LANE_COUNT; ++lane) {
        if (static_cast<int>(lane) == without_lane) continue;
        for (const auto& centre : tutorial::TARGET_CENTERS) {
            const int x = tutorial::LANE_ORIGINS[lane].x + centre.x;
            const int y = tutorial::LANE_ORIGINS[lane].y + centre.y;
            for (int dy = -3; dy <= 3; ++dy) {
                for (int dz = -3; dz <= 3; ++dz) {
                    const int r = dy * dy + dz * dz;
                    if (r > tutorial::TARGET_DISC_RADIUS_SQ) continue;
                    writer.set(x, y + dy, centre.z + dz,
                               r <= 2 ? 0xFF000000u | tutorial::TARGET_RGB : TARGET_RING);
                }
            }
        }
    }
    return writer;
}

// Writes the fixture as maps/Training.vxl below `root` and returns its path.
inline std::filesystem::path write_training_map(const std::filesystem::path& root,
                                                int without_lane = -1) {
    std::filesystem::create_directories(root / "maps");
    return training_map(without_lane).write(root / "maps" / "Training.vxl");
}

}  // namespace kelvarn::test
