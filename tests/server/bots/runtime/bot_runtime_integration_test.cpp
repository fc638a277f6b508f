// The bot runtime in a live server on loopback, seen by real clients.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>

#include "bot_match.h"
#include "server/bots/controller/engagement.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/bots_command.h"
#include "server/host/match_transition.h"
#include "server/world/world_manager.h"
#include "shared/packets/combat_packets.h"
#include "support/child_process.h"
#include "support/installed_kelvarn.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;
using test::ServerPacket;
using test::TestClient;

// Two flat maps, so a test can change the map under the bots.
class TwoMaps {
  public:
    // Both files get the same flat terrain, height 200 everywhere with the block at column 0, 0
    // taken out. A change from alpha to beta therefore changes the map's name and the bots' map
    // epoch but not the ground they stand on.
    TwoMaps() {
        std::filesystem::create_directories(dir_.path() / "maps");
        for (const char* name : {"alpha", "beta"}) {
            test::VxlWriter writer(512, 240);
            writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
            writer.remove(0, 0, 200);
            writer.write(dir_.path() / "maps" / (std::string(name) + ".vxl"));
        }
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

// The local static is built on the first call and shared by every later test in the process, so
// the two map files are written once and not once per test.
TwoMaps& two_maps() {
    static TwoMaps maps;
    return maps;
}

class BotRuntime : public test::JoinedClientsTest {
  protected:
    // Applies the common bot settings first and the test's own `adjust` last, so a test can
    // override any of them. The errand test, for instance, replaces seed 42 with 7. The map is
    // fixed to alpha from the two-map directory, which is what lets a test change to beta later.
    void start_bots(const std::function<void(ServerConfig&)>& adjust) {
        start([&](ServerConfig& config) {
            config.maps_path = two_maps().maps();
            config.default_map = "alpha";
            config.bots.configured = true;
            config.bots.enabled = true;
            config.bots.seed = 42;
            adjust(config);
        });
    }

    // The replies of one `/bots` command line.
    std::vector<std::string> bots_command(const std::string& line) {
        // The lambda copies `line` and passes it on by value to the coroutine. The test gets the
        // complete list of replies once the command has finished, in the order the command gave
        // them.
        return live->await<std::vector<std::string>>(
            [this, line] { return run_bots(live->server(), line); });
    }

    // A coroutine of its own, so the line lives in its frame rather than in a lambda's.
    static asio::awaitable<std::vector<std::string>> run_bots(KelvarnServer& server,
                                                              std::string line) {
        std::vector<std::string> replies;
        const std::vector<std::string> words = command_words(line);
        // The callback holds a reference to `replies`, a local of this coroutine. That is valid
        // because the command is awaited below before the list is returned, so the frame outlives
        // each call the command makes to it while it runs.
        const CommandReply reply = [&replies](std::string text) {
            replies.push_back(std::move(text));
        };
        co_await cmd_bots(server, words, reply);
        co_return replies;
    }

    // A server without a director counts as zero bots, so the count can be asked at any time, also
    // before a command has started the runtime.
    std::size_t bot_count() {
        return live->call(
            [&] { return live->server().bots ? live->server().bots->bots.size() : 0u; });
    }

    // Whether `done` holds within 20 s of game: what it waits for is the director's and its
    // worker's work, which a loaded machine slows with the game loop.
    bool eventually(const std::function<bool()>& done) {
        return test::within_game_seconds(*live, 20.0, done,
                                         [] { std::this_thread::sleep_for(20ms); });
    }

    // CreatePlayer packets among `packets`, by player id (the latest of each).
    static std::map<int, packets::CreatePlayer> created(const std::vector<ServerPacket>& packets) {
        // The result is keyed by player id, so its size counts distinct players and not packets.
        // If a player is created twice, the later packet replaces the earlier one and the size
        // stays the same.
        std::map<int, packets::CreatePlayer> out;
        for (const auto& packet : packets)
            if (packet.id() == packets::CreatePlayer::id) {
                const auto create = test::decode<packets::CreatePlayer>(packet);
                out[create.player_id] = create;
            }
        return out;
    }
};

TEST_F(BotRuntime, FillTargetStartsTheRuntimeAndAJoinerSeesTheBots) {
    // The capture has to be open before the server starts, because the lines counted below are
    // logged while the runtime comes up.
    test::LogCapture capture;
    start_bots([](ServerConfig& config) {
        config.bots.fill_target = 4;
        config.max_players = 16;
    });
    EXPECT_EQ(capture.count("Bot runtime started with 4 bot(s)"), 1u);
    EXPECT_EQ(capture.count("Bot joined: [BOT]"), 4u);

    // The handshake is walked by hand up to the skybox packet, waiting for each answer before the
    // next step is sent. A step that fails thus stops the test at that step and not at the roster
    // check further down.
    TestClient client;
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
    client.send_ticket(ticket);
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
    client.send_packet(packets::MapDataValidation{});
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, 5000ms), nullptr);
    // The roster catch-up lists every bot with its name, team and class.
    ASSERT_TRUE(client.wait_until([&] { return created(client.packets()).size() >= 4; }));
    const auto roster = created(client.packets());
    std::set<int> teams;
    for (const auto& [id, create] : roster) {
        EXPECT_TRUE(create.name.starts_with("[BOT]")) << create.name;
        // The tag [BOT] is five characters long, so a size above five proves that a real name
        // follows it.
        EXPECT_GT(create.name.size(), 5u);
        teams.insert(create.team);
        // The packet is compared with the server's own player of the same id, so a roster entry
        // that names a wrong class or a bot that is not yet in play is caught here.
        with_player(id, [&](Player& bot) {
            EXPECT_TRUE(bot.is_bot);
            EXPECT_EQ(bot.class_id, create.class_id);
            EXPECT_TRUE(bot.alive && bot.spawned);
        });
    }
    EXPECT_EQ(teams, (std::set<int>{2, 3})) << "the balanced team alternates the sides";
    std::vector<std::string> status;
    // The bots can be in the game before their worker is up, so the status is asked again until it
    // says so. The last reply stays in `status` for the checks that follow.
    EXPECT_TRUE(eventually([&] {
        status = bots_command("");
        return status.size() == 1 && status[0].find("worker=up") != std::string::npos;
    })) << status.at(0);
    // The compared prefix stops at silence= because the value after it depends on the moment the
    // status was asked. The frame counter is looked for by its label alone for the same reason.
    EXPECT_TRUE(
        status[0].starts_with("Bots=4 worker=up pid=- recycles=0 crashes=0 stalls=0 "
                              "silence="))
        << status[0];
    EXPECT_NE(status[0].find(" frames="), std::string::npos);
}

