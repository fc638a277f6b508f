/*
 * Tests the LZF codec in both directions: the exact literal runs the compressor writes, and the
 * decompressor's output, error texts and size limit. Streams are written by hand, built by
 * lzf_compress, which emits literal runs only, or built by test::lzf_pack, which also emits
 * back-references. Overlapping copies are compared with a plain byte-by-byte decoder kept in the
 * test.
 */
#include "server/session/lzf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/errors.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The values step by 7 modulo 256 and repeat only after 256 bytes, so a run taken from a slightly
// wrong offset does not match.
Bytes counting(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

TEST(LzfCompress, CutsTheBodyIntoLiteralRunsOf32) {
    EXPECT_TRUE(lzf_compress({}).empty());
    const Bytes three{1, 2, 3};
    // A literal run's control byte is its length minus one, so 2 announces three bytes.
    EXPECT_EQ(lzf_compress(three), (Bytes{2, 1, 2, 3}));
    for (std::size_t n : {1u, 31u, 32u, 33u, 64u, 65u, 1000u}) {
        const Bytes body = counting(n);
        const Bytes runs = lzf_compress(body);
        // One control byte per started run of 32: 33 bytes give 33 + 2 = 35, and 1000 give 1000 +
        // 32 = 1032.
        ASSERT_EQ(runs.size(), n + (n + 31) / 32) << n;
        // Every run holds 32 bytes but the last, which holds the remaining 1 to 32.
        std::size_t at = 0, taken = 0;
        while (at < runs.size()) {
            const std::size_t run = runs[at] + 1u;
            EXPECT_EQ(run, std::min<std::size_t>(32, n - taken)) << n;
            EXPECT_TRUE(std::equal(runs.begin() + static_cast<long>(at) + 1,
                                   runs.begin() + static_cast<long>(at + 1 + run),
                                   body.begin() + static_cast<long>(taken)));
            at += run + 1;
            taken += run;
        }
        EXPECT_EQ(lzf_decompress(runs), body) << n;
        // Appended behind bytes already there, as a packet's prefix is.
        Bytes framed{48, 9};
        lzf_compress_into(body, framed);
        ASSERT_EQ(framed.size(), runs.size() + 2) << n;
        EXPECT_TRUE(std::equal(runs.begin(), runs.end(), framed.begin() + 2)) << n;
        EXPECT_EQ(framed[0], 48);
        EXPECT_EQ(framed[1], 9);
    }
}

TEST(LzfDecompress, DecodesLiteralsAndBackReferences) {
    struct Case {
        Bytes stream;
        Bytes expected;
    };
    // In a back-reference the top three bits of the control byte hold length minus 2, and the low
    // five bits with the last byte hold distance minus 1. So 32, 2 copies 1 + 2 = 3 bytes from 3
    // back, and 224, 0, 0 copies 7 + 0 + 2 = 9 bytes from 1 back, ten with the literal.
    const std::vector<Case> cases = {
        {{2, 97, 98, 99, 32, 2}, {97, 98, 99, 97, 98, 99}},
        {{0, 97, 32, 0}, {97, 97, 97, 97}},
        {{0, 97, 224, 0, 0}, Bytes(10, 97)},
        // Extended length 7 + 255: the longest single reference, 264 bytes.
        {{0, 5, 224, 255, 0}, Bytes(265, 5)},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lzf_decompress(c.stream), c.expected);
}

TEST(LzfDecompress, RefusesMalformedStreamsWithTheirReason) {
    struct Case {
        Bytes stream;
        std::string error;
    };
    // The stream 32, 0 refers back before anything was written. 0x3F, 0xFF asks for (31 << 8) +
    // 255 + 1 = 8192, the longest distance the format can express.
    const std::vector<Case> cases = {
        {{2, 97, 98}, "truncated LZF literal run"},
        {{0, 97, 224}, "truncated LZF extended length"},
        {{0, 97, 32}, "truncated LZF back-reference"},
        {{32, 0}, "invalid LZF back-reference distance"},
        // A distance of 2 with only one byte written.
        {{0, 97, 32, 1}, "invalid LZF back-reference distance"},
        {{0, 97, 0x3F, 0xFF}, "invalid LZF back-reference distance"},
    };
    for (const auto& c : cases) {
        try {
            lzf_decompress(c.stream);
            ADD_FAILURE() << "decoded: " << c.error;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(LzfDecompress, HoldsTheOutputLimitExactly) {
    // 10 bytes from a literal and a back-reference.
    const Bytes ten{0, 97, 224, 0, 0};
    // The limit is inclusive. This stream crosses it in a back-reference and the next one in a
    // literal run, so both write paths are covered.
    EXPECT_EQ(lzf_decompress(ten, 10).size(), 10u);
    EXPECT_THROW(lzf_decompress(ten, 9), ValueError);
    const Bytes literal{2, 1, 2, 3};
    EXPECT_EQ(lzf_decompress(literal, 3).size(), 3u);
    try {
        lzf_decompress(literal, 2);
        ADD_FAILURE() << "a literal run passed the limit";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "LZF output exceeds configured limit");
    }
    try {
        lzf_decompress(literal, -1);
        ADD_FAILURE() << "a negative limit was taken";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "max_output_size must be non-negative");
    }
    // Zero is a valid limit, and an empty stream meets it.
    EXPECT_EQ(lzf_decompress({}, 0).size(), 0u);

    const Bytes million(LZF_MAX_OUTPUT_SIZE, 0x41);
    EXPECT_EQ(lzf_decompress(test::lzf_pack(million)), million);
    Bytes over = million;
    over.push_back(0x41);
    EXPECT_THROW(lzf_decompress(test::lzf_pack(over)), ValueError);
}

// The decoder's meaning, one byte at a time: what the block copies must reproduce.
Bytes reference_decode(const Bytes& stream) {
    // Has no bounds checks, so it may only be given well-formed streams.
    Bytes out;
    std::size_t in = 0;
    while (in < stream.size()) {
        const std::uint8_t control = stream[in++];
        if (control < 32) {
            for (int i = 0; i <= control; ++i) out.push_back(stream[in++]);
            continue;
        }
        std::size_t length = control >> 5;
        // The extra length byte comes before the low distance byte, so these two reads cannot be
        // swapped.
        if (length == 7) length += stream[in++];
        const std::size_t distance = ((control & 31u) << 8) + stream[in++] + 1;
        // The source index moves as the output grows, so a copy longer than its distance reads
        // bytes it has just written: after 40, 50 a distance of 2 yields 40, 50, 40, 50 and so on.
        for (std::size_t i = 0; i < length + 2; ++i) out.push_back(out[out.size() - distance]);
    }
    return out;
}

TEST(LzfDecompress, OverlappingCopiesRepeatTheirPeriod) {
    // A five-byte seed, then one back-reference per (distance, length): every distance shorter,
    // equal to and longer than the copy, up to the longest copy of 264 bytes.
    for (std::size_t distance : {1u, 2u, 3u, 5u}) {
        for (std::size_t length : {3u, 4u, 7u, 8u, 9u, 33u, 264u}) {
            // The control byte 4 announces the five seed bytes, which is why no distance in the
            // list may exceed 5.
            Bytes stream{4, 10, 20, 30, 40, 50};
            const std::size_t code = length - 2;
            const std::size_t d = distance - 1;
            // Length 8 gives code 6 and still fits the short form; length 9 gives code 7, which
            // needs the extra byte, here 0. Length 264 fills that byte with 255.
            if (code < 7) {
                stream.push_back(static_cast<std::uint8_t>((code << 5) | (d >> 8)));
            } else {
                stream.push_back(static_cast<std::uint8_t>((7u << 5) | (d >> 8)));
                stream.push_back(static_cast<std::uint8_t>(code - 7));
            }
            stream.push_back(static_cast<std::uint8_t>(d & 0xFF));
            EXPECT_EQ(lzf_decompress(stream), reference_decode(stream))
                << "distance " << distance << " length " << length;
        }
    }
}

TEST(LzfDecompress, StopsABombAtTheLimitItWasGiven) {
    // About 11 KB that would decode to the whole framing limit.
    const Bytes bomb = test::lzf_pack(Bytes(LZF_MAX_OUTPUT_SIZE, 0));
    ASSERT_LT(bomb.size(), 12000u);
    EXPECT_THROW(lzf_decompress(bomb, 64 * 1024), LzfLimitExceeded);
    // The same bytes decode in full under the default limit, so the refusal above comes from the
    // 64 KB argument and not from a malformed stream.
    EXPECT_EQ(lzf_decompress(bomb).size(), static_cast<std::size_t>(LZF_MAX_OUTPUT_SIZE));
}

TEST(LzfDecompress, ReadsWhatARealCompressorWrites) {
    Bytes text;
    const std::string sentence = "the quick brown fox jumps over the lazy dog; ";
    for (int i = 0; i < 400; ++i) {
        text.insert(text.end(), sentence.begin(), sentence.end());
        // The changing byte interrupts the repeats, so the packed stream has to mix literals with
        // back-references.
        text.push_back(static_cast<std::uint8_t>(i));
    }
    const Bytes packed = test::lzf_pack(text);
    EXPECT_LT(packed.size(), text.size() / 4) << "the compressor used no back-references";
    EXPECT_EQ(lzf_decompress(packed), text);
    // This pattern repeats every 256 bytes, so any match lies at least that far back, well beyond
    // the short distances written by hand above.
    const Bytes mixed = counting(5000);
    EXPECT_EQ(lzf_decompress(test::lzf_pack(mixed)), mixed);
}

}  // namespace
}  // namespace kelvarn
