#pragma once

// Finds the operator's plugin modules: shared libraries (".so") lying directly in the plugin
// folder, opened once and never closed, each registering its plugin classes through the host
// interface. Then filters the classes through the allow and deny lists into the manager.
// Gameplay thread only (start-up).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/plugins/plugin_class.h"

namespace kelvarn::plugins {

class PluginManager;

/// The classes of the folder's modules in file-name order, and within a module in class-name
/// order. A missing folder gives none; every module that fails is logged and passed over.
std::vector<PluginClass> discover_plugin_classes(const std::filesystem::path& directory);

/// The same, opening only the modules whose file stem `may_open` lets through; the others are
/// never mapped, so none of their code runs.
std::vector<PluginClass> discover_plugin_classes(
    const std::filesystem::path& directory,
    const std::function<bool(const std::string&)>& may_open);

/// Loads the classes of the modules the lists let through. The lists are matched against each
/// file's stem (trimmed and case-folded) before anything is opened: a denied file, or with a
/// non-empty allow list an unlisted one, is never opened. A deny entry naming a class's name
/// keeps that class out of an opened module too. The number of plugins loaded.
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
