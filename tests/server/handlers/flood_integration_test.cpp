// Joined clients that repeat a packet at will, through real clients on loopback beside an
// in-game watcher: each flood, from one client and from four, is dropped and counted past its
// rate, and the log grows by a bounded amount; the retail client's fastest block and vote
// rates meet no limit at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/team_change.h"
#include "server/moderation/vote_manager.h"
#include "server/moderation/vote_text.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound on the log a flood may cause, per second of the flood.
constexpr double LOG_BYTES_PER_SECOND = 20000.0;
// Packets each flooding client sends: within a peer's packet burst, so that the handlers'
// buckets answer them rather than the intercept that disconnects a peer that stays over it.
constexpr int FLOOD_PACKETS = 600;
// The least time from one flood's start to the next, so each client stays under its packet
// rate in the intercept. What a client's ENet sends again to a server that acknowledges late is
// not charged again.
constexpr std::chrono::milliseconds FLOOD_SPACING{700};

// The joined map and two more maps, so that a next-map ballot has candidates to flip between.
class BallotMaps {
  public:
    BallotMaps() {
        std::filesystem::create_directories(dir_.path() / "maps");
        const std::filesystem::path map = std::filesystem::path(test::joined_clients_map().maps()) /
                                          (std::string(test::JoinedClientsMap::NAME) + ".vxl");
        for (const char* name : {test::JoinedClientsMap::NAME, "Alpha", "Bravo"})
            std::filesystem::copy_file(map, dir_.path() / "maps" / (std::string(name) + ".vxl"));
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

class LiveFloods : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start(
            [this](ServerConfig& config) {
                config.maps_path = maps_.maps();
                config.votekick_min_team_players = 0;
                config.map_rotation_shuffle = false;
            },
            [] { install_packet_handlers(); });
        watcher_id = join(watcher, "Watcher", 2);
        const char* names[] = {"Ann", "Ben", "Cid", "Dot"};
        for (int i = 0; i < 4; ++i) ids[i] = join(clients[i], names[i], i % 2 == 0 ? 2 : 3);
        serviced = {&watcher, &clients[0], &clients[1], &clients[2], &clients[3]};
    }

    std::uint64_t checks(const std::string& kind) {
        return live->call([&]() -> std::uint64_t {
            const auto& counts = live->server().metrics->client_check_failures;
            const auto found = counts.find(kind);
            return found == counts.end() ? 0 : found->second;
        });
    }
    std::uint64_t queue_drops() {
        return live->call([&] { return live->server().metrics->dropped_ingame_packets; });
    }

    // Waits until the server has handled everything `client` sent before: a chat line sent
    // after it comes back to the sender (the in-game queue may have dropped earlier probes).
    // Every client is serviced meanwhile, as real ones are each frame. A probe the full queue
    // dropped costs another 1.5 s (one settle in 16 on two loaded cores), and four flooders'
    // settles in a row could leave a client unserviced past the 5 seconds after which the
    // server's ENet ends a peer that acknowledges nothing: it failed its next send.
    void settle(test::TestClient& client, int id) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            const std::string probe = "probe " + std::to_string(++probes_);
            say(client, id, probe);
            const auto until = Clock::now() + 1500ms;
            do {
                for (test::TestClient* other : serviced) other->pump(2ms);
                for (const auto& line : lines_from(client, id))
                    if (line.value == probe) return;
            } while (Clock::now() < until);
        }
        ADD_FAILURE() << "the server never answered a probe";
    }

    VoteManager& votes() { return *live->server().vote_manager; }

    // A next-map ballot between Alpha and Bravo that lasts as long as the test needs it.
    void open_map_ballot() {
        live->call([&] {
            ASSERT_TRUE(votes().start_map_vote({"Alpha", "Bravo"}, 0.0));
            votes().deadline = votes().monotonic() + 600.0;
        });
    }

    test::TestClient watcher;
    int watcher_id = -1;
    test::TestClient clients[4];
    int ids[4] = {-1, -1, -1, -1};

  private:
    BallotMaps maps_;
    int probes_ = 0;
};

