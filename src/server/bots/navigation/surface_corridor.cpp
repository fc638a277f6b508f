/*
 * Searches a grid of columns for a route, one slice per advance call, and then thins it to
 * waypoints. In flat mode a node is a column index with one stored support; with a lookup, the
 * node also encodes the support, so one column can hold several floors. Callers repeat advance
 * until done, and may exclude edges between slices. Failure and success both end in finish, so an
 * empty path once done means no route.
 */
#include "server/bots/navigation/surface_corridor.h"

#include <cmath>
#include <stdexcept>

namespace kelvarn::bots::nav {

namespace {
constexpr int WATER_LEVEL = 239;
}

SurfaceCorridorSearch::SurfaceCorridorSearch(std::vector<std::uint8_t> supports, int width,
                                             int height, int start, int target,
                                             std::set<NodeEdge> blocked, SurfaceLookup surface_at,
                                             int start_height, int target_height)
    : supports_(std::move(supports)),
      width_(width),
      height_(height),
      area_(std::int64_t(width) * height),
      blocked_(std::move(blocked)),
      surface_at_(std::move(surface_at)) {
    // Tests the member because the parameter has already been moved from. It must precede the node
    // conversions, which index the supports or divide by the area.
    if (width <= 0 || height <= 0 || std::int64_t(supports_.size()) != area_ || start < 0 ||
        start >= area_ || target < 0 || target >= area_)
        throw std::invalid_argument("invalid surface corridor dimensions/endpoints");
    start_ = surface_at_ ? node_of(start, start_height) : start;
    target_ = surface_at_ ? node_of(target, target_height) : target;
    target_level_ = level_of(target_);
    if (level_of(start_) >= WATER_LEVEL || target_level_ >= WATER_LEVEL) {
        finish(false);
        return;
    }
    costs_[start_] = 0.0;
    frontier_.push({0.0, start_, 0.0});
}

// The inverse is division and remainder by the area. On a 4 by 3 grid, column 5 at level 2 becomes
// 5 + 2 * 12 = 29, and 29 / 12 = 2, 29 % 12 = 5.
std::int64_t SurfaceCorridorSearch::node_of(int column, int level) const {
    return std::int64_t(column) + std::int64_t(level) * area_;
}

int SurfaceCorridorSearch::level_of(std::int64_t node) const {
    if (surface_at_) return int(node / area_);
    return supports_[std::size_t(node)];
}

void SurfaceCorridorSearch::exclude_edge(int sx, int sy, int s_support, int tx, int ty,
                                         int t_support) {
    const int from = sy * width_ + sx;
    const int to = ty * width_ + tx;
    if (surface_at_) {
        blocked_.insert({node_of(from, s_support), node_of(to, t_support)});
    } else {
        blocked_.insert({from, to});
    }
}

void SurfaceCorridorSearch::finish(bool found) {
    if (found) {
        // Follows parents back to the start, which never gets a parent of its own because it is
        // closed before its neighbours are looked at.
        std::vector<std::int64_t> nodes{target_};
        while (nodes.back() != start_) nodes.push_back(parents_.at(nodes.back()));
        std::reverse(nodes.begin(), nodes.end());
        // An edge may be excluded after the search has already used it, so the finished route is
        // checked again. One hit drops the whole route, leaving the path empty; the search does
        // not resume.
        bool refused = false;
        for (std::size_t i = 1; i < nodes.size() && !refused; ++i)
            refused = blocked_.count({nodes[i - 1], nodes[i]}) > 0;
        if (!refused) {
            std::size_t last_kept = 0;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                // Ends, turns and level changes are kept, plus a point at least every 8 nodes. A
                // straight level run of 20 nodes keeps 0, 8, 16 and 19. Testing the ends first
                // also keeps the neighbour reads below in range.
                bool keep = i == 0 || i + 1 == nodes.size() || i >= last_kept + 8;
                if (!keep) {
                    const std::int64_t in = nodes[i] - nodes[i - 1];
                    const std::int64_t out = nodes[i + 1] - nodes[i];
                    keep = in != out || level_of(nodes[i]) != level_of(nodes[i - 1]) ||
                           level_of(nodes[i]) != level_of(nodes[i + 1]);
                }
                if (!keep) continue;
                last_kept = i;
                const int column = column_of(nodes[i]);
                path_.push_back({double(column % width_) + 0.5, double(column / width_) + 0.5,
                                 double(level_of(nodes[i])) - 2.25});
            }
        }
    }
    done_ = true;
    // The search state is released here, so only the path and the expansion count outlast it.
    frontier_ = {};
    costs_.clear();
    parents_.clear();
    closed_.clear();
}

