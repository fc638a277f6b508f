#pragma once

// The byte-codec facade offered to operator plugins: unsigned and vector helpers over the
// packet codec, and a signed 8.8 fixed-point pair. Nothing inside the server uses it.

#include <cstdint>
#include <span>

#include "shared/packets/byte_codec.h"

namespace kelvarn::protocol {

using packets::NoDataLeft;

class ByteReader : public packets::ByteReader {
  public:
    using packets::ByteReader::ByteReader;

    /// 16 bits, unsigned little-endian.
    std::uint16_t read_uint16();
    /// 32 bits, unsigned little-endian.
    std::uint32_t read_uint32();
};

class ByteWriter : public packets::ByteWriter {
  public:
    /// The bytes written so far.
    const packets::Bytes& get_data() const { return data(); }
    /// 16 bits, unsigned little-endian; ValueError outside 0..65535.
    void write_uint16(std::int64_t value);
    /// 32 bits, unsigned little-endian; ValueError outside 0..4294967295.
    void write_uint32(std::int64_t value);
    /// Three little-endian 32-bit floats.
    void write_vector3(float x, float y, float z);
};

/// The nearest whole number to value x 256, halves to even; ValueError when not finite or
/// outside 64 bits.
std::int64_t tofixed(double value);
/// value / 256.
double fromfixed(std::int64_t value);

}  // namespace kelvarn::protocol
