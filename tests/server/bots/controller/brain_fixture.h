#pragma once

// Fixture maps, frames and a kinematic stand-in body for the bot brain: the body moves along
// each intent's motion on the same collision world the brain plans on, stepping up one cell
// (two with a jump), falling down any ledge, sliding along walls and swimming at the waterbed.

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/controller/worker_loop.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::test {

inline constexpr std::uint32_t GROUND = 0xFF557744u;

// A 512 map whose columns have the given top z; a top of 240 or more leaves the column water.
inline MapSnapshot map_snapshot(const std::function<int(int, int)>& top, std::int64_t epoch = 1) {
    kelvarn::test::VxlWriter writer(512, 240);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const int z = top(x, y);
            if (z < 240) writer.fill_column(x, y, z, GROUND);
        }
    writer.fill_column(511, 511, 239, GROUND);  // keeps the file full height
    MapSnapshot snapshot;
    snapshot.map_epoch = epoch;
    const auto bytes = writer.bytes();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    snapshot.map_name = "fixture";
    return snapshot;
}

inline Vector3 standing(double x, double y, int support) {
    return {x, y, support - nav::PLAYER_SUPPORT_OFFSET};
}

inline PlayerSnapshot bot(int id, int team, const Vector3& position) {
    PlayerSnapshot p;
    p.player_id = id;
    p.generation = 1;
    p.team = team;
    p.alive = true;
    p.spawned = true;
    p.is_bot = true;
    p.position = position;
    p.eye = {position.x, position.y, position.z - 1.0};
    p.life_id = 1;
    return p;
}

// A frame for `observer` among `players`, with the enemy team's anchor at `anchor` so that the
// patrol policy sends the observer near it.
inline PerceptionFrame frame_for(const std::vector<PlayerSnapshot>& players, int observer,
                                 double now, std::int64_t frame_id,
                                 std::optional<Vector3> anchor = std::nullopt,
                                 std::int64_t epoch = 1, std::int64_t topology = 0) {
    PerceptionFrame frame;
    frame.frame_id = frame_id;
    frame.map_epoch = epoch;
    frame.topology_version = topology;
    frame.observer_id = observer;
    frame.observer_generation = 1;
    frame.created_at = now;
    for (const PlayerSnapshot& p : players)
        if (p.player_id == observer)
            frame.players.insert(frame.players.begin(), p);
        else
            frame.players.push_back(p);
    if (anchor) {
        for (int team : {2, 3}) {
            ObjectiveSnapshot o;
            o.kind = "team_anchor";
            o.team = team;
            o.position = *anchor;
            frame.objectives.push_back(o);
        }
    }
    return frame;
}

// A brain over a flat map at support 200 with its own planning budget.
struct FlatBrain {
    FlatBrain() : world(std::make_shared<nav::PlanningBudget>(24.0, 8.0)), brain(world) {
        world.load(map_snapshot([](int, int) { return 200; }));
    }
    nav::SimpleVoxelWorld world;
    SimpleBotBrain brain;
};

// The stand-in body of one bot.
struct KinematicBody {
    PlayerSnapshot snapshot;
    std::optional<BotIntent> intent;
    // Columns the body cannot enter although the map lets it (an obstacle only it meets).
    std::set<std::pair<int, int>> barriers;

    // Moves for `seconds` along the held intent.
    void step(const nav::SimpleVoxelWorld& world, double seconds) {
        if (!intent) return;
        const MovementIntent& m = intent->movement;
        const double length = std::hypot(m.direction.x, m.direction.y);
        const bool swimming = snapshot.wade;
        const double speed = swimming ? 2.0 : (m.sprint ? 6.0 : 4.0);
        const int substeps = std::max(1, static_cast<int>(std::ceil(seconds / 0.025)));
        const double dt = seconds / substeps;
        const bool jump = m.jump || m.affordance == MovementAffordance::JUMP ||
                          m.affordance == MovementAffordance::JETPACK;
        for (int i = 0; i < substeps; ++i) {
            if (length > 1e-6) {
                const double scale = std::min(1.0, length) / length;
                move_axis(world, m.direction.x * scale * speed * dt, 0.0, jump);
                move_axis(world, 0.0, m.direction.y * scale * speed * dt, jump);
            }
            settle(world);
        }
        snapshot.eye = {snapshot.position.x, snapshot.position.y, snapshot.position.z - 1.0};
    }

    int support() const { return nav::expected_support(snapshot.position.z); }

  private:
    void move_axis(const nav::SimpleVoxelWorld& world, double dx, double dy, bool jump) {
        const Vector3 next{snapshot.position.x + dx, snapshot.position.y + dy, snapshot.position.z};
        const int x = static_cast<int>(std::floor(next.x)),
                  y = static_cast<int>(std::floor(next.y));
        if (barriers.contains({x, y})) return;
        const int here = support();
        const auto found = world.surface(x, y, snapshot.position.z, 16, 2, true);
        if (!found) return;
        // A smaller support is higher ground.
        const int rise = here - found->support_z;
        if (rise > (jump ? 2 : 1)) return;
        snapshot.position.x = next.x;
        snapshot.position.y = next.y;
        if (rise > 0) snapshot.position.z = found->support_z - nav::PLAYER_SUPPORT_OFFSET;
    }

    void settle(const nav::SimpleVoxelWorld& world) {
        const int x = static_cast<int>(std::floor(snapshot.position.x));
        const int y = static_cast<int>(std::floor(snapshot.position.y));
        // Falls to the first standing place below the feet.
        for (int z = support(); z <= nav::WATER_SUPPORT_Z; ++z) {
            if (z == nav::WATER_SUPPORT_Z || world.solid(x, y, z)) {
                snapshot.position.z = z - nav::PLAYER_SUPPORT_OFFSET;
                break;
            }
        }
        snapshot.wade = support() >= nav::WATER_SUPPORT_Z;
        snapshot.grounded = !snapshot.wade;
    }
};

// Runs bots on the world for `seconds` of frame time at 8 decisions a second, giving each
// frame the given anchor, until `done` holds. Returns the frame time reached.
inline double run_bots(nav::SimpleVoxelWorld& world, SimpleBotBrain& brain,
                       std::vector<KinematicBody>& bodies, const Vector3& anchor, double seconds,
                       const std::function<bool()>& done,
                       const std::function<void(double)>& each = {}) {
    static std::int64_t frame_id = 0;
    double now = 1.0;
    for (; now < seconds + 1.0; now += 0.125) {
        std::vector<PlayerSnapshot> players;
        for (const KinematicBody& body : bodies) players.push_back(body.snapshot);
        for (KinematicBody& body : bodies) {
            const PerceptionFrame frame =
                frame_for(players, body.snapshot.player_id, now, ++frame_id, anchor,
                          world.map_epoch(), world.topology_version());
            if (auto intent = decide_current_frame(world, brain, frame)) body.intent = intent;
        }
        for (KinematicBody& body : bodies) body.step(world, 0.125);
        if (each) each(now);
        if (done()) break;
    }
    return now;
}

}  // namespace kelvarn::bots::test
