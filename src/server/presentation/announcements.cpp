/*
 * Turns announcement text into finished packet bytes for the big chat lane. Free text has its team
 * words substituted first and its length checked afterwards, so the limit applies to what is sent.
 * Localised messages have their parameters, parameter count and string id checked before a packet
 * is filled. A refusal leaves as ValueError, so a bad text never yields bytes. The name helper
 * stands apart: it returns padded text and builds no packet.
 */
#include "server/presentation/announcements.h"

#include <array>
#include <utility>

#include "shared/errors.h"
#include "shared/packets/server_packets.h"
#include "shared/utf8.h"

namespace kelvarn::announcements {

namespace {

// Team words of the client's string table that would show raw in free text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FREEFORM_VARIABLES = {{
    {"TEAM_NEUTRAL", "Neutral"},
    {"TEAM1_COLOR", "Blue"},
    {"TEAM2_COLOR", "Green"},
    {"ZOMBIE_TEAM", "Zombie"},
    {"SURVIVOR_TEAM", "Survivor"},
}};

// Characters that make a key part of a longer identifier; lower-case letters do not.
constexpr bool joins_key(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t character_count(std::string_view text) {
    // A code point takes 1 to 4 bytes and an invalid byte counts as one character, so the
    // byte length bounds the count from both sides without decoding long texts.
    if (text.size() > 4 * MAX_ANNOUNCEMENT_LENGTH) return text.size();
    return utf8::decode(text).size();
}

void check_length(std::string_view field, std::string_view text) {
    const std::size_t count = character_count(text);
    if (count == 0) throw ValueError(std::string(field) + " must not be empty");
    if (count > MAX_ANNOUNCEMENT_LENGTH) {
        throw ValueError(std::string(field) + " exceeds " +
                         std::to_string(MAX_ANNOUNCEMENT_LENGTH) + " characters");
    }
}

}  // namespace

std::string resolve_freeform_variables(std::string_view message) {
    std::string out;
    // Each replacement is shorter than its key, so the output never outgrows this reservation.
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        bool replaced = false;
        // A key counts only as a whole identifier: "TEAM1_COLOR wins" becomes "Blue wins", while
        // "MY_TEAM1_COLOR" and "TEAM1_COLORS" stay as they are.
        if (i == 0 || !joins_key(message[i - 1])) {
            for (const auto& [key, word] : FREEFORM_VARIABLES) {
                // compare clips the range at the end of the message, so a remainder shorter than
                // the key is simply unequal.
                if (message.compare(i, key.size(), key) != 0) continue;
                const std::size_t end = i + key.size();
                if (end < message.size() && joins_key(message[end])) continue;
                out += word;
                i = end;  // the replacement is never scanned again
                replaced = true;
                break;
            }
        }
        if (!replaced) out += message[i++];
    }
    return out;
}

packets::Bytes build_overlay_message(std::string_view message) {
    packets::ChatMessage packet;
    packet.value = resolve_freeform_variables(message);
    // Checked after substitution: "TEAM1_COLOR" counts as the 4 characters of "Blue", so a raw
    // text above the limit can still pass.
    check_length("message", packet.value);
    packet.player_id = packets::SERVER_PLAYER_ID;
    packet.chat_type = packets::CHAT_BIG;
    return packet.generate();
}

packets::Bytes build_localised_overlay(std::string_view string_id,
                                       const std::vector<std::string>& parameters,
                                       bool localise_parameters, bool override_previous) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // The index names the culprit: with 17 parameters of which the third is empty, the error
        // is about parameter[2] and not about the count.
        check_length("parameter[" + std::to_string(i) + "]", parameters[i]);
    }
    if (parameters.size() > MAX_LOCALISED_PARAMETERS) {
        throw ValueError("localized announcement exceeds " +
                         std::to_string(MAX_LOCALISED_PARAMETERS) + " parameters");
    }
    check_length("string_id", string_id);
    packets::LocalisedMessage packet;
    packet.chat_type = packets::CHAT_BIG;
    packet.localise_parameters = localise_parameters ? 1 : 0;
    packet.string_id = std::string(string_id);
    packet.parameters = parameters;
    packet.override_previous_message = override_previous ? 1 : 0;
    return packet.generate();
}

std::string localisation_safe_name(std::string_view name) {
    const auto is_start = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    const auto is_rest = [&](char c) { return is_start(c) || (c >= '0' && c <= '9'); };
    // "Blue_1" has the shape of a key and becomes "Blue_1 "; "1st", "a-b" and the empty name do
    // not and come back unchanged.
    bool identifier = !name.empty() && is_start(name.front());
    for (std::size_t i = 1; identifier && i < name.size(); ++i) identifier = is_rest(name[i]);
    std::string out(name);
    if (identifier) out += ' ';
    return out;
}

}  // namespace kelvarn::announcements
