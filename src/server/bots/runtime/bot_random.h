#pragma once

// The seeded random streams of the bot runtime (the director's, each bot's, the profile
// factory's two). One owner per stream, gameplay thread only; the same seed and the same
// sequence of draws give the same numbers on every run.

#include <cstdint>
#include <optional>
#include <vector>

#include "server/data/mt19937.h"

namespace kelvarn::bots {

class BotRandom {
  public:
    /// A stream seeded with the magnitude of `seed`, cut into 32-bit key words.
    explicit BotRandom(std::int64_t seed = 0);

    /// A real in [0, 1).
    double random();
    /// A real in [low, high).
    double uniform(double low, double high);
    /// An integer in [low, high], both inclusive; low when high < low.
    std::int64_t randint(std::int64_t low, std::int64_t high);
    /// A normal draw of mean `mu` and standard deviation `sigma` (two uniform draws).
    double gauss(double mu, double sigma);
    /// An index in [0, size); 0 for an empty range.
    std::size_t index(std::size_t size);
    /// `count` distinct items of `items` in the order drawn (all of them when fewer).
    template <class T>
    std::vector<T> sample(std::vector<T> items, std::size_t count) {
        std::vector<T> out;
        while (out.size() < count && !items.empty()) {
            const std::size_t at = index(items.size());
            out.push_back(items[at]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return out;
    }
    /// A digest of the whole state, for seeding an independent stream from this one.
    std::uint64_t state_hash() const;

  private:
    Mt19937& _generator();

    // Seeded at the first draw: a seeding costs as much as thousands of draws, and a map
    // change's refill makes a stream for every bot of the roster in one turn.
    std::optional<Mt19937> generator_;
    std::uint64_t draws_ = 0;
    std::int64_t seed_ = 0;
};

}  // namespace kelvarn::bots
