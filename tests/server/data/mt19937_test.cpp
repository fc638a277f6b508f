/*
 * Checks the Mt19937 generator against fixed reference numbers, both as raw 32-bit outputs and as
 * reals built from two outputs each. The order of calls matters, since each draw moves the shared
 * state on.
 */
#include "server/data/mt19937.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvarn {
namespace {

// Reference reals: init_by_array with the one-word key, then genrand_res53.
struct Reference {
    std::uint32_t seed;
    std::vector<double> draws;
};

TEST(Mt19937, DrawsEqualTheReferenceReals) {
    // Seeds 255 and 256 sit on either side of a byte boundary, and the last is the largest word,
    // so the full seed must count.
    const std::vector<Reference> references{
        {0, {0.8444218515250481, 0.7579544029403025, 0.420571580830845}},
        {1, {0.13436424411240122, 0.8474337369372327, 0.763774618976614}},
        {3, {0.23796462709189137, 0.5442292252959519, 0.36995516654807925}},
        {255, {0.055298181805084945, 0.6404929208469637, 0.7953219233817382}},
        {256, {0.48885045431813845, 0.43225951765477943, 0.37504940336389236}},
        {4294967295U, {0.6353574441341173, 0.20319993954407756, 0.6073666030347188}},
    };
    for (const auto& ref : references) {
        auto generator = Mt19937::from_word(ref.seed);
        // Equality is exact on purpose: the literals carry enough digits to name one double.
        for (double want : ref.draws) EXPECT_EQ(generator.next_real(), want) << ref.seed;
    }
}

TEST(Mt19937, StaysOnTheReferenceAcrossATwist) {
    // 701 draws take 1402 outputs, past two regenerations of the 624-word state.
    auto generator = Mt19937::from_word(7);
    for (int i = 0; i < 700; ++i) generator.next_real();
    EXPECT_EQ(generator.next_real(), 0.33805157034346633);
}

TEST(Mt19937, RawOutputsEqualTheReference) {
    auto generator = Mt19937::from_word(5);
    // The reals use the top 27 bits of one output and the top 26 of the next: here 83604450 and
    // 17142624, giving about 0.6229017.
    EXPECT_EQ(generator.next_u32(), 2675342405U);
    EXPECT_EQ(generator.next_u32(), 1097127993U);
    EXPECT_EQ(generator.next_u32(), 3185950873U);
}

}  // namespace
}  // namespace kelvarn
