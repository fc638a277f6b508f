#pragma once

// The survivors' refuge in the Zombie mode: one spot near the survivors, higher than its
// surroundings, flat and dry, where the survivor bots gather and fortify. The election is an
// incremental job over a grid of candidate columns (one candidate per step), so its owner can
// spread it over several objective rebuilds; `ZombieRefuge` keeps the standing refuge of a round
// and decides when to elect anew. Column heights use the world's convention: z grows downward
// and 239 is the waterbed. Gameplay thread, except the region loader below.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modes/zombie_mode.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

namespace refuge {
inline constexpr int MAP_SIZE = 512;
inline constexpr int WATER_SURFACE_Z = 238;
inline constexpr double PLAYER_ABOVE_SURFACE = 2.25;
inline constexpr int SEARCH_RADIUS = 56;
inline constexpr int GRID_STEP = 4;
inline constexpr int MAX_CANDIDATES = 1200;
inline constexpr double BREACH_RADIUS = 6.0;
inline constexpr double HEIGHT_TOLERANCE = 3.0;
inline constexpr double EXCLUSION_RADIUS = 12.0;
inline constexpr double EXCLUSION_SECONDS = 90.0;
inline constexpr double UNREACHED_SECONDS = 45.0;
inline constexpr double REACH_RADIUS = 12.0;
inline constexpr double _REFUGE_ELECTION_BUDGET_SECONDS = 0.002;
}  // namespace refuge

// The z of a column's topmost solid cell (239 outside the map).
using SurfaceHeight = std::function<int(int, int)>;
// A column's walkable-region label; 0 is none.
using RegionLookup = std::function<std::uint32_t(int, int)>;
// Seconds of some steady clock.
using SecondsClock = std::function<double()>;

/// Whether a zombie stands within planar `radius` of the refuge and within `height_tolerance`
/// of its height.
bool refuge_breached(const Vector3& refuge, const std::vector<Vector3>& zombies,
                     double radius = refuge::BREACH_RADIUS,
                     double height_tolerance = refuge::HEIGHT_TOLERANCE);

// One election: step until it reports done, then read the elected point (none when no
// candidate qualified). Each step examines at most one candidate column (26 height reads).
class RefugeElectionJob {
  public:
    RefugeElectionJob(SurfaceHeight surface_z, const std::vector<Vector3>& survivors,
                      const std::vector<Vector3>& zombies = {},
                      const std::vector<Vector3>& exclude = {}, RegionLookup region_of = {},
                      int search_radius = refuge::SEARCH_RADIUS, int step = refuge::GRID_STEP,
                      int max_candidates = refuge::MAX_CANDIDATES);
    /// At most one candidate; true once the result is there.
    bool step();
    bool done() const { return done_; }
    /// The refuge point (column centre, body height above the top), once done.
    const std::optional<Vector3>& result() const { return best_; }
    int candidates() const { return counted_; }

  private:
    bool _advance();
    void _examine(int x, int y);

    SurfaceHeight surface_z_;
    RegionLookup region_of_;
    std::set<std::uint32_t> allowed_;
    std::vector<std::pair<double, double>> excluded_;
    double cx_ = 0.0, cy_ = 0.0;
    std::optional<std::pair<double, double>> horde_;
    int radius_ = 0, step_ = 1, cap_ = 0;
    int x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
    int x_ = 0, y_ = 0;
    std::optional<std::pair<int, int>> pending_;
    int counted_ = 0;
    bool done_ = false;
    std::optional<Vector3> best_;
    double best_score_ = 0.0;
};

/// The election run to its end.
std::optional<Vector3> elect_refuge(SurfaceHeight surface_z, const std::vector<Vector3>& survivors,
                                    const std::vector<Vector3>& zombies = {},
                                    const std::vector<Vector3>& exclude = {},
                                    RegionLookup region_of = {},
                                    int search_radius = refuge::SEARCH_RADIUS,
                                    int step = refuge::GRID_STEP,
                                    int max_candidates = refuge::MAX_CANDIDATES);

