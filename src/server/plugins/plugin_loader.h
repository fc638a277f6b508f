#pragma once

// Finds the operator's plugin modules: shared libraries (".so") lying directly in the plugin
// folder, opened once and never closed, each registering its plugin classes through the host
// interface. Then filters the classes through the allow and deny lists into the manager.
// Gameplay thread only (start-up).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/plugins/plugin_class.h"

namespace kelvarn::plugins {

class PluginManager;

/// The classes of the folder's modules in file-name order, and within a module in class-name
/// order. A missing folder gives none; every module that fails is logged and passed over.
std::vector<PluginClass> discover_plugin_classes(const std::filesystem::path& directory);

/// Loads the discovered classes that the lists let through (identities: the module's file
/// stem and the class's name, trimmed and case-folded; a deny entry wins; an empty allow list
/// allows all). The number of plugins loaded.
int load_external_plugins(PluginManager& manager, const std::filesystem::path& directory,
                          const std::vector<std::string>& allowlist,
                          const std::vector<std::string>& denylist);

/// Whether `path` lies at or below `directory` (both taken as they are, links resolved by the
/// caller).
bool _is_within_directory(const std::filesystem::path& path,
                          const std::filesystem::path& directory);

/// The module's unique internal name: "kelvarn_user_plugin_" + stem + "_" + the first 12 hex
/// digits of the SHA-256 of the resolved path's text.
std::string plugin_module_name(std::string_view stem, const std::filesystem::path& resolved);

}  // namespace kelvarn::plugins
