/*
 * Owns the plugin instances and carries calls across the boundary to their function tables.
 * load_plugin creates an instance, runs its on_load and only then adds it to the list that lookups
 * and event delivery walk. Hook calls pass through guarded, which turns returned text and
 * exceptions into PluginError, and the caller decides whether to log it or let it through. Events
 * come as a hook name and a PluginEvent, which invoke maps to a table entry and its arguments.
 */
#include "server/plugins/plugin_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "server/base/clock.h"
#include "server/base/log_text.h"
#include "server/base/logging.h"
#include "server/base/metrics.h"
#include "server/host/kelvarn_server.h"

namespace kelvarn::plugins {
namespace {

// Longest error text kept from a plugin.
constexpr std::size_t MAX_ERROR_TEXT = 4096;

const Logger& log() {
    static const Logger logger = get_logger("server.plugins");
    return logger;
}

// The search for the terminator stops at 4096 bytes, so a longer text is cut there and need not be
// terminated within that range.
std::string error_copy(const char* text) {
    const void* end = std::memchr(text, '\0', MAX_ERROR_TEXT);
    const std::size_t size = end == nullptr
                                 ? MAX_ERROR_TEXT
                                 : static_cast<std::size_t>(static_cast<const char*>(end) - text);
    return std::string(text, size);
}

// One call into a plugin: a returned error text or anything it raises becomes a PluginError.
template <class Call>
void guarded(Call&& call) {
    const char* error = nullptr;
    try {
        error = call();
    } catch (const std::exception& e) {
        throw PluginError(e.what());
    } catch (...) {
        throw PluginError("unknown error");
    }
    // The text is copied into the exception, so the error no longer depends on memory the plugin
    // controls.
    if (error != nullptr) throw PluginError(error_copy(error));
}

// A null player, such as the missing killer of a death, becomes KELVARN_NO_PLAYER. Plugins get an
// identity to look up, not the pointer.
kelvarn_player handle(const PlayerPtr& player) {
    return player ? player->roster_identity : KELVARN_NO_PLAYER;
}

}  // namespace

PluginEvent PluginEvent::from_mode_event(const ModeEvent& event) {
    PluginEvent out;
    out.player = event.first;
    out.other = event.second;
    out.kill_type = event.kill_type;
    out.old_team = event.old_team;
    out.new_team = event.new_team;
    out.cells = event.cells;
    out.mined = event.mined;
    return out;
}

Plugin::Plugin(const PluginClass& plugin_class, void* instance)
    : class_(plugin_class), instance_(instance) {}

// An exception leaving a destructor would end the process, so it is logged here instead. A class
// without destroy gets no release call for its instance.
Plugin::~Plugin() {
    if (class_.table.destroy == nullptr) return;
    try {
        class_.table.destroy(instance_);
    } catch (...) {
        log().error("Plugin %s failed to release its instance", log_text(class_.name));
    }
}

// create hands plugins the address of host_, so the manager must stay at one place in memory while
// instances exist.
PluginManager::PluginManager(KelvarnServer& server)
    : monotonic_clock(&monotonic_seconds), server_(server) {
    host_.server = &server_;
}

// Clearing the list runs each Plugin's destructor and so its destroy; on_unload is not called on
// this path, unlike in unload_plugin.
PluginManager::~PluginManager() {
    // Instances go before the host context they were given.
    plugins_.clear();
}

bool PluginManager::load_plugin(const PluginClass& plugin_class) {
    std::unique_ptr<Plugin> plugin;
    try {
        void* instance = nullptr;
        guarded([&]() -> const char* {
            instance = plugin_class.table.create(host_api(), &host_, plugin_class.table.class_data);
            return nullptr;
        });
        if (instance == nullptr)
            throw PluginError("plugin class " + plugin_class.class_name + " made no instance");
        // From here the unique_ptr owns the instance: a duplicate name or a failing on_load leaves
        // early and destroy still runs. The name check comes after create but before on_load, so a
        // duplicate is constructed yet not loaded.
        plugin = std::make_unique<Plugin>(plugin_class, instance);
        if (get_plugin(plugin->name()) != nullptr) {
            log().warning("Plugin already loaded: %s", log_text(plugin->name()));
            return false;
        }
        if (auto* on_load = plugin_class.table.on_load)
            guarded([&] { return on_load(plugin->instance()); });
    } catch (const std::exception& e) {
        log().exception(e, "Failed to load plugin: %s", e.what());
        return false;
    }
    log().info("Loaded plugin: %s v%s", log_text(plugin->name()), log_text(plugin->version()));
    // Added last, so during on_load the plugin is not yet found by get_plugin and receives no
    // events.
    plugins_.push_back(std::move(plugin));
    return true;
}

bool PluginManager::unload_plugin(std::string_view name) {
    auto it = std::find_if(plugins_.begin(), plugins_.end(),
                           [&](const auto& plugin) { return plugin->name() == name; });
    if (it == plugins_.end()) return false;
    Plugin& plugin = **it;
    if (auto* on_unload = plugin.plugin_class().table.on_unload) {
        try {
            guarded([&] { return on_unload(plugin.instance()); });
        } catch (const std::exception& e) {
            log().error("Error unloading plugin %s: %s", log_text(plugin.name()), e.what());
        }
    }
    const std::string unloaded = plugin.name();
    plugins_.erase(it);
    log().info("Unloaded plugin: %s", log_text(unloaded));
    return true;
}

bool PluginManager::enable_plugin(std::string_view name) {
    Plugin* plugin = get_plugin(name);
    if (plugin == nullptr) return false;
    // The flag changes before the hook runs and is not put back when the hook fails, so after a
    // PluginError the plugin still counts as enabled. disable_plugin works the same way.
    plugin->enabled = true;
    if (auto* on_enable = plugin->plugin_class().table.on_enable)
        guarded([&] { return on_enable(plugin->instance()); });
    return true;
}

bool PluginManager::disable_plugin(std::string_view name) {
    Plugin* plugin = get_plugin(name);
    if (plugin == nullptr) return false;
    plugin->enabled = false;
    if (auto* on_disable = plugin->plugin_class().table.on_disable)
        guarded([&] { return on_disable(plugin->instance()); });
    return true;
}

// The match is exact, without the folding the loader's lists use. The pointer survives growth of
// the list, since the vector holds unique_ptrs, but not unload_plugin.
Plugin* PluginManager::get_plugin(std::string_view name) const {
    for (const auto& plugin : plugins_)
        if (plugin->name() == name) return plugin.get();
    return nullptr;
}

std::vector<Plugin*> PluginManager::get_all_plugins() const {
    std::vector<Plugin*> out;
    out.reserve(plugins_.size());
    for (const auto& plugin : plugins_) out.push_back(plugin.get());
    return out;
}

void PluginManager::call_event(const ModeEvent& event) {
    call_event(mode_hook_name(event.hook), PluginEvent::from_mode_event(event));
}

void PluginManager::call_event(std::string_view event_name, const PluginEvent& event,
                               std::optional<double> budget_ms) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::optional<double> budget_seconds;
    // A negative budget becomes 0, and since the elapsed time is at least 0, such a budget skips
    // every enabled plugin.
    if (budget_ms) budget_seconds = std::max(0.0, *budget_ms) / 1000.0;
    // Converted once and shared by all plugins; the block hooks receive a pointer into this
    // vector, which is gone when the event has been delivered.
    std::vector<kelvarn_cell> cells;
    cells.reserve(event.cells.size());
    for (const auto& [x, y, z] : event.cells) cells.push_back({x, y, z});
    // The host interface offers no way into the manager, so no hook changes this list.
    for (const auto& owned : plugins_) {
        Plugin* plugin = owned.get();
        if (!plugin->enabled) continue;
        if (budget_seconds) {
            // Checked before each plugin and never interrupting one. With a 5 ms budget and hooks
            // of 3 ms, the second starts at 3, but the third finds 6 spent and is skipped. A skip
            // counts even for a plugin without this hook.
            const double spent = std::chrono::duration<double>(Clock::now() - started).count();
            if (spent >= *budget_seconds) {
                if (server_.metrics != nullptr) ++server_.metrics->skipped_plugin_callbacks;
                // The budget is measured with steady_clock, so replacing monotonic_clock affects
                // only the warnings. One timestamp serves all events: a warning for one silences
                // the others for a second.
                const double now = monotonic_clock();
                if (now - last_budget_warning_ >= 1.0) {
                    last_budget_warning_ = now;
                    log().warning(
                        "Plugin event %s exceeded %.2fms budget; skipping remaining callbacks",
                        std::string(event_name), *budget_ms);
                }
                continue;
            }
        }
        try {
            invoke(*plugin, event_name, event, cells);
        } catch (const std::exception& e) {
            log().error("Plugin %s error in %s: %s", log_text(plugin->name()),
                        std::string(event_name), e.what());
        }
    }
}

