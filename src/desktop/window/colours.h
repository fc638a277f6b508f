#pragma once

// The theme's named colours, shared by the widgets and the widget-free controller that picks
// the colour of a footer or status text.

#include <string_view>

namespace kelvarn::desktop::colour {

inline constexpr std::string_view BG = "#16180f";
inline constexpr std::string_view PANEL = "#20231a";
inline constexpr std::string_view PANEL_ALT = "#2a2e22";
inline constexpr std::string_view BORDER = "#3b412f";
inline constexpr std::string_view OLIVE = "#5f7a2e";
inline constexpr std::string_view OLIVE_HOVER = "#6f8d37";
inline constexpr std::string_view OLIVE_BRIGHT = "#9db35a";
inline constexpr std::string_view KHAKI = "#e4dcc0";
inline constexpr std::string_view TEXT = "#d9d7cb";
inline constexpr std::string_view MUTED = "#9a9a86";
inline constexpr std::string_view FAINT = "#6d6f5f";
inline constexpr std::string_view DANGER = "#a3402c";
inline constexpr std::string_view DANGER_HOVER = "#b84b34";
inline constexpr std::string_view WARN = "#d9a032";
inline constexpr std::string_view OK = "#86b84f";

// The colour of a Console line by its level.
constexpr std::string_view level(std::string_view name) {
    if (name == "DEBUG") return FAINT;
    if (name == "OUTPUT") return MUTED;
    if (name == "WARNING") return WARN;
    if (name == "ERROR") return "#e06a50";
    if (name == "CRITICAL") return "#ff7b5c";
    if (name == "COMMAND") return OLIVE_BRIGHT;
    return TEXT;
}

// The colour and mark of a connection-check finding by its kind.
constexpr std::string_view finding(std::string_view kind) {
    if (kind == "ok") return OK;
    if (kind == "warn") return WARN;
    if (kind == "bad") return "#e06a50";
    return MUTED;
}
constexpr std::string_view finding_mark(std::string_view kind) {
    if (kind == "ok") return "\u2714";
    if (kind == "warn") return "\u26a0";
    if (kind == "bad") return "\u2716";
    return "\u2022";
}

}  // namespace kelvarn::desktop::colour
