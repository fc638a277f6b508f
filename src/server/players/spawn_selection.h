#pragma once

// Where each new life of a TEAM1 or TEAM2 player starts. A small random sample of the team's
// spawn candidates is scored against the live enemies (distance and sight), recent deaths of the
// team, recent spawns and nearby allies, and one of the best three is drawn weighted by score;
// a base that enemies watch sends lives to the team's wider region. With a map loaded there is
// always an answer: the candidate pools, then a coarse grid of dry columns near the team and
// anywhere, then the water at the team's anchor (emergency_spawn).
//
// The work runs inside the respawn pass, so every call has fixed ceilings: at most
// SAMPLE_COUNT revalidations per sample and three samples, at most MAX_SIGHT_CHECKS traces per
// scored candidate, EMERGENCY_MAX_CHECKS column tests per emergency pass; the wider pool and the
// dry grid are cached in the record. Gameplay thread only; the record lives on the server
// object and is tied to one mode instance and one loaded map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "shared/retail_enums.h"

namespace kelvarn {
class KelvarnServer;
class Player;
namespace vrnlib {
class World;
}
namespace world {
class WorldManager;
}
}  // namespace kelvarn

namespace kelvarn::spawn_selection {

// A player position (eye point), z growing downward.
using Position = std::array<double, 3>;
// A horizontal point or column.
using PlanePoint = std::array<double, 2>;
using Column = std::array<int, 2>;

inline constexpr std::size_t SAMPLE_COUNT = 20;
inline constexpr double COMFORT_DISTANCE = 64.0;
inline constexpr double DANGER_RADIUS = 14.0;
inline constexpr double ENEMY_SIGHT_RANGE = 72.0;
inline constexpr int MAX_SIGHT_CHECKS = 6;
inline constexpr double DEATH_MEMORY_SECONDS = 20.0;
inline constexpr double DEATH_RADIUS = 10.0;
inline constexpr double SPAWN_MEMORY_SECONDS = 6.0;
inline constexpr double STACK_RADIUS = 3.0;
inline constexpr double SUPPORT_RADIUS = 24.0;
inline constexpr std::size_t TOP_CHOICES = 3;
inline constexpr double HOT_BASE_SCORE = -3.0;
inline constexpr int EMERGENCY_GRID_STEP = 8;
inline constexpr int EMERGENCY_MAX_CHECKS = 96;
inline constexpr double EMERGENCY_CACHE_SECONDS = 15.0;
inline constexpr std::size_t EMERGENCY_SPREAD = 3;

inline constexpr std::size_t DEATH_MEMORY_LIMIT = 128;
inline constexpr std::size_t SPAWN_MEMORY_LIMIT = 64;
// A wider-region pick must beat the base pick by more than this.
inline constexpr double WIDER_REGION_MARGIN = 1.0;
// The answer of emergency_spawn without a loaded map.
inline constexpr Position NO_MAP_SPAWN{256.0, 256.0, 230.0};

// One remembered death or spawn; time in monotonic seconds.
struct SpawnMemory {
    double time = 0.0;
    int team = 0;
    double x = 0.0;
    double y = 0.0;
};

// The dry columns of the coarse emergency grid, with the time (monotonic) and the world's
// topology version when they were read.
struct DryGrid {
    double built_at = 0.0;
    std::uint64_t topology_version = 0;
    std::vector<Column> columns;
};

// Running totals of the work done, kept across record resets; the budgets are read from here.
struct SpawnWork {
    std::uint64_t samples = 0;           // pools sampled
    std::uint64_t revalidations = 0;     // candidates tested again on the current terrain
    std::uint64_t scored = 0;            // positions scored
    std::uint64_t sight_traces = 0;      // enemy-to-spot traces
    std::uint64_t emergency_checks = 0;  // live column tests of the emergency search
    std::uint64_t grid_builds = 0;       // dry-grid reads
};

// What the module remembers of one mode instance on one loaded map.
struct SpawnIntel {
    // Identity only: the mode is never reached through this pointer.
    const void* mode = nullptr;
    // Identity of the loaded map's world; a new load makes a new world (and control block).
    std::weak_ptr<vrnlib::World> map;
    std::deque<SpawnMemory> deaths;  // at most DEATH_MEMORY_LIMIT, oldest first
    std::deque<SpawnMemory> spawns;  // at most SPAWN_MEMORY_LIMIT, oldest first
    // Team -> the columns of its wider region, computed once (an empty list included).
    std::map<int, std::vector<Column>> region_candidates;
    std::optional<DryGrid> dry_grid;
    SpawnWork work;
};

/// The server's record for the active mode and loaded map, replaced by an empty one (work
/// totals kept) when either changed.
SpawnIntel& spawn_intel(KelvarnServer& server);

/// A threat-aware spawn position for the player, or none when the module does not apply (no
/// world manager, no loaded map, a team that is not playable) or the team's candidates cannot
/// be produced. Without `rng` the process-wide generator is used.
std::optional<Position> choose_team_spawn(KelvarnServer& server, const Player& player,
                                          std::mt19937* rng = nullptr);

/// Remembers where a playable-team life ended; ignores an unusable team or position.
void record_death(KelvarnServer& server, const Player& player);

/// A position for the team from the coarse dry grid nearest `near` (else the team's anchor),
/// else the water at the anchor; NO_MAP_SPAWN without a loaded map. Never fails.
Position emergency_spawn(KelvarnServer& server, int team,
                         std::optional<PlanePoint> near = std::nullopt);

/// The mode's proposal when it is safe for the player's team, else the nearest safe column
/// within 6 blocks of it, else the emergency spawn around it. Never fails.
Position rescue_spawn(KelvarnServer& server, const Player& player,
                      const std::optional<Position>& candidate);

/// A standing position on the column of (x, y), lifted until the body is free of solid cells;
/// on open water a position in the water.
Position water_fallback(world::WorldManager& world, double x, double y);

// --- the parts of the choice, open to tests ---------------------------------------------------

struct ScoredSpawn {
    Position position{};
    double score = 0.0;
};

// Eye points of the other live players on playable teams.
struct Threats {
    std::vector<Position> enemies;
    std::vector<Position> allies;
};

/// The eyes of every other alive, spawned player on a playable team, split by the player's team.
Threats collect_threats(const KelvarnServer& server, const Player& player);

/// The score of one spawn position for the team (higher is better), jitter included.
double score_spawn_position(const world::WorldManager& world, SpawnIntel& intel,
                            const Position& position, int team, const Threats& threats, double now,
                            std::mt19937& rng);

/// One of the first TOP_CHOICES of a list ordered best first, drawn with weight (score - the
/// lowest of them + 0.5); none for an empty list.
std::optional<ScoredSpawn> weighted_pick(const std::vector<ScoredSpawn>& ordered,
                                         std::mt19937& rng);

}  // namespace kelvarn::spawn_selection
