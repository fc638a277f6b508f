#pragma once

// The fixed catalogue of structures bots know how to build, and the generators of its stair,
// ring and deck families. Built once per process on the first lookup, then shared read-only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/bots/construction/schematic_model.h"

namespace kelvarn::bots::schematics {

/// Every entry by name, in catalogue order.
const std::vector<SchematicPtr>& library();
/// The entry whose name equals the lower-cased name; null when none does.
SchematicPtr get(std::string_view name);
/// The entries bearing the tag, in catalogue order.
std::vector<SchematicPtr> by_tag(std::string_view tag);

/// A straight stair climbing forward; SchematicError "stair dimensions out of range".
Schematic make_stair(int height, int width = 1, std::string name = "",
                     const std::string& color = "stone");
/// A one-wide walking deck; SchematicError "bridge length out of range".
Schematic make_bridge(int length, std::string name = "", const std::string& color = "wood");
/// A square defensive ring; SchematicError "ring dimensions out of range".
Schematic make_ring(int radius, int height = 2, std::string name = "",
                    const std::string& color = "sand", bool gaps = true);

}  // namespace kelvarn::bots::schematics
