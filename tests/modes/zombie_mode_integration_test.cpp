// Zombie rounds as real clients on loopback see them: the countdown and the outbreak with their
// sounds, infection on death, joins and requests answered with the phase's side, no same-side
// damage, three rounds per map with only the last running the end-of-round sequence, and a
// mode change into zombie that keeps the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "modes/zombie_mode.h"
#include "server/handlers/handler_modules.h"
#include "server/host/match_transition.h"
#include "server/presentation/audio.h"
#include "shared/packets/change_player_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/team_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"

namespace kelvarn::test {
namespace {

using std::chrono::milliseconds;

constexpr int ZOMBIES = ZombieMode::ZOMBIE_TEAM;
constexpr int SURVIVORS = ZombieMode::SURVIVOR_TEAM;

class ZombieLive : public JoinedClientsTest {
  protected:
    void start_zombie(ConfigTable settings) {
        start(
            [&](ServerConfig& config) {
                config.default_mode = "zom";
                config.mode_settings["zom"] = settings;
                config.end_screen_seconds = 0.0;
            },
            [] {
                register_equipment_handlers();
                register_team_handlers();
            });
    }

    ZombieMode& mode() { return dynamic_cast<ZombieMode&>(*live->server().mode); }
    int team_of(int id) {
        return with_player(id, [](Player& p) { return p.team; });
    }

