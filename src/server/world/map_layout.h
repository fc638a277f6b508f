#pragma once

// The gameplay layout of a map (zones, drop points, static flares, authored spawns) read from
// the merged sidecar document for the active mode. Coordinates stay as the sidecar writes them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/world/map_metadata.h"

namespace kelvarn::world {

// The sidecars of one map merged key by key (earlier files win), with the file of each key.
struct SidecarDocument {
    nlohmann::json values = nlohmann::json::object();
    std::map<std::string, std::filesystem::path> origin;
    std::optional<std::filesystem::path> primary;
    int decoded = 0;

    /// The value of `key`, or nullptr when no sidecar holds it.
    const nlohmann::json* find(const std::string& key) const;
};

/// Zones, drop points and spawn points of the stock keys, with the replacements of `mode_code`.
void apply_legacy_layout(MapMetadata& metadata, const SidecarDocument& document,
                         const std::string& mode_code);

/// Adds the Map Creator's `ugc_entities` rows that apply to `mode_code`. False (after its
/// warning) when the value is malformed: loading then ends with the record as it is.
bool apply_ugc_entities(MapMetadata& metadata, const SidecarDocument& document,
                        const std::string& mode_code);

}  // namespace kelvarn::world