TEST_F(BotRuntime, BotsWalkTowardAHumanDieAndRespawn) {
    // In the fixed mode the population comes from max_bots and not from fill_target: two bots are
    // expected below although the target says three. The short respawn time lets the death and the
    // return fit into the waiting time of `eventually`.
    start_bots([](ServerConfig& config) {
        config.bots.fill_target = 3;
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 2;
        config.respawn_time = 1.0;
    });
    TestClient client;
    const int human = join(client, "walker", 2);
    ASSERT_GE(human, 0);
    // Keep the human still and far from the bots' spawn so they have somewhere to walk.
    const auto bots_now = live->call([&] { return live->server().bots->bots; });
    ASSERT_EQ(bots_now.size(), 2u);
    // Looks for the bot on the side opposite the human's. The id stays -1 if there is none, and
    // the assertion after the loop stops the test before that id is used.
    int enemy = -1;
    Vec3 first{};
    for (const PlayerPtr& bot : bots_now)
        if (bot->team != with_player(human, [](Player& p) { return p.team; })) enemy = bot->id;
    ASSERT_GE(enemy, 0);
    first = with_player(enemy, [](Player& p) { return p.position(); });
    // The distance is taken over x and y alone, so a bot that merely drops or hops in place does
    // not count as walking. It has to get more than one block away from where it was first seen.
    EXPECT_TRUE(eventually([&] {
        const Vec3 now = with_player(enemy, [](Player& p) { return p.position(); });
        return std::hypot(now[0] - first[0], now[1] - first[1]) > 1.0;
    })) << "the enemy bot walks toward the human";
    live->call([&] {
        const auto role = live->server().bots->debug_snapshot();
        EXPECT_TRUE(role.empty()) << "debug view is off";
    });

    // Death is told to the client; the round life cycle brings the bot back.
    client.take_packets();
    // The packets received so far were thrown away just before this, so a kill packet found below
    // for this bot can only come after this damage.
    live->call([&] { player(enemy)->damage(500.0); });
    EXPECT_TRUE(client.wait_until([&] {
        for (const auto& packet : client.packets())
            if (packet.id() == packets::KillAction::id &&
                test::decode<packets::KillAction>(packet).player_id == enemy)
                return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return with_player(enemy, [](Player& p) { return p.alive; }); }));
}

