#pragma once

// Naming and field rendering for the packet trace. Everything here builds text only when the
// trace asked for it; nothing is cached per packet.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn {

/// The class name of a packet id, or "Unknown".
std::string get_packet_name(int packet_id);
/// Whether the trace knows a class for the id.
bool has_packet_name(int packet_id);
/// Fields in name order as "name=value" joined by ", ", or "(no fields)".
std::string format_packet_fields(std::vector<packets::PacketField> fields);
/// The rendered fields of one body (id byte first): none for an id without a class, else the
/// fields or "(parse error: {error})". A credential chat command shows "<redacted>" arguments.
std::optional<std::string> try_parse_packet_for_logging(int packet_id,
                                                        std::span<const std::uint8_t> data);
/// Whether a chat text is one of the credential commands (/admin, /login, /claimhost).
bool is_credential_command(std::string_view text);
/// A chat text with the arguments of a credential command replaced by "<redacted>".
std::string redact_credential_command(std::string_view text);
/// Every byte as two upper-case hexadecimal digits, separated by single blanks.
std::string trace_hex(std::span<const std::uint8_t> data);

}  // namespace kelvarn
