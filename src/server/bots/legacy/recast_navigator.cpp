/*
 * Builds navigation tiles from floor triangles and steers bots over them with a Detour crowd. A
 * tile build runs the Recast stages from voxels to polygons and then swaps the result into the
 * mesh that the query and the crowd both read. Steering keeps a crowd agent per bot between calls,
 * corrects it to the bot's reported position, renews its target when that has moved enough, and
 * returns the velocity the crowd wants. Tile changes and steering are refused unless the
 * constructor's setup succeeded.
 */
#include "server/bots/legacy/recast_navigator.h"

#include <DetourCommon.h>
#include <DetourCrowd.h>
#include <DetourNavMesh.h>
#include <DetourNavMeshBuilder.h>
#include <DetourNavMeshQuery.h>
#include <Recast.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvarn::bots::legacy {

namespace {

// One map cell is two Recast cells each way, so a one-cell step and a 0.45 body radius resolve.
constexpr float CELL_SIZE = 0.5f;
constexpr float CELL_HEIGHT = 0.5f;
constexpr float AGENT_HEIGHT = 2.0f;
constexpr float AGENT_RADIUS = 0.45f;
constexpr float AGENT_CLIMB = 1.0f;
// With Detour's 32-bit references, 256 tiles take 8 bits and 16384 polygons take 14, which leaves
// the 10 salt bits that mesh init demands. Raising either limit makes init fail.
constexpr int MAX_TILE_POLYS = 1 << 14;
constexpr int MAX_QUERY_NODES = 4096;
// Half sizes of the search box around a target, in the y-up frame: 2 to each side, 4 up and down.
constexpr float PLACEMENT_EXTENTS[3] = {2.0f, 4.0f, 2.0f};
// An agent farther than this from the bot is placed again rather than slid along its corridor.
constexpr float AGENT_DRIFT = 1.5f;
constexpr float TARGET_MOVE = 0.5f;

// Frees a Recast object on every way out of the tile build, early returns included. The
// constructor throws on null, so the build can dereference without checks; copying is barred
// because two owners would free the same object twice.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p;
    explicit Owned(T* value) : p(value) {
        if (!p) throw std::runtime_error("Recast allocation failed");
    }
    ~Owned() { Free(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T& operator*() const { return *p; }
    T* operator->() const { return p; }
};

}  // namespace

RecastNavigator::RecastNavigator() {
    mesh_ = dtAllocNavMesh();
    query_ = dtAllocNavMeshQuery();
    crowd_ = dtAllocCrowd();
    // The destructor does not run when a constructor throws, so whatever was allocated has to be
    // freed here. The Detour free functions accept null.
    if (!mesh_ || !query_ || !crowd_) {
        dtFreeCrowd(crowd_);
        dtFreeNavMeshQuery(query_);
        dtFreeNavMesh(mesh_);
        throw std::runtime_error("Detour allocation failed");
    }
    dtNavMeshParams params{};
    params.orig[0] = 0.0f;
    params.orig[1] = 0.0f;
    params.orig[2] = 0.0f;
    params.tileWidth = TILE_SIZE;
    params.tileHeight = TILE_SIZE;
    params.maxTiles = TILES * TILES;
    params.maxPolys = MAX_TILE_POLYS;
    // The mesh comes first because the query and the crowd are set up on it. A failure here does
    // not throw; it leaves the object alive but not ready.
    ready_ = dtStatusSucceed(mesh_->init(&params)) &&
             dtStatusSucceed(query_->init(mesh_, MAX_QUERY_NODES)) &&
             crowd_->init(MAX_AGENTS, AGENT_RADIUS, mesh_);
}

RecastNavigator::~RecastNavigator() {
    // The crowd and the query hold pointers to the mesh, so the mesh goes last.
    dtFreeCrowd(crowd_);
    dtFreeNavMeshQuery(query_);
    dtFreeNavMesh(mesh_);
}

// Counts occupied slots in layer 0. A tile that was built successfully but has no polygons is not
// in the mesh and so is not counted.
int RecastNavigator::tile_count() const {
    int count = 0;
    for (int ty = 0; ty < TILES; ++ty)
        for (int tx = 0; tx < TILES; ++tx)
            if (mesh_->getTileRefAt(tx, ty, 0)) ++count;
    return count;
}

bool RecastNavigator::remove_tile(int tile_x, int tile_y) {
    if (!ready_) return false;
    const dtTileRef ref = mesh_->getTileRefAt(tile_x, tile_y, 0);
    // An absent tile counts as removed, which lets a first build go through the same path as a
    // rebuild.
    if (!ref) return true;
    return dtStatusSucceed(mesh_->removeTile(ref, nullptr, nullptr));
}

bool RecastNavigator::build_tile(int tile_x, int tile_y, const std::vector<float>& vertices,
                                 const std::vector<int>& triangles, const NativeVector& bounds_min,
                                 const NativeVector& bounds_max) {
    if (!ready_ || tile_x < 0 || tile_x >= TILES || tile_y < 0 || tile_y >= TILES) return false;
    if (vertices.size() % 3 != 0 || triangles.size() % 3 != 0) return false;
    const int vertex_count = int(vertices.size() / 3);
    const int triangle_count = int(triangles.size() / 3);
    // Recast follows these indices without bounds checks, so a bad one must be stopped here.
    for (const int index : triangles)
        if (index < 0 || index >= vertex_count) return false;

    rcConfig cfg{};
    cfg.cs = CELL_SIZE;
    cfg.ch = CELL_HEIGHT;
    cfg.walkableSlopeAngle = 45.0f;
    // Converts body sizes to whole cells, rounding against the agent: height 2.0 / 0.5 gives 4,
    // climb 1.0 / 0.5 gives 2, and radius 0.45 / 0.5 is rounded up to 1.
    cfg.walkableHeight = int(std::ceil(AGENT_HEIGHT / cfg.ch));
    cfg.walkableClimb = int(std::floor(AGENT_CLIMB / cfg.ch));
    cfg.walkableRadius = int(std::ceil(AGENT_RADIUS / cfg.cs));
    cfg.maxEdgeLen = int(12.0f / cfg.cs);
    cfg.maxSimplificationError = 1.3f;
    cfg.minRegionArea = 4;
    cfg.mergeRegionArea = 20;
    cfg.maxVertsPerPoly = 6;
    cfg.tileSize = int(TILE_SIZE / cfg.cs);
    // The border lets erosion and region building at the tile's edge see floor beyond it. Here it
    // is 1 + 3 = 4 cells, so the 64-cell tile is built on a grid of 64 + 8 = 72 cells, and the
    // bounds below grow by 2.0 units on each horizontal side.
    cfg.borderSize = cfg.walkableRadius + 3;
    cfg.width = cfg.tileSize + cfg.borderSize * 2;
    cfg.height = cfg.tileSize + cfg.borderSize * 2;
    cfg.detailSampleDist = 6.0f * cfg.cs;
    cfg.detailSampleMaxError = cfg.ch;
    std::copy(bounds_min.begin(), bounds_min.end(), cfg.bmin);
    std::copy(bounds_max.begin(), bounds_max.end(), cfg.bmax);
    cfg.bmin[0] -= cfg.borderSize * cfg.cs;
    cfg.bmin[2] -= cfg.borderSize * cfg.cs;
    cfg.bmax[0] += cfg.borderSize * cfg.cs;
    cfg.bmax[2] += cfg.borderSize * cfg.cs;

    rcContext context(false);
    Owned<rcHeightfield, rcFreeHeightField> solid(rcAllocHeightfield());
    if (!rcCreateHeightfield(&context, *solid, cfg.width, cfg.height, cfg.bmin, cfg.bmax, cfg.cs,
                             cfg.ch))
        return false;
    // Zero is Recast's unwalkable area; the marking call only changes triangles within the slope
    // limit.
    std::vector<unsigned char> areas(std::size_t(triangle_count), 0);
    rcMarkWalkableTriangles(&context, cfg.walkableSlopeAngle, vertices.data(), vertex_count,
                            triangles.data(), triangle_count, areas.data());
    if (!rcRasterizeTriangles(&context, vertices.data(), vertex_count, triangles.data(),
                              areas.data(), triangle_count, *solid, cfg.walkableClimb))
        return false;
    // This filter can turn spans walkable, so it runs before the two that take walkability away
    // for ledges and low ceilings.
    rcFilterLowHangingWalkableObstacles(&context, cfg.walkableClimb, *solid);
    rcFilterLedgeSpans(&context, cfg.walkableHeight, cfg.walkableClimb, *solid);
    rcFilterWalkableLowHeightSpans(&context, cfg.walkableHeight, *solid);

    Owned<rcCompactHeightfield, rcFreeCompactHeightfield> compact(rcAllocCompactHeightfield());
    if (!rcBuildCompactHeightfield(&context, cfg.walkableHeight, cfg.walkableClimb, *solid,
                                   *compact))
        return false;
    // Pulls the floor back from walls by the body radius so that an agent's centre can follow
    // polygon edges. It has to precede the distance field and regions, which are computed from the
    // remaining area.
    if (!rcErodeWalkableArea(&context, cfg.walkableRadius, *compact)) return false;
    if (!rcBuildDistanceField(&context, *compact)) return false;
    if (!rcBuildRegions(&context, *compact, cfg.borderSize, cfg.minRegionArea, cfg.mergeRegionArea))
        return false;
    Owned<rcContourSet, rcFreeContourSet> contours(rcAllocContourSet());
    if (!rcBuildContours(&context, *compact, cfg.maxSimplificationError, cfg.maxEdgeLen, *contours))
        return false;
    Owned<rcPolyMesh, rcFreePolyMesh> polys(rcAllocPolyMesh());
    if (!rcBuildPolyMesh(&context, *contours, cfg.maxVertsPerPoly, *polys)) return false;
    Owned<rcPolyMeshDetail, rcFreePolyMeshDetail> detail(rcAllocPolyMeshDetail());
    if (!rcBuildPolyMeshDetail(&context, *polys, *compact, cfg.detailSampleDist,
                               cfg.detailSampleMaxError, *detail))
        return false;

    // The old tile stays in use until the new polygons exist, so a failure above changes nothing,
    // while one below leaves the slot empty. Removal must come before adding because Detour
    // refuses an occupied slot.
    if (!remove_tile(tile_x, tile_y)) return false;
    // Floors too small or too low for a body: the tile is known to hold nothing.
    if (polys->npolys == 0) return true;
    if (polys->nverts >= 0xffff) return false;
    for (int i = 0; i < polys->npolys; ++i) {
        // Recast's walkable marker becomes Detour area 0. The flag must be nonzero, since a
        // default query filter passes only polygons that share a flag bit with it.
        if (polys->areas[i] == RC_WALKABLE_AREA) polys->areas[i] = 0;
        polys->flags[i] = 1;
    }
    dtNavMeshCreateParams params{};
    params.verts = polys->verts;
    params.vertCount = polys->nverts;
    params.polys = polys->polys;
    params.polyAreas = polys->areas;
    params.polyFlags = polys->flags;
    params.polyCount = polys->npolys;
    params.nvp = polys->nvp;
    params.detailMeshes = detail->meshes;
    params.detailVerts = detail->verts;
    params.detailVertsCount = detail->nverts;
    params.detailTris = detail->tris;
    params.detailTriCount = detail->ntris;
    // These three are in world units, unlike the cell counts in the Recast configuration.
    params.walkableHeight = AGENT_HEIGHT;
    params.walkableRadius = AGENT_RADIUS;
    params.walkableClimb = AGENT_CLIMB;
    params.tileX = tile_x;
    params.tileY = tile_y;
    params.tileLayer = 0;
    std::copy(polys->bmin, polys->bmin + 3, params.bmin);
    std::copy(polys->bmax, polys->bmax + 3, params.bmax);
    params.cs = cfg.cs;
    params.ch = cfg.ch;
    params.buildBvTree = true;
    unsigned char* data = nullptr;
    int size = 0;
    if (!dtCreateNavMeshData(&params, &data, &size)) return false;
    // The flag hands the data to the mesh, which frees it on removal, but only if the add
    // succeeds; after a failure it is still ours to free.
    if (dtStatusFailed(mesh_->addTile(data, size, DT_TILE_FREE_DATA, 0, nullptr))) {
        dtFree(data);
        return false;
    }
    return true;
}

std::vector<float> RecastNavigator::crowd_steer(int agent_id, const NativeVector& start,
                                                const NativeVector& end,
                                                const NativeVector& velocity, float max_speed,
                                                float max_acceleration, float step_seconds) {
    if (!ready_ || agent_id < 0) return {};
    const dtQueryFilter* filter = crowd_->getFilter(0);
    auto known = agents_.find(agent_id);
    if (known != agents_.end()) {
        dtCrowdAgent* agent = crowd_->getEditableAgent(known->second.index);
        // Drift is measured between the crowd's position and the bot's real one: 1.2 units is
        // corrected in place, 2.0 gets a new agent. A replaced agent is created again further down
        // in this same call.
        const bool drifted = !agent || !agent->active ||
                             agent->state != DT_CROWDAGENT_STATE_WALKING ||
                             dtVdist(agent->npos, start.data()) > AGENT_DRIFT;
        if (drifted) {
            crowd_->removeAgent(known->second.index);
            agents_.erase(known);
            known = agents_.end();
        } else {
            agent->corridor.movePosition(start.data(), query_, filter);
            // The corridor may stop short of the reported position at the mesh's edge, so the
            // agent takes the corridor's result and not the raw input. The velocity is overwritten
            // with the bot's own.
            dtVcopy(agent->npos, agent->corridor.getPos());
            dtVcopy(agent->vel, velocity.data());
        }
    }
    if (known == agents_.end()) {
        dtCrowdAgentParams params{};
        params.radius = AGENT_RADIUS;
        params.height = AGENT_HEIGHT;
        params.maxAcceleration = max_acceleration;
        params.maxSpeed = max_speed;
        params.collisionQueryRange = AGENT_RADIUS * 12.0f;
        params.pathOptimizationRange = AGENT_RADIUS * 30.0f;
        // No visibility shortcut: it raycasts every agent's corridor at every crowd update, and
        // on the hilly map's mesh of small polygons those raycasts took 97% of the worker's
        // time (perf, an occupation match of 8 bots), enough that batches ran for seconds.
        // The corridor's corners still steer, and the body-width probe checks each heading.
        params.updateFlags = DT_CROWD_ANTICIPATE_TURNS | DT_CROWD_OPTIMIZE_TOPO;
        const int index = crowd_->addAgent(start.data(), &params);
        if (index < 0) return {};
        // No target yet, so the block below has to request one.
        known = agents_.emplace(agent_id, Agent{index, {}, false}).first;
        dtCrowdAgent* agent = crowd_->getEditableAgent(index);
        // A new crowd agent starts at rest; this gives it the bot's present motion.
        if (agent) dtVcopy(agent->vel, velocity.data());
    }
    Agent& agent = known->second;
    // Measured from the last accepted target, so small moves add up: two shifts of 0.3 in one
    // direction make 0.6 and trigger a new request.
    if (!agent.has_target || dtVdist(agent.target.data(), end.data()) > TARGET_MOVE) {
        dtPolyRef ref = 0;
        float nearest[3];
        // The search can succeed and still find no polygon, hence the separate test of the
        // reference. Returning before the target is stored makes the next call try again.
        if (dtStatusFailed(
                query_->findNearestPoly(end.data(), PLACEMENT_EXTENTS, filter, &ref, nearest)) ||
            !ref)
            return {};
        if (!crowd_->requestMoveTarget(agent.index, ref, nearest)) return {};
        agent.target = end;
        agent.has_target = true;
    }
    // This steps every agent in the crowd, which is one reason each is pulled back to its bot's
    // position when next steered. The step is held between 0.01 and 1 second.
    crowd_->update(std::clamp(step_seconds, 0.01f, 1.0f), nullptr);
    const dtCrowdAgent* moved = crowd_->getAgent(agent.index);
    if (!moved || !moved->active || moved->state != DT_CROWDAGENT_STATE_WALKING) return {};
    // The wanted velocity, before the crowd applies its acceleration limit.
    return {moved->nvel[0], moved->nvel[1], moved->nvel[2]};
}

// Unknown ids are ignored. A later steer with the same id creates a new agent.
void RecastNavigator::remove_crowd_agent(int agent_id) {
    const auto known = agents_.find(agent_id);
    if (known == agents_.end()) return;
    crowd_->removeAgent(known->second.index);
    agents_.erase(known);
}

std::unique_ptr<NativeNavigator> make_recast_navigator() {
    return std::make_unique<RecastNavigator>();
}

}  // namespace kelvarn::bots::legacy