// A shot of `shooter` at frame `label`, from above the map's middle along x.
packets::ShootPacket shot_from(int shooter, std::int32_t label) {
    packets::ShootPacket shot;
    shot.loop_count = label;
    shot.shooter_id = shooter;
    shot.x = 256.0f;
    shot.y = 256.0f;
    shot.z = 10.0f;
    shot.ori_x = 1.0f;
    return shot;
}

// One flood: what the loop sets up first, the packet a client sends each time, and the rate
// bucket that counts its drops (empty for a packet whose own limit answers it). A refusal line
// the flood must reach is written at most the log limiter's lines per client.
struct Flood {
    const char* what;
    std::function<void()> prepare;
    std::function<void(int client, int i)> send;
    InputRateKind kind;
    const char* refusal_line = nullptr;
};

TEST_F(LiveFloods, EachFloodIsDroppedPastItsRateAndTheLogStaysSmall) {
    const auto kick = [this](int client, int target, int reason) {
        packets::InitiateKickMessage packet;
        packet.player_id = ids[client];
        packet.target_id = target;
        packet.reason = reason;
        clients[client].send_packet(packet);
    };
    const std::vector<Flood> floods = {
        {"self kicks", {}, [&](int c, int) { kick(c, ids[c], 0); }, InputRateKind::kick_ballot},
        {"kicks against an open ballot",
         [this] {
             live->call([&] {
                 votes().start_kick(player(watcher_id), player(ids[3]), 0, wall_clock_seconds());
             });
         },
         [&](int c, int) { kick(c, watcher_id, 1); }, InputRateKind::kick_ballot},
        {"start and cancel", [this] { live->call([&] { votes().cancel(); }); },
         [&](int c, int i) { kick(c, watcher_id, i % 2 == 0 ? 0 : KICK_CANCEL); },
         InputRateKind::kick_ballot},
        {"class and loadout requests",
         {},
         [this](int c, int i) {
             packets::SetClassLoadout packet;
             packet.player_id = ids[c];
             packet.class_id = i % 2 == 0 ? retail::CLASS_SCOUT : retail::CLASS_MINER;
             clients[c].send_packet(packet);
         },
         InputRateKind::class_loadout},
        {"block builds",
         {},
         [this](int c, int i) {
             packets::BlockBuild packet;
             packet.loop_count = i;
             packet.player_id = ids[c];
             packet.x = 250 + i % 12;
             packet.y = 250;
             packet.z = test::JoinedClientsMap::GROUND_Z - 1;
             clients[c].send_packet(packet);
         },
         InputRateKind::block_build},
        {"block lines",
         {},
         [this](int c, int i) {
             packets::BlockLine packet;
             packet.loop_count = i;
             packet.player_id = ids[c];
             packet.x1 = 250;
             packet.x2 = 250 + i % 60;
             packet.y1 = packet.y2 = 252;
             packet.z1 = packet.z2 = test::JoinedClientsMap::GROUND_Z - 1;
             clients[c].send_packet(packet);
         },
         InputRateKind::block_line},
        {"paints",
         {},
         [this](int c, int i) {
             packets::PaintBlockPacket packet;
             packet.loop_count = i;
             packet.x = 256 + i % 4;
             packet.y = 256;
             packet.z = test::JoinedClientsMap::GROUND_Z;
             packet.color = {i % 256, 10, 20};
             clients[c].send_packet(packet);
         },
         InputRateKind::paint},
        {"team changes",
         {},
         [this](int c, int i) {
             packets::ChangeTeam packet;
             packet.player_id = ids[c];
             packet.team = i % 2;
             clients[c].send_packet(packet);
         },
         InputRateKind::team_change},
        {"spectator rejoins",
         {},
         [this](int c, int) {
             packets::NewPlayerConnection packet;
             packet.team = 0;
             packet.name = "again";
             clients[c].send_packet(packet);
         },
         InputRateKind::spectator_join},
        {"use commands",
         {},
         [this](int c, int) {
             packets::UseCommand packet;
             packet.player_id = ids[c];
             clients[c].send_packet(packet);
         },
         InputRateKind::use_command},
        {"prefab builds",
         {},
         [this](int c, int i) {
             packets::BuildPrefabAction packet;
             packet.loop_count = i;
             packet.player_id = ids[c];
             packet.prefab_name = "flood";
             packet.position = {256.0f, 250.0f, test::JoinedClientsMap::GROUND_Z - 1.0f};
             clients[c].send_packet(packet);
         },
         InputRateKind::prefab_build},
        {"shots",
         {},
         [this](int c, int i) { clients[c].send_packet(shot_from(ids[c], i)); },
         InputRateKind::shot},
        // Last, as it leaves the flooders spectating and the balancer on: each asks for the
        // watcher's side, which then outnumbers the other by one, the threshold here.
        {"team changes against unbalanced teams",
         [this] {
             live->call([&] {
                 live->server().config.auto_balance = true;
                 live->server().config.balance_threshold = 1;
                 for (int c = 0; c < 4; ++c)
                     change_team(live->server(), player(ids[c]), retail::TEAM_SPECTATOR, false,
                                 true);
             });
         },
         [this](int c, int) {
             packets::ChangeTeam packet;
             packet.player_id = ids[c];
             packet.team = 2;  // the watcher's side
             clients[c].send_packet(packet);
         },
         InputRateKind::team_change, "Auto-balance: refused"},
    };

    for (const Flood& flood : floods) {
        for (const int flooders : {1, 4}) {
            SCOPED_TRACE(std::string(flood.what) + " from " + std::to_string(flooders));
            live->call([&] {
                for (int c = 0; c < 4; ++c) {
                    if (PlayerPtr p = player(ids[c])) {
                        p->set_tool(retail::BLOCK_TOOL, true);
                        p->blocks = 50;
                    }
                }
            });
            if (flood.prepare) flood.prepare();
            const std::string kind =
                "rate:" + std::string(INPUT_RATE_LIMITS[static_cast<std::size_t>(flood.kind)].name);
            const std::uint64_t dropped_before = checks(kind) + queue_drops();
            const auto began = Clock::now();
            std::size_t log_bytes = 0;
            {
                test::LogCapture log("INFO");
                try {
                    for (int i = 0; i < FLOOD_PACKETS; ++i) {
                        for (int c = 0; c < flooders; ++c) flood.send(c, i);
                        if (i % 100 == 99)
                            for (test::TestClient* client : serviced) client->pump(1ms);
                    }
                    for (int c = 0; c < flooders; ++c) settle(clients[c], ids[c]);
                } catch (const std::runtime_error& error) {
                    // Which flooder ended, and what the server said of it.
                    std::string said;
                    for (const std::string& line : log.lines())
                        if (line.find("isconnect") != std::string::npos ||
                            line.find("ropped") != std::string::npos ||
                            line.find("Released") != std::string::npos)
                            said += line + "\n";
                    FAIL() << error.what() << "; the server's lines:\n" << said;
                }
                log_bytes = log.bytes();
                if (flood.refusal_line) {
                    const std::size_t refusals = log.count(flood.refusal_line);
                    EXPECT_GT(refusals, 0u);
                    EXPECT_LE(refusals,
                              static_cast<std::size_t>(flooders) * CLIENT_LOG_LIMIT.lines);
                }
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            const InputRateLimit& limit = INPUT_RATE_LIMITS[static_cast<std::size_t>(flood.kind)];
            const double sent = static_cast<double>(FLOOD_PACKETS) * flooders;
            const double allowed =
                flooders * (limit.burst + limit.rate * (seconds + RATE_CATCH_UP_CAP_SECONDS));
            const auto dropped = static_cast<double>(checks(kind) + queue_drops() - dropped_before);
            EXPECT_GE(dropped, sent - allowed);
            EXPECT_GT(checks(kind), 0u);
            EXPECT_LT(static_cast<double>(log_bytes), LOG_BYTES_PER_SECOND * std::max(1.0, seconds))
                << log_bytes << " bytes in " << seconds << " s";
            EXPECT_LT(static_cast<double>(log_bytes) / sent, 5.0);
            EXPECT_TRUE(watcher.connected());
            // Each client's floods stay under its packet rate in the intercept.
            while (Clock::now() < began + FLOOD_SPACING)
                for (test::TestClient* client : serviced) client->pump(5ms);
        }
    }
}

TEST_F(LiveFloods, LongCommandsAreCutBeforeTheyAreParsedOrLogged) {
    const std::string tail(60000, 'x');
    std::size_t log_bytes = 0;
    std::vector<std::string> lines;
    {
        test::LogCapture log("INFO");
        for (int i = 0; i < 8; ++i)
            for (int c = 0; c < 4; ++c) say(clients[c], ids[c], "/score " + tail);
        for (int c = 0; c < 4; ++c) settle(clients[c], ids[c]);
        lines = log.lines();
        log_bytes = log.bytes();
    }
    std::size_t commands = 0;
    for (const std::string& line : lines) {
        if (line.find("used /score") == std::string::npos) continue;
        ++commands;
        // "/score " and 193 characters of the 200 a chat line may hold.
        EXPECT_NE(line.find("used /score " + std::string(193, 'x')), std::string::npos) << line;
        EXPECT_EQ(line.find(std::string(194, 'x')), std::string::npos);
    }
    EXPECT_GE(commands, 4u);  // the first of each client's burst at least
    EXPECT_LT(log_bytes, 32u * 400u);
}

TEST_F(LiveFloods, FlippedVotesReachTheWatcherAFewTimesASecond) {
    open_map_ballot();
    ASSERT_TRUE(watcher.wait_until(
        [&] { return !collected<packets::GenericVoteMessage>(watcher).empty(); }));
    watcher.take_packets();
    const std::string wire[] = {votes::_retail_dynamic_text("Alpha"),
                                votes::_retail_dynamic_text("Bravo")};
    const std::int64_t loop_before = live->call([&] { return live->server().loop_count; });
    for (int i = 0; i < 600; ++i) {
        for (int c = 0; c < 4; ++c) {
            packets::GenericVoteMessage cast;
            cast.player_id = ids[c];
            cast.message_type = VOTE_CAST;
            cast.candidates.push_back({wire[(i + c) % 2], 0});
            clients[c].send_packet(cast);
        }
        if (i % 50 == 49)
            for (test::TestClient* client : serviced) client->pump(1ms);
    }
    for (int c = 0; c < 4; ++c) settle(clients[c], ids[c]);
    const std::int64_t loops = live->call([&] { return live->server().loop_count; }) - loop_before;
    // An update owed at the end still comes.
    watcher.pump(500ms);
    const double game_seconds = static_cast<double>(loops) / 60.0;
    std::size_t updates = 0;
    for (const auto& ballot : collected<packets::GenericVoteMessage>(watcher))
        if (ballot.message_type == VOTE_UPDATE) ++updates;
    ASSERT_TRUE(live->call([&] { return votes().active; })) << "the ballot ended early";
    EXPECT_GT(updates, 0u);
    // A few a second, however many votes change.
    EXPECT_LE(static_cast<double>(updates), game_seconds * 4.0 + 2.0)
        << updates << " updates in " << game_seconds << " s of game";
    EXPECT_GT(checks("rate:vote_cast"), 0u);
    // The last update shows the votes as they stand.
    const auto last = collected<packets::GenericVoteMessage>(watcher).back();
    const auto counted = live->call([&] {
        std::vector<int> counts(2, 0);
        for (const auto& [id, index] : votes().votes) ++counts[static_cast<std::size_t>(index)];
        return counts;
    });
    ASSERT_EQ(last.candidates.size(), 2u);
    EXPECT_EQ(last.candidates[0].votes, counted[0]);
    EXPECT_EQ(last.candidates[1].votes, counted[1]);
}

TEST_F(LiveFloods, TheRetailClientsFastestBuildsAndVotesAreAllTaken) {
    const int builder = ids[0];
    constexpr int top = test::JoinedClientsMap::GROUND_Z;
    with_player(builder, [](Player& player) {
        player.set_position(256.5, 256.5, top - 2.25);
        player.set_tool(retail::BLOCK_TOOL, true);
        player.blocks = 100;
    });
    // Four pillars of six around the builder, each block on the last: one block every 0.1 s,
    // the block cadence, as a held build button places them.
    std::vector<std::array<int, 3>> cells;
    for (const auto& [x, y] : {std::pair{258, 256}, {254, 256}, {256, 258}, {256, 254}})
        for (int k = 0; k < 6; ++k) cells.push_back({x, y, top - 1 - k});
    std::int32_t label = 10;
    for (const auto& [x, y, z] : cells) {
        const auto due = Clock::now() + 100ms;
        label += 6;
        packets::ClientData frame;
        frame.loop_count = label;
        frame.player_id = builder;
        frame.tool_id = retail::BLOCK_TOOL;
        frame.o_x = 1.0f;
        clients[0].send_packet(frame);
        packets::BlockLine line;
        line.loop_count = label;
        line.player_id = builder;
        line.x1 = line.x2 = x;
        line.y1 = line.y2 = y;
        line.z1 = line.z2 = z;
        clients[0].send_packet(line);
        EXPECT_TRUE(soon(
            [&, x = x, y = y, z = z] { return live->server().world_manager->get_solid(x, y, z); },
            5000ms))
            << x << " " << y << " " << z;
        std::this_thread::sleep_until(due);
    }

    // A voter changing its mind at the fastest the F1 and F2 keys allow a hand.
    open_map_ballot();
    const std::string wire[] = {votes::_retail_dynamic_text("Alpha"),
                                votes::_retail_dynamic_text("Bravo")};
    const int voter = ids[1];
    for (int i = 0; i < 15; ++i) {
        const auto due = Clock::now() + 200ms;
        packets::GenericVoteMessage cast;
        cast.player_id = voter;
        cast.message_type = VOTE_CAST;
        cast.candidates.push_back({wire[i % 2], 0});
        clients[1].send_packet(cast);
        EXPECT_TRUE(soon(
            [&] {
                const auto found = votes().votes.find(voter);
                return found != votes().votes.end() && found->second == i % 2;
            },
            5000ms))
            << "cast " << i;
        std::this_thread::sleep_until(due);
    }
    for (const std::string kind : {"rate:block_line", "rate:vote_cast", "rate:client_data"})
        EXPECT_EQ(checks(kind), 0u) << kind;
}

// Short packets many to a datagram, as fast as the flooder's ENet takes them, any id.
struct ShortFlood {
    const char* what;
    bool unsequenced;
    std::vector<std::uint8_t> body;
};

TEST_F(LiveFloods, ShortPacketFloodsGetTheFlooderDisconnectedAndANewcomerIn) {
    packets::ClockSync sync;
    sync.client_time = 7;
    const std::vector<ShortFlood> floods = {
        {"an id without a handler, reliable", false, {200, 1, 2, 3}},
        {"clock syncs, unsequenced", true, sync.generate()},
    };
    int round = 0;
    for (const ShortFlood& flood : floods) {
        for (const int count : {1, 4}) {
            SCOPED_TRACE(std::string(flood.what) + " from " + std::to_string(count));
            std::vector<std::unique_ptr<test::TestClient>> flooders;
            for (int c = 0; c < count; ++c) {
                flooders.push_back(std::make_unique<test::TestClient>());
                ASSERT_GE(join(*flooders.back(), "Flood" + std::to_string(++round)), 0);
            }
            const std::uint64_t refused_before =
                live->call([&] { return live->server().metrics->dropped_peer_datagrams; });
            const test::SendOptions options{
                .reliable = !flood.unsequenced, .unsequenced = flood.unsequenced, .flush = false};
            const auto until = Clock::now() + 15s;
            const auto all_gone = [&] {
                return std::all_of(flooders.begin(), flooders.end(),
                                   [](const auto& f) { return !f->connected(); });
            };
            std::vector<std::string> lines;
            {
                test::LogCapture log("WARNING");
                while (!all_gone() && Clock::now() < until) {
                    for (auto& flooder : flooders) {
                        if (!flooder->connected()) continue;
                        for (int i = 0; i < 200; ++i) flooder->send_body(flood.body, options);
                        flooder->pump(1ms);
                    }
                    watcher.pump(1ms);
                }
                lines = log.lines();
            }
            // A reliable flood's datagrams the gate drops leave gaps, and what the flooder sends
            // past them may fill the packets ENet holds for it first.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("it sent more than 1000 packets or 2000 datagrams a second") !=
                           std::string::npos ||
                       line.find("left more than 1024 packets or 5 MiB undelivered") !=
                           std::string::npos;
            }));
            for (const auto& flooder : flooders)
                EXPECT_EQ(flooder->disconnect_reason(),
                          std::optional<std::uint32_t>(retail::ERROR_DATA));
            EXPECT_GT(live->call([&] { return live->server().metrics->dropped_peer_datagrams; }),
                      refused_before);
            EXPECT_TRUE(watcher.connected());
            test::TestClient newcomer;
            EXPECT_GE(join(newcomer, "New" + std::to_string(round)), 0);
            newcomer.disconnect();
        }
    }
}

