#pragma once

// A small terrain for the locomotion-skill tables: ground at a default level, column tops set per
// box, single cells made solid or air, optional cell health, and an atlas over the first
// `size` x `size` columns built from exactly these cells.

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "server/bots/navigation/navigation_atlas.h"
#include "server/bots/navigation/skill_geometry.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots::test {

class CellWorld : public WorldReader {
  public:
    explicit CellWorld(int ground = 200) : ground_(ground) {}

    // Columns x0..x1, y0..y1 solid from `top` down.
    CellWorld& box(int x0, int y0, int x1, int y1, int top) {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y) tops_[{x, y}] = top;
        return *this;
    }
    CellWorld& set(int x, int y, int z) {
        air_.erase({x, y, z});
        solid_.insert({x, y, z});
        return *this;
    }
    CellWorld& clear(int x, int y, int z) {
        solid_.erase({x, y, z});
        air_.insert({x, y, z});
        return *this;
    }
    CellWorld& health(int x, int y, int z, double value) {
        health_[{x, y, z}] = value;
        return *this;
    }
    void build_atlas(int size) {
        std::vector<nav::ColumnMask> masks;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                nav::ColumnMask mask;
                for (int z = 0; z < 240; ++z)
                    if (solid(x, y, z)) mask.set(z);
                masks.push_back(mask);
            }
        atlas_ = nav::NavigationAtlas::from_masks(masks, size, size);
    }

    bool solid(int x, int y, int z) const override {
        if (!in_map(x, y) || z < 0 || z > 239) return true;
        if (air_.contains({x, y, z})) return false;
        if (solid_.contains({x, y, z})) return true;
        const auto top = tops_.find({x, y});
        return z >= (top == tops_.end() ? ground_ : top->second);
    }
    std::optional<double> block_health(int x, int y, int z) const override {
        const auto it = health_.find({x, y, z});
        if (it == health_.end()) return std::nullopt;
        return it->second;
    }
    const nav::NavigationAtlas* atlas() const override { return atlas_ ? &*atlas_ : nullptr; }

  private:
    int ground_;
    std::map<std::pair<int, int>, int> tops_;
    std::set<SkillCell> solid_;
    std::set<SkillCell> air_;
    std::map<SkillCell, double> health_;
    std::optional<nav::NavigationAtlas> atlas_;
};

// Abilities of a body: a dig profile (or none), blocks and whether it carries the block tool.
inline ClimbAbilities abilities(std::optional<dig::DigProfile> profile, int blocks,
                                bool can_build = true) {
    ClimbAbilities a;
    a.dig = std::move(profile);
    a.blocks = can_build ? blocks : 0;
    a.can_build = can_build;
    return a;
}

// A slow column digger (not instant) and an instant one.
inline dig::DigProfile slow_column() {
    return {2, 0, 2.0, dig::DIG_COLUMN, 0.5, false};
}
inline dig::DigProfile instant_single() {
    return {0, 0, 7.0, dig::DIG_SINGLE, 0.6, false};
}

}  // namespace kelvarn::bots::test
