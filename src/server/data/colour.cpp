/*
 * Converts colours between packed 0xRRGGBB and channel triples, and darkens them by block damage
 * with the client's integer arithmetic. dim_rgb unpacks a colour, passes each channel through dim,
 * which rounds the damage with retail_round, and packs the results again.
 */
#include "server/data/colour.h"

#include <algorithm>
#include <cmath>

#include "shared/errors.h"

namespace kelvarn::colour {

double retail_round(double value) {
    // Rounding the magnitude and restoring the sign afterwards treats both signs alike; NaN passes
    // through.
    const double magnitude = std::floor(std::fabs(value) + 0.5);
    return std::signbit(value) ? -magnitude : magnitude;
}

int dim(int channel, double damage) {
    double rounded = retail_round(damage);
    // clamp would let NaN through, and converting NaN to an integer is undefined. As 0 it leaves
    // the channel unchanged.
    if (std::isnan(rounded)) rounded = 0.0;
    // Bounded so the product stays exact; any damage of 8 or more already clears a channel.
    const auto factor = static_cast<std::int64_t>(std::clamp(rounded, -1.0e6, 1.0e6));
    const std::int64_t product = static_cast<std::int64_t>(channel) * factor;
    // Arithmetic shift by 3, rounding toward negative infinity as the client does.
    const std::int64_t shifted = product >= 0 ? product / 8 : -((-product + 7) / 8);
    // Each point of damage removes an eighth: channel 100 at damage 1 loses 100 / 8 = 12 and
    // becomes 88.
    const std::int64_t result = static_cast<std::int64_t>(channel) - shifted;
    if (result < 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(result, 0x7fffffff));
}

// For example, 0x804020 at damage 4 halves every channel and gives 0x402010.
std::uint32_t dim_rgb(std::uint32_t packed, double damage) {
    const Rgb rgb = unpack_rgb(packed);
    const auto r = static_cast<std::uint32_t>(dim(rgb[0], damage)) & 0xffU;
    const auto g = static_cast<std::uint32_t>(dim(rgb[1], damage)) & 0xffU;
    const auto b = static_cast<std::uint32_t>(dim(rgb[2], damage)) & 0xffU;
    return (r << 16) | (g << 8) | b;
}

std::uint32_t pack_rgb(std::int64_t colour) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(colour) & 0xffffffU);
}

// Masking wraps instead of clamping: 256 becomes 0 and -1 becomes 255.
std::uint32_t pack_rgb(std::span<const int> channels) {
    if (channels.size() < 3) throw ValueError("RGB colour needs three channels");
    const auto r = static_cast<std::uint32_t>(channels[0]) & 0xffU;
    const auto g = static_cast<std::uint32_t>(channels[1]) & 0xffU;
    const auto b = static_cast<std::uint32_t>(channels[2]) & 0xffU;
    return (r << 16) | (g << 8) | b;
}

Rgb unpack_rgb(std::int64_t colour) {
    const std::uint32_t packed = pack_rgb(colour);
    return {static_cast<int>((packed >> 16) & 0xff), static_cast<int>((packed >> 8) & 0xff),
            static_cast<int>(packed & 0xff)};
}

}  // namespace kelvarn::colour
