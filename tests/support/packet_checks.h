#pragma once

// Checks shared by the packet tests: decode a generated packet's body, compare field lists,
// round-trip a packet while refusing every shorter body, and tables of out-of-range fields.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shared/errors.h"
#include "shared/packets/byte_codec.h"

namespace kelvarn::test {

// The packet of `bytes` (id byte first), which must decode whole.
template <class Packet>
Packet decode_body(const packets::Bytes& bytes) {
    EXPECT_FALSE(bytes.empty());
    if (bytes.empty()) return Packet{};
    EXPECT_EQ(bytes[0], Packet::id);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    Packet packet = packets::read_packet<Packet>(reader);
    EXPECT_EQ(reader.remaining(), 0u);
    return packet;
}

inline std::vector<std::pair<std::string, std::string>> field_list(
    const std::vector<packets::PacketField>& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : fields) out.emplace_back(field.name, field.value);
    return out;
}

// Generates, decodes and generates again with the same fields; every shorter body is refused
// and leaves a default object as it was.
template <class Packet>
void check_round_trip(const Packet& packet, const std::string& name) {
    SCOPED_TRACE(name);
    const packets::Bytes bytes = packet.generate();
    const Packet back = decode_body<Packet>(bytes);
    EXPECT_EQ(back.generate(), bytes);
    EXPECT_EQ(field_list(back.fields()), field_list(packet.fields()));
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1, cut - 1));
        Packet kept;
        const auto before = field_list(kept.fields());
        EXPECT_THROW(kept.read(reader), packets::NoDataLeft) << cut;
        EXPECT_EQ(field_list(kept.fields()), before) << cut;
    }
}

// One packet whose `generate` must either succeed or refuse a field with ValueError.
struct RangeCase {
    std::string name;
    std::function<packets::Bytes()> generate;
    bool accepted = false;
};

inline void expect_range_checks(const std::vector<RangeCase>& cases) {
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(c.generate());
        } else {
            EXPECT_THROW(c.generate(), ValueError);
        }
    }
}

}  // namespace kelvarn::test
