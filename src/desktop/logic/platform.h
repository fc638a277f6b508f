#pragma once

#include <string_view>

namespace kelvarn::desktop {

// The operating systems whose behaviour differs; functions that depend on it take one so tests
// can ask for any of them.
enum class Platform { windows, macos, other };

constexpr Platform current_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::other;
#endif
}

// Every message box and mapping description carries this title.
inline constexpr std::string_view APP_TITLE = "Kelvarn Server";

// Deployment values: the project's web site and its download page, named in the join text and
// the update message.
inline constexpr std::string_view PROJECT_SITE = "https://kelvarn.example";
inline constexpr std::string_view DOWNLOAD_SITE = "https://kelvarn.example/download";

}  // namespace kelvarn::desktop
