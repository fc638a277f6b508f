#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kelvarn {

// The reference MT19937 as the retail client uses it: seeded by `init_by_array`, drawn as
// 53-bit reals by `genrand_res53`. std::mt19937 seeded with one integer gives other numbers.
// Not thread-safe; one generator per packet or per shot.
class Mt19937 {
  public:
    /// A generator seeded by init_by_array with the given key words.
    explicit Mt19937(std::span<const std::uint32_t> key);

    /// A generator seeded by init_by_array with the one-word key {word}.
    static Mt19937 from_word(std::uint32_t word);

    /// The next 32-bit output (genrand_int32).
    std::uint32_t next_u32();

    /// The next real in [0, 1) from two outputs (genrand_res53).
    double next_real();

  private:
    void init_genrand(std::uint32_t seed);
    void twist();

    static constexpr int N = 624;
    std::array<std::uint32_t, N> state_{};
    int index_ = N + 1;
};

}  // namespace kelvarn
