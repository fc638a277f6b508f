#pragma once

// Validates one use of an oriented item (thrown or launched projectiles, and dynamite or
// landmines thrown) against what the server simulated, then starts it. The client's launch
// point must lie near a simulated eye and in its sight; its speed and fuse are bounded per tool.
// Stateless; gameplay thread only.

#include <array>
#include <cstdint>
#include <optional>

namespace kelvarn {

class KelvarnServer;
class Player;

// The farthest a launch point may lie from a simulated eye, before movement slack.
inline constexpr double LAUNCH_ORIGIN_TOLERANCE = 3.0;
// Within this distance of an eye no sight test is made.
inline constexpr double LAUNCH_MUZZLE_RADIUS = 1.0;
// The sight segment is shortened this much at the launch-point end.
inline constexpr double LAUNCH_LOS_END_SHRINK = 0.6;

using LaunchVector = std::array<double, 3>;

// A launch as it will be started: the unchanged point, the clamped velocity and fuse.
struct ValidatedLaunch {
    LaunchVector position{};
    LaunchVector velocity{};
    double fuse = 0.0;
};

class OrientedActionService {
  public:
    explicit OrientedActionService(KelvarnServer& server) : server_(server) {}

    /// The speed a launch of the tool is clamped to: base × 1.5 + 20 (base 150 by default).
    static double max_launch_speed(int tool_id);
    /// The longest fuse of the tool (10 s by default).
    static double max_fuse(int tool_id);
    /// The launch bounded by the simulated eyes, or none when it must be rejected.
    std::optional<ValidatedLaunch> validate_launch(const Player& player, int tool_id,
                                                   const LaunchVector& position,
                                                   const LaunchVector& velocity, double fuse,
                                                   std::optional<std::int64_t> loop) const;
    /// One use: true when a projectile was started and the item spent.
    bool use(Player& player, int tool_id, const LaunchVector& position,
             const LaunchVector& velocity, double fuse,
             std::optional<std::int64_t> loop = std::nullopt);

  private:
    KelvarnServer& server_;
};

}  // namespace kelvarn
