/*
 * Implements the MT19937 generator with array seeding and 53-bit reals. The constructor mixes the
 * key into the 624-word state, next_u32 hands out tempered words and calls twist when they run
 * out, and next_real joins two of them. Any change to the arithmetic or draw order changes the
 * whole sequence.
 */
#include "server/data/mt19937.h"

namespace kelvarn {
namespace {

constexpr int M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908b0dfU;
constexpr std::uint32_t UPPER_MASK = 0x80000000U;
constexpr std::uint32_t LOWER_MASK = 0x7fffffffU;

}  // namespace

Mt19937::Mt19937(std::span<const std::uint32_t> key) {
    init_genrand(19650218U);
    int i = 1;
    std::size_t j = 0;
    const std::size_t key_length = key.empty() ? 1 : key.size();
    // Runs max(624, key length) steps so that every state word and every key word is used. An
    // empty key acts as the single word 0.
    for (std::size_t k = (N > key_length ? N : key_length); k > 0; --k) {
        const std::uint32_t word = key.empty() ? 0U : key[j];
        state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525U)) + word +
                    static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            state_[0] = state_[N - 1];
            i = 1;
        }
        if (j >= key_length) j = 0;
    }
    // Continues at the i the first pass left: a one-word key takes 624 steps from 1, wraps once
    // and arrives here with i = 2.
    for (int k = N - 1; k > 0; --k) {
        state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941U)) -
                    static_cast<std::uint32_t>(i);
        ++i;
        if (i >= N) {
            state_[0] = state_[N - 1];
            i = 1;
        }
    }
    state_[0] = 0x80000000U;  // non-zero initial state
    index_ = N;
}

Mt19937 Mt19937::from_word(std::uint32_t word) {
    const std::array<std::uint32_t, 1> key{word};
    return Mt19937(key);
}

void Mt19937::init_genrand(std::uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < N; ++i) {
        state_[i] =
            1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }
    index_ = N;
}

void Mt19937::twist() {
    for (int k = 0; k < N; ++k) {
        // Joins the top bit of one word to the low 31 bits of the next. The update is in place, so
        // later steps read words already renewed.
        const std::uint32_t y = (state_[k] & UPPER_MASK) | (state_[(k + 1) % N] & LOWER_MASK);
        state_[k] = state_[(k + M) % N] ^ (y >> 1) ^ ((y & 1U) ? MATRIX_A : 0U);
    }
    index_ = 0;
}

std::uint32_t Mt19937::next_u32() {
    if (index_ >= N) twist();
    std::uint32_t y = state_[index_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

double Mt19937::next_real() {
    // 27 high bits and 26 low bits form a 53-bit integer, scaled by 2^-53, so the result stays
    // below 1. The first draw must supply the high part.
    const std::uint32_t a = next_u32() >> 5;
    const std::uint32_t b = next_u32() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

}  // namespace kelvarn
