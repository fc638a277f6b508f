#pragma once

// The InitialInfo builder: the first scene packet of a join, describing the server, the mode,
// the map and the feature switches, from the live server state. Pure: it reads the server and
// returns a packet; sending belongs to the join step. Event-loop thread only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/packets/state_packets.h"

namespace kelvarn {
class KelvarnServer;
struct GameRules;
}  // namespace kelvarn
namespace kelvarn::mode_data {
struct ModeData;
}

namespace kelvarn::builders {

inline constexpr int MAX_DRAW_DISTANCE = 192;
// The stem used when neither the world manager nor the configuration names a map.
inline constexpr std::string_view FALLBACK_MAP_STEM = "DarudOduvov";

// Terrain palette used when the map's metadata names none.
inline constexpr std::array<std::array<int, 4>, 2> DEFAULT_GROUND_COLORS{{
    {59, 58, 55, 238},
    {40, 54, 64, 239},
}};

// Map stems whose display name is not the spaced stem.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> MAP_DISPLAY_NAMES{{
    {"ArcticBase", "Arctic Base"},
    {"CastleWars", "Castle Wars"},
    {"CityOfChicago", "City of Chicago"},
    {"20thCenturyTown", "WW1"},
    {"London", "London"},
    {"Alcatraz", "Alcatraz"},
    {"Invasion", "Invasion"},
    {"Frontier", "Frontier"},
    {"Trenches", "Trenches"},
    {"Crossroads", "Crossroads"},
    // The stock jungle map is stored under this stem; the client knows it as "Mayan Jungle".
    {"DarudOduvov", "Mayan Jungle"},
}};

// Display names for which the retail client holds a level screenshot.
inline constexpr std::array<std::string_view, 25> STOCK_LEVEL_SCREENSHOT_NAMES{
    "Block Ness",    "Great Wall",    "Lunar Base",     "Tokyo Neon",    "Bran Castle",
    "Mayan Jungle",  "Ancient Egypt", "Double Dragon",  "Dragon Island", "The Colosseum",
    "To The Bridge", "Winter Valley", "Spooky Mansion", "WW1",           "London",
    "Alcatraz",      "Atlantis",      "Frontier",       "Invasion",      "Trenches",
    "Hiesville",     "Crossroads",    "Arctic Base",    "Castle Wars",   "City of Chicago"};

/// The InitialInfo of the current scene, after the active mode's configure_initial_info ran.
/// Exceptions from the mode hook or the rules reach the caller.
packets::InitialInfo build_initial_info(KelvarnServer& server);

/// The bytes the join step sends: the packet, followed by the flight-profile bytes of the
/// negotiated version when the client announced the flight capability (version above 0).
packets::Bytes initial_info_payload(const packets::InitialInfo& packet, int flight_capability);

/// Whether the retail statistics screen can show the current map.
bool supports_game_stats_screen(const KelvarnServer& server);

/// The current map's file stem: the world manager's map name, else the configured
/// default_map, else FALLBACK_MAP_STEM.
std::string map_file_stem(const KelvarnServer& server);

/// The name a client shows for a map stem: its MAP_DISPLAY_NAMES row, else the stem with a
/// space before every ASCII capital that follows an ASCII lower-case letter or digit.
std::string map_display_name(std::string_view stem);

/// The classes InitialInfo announces as off: every class of the class table the mode does not
/// allow plus every class the rules switch off, ascending; empty when the mode lists none.
std::vector<int> initial_info_disabled_classes(const mode_data::ModeData& mode,
                                               const GameRules& rules);

/// A map-file CRC-32 as the client compares it: the low 32 bits, read as signed.
std::int32_t wire_map_checksum(std::uint64_t crc);

}  // namespace kelvarn::builders
