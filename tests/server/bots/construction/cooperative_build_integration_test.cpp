// Two real bots of one team build a requested wall together in a live team deathmatch on loopback.
// A test-only worker feeds each real perception frame to the cooperative coordinator over its
// own collision copy and returns its orders as intents to the real director, so every block
// passes the server's normal block authority and the worker only ever sees committed changes.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include "../runtime/bot_match.h"
#include "server/base/clock.h"
#include "server/bots/construction/cooperative_behavior.h"
#include "server/bots/construction/schematic_model.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/live_server.h"
#include "support/queued_supervisor.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

constexpr int GROUND = 200;

class FlatArena {
  public:
    FlatArena() {
        std::filesystem::create_directories(dir_.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return GROUND; }, 0xFF557744u);
        writer.remove(0, 0, GROUND);
        writer.write(dir_.path() / "maps" / "flat.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

// Decides each frame at once with the coordinator; gameplay thread only, like the director.
class CooperativeSupervisor : public test::QueuedIntentSupervisor {
  public:
    void start(Shared<MapSnapshot> snapshot) override { world.load(*snapshot); }
    void publish_map(Shared<MapSnapshot> snapshot) override { world.load(*snapshot); }
    void discard_timeline() override { intents.clear(); }
    void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                              std::int64_t topology_version) override {
        world.apply(WorldDelta{map_epoch, topology_version, {change}});
        committed.push_back(change);
    }
    bool submit_frame(Shared<PerceptionFrame> frame) override {
        const PlayerSnapshot* self = nullptr;
        for (const PlayerSnapshot& p : frame->players)
            if (p.player_id == frame->observer_id && p.generation == frame->observer_generation)
                self = &p;
        if (self == nullptr || !self->alive || !self->spawned) return true;
        const auto order = coordinator.decide(*frame, *self, nullptr, nullptr);
        roles[self->player_id][order ? order->role : "none"]++;
        if (!order) return true;
        auto intent = std::make_shared<BotIntent>();
        intent->bot_id = self->player_id;
        intent->bot_generation = self->generation;
        intent->life_id = self->life_id;
        intent->frame_id = frame->frame_id;
        intent->map_epoch = frame->map_epoch;
        intent->mode_epoch = frame->mode_epoch;
        intent->topology_version = frame->topology_version;
        intent->created_at = frame->created_at;
        intent->expires_at = frame->created_at + 0.4;
        intent->debug_role = order->role;
        intent->debug_goal = order->goal;
        intent->priority =
            order->urgent ? BotIntentPriority::SURVIVAL : BotIntentPriority::TRAVERSAL;
        if (order->look) intent->look = LookIntent{*order->look};
        if (order->action.kind != BotActionKind::NONE) {
            intent->action = order->action;
            intent->tool_id = order->action.tool_id;
        } else if (order->tool_id >= 0) {
            intent->tool_id = order->tool_id;
        } else if (!order->hold) {
            // Straight-line steering is enough on flat ground.
            const double dx = order->goal.x - self->position.x;
            const double dy = order->goal.y - self->position.y;
            const double length = std::hypot(dx, dy);
            if (length > std::min(order->arrival_radius, 0.25))
                intent->movement.direction = {dx / length, dy / length, 0.0};
        }
        intents.push_back(std::move(intent));
        return true;
    }

    nav::SimpleVoxelWorld world;
    CooperativeBehavior coordinator{world};
    std::vector<VoxelChange> committed;
    std::map<int, std::map<std::string, int>> roles;
};

// The scene leaves nothing to the bots' luck or the machine's pace: each bot stands beside one
// half of a wall of two halves ten columns apart. The lower rows are the only steps open at first
// and a bot claims one step at a time, so each bot builds a half's lower row, whichever decides
// first; no body of one reaches the other's half, and nothing else is asked of them.
TEST(CooperativeBuild, BotsOfATeamBuildARequestedWallThroughTheBlockAuthority) {
    static FlatArena arena;
    ServerConfig config;
    config.maps_path = arena.maps();
    config.default_map = "flat";
    config.default_mode = "tdm";
    config.max_players = 8;
    config.auto_balance = false;
    config.bots.population_mode = "admin";
    config.bots.seed = 38;
    config.bots.perception_hz = 10.0;
    config.bots.friendly_mischief = false;  // nothing but the wall to do
    test::LiveServer live(std::move(config));
    live.start();

    CooperativeSupervisor* worker = nullptr;
    live.call([&] {
        auto owned = std::make_unique<CooperativeSupervisor>();
        worker = owned.get();
        live.server().bots = std::make_unique<BotDirector>(live.server(), std::move(owned));
    });
    BotDirector* director = live.call([&] { return live.server().bots.get(); });
    live.await<bool>([director]() -> asio::awaitable<bool> {
        co_await director->start(0);
        co_return true;
    });
    std::vector<PlayerPtr> builders;
    for (int i = 0; i < 2; ++i) {
        builders.push_back(live.await<PlayerPtr>([director]() -> asio::awaitable<PlayerPtr> {
            co_return co_await director->add_bot(retail::TEAM1);
        }));
        ASSERT_TRUE(builders.back());
    }
    test::play_until(live, 10.0, [&](KelvarnServer&) {
        return std::all_of(builders.begin(), builders.end(),
                           [](const PlayerPtr& p) { return p->alive; });
    });
    std::vector<schematics::Cell> wall;
    for (const int y0 : {250, 260})
        for (int y = y0; y < y0 + 5; ++y)
            for (const int z : {GROUND - 1, GROUND - 2}) wall.push_back({256, y, z});
    const int site_id = live.call([&] {
        for (std::size_t i = 0; i < builders.size(); ++i) {
            const double y = 252.5 + 10.0 * static_cast<double>(i);
            // A bot still waiting for its first spawn is spawned here, like one that is alive is
            // moved here.
            if (builders[i]->alive) {
                builders[i]->set_position(253.5, y, GROUND - 2.25);
            } else {
                builders[i]->spawn(253.5, y, GROUND - 2.25);
            }
            // Some classes spawn without blocks; both builders get a stock to build with.
            builders[i]->blocks = std::max<std::int64_t>(builders[i]->blocks, 100);
        }
        schematics::SchematicSite* site = worker->coordinator.request_schematic(
            retail::TEAM1,
            schematics::structure_placement("split_wall", wall, std::nullopt, "cover"),
            Vector3{256.5, 257.5, GROUND - 2.25}, monotonic_seconds(), {});
        return site ? site->site_id : -1;
    });
    ASSERT_GT(site_id, 0);
    // Played in the server's own game loops: a loaded machine gets the same game time, not less.
    test::play_until(live, 60.0, [&](KelvarnServer&) {
        const auto& sites = worker->coordinator.sites.sites;
        auto it = sites.find(site_id);
        return it == sites.end() || !it->second.active();
    });
    live.call([&] {
        const auto& sites = worker->coordinator.sites.sites;
        ASSERT_TRUE(sites.contains(site_id));
        const schematics::SchematicSite& site = sites.at(site_id);
        std::string failures;
        for (const auto& [key, count] : worker->coordinator.sites.metrics)
            failures += " " + key + "=" + std::to_string(count);
        for (const TaskEvent& e : worker->coordinator.teams.events)
            if (e.kind == "tasks_failed") failures += " failed:" + e.reason;
        EXPECT_GT(site.completed_at, 0.0) << "abandoned: " << site.abandoned << failures;
        world::WorldManager& server_world = *live.server().world_manager;
        for (const auto& [cell, token] : site.plan.placement.cells) {
            EXPECT_TRUE(server_world.get_solid(cell[0], cell[1], cell[2]))
                << cell[0] << " " << cell[1] << " " << cell[2];
            EXPECT_TRUE(worker->world.solid(cell[0], cell[1], cell[2]));
        }
        // Every cell the worker holds solid in the site came from a committed change.
        for (const VoxelChange& change : worker->committed)
            EXPECT_EQ(server_world.get_solid(change.x, change.y, change.z), change.solid);
        std::string roles;
        for (const auto& [id, seen] : worker->roles) {
            roles += " bot " + std::to_string(id) + ":";
            for (const auto& [role, n] : seen) roles += " " + role + "=" + std::to_string(n);
        }
        int contributors = 0;
        for (const auto& [player, cells] : site.cells_by_builder)
            if (cells > 0) ++contributors;
        EXPECT_GE(contributors, 2) << "the wall was built together:" << failures << roles;
        EXPECT_GE(worker->roles.size(), 2u) << roles;
        EXPECT_GT(worker->coordinator.teams.metrics["actions_requested"], 0);
    });
    live.await<bool>([director]() -> asio::awaitable<bool> {
        co_await director->close();
        co_return true;
    });
    live.call([&] { live.server().bots.reset(); });
    live.stop();
}

}  // namespace
}  // namespace kelvarn::bots
