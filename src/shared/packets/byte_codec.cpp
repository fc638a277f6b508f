/*
 * Reads and writes the primitive values of the packet format: little-endian integers, floats by
 * their bits and NUL-terminated strings. The reads go through `take`, which alone checks the
 * length and advances the offset; the writes append to one growing buffer.
 */
#include "shared/packets/byte_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

#include "shared/utf8.h"

namespace kelvarn::packets {

namespace {

template <class T>
T load_le(std::span<const std::uint8_t> bytes) {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    // Byte i supplies bits 8*i and up, so 34 12 becomes 0x1234 on any host. The work is done
    // unsigned and cast at the end, which turns FF FF into -1 for a 16-bit T.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<U>(U{bytes[i]} << (8 * i));
    return static_cast<T>(value);
}

template <class T>
void store_le(Bytes& out, T value) {
    using U = std::make_unsigned_t<T>;
    const auto bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF));
    }
}

}  // namespace

std::span<const std::uint8_t> ByteReader::take(std::size_t n) {
    // The check precedes the advance, so a failed read leaves the offset where it was. The
    // returned span views the reader's data and is only valid as long as that buffer lives.
    if (n > remaining()) throw NoDataLeft();
    auto out = data_.subspan(offset_, n);
    offset_ += n;
    return out;
}

std::uint8_t ByteReader::read_byte() {
    return take(1)[0];
}

std::int8_t ByteReader::read_signed_byte() {
    return load_le<std::int8_t>(take(1));
}

std::int16_t ByteReader::read_short() {
    return load_le<std::int16_t>(take(2));
}

std::uint16_t ByteReader::read_ushort() {
    return load_le<std::uint16_t>(take(2));
}

std::int32_t ByteReader::read_int() {
    return load_le<std::int32_t>(take(4));
}

std::uint32_t ByteReader::read_uint() {
    return load_le<std::uint32_t>(take(4));
}

float ByteReader::read_float() {
    return std::bit_cast<float>(read_uint());
}

std::string ByteReader::read_string() {
    const auto rest = data_.subspan(offset_);
    // The search comes before `take`, so a missing terminator consumes nothing. For "ab" and a NUL
    // the length is 2 and 3 bytes are taken.
    const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (nul == rest.end()) throw NoDataLeft();
    const auto length = static_cast<std::size_t>(nul - rest.begin());
    const auto bytes = take(length + 1);
    return utf8::sanitize(std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
}

Bytes ByteReader::read(std::size_t n) {
    const auto bytes = take(n);
    return Bytes(bytes.begin(), bytes.end());
}

void ByteWriter::write(std::span<const std::uint8_t> data) {
    data_.insert(data_.end(), data.begin(), data.end());
}

void ByteWriter::write_byte(std::uint8_t value) {
    data_.push_back(value);
}

void ByteWriter::write_signed_byte(std::int8_t value) {
    store_le(data_, value);
}

void ByteWriter::write_short(std::int16_t value) {
    store_le(data_, value);
}

void ByteWriter::write_ushort(std::uint16_t value) {
    store_le(data_, value);
}

void ByteWriter::write_int(std::int32_t value) {
    store_le(data_, value);
}

void ByteWriter::write_uint(std::uint32_t value) {
    store_le(data_, value);
}

void ByteWriter::write_float(float value) {
    write_uint(std::bit_cast<std::uint32_t>(value));
}

void ByteWriter::write_string(std::string_view text) {
    // An embedded NUL would end the string early and shift all later fields for the reader.
    if (text.find('\0') != std::string_view::npos) {
        throw ValueError("string field must not contain a NUL byte");
    }
    // Invalid UTF-8 is repaired, not refused, so the bytes written can differ from `text`.
    const std::string clean = utf8::is_valid(text) ? std::string(text) : utf8::sanitize(text);
    data_.insert(data_.end(), clean.begin(), clean.end());
    data_.push_back(0);
}

std::string real_text(float value) {
    std::array<char, 32> buffer{};
    // Without a precision `to_chars` gives the shortest text that reads back as the same float,
    // such as "0.1". It adds no terminator, so `end` marks the length.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc{}) return "?";
    return std::string(buffer.data(), end);
}

}  // namespace kelvarn::packets