    static std::vector<std::string> messages(const std::vector<ServerPacket>& packets) {
        std::vector<std::string> ids;
        for (const auto& message : collected<packets::LocalisedMessage>(packets))
            ids.push_back(message.string_id);
        return ids;
    }
    static bool has(const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    static std::vector<int> sounds(const std::vector<ServerPacket>& packets) {
        std::vector<int> ids;
        for (const auto& sound : collected<packets::PlaySound>(packets))
            ids.push_back(sound.sound_id);
        return ids;
    }
    // The CreatePlayer rows for player `id` among `packets`.
    static std::vector<packets::CreatePlayer> lives_of(const std::vector<ServerPacket>& packets,
                                                       int id) {
        std::vector<packets::CreatePlayer> out;
        for (const auto& create : collected<packets::CreatePlayer>(packets))
            if (create.player_id == id) out.push_back(create);
        return out;
    }
    // Kills `victim` as a hit by `killer` would, once the killer lives.
    void kill(int victim, int killer) {
        ASSERT_TRUE(soon([&] { return player(killer) && player(killer)->alive; }));
        with_player(victim, [&](Player& p) {
            p.damage(1000.0, player(killer).get(), retail::WEAPON_KILL);
        });
    }
};

// Two survivors arm the countdown; the first zombie rises after it with the infection sound.
TEST_F(ZombieLive, ThePatientZeroJoinsTheInfectedAfterTheCountdownWithItsSounds) {
    start_zombie({{"infection_delay", 2.0}, {"first_infected", std::int64_t{1}}});
    TestClient first, second;
    // Asking for the zombie team before the outbreak gives a survivor.
    const int a = join(first, "Ada", ZOMBIES);
    EXPECT_EQ(team_of(a), SURVIVORS);
    EXPECT_EQ(live->call([&] { return mode().phase; }), ZombiePhase::WAITING);
    const int b = join(second, "Bo", ZOMBIES);
    EXPECT_EQ(team_of(b), SURVIVORS);

    const auto countdown = received(first, a);
    const auto joiner = lives_of(countdown, b);
    ASSERT_EQ(joiner.size(), 1u);
    EXPECT_EQ(joiner[0].team, SURVIVORS);
    EXPECT_TRUE(has(messages(countdown), "ZOMBIE_VIRUS_RELEASED"));
    EXPECT_TRUE(has(messages(countdown), "ZOMBIE_START_SURVIVOR"));
    const auto countdown_sounds = sounds(countdown);
    EXPECT_EQ(std::count(countdown_sounds.begin(), countdown_sounds.end(), audio::SND_ZOMBIE_TIMER),
              1);
    ASSERT_FALSE(collected<packets::DisplayCountdown>(countdown).empty());

    ASSERT_TRUE(soon([&] { return mode().phase == ZombiePhase::ACTIVE; }));
    ASSERT_TRUE(soon([&] { return mode().patient_zero_ids.size() == 1; }));
    const int zero = live->call([&] { return *mode().patient_zero_ids.begin(); });
    const int survivor = zero == a ? b : a;
    TestClient& zero_client = zero == a ? first : second;
    TestClient& survivor_client = zero == a ? second : first;
    ASSERT_TRUE(soon([&] { return player(zero)->alive; }));

    const auto seen = received(survivor_client, survivor);
    const auto outbreak_sounds = sounds(seen);
    EXPECT_EQ(std::count(outbreak_sounds.begin(), outbreak_sounds.end(), audio::SND_ZOMBIE_BECOME),
              1);
    EXPECT_TRUE(has(messages(seen), "ZOMBIE_INFECTION_DETECTED"));
    EXPECT_TRUE(has(messages(seen), "LAST_MAN_STANDING"));
    EXPECT_TRUE(has(messages(seen), "ZOMBIE_LAST_MAN"));
    const auto risen = lives_of(seen, zero);
    ASSERT_FALSE(risen.empty());
    EXPECT_EQ(risen.back().team, ZOMBIES);
    EXPECT_EQ(risen.back().class_id, retail::CLASS_ZOMBIE);
    bool replaced = false;
    for (const auto& death : collected<packets::KillAction>(seen))
        replaced |= death.player_id == zero && death.kill_type == retail::TEAM_CHANGE_KILL;
    EXPECT_TRUE(replaced);
    bool marked = false;
    for (const auto& change : collected<packets::ChangePlayer>(seen))
        marked |= change.player_id == survivor && change.high_minimap_visibility == 1;
    EXPECT_TRUE(marked);
    // The team locks flip with the outbreak.
    bool survivors_locked = false;
    for (const auto& lock : collected<packets::LockTeam>(seen))
        if (lock.team_id == SURVIVORS) survivors_locked = lock.locked == 1;
    EXPECT_TRUE(survivors_locked);

    const auto infected = received(zero_client, zero);
    EXPECT_TRUE(has(messages(infected), "YOU_HAVE_BEEN_INFECTED"));
    EXPECT_FALSE(has(messages(infected), "ZOMBIE_INFECTION_DETECTED"));
}

// A survivor who dies turns; teammates cannot hurt each other; a late joiner asking for the
// survivors becomes a zombie, and a zombie's request for a survivor class or side is refused.
TEST_F(ZombieLive, DuringTheOutbreakDeathsInfectJoinersAreZombiesAndRequestsAreRefused) {
    start_zombie({{"infection_delay", 0.5}, {"first_infected", std::int64_t{1}}});
    TestClient c1, c2, c3;
    const std::vector<int> ids{join(c1, "Ada"), join(c2, "Bo"), join(c3, "Cy")};
    std::vector<TestClient*> clients{&c1, &c2, &c3};
    ASSERT_TRUE(soon([&] { return mode().phase == ZombiePhase::ACTIVE; }));
    const int zero = live->call([&] { return *mode().patient_zero_ids.begin(); });
    std::vector<int> survivors;
    for (const int id : ids)
        if (id != zero) survivors.push_back(id);
    ASSERT_EQ(survivors.size(), 2u);
    const int victim = survivors[0];
    const int watcher = survivors[1];
    TestClient& watcher_client = *clients[std::find(ids.begin(), ids.end(), watcher) - ids.begin()];
    TestClient& zero_client = *clients[std::find(ids.begin(), ids.end(), zero) - ids.begin()];
    received(watcher_client, watcher);

    kill(victim, zero);
    ASSERT_TRUE(soon([&] { return player(victim)->team == ZOMBIES && player(victim)->alive; }));
    const auto turned = received(watcher_client, watcher);
    const auto lives = lives_of(turned, victim);
    ASSERT_EQ(lives.size(), 1u);  // never a survivor body again
    EXPECT_EQ(lives[0].team, ZOMBIES);
    EXPECT_EQ(lives[0].class_id, retail::CLASS_ZOMBIE);
    bool paid = false;
    for (const auto& score : collected<packets::SetScore>(turned))
        paid |= score.specifier == zero && score.reason == retail::ZOM_KILLSURVIVOR_SCORE_REASON &&
                score.value == 100;
    EXPECT_TRUE(paid);
    EXPECT_EQ(live->call([&] { return mode().last_survivor_id; }), watcher);

    // Teammates deal no damage, friendly fire or not.
    live->call([&] { live->server().config.friendly_fire = true; });
    with_player(victim,
                [&](Player& p) { p.damage(40.0, player(zero).get(), retail::WEAPON_KILL); });
    EXPECT_EQ(with_player(victim, [](Player& p) { return p.health; }),
              with_player(victim, [](Player& p) { return p.max_health; }));

    // A joiner asking for the survivors is answered with the zombies.
    TestClient late;
    const int d = join(late, "Dee", SURVIVORS);
    EXPECT_EQ(team_of(d), ZOMBIES);
    EXPECT_EQ(with_player(d, [](Player& p) { return p.class_id; }), retail::CLASS_ZOMBIE);
    const auto arrived = lives_of(received(watcher_client, watcher), d);
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back().team, ZOMBIES);

