// A bots-only team deathmatch in the classic behaviour on a flat map, in a live server on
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
        test::bots_only(config, map, "tdm", 4, 45);
        config.bots.population_mode = "admin";
        config.bots.behavior_version = "classic";
    });
    BotDirector* director = live->call([&] { return live->server().bots.get(); });
    ASSERT_NE(director, nullptr);
    // The drawn roster is replaced by one side of a medic and three soldiers: with an enemy in
    // sight a bot fights instead of giving support, and how soon a drawn match lets the medic
    // out of the fight had a tail past two minutes of game.
    live->await<bool>([director]() -> asio::awaitable<bool> {
        for (const PlayerPtr& bot : std::vector<PlayerPtr>(director->bots))
            co_await director->remove_bot(bot, true);
        co_return true;
    });
    for (const int class_id : {retail::CLASS_MEDIC, retail::CLASS_SOLDIER, retail::CLASS_SOLDIER,
                               retail::CLASS_SOLDIER}) {
        const PlayerPtr bot =
            live->await<PlayerPtr>([director, class_id]() -> asio::awaitable<PlayerPtr> {
                return director->add_bot(retail::TEAM1, std::nullopt, class_id);
            });
        ASSERT_TRUE(bot);
        ASSERT_EQ(live->call([&] { return bot->class_id; }), class_id);
    }

    // Every five seconds every bot but the medics is wounded to 50, as a fight would leave it.
    // Two minutes of game: a loaded machine slows the worker against the game loop.
    std::set<int> packs;
    bool healed = false;
    std::int64_t wounded_at = -300;
    const std::int64_t loops = test::play_until(*live, 120.0, [&](KelvarnServer& server) {
        // Counted from the last wounding, not sampled, since a poll can come late.
        if (server.loop_count - wounded_at >= 300) {
            wounded_at = server.loop_count;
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
        return healed;
    });
    EXPECT_FALSE(packs.empty()) << "in " << loops << " loops";
    EXPECT_TRUE(healed) << packs.size() << " packs placed";
}

}  // namespace
}  // namespace kelvarn::bots
