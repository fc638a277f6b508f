#pragma once

#include "shared/retail_enums.h"
#include "shared/retail_table.h"

namespace kelvarn::retail {

// Mode ids, equal to the members of `MODE`.
inline constexpr int MODE_NORMAL = MODE::NORMAL;
inline constexpr int MODE_DEMOLITION = MODE::DEMOLITION;
inline constexpr int MODE_ZOMBIE = MODE::ZOMBIE;
inline constexpr int MODE_MULTIHILL = MODE::MULTIHILL;
inline constexpr int MODE_OCCUPATION = MODE::OCCUPATION;
inline constexpr int MODE_DIAMONDMINE = MODE::DIAMONDMINE;
inline constexpr int MODE_TDM = MODE::TDM;
inline constexpr int MODE_VIP = MODE::VIP;
inline constexpr int MODE_CTF = MODE::CTF;
inline constexpr int MODE_TERRITORY = MODE::TERRITORY;
inline constexpr int MODE_TUTORIAL = MODE::TUTORIAL;
inline constexpr int MODE_CCTF = MODE::CCTF;
inline constexpr int MODE_UGC = MODE::UGC;

// Minimap zone icons; ZONE_ICON_TERRITORY_A + n is the icon of territory base letter n.
inline constexpr int ZONE_ICON_NONE = 0;
inline constexpr int ZONE_ICON_DEMOLITION = 1;
inline constexpr int ZONE_ICON_MULTIHILL = 2;
inline constexpr int ZONE_ICON_OCCUPATION = 3;
inline constexpr int ZONE_ICON_DIAMONDMINE = 4;
inline constexpr int ZONE_ICON_VIP = 5;
inline constexpr int ZONE_ICON_CTF = 6;
inline constexpr int ZONE_ICON_TERRITORY_A = 7;
inline constexpr int ZONE_ICON_TERRITORY_J = 16;
inline constexpr int ZONE_ICON_SPAWN = 17;

// The retail mode and objective tables (mode codes, title and description ids, every mode's
// scoring and timing numbers, the Map Creator objectives), built once on first call. Every name
// is also copied into the retail constants table, where the typed keys read it.
const RetailTable& retail_mode_tables();

}  // namespace kelvarn::retail
