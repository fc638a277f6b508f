#pragma once

// The programs and files of the build a test program belongs to. The test code is compiled once
// and may be linked into the test programs of a second build (the sanitized one), so nothing
// that differs between builds is compiled into it: it asks the support library, which each
// build compiles for itself.
namespace kelvarn::test {

const char* kelvarn_binary();          // bin/Kelvarn
const char* server_gui_binary();       // bin/KelvarnServer, the desktop host
const char* tutorial_binary();         // bin/KelvarnTutorial
const char* map_creator_binary();      // bin/KelvarnMapCreator
const char* steam_bridge_standin();    // the stand-in for the master-server helper
const char* relay_helper_standin();    // the stand-in for the relay helper
const char* example_plugin();          // the example plugin module
const char* test_plugin_dir();         // the plugin host's test modules
const char* build_dir();               // the build folder
const char* source_dir();              // the source tree
const char* cmake_command();           // the cmake that configured this build
const char* cmake_generator();         // and its generator

// Whether the sanitizers' runtime (and its heap) runs in this program.
bool sanitized_build();

}  // namespace kelvarn::test
