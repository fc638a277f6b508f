#pragma once

// The server-owned bombardment objective modes drop on a point: five shells on a cross around
// the target, with a siren and a fly-by. Nobody owns the shells, so nobody is credited with
// what they destroy or kill. When to strike is the caller's decision. Event-loop thread only.

#include <array>
#include <memory>

#include "server/combat/projectiles.h"

namespace kelvarn {

class KelvarnServer;

// The player id the shell entities carry: no player of the server has it.
inline constexpr int NO_OWNER_PLAYER_ID = 255;
// Blocks above the target at which the shells start (z grows downward).
inline constexpr double AIRSTRIKE_DROP_HEIGHT = 48.0;
// (dx, dy) of each shell from the target, in spawn order.
inline constexpr std::array<std::array<double, 2>, 5> AIRSTRIKE_PATTERN{
    {{0.0, 0.0}, {-5.0, 0.0}, {5.0, 0.0}, {0.0, -5.0}, {0.0, 5.0}}};

/// The shell's flight and blast, built once from the retail constants.
const projectiles::SpecPtr& AIRSTRIKE_SPEC();

/// Plays the siren at `position`; with `warn_ahead` the later strike on exactly this target
/// sounds no siren of its own.
void sound_airstrike_siren(KelvarnServer& server, const projectiles::Vec3& position,
                           bool warn_ahead = false);

/// Drops the five shells on `position` with their sounds; the number of shells spawned.
int trigger_airstrike(KelvarnServer& server, const projectiles::Vec3& position);

}  // namespace kelvarn
