#pragma once

// The long view past large obstacles: a weighted A* over standing supports across the whole map
// that yields a dry route as a few corner points. Guidance only; every corner is still reached by
// the local route search. Resumable: each advance spends one bounded slice and keeps its frontier,
// and both total work and kept nodes are capped. Owned by one bot's controller state.

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots::nav {

inline constexpr int CORRIDOR_SLICE_EXPANSIONS = 512;
inline constexpr int CORRIDOR_MAX_EXPANSIONS = 32768;
inline constexpr std::size_t CORRIDOR_MAX_DISCOVERED = 32768;

// The support near `level` of column (x, y), or none.
using SurfaceLookup = std::function<std::optional<int>(int x, int y, int level)>;
using NodeEdge = std::pair<std::int64_t, std::int64_t>;

class SurfaceCorridorSearch {
  public:
    /// Throws std::invalid_argument "invalid surface corridor dimensions/endpoints" for a bad
    /// grid or an end outside it. A lookup switches to layered mode (one node per column and
    /// support); an end on water or without support finishes at once without a path.
    SurfaceCorridorSearch(std::vector<std::uint8_t> supports, int width, int height, int start,
                          int target, std::set<NodeEdge> blocked = {},
                          SurfaceLookup surface_at = {}, int start_height = 0,
                          int target_height = 0);

    /// Spends one slice (at most 512 frontier entries); nothing once done.
    void advance();
    /// Refuses the directed edge from then on (supports are ignored in flat mode).
    void exclude_edge(int sx, int sy, int s_support, int tx, int ty, int t_support);

    bool done() const { return done_; }
    const std::vector<Vector3>& path() const { return path_; }
    int expansions() const { return expansions_; }

  private:
    struct Entry {
        double priority;
        std::int64_t node;
        double cost;
        bool operator>(const Entry& o) const {
            if (priority != o.priority) return priority > o.priority;
            if (node != o.node) return node > o.node;
            return cost > o.cost;
        }
    };
    std::int64_t node_of(int column, int level) const;
    int level_of(std::int64_t node) const;
    int column_of(std::int64_t node) const { return int(node % area_); }
    void finish(bool found);

    std::vector<std::uint8_t> supports_;
    int width_;
    int height_;
    std::int64_t area_;
    std::int64_t start_;
    std::int64_t target_;
    int target_level_ = 0;
    std::set<NodeEdge> blocked_;
    SurfaceLookup surface_at_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> frontier_;
    std::unordered_map<std::int64_t, double> costs_;
    std::unordered_map<std::int64_t, std::int64_t> parents_;
    std::unordered_set<std::int64_t> closed_;
    bool done_ = false;
    int expansions_ = 0;
    std::vector<Vector3> path_;
};

}  // namespace kelvarn::bots::nav
