#pragma once

// The byte codec of the wire: little-endian readers and writers over packet bodies. A read past
// the end raises NoDataLeft, so a short or malformed body can never reach undefined behaviour.
// The layouts built on it are listed in docs/protocol.md.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/errors.h"

namespace kelvarn::packets {

using Bytes = std::vector<std::uint8_t>;

class NoDataLeft : public std::runtime_error {
  public:
    NoDataLeft() : std::runtime_error("no data left") {}
};

// Reads from a borrowed byte span; the span must outlive the reader.
class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint8_t read_byte();
    std::int8_t read_signed_byte();
    // 16 bits; callers that need the unsigned value mask it.
    std::int16_t read_short();
    std::uint16_t read_ushort();
    std::int32_t read_int();
    std::uint32_t read_uint();
    float read_float();
    // One string field: UTF-8 bytes up to a NUL terminator (the terminator is consumed). Bad
    // UTF-8 becomes U+FFFD; a missing terminator raises NoDataLeft.
    std::string read_string();
    // `n` raw bytes.
    Bytes read(std::size_t n);
    std::size_t tell() const { return offset_; }
    std::size_t remaining() const { return data_.size() - offset_; }

  private:
    std::span<const std::uint8_t> take(std::size_t n);

    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

class ByteWriter {
  public:
    // Most packets are a few dozen bytes: growing byte by byte from nothing cost each one five
    // reallocations, most of a small packet's encoding.
    ByteWriter() { data_.reserve(INITIAL_CAPACITY); }
    void write(std::span<const std::uint8_t> data);
    void write_byte(std::uint8_t value);
    void write_signed_byte(std::int8_t value);
    void write_short(std::int16_t value);
    void write_ushort(std::uint16_t value);
    void write_int(std::int32_t value);
    void write_uint(std::uint32_t value);
    void write_float(float value);
    // UTF-8 bytes of `text` followed by a NUL terminator. Bad UTF-8 is written as U+FFFD, as the
    // reader would decode it; a NUL inside `text` cannot travel and raises ValueError.
    void write_string(std::string_view text);
    void reserve(std::size_t size) { data_.reserve(size); }
    const Bytes& data() const { return data_; }
    Bytes take() { return std::move(data_); }

  private:
    static constexpr std::size_t INITIAL_CAPACITY = 64;
    Bytes data_;
};

// `value` in the wire type `T`; a value outside T's range raises ValueError naming `field`, so a
// field never goes out silently truncated.
template <class T>
T wire_cast(std::int64_t value, std::string_view field) {
    if (!std::in_range<T>(value)) {
        throw ValueError(std::string(field) + " out of range: " + std::to_string(value));
    }
    return static_cast<T>(value);
}

// A packet decoded from a reader placed after its id byte.
template <class Packet>
Packet read_packet(ByteReader& reader) {
    Packet packet;
    packet.read(reader);
    return packet;
}

// One named field value of a packet, as the packet trace shows it.
struct PacketField {
    std::string name;
    std::string value;
};

// The shortest decimal text that reads back as `value`, for packet traces.
std::string real_text(float value);

}  // namespace kelvarn::packets
