#pragma once

// Class and loadout choices. Every path that receives a class, a loadout or both (the
// SetClassLoadout and ChangeClass handlers, admission, modes, the bot director) builds one
// immutable ClassSelection here, stages it on the player and commits it whole at a life
// boundary; the authorisation functions then judge every held tool and deployable action against
// the committed class and loadout only. Gameplay thread only.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarn {

class KelvarnServer;
class Player;
struct ServerConfig;

// A value that is not a well-formed ClassSelection was offered as one.
class SelectionTypeError : public std::runtime_error {
  public:
    SelectionTypeError() : std::runtime_error("selection must be a ClassSelection") {}
};

// One validated class choice. Its invariants hold for every object: the class has a class
// table, and no tool, construct name (exact spelling) or editor item appears twice. Compared by
// value.
class ClassSelection {
  public:
    /// Builds the record; SelectionTypeError when an invariant does not hold.
    ClassSelection(int class_id, std::vector<int> loadout, std::vector<std::string> prefabs = {},
                   std::vector<int> ugc_tools = {});

    int class_id() const { return class_id_; }
    const std::vector<int>& loadout() const { return loadout_; }
    const std::vector<std::string>& prefabs() const { return prefabs_; }
    const std::vector<int>& ugc_tools() const { return ugc_tools_; }

    bool operator==(const ClassSelection&) const = default;

  private:
    int class_id_;
    std::vector<int> loadout_;
    std::vector<std::string> prefabs_;
    std::vector<int> ugc_tools_;
};

// Nothing is disabled unless the caller says so.
inline const std::vector<int> DEFAULT_DISABLED_TOOLS{};

// One row of the deployable permissions: the tool and the classes that may place it.
struct DeployableClasses {
    int tool;
    std::vector<int> classes;
};

/// The deployable permissions; a tool without a row is no deployable.
const std::vector<DeployableClasses>& DEPLOYABLE_CLASSES();

/// True when the class has a class table (0 to 17).
bool has_class_table(int class_id);

/// The selection a client's request stands for: the class (else the fallback, else the default
/// class), one tool per selectable slot, the common tools, then the constructs and editor items
/// the class allows. Never fails.
ClassSelection normalize_class_selection(
    int class_id, const std::vector<int>& loadout = {},
    const std::vector<std::string>& prefabs = {}, const std::vector<int>& ugc_tools = {},
    std::optional<int> fallback_class_id = std::nullopt,
    const std::vector<int>& disabled_tools = DEFAULT_DISABLED_TOOLS);

/// The loadout of normalize_class_selection for the class and the selected tools (absent counts
/// as empty) without the disabled tools. Never fails.
std::vector<int> complete_client_loadout(int class_id,
                                         const std::optional<std::vector<int>>& selected,
                                         const std::vector<int>& disabled_tools);

/// normalize_class_selection under the configuration's rules (plus `disabled_tools`), with the
/// Map Creator builder's constructs limited to the configured editor constructs while the Map
/// Creator runtime is on.
ClassSelection normalize_server_selection(
    const ServerConfig& config, int class_id, const std::vector<int>& loadout = {},
    const std::vector<std::string>& prefabs = {}, const std::vector<int>& ugc_tools = {},
    std::optional<int> fallback_class_id = std::nullopt,
    const std::vector<int>& disabled_tools = DEFAULT_DISABLED_TOOLS);

/// The requested names that match a configured editor construct (full case folding), spelled as
/// configured, each once, at most UGC_MAX_LOADOUT_PREFABS of them in request order.
std::vector<std::string> select_ugc_prefabs(const std::vector<std::string>& requested,
                                            const std::vector<std::string>& configured);

/// Whether the player's current life may hold the tool. Never throws.
bool equipped_tool_authorized(const Player& player, int tool);

/// equipped_tool_authorized, and the tool is the one the player holds. Never throws.
bool active_tool_authorized(const Player& player, int tool);

/// Whether the player may perform the deployable action of the tool. Never throws.
bool deployable_authorized(const Player& player, int tool);

/// Whether the player carries a live machine gun that names it. Never throws.
bool _mounted_machine_gun_authorized(const Player& player, const KelvarnServer* server);

}  // namespace kelvarn
