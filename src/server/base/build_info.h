#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvarn {

// The display release label; independent of VERSION and of the retail protocol.
inline constexpr const char* DISPLAY_RELEASE = "Kelvarn Beta 0.2";
inline constexpr const char* BUILD_INFO_FILENAME = "build_info.json";

// The release label and build day shown in the welcome line to joining players.
struct BuildInfo {
    std::string release;
    std::string date;              // ISO day in UTC, or "unknown"
    std::string source = "build";  // "build", "binary", "source" or "date"

    // `date`, prefixed by the source unless the day came from the build stamp.
    std::string date_label() const;
};

// The UTC calendar day of `epoch` seconds as year-month-day.
std::string utc_date(std::int64_t epoch);

// Writes the build stamp (a build step; the programs never call it). The epoch is the argument,
// else SOURCE_DATE_EPOCH, else now. Returns `path`.
std::filesystem::path write_build_info(const std::filesystem::path& path,
                                       std::optional<std::int64_t> epoch = {});

// The stamp below `root` (or its "_internal" folder) when valid, else the modification day of
// `binary` (or of this module's source file), else "unknown". Never fails.
BuildInfo load_build_info(const std::filesystem::path& root,
                          const std::optional<std::filesystem::path>& binary = {});

// The build identity of this process, computed once and then fixed for the whole run.
const BuildInfo& runtime_build_info();

}  // namespace kelvarn
