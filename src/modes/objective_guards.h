#pragma once

// The checks that keep ground objectives fair in a world players dig and build: a pickup needs a
// clear line from the body, a buried, sealed or floating objective is moved somewhere reachable
// after a grace period, an idle or escape-flagged player does not count for a zone, and a pickup
// ends spawn protection. Every check reads server state only and fails open when that state
// cannot be read. Gameplay thread only.

#include <array>
#include <map>
#include <optional>
#include <string>

namespace kelvarn {

class KelvarnServer;
class Player;
namespace world {
class WorldManager;
}

namespace objective_guards {

using GuardPoint = std::array<double, 3>;

inline constexpr double STANDING = 2.25;
inline constexpr double DEFAULT_ENTOMB_SECONDS = 5.0;
inline constexpr double DEFAULT_AFK_SECONDS = 60.0;
// An air pocket of more cells than this counts as open.
inline constexpr int POCKET_BUDGET = 48;

/// `objective_entomb_seconds`, never below 0.
double entomb_seconds(const KelvarnServer& server);

/// Whether some point of the player's body sees the objective lying at `objective` (player space
/// when `player_space`), aiming `lift` above the surface it rests on.
bool pickup_line_of_sight(KelvarnServer& server, const Player& player, const GuardPoint& objective,
                          bool player_space, double lift = 0.5);

/// Why a ground objective at `position` cannot be reached now ("buried", "sealed", "floating"),
/// or none.
std::optional<std::string> ground_objective_trapped(world::WorldManager* world,
                                                    const GuardPoint& position, bool player_space);

/// A reachable resting place in the same column, or at the nearest dry column, in the space of
/// `position`.
GuardPoint resettle_surface(world::WorldManager& world, const GuardPoint& position,
                            bool player_space);

/// The top solid z of a column: the map's own query, else the world's surface scan.
int _column_top(world::WorldManager& world, int x, int y);

// The grace clock of trapped objectives, in the caller's clock; keys chosen by the mode.
template <class Key>
class TrapTimer {
  public:
    /// True once when the objective has been trapped for `seconds`; a free check forgets it.
    bool due(const Key& key, bool trapped, double now, double seconds) {
        if (!trapped) {
            started_.erase(key);
            return false;
        }
        const auto [it, inserted] = started_.try_emplace(key, now);
        if (now - it->second >= seconds) {
            started_.erase(it);
            return true;
        }
        return false;
    }
    void clear() { started_.clear(); }

  private:
    std::map<Key, double> started_;
};

/// Seconds the player has neither moved nor turned, as seen by the calls of this function.
double idle_seconds(KelvarnServer& server, const Player& player, std::optional<double> now = {});

/// Whether the player may count towards holding a zone: not idle past `objective_afk_seconds`
/// and not flagged by the escape watch.
bool presence_eligible(KelvarnServer& server, const Player& player, std::optional<double> now = {});

/// Ends the player's spawn protection when `objective_pickup_ends_spawn_protection` is on.
void end_spawn_protection_for_objective(KelvarnServer& server, Player& player);

}  // namespace objective_guards
}  // namespace kelvarn