// A bot that has lost sight of a human goes to look for him, a team errand; when he stands in
// plain sight again, farther than the bot likes to fight but within its gun's reach, it shoots.
TEST_F(BotRuntime, ABotOnATeamErrandShootsAnEnemyHumanInSightWithinItsWeaponsReach) {
    // No bots at the start, since the admin mode with a maximum of zero leaves the roster to the
    // add command below. The debug view must be on, because the test follows the bot's role
    // through `debug_snapshot`, which gives no rows when the view is off.
    start_bots([](ServerConfig& config) {
        config.bots.population_mode = "admin";
        config.bots.max_bots = 0;
        config.bots.behavior_version = "cooperative";
        config.bots.debug_visualization = true;
        config.bots.seed = 7;
    });
    // The human joins first, so the bot's id leads its policy to the plain enemy-side errand.
    TestClient target_client;
    serviced = {&target_client};
    const int target = join(target_client, "target", retail::TEAM2);
    ASSERT_GE(target, 0);
    ASSERT_EQ(bots_command("add 1 blue"), std::vector<std::string>{"Added 1 bot(s)"});
    const int bot = live->call([&] { return live->server().bots->bots.front()->id; });
    ASSERT_TRUE(soon([&] {
        const PlayerPtr p = player(bot);
        return p && p->alive && p->spawned;
    }));
    // A distance the bot's gun reaches but beyond where it likes to fight.
    const EngagementEnvelope envelope =
        envelope_for(with_player(bot, [](Player& p) { return p.weapon; }));
    // Halfway between the end of the comfortable range, taken as at least 10, and the gun's limit.
    // With an ideal maximum of 30 and a limit of 60 it would be 45. The assertion below wants more
    // than two blocks of margin to the limit, so that small movements of the bot do not put the
    // human out of reach.
    const double reach = (std::max(10.0, envelope.ideal_max) + envelope.hard_max) / 2.0;
    ASSERT_GT(envelope.hard_max - reach, 2.0);

    const double z = with_player(bot, [](Player& p) { return p.position()[2]; });
    const auto loop = [&] { return live->call([&] { return live->server().loop_count; }); };
    // The human shows himself well off to the side of the bot's way, so that its errand does
    // not bring it nearer, or stands far out of its sight.
    const auto show = [&](bool seen) {
        // Reading the bot and moving the human happen in one call, so the distance is exact at
        // that moment. The shown place lies 1.3 radians, about 74 degrees, off the bot's current
        // heading. The hidden one is about 359 blocks from where the bot is put below.
        live->call([&] {
            const Player& b = *player(bot);
            const double heading = std::atan2(b.o_y, b.o_x) + 1.3;
            if (seen)
                player(target)->set_position(b.x + reach * std::cos(heading),
                                             b.y + reach * std::sin(heading), z);
            else
                player(target)->set_position(480.5, 480.5, z);
        });
    };
    with_player(bot, [&](Player& p) { p.set_position(200.5, 256.5, z); });
    show(false);
    // The server holds a single bot, so the first row is that bot's. Without a row the result is
    // an empty string, which matches no role.
    const auto bot_role = [&] {
        return live->call([&] {
            for (const DebugRow& row : live->server().bots->debug_snapshot()) return row.role;
            return std::string();
        });
    };
    const std::int64_t start = loop();
    std::set<int> shooters;
    // Phase 0 waits for the next sighting, 1 shows the human, 2 hides him and watches for the
    // errand, and 3 shows him again and waits for the shot. Times are server loops since `start`,
    // so a slow machine stretches them together with the bot's work.
    int phase = 0;
    int sightings = 0;
    std::int64_t seen_at = 60;
    std::int64_t watched_from = 0;
    // A bot takes up the errand within about 200 ticks of losing sight; on a busy machine its
    // worker may decide too late to trust what it saw, so the human shows himself up to three
    // times.
    constexpr int SIGHTINGS = 3;
    constexpr std::int64_t LOOKING_TICKS = 330;
    // The limit is 60 + 3 * 330 + 200 = 1250 loops. Three sightings without an errand end at about
    // loop 1050. If the errand starts just before that, the 150 loops of watching for a shot still
    // fit.
    while (loop() - start < 60 + SIGHTINGS * LOOKING_TICKS + 200) {
        for (TestClient* client : serviced) {
            // Pumping the clients also paces the loop. Each packet is taken out as it is read, so
            // a shot is entered once and clearing `shooters` later really forgets the earlier
            // ones.
            client->pump(std::chrono::milliseconds(5));
            for (const ServerPacket& packet : client->take_packets())
                if (packet.id() == packets::ShootFeedbackPacket::id)
                    shooters.insert(test::decode<packets::ShootFeedbackPacket>(packet).shooter_id);
        }
        const std::int64_t now = loop() - start;
        // Seen for a moment, gone long enough for the bot to take up the errand of looking for
        // him, then back in plain sight.
        if (phase == 0 && now >= seen_at) {
            show(true);
            ++sightings;
            phase = 1;
        }
        if (phase == 1 && now >= seen_at + 30) {
            show(false);
            phase = 2;
        }
        // This timeout is tested before the role. When it starts another sighting it sets the
        // phase back to 0, so the role check below is skipped in the same pass.
        if (phase == 2 && now >= seen_at + LOOKING_TICKS) {
            if (sightings == SIGHTINGS) break;
            seen_at = now;
            phase = 0;
        }
        if (phase == 2 && bot_role() == "investigate_sound") {
            ASSERT_TRUE(with_player(target, [](Player& p) { return p.alive; }));
            // The bot may already have fired during an earlier sighting. Those shots are dropped
            // so that only a shot from the errand counts, and the human must still be alive to be
            // a target at all.
            shooters.clear();
            show(true);
            watched_from = now;
            phase = 3;
        }
        if (phase == 3 && (shooters.contains(bot) || now - watched_from > 150)) break;
    }
    // Ending in another phase means the errand was not taken up, which is a different failure from
    // a bot that went looking and did not shoot.
    ASSERT_EQ(phase, 3) << "the bot never went looking; its role: " << bot_role();
    EXPECT_TRUE(shooters.contains(bot))
        << "no shot at an enemy " << reach << " away; the bot's role: " << bot_role();
}

