/*
 * Builds an oriented-item packet from plain numbers, so that a test can describe a throw in one
 * call.
 */
#pragma once

#include <array>
#include <cstdint>

#include "shared/packets/action_packets.h"

namespace kelvarn::test {

// A UseOrientedItem as the oriented-item service hands it to the projectile driver.
inline packets::UseOrientedItem throw_of(int tool, const std::array<double, 3>& position,
                                         const std::array<double, 3>& velocity, double fuse = 0.0,
                                         std::int32_t loop = 0) {
    packets::UseOrientedItem packet;
    packet.loop_count = loop;
    packet.tool = tool;
    packet.value = static_cast<float>(fuse);
    // Position and velocity narrow from double to float, as the fuse does above: 0.1 becomes the
    // nearest float, so compare with a tolerance or with float values.
    for (int i = 0; i < 3; ++i) {
        packet.position[i] = static_cast<float>(position[i]);
        packet.velocity[i] = static_cast<float>(velocity[i]);
    }
    return packet;
}

}  // namespace kelvarn::test
