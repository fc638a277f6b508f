#pragma once

// Whether one client action follows the previous action of its kind closely enough to be
// refused. Actions are measured on the client's own frame labels (reliable delivery bunches
// packets, so arrival is a poor clock), with an arrival schedule for labels that cannot be used,
// and always under a token bucket in server time that only a link stall's worth of actions can
// drain. The clock answers yes or no; its callers report, log and enforce.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/combat/action_lane.h"

namespace kelvarn {
class Player;
}

namespace kelvarn::action_clock {

inline constexpr double TICK_RATE = 60.0;
inline constexpr double ARRIVAL_GRACE = 1.0 / 60.0;
inline constexpr std::int64_t LABEL_LEAD_FRAMES = 3;
inline constexpr std::int64_t RELABEL_FRAMES = 10;
inline constexpr double DEFAULT_STALL_SECONDS = 0.35;
inline constexpr double MIN_STALL_SECONDS = 0.25;
inline constexpr double MAX_STALL_SECONDS = 1.5;
inline constexpr double MIN_BUCKET = 2.0;
inline constexpr double MAX_BUCKET = 32.0;

inline constexpr std::string_view FIRE_LANE = "fire";
inline constexpr std::string_view BUILD_LANE = "build";

using LaneTable = std::map<std::string, Lane, std::less<>>;

/// The longest a lost datagram may hold back this player's reliable packets: two ENet
/// retransmission time-outs, 0.25 .. 1.5 s; 0.35 s without a usable peer.
double link_stall_seconds(const Player& player);
/// The least label spacing of two actions one interval apart: max(1, floor(interval x 60)).
std::int64_t interval_frames(double interval);
/// The player's lanes, created empty on first use.
LaneTable& lanes(Player& player);
/// Forgets every lane, or only the lane `key`.
void reset(Player& player, std::optional<std::string_view> key = std::nullopt);
/// Whether the client could already have produced the label (at most 3 frames past the newest
/// input label received).
bool label_plausible(const Player& player, std::optional<std::int64_t> label);
/// The answer `admit` would give now; changes nothing.
bool peek(const Player* player, std::string_view key, std::optional<std::int64_t> label,
          double interval, double now, std::optional<std::int64_t> min_frames = std::nullopt,
          double grace = ARRIVAL_GRACE);
/// Decides one action and records it in the lane when accepted; false refuses it.
bool admit(Player* player, std::string_view key, std::optional<std::int64_t> label, double interval,
           double now, std::optional<std::int64_t> min_frames = std::nullopt,
           double grace = ARRIVAL_GRACE);

}  // namespace kelvarn::action_clock
