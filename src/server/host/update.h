#pragma once

// The update manifest: the start-up notice of a newer release and the --update command, which
// downloads, verifies and stages a release beside the installation without replacing any of
// its files.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/base/https_client.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "shared/errors.h"

namespace kelvarn::update {

inline constexpr std::string_view COMPONENT = "server";
inline constexpr double CHECK_TIMEOUT_SECONDS = 6.0;
inline constexpr double DOWNLOAD_TIMEOUT_SECONDS = 30.0;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;
// Download and hashing unit.
inline constexpr std::size_t READ_CHUNK_BYTES = 65536;
inline constexpr std::string_view DEFAULT_MANIFEST_URL = DEFAULT_UPDATE_MANIFEST_URL;
// The start-up notice thread; the system shows the first 15 bytes of a thread name.
inline constexpr std::string_view CHECK_THREAD_NAME = "Kelvarn-update-check";

// The manifest is unusable: a publishing fault rather than an outage.
class ManifestError : public ValueError {
  public:
    using ValueError::ValueError;
};

// A download, verification or staging step failed.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The operator interrupted --update (SIGINT); the partial download is already removed.
class Interrupted : public std::runtime_error {
  public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// The precedence of a version; compare two with <, == and so on.
struct VersionKey {
    // One dot-separated pre-release identifier: numeric ones rank below alphanumeric ones.
    struct Identifier {
        bool numeric = false;
        std::string text;  // digits without leading zeros when numeric
        std::strong_ordering operator<=>(const Identifier& other) const;
        bool operator==(const Identifier& other) const = default;
    };
    // Decimal digits without leading zeros, so any size compares exactly.
    std::string major, minor, patch;
    std::vector<Identifier> pre_release;  // empty for a release

    std::strong_ordering operator<=>(const VersionKey& other) const;
    bool operator==(const VersionKey& other) const = default;
};

// The precedence key of `text`, or none when it is not a valid version.
std::optional<VersionKey> version_key(std::string_view text);

// True only when both versions are valid and `candidate` has the higher precedence.
bool is_newer(std::string_view candidate, std::string_view current);

// The address rule: https to any host; plain http only to 127.0.0.1, localhost or [::1].
bool acceptable_url(std::string_view address);

// A relative path (backslashes read as slashes) that is not absolute, holds no ":" and has no
// ".." component. The empty path is safe.
bool is_safe_relative_path(std::string_view path);

// The parsed "server" component of a manifest.
struct ServerRelease {
    std::string version;
    std::string package;
    std::vector<std::string> urls;
    std::uint64_t size = 0;
    std::string sha256;  // lower case
    std::string root;
    bool required = false;  // the component's or the manifest's flag
    std::optional<std::int64_t> protocol;
    std::vector<std::string> preserve;
    std::vector<std::string> mirror_directories;
    std::vector<std::string> remove;
};

// The server release of a schema-2 manifest, or none when it has no server component.
// Throws ManifestError.
std::optional<ServerRelease> parse_manifest(const nlohmann::json& document);

// Opens `address` with a time-out in seconds and gives the response to read. The default is
// the HTTPS client following only redirects that pass the address rule.
using FetchFunction =
    std::function<std::unique_ptr<https::Response>(const std::string& address, double timeout)>;

// The default fetch function.
std::unique_ptr<https::Response> default_fetch(const std::string& address, double timeout);

// The decoded manifest at `address`, read up to MAX_MANIFEST_BYTES. Throws ManifestError, or
// the fetch function's error (https::NetworkError) when the fetch fails.
nlohmann::json fetch_manifest(std::string_view address, double timeout = CHECK_TIMEOUT_SECONDS,
                              const FetchFunction& fetch = default_fetch);

// The newer release, or none when `current` is up to date, the manifest has no server
// component or either version does not parse. Throws as fetch_manifest and parse_manifest.
std::optional<ServerRelease> check_for_update(std::string_view current,
                                              std::string_view address = DEFAULT_MANIFEST_URL,
                                              double timeout = CHECK_TIMEOUT_SECONDS,
                                              const FetchFunction& fetch = default_fetch);

// Receives one output line (which may hold line feeds) without its final line feed.
using LineSink = std::function<void(const std::string& line)>;

// Writes the line and a line feed to standard output.
void print_line(const std::string& line);

// The verified package archive in `folder` (created as needed): reused when already present
// with the right size and digest, otherwise downloaded mirror by mirror. Throws UpdateError.
std::filesystem::path download_verified(const ServerRelease& release,
                                        const std::filesystem::path& folder,
                                        const LineSink& output = print_line,
                                        const FetchFunction& fetch = default_fetch);

// Extracts `archive` into update/staging/server-<version> below `root`, replacing an earlier
// staging of that version, and returns the package root inside its payload folder.
// Throws UpdateError or std::filesystem::filesystem_error.
std::filesystem::path stage_update(const std::filesystem::path& root, const ServerRelease& release,
                                   const std::filesystem::path& archive);

// The whole --update command for the installation at `root`; returns the exit status 0 or 1.
// It catches SIGINT while it runs: a download in progress stops, its partial file is removed
// and Interrupted is thrown.
int run_update(const std::filesystem::path& root, std::string_view current,
               std::string_view address, const LineSink& output = print_line,
               const FetchFunction& fetch = default_fetch);

// A running start-up notice.
struct BackgroundCheck {
    std::thread::id id;
    // Ready once the check has logged its result.
    std::shared_future<void> finished;
};

// Starts the detached start-up notice thread, which logs through `log` whether a release newer
// than `current` exists; none when update_check_enabled is off. The thread copies everything it
// uses, so nothing passed here must outlive the call.
std::optional<BackgroundCheck> start_background_check(const ServerConfig& config,
                                                      std::string_view current,
                                                      Logger log = get_logger("Kelvarn.update"),
                                                      FetchFunction fetch = default_fetch);

}  // namespace kelvarn::update
