#pragma once

// Pellet directions as the clients draw them: the shooter's client picks an 8-bit seed, every
// client expands the same cloud from it, and the server resolves damage from the same
// generator, draw order and formulas so its hits agree with every picture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/combat/voxel_sight.h"

namespace kelvarn::combat {

// The bloom of an automatic weapon: it grows per shot and recovers per second.
struct BloomCurve {
    double minimum = 0.0;
    double maximum = 0.0;
    double increase = 0.0;
    double recovery = 0.0;  // per second
};

/// The bloom curve of a tool, or null for a tool without one.
const BloomCurve* retail_accuracy_spread(int tool);
/// The accuracy of a tool while zoomed, or none when zoom does not change it.
std::optional<double> retail_accuracy_zoom(int tool);

// The spread state of one player's last shot.
struct PelletSpreadState {
    int tool = -1;
    double spread = 0.0;  // the bloom after that shot
    double last_at = 0.0;
    std::optional<std::int64_t> label;
};

/// The unit pellet directions of one shot, in draw order: one fresh reference MT19937 keyed by
/// the seed's low 8 bits, three 53-bit draws per pellet (x, y, z), offsets in -2..2 (hip) or
/// -1..1 (zoomed) scaled by the accuracy. A pellet of length 1e-6 or less is dropped, its
/// draws consumed.
std::vector<Point> seeded_pellet_directions(const Point& aim, double accuracy, int pellet_count,
                                            int seed, bool zoomed);
/// The same directions from the generator's draws, three per pellet, given in full.
std::vector<Point> seeded_pellet_directions(const Point& aim, double accuracy,
                                            std::span<const double> draws, bool zoomed);

// The first draws of the generator of each of the 256 seeds, kept once made: keying a fresh
// generator costs more than tracing a pellet. Loop thread only.
class SeedDraws {
  public:
    // Shots of more pellets draw afresh each time, so the table stays bounded.
    static constexpr int MAX_PELLETS = 32;

    /// The first 3 x `pellets` draws of the generator keyed by the seed's low 8 bits;
    /// `pellets` in 1..MAX_PELLETS.
    std::span<const double> draws(int seed, int pellets);

  private:
    std::array<std::vector<double>, 256> draws_;
};

}  // namespace kelvarn::combat
