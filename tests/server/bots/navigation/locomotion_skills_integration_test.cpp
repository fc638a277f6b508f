// Real bots in a live server on loopback climb a six-level cliff to their goal with their own
// blocks. The locomotion skill driver decides for them from the director's real perception
// frames (a test supervisor stands in for the worker thread, whose brain is not part of this
// folder), and every block goes through the server's block authority.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "server/bots/navigation/locomotion_skill_driver.h"
#include "server/bots/navigation/skill_geometry.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/worker_supervisor.h"
#include "server/world/world_manager.h"
#include "support/joined_clients.h"
#include "support/queued_supervisor.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

constexpr int GROUND = 200;
constexpr int CLIFF_TOP = 194;  // six levels above the ground
constexpr int CLIFF_X = 112;    // the cliff covers x >= CLIFF_X

int top_of(int x, int y) {
    return x >= CLIFF_X && x <= 150 && y >= 80 && y <= 140 ? CLIFF_TOP : GROUND;
}

class CliffMap {
  public:
    CliffMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        kelvarn::test::VxlWriter writer(512, 240);
        writer.heightmap(top_of, 0xFF557744u);
        writer.remove(0, 0, GROUND);  // keeps the loader from shifting the ground down
        writer.write(dir_.path() / "maps" / "cliff.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    kelvarn::test::TempDir dir_;
};

// The worker's place, on the gameplay thread: its own collision world kept in step with the
// committed changes, and one skill driver answering each frame with the climb toward the goal.
// It owns everything it reads: the server keeps deciding until the fixture stops it, after the
// test body's locals are gone.
class SkillSupervisor : public kelvarn::test::QueuedIntentSupervisor {
  public:
    // The goal and the directive of each bot, by player id.
    struct Order {
        Vector3 goal;
        std::string directive;
    };
    void start(Shared<MapSnapshot> snapshot) override { world_.load(*snapshot); }
    void publish_map(Shared<MapSnapshot> snapshot) override { world_.load(*snapshot); }
    void discard_timeline() override { intents.clear(); }
    void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                              std::int64_t topology_version) override {
        WorldDelta delta;
        delta.map_epoch = map_epoch;
        delta.topology_version = topology_version;
        delta.changed_cells = {change};
        world_.apply(delta);
    }

    bool submit_frame(Shared<PerceptionFrame> frame) override {
        ++frames[frame->observer_id];
        // Small rosters come in roster order, so the observer is found by its id.
        const auto it = std::find_if(
            frame->players.begin(), frame->players.end(),
            [&](const PlayerSnapshot& p) { return p.player_id == frame->observer_id; });
        if (it == frame->players.end()) return true;
        const PlayerSnapshot& self = *it;
        const auto found = orders.find(self.player_id);
        if (found == orders.end() || !self.alive) return true;
        const SkillRequest order =
            SkillRequest::from_directive(found->second.directive, found->second.goal, self);
        const auto command = driver_.request(self, frame->profile, order, frame->created_at);
        if (!command || command->status != "running") return true;
        auto intent = std::make_shared<BotIntent>();
        intent->bot_id = self.player_id;
        intent->bot_generation = frame->observer_generation;
        intent->frame_id = frame->frame_id;
        intent->map_epoch = frame->map_epoch;
        intent->mode_epoch = frame->mode_epoch;
        intent->topology_version = frame->topology_version;
        intent->created_at = frame->created_at;
        intent->expires_at = frame->created_at + 0.4;
        intent->life_id = self.life_id;
        intent->movement.direction = command->direction;
        intent->movement.jump = command->jump;
        intent->movement.crouch = command->crouch;
        intent->movement.sneak = command->sneak;
        intent->movement.sprint = command->sprint;
        intent->movement.affordance = command->affordance;
        if (command->look) intent->look = LookIntent{*command->look};
        intent->tool_id = command->tool_id >= 0 ? command->tool_id : self.weapon_tool;
        intent->action = command->action;
        intent->secondary_fire = command->secondary;
        intent->priority = BotIntentPriority::TRAVERSAL;
        intent->debug_role = command->role;
        roles_.insert(command->role);
        note_builds(command->action);
        intents.push_back(std::move(intent));
        return true;
    }
    std::map<int, int> frames;
    std::map<int, Order> orders;  // loop thread only

