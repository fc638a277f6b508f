#pragma once

// A plugin class as the loader knows it: its texts copied out of the module, its hooks still
// pointing into it (modules stay loaded for the life of the process).

#include <string>
#include <vector>

#include "kelvarn/plugin.h"

namespace kelvarn::plugins {

struct PluginClass {
    std::string module_stem;  // the module's file name without extension
    std::string module_name;  // "kelvarn_user_plugin_<stem>_<12 hex digits>"
    std::string class_name;
    std::string name = "Base Plugin";
    std::string version = "1.0.0";
    std::string author = "Unknown";
    std::string description;
    // The registered table with its text pointers cleared; only hooks and class_data are used.
    kelvarn_plugin_class table{};
};

}  // namespace kelvarn::plugins

// What one module's registration collects; the first refusal fails the whole module.
struct kelvarn_registrar {
    std::string module_stem;
    std::string module_name;
    std::vector<kelvarn::plugins::PluginClass> classes;
    std::string error;
};
