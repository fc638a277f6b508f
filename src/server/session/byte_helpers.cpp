/*
 * Layers unsigned 16- and 32-bit access and three-float vectors on the base packet codec, and
 * converts doubles to and from 64-bit integers holding 8 fractional bits.
 */
#include "server/session/byte_helpers.h"

#include <cmath>
#include <string>

#include "shared/errors.h"

namespace kelvarn::protocol {

std::uint16_t ByteReader::read_uint16() {
    const packets::Bytes raw = read(2);
    return static_cast<std::uint16_t>(raw[0] | (raw[1] << 8));
}

std::uint32_t ByteReader::read_uint32() {
    const packets::Bytes raw = read(4);
    std::uint32_t value = 0;
    // Folds from the last byte down, so bytes 78 56 34 12 give 0x12345678.
    for (int i = 3; i >= 0; --i) value = (value << 8) | raw[static_cast<std::size_t>(i)];
    return value;
}

void ByteWriter::write_uint16(std::int64_t value) {
    write_ushort(packets::wire_cast<std::uint16_t>(value, "uint16"));
}

void ByteWriter::write_uint32(std::int64_t value) {
    write_uint(packets::wire_cast<std::uint32_t>(value, "uint32"));
}

void ByteWriter::write_vector3(float x, float y, float z) {
    write_float(x);
    write_float(y);
    write_float(z);
}

std::int64_t tofixed(double value) {
    // Follows the current rounding mode; under the default, 1.0 / 512 scales to 0.5 and becomes 0.
    const double scaled = std::nearbyint(value * 256.0);
    // 2^63 is the first double past the range.
    if (!std::isfinite(scaled) || scaled < -9223372036854775808.0 ||
        scaled >= 9223372036854775808.0) {
        throw ValueError("fixed-point value out of range: " + std::to_string(value));
    }
    // Casting NaN or an out-of-range double is undefined, so the check must come first.
    return static_cast<std::int64_t>(scaled);
}

double fromfixed(std::int64_t value) {
    return static_cast<double>(value) / 256.0;
}

}  // namespace kelvarn::protocol
