#pragma once

// Top-screen announcements: free text as a ChatMessage from the server in the big chat lane, and
// localised lines as a LocalisedMessage naming a template of the client's string table. The
// builders return finished packet bytes for callers that address one connection or one team;
// the broadcast forms hand them to the server's `broadcast`. Gameplay thread only.
//
// Texts are taken as UTF-8; lengths are counted in characters (code points), an invalid byte
// sequence counting as the one replacement character it is sent as. Callers pass numbers and
// other values in their text form.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn {

class KelvarnServer;

namespace announcements {

// Every text of these packets (free text, each parameter, the string id) has 1 to this many
// characters.
inline constexpr std::size_t MAX_ANNOUNCEMENT_LENGTH = 256;
// The most parameters one localised message carries.
inline constexpr std::size_t MAX_LOCALISED_PARAMETERS = 16;

/// `message` with the team words of the client's string table replaced by their English words.
std::string resolve_freeform_variables(std::string_view message);

/// The bytes of one free-text ChatMessage; ValueError for text that is empty or longer than
/// 256 characters after substitution.
packets::Bytes build_overlay_message(std::string_view message);

/// The bytes of one LocalisedMessage; ValueError for a bad parameter, more than 16 parameters or
/// a bad string id, checked in that order.
packets::Bytes build_localised_overlay(std::string_view string_id,
                                       const std::vector<std::string>& parameters = {},
                                       bool localise_parameters = false,
                                       bool override_previous = false);

/// `name` padded with one trailing space when it has the shape of a string-table key, so the
/// client never translates it; any other name unchanged.
std::string localisation_safe_name(std::string_view name);

/// Builds a free-text message and broadcasts it to every in-game connection; a refusal is
/// raised before anything is sent.
void broadcast_overlay(KelvarnServer& server, std::string_view message);

/// Builds a localised message and broadcasts it to every in-game connection; a refusal is
/// raised before anything is sent.
void broadcast_localised_overlay(KelvarnServer& server, std::string_view string_id,
                                 const std::vector<std::string>& parameters = {},
                                 bool localise_parameters = false, bool override_previous = false);

}  // namespace announcements

// The server object's broadcast family reaches the two broadcast forms by their plain names.
using announcements::broadcast_localised_overlay;
using announcements::broadcast_overlay;

}  // namespace kelvarn
