/*
 * Drives a server object without network peers through respawn passes, single respawns, spawn
 * resolution, removal of owned entities and the round reset. Tests add players whose death time
 * lies in the past, run the respawn coroutine to its end and read the outcome from player fields,
 * queued mode events, log counts and the entity ids a watching connection still knows. A scripted
 * mode gives answers that a test sets beforehand, partly by player name. All of it hangs on one
 * server object, so mode, players and watchers must be in place before the call that should see
 * them.
 */
#include "server/host/round_lifecycle.h"
#include "server/players/class_selection.h"

#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// A safe standing position on the flat map (ground at z 62).
constexpr SpawnPoint FLAT_SAFE{10.5, 10.5, 59.75};

// A mode whose spawn and respawn answers are set per player name.
class SpawnRulesMode : public BaseMode {
  public:
    using BaseMode::BaseMode;

    // The throw comes first, so it wins over a spawn point set as well. An empty answer leaves the
    // choice to the world.
    std::optional<SpawnPosition> get_spawn_point(Player&) override {
        if (throw_spawn) throw std::runtime_error("spawn table broken");
        return spawn_point;
    }
    // Counts before it throws, so a failed attempt shows in `prepared` too. The retry test depends
    // on that to tell one attempt from two.
    bool prepare_player_spawn(Player& player) override {
        ++prepared[player.name];
        if (failing.contains(player.name)) throw std::runtime_error("cannot prepare");
        return true;
    }
    std::optional<SpawnPosition> get_spawn_orientation(Player&) override { return orientation; }
    // Either refuses or has no opinion; it never forces a respawn, so team and delay still decide
    // for those not refused.
    std::optional<bool> can_player_respawn(Player& player) override {
        if (refused.contains(player.name)) return false;
        return std::nullopt;
    }
    // A player without an entry gets no answer, and the configured delay applies.
    std::optional<double> respawn_time_for(Player& player) override {
        auto it = delays.find(player.name);
        if (it == delays.end()) return std::nullopt;
        return it->second;
    }

    bool throw_spawn = false;
    std::optional<SpawnPosition> spawn_point;
    // A direction of any length: respawning scales it to a unit vector.
    std::optional<SpawnPosition> orientation;
    std::set<std::string> refused;
    std::set<std::string> failing;
    std::map<std::string, double> delays;
    std::map<std::string, int> prepared;
};

using test::run_to_end;

class RoundLifecycleTest : public ::testing::Test {
  protected:
    // The mode pointer is left alone here, so a test without `install_mode` runs the server with
    // no mode, whatever the configuration names.
    RoundLifecycleTest() : server(io.get_executor(), make_config(maps)) {
        server.world_manager->load_map("flat");  // no such file: the flat map
    }

    // The maps directory is an empty temporary one, so that a load by name finds no file in it.
    static ServerConfig make_config(const test::TempDir& maps) {
        ServerConfig config;
        config.default_mode = "tdm";
        config.maps_path = maps.path().string();
        return config;
    }

    // Moving the `unique_ptr` hands over ownership and leaves the object where it is, so the
    // reference stays good until `server.mode` is replaced.
    SpawnRulesMode& install_mode() {
        auto mode = std::make_unique<SpawnRulesMode>(server);
        SpawnRulesMode& ref = *mode;
        server.mode = std::move(mode);
        return ref;
    }

    PlayerPtr add_player(int id, const std::string& name, int team = TEAM1) {
        auto player = std::make_shared<Player>(id, name, team, 0, nullptr);
        server.players.add(player);
        // A team id without an entry in `server.teams` gives a player who is on the roster alone.
        // The team gets a raw pointer, while the roster takes the shared one.
        if (auto it = server.teams.find(team); it != server.teams.end()) {
            it->second.add_player(player.get());
        }
        return player;
    }

    // A player who died `age` seconds ago.
    PlayerPtr add_dead(int id, const std::string& name, double age, int team = TEAM1) {
        auto player = add_player(id, name, team);
        // A death time in the past is what makes a player a candidate for respawn; 0.0 stands for
        // no death pending. Taking the age off the current time avoids any waiting.
        player->death_time = wall_clock_seconds() - age;
        return player;
    }

