#pragma once

// The StateData builder: the scene packet with the teams, the score limit and the lighting,
// from the live server state. Pure: it reads the server and returns a packet; sending belongs
// to the join step and the full-state re-send. Event-loop thread only.

#include <array>

#include "shared/packets/state_packets.h"

namespace kelvarn {
class KelvarnServer;
}

namespace kelvarn::builders {

// Lighting for what the map's metadata does not set.
inline constexpr std::array<int, 3> DEFAULT_LIGHT_COLOR{180, 192, 220};
inline constexpr std::array<float, 3> DEFAULT_LIGHT_DIR{0.203125f, 0.796875f, 0.0f};
inline constexpr std::array<int, 3> DEFAULT_BACK_LIGHT_COLOR{64, 64, 64};
inline constexpr std::array<float, 3> DEFAULT_BACK_LIGHT_DIR{-0.078125f, -0.578125f, 0.296875f};
inline constexpr std::array<int, 3> DEFAULT_AMBIENT_COLOR{52, 56, 64};
inline constexpr float DEFAULT_AMBIENT_INTENSITY = 0.203125f;
inline constexpr int DEFAULT_TEAM_HEADCOUNT_TYPE = 6;

/// The StateData of the current scene for `player_id` (-1: none, sent as 0), after the active
/// mode's configure_state_data ran and the classes the game rules disable were dropped from
/// both class lists. Exceptions from the mode hook or the rules reach the caller.
packets::StateData build_state_data(KelvarnServer& server, int player_id = -1);

}  // namespace kelvarn::builders
