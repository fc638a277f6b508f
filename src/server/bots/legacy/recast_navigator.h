#pragma once

// The legacy worker's optional native navigation: a tiled navigation mesh built by Recast from
// floor triangles the world extracts per tile, and Detour crowd steering per bot. Everything is
// in the native y-up frame, where a map point (x, y, z) is (x, -(z + 2.25), y). Every member may
// throw; the world catches and falls back to its own search. One owner, worker thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class dtNavMesh;
class dtNavMeshQuery;
class dtCrowd;

namespace kelvarn::bots::legacy {

using NativeVector = std::array<float, 3>;

// What the world needs of a native navigator.
class NativeNavigator {
  public:
    virtual ~NativeNavigator() = default;
    /// Whether the instance can be used.
    virtual bool ready() const = 0;
    /// Tiles holding navigation data.
    virtual int tile_count() const = 0;
    /// Replaces the tile's navigation data from floor triangles (three floats a vertex, three
    /// vertex indices a triangle); true when the tile is usable.
    virtual bool build_tile(int tile_x, int tile_y, const std::vector<float>& vertices,
                            const std::vector<int>& triangles, const NativeVector& bounds_min,
                            const NativeVector& bounds_max) = 0;
    /// Drops the tile; true when done.
    virtual bool remove_tile(int tile_x, int tile_y) = 0;
    /// The steering of one agent (created at `start` when unknown) toward `end`: three
    /// components, or another length for none.
    virtual std::vector<float> crowd_steer(int agent_id, const NativeVector& start,
                                           const NativeVector& end, const NativeVector& velocity,
                                           float max_speed, float max_acceleration,
                                           float step_seconds) = 0;
    virtual void remove_crowd_agent(int agent_id) = 0;
};

using NativeNavigatorFactory = std::function<std::unique_ptr<NativeNavigator>()>;

class RecastNavigator final : public NativeNavigator {
  public:
    static constexpr int TILES = 16;
    static constexpr float TILE_SIZE = 32.0f;
    static constexpr int MAX_AGENTS = 128;

    /// Throws std::runtime_error when Detour cannot allocate its mesh or crowd.
    RecastNavigator();
    ~RecastNavigator() override;
    RecastNavigator(const RecastNavigator&) = delete;
    RecastNavigator& operator=(const RecastNavigator&) = delete;

    bool ready() const override { return ready_; }
    int tile_count() const override;
    bool build_tile(int tile_x, int tile_y, const std::vector<float>& vertices,
                    const std::vector<int>& triangles, const NativeVector& bounds_min,
                    const NativeVector& bounds_max) override;
    bool remove_tile(int tile_x, int tile_y) override;
    std::vector<float> crowd_steer(int agent_id, const NativeVector& start, const NativeVector& end,
                                   const NativeVector& velocity, float max_speed,
                                   float max_acceleration, float step_seconds) override;
    void remove_crowd_agent(int agent_id) override;

  private:
    struct Agent {
        int index = -1;
        NativeVector target{};
        bool has_target = false;
    };

    dtNavMesh* mesh_ = nullptr;
    dtNavMeshQuery* query_ = nullptr;
    dtCrowd* crowd_ = nullptr;
    std::map<int, Agent> agents_;
    bool ready_ = false;
};

/// Makes a RecastNavigator.
std::unique_ptr<NativeNavigator> make_recast_navigator();

}  // namespace kelvarn::bots::legacy
