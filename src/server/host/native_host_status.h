#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn {

inline constexpr std::string_view NATIVE_HOST_STATUS_FILE = "host-status.json";
inline constexpr std::string_view NATIVE_HOST_STATUS_ENV = "VRN_NATIVE_HOST_STATUS";
inline constexpr std::string_view NATIVE_HOST_SESSION_ENV = "VRN_NATIVE_HOST_SESSION";
inline constexpr std::size_t MAX_NATIVE_HOST_SESSION_CHARS = 128;

// The life-cycle channel to the native client that started this server: a JSON file in the
// session folder the client made for this launch. Only life-cycle data is written; no identity
// or credential. Immutable.
class NativeHostStatus {
  public:
    using Environment = std::map<std::string, std::string, std::less<>>;

    // The channel named by the process environment, or none when it names no valid session file.
    static std::optional<NativeHostStatus> from_environment(std::int64_t port, std::string mode);
    // The channel named by `environment` (an absent variable counts as empty), or none.
    static std::optional<NativeHostStatus> from_environment(std::int64_t port, std::string mode,
                                                            const Environment& environment);

    // Replaces the status file with a snapshot in `state` ("starting", "ready", "stopping",
    // "stopped" or "failed"). Another state throws ValueError("Unknown native host state") and
    // writes nothing; a file error logs one warning and is otherwise ignored.
    void publish(std::string_view state) const;

    const std::filesystem::path& path() const { return path_; }
    const std::string& session() const { return session_; }
    std::int64_t port() const { return port_; }
    const std::string& mode() const { return mode_; }

  private:
    NativeHostStatus(std::filesystem::path path, std::string session, std::int64_t port,
                     std::string mode);

    std::filesystem::path path_;
    std::string session_;
    std::int64_t port_;
    std::string mode_;
};

// Whether `session` is a valid session id: "session-" then ASCII letters, digits or "-", at most
// MAX_NATIVE_HOST_SESSION_CHARS characters in all.
bool valid_native_host_session(std::string_view session);

}  // namespace kelvarn
