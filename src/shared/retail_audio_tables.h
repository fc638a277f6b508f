#pragma once

#include "shared/retail_table.h"

namespace kelvarn::retail {

// The retail audio tables (sound ids 0 to 47 with names, `SOUND_MAP` from sound id to its row
// [asset name, -1, 100, low bound, high bound], music, reverb and format values), built once on
// first call. No server code reads them; every name is copied into the retail constants table.
const RetailTable& retail_audio_tables();

}  // namespace kelvarn::retail
