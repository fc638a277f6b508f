#pragma once

#include <cstdint>
#include <string_view>

#include "shared/retail_table.h"

namespace kelvarn::retail {

// Prefab tag values: base-plate terrains, palette categories and size classes.
inline constexpr int LUNAR_BASE_PLATE = 0;
inline constexpr int DESERT_BASE_PLATE = 1;
inline constexpr int GRASSLAND_BASE_PLATE = 2;
inline constexpr int MOUNTAIN_BASE_PLATE = 3;
inline constexpr int TEMPLE_BASE_PLATE = 4;
inline constexpr int URBAN_BASE_PLATE = 5;
inline constexpr int CAT_LANDSCAPE = 6;
inline constexpr int CAT_BUILDINGSANDWALLS = 7;
inline constexpr int CAT_NATURE = 8;
inline constexpr int CAT_PROPS = 9;
inline constexpr int CAT_ROADRAILANDBRIDGES = 10;
inline constexpr int CAT_SIGNSANDBANNERS = 11;
inline constexpr int CAT_SMALLEST = 12;
inline constexpr int CAT_SMALL = 13;
inline constexpr int CAT_MEDIUM = 14;
inline constexpr int CAT_LARGE = 15;
inline constexpr int CAT_LARGEST = 16;

// The retail prefab catalogue, built once on first call: `PREFABS_NAMES_WITH_TAGS` (a map
// from model name to its tag list, 448 entries; the Map Creator compares names without regard
// to case), `PREFAB_TAG_TO_STRING`, `PREFAB_TAB_TAGS`, `DEFAULT_PREFAB_TAGS_BY_MAP`,
// `PREFABS_SET_NAMES` and `PREFAB_SIZE_CATEGORIES`, plus the tag values above by name.
const RetailTable& retail_prefab_catalogue();

// The size class (12 to 16) of a prefab: the first size-class tag of its entry (exact name
// match), else the class of the first threshold above the block count, else CAT_LARGEST.
int get_prefab_size_category(std::string_view prefab, std::int64_t block_count);

}  // namespace kelvarn::retail
