#pragma once

// A solid probe over a small fixture world for the Zombie siege tests: terrain solid from
// SOLID_WORLD_GROUND down (or nothing but the base plane when not flat), plus extra cells,
// minus removed ones.

#include <set>

#include "server/bots/runtime/collapse_analysis.h"

namespace kelvarn::bots {

inline constexpr int SOLID_WORLD_GROUND = 200;  // the terrain's top level

struct SolidWorld {
    std::set<VoxelCoordinate> extra;
    std::set<VoxelCoordinate> removed;
    bool flat = true;

    bool operator()(int x, int y, int z) const {
        const VoxelCoordinate c{x, y, z};
        if (removed.contains(c)) return false;
        if (extra.contains(c)) return true;
        return z >= 239 || (flat && z >= SOLID_WORLD_GROUND);
    }
    // The probe refers to this world, which must outlive it.
    SolidProbe probe() const {
        return [this](int x, int y, int z) { return (*this)(x, y, z); };
    }
    // A pillar of one column (or `width` columns along x) from the terrain up to `top`.
    void pillar(int x, int y, int top, int width = 1) {
        for (int dx = 0; dx < width; ++dx)
            for (int z = top; z < SOLID_WORLD_GROUND; ++z) extra.insert({x + dx, y, z});
    }
};

// A body standing on cell (x, y, z).
inline Vector3 standing_on(int x, int y, int z) {
    return {x + 0.5, y + 0.5, z - PLAYER_SUPPORT_OFFSET};
}

}  // namespace kelvarn::bots