TEST_F(BotRuntime, AHumanDisplacesABotWhenTheServerIsFull) {
    test::LogCapture capture;
    start_bots([](ServerConfig& config) {
        config.max_players = 4;
        config.bots.population_mode = "admin";
        config.bots.max_bots = 4;
    });
    // All four slots hold bots at this point, so the human can join only if one of them goes. That
    // is why the count must drop to three and exactly one retirement must be logged.
    ASSERT_EQ(bot_count(), 4u);
    TestClient client;
    const int human = join(client, "latecomer", 2);
    EXPECT_GE(human, 0);
    EXPECT_EQ(bot_count(), 3u);
    EXPECT_EQ(capture.count("made room for a joining player"), 1u);
    EXPECT_EQ(capture.count("Bot retired: [BOT]"), 1u);
}

TEST_F(BotRuntime, BackfillGivesWayToAHumanAndRefillsWhenItLeaves) {
    start_bots([](ServerConfig& config) {
        config.max_players = 6;
        config.bots.fill_target = 4;
        config.bots.reserve_human_slots = 0;  // still one slot stays free
    });
    ASSERT_TRUE(eventually([&] { return bot_count() == 4; }));
    {
        TestClient client;
        join(client, "visitor", 2);
        // The target of four includes the human: one visitor leaves room for three bots, and the
        // fourth comes back after the disconnect. Both changes are polled because the director
        // adjusts the population in its own time.
        EXPECT_TRUE(eventually([&] { return bot_count() == 3; })) << bot_count();
        client.disconnect();
    }
    EXPECT_TRUE(eventually([&] { return bot_count() == 4; })) << bot_count();
}