void SurfaceCorridorSearch::advance() {
    if (done_) return;
    static constexpr int DX[4] = {1, 0, -1, 0};
    static constexpr int DY[4] = {0, 1, 0, -1};
    const int target_column = column_of(target_);
    const int tx = target_column % width_;
    const int ty = target_column / width_;
    for (int taken = 0; taken < CORRIDOR_SLICE_EXPANSIONS; ++taken) {
        if (frontier_.empty() || expansions_ >= CORRIDOR_MAX_EXPANSIONS) return finish(false);
        const Entry entry = frontier_.top();
        frontier_.pop();
        // Outdated entries count too, so a slice stays bounded even when it pops nothing useful.
        ++expansions_;
        const auto known = costs_.find(entry.node);
        // A cheaper way to a node pushes a second entry instead of changing the first. The older
        // one no longer matches the recorded cost and is skipped here.
        if (known == costs_.end() || known->second != entry.cost || closed_.count(entry.node))
            continue;
        closed_.insert(entry.node);
        if (entry.node == target_) return finish(true);
        const int column = column_of(entry.node);
        const int x = column % width_;
        const int y = column / width_;
        const int level = level_of(entry.node);
        for (int d = 0; d < 4; ++d) {
            const int nx = x + DX[d];
            const int ny = y + DY[d];
            if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
            const int ncolumn = ny * width_ + nx;
            std::optional<int> support;
            if (surface_at_) {
                support = surface_at_(nx, ny, level);
            } else {
                support = supports_[std::size_t(ncolumn)];
            }
            if (!support) continue;
            // The neighbour's identity depends on its support in layered mode, so the lookup must
            // come first.
            const std::int64_t neighbour = surface_at_ ? node_of(ncolumn, *support) : ncolumn;
            if (closed_.count(neighbour)) continue;
            const int rise = *support - level;
            if (*support >= WATER_LEVEL || rise < -2 || rise > 1) continue;
            if (blocked_.count({entry.node, neighbour})) continue;
            // A level step costs 1.0 and a change of two levels costs 1.8, so flat ground is
            // preferred.
            const double cost = entry.cost + 1.0 + 0.4 * std::abs(rise);
            const auto seen = costs_.find(neighbour);
            if (seen != costs_.end() && !(cost < seen->second)) continue;
            // The cap applies to new nodes only; improving a known node adds nothing to the map.
            if (seen == costs_.end() && costs_.size() >= CORRIDOR_MAX_DISCOVERED)
                return finish(false);
            costs_[neighbour] = cost;
            parents_[neighbour] = entry.node;
            // Uses the same weights as the step cost, so the unscaled value never exceeds the true
            // remainder. Scaling by 1.25 pulls the search toward the target at the price of routes
            // up to a quarter dearer than the best. With cost 10, 4 columns left and 2 levels off,
            // the priority is 10 + 1.25 * 4.8 = 16.
            const double heuristic =
                std::abs(nx - tx) + std::abs(ny - ty) + 0.4 * std::abs(*support - target_level_);
            frontier_.push({cost + 1.25 * heuristic, neighbour, cost});
        }
    }
}

}  // namespace kelvarn::bots::nav
