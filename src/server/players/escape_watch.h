#pragma once

// Exposes players who got outside the map volume, into the terrain or walled into a closed air
// pocket: such a player is shown to every client with the high-minimap marker (the one the
// modes give a flag carrier, a VIP or the last survivor) until it is back in a normal place.
// The mode's per-tick hook drives it; real work happens once per `escape_watch_interval`. The
// marker is the only thing it changes. The state sits on the server object and belongs to one
// mode instance. Gameplay thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvarn {

class BaseMode;
class Connection;
class KelvarnServer;
class Player;
namespace world {
class WorldManager;
}

namespace escape_watch {

// A flagged player is cleared after this many consecutive clean checks.
inline constexpr int CLEAR_AFTER_CHECKS = 2;
// Cells the sealed-pocket fill may visit before it calls the pocket open.
inline constexpr int ENTOMB_FILL_BUDGET = 256;
// Blocks below the bottom of the map (z 240) the feet may reach before "below_floor".
inline constexpr double BELOW_FLOOR_TOLERANCE = 1.0;
// Departed players whose last reference was a track, freed per tick: a map change leaves a
// whole roster of them, and freeing every one in one turn stalls it.
inline constexpr std::size_t RETIRED_RELEASES_PER_TICK = 8;

enum class Condition { out_of_bounds, below_floor, sky, embedded, entombed };

/// The condition's name as logs and modes see it ("out_of_bounds", ...).
std::string_view condition_name(Condition condition);

// One watched player.
struct Track {
    std::shared_ptr<Player> player;
    std::optional<Condition> condition;  // seen at the last check
    double since = 0.0;                  // monotonic: that condition first seen, uninterrupted
    // What the player is revealed for; kept while the mode owns the player's marker.
    std::optional<Condition> flagged;
    int clean_checks = 0;      // consecutive clean checks while flagged
    bool mode_marked = false;  // the mode owned the marker at the previous check
};

struct EscapeWatchState {
    std::uint64_t mode_key = 0;   // `instance_key` of the mode the state belongs to
    double next_check = 0.0;      // monotonic
    std::map<int, Track> tracks;  // player id -> track
    // Players of dropped tracks, waiting to be freed a few per tick.
    std::vector<std::shared_ptr<Player>> retired;
};

/// One throttled pass: `mode` defaults to the server's active mode, `now` to the monotonic
/// clock; `force` ignores the throttle. The mode's tick calls it every tick.
void tick(KelvarnServer& server, BaseMode* mode = nullptr, std::optional<double> now = {},
          bool force = false);
/// Sends one connection the marker of every flagged player still in the roster.
void reveal_to(KelvarnServer& server, Connection& connection);
/// The condition the player is revealed for; none also when the track is an earlier player's.
std::optional<std::string_view> is_flagged(const KelvarnServer& server, const Player& player);
/// Drops the player's track; hides its marker when it was flagged and the mode does not own it.
void forget(KelvarnServer& server, const Player& player);

/// The player's current condition, or none; `world` null (or without a map) skips the voxel
/// tests; `objective` enables the sealed-pocket test.
std::optional<Condition> classify(world::WorldManager* world, const Player& player, bool objective);
/// Whether the eye cell and the cell below it are both solid.
bool body_embedded(const world::WorldManager& world, const std::array<double, 3>& position);
/// Whether the air around the position is a closed pocket of at most `budget` cells without a
/// way to open sky.
bool pocket_sealed(world::WorldManager& world, const std::array<double, 3>& position,
                   int budget = ENTOMB_FILL_BUDGET);

}  // namespace escape_watch
}  // namespace kelvarn