TEST_F(BotRuntime, AMapChangeKeepsTheRosterSize) {
    test::LogCapture capture;
    start_bots([](ServerConfig& config) {
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 3;
        config.transition_grace_seconds = 0.0;
    });
    ASSERT_EQ(bot_count(), 3u);
    const auto before = live->call([&] { return live->server().bots->_map_epoch; });
    // The call returns when the transition has run to its end, so the roster and the epoch can be
    // checked at once without polling.
    const TransitionResult result = live->await<TransitionResult>(
        [this]() { return live->server().match_transition->change_map("beta"); });
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(bot_count(), 3u);
    live->call([&] {
        EXPECT_EQ(live->server().world_manager->map_name(), "beta");
        EXPECT_EQ(live->server().bots->_map_epoch, before + 1);
        for (const PlayerPtr& bot : live->server().bots->bots) {
            // The director's list and the server's player table must hold the same object under
            // each id. A bot left over from the old map would differ here even if its id were in
            // use again.
            EXPECT_EQ(live->server().players.get(bot->id), bot);
            EXPECT_TRUE(bot->alive);
        }
    });
    EXPECT_EQ(capture.count("Reconnected 3 fresh bot(s) for map=beta epoch=" +
                            std::to_string(before + 1)),
              1u);
}

TEST_F(BotRuntime, TheBotsCommandAnswersAndRefuses) {
    // Uses the plain `start`, so this test leaves the bots' configured and enabled settings alone
    // and no director exists until a command creates one.
    start([](ServerConfig& config) {
        config.max_players = 24;
        config.bots.population_mode = "admin";
    });
    struct Case {
        std::string line;
        std::string reply;
    };
    // Without a director only the status is answered without starting one.
    EXPECT_EQ(bots_command("status"), std::vector<std::string>{"Bots disabled (0 active)"});
    EXPECT_FALSE(live->call([&] { return live->server().bots != nullptr; }));
    // The rows run in order on one server and may leave state behind: the difficulty set here is
    // read back after the loop. That row also shows that the subcommand and its value are accepted
    // in any letter case.
    const std::vector<Case> cases{
        {"whatever", "Unknown /bots subcommand"},
        {"add 3 red", "Team must be 1/blue or 2/green"},
        {"add", "Usage: /bots add <count> [team]"},
        {"add many", "Bot add count must be an integer"},
        {"fill", "Usage: /bots fill <count>"},
        {"fill lots", "Bot fill count must be an integer"},
        {"remove", "Usage: /bots remove <count|name|all>"},
        {"remove 0", "Removed 0 bot(s); objective-protected bots were kept"},
        {"remove -3", "Removed 0 bot(s); objective-protected bots were kept"},
        {"difficulty expert", "Usage: /bots difficulty <casual|normal|hard|mixed>"},
        {"DIFFICULTY Hard", "Bot difficulty set to hard for new profiles"},
        {"debug", "Usage: /bots debug <on|off|name>"},
        {"debug alpha", "Bot debug is disabled or no matching bot exists"},
    };
    for (const Case& c : cases) EXPECT_EQ(bots_command(c.line), std::vector<std::string>{c.reply});
    live->call([&] {
        const BotConfig& settings = live->server().config.bots;
        EXPECT_TRUE(settings.enabled);
        EXPECT_EQ(settings.difficulty, "hard");
        EXPECT_EQ(settings.population_mode, "admin");
        EXPECT_EQ(live->server().bots->bots.size(), 0u);
    });
    EXPECT_EQ(bots_command("add 2 blue"), std::vector<std::string>{"Added 2 bot(s)"});
    live->call([&] {
        EXPECT_EQ(live->server().config.bots.population_mode, "admin");
        for (const PlayerPtr& bot : live->server().bots->bots) {
            EXPECT_EQ(bot->team, retail::TEAM1);
        }
    });
    // Twelve of the twenty asked for are added, which makes fourteen with the two blue ones. One
    // is removed by name below, so remove all then reports thirteen.
    EXPECT_EQ(bots_command("add 20"), std::vector<std::string>{"Added 12 bot(s)"});
    EXPECT_EQ(bots_command("debug on"),
              std::vector<std::string>{"Bot debug visualization enabled"});
    const std::string first = live->call([&] { return live->server().bots->bots[0]->name; });
    // A name can be given by its beginning, here the five characters of the tag and three of the
    // name itself. The remove command below is given the name without its tag.
    const auto row = bots_command("debug " + first.substr(0, 8));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0].starts_with(first + " action=")) << row[0];
    EXPECT_NE(row[0].find(" role="), std::string::npos) << row[0];
    const auto removed = bots_command("remove " + first.substr(5));
    EXPECT_EQ(removed,
              std::vector<std::string>{"Removed 1 bot(s); objective-protected bots were kept"});
    EXPECT_EQ(bots_command("remove all"),
              std::vector<std::string>{"Removed 13 bot(s); objective-protected bots were kept"});
    EXPECT_EQ(bot_count(), 0u);
    // The request for 100 is cut to the server's 24 player slots. The command also raises max_bots
    // to that number and moves the population from admin to backfill.
    EXPECT_EQ(bots_command("fill 100"), std::vector<std::string>{"Bot backfill target set to 24"});
    live->call([&] {
        const BotConfig& settings = live->server().config.bots;
        EXPECT_EQ(settings.fill_target, 24);
        EXPECT_EQ(settings.max_bots, 24);
        EXPECT_EQ(settings.population_mode, "backfill");
    });
}

