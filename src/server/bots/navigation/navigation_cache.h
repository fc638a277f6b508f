#pragma once

// The `.botnav` file: a navigation atlas computed ahead of time beside its map, bound to the
// map's exact bytes by a 16-byte BLAKE2s digest. Little-endian 40-byte header, then one zlib
// stream of the eight per-column arrays and a trailer (main region id, region count). The
// server only reads these files; the reader trusts nothing before the atlas validates, and may
// run on any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "server/bots/navigation/navigation_atlas.h"

namespace kelvarn::bots::nav {

inline constexpr std::size_t CACHE_HEADER_BYTES = 40;
inline constexpr std::size_t CACHE_BYTES_PER_COLUMN = 18;
inline constexpr std::size_t MAX_CACHE_PAYLOAD_BYTES = 18u * 512u * 512u;
inline constexpr std::size_t MAX_CACHE_FILE_BYTES = MAX_CACHE_PAYLOAD_BYTES + 65536u;
inline constexpr int CACHE_VERSION = 2;
inline constexpr std::array<std::uint8_t, 8> CACHE_MAGIC{'Q', 'K', 'N', 'A', 'V', '0', '1', 0};

using SourceDigest = std::array<std::uint8_t, 16>;

/// BLAKE2s of the raw map file with a digest length of 16 (not a cut 32-byte digest).
SourceDigest source_digest(std::span<const std::uint8_t> raw_vxl);
SourceDigest source_digest(std::string_view raw_vxl);

/// The map's cache file: the last component of the name, a trailing ".vxl" (any case) dropped,
/// plus ".botnav", in the folder.
std::filesystem::path cache_path(const std::filesystem::path& folder, std::string_view map_name);

/// The whole file; throws std::invalid_argument for a digest that is not 16 bytes or an atlas
/// that does not validate.
std::string to_cache_bytes(const NavigationAtlas& atlas, std::span<const std::uint8_t> digest);
/// Writes the file through a temporary beside it and one rename; returns the absolute path.
/// A failed write leaves an existing destination untouched.
std::filesystem::path write_cache(const NavigationAtlas& atlas, const std::filesystem::path& path,
                                  std::span<const std::uint8_t> digest);
/// A validated atlas from a file's bytes; throws std::invalid_argument naming the failed check.
NavigationAtlas from_cache_bytes(std::string_view data, std::span<const std::uint8_t> expected);

struct LoadedAtlas {
    NavigationAtlas atlas;
    bool from_cache = false;
};

/// The map's cached atlas when name and folder are both given and the cache checks out (a file
/// above the size cap is never read), otherwise one built from the collision copy; with name and
/// folder given, a copy of the one last built from the same bytes. Cache problems are silent
/// misses; building failures propagate.
LoadedAtlas load_or_build_atlas(const CompactVoxelMap& map, std::string_view raw_vxl,
                                std::string_view map_name = {}, std::string_view map_folder = {});

}  // namespace kelvarn::bots::nav
