// Bots alone play the zone modes on a small flat map in a live server on loopback: they take
// hills in multi-hill and territories in territory control, so owners change.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bot_match.h"
#include "modes/multi_hill_mode.h"
#include "modes/territory_control_mode.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

class BotZoneModes : public test::JoinedClientsTest {
  protected:
    // Plays `mode` with eight bots until `owned` holds, at most eight minutes of game (a
    // territory takes about one; a loaded machine slows the worker against the game loop, and
    // once took more than four); the game loops it took, or -1.
    std::int64_t play_until(const std::string& mode, const std::function<bool(BaseMode&)>& owned) {
        static const test::FixtureMap map("zones", [](int, int) { return 200; });
        start([&](ServerConfig& config) { test::bots_only(config, map, mode, 8, 39); });
        if (!live->call([&] { return live->server().bots != nullptr; })) return -1;
        return test::play_until(*live, 480.0, [&](KelvarnServer& server) {
            return server.mode != nullptr && owned(*server.mode);
        });
    }
};

TEST_F(BotZoneModes, BotsTakeAHillInMultiHill) {
    const std::int64_t loops = play_until("mh", [](BaseMode& mode) {
        auto& hills = dynamic_cast<MultiHillMode&>(mode);
        for (const auto& [zone, owner] : hills.zone_owner)
            if (owner) return true;
        return false;
    });
    EXPECT_GE(loops, 0) << "no hill was taken";
}

TEST_F(BotZoneModes, BotsTakeATerritoryInTerritoryControl) {
    // The owners the round starts with; any change later is a capture or a neutralisation.
    std::vector<int> first;
    const std::int64_t loops = play_until("tc", [&first](BaseMode& mode) {
        auto& control = dynamic_cast<TerritoryControlMode&>(mode);
        if (control.territories.empty()) return false;
        if (first.empty()) {
            for (const auto& territory : control.territories) first.push_back(territory.owner);
            return false;
        }
        for (std::size_t i = 0; i < control.territories.size() && i < first.size(); ++i)
            if (control.territories[i].owner != first[i]) return true;
        return false;
    });
    EXPECT_GE(loops, 0) << "no territory changed owner";
    RecordProperty("game_loops", static_cast<int>(loops));
}

}  // namespace
}  // namespace kelvarn::bots
