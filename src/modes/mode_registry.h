#pragma once

// The one place that turns a mode name (from config.toml, the console or /mode) into the class
// that runs it. The registry is process-wide; it is filled at load time and the Map Creator and
// tutorial hosts add their entry before the server object exists, so it is only ever written
// from the main thread before the event loop starts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn {
class BaseMode;
class KelvarnServer;
}  // namespace kelvarn

namespace kelvarn::modes {

using ModeFactory = std::unique_ptr<BaseMode> (*)(KelvarnServer& server);

// A mode class: its name and the factory that constructs a fresh mode for a server. Two names
// map to the same class exactly when they map to the same ModeClass object. Every built-in class
// has a factory; one registered without it is refused where a mode would be made from it.
struct ModeClass {
    std::string_view name;
    ModeFactory create = nullptr;
};

// The class of a registered name (stripped, case ignored); nullptr for an unregistered name.
const ModeClass* get_mode_class(std::string_view name);

// The one registry code for a name or alias; nothing for an unregistered name.
std::optional<std::string> canonical_mode_code(std::string_view name);

// Every accepted name, codes and aliases alike, in plain character order.
std::vector<std::string> registered_mode_codes();

// Stores `mode_class` under the lower-cased `name` (not stripped), replacing any earlier class.
void register_mode(std::string_view name, const ModeClass& mode_class);

}  // namespace kelvarn::modes
