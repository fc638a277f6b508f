#pragma once

// The plugin host's manager: the loaded plugin instances in load order, and the delivery of
// game events to them by hook name, one plugin after another. Every call into a plugin is a
// boundary: its error text or exception is logged and never reaches the caller, except where a
// manager operation says so. Gameplay thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/plugins/plugin_class.h"
#include "server/plugins/plugin_host.h"

namespace kelvarn {
class KelvarnServer;
}

namespace kelvarn::plugins {

// What a plugin reported, or raised, from one hook.
class PluginError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The arguments of one event; each hook takes the ones its signature names.
struct PluginEvent {
    PlayerPtr player;  // the subject: spawned, victim, killer of a kill, mover, builder, leaver
    PlayerPtr other;   // a death's killer (may be null), a kill's victim
    int kill_type = 0;
    int old_team = 0;
    int new_team = 0;
    std::vector<CellTriple> cells;
    bool mined = false;
    std::int64_t tick = 0;

    static PluginEvent from_mode_event(const ModeEvent& event);
};

// One loaded plugin: its class and the instance its `create` made.
class Plugin {
  public:
    Plugin(const PluginClass& plugin_class, void* instance);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const PluginClass& plugin_class() const { return class_; }
    const std::string& name() const { return class_.name; }
    const std::string& version() const { return class_.version; }
    void* instance() const { return instance_; }

    bool enabled = true;

  private:
    PluginClass class_;
    void* instance_;
};

class PluginManager {
  public:
    explicit PluginManager(KelvarnServer& server);
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    /// Creates and loads one plugin of the class; false (logged) when its creation or on_load
    /// fails or a plugin of its name is loaded already.
    bool load_plugin(const PluginClass& plugin_class);
    /// Runs on_unload (an error is logged) and drops the instance; false when not loaded. The
    /// module stays loaded.
    bool unload_plugin(std::string_view name);
    /// Sets `enabled` and runs on_enable / on_disable; false when not loaded. An error of the
    /// hook is raised to the caller as PluginError.
    bool enable_plugin(std::string_view name);
    bool disable_plugin(std::string_view name);
    /// The loaded plugin of that name, or null.
    Plugin* get_plugin(std::string_view name) const;
    /// The loaded plugins in load order.
    std::vector<Plugin*> get_all_plugins() const;

    /// Delivers the event to every enabled plugin that has the hook, in load order. With a
    /// budget in milliseconds, once it is spent the remaining plugins are skipped and counted
    /// in `skipped_plugin_callbacks`, with at most one warning a second.
    void call_event(std::string_view event_name, const PluginEvent& event = {},
                    std::optional<double> budget_ms = std::nullopt);
    /// A queued mode event under its hook name, without a budget.
    void call_event(const ModeEvent& event);

    // Monotonic seconds for the budget warning's rate limit; replaceable for tests.
    std::function<double()> monotonic_clock;

  private:
    // Runs `event_name`'s hook of one plugin; true when the plugin has that hook. A failure
    // is thrown as PluginError.
    bool invoke(const Plugin& plugin, std::string_view event_name, const PluginEvent& event,
                const std::vector<kelvarn_cell>& cells);

    KelvarnServer& server_;
    kelvarn_host host_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    double last_budget_warning_ = 0.0;
};

}  // namespace kelvarn::plugins