    // An in-game connection (without a peer) that knows every id in `ids`.
    std::shared_ptr<Connection> add_watcher(const std::vector<int>& ids) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        connection->in_game = true;
        // An id leaves this set when the entity's removal is announced to the connection, which is
        // how tests observe DestroyEntity without a network.
        connection->known_entity_ids.insert(ids.begin(), ids.end());
        server.connections.add(connection);
        return connection;
    }

    RoundLifecycle& lifecycle() { return server.round_lifecycle; }
    // Calling the coroutine function alone does no work. Running it to its end on `io` lets a test
    // check the results on the next line.
    void process_respawns() { run_to_end(io, lifecycle().process_respawns()); }

    std::vector<std::string> queued_spawns() const {
        std::vector<std::string> names;
        // Reads the queue without draining it, so names from earlier passes stay in the list, in
        // the order they were queued.
        for (const auto& event : server._mode_events) {
            if (event.hook == ModeHook::on_player_spawn) names.push_back(event.first->name);
        }
        return names;
    }

    test::LogCapture logs;
    test::TempDir maps;
    // Declared before `server` because the server is built from its executor, and members are
    // destroyed in reverse order, so the executor's context outlives the server.
    asio::io_context io;
    KelvarnServer server;
};

// ---------------------------------------------------------------------------------------------
// Respawn scheduling

TEST_F(RoundLifecycleTest, RespawnSchedulingFollowsTeamDelayAndMode) {
    SpawnRulesMode& mode = install_mode();
    struct Case {
        const char* name;
        double age;  // seconds since death; negative: no death pending
        int team;
        bool respawns;
    };
    // Where the mode names no delay the border is 5 seconds, and it is inclusive: 5.0 respawns,
    // 4.9 does not. The mode's delay replaces it both ways: 10 seconds are too few against 20, and
    // 2.5 are enough against 2.
    const std::vector<Case> cases = {
        {"due", 10.0, TEAM1, true},
        {"spectator", 10.0, retail::TEAM_SPECTATOR, false},
        {"neutral", 10.0, retail::TEAM_NEUTRAL, false},
        {"young", 4.9, TEAM1, false},
        {"exact", 5.0, TEAM2, true},
        {"pending-none", -1.0, TEAM1, false},
        {"refused", 10.0, TEAM1, false},
        {"long-delay", 10.0, TEAM2, false},
        {"short-delay", 2.5, TEAM2, true},
    };
    mode.refused = {"refused"};
    mode.delays = {{"long-delay", 20.0}, {"short-delay", 2.0}};
    std::vector<PlayerPtr> players;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto player = c.age >= 0 ? add_dead(int(i), c.name, c.age, c.team)
                                 : add_player(int(i), c.name, c.team);
        // A marker with no entity behind it, there to show that a new life clears the field and a
        // skipped player keeps it.
        player->_grave_entity_id = 40 + int(i);
        players.push_back(player);
    }
    // Taken before the pass, so the loop below can show that skipped players' death times were not
    // touched.
    const std::vector<double> death_times = [&] {
        std::vector<double> out;
        for (const auto& p : players) out.push_back(p->death_time);
        return out;
    }();

    process_respawns();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& p = *players[i];
        EXPECT_EQ(p.alive, cases[i].respawns);
        EXPECT_EQ(p.spawned, cases[i].respawns);
        if (cases[i].respawns) {
            EXPECT_EQ(p.death_time, 0.0);
            EXPECT_FALSE(p._grave_entity_id.has_value());
        } else {
            EXPECT_EQ(p.death_time, death_times[i]);
            EXPECT_TRUE(p._grave_entity_id.has_value());
        }
    }
    // Queued in the order the players were added, and for those who did respawn alone.
    EXPECT_EQ(queued_spawns(), (std::vector<std::string>{"due", "exact", "short-delay"}));

    // The mode is asked again on every pass.
    mode.refused.clear();
    process_respawns();
    // Index 6 is "refused", dead for 10 seconds and due as soon as the refusal is gone. Index 1 is
    // the spectator, whom the team rule still holds back.
    EXPECT_TRUE(players[6]->alive);
    EXPECT_FALSE(players[1]->alive);
}

TEST_F(RoundLifecycleTest, WithoutAModeTheConfiguredDelayRulesAndNoEventIsQueued) {
    // Set between the two ages below, 3.0 and 1.0, so one player is due and the other is not.
    server.config.respawn_time = 2.0;
    auto due = add_dead(0, "due", 3.0);
    auto waiting = add_dead(1, "waiting", 1.0);
    process_respawns();
    EXPECT_TRUE(due->alive);
    EXPECT_FALSE(waiting->alive);
    EXPECT_TRUE(server._mode_events.empty());
}

TEST_F(RoundLifecycleTest, AFailingRespawnLeavesThePlayerDeadAndRetriesAfterTheDelay) {
    SpawnRulesMode& mode = install_mode();
    mode.failing = {"alice"};
    auto alice = add_dead(0, "alice", 30.0);
    auto bob = add_dead(1, "bob", 30.0);

    // The two clock readings bracket the pass. Alice's new death time must fall between them,
    // which proves it was set during the pass and is not the one from 30 seconds ago.
    const double before = wall_clock_seconds();
    process_respawns();
    const double after = wall_clock_seconds();
    EXPECT_FALSE(alice->alive);
    EXPECT_GE(alice->death_time, before);
    EXPECT_LE(alice->death_time, after);
    EXPECT_TRUE(bob->alive) << "one failing respawn does not stop the others";

    process_respawns();  // the new death time is too young
    // Still 1 after two passes: the second one did not try her at all.
    EXPECT_EQ(mode.prepared["alice"], 1);
    EXPECT_EQ(logs.count("respawn failed for 'alice'; retrying after the respawn delay"), 1u);
}

// ---------------------------------------------------------------------------------------------
// A new life

TEST_F(RoundLifecycleTest, RespawnCommitsSelectionAndTakesTheModesSpawnAndFacing) {
    SpawnRulesMode& mode = install_mode();
    mode.spawn_point = FLAT_SAFE;
    // Length 5, so the facing becomes (0, 0.6, 0.8).
    mode.orientation = SpawnPosition{0.0, 3.0, 4.0};
    // Dead for one second, too short for a respawn pass. `respawn_player` is called directly and
    // does not look at the delay.
    auto alice = add_dead(0, "alice", 1.0);
    const ClassSelection staged = normalize_class_selection(3);
    // Staging leaves the class pending; it is the respawn that makes it current and empties the
    // pending field.
    alice->stage_class_selection(staged);
    const auto generation = alice->replication_generation;

    lifecycle().respawn_player(alice);
    EXPECT_EQ(alice->class_id, 3);
    EXPECT_EQ(alice->loadout, staged.loadout());
    EXPECT_FALSE(alice->pending_class_id.has_value());
    EXPECT_EQ(mode.prepared["alice"], 1);
    EXPECT_EQ((SpawnPoint{alice->x, alice->y, alice->z}), FLAT_SAFE);
    EXPECT_DOUBLE_EQ(alice->o_y, 0.6);
    EXPECT_DOUBLE_EQ(alice->o_z, 0.8);
    EXPECT_TRUE(alice->alive);
    EXPECT_TRUE(alice->spawned);
    EXPECT_EQ(alice->death_time, 0.0);
    // One life raises the generation by exactly one.
    EXPECT_EQ(alice->replication_generation, generation + 1);
    EXPECT_EQ(queued_spawns(), std::vector<std::string>{"alice"});
}

TEST_F(RoundLifecycleTest, RespawnErrorsPropagateToTheCaller) {
    SpawnRulesMode& mode = install_mode();
    mode.failing = {"alice"};
    auto alice = add_dead(0, "alice", 1.0);
    // Called directly, the error reaches the caller. A respawn pass instead logs it, sets a new
    // death time and goes on with the next player.
    EXPECT_THROW(lifecycle().respawn_player(alice), std::runtime_error);
    EXPECT_FALSE(alice->alive);
}

// ---------------------------------------------------------------------------------------------
// Spawn resolution