    const LocomotionSkillDriver& driver() const { return driver_; }
    const std::set<SkillCell>& asked_cells() const { return asked_; }
    const std::set<std::string>& roles() const { return roles_; }

  private:
    // Every cell a block or a block line of the skills asked for.
    void note_builds(const BotAction& action) {
        if (!action.position) return;
        const SkillCell first{floor_cell(action.position->x), floor_cell(action.position->y),
                              floor_cell(action.position->z)};
        if (action.kind == BotActionKind::BUILD) asked_.insert(first);
        if (action.kind != BotActionKind::BUILD_LINE || !action.end_position) return;
        const SkillCell last{floor_cell(action.end_position->x), floor_cell(action.end_position->y),
                             floor_cell(action.end_position->z)};
        SkillCell c = first;
        for (int i = 0; i < 64; ++i) {
            asked_.insert(c);
            if (c == last) break;
            for (int axis = 0; axis < 3; ++axis)
                c[axis] += (last[axis] > c[axis]) - (last[axis] < c[axis]);
        }
    }

    std::set<SkillCell> asked_;
    nav::SimpleVoxelWorld world_;
    LocomotionSkillDriver driver_{world_};
    std::set<std::string> roles_;
};

class LocomotionSkillsLive : public kelvarn::test::JoinedClientsTest {};

