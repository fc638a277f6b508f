// A bots-only team deathmatch in the classic behaviour on a small flat map, in a live server on
// loopback: a medic bot places a medpack by a wounded teammate and the pack heals someone.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "bot_match.h"
#include "server/bots/runtime/bot_director.h"
#include "server/entities/device_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "support/joined_clients.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

class BotMedic : public test::JoinedClientsTest {};

TEST_F(BotMedic, AMedicPlacesAPackThatHealsATeammate) {
    static const test::FixtureMap map("flat", [](int, int) { return 200; });
    start([](ServerConfig& config) {
        test::bots_only(config, map, "tdm", 12, 45);
        config.bots.behavior_version = "classic";
    });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    const bool has_medic = live->call([&] {
        for (const PlayerPtr& bot : live->server().bots->bots)
            if (bot->class_id == retail::CLASS_MEDIC) return true;
        return false;
    });
    ASSERT_TRUE(has_medic) << "the class choice gave no team a medic";

    // Every five seconds every bot but the medics is wounded to 50, as a fight would leave it.
    const std::int64_t first_loop = live->call([&] { return live->server().loop_count; });
    // Two minutes of game: a loaded machine slows the worker against the game loop.
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    std::set<int> packs;
    bool healed = false;
    std::int64_t loops = 0;
    std::int64_t wounded_at = -300;
    while (std::chrono::steady_clock::now() < deadline && loops < 120 * 60 && !healed) {
        std::this_thread::sleep_for(100ms);
        live->call([&] {
            KelvarnServer& server = live->server();
            loops = server.loop_count - first_loop;
            // Counted from the last wounding, not sampled, since a poll can come late.
            if (loops - wounded_at >= 300) {
                wounded_at = loops;
                for (const PlayerPtr& bot : server.bots->bots)
                    if (bot->alive && bot->class_id != retail::CLASS_MEDIC && bot->health > 50)
                        bot->health = 50;
            }
            for (const MapEntityPtr& entity : server.entity_registry.all()) {
                if (entity->type != retail::MEDPACK_ENTITY) continue;
                packs.insert(entity->entity_id);
                const auto* pack = dynamic_cast<const MedpackBehavior*>(entity->behavior.get());
                if (pack != nullptr && pack->uses < retail::MEDPACK_USES()) healed = true;
            }
        });
    }
    EXPECT_FALSE(packs.empty()) << "after " << loops << " loops";
    EXPECT_TRUE(healed) << packs.size() << " packs placed";
}

}  // namespace
}  // namespace kelvarn::bots
