/*
 * Converts the three zone packets to wire bytes, back to objects, and to name and value texts.
 * They share one body part, six signed 16-bit coordinates in a fixed order, which the helpers
 * carry as a ZoneCoordinates array while the packets keep named members. `generate` writes the id
 * byte first but `read` starts after it, so the caller must already have consumed the id.
 */
#include "shared/packets/zone_packets.h"

#include <string>

namespace kelvarn::packets {

namespace {

// The order must match `set_coordinates`, its inverse: slot 0 is A2018 and slot 5 is A2023, or a
// packet read and generated again would come back with swapped bounds.
template <class Packet>
ZoneCoordinates coordinates_of(const Packet& p) {
    return {p.A2018, p.A2019, p.A2020, p.A2021, p.A2022, p.A2023};
}

ZoneCoordinates read_coordinates(ByteReader& reader) {
    ZoneCoordinates c{};
    for (int& value : c) value = reader.read_short();
    return c;
}

// A coordinate outside -32768..32767, say 40000, raises ValueError instead of wrapping; the label
// handed over for the first slot of a MinimapZone is "MinimapZone.A2018".
void write_coordinates(ByteWriter& writer, const ZoneCoordinates& c, const char* packet) {
    static constexpr std::array<const char*, 6> NAMES{".A2018", ".A2019", ".A2020",
                                                      ".A2021", ".A2022", ".A2023"};
    for (std::size_t i = 0; i < c.size(); ++i)
        writer.write_short(wire_cast<std::int16_t>(c[i], std::string(packet) + NAMES[i]));
}

std::vector<PacketField> coordinate_fields(const ZoneCoordinates& c) {
    return {{"A2018", std::to_string(c[0])}, {"A2019", std::to_string(c[1])},
            {"A2020", std::to_string(c[2])}, {"A2021", std::to_string(c[3])},
            {"A2022", std::to_string(c[4])}, {"A2023", std::to_string(c[5])}};
}

template <class Packet>
Bytes coordinates_only(const Packet& p, const char* name) {
    ByteWriter writer;
    writer.write_byte(Packet::id);
    write_coordinates(writer, coordinates_of(p), name);
    return writer.take();
}

}  // namespace

// Decodes into a local first, so a body that ends early leaves the object as it was. The read
// order must mirror `generate`: key, three colours, six coordinates, scale, icon, lock.
void MinimapZone::read(ByteReader& reader) {
    MinimapZone out;
    out.key = reader.read_byte();
    for (int& channel : out.color) channel = reader.read_byte();
    set_coordinates(out, read_coordinates(reader));
    out.icon_scale = reader.read_float();
    out.icon_id = reader.read_byte();
    out.locked_in_zone = reader.read_byte();
    *this = out;
}

Bytes MinimapZone::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(key, "MinimapZone.key"));
    for (int channel : color)
        writer.write_byte(wire_cast<std::uint8_t>(channel, "MinimapZone.color"));
    write_coordinates(writer, coordinates_of(*this), "MinimapZone");
    writer.write_float(icon_scale);
    writer.write_byte(wire_cast<std::uint8_t>(icon_id, "MinimapZone.icon_id"));
    writer.write_byte(wire_cast<std::uint8_t>(locked_in_zone, "MinimapZone.locked_in_zone"));
    return writer.take();
}

std::vector<PacketField> MinimapZone::fields() const {
    std::vector<PacketField> out{
        {"key", std::to_string(key)},
        {"color", "(" + std::to_string(color[0]) + ", " + std::to_string(color[1]) + ", " +
                      std::to_string(color[2]) + ")"}};
    for (auto& field : coordinate_fields(coordinates_of(*this))) out.push_back(std::move(field));
    out.push_back({"icon_scale", real_text(icon_scale)});
    out.push_back({"icon_id", std::to_string(icon_id)});
    out.push_back({"locked_in_zone", std::to_string(locked_in_zone)});
    return out;
}

// Needs no local copy: `read_coordinates` has finished before `set_coordinates` touches the
// object.
void MinimapZoneClear::read(ByteReader& reader) {
    set_coordinates(*this, read_coordinates(reader));
}

Bytes MinimapZoneClear::generate() const {
    return coordinates_only(*this, "MinimapZoneClear");
}

std::vector<PacketField> MinimapZoneClear::fields() const {
    return coordinate_fields(coordinates_of(*this));
}

void LockToZone::read(ByteReader& reader) {
    set_coordinates(*this, read_coordinates(reader));
}

Bytes LockToZone::generate() const {
    return coordinates_only(*this, "LockToZone");
}

std::vector<PacketField> LockToZone::fields() const {
    return coordinate_fields(coordinates_of(*this));
}

}  // namespace kelvarn::packets
