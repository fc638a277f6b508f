#pragma once

// The join password exchange of a private server: the server's request and the client's two
// answer forms. The answers are credentials: their `fields` never show the text, and the
// connection never traces or logs their bytes. Layouts: docs/protocol.md.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

// Server to client: asks for the join password (again after a wrong answer).
struct PasswordNeeded {
    static constexpr std::uint8_t id = 112;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Client to server: one answer to PasswordNeeded.
struct Password {
    static constexpr std::uint8_t id = 111;
    std::string password;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

// Client to server: the other answer form, judged exactly like Password.
struct PasswordProvided {
    static constexpr std::uint8_t id = 113;
    std::string password;

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets
