// Bots alone play a Zombie round in a live server on loopback, on flat ground with a platform
// ten blocks up on a single stem where the survivors spawn. The survivors are set on the
// platform before the round counts down (so it is elected their refuge, though nothing leads up
// to it), and the first infected, who would rise where they stood, rise on the ground beside it;
// from then on the bots play alone: the siege service finds the survivors out of reach, the
// horde digs the platform down and infects a survivor.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bot_match.h"
#include "modes/zombie_mode.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/collapse_analysis.h"
#include "server/bots/runtime/zombie_siege_service.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

constexpr int GROUND = 200;
constexpr int DECK = 190;  // the platform's top level; it is two levels thick
// The middle of the survivors' spawn region on a map without spawn zones.
constexpr int CENTRE_X = 384;
constexpr int CENTRE_Y = 256;
constexpr int HALF = 4;  // the platform is 9 x 9

bool on_deck(int x, int y) {
    return std::abs(x - CENTRE_X) <= HALF && std::abs(y - CENTRE_Y) <= HALF;
}

bool standing_on_deck(const Player& p) {
    const auto at = p.position();
    return on_deck(static_cast<int>(std::floor(at[0])), static_cast<int>(std::floor(at[1]))) &&
           at[2] < GROUND - 4.0;
}

class PlatformMap {
  public:
    PlatformMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return GROUND; }, 0xFF557744u);
        writer.remove(0, 0, GROUND);  // keeps the loader from shifting the ground down
        for (int x = CENTRE_X - HALF; x <= CENTRE_X + HALF; ++x)
            for (int y = CENTRE_Y - HALF; y <= CENTRE_Y + HALF; ++y)
                for (int z = DECK; z <= DECK + 1; ++z) writer.set(x, y, z, 0xFF887766u);
        for (int z = DECK + 2; z < GROUND; ++z) writer.set(CENTRE_X, CENTRE_Y, z, 0xFF887766u);
        writer.write(dir_.path() / "maps" / "platform.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

class BotZombieSiege : public test::JoinedClientsTest {};

TEST_F(BotZombieSiege, TheHordeDigsDownAPlatformOutOfReachAndInfectsASurvivor) {
    static PlatformMap map;
    start([](ServerConfig& config) {
        config.maps_path = map.maps();
        config.default_map = "platform";
        config.default_mode = "zom";
        config.max_players = 16;
        config.respawn_time = 2.0;
        // The countdown waits for all eight bots, so they stand on the deck when it begins.
        config.mode_settings["zom"] = ConfigTable{{"infection_delay", 8.0},
                                                  {"first_infected", std::int64_t{3}},
                                                  {"minimum_players", std::int64_t{8}},
                                                  {"time_limit", 1200.0},
                                                  {"zombie_respawn_time", 1.0}};
        config.bots.configured = true;
        config.bots.enabled = true;
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 8;
        config.bots.seed = 41;
        config.bots.perception_hz = 10.0;
    });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    // Cells of the stem and the deck that an infected bot removed: one was within reach of the
    // cell (a survivor on the deck can stand nearer to the stem's top than its digger).
    // Shared with the listener, which lives on the server until it is unsubscribed.
    const auto dug = std::make_shared<std::set<std::array<int, 3>>>();
    const std::uint64_t token = live->call([&] {
        KelvarnServer& server = live->server();
        return server.world_manager->subscribe_mutations([&server, dug](int x, int y, int z,
                                                                        bool solid, std::uint32_t,
                                                                        std::uint64_t) {
            if (solid || !(on_deck(x, y) && z >= DECK && z < GROUND)) return;
            for (const PlayerPtr& p : server.players) {
                if (!p || !p->alive || !p->spawned || !p->is_bot ||
                    p->team != ZombieMode::ZOMBIE_TEAM)
                    continue;
                const auto at = p->position();
                if (std::hypot(at[0] - (x + 0.5), at[1] - (y + 0.5), at[2] - (z + 0.5)) <= 6.0) {
                    dug->insert({x, y, z});
                    return;
                }
            }
        });
    });

    // Before the outbreak every survivor is set on the deck; at the outbreak the survivors
    // there are the stranded ones, and for ten seconds of game any infected player on the
    // deck is set on the ground 14 blocks from the stem.
    std::set<int> stranded;
    std::int64_t outbreak_loop = -1;
    std::optional<Vector3> refuge;  // the first one of the round
    bool refuge_reset = false;
    // The countdown waits for the eighth bot to join, then runs 8 s: three minutes of game.
    test::play_until(
        *live, 180.0,
        [&](KelvarnServer& server) {
            auto* zombie = dynamic_cast<ZombieMode*>(server.mode.get());
            if (zombie == nullptr) return false;
            if (zombie->phase == ZombiePhase::WAITING || zombie->phase == ZombiePhase::COUNTDOWN) {
                int slot = 0;
                for (const PlayerPtr& s : zombie->_living_survivors()) {
                    const double x = CENTRE_X - 2 + (slot % 3) * 2 + 0.5;
                    const double y = CENTRE_Y - 2 + (slot / 3 % 3) * 2 + 0.5;
                    ++slot;
                    if (!standing_on_deck(*s)) s->set_position(x, y, DECK - PLAYER_SUPPORT_OFFSET);
                }
                // The last joiner starts the countdown where it spawned, maybe before this poll
                // set it on the deck: the refuge is elected again once, with all of them there.
                if (zombie->phase == ZombiePhase::COUNTDOWN && !refuge_reset) {
                    server.bots->_zombie_refuge.reset();
                    refuge_reset = true;
                }
                return false;
            }
            if (zombie->phase != ZombiePhase::ACTIVE) return false;
            if (outbreak_loop < 0) {
                outbreak_loop = server.loop_count;
                for (const PlayerPtr& s : zombie->_living_survivors())
                    if (standing_on_deck(*s)) stranded.insert(s->id);
            }
            // The first infected would rise on the deck, which breaches the refuge and sends the
            // survivors elsewhere: they rise on the ground instead, 14 blocks from the stem.
            int rising = 0;
            for (auto& [id, site] : zombie->_infection_spawn_by_player) {
                if (!on_deck(static_cast<int>(std::floor(site[0])),
                             static_cast<int>(std::floor(site[1]))))
                    continue;
                const double angle = rising++ * 2.1 + 1.0;
                site = {CENTRE_X + 14.0 * std::cos(angle) + 0.5,
                        CENTRE_Y + 14.0 * std::sin(angle) + 0.5, GROUND - PLAYER_SUPPORT_OFFSET};
            }
            // The first refuge standing in the round (its election can still run at the outbreak
            // after a late reset).
            if (!refuge && server.bots->_zombie_refuge && server.bots->_zombie_refuge->standing())
                refuge = server.bots->_zombie_refuge->standing()->position;
            int slot = 0;
            for (const PlayerPtr& z : zombie->_zombies()) {
                if (!z->alive || !z->spawned || !standing_on_deck(*z)) continue;
                const double angle = slot++ * 2.1;
                z->set_position(CENTRE_X + 14.0 * std::cos(angle) + 0.5,
                                CENTRE_Y + 14.0 * std::sin(angle) + 0.5,
                                GROUND - PLAYER_SUPPORT_OFFSET);
            }
            return server.loop_count - outbreak_loop >= 600;
        },
        20ms);
    ASSERT_GE(outbreak_loop, 0) << "the outbreak never started";
    ASSERT_FALSE(stranded.empty()) << "no survivor stood on the deck at the outbreak";
    // The survivors were there before the countdown began: the deck is their refuge.
    ASSERT_TRUE(refuge) << "no refuge was published";
    EXPECT_EQ(*refuge, (Vector3{CENTRE_X + 0.5, CENTRE_Y + 0.5, DECK - PLAYER_SUPPORT_OFFSET}));

    // Until a cell was dug and a stranded survivor was infected; at most ten minutes of game.
    bool infected = false;
    std::size_t dug_cells = 0;
    std::set<int> besieged;
    const std::int64_t first_loop = live->call([&] { return live->server().loop_count; });
    std::int64_t loops = 0;
    test::play_until(*live, 600.0, [&](KelvarnServer& server) {
        loops = server.loop_count - first_loop;
        dug_cells = dug->size();
        // The stranded survivors still standing when the first cell was dug.
        if (dug_cells > 0 && besieged.empty()) {
            for (int id : stranded) {
                const PlayerPtr p = server.players.get(id);
                if (p && p->team == ZombieMode::SURVIVOR_TEAM) besieged.insert(id);
            }
        }
        for (int id : besieged) {
            const PlayerPtr p = server.players.get(id);
            if (p && p->team == ZombieMode::ZOMBIE_TEAM) infected = true;
        }
        return infected && dug_cells > 0;
    });
    // What the siege service saw and ordered.
    int isolated = 0;
    const std::string seen = live->call([&] {
        KelvarnServer& server = live->server();
        server.world_manager->unsubscribe_mutations(token);
        std::ostringstream out;
        if (server.bots->_siege_service)
            for (const auto& [name, value] : server.bots->_siege_service->stats()) {
                out << " " << name << "=" << value;
                if (name == "isolated") isolated = value;
            }
        return out.str();
    });
    EXPECT_GT(dug_cells, 0U) << "no infected bot dug at the platform in " << loops << " loops;"
                             << seen;
    // The siege service found the stranded survivors out of the horde's reach. Whether its
    // collapse plan or a dig order comes before the deck falls to the horde's own clawing is a
    // race the pace of the machine decides, so neither is required here.
    EXPECT_GT(isolated, 0) << "the siege service never saw the survivors out of reach;" << seen;
    EXPECT_TRUE(infected) << "no besieged survivor was infected in " << loops << " loops;" << seen;
    RecordProperty("game_loops", static_cast<int>(loops));
}

}  // namespace
}  // namespace kelvarn::bots