// The program itself: the configuration starts the bots and the console answers for them.
class BotConsole : public test::InstalledKelvarn {
  protected:
    // Before the program has created its log the result is empty, so the polling below can begin
    // as soon as the child process is started.
    std::string log() const {
        const std::filesystem::path file = root / "logs" / "server.log";
        return std::filesystem::exists(file) ? test::read_file(file) : std::string();
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

TEST_F(BotConsole, FillTargetFromTheFileAndTheConsoleStatusLine) {
    root.write("config.toml", "[bots]\nenabled = true\nfill_target = 4\nseed = 5\n");
    const int port = test::free_udp_port();
    test::ChildProcess child(root / "Kelvarn", {"--control-stdin", "--port", std::to_string(port)},
                             work / "cwd", work.path());
    ASSERT_TRUE(test::eventually([&] { return logged("Server started: "); }, 30s)) << log();
    EXPECT_TRUE(logged("Bot runtime started with 4 bot(s)")) << log();
    child.write_stdin("command bots add 3 red\n");
    ASSERT_TRUE(test::eventually([&] { return logged("Team must be 1/blue or 2/green"); }, 30s))
        << log();
    // The worker is up once it has loaded the map; the status line says so.
    ASSERT_TRUE(test::eventually(
        [&] {
            // A reply describes the moment its command was handled, so waiting on one command is
            // not enough. The command is sent again whenever a second has passed without a line
            // that shows the worker up.
            child.write_stdin("command bots\n");
            return test::eventually([&] { return logged("Bots=4 worker=up pid=- recycles=0"); },
                                    1s);
        },
        30s))
        << log();
    EXPECT_TRUE(logged(" silence=")) << log();
    child.write_stdin("command tp somebody\n");
    ASSERT_TRUE(test::eventually(
        [&] { return logged("/tp needs an in-game player and is not available here."); }, 30s));
    child.write_stdin("shutdown\n");
    // Waiting for the exit comes before the last look at the log, so that anything written during
    // the shutdown is already in the file.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(log().find("Bot runtime shutdown failed"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::bots