// What one objective rebuild knows of the Zombie round.
struct RefugeView {
    const void* mode = nullptr;  // identity of the mode object
    std::string map_name;
    ZombiePhase phase = ZombiePhase::WAITING;
    std::vector<Vector3> survivors;  // living survivors
    std::vector<Vector3> zombies;    // living, spawned zombies
    SurfaceHeight surface_z;         // empty when the world offers no heights
    RegionLookup region_of;          // empty while loading or without a navigation cache
};

// The survivor team's standing refuge through a round: elected when none stands, re-elected
// when a zombie breaches it or when nobody reached it 45 s after its election, cleared while a
// round waits for players or when the mode or map changes. Owned by the director.
class ZombieRefuge {
  public:
    struct Standing {
        Vector3 position;
        double elected_at = 0.0;
        int generation = 0;
    };

    /// `budget_clock` measures the election allowance per call (a steady clock by default).
    explicit ZombieRefuge(SecondsClock budget_clock = {},
                          double budget_seconds = refuge::_REFUGE_ELECTION_BUDGET_SECONDS);
    // Its election job refers back to it.
    ZombieRefuge(const ZombieRefuge&) = delete;
    ZombieRefuge& operator=(const ZombieRefuge&) = delete;

    /// The "zombie_refuge" snapshot for this rebuild, or none; `now` is monotonic seconds.
    /// Contains its own failures (debug log, refuge and job dropped, nothing published).
    std::optional<ObjectiveSnapshot> objective(const RefugeView& view, double now);
    /// After a failure: drops the standing refuge and the job.
    void fail(const std::exception& error);

    const std::optional<Standing>& standing() const { return refuge_; }
    bool electing() const { return job_ != nullptr; }
    std::size_t excluded() const { return history_.size(); }

  private:
    std::optional<ObjectiveSnapshot> _objective(const RefugeView& view, double now);

    struct Job {
        std::string reason;
        RefugeElectionJob election;
        std::optional<Standing> previous;
    };

    SecondsClock budget_clock_;
    double budget_seconds_;
    // The current call's heights; a job outlives the call that made it, the world's height
    // function does not. Empty between calls.
    SurfaceHeight surface_;
    std::optional<Standing> refuge_;
    std::vector<std::pair<Vector3, double>> history_;
    std::optional<std::pair<const void*, std::string>> epoch_;
    std::unique_ptr<Job> job_;
};

// The walkable-region labels of one map's navigation cache, loaded off the gameplay thread.
// The loader writes the labels, then sets `done` (release); the reader looks at the labels only
// after seeing `done` (acquire), and never changes them.
struct RefugeRegions {
    std::atomic<bool> done{false};
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> labels;
    bool loaded = false;

    std::uint32_t at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

/// Reads `<map>.botnav` in `maps_folder`, checks it was made from `raw` and keeps its region
/// labels in `into`; any failure leaves `into` unloaded. Sets `done` last in every case.
void _load_refuge_regions(std::shared_ptr<const std::string> raw, std::filesystem::path maps_folder,
                          std::string map_name, std::shared_ptr<RefugeRegions> into);

// The director's region cache: one map key (name, file CRC32) at a time, loaded once per key
// on a detached "BotRefugeRegions" thread.
class RefugeRegionCache {
  public:
    /// The lookup of this map, or none while it loads or without a verified cache.
    RegionLookup lookup(const std::string& map_name, std::uint32_t crc,
                        const std::shared_ptr<const std::string>& raw,
                        const std::filesystem::path& maps_folder);
    /// Whether a loader thread is still at work.
    bool loading() const { return loading_ && !loading_->done.load(std::memory_order_acquire); }

  private:
    using Key = std::pair<std::string, std::uint32_t>;
    std::optional<Key> cached_key_;
    std::shared_ptr<const RefugeRegions> cached_;
    std::optional<Key> loading_key_;
    std::shared_ptr<RefugeRegions> loading_;
};

}  // namespace kelvarn::bots
