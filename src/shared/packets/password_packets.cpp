/*
 * Encodes, decodes and lists the fields of the password request and its two answer forms. Both
 * answers go through one body encoder, so on the wire they differ only in the id byte. `generate`
 * writes that id first, while `read` starts after it with the string.
 */
#include "shared/packets/password_packets.h"

namespace kelvarn::packets {

namespace {

Bytes answer_bytes(std::uint8_t id, const std::string& password) {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_string(password);
    return writer.take();
}

}  // namespace

void PasswordNeeded::read(ByteReader& /*reader*/) {}

Bytes PasswordNeeded::generate() const {
    return {id};
}

std::vector<PacketField> PasswordNeeded::fields() const {
    return {};
}

void Password::read(ByteReader& reader) {
    password = reader.read_string();
}

Bytes Password::generate() const {
    return answer_bytes(id, password);
}

std::vector<PacketField> Password::fields() const {
    return {{"password", "<redacted>"}};
}

void PasswordProvided::read(ByteReader& reader) {
    password = reader.read_string();
}

Bytes PasswordProvided::generate() const {
    return answer_bytes(id, password);
}

std::vector<PacketField> PasswordProvided::fields() const {
    return {{"password", "<redacted>"}};
}

}  // namespace kelvarn::packets