bool on_flat_ground(const SpawnPoint& p) {
    // Z grows downwards: the ground lies at 62, so a standing player has a smaller z, 59.75 for
    // example. The lower bound of 55 rejects a point high in the air.
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && p[0] >= 0 &&
           p[0] < world::MAP_X && p[1] >= 0 && p[1] < world::MAP_Y && p[2] < 62.0 && p[2] > 55.0;
}

TEST_F(RoundLifecycleTest, SafeProposalIsKeptAndUnsafeOneIsReplacedNearby) {
    SpawnRulesMode& mode = install_mode();
    auto alice = add_player(0, "alice");
    mode.spawn_point = FLAT_SAFE;
    // A usable proposal comes back unchanged, so exact comparison is right here.
    EXPECT_EQ(resolve_player_spawn(server, *alice), FLAT_SAFE);

    mode.spawn_point = SpawnPosition{10.5, 10.5, 70.0};  // inside the ground
    const auto moved = resolve_player_spawn(server, *alice);
    EXPECT_TRUE(on_flat_ground(moved)) << moved[0] << " " << moved[1] << " " << moved[2];
    // The replacement is searched for around the proposal, at most 64 away on either axis, not
    // just anywhere on the map.
    EXPECT_LE(std::abs(moved[0] - 10.5), 64.0);
    EXPECT_LE(std::abs(moved[1] - 10.5), 64.0);

    mode.spawn_point = std::nullopt;  // the mode lets the world choose
    EXPECT_TRUE(on_flat_ground(resolve_player_spawn(server, *alice)));
    // One coordinate that is not a number spoils the whole proposal; the two finite ones do not
    // save it.
    mode.spawn_point = SpawnPosition{NAN, 10.0, 10.0};
    EXPECT_TRUE(on_flat_ground(resolve_player_spawn(server, *alice)));
}

TEST_F(RoundLifecycleTest, ThrowingSpawnHookGivesAPositionAndOneError) {
    SpawnRulesMode& mode = install_mode();
    mode.throw_spawn = true;
    auto alice = add_dead(0, "alice", 30.0);
    const auto position = resolve_player_spawn(server, *alice);
    EXPECT_TRUE(on_flat_ground(position))
        << position[0] << " " << position[1] << " " << position[2];
    process_respawns();
    EXPECT_TRUE(alice->alive) << "a broken spawn hook never leaves a player dead";
    // One error from the direct call above and one from the respawn pass: a resolution logs its
    // failure once.
    EXPECT_EQ(logs.count("spawn resolver failed for 'alice'; using rescue spawn"), 2u);
}

TEST_F(RoundLifecycleTest, WithoutAWorldTheTeamsFixedPointIsUsed) {
    SpawnRulesMode& mode = install_mode();
    mode.spawn_point = FLAT_SAFE;
    // The mode still proposes FLAT_SAFE, but without a world the proposal is not used and the
    // team's point comes back instead.
    server.world_manager.reset();
    server.teams.at(TEAM1).add_spawn_point(1.0, 2.0, 3.0);
    auto alice = add_player(0, "alice");
    auto watcher = add_player(1, "watcher", retail::TEAM_SPECTATOR);
    EXPECT_EQ(resolve_player_spawn(server, *alice), (SpawnPoint{1.0, 2.0, 3.0}));
    // A spectator has no team point to fall back on and gets this constant position.
    EXPECT_EQ(resolve_player_spawn(server, *watcher), (SpawnPoint{256.0, 256.0, 230.0}));
}

// ---------------------------------------------------------------------------------------------
// Owner-bound entities and the round reset

