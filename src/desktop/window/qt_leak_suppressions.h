#pragma once

// Qt keeps some one-time allocations (plugin metadata, font caches) until the process ends and
// never frees them; LeakSanitizer would report them at exit. Included once by each program that
// runs Qt, it silences reports whose stack lies in Qt's own libraries only.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARN_QT_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVARN_QT_UNDER_ASAN 1
#endif

#if defined(KELVARN_QT_UNDER_ASAN)
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Core.so\n"
           "leak:libQt6Gui.so\n"
           "leak:libQt6Widgets.so\n"
           "leak:libQt6XcbQpa.so\n"
           "leak:libQt6DBus.so\n"
           // Qt's X11 platform talks to the session bus; libdbus keeps its connection buffer
           // to the end, and its frames hide the Qt frames above them from the unwinder.
           "leak:libdbus-1.so\n"
           // The same holds for the font configuration Qt loads once for its font database.
           "leak:libfontconfig.so\n"
           "leak:/qt6/plugins/\n";
}
#endif