TEST_F(LiveFloods, TheRetailClientsFastestFireAndFramesAreAllTaken) {
    const int shooter = ids[0];
    // Ten seconds of frames at 60 a second, unsequenced as the client sends them, with a
    // position report every frame and a shot every third frame: the quickest weapon's 20 a
    // second, 200 shots, far past any bucket's burst. From the fourth second the link stalls for
    // 1.5 s: the client goes on making frames, and they all arrive at once when it clears.
    constexpr int FRAMES = 600;
    constexpr int STALL_FROM = 180, STALL_FRAMES = 90;
    std::int32_t label = 100;
    auto next = Clock::now();
    for (int frame = 0; frame < FRAMES; ++frame) {
        next += std::chrono::microseconds(16667);
        const bool stalled = frame >= STALL_FROM && frame < STALL_FROM + STALL_FRAMES;
        const test::SendOptions frame_options{
            .reliable = false, .unsequenced = true, .flush = !stalled};
        ++label;
        packets::ClientData data;
        data.loop_count = label;
        data.player_id = shooter;
        data.o_x = 1.0f;
        clients[0].send_packet(data, frame_options);
        packets::PositionData position;
        position.x = 256.0f;
        position.y = 256.0f;
        position.z = 10.0f;
        clients[0].send_packet(position, frame_options);
        if (frame % 3 == 0) clients[0].send_packet(shot_from(shooter, label), {.flush = !stalled});
        for (test::TestClient* client : serviced)
            if (!stalled || client != &clients[0]) client->pump(0ms);
        std::this_thread::sleep_until(next);
    }
    settle(clients[0], shooter);
    for (const std::string kind : {"rate:shot", "rate:client_data", "rate:position_data"})
        EXPECT_EQ(checks(kind), 0u) << kind;
    EXPECT_EQ(live->call([&] { return live->server().metrics->dropped_peer_datagrams; }), 0u);
    EXPECT_TRUE(clients[0].connected());
}

}  // namespace
}  // namespace kelvarn