TEST_F(LocomotionSkillsLive, BotsBuildTheirWayUpACliffWithTheirOwnBlocks) {
    static CliffMap map;
    start([](ServerConfig& config) {
        config.maps_path = map.maps();
        config.default_map = "cliff";
        config.default_mode = "tdm";
        config.max_players = 16;
        config.bots.configured = true;
        config.bots.enabled = false;
        config.bots.population_mode = "admin";
        config.bots.perception_hz = 30.0;
        config.bots.seed = 37;
        config.fall_damage = false;
    });
    SkillSupervisor* supervisor = nullptr;
    live->call([&] {
        auto owned = std::make_unique<SkillSupervisor>();
        supervisor = owned.get();
        live->server().bots = std::make_unique<BotDirector>(live->server(), std::move(owned));
    });
    BotDirector* director = live->call([&] { return live->server().bots.get(); });
    live->await<bool>([director]() -> asio::awaitable<bool> {
        co_await director->start(0);
        co_return true;
    });

    // Two bots at the foot of the cliff, each with a goal on its top: one told to pillar up to the
    // goal's height, one to climb to the goal itself in whatever way its tools allow.
    struct Climber {
        PlayerPtr player;
        std::int64_t blocks_before = 0;
        Vector3 goal;
        std::string directive;
    };
    std::vector<Climber> climbers;
    for (const int y : {100, 120}) {
        const int team = y == 100 ? 2 : 3;
        PlayerPtr player = live->await<PlayerPtr>(
            [director, team]() -> asio::awaitable<PlayerPtr> { return director->add_bot(team); });
        ASSERT_TRUE(player);
        Climber climber;
        climber.player = player;
        climber.directive = y == 100 ? "pillar_up" : "climb";
        climber.goal = node_position({CLIFF_X + 2, y, CLIFF_TOP});
        live->call([&] {
            player->set_position(CLIFF_X - 3 + 0.5, y + 0.5, GROUND - SUPPORT_OFFSET);
            player->blocks = 40;
            climber.blocks_before = player->blocks;
            supervisor->orders[player->id] = {climber.goal, climber.directive};
        });
        climbers.push_back(climber);
    }

    const auto on_top = [&](const Climber& c) {
        return live->call([&] {
            const auto& q = c.player->position();
            const Vector3 p{q[0], q[1], q[2]};
            const SkillNode node = node_of(p);
            // A pillar rises in place to the goal's height; a climb ends near the goal, at its
            // level or one below it (dug into the cliff's edge); an idle body may still coast.
            if (!c.player->alive) return false;
            if (c.directive == "pillar_up") return node[2] <= CLIFF_TOP;
            return node[2] <= CLIFF_TOP + 1 && std::hypot(p.x - c.goal.x, p.y - c.goal.y) <= 3.0;
        });
    };
    // Both skills report done only once their bodies have landed on the last step.
    const auto both_done = [&] {
        return live->call([&] {
            const auto& metrics = supervisor->driver().metrics();
            return metrics.contains("pillar_up_done") && metrics.contains("climb_done");
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline && !both_done()) {
        std::this_thread::sleep_for(50ms);
    }
    for (const Climber& c : climbers) EXPECT_TRUE(on_top(c)) << "bot " << c.player->id;

    // The terrain differs from the map exactly by the blocks the skills asked for and the cells
    // they dug: each placed block cost one from the wallet and each dug cell gave one back.
    const auto [added, removed, net_spent, asked] = live->call([&] {
        const world::WorldManager& world = *live->server().world_manager;
        std::set<SkillCell> placed;
        std::set<SkillCell> dug;
        for (int x = CLIFF_X - 12; x <= CLIFF_X + 8; ++x)
            for (int y = 90; y <= 130; ++y)
                for (int z = CLIFF_TOP - 12; z <= GROUND + 2; ++z) {
                    const bool now = world.get_solid(x, y, z);
                    if (now && z < top_of(x, y)) placed.insert({x, y, z});
                    if (!now && z >= top_of(x, y)) dug.insert({x, y, z});
                }
        std::int64_t paid = 0;
        for (const Climber& c : climbers) paid += c.blocks_before - c.player->blocks;
        return std::make_tuple(placed, dug, paid, supervisor->asked_cells());
    });
    EXPECT_GE(added.size(), 6u) << "at least the pillar's six blocks";
    EXPECT_EQ(static_cast<std::int64_t>(added.size()) - static_cast<std::int64_t>(removed.size()),
              net_spent);
    for (const SkillCell& c : added) {
        EXPECT_TRUE(asked.contains(c)) << c[0] << " " << c[1] << " " << c[2];
    }
    // The pillar bot placed at least its six levels in its own column and dug nothing (a
    // re-plan after a failed jump may add a level).
    int pillar_blocks = 0;
    for (const SkillCell& c : added) pillar_blocks += c[1] == 100 ? 1 : 0;
    EXPECT_GE(pillar_blocks, 6);
    for (const SkillCell& c : added) {
        if (c[1] == 100) {
            EXPECT_EQ(c[0], CLIFF_X - 3) << "pillar blocks stand in its column";
        }
    }
    for (const SkillCell& c : removed) EXPECT_NE(c[1], 100);
    const auto [metrics, roles] = live->call(
        [&] { return std::make_pair(supervisor->driver().metrics(), supervisor->roles()); });
    EXPECT_EQ(metrics.count("pillar_up_done"), 1u);
    EXPECT_TRUE(roles.contains("pillar_up:pillar_place"));
    if (HasFailure()) {
        live->call([&] {
            for (auto [id, n] : supervisor->frames) std::printf("frames %d: %d\n", id, n);
            for (const Climber& c : climbers)
                std::printf("order %d: %d %s\n", c.player->id,
                            int(supervisor->orders.count(c.player->id)),
                            supervisor->driver().describe(PlayerSnapshot{}).c_str());
        });
        for (const auto& [name, count] : metrics)
            std::printf("%s=%ld\n", name.c_str(), long(count));
        for (const Climber& c : climbers) {
            live->call([&] {
                const auto& q = c.player->position();
                std::printf("bot %d alive=%d at %.2f %.2f %.2f blocks=%ld\n", c.player->id,
                            int(c.player->alive), q[0], q[1], q[2], long(c.player->blocks));
            });
        }
    }
}

}  // namespace
}  // namespace kelvarn::bots
