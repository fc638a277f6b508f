/*
 * Checks the byte reader and writer that packets are built on: little-endian numbers,
 * NUL-terminated UTF-8 strings, range-checked casts and the text form of floats. The writer
 * appends to a buffer, and the reader walks a byte sequence and throws NoDataLeft when a field
 * does not fit in what remains. A failed read must leave the position where it was, and a refused
 * string must leave the buffer empty.
 */
#include "shared/packets/byte_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelvarn::packets {
namespace {

// Takes a view with its own length, so NUL bytes inside the text are copied too.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(ByteCodec, WritesAndReadsLittleEndian) {
    ByteWriter writer;
    writer.write_byte(0xAB);
    writer.write_signed_byte(-2);
    writer.write_short(-2);
    writer.write_ushort(0xBEEF);
    writer.write_int(-123456789);
    writer.write_uint(0xDEADBEEF);
    writer.write_float(1.0f);
    // For example, -123456789 is 0xF8A432EB and is written EB 32 A4 F8, and 1.0f is 0x3F800000,
    // written 00 00 80 3F.
    const Bytes expected = {0xAB, 0xFE, 0xFE, 0xFF, 0xEF, 0xBE, 0xEB, 0x32, 0xA4,
                            0xF8, 0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00, 0x80, 0x3F};
    ASSERT_EQ(writer.data(), expected);

    ByteReader reader(expected);
    EXPECT_EQ(reader.read_byte(), 0xAB);
    EXPECT_EQ(reader.read_signed_byte(), -2);
    EXPECT_EQ(reader.read_short(), -2);
    EXPECT_EQ(reader.read_ushort(), 0xBEEF);
    EXPECT_EQ(reader.read_int(), -123456789);
    EXPECT_EQ(reader.read_uint(), 0xDEADBEEFu);
    EXPECT_EQ(reader.read_float(), 1.0f);
    EXPECT_EQ(reader.tell(), expected.size());
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteCodec, EveryReadPastTheEndRaisesNoDataLeftAndConsumesNothing) {
    // Three bytes are one short of a 32-bit field, and none of them is a NUL, so the string read
    // runs off the end as well.
    const Bytes three = {1, 2, 3};
    const struct {
        const char* name;
        void (*read)(ByteReader&);
    } reads[] = {
        {"int", [](ByteReader& r) { r.read_int(); }},
        {"uint", [](ByteReader& r) { r.read_uint(); }},
        {"float", [](ByteReader& r) { r.read_float(); }},
        {"raw 4", [](ByteReader& r) { r.read(4); }},
        {"raw max", [](ByteReader& r) { r.read(std::numeric_limits<std::size_t>::max()); }},
        {"string without NUL", [](ByteReader& r) { r.read_string(); }},
    };
    for (const auto& c : reads) {
        ByteReader reader(three);
        EXPECT_THROW(c.read(reader), NoDataLeft) << c.name;
        EXPECT_EQ(reader.tell(), 0u) << c.name;
    }
    ByteReader reader(three);
    EXPECT_EQ(reader.read_short(), 0x0201);
    // One byte is left. The failed read must not use it up, or the read_byte() that follows could
    // not return 3.
    EXPECT_THROW(reader.read_short(), NoDataLeft);
    EXPECT_EQ(reader.read_byte(), 3);
    EXPECT_THROW(reader.read_byte(), NoDataLeft);
    EXPECT_THROW(reader.read_signed_byte(), NoDataLeft);
    // Reading zero bytes is valid even at the very end.
    EXPECT_EQ(reader.read(0), Bytes{});
}

TEST(ByteCodec, ReadsStringFields) {
    // R is U+FFFD, the Unicode replacement character, in UTF-8. The cases give explicit lengths
    // because a plain literal would stop at the first NUL. "a\xff" and "b" are separate literals
    // since the compiler would otherwise take the b as part of the hex escape.
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string wire;
        std::string text;
        std::size_t consumed;
    } cases[] = {
        {std::string("\0", 1), "", 1},
        {std::string("abc\0def\0", 8), "abc", 4},  // stops at the first NUL
        {std::string("\xc3\xa9\xe2\x82\xac\0", 6), "\xc3\xa9\xe2\x82\xac", 6},  // multi-byte
        {std::string("a\xff"
                     "b\0",
                     4),
         "a" + R + "b", 4},                    // invalid byte
        {std::string("\xe2\x82\0", 3), R, 3},  // sequence cut by the NUL
    };
    for (const auto& c : cases) {
        const Bytes wire = bytes_of(c.wire);
        ByteReader reader(wire);
        EXPECT_EQ(reader.read_string(), c.text);
        // The position includes the terminator: "abc" consumes 4 bytes, leaving "def" for the next
        // read.
        EXPECT_EQ(reader.tell(), c.consumed);
    }
}

TEST(ByteCodec, WritesStringFieldsAsTheReaderDecodesThem) {
    ByteWriter writer;
    writer.write_string("");
    writer.write_string("h\xc3\xa9");
    writer.write_string("a\xff");
    // The ten bytes are 1 for the empty string, 4 for the second and 5 for the third, whose
    // invalid byte grew into the three-byte replacement.
    EXPECT_EQ(writer.data(), bytes_of(std::string("\0h\xc3\xa9\0a\xef\xbf\xbd\0", 10)));

    ByteWriter refused;
    // The reader would stop at the inner NUL and take the rest for the next field, so such a
    // string is refused before anything is written.
    EXPECT_THROW(refused.write_string(std::string("a\0b", 3)), ValueError);
    EXPECT_TRUE(refused.data().empty());
}

TEST(ByteCodec, WireCastRefusesValuesOutsideTheWireType) {
    EXPECT_EQ(wire_cast<std::uint8_t>(255, "f"), 255);
    EXPECT_EQ(wire_cast<std::int16_t>(-32768, "f"), -32768);
    try {
        wire_cast<std::uint8_t>(256, "Packet.field");
        FAIL() << "256 accepted as a byte";
    } catch (const ValueError& error) {
        // The message names the field and the rejected value, which is how a failing generate()
        // can be traced to its cause.
        EXPECT_STREQ(error.what(), "Packet.field out of range: 256");
    }
    EXPECT_THROW(wire_cast<std::uint8_t>(-1, "f"), ValueError);
    EXPECT_THROW(wire_cast<std::int8_t>(128, "f"), ValueError);
    EXPECT_THROW(wire_cast<std::int16_t>(32768, "f"), ValueError);
}

TEST(ByteCodec, RealTextRoundTrips) {
    EXPECT_EQ(real_text(1.5f), "1.5");
    // Gives the short form that still identifies the float, not 0.10000000149 as widening to
    // double would show.
    EXPECT_EQ(real_text(0.1f), "0.1");
    EXPECT_EQ(real_text(-2.0f), "-2");
}

}  // namespace
}  // namespace kelvarn::packets
