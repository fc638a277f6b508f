#pragma once

// The operator-supplied 32-bit Steam runtime, a compatible x86 Steam client runtime and the
// Steam master helper program: found, checked by their PE headers only (nothing is loaded), and
// staged per helper start in a fresh private folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/errors.h"

namespace kelvarn {

struct SteamMasterConfig;

inline constexpr std::uint16_t PE_MACHINE_X86 = 0x014C;

// A file a lookup needs that is not there.
class SteamFileMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SteamRuntimeInspection {
    std::filesystem::path runtime_dir;  // absolute
    std::filesystem::path steam_api;
    std::optional<std::filesystem::path> steamclient;
    std::optional<std::int64_t> app_id_file;
    std::uint16_t machine = PE_MACHINE_X86;
};

// What the start-time validation found.
struct SteamRuntimeSetup {
    SteamRuntimeInspection inspection;
    std::optional<std::filesystem::path> client_dir;
    std::filesystem::path helper;
};

// One helper start's private folder and its "runtime" subfolder.
struct StagedSteamRuntime {
    std::filesystem::path folder;
    std::filesystem::path runtime;
};

/// The PE machine number of a file, read from its headers; ValueError when it is no PE image.
std::uint16_t _read_pe_machine(const std::filesystem::path& file);

/// An empty setting is none; otherwise environment variables and a leading "~" are expanded
/// and the path made absolute.
std::optional<std::filesystem::path> _expanded_path(std::string_view value);

/// Checks that `runtime_dir` holds an x86 "steam_api.dll"; SteamFileMissing or ValueError.
SteamRuntimeInspection inspect_runtime(const std::filesystem::path& runtime_dir);

/// The configured runtime folder, else "steam-runtime" beside the program when it exists, else
/// in the working folder.
std::filesystem::path resolve_runtime_dir(const SteamMasterConfig& steam);

/// The first folder holding an x86 Steam client runtime, or none; fails when the configured
/// (or environment-named) folder is unusable. `supplied_runtime` with use_supplied_steamclient.
std::optional<std::filesystem::path> resolve_steamclient_dir(
    const SteamMasterConfig& steam, const std::filesystem::path& supplied_runtime);

/// The helper program's path, which need not exist.
std::filesystem::path resolve_helper_path(const SteamMasterConfig& steam);

/// Runtime, client runtime and helper as the Steam master's start checks them, with their log
/// lines; the first failure is thrown.
SteamRuntimeSetup validate_steam_runtime(const SteamMasterConfig& steam);

/// Removes `previous` (when given) and stages a fresh folder for one helper start; throws on a
/// copy failure.
StagedSteamRuntime stage_steam_runtime(const SteamRuntimeSetup& setup,
                                       bool use_supplied_steamclient,
                                       const std::optional<std::filesystem::path>& previous);

/// Removes a staging folder and everything in it; errors are ignored.
void remove_staging_folder(const std::filesystem::path& folder);

}  // namespace kelvarn
