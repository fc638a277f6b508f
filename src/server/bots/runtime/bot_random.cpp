/*
 * Every number a BotRandom gives out comes through random(), which counts the draw in draws_ and
 * builds the generator on first use. The other draws reshape that one real, and state_hash() reads
 * just the seed and the count, so a draw that bypassed random() would leave the digest unchanged.
 */
#include "server/bots/runtime/bot_random.h"

#include <cmath>

namespace kelvarn::bots {

namespace {

Mt19937 seeded(std::int64_t seed) {
    // Adding 1 before negating keeps the lowest int64 from overflowing. Seed -5 becomes 4, then 5,
    // so it shares its stream with seed 5.
    std::uint64_t magnitude =
        seed < 0 ? static_cast<std::uint64_t>(-(seed + 1)) + 1 : static_cast<std::uint64_t>(seed);
    std::vector<std::uint32_t> key;
    // The body runs at least once, so seed 0 still yields a one-word key.
    do {
        key.push_back(static_cast<std::uint32_t>(magnitude & 0xFFFFFFFFu));
        magnitude >>= 32;
    } while (magnitude != 0);
    return Mt19937(key);
}

}  // namespace

BotRandom::BotRandom(std::int64_t seed) : seed_(seed) {}

Mt19937& BotRandom::_generator() {
    if (!generator_) generator_.emplace(seeded(seed_));
    return *generator_;
}

double BotRandom::random() {
    ++draws_;
    return _generator().next_real();
}

double BotRandom::uniform(double low, double high) {
    return low + (high - low) * random();
}

std::int64_t BotRandom::randint(std::int64_t low, std::int64_t high) {
    if (high <= low) return low;
    const double span = static_cast<double>(high - low + 1);
    const auto offset = static_cast<std::int64_t>(std::floor(random() * span));
    // A span above 2^53 can round up as a double; the clamp keeps the result within high.
    return low + std::min<std::int64_t>(offset, high - low);
}

double BotRandom::gauss(double mu, double sigma) {
    // Box-Muller on (0, 1]: 1 - random() never reaches 0, so the logarithm is finite.
    const double u1 = 1.0 - random();
    // Separate statements fix the order of the two draws.
    const double u2 = random();
    constexpr double TAU = 6.283185307179586;
    return mu + sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(TAU * u2);
}

std::size_t BotRandom::index(std::size_t size) {
    if (size == 0) return 0;
    return static_cast<std::size_t>(randint(0, static_cast<std::int64_t>(size) - 1));
}

std::uint64_t BotRandom::state_hash() const {
    // The seed and the number of draws fix the whole state of the generator.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t word : {static_cast<std::uint64_t>(seed_), draws_}) {
        for (int i = 0; i < 8; ++i) {
            h ^= (word >> (8 * i)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

}  // namespace kelvarn::bots
