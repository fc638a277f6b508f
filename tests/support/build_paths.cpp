/*
 * Answers with values fixed when this file is compiled: strings taken from KELVARN_ macros, which
 * must be defined for it to compile, and a flag for AddressSanitizer.
 */
#include "support/build_paths.h"

namespace kelvarn::test {

const char* kelvarn_binary() { return KELVARN_BINARY; }
const char* server_gui_binary() { return KELVARN_SERVER_GUI_BINARY; }
const char* tutorial_binary() { return KELVARN_TUTORIAL_BINARY; }
const char* map_creator_binary() { return KELVARN_MAP_CREATOR_BINARY; }
const char* steam_bridge_standin() { return KELVARN_STEAM_BRIDGE_STANDIN; }
const char* relay_helper_standin() { return KELVARN_RELAY_HELPER_STANDIN; }
const char* example_plugin() { return KELVARN_EXAMPLE_PLUGIN; }
const char* test_plugin_dir() { return KELVARN_TEST_PLUGIN_DIR; }
const char* build_dir() { return KELVARN_BUILD_DIR; }
const char* source_dir() { return KELVARN_SOURCE_DIR; }
const char* cmake_command() { return KELVARN_CMAKE_COMMAND; }
const char* cmake_generator() { return KELVARN_CMAKE_GENERATOR; }

// GCC announces AddressSanitizer with a macro, Clang through __has_feature. That test sits in a
// nested #if because a compiler without __has_feature could not parse the call.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace kelvarn::test