    // A zombie asking for the survivors or a survivor class gets nowhere.
    // The loadout goes first: the answer to the team move then shows both were handled.
    packets::SetClassLoadout loadout;
    loadout.player_id = zero;
    loadout.class_id = retail::CLASS_SOLDIER;
    zero_client.send_packet(loadout);
    packets::ChangeTeam move;
    move.player_id = zero;
    move.team = SURVIVORS;
    zero_client.send_packet(move);
    ASSERT_TRUE(zero_client.wait_until([&] {
        return has(messages(zero_client.packets()), "TEAM_LOCKED") ||
               has(messages(zero_client.packets()), "TEAM_SWITCH_NOT_ALLOWED");
    }));
    received(zero_client, zero);
    with_player(zero, [](Player& p) {
        EXPECT_EQ(p.team, ZOMBIES);
        EXPECT_EQ(p.class_id, retail::CLASS_ZOMBIE);
        EXPECT_FALSE(p.pending_selection.has_value());
    });
}

// Three rounds on one map: the first two pass through the intermission and the reset, and only
// the third hands over to the end-of-round sequence.
TEST_F(ZombieLive, ThreeRoundsPerMapAndOnlyTheLastRunsTheEndOfRoundSequence) {
    start_zombie({{"infection_delay", 0.3},
                  {"first_infected", std::int64_t{1}},
                  {"round_intermission", 0.2}});
    TestClient c1, c2;
    const int a = join(c1, "Ada");
    const int b = join(c2, "Bo");
    for (std::int64_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(soon([&] {
            return mode().phase == ZombiePhase::ACTIVE && mode().rounds_played == round - 1;
        })) << round;
        const int zero = live->call([&] { return *mode().patient_zero_ids.begin(); });
        kill(zero == a ? b : a, zero);
        ASSERT_TRUE(soon([&] { return mode().rounds_played == round; })) << round;
        const auto seen = received(c1, a);
        EXPECT_TRUE(has(messages(seen), "ZOMBIE_WIN")) << round;
        bool team_row = false;
        for (const auto& score : collected<packets::SetScore>(seen))
            team_row |= score.type == packets::SCORE_TEAM && score.value == round;
        EXPECT_TRUE(team_row) << round;
        const bool last = round == 3;
        EXPECT_EQ(live->call([&] { return mode().ended; }), last) << round;
        EXPECT_EQ(live->call([&] { return mode().end_task_running(); }), last) << round;
        const bool forced =
            !collected<packets::ForceShowScores>(seen).empty() || (last && c1.wait_until([&] {
                return !collected<packets::ForceShowScores>(c1).empty();
            }));
        EXPECT_EQ(forced, last) << round;
    }
    EXPECT_EQ(live->call([&] { return live->server().teams.at(ZOMBIES).score; }), 3);
}

// A running match changes into the zombie mode through the match transition; the client stays.
TEST_F(ZombieLive, AModeChangeIntoZombieKeepsTheClientConnected) {
    start([](ServerConfig& config) { config.default_mode = "tdm"; });
    TestClient client;
    join(client, "Ada", retail::TEAM1);
    client.take_packets();
    bool done = false;
    live->call([&] {
        asio::co_spawn(live->server().executor,
                       live->server().match_transition->change_mode("zombie"),
                       [&done](std::exception_ptr, TransitionResult) { done = true; });
    });
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, MAP_TRANSFER_TIMEOUT), nullptr);
    const auto info =
        decode<packets::InitialInfo>(*client.wait_for_packet(packets::InitialInfo::id));
    EXPECT_EQ(info.friendly_fire, 0);
    EXPECT_EQ(info.exposed_teams_always_on_minimap, 1);
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, MAP_TRANSFER_TIMEOUT), nullptr);
    ASSERT_TRUE(soon([&] { return done; }));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), "zom");
    EXPECT_TRUE(live->call(
        [&] { return dynamic_cast<ZombieMode*>(live->server().mode.get()) != nullptr; }));
    // The client enters the new match as the retail client does; asking for the zombies before
    // any outbreak gives the survivors.
    client.take_packets();
    packets::NewPlayerConnection again;
    again.team = ZOMBIES;
    again.name = "Ada";
    client.send_packet(again);
    ASSERT_TRUE(client.wait_until([&] {
        for (const auto& create : collected<packets::CreatePlayer>(client))
            if (create.name == "Ada") return true;
        return false;
    }));
    for (const auto& create : collected<packets::CreatePlayer>(client)) {
        if (create.name == "Ada") {
            EXPECT_EQ(create.team, SURVIVORS);
        }
    }
    EXPECT_TRUE(client.connected());
}

}  // namespace
}  // namespace kelvarn::test
