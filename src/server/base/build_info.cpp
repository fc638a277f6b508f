/*
 * Finds the release label and build day to show, and writes the JSON stamp that carries them.
 * write_build_info produces the stamp; load_build_info looks for it in two places and otherwise
 * falls back to a file's modification day. Writer and reader must agree on the member names, the
 * schema number and the utc_date format, so change them together. runtime_build_info keeps its
 * first result for the whole process.
 */
#include "server/base/build_info.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "server/base/bounded_json.h"
#include "server/base/runtime_paths.h"
#include "shared/bounded_file.h"
#include "shared/errors.h"

namespace kelvarn {
namespace fs = std::filesystem;

namespace {

// The stamp holds four short members.
constexpr std::uintmax_t MAX_STAMP_BYTES = 65536;

// Takes a stamp only when every check passes; an unreadable file or a wrong member gives none, so
// load_build_info can try its next source.
std::optional<BuildInfo> read_stamp(const fs::path& file) {
    std::string text;
    try {
        text = read_regular_file(file, MAX_STAMP_BYTES);
    } catch (const UnreadableFile&) {
        return std::nullopt;
    }
    const nlohmann::json stamp = parse_bounded(text);
    if (!stamp.is_object()) return std::nullopt;
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = stamp.find(key);
        return it == stamp.end() ? nullptr : &*it;
    };
    const auto* schema = member("schema");
    const auto* epoch = member("build_epoch");
    const auto* date = member("build_date");
    const auto* release = member("release");
    // A boolean is not an epoch, and JSON reals are not whole seconds.
    if (schema == nullptr || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    if (epoch == nullptr || !epoch->is_number_integer()) return std::nullopt;
    // Converted to int64_t, a value above INT64_MAX would come out negative, so it is refused
    // while still unsigned.
    if (epoch->is_number_unsigned() && epoch->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    const auto seconds = epoch->get<std::int64_t>();
    if (seconds < 0) return std::nullopt;
    // The day must match the epoch: 86400 goes only with 1970-01-02, so a stamp with just one of
    // the two edited is refused.
    if (date == nullptr || !date->is_string() || date->get<std::string>() != utc_date(seconds)) {
        return std::nullopt;
    }
    if (release == nullptr || !release->is_string() ||
        release->get<std::string>() != DISPLAY_RELEASE) {
        return std::nullopt;
    }
    return BuildInfo{DISPLAY_RELEASE, date->get<std::string>(), "build"};
}

std::optional<std::string> modification_day(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return utc_date(static_cast<std::int64_t>(info.st_mtime));
}

}  // namespace

// A day taken from the binary reads like "binary 1970-01-02"; when no day was found the label is
// "date unknown".
std::string BuildInfo::date_label() const {
    return source == "build" ? date : source + " " + date;
}

std::string utc_date(std::int64_t epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm day{};
    if (gmtime_r(&t, &day) == nullptr) return "unknown";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return text;
}

fs::path write_build_info(const fs::path& path, std::optional<std::int64_t> epoch) {
    std::int64_t seconds = 0;
    if (epoch) {
        seconds = *epoch;
    } else if (const char* env = std::getenv("SOURCE_DATE_EPOCH"); env != nullptr) {
        try {
            std::size_t used = 0;
            seconds = std::stoll(env, &used);
            // stoll stops at the first character it cannot use: "12x" gives 12 with used at 2, not
            // 3. This throw, like stoll's own for empty or too large text, becomes the ValueError
            // below.
            if (used != std::string_view(env).size()) throw std::invalid_argument(env);
        } catch (const std::exception&) {
            throw ValueError(std::string("invalid SOURCE_DATE_EPOCH: ") + env);
        }
    } else {
        seconds = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    }
    // Covers all three sources of the epoch, since read_stamp refuses a negative one.
    if (seconds < 0) throw ValueError("build epoch must be nonnegative");
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    nlohmann::json stamp = {
        {"build_date", utc_date(seconds)},
        {"build_epoch", seconds},
        {"release", DISPLAY_RELEASE},
        {"schema", 1},
    };
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << stamp.dump(2) << "\n";
    // A failed open also leaves the stream in a failed state, so it is reported here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

namespace {

// The build passes this file's absolute path: __FILE__ may be relative when a compiler cache
// rewrites paths, and the source fallback must not depend on the working folder.
#ifndef KELVARN_BUILD_INFO_SOURCE
#define KELVARN_BUILD_INFO_SOURCE __FILE__
#endif

// The source file's day stands in only when no binary was named; a named binary that cannot be
// examined gives "unknown" instead.
BuildInfo file_day(const std::optional<fs::path>& binary) {
    if (binary) {
        if (auto day = modification_day(*binary)) return BuildInfo{DISPLAY_RELEASE, *day, "binary"};
    } else if (auto day = modification_day(KELVARN_BUILD_INFO_SOURCE)) {
        return BuildInfo{DISPLAY_RELEASE, *day, "source"};
    }
    return BuildInfo{DISPLAY_RELEASE, "unknown", "date"};
}

}  // namespace

BuildInfo load_build_info(const fs::path& root, const std::optional<fs::path>& binary) {
    for (const fs::path& candidate :
         {root / BUILD_INFO_FILENAME, root / "_internal" / BUILD_INFO_FILENAME}) {
        // An invalid stamp in the first place does not end the search.
        if (auto info = read_stamp(candidate)) return *info;
    }
    return file_day(binary);
}

const BuildInfo& runtime_build_info() {
    static const BuildInfo info = [] {
        fs::path exe = current_executable();
        // Without the executable's path there is no folder to search for a stamp.
        if (exe.empty()) return file_day(std::nullopt);
        return load_build_info(exe.parent_path(), exe);
    }();
    return info;
}

}  // namespace kelvarn