TEST_F(RoundLifecycleTest, RemoveOwnedDeployablesTakesOnlyThePlayersOwnerBoundEntities) {
    auto alice = add_player(3, "alice");
    auto bob = add_player(4, "bob", TEAM2);
    // Kind and owner are what vary; the place is the same for all. The id is returned because the
    // registry assigns it.
    auto place = [&](const std::string& kind, int owner) {
        EntityPlacement placement;
        placement.kind = kind;
        placement.player_id = owner;
        return server.entity_registry.place(0, 20.0, 20.0, 61.0, placement)->entity_id;
    };
    const int grave = place("grave", 3);
    const int medpack = place("medpack", 3);
    const int mine = place("deployable", 3);
    const int crate = place("crate", 3);
    const int projectile = place("projectile", 3);
    const int bobs_grave = place("grave", 4);
    // Added after the placements, since it has to know their ids beforehand for the later check to
    // mean something.
    auto watcher = add_watcher({grave, medpack, mine, crate, projectile, bobs_grave});
    // The crate itself survives the call, yet the player's link to it is cleared.
    alice->mounted_entity_id = crate;
    alice->_c4_entity_ids = {11, 12};
    alice->_radar_entity_id = 13;

    lifecycle().remove_owned_deployables(*alice);
    std::set<int> left;
    for (const auto& entity : server.entity_registry.all()) left.insert(entity->entity_id);
    // Grave, medpack and deployable go with their owner. Crate and projectile stay although player
    // 3 placed them, and Bob's grave stays because its owner is 4.
    EXPECT_EQ(left, (std::set<int>{crate, projectile, bobs_grave}));
    EXPECT_EQ(watcher->known_entity_ids.ids(), (std::vector<int>{crate, projectile, bobs_grave}))
        << "DestroyEntity went out for each removed entity";
    EXPECT_FALSE(alice->mounted_entity_id.has_value());
    EXPECT_TRUE(alice->_c4_entity_ids.empty());
    EXPECT_FALSE(alice->_radar_entity_id.has_value());

    lifecycle().forget_player(bob);
    // Three were left before this call; forgetting Bob takes his grave and leaves the crate and
    // the projectile.
    EXPECT_EQ(server.entity_registry.size(), 2u);
    EXPECT_FALSE(watcher->known_entity_ids.contains(bobs_grave));
}

TEST_F(RoundLifecycleTest, ResetRoundRuntimeClearsEntitiesAndPlayerState) {
    auto alice = add_player(0, "alice");
    for (bool wire_ready : {false, true}) {
        SCOPED_TRACE(wire_ready ? "wire ready" : "wire off");
        server.config.entities_wire_ready = wire_ready;
        server.connections.clear();
        // Drops the entity that the last line of the previous turn placed, so both turns start
        // from an empty registry.
        server.entity_registry.clear();
        // Set again in each turn, because the reset at the end of the previous one cleared these
        // fields.
        alice->kill_streak = 4;
        alice->mounted_entity_id = 1;
        alice->_c4_entity_ids = {2};
        alice->_radar_entity_id = 3;
        server._radar_station_counts[TEAM1] = 2;
        server._radar_station_counts[TEAM2] = 1;
        const int first = server.entity_registry.place(0, 5.0, 5.0, 61.0)->entity_id;
        EntityPlacement hidden;
        // This entity goes at the reset like the other, but no removal is announced for it, so the
        // watcher keeps its id even with the wire on.
        hidden.wire_visible = false;
        const int invisible = server.entity_registry.place(0, 6.0, 6.0, 61.0, hidden)->entity_id;
        auto watcher = add_watcher({first, invisible});

        lifecycle().reset_round_runtime();
        EXPECT_EQ(server.entity_registry.size(), 0u);
        if (wire_ready) {
            EXPECT_EQ(watcher->known_entity_ids.ids(), (std::vector<int>{invisible}));
        } else {
            EXPECT_EQ(watcher->known_entity_ids.ids(), (std::vector<int>{first, invisible}))
                << "no DestroyEntity while entities are off the wire";
        }
        EXPECT_EQ(server._radar_station_counts[TEAM1], 0);
        EXPECT_EQ(server._radar_station_counts[TEAM2], 0);
        EXPECT_EQ(alice->kill_streak, 0);
        EXPECT_FALSE(alice->mounted_entity_id.has_value());
        EXPECT_TRUE(alice->_c4_entity_ids.empty());
        EXPECT_FALSE(alice->_radar_entity_id.has_value());
        // The first entity of the new round gets the number that the first one of this turn had.
        EXPECT_EQ(server.entity_registry.place(0, 5.0, 5.0, 61.0)->entity_id, first)
            << "ids start again";
    }
}

}  // namespace
}  // namespace kelvarn
