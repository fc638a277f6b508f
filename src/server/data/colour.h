#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kelvarn::colour {

// A colour triple (r, g, b), each 0 to 255.
using Rgb = std::array<int, 3>;

/// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3).
double retail_round(double value);

/// One channel dimmed as the client dims a damaged block; never below 0.
int dim(int channel, double damage);

/// Each byte of 0xRRGGBB dimmed by `damage`, repacked.
std::uint32_t dim_rgb(std::uint32_t packed, double damage);

/// 0xRRGGBB from a packed value; higher bytes (alpha, shade) are dropped.
std::uint32_t pack_rgb(std::int64_t colour);

/// 0xRRGGBB from the first three channels, each masked to 8 bits; extra channels are ignored.
/// Throws ValueError "RGB colour needs three channels" for fewer than three.
std::uint32_t pack_rgb(std::span<const int> channels);

/// The (r, g, b) triple of a packed colour.
Rgb unpack_rgb(std::int64_t colour);

}  // namespace kelvarn::colour