bool PluginManager::invoke(const Plugin& plugin, std::string_view event_name,
                           const PluginEvent& event, const std::vector<kelvarn_cell>& cells) {
    const kelvarn_plugin_class& t = plugin.plugin_class().table;
    void* self = plugin.instance();
    const kelvarn_player subject = handle(event.player);
    const kelvarn_player other = handle(event.other);
    // Names are compared exactly. An unknown name and an empty table entry both give false, which
    // call_event ignores, so a misspelt event name passes silently.
    if (event_name == "on_tick") {
        if (t.on_tick == nullptr) return false;
        guarded([&] { return t.on_tick(self, event.tick); });
    } else if (event_name == "on_player_spawn") {
        if (t.on_player_spawn == nullptr) return false;
        guarded([&] { return t.on_player_spawn(self, subject); });
    } else if (event_name == "on_player_death") {
        if (t.on_player_death == nullptr) return false;
        guarded([&] { return t.on_player_death(self, subject, other, event.kill_type); });
    } else if (event_name == "on_player_kill") {
        if (t.on_player_kill == nullptr) return false;
        guarded([&] { return t.on_player_kill(self, subject, other, event.kill_type); });
    } else if (event_name == "on_player_team_change") {
        if (t.on_player_team_change == nullptr) return false;
        guarded(
            [&] { return t.on_player_team_change(self, subject, event.old_team, event.new_team); });
    } else if (event_name == "on_blocks_built") {
        if (t.on_blocks_built == nullptr) return false;
        guarded([&] { return t.on_blocks_built(self, subject, cells.data(), cells.size()); });
    } else if (event_name == "on_blocks_destroyed") {
        if (t.on_blocks_destroyed == nullptr) return false;
        guarded([&] {
            return t.on_blocks_destroyed(self, subject, cells.data(), cells.size(),
                                         event.mined ? 1 : 0);
        });
    } else if (event_name == "on_player_leave") {
        if (t.on_player_leave == nullptr) return false;
        guarded([&] { return t.on_player_leave(self, subject); });
    } else if (event_name == "on_load") {
        // Sent as an event, the four lifecycle names run the bare hook: neither the enabled flag
        // nor the plugin list changes.
        if (t.on_load == nullptr) return false;
        guarded([&] { return t.on_load(self); });
    } else if (event_name == "on_unload") {
        if (t.on_unload == nullptr) return false;
        guarded([&] { return t.on_unload(self); });
    } else if (event_name == "on_enable") {
        if (t.on_enable == nullptr) return false;
        guarded([&] { return t.on_enable(self); });
    } else if (event_name == "on_disable") {
        if (t.on_disable == nullptr) return false;
        guarded([&] { return t.on_disable(self); });
    } else {
        return false;
    }
    return true;
}

}  // namespace kelvarn::plugins
