#pragma once

#include "server/world/world_manager.h"

namespace kelvarn::test {

// The generated flat map's ground, the layer of air resting on it, and the eye of a body
// standing on it (z grows downwards).
inline constexpr int GROUND = world::FLAT_MAP_GROUND_Z;
inline constexpr int AIR_Z = GROUND - 1;
inline constexpr double EYE_Z = GROUND - 2.25;

}  // namespace kelvarn::test
