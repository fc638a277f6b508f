// Match transitions of a running server as real ENet clients see them: a map change that
// carries settled peers over on the same peer and drops the ones still loading, a failed mode
// start that restores the old match, refusals that send nothing, the busy reply, the same-map
// restart and a stop in the middle of a rollover.

#include "server/host/match_transition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "modes/tdm_mode.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/presentation/audio.h"
#include "server/session/connection.h"
#include "server/session/map_stream.h"
#include "server/world/world_manager.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"
#include "support/watch_mode.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::ServerPacket;
using test::TestClient;

const std::vector<std::uint8_t> TICKET = {0x21, 0x42, 0x63};

// Two maps with different files, and a link in the maps folder to a map outside it.
class TransitionMaps {
  public:
    TransitionMaps() {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.path() / "maps");
        fs::create_directories(dir_.path() / "outside");
        write("alpha", 200, 0xFF446688u);
        write("beta", 190, 0xFF884422u);
        fs::copy_file(dir_.path() / "maps" / "beta.vxl", dir_.path() / "outside" / "stolen.vxl");
        fs::create_symlink(dir_.path() / "outside" / "stolen.vxl",
                           dir_.path() / "maps" / "escape.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    void write(const std::string& name, int ground, std::uint32_t color) {
        test::VxlWriter writer(512, 240);
        writer.heightmap([ground](int, int) { return ground; }, color);
        writer.remove(0, 0, ground);
        writer.write(dir_.path() / "maps" / (name + ".vxl"));
    }
    test::TempDir dir_;
};

TransitionMaps& transition_maps() {
    static TransitionMaps maps;
    return maps;
}

// A team deathmatch that cannot start a round.
class BrokenStartMode : public TDMMode {
  public:
    using TDMMode::TDMMode;
    asio::awaitable<void> on_mode_start() override {
        throw std::runtime_error("broken start");
        co_return;
    }
};

std::unique_ptr<BaseMode> make_broken_start_mode(KelvarnServer& server) {
    return std::make_unique<BrokenStartMode>(server);
}

const modes::ModeClass BROKEN_START_MODE{"BrokenStartMode", &make_broken_start_mode};

// The index of the first packet with `id` at or after `from`, or -1.
int index_of(const std::vector<ServerPacket>& packets, int id, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(packets.size()); ++i)
        if (packets[static_cast<std::size_t>(i)].id() == id) return i;
    return -1;
}

int index_of_text(const std::vector<ServerPacket>& packets, const std::string& text) {
    for (int i = 0; i < static_cast<int>(packets.size()); ++i) {
        const auto& packet = packets[static_cast<std::size_t>(i)];
        if (packet.id() == packets::ChatMessage::id &&
            test::decode<packets::ChatMessage>(packet).value == text) {
            return i;
        }
    }
    return -1;
}

class MatchTransitionLive : public test::JoinedClientsTest {
  protected:
    // The watched mode's hooks and held timers go while the server whose loop they belong to
    // still stands.
    void TearDown() override {
        test::JoinedClientsTest::TearDown();
        test::WatchMode::reset();
    }

    // The result of an operation run on the loop; read it on the loop only.
    struct Pending {
        bool done = false;
        std::optional<TransitionResult> result;
    };

    void start_on(const std::string& map, double grace = 0.0) {
        start([&](ServerConfig& config) {
            config.maps_path = transition_maps().maps();
            config.default_map = map;
            config.transition_grace_seconds = grace;
        });
    }

    // On "alpha" in the watched test mode, with `bots` bots and room for `max_players`.
    void start_watched_with_bots(int bots, std::optional<int> max_players = std::nullopt) {
        test::WatchMode::reset();
        test::register_watch_mode();
        start([&](ServerConfig& config) {
            config.maps_path = transition_maps().maps();
            config.default_map = "alpha";
            config.default_mode = "zzwatch";
            config.transition_grace_seconds = 0.0;
            config.bot_count = bots;
            if (max_players) config.max_players = *max_players;
        });
    }

    MatchTransitionService& service() { return *live->server().match_transition; }

    // Holds the first bot of "beta" to join after a tick of rejoins (WatchMode::hold_join).
    static std::function<bool(KelvarnServer&, const Player&)> second_tick_of_rejoins() {
        return [joined = 0](KelvarnServer& server, const Player& player) mutable {
            if (!player.is_bot || server.config.default_map != "beta") return false;
            return ++joined == bots::REJOINS_PER_TICK + 1;
        };
    }

    // Waits until a join of the watched mode is held (WatchMode::hold_join).
    bool wait_for_held_join() {
        return test::eventually(
            [&] { return live->call([] { return test::WatchMode::held_join != nullptr; }); },
            test::MAP_TRANSFER_TIMEOUT);
    }

    // Starts `operation` on the loop; the returned record fills in when it ends.
    std::shared_ptr<Pending> spawn(
        const std::function<asio::awaitable<TransitionResult>(MatchTransitionService&)>&
            operation) {
        auto pending = std::make_shared<Pending>();
        live->call([&] {
            asio::co_spawn(live->server().executor, operation(service()),
                           [pending](std::exception_ptr, TransitionResult result) {
                               pending->result = std::move(result);
                               pending->done = true;
                           });
        });
        return pending;
    }

    TransitionResult outcome(const std::shared_ptr<Pending>& pending) {
        const bool ended = test::eventually(
            [&] { return live->call([&] { return pending->done; }); }, test::MAP_TRANSFER_TIMEOUT);
        EXPECT_TRUE(ended);
        return live->call([&] { return pending->result.value_or(TransitionResult{}); });
    }

    // A client whose loader handshake finished without choosing a team.
    void load_without_joining(TestClient& client) {
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(TICKET);
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        client.take_packets();
    }

    // A client still inside the map transfer: it never answers InitialInfo.
    void start_loading(TestClient& client) {
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(TICKET);
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
    }

    std::uint32_t map_crc() {
        return live->call([&] { return live->server().world_manager->map_file_crc(); });
    }
};

TEST_F(MatchTransitionLive, MapChangeCarriesSettledPeersOverAndDropsLoadingOnes) {
    start_on("alpha");
    TestClient playing;
    TestClient choosing;
    TestClient loading;
    join(playing, "Ayla");
    load_without_joining(choosing);
    start_loading(loading);
    // Long in the menus already: the new map's menus start their clock again.
    live->call([&] {
        for (const auto& connection : live->server().connections)
            if (connection->in_selection_menus) connection->selection_idle_seconds = 500.0;
    });

    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });

    ASSERT_TRUE(loading.wait_disconnected(test::MAP_TRANSFER_TIMEOUT));
    EXPECT_EQ(loading.disconnect_reason(), DISCONNECT_MATCH_ENDED);
    ASSERT_TRUE(answer_reloads({&playing, &choosing}));
    const TransitionResult result = outcome(pending);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Session changed to beta (TDM)");
    EXPECT_TRUE(result.reconnect_required);

    const auto flush = audio::al_error_flush_bytes();
    const auto& seen = playing.packets();
    const int notice = index_of_text(seen, "Loading beta (TDM)...");
    int flushed = -1;
    for (int i = std::max(notice, 0); i < static_cast<int>(seen.size()) && flushed < 0; ++i)
        if (seen[static_cast<std::size_t>(i)].body == flush) flushed = i;
    const int ended = index_of(seen, packets::MapEnded::id, flushed);
    const int info = index_of(seen, packets::InitialInfo::id, ended);
    const int streamed = index_of(seen, packets::MapSyncEnd::id, info);
    const int state = index_of(seen, packets::StateData::id, streamed);
    EXPECT_GE(notice, 0);
    EXPECT_GT(flushed, notice);
    EXPECT_GT(ended, flushed);
    EXPECT_GT(info, ended);
    EXPECT_GT(streamed, info);
    EXPECT_GT(state, streamed);
    ASSERT_GE(info, 0);
    EXPECT_EQ(
        static_cast<std::uint32_t>(
            test::decode<packets::InitialInfo>(seen[static_cast<std::size_t>(info)]).checksum),
        map_crc());

    // A pre-game peer is not in the game: no notice, but the flush and MapEnded directly.
    const auto& direct = choosing.packets();
    EXPECT_EQ(index_of_text(direct, "Loading beta (TDM)..."), -1);
    int direct_flushed = -1;
    for (int i = 0; i < static_cast<int>(direct.size()) && direct_flushed < 0; ++i)
        if (direct[static_cast<std::size_t>(i)].body == flush) direct_flushed = i;
    ASSERT_GE(direct_flushed, 0);
    const int direct_ended = index_of(direct, packets::MapEnded::id);
    EXPECT_EQ(direct_ended, direct_flushed + 1);
    EXPECT_GT(index_of(direct, packets::StateData::id, index_of(direct, packets::InitialInfo::id)),
              direct_ended);

    EXPECT_TRUE(playing.connected());
    EXPECT_TRUE(choosing.connected());
    live->call([&] {
        auto& server = live->server();
        EXPECT_EQ(server.config.default_map, "beta");
        EXPECT_EQ(server.world_manager->map_name(), "beta");
        EXPECT_EQ(&server.world_manager->config(), &server.config);
        EXPECT_TRUE(server.players.empty());
        for (const auto& connection : server.connections) {
            if (connection->peer() == nullptr) continue;
            EXPECT_EQ(connection->player, nullptr);
            EXPECT_FALSE(connection->in_game);
            EXPECT_TRUE(connection->in_selection_menus);
            EXPECT_LT(connection->selection_idle_seconds, 500.0);
            // The one that never played has its join time afresh for the new map.
            if (connection->peer()->address.port == choosing.local_port()) {
                ASSERT_TRUE(connection->join_deadline_at.has_value());
                EXPECT_GT(*connection->join_deadline_at, server.join_now());
            }
        }
    });
    // The carried client joins the new match on its old peer.
    playing.take_packets();
    packets::NewPlayerConnection request;
    request.team = 2;
    request.name = "Ayla";
    playing.send_packet(request);
    EXPECT_TRUE(playing.wait_until([&] {
        for (const auto& create : collected<packets::CreatePlayer>(playing))
            if (create.name == "Ayla") return true;
        return false;
    }));
}

// The new world's stream is built while the old scene ends, before the install: a carried
// player is served it without another build, and a rollback builds the old world's again.
TEST_F(MatchTransitionLive, ACarriedPlayerIsServedTheNewWorldsStreamBuiltBeforeTheInstall) {
    start_on("alpha", 0.3);
    TestClient playing;
    join(playing, "Ayla");
    const auto stream_of_world = [&] {
        return live->call([&] {
            const KelvarnServer& server = live->server();
            const auto served = server.map_stream->ready();
            return std::tuple{served && server.world_manager &&
                                  served->stream->raw == server.world_manager->map_raw_bytes(),
                              served ? served->stream->chunk_bytes : 0,
                              server.map_stream->builds()};
        });
    };
    ASSERT_TRUE(test::eventually([&] { return std::get<0>(stream_of_world()); }));
    const std::uint64_t builds_before = std::get<2>(stream_of_world());
    playing.take_packets();

    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });
    ASSERT_TRUE(answer_reloads({&playing}));
    EXPECT_TRUE(outcome(pending).ok);
    const auto [current, chunk_bytes, builds_after] = stream_of_world();
    EXPECT_TRUE(current) << "the stream served is not the new world's";
    EXPECT_EQ(builds_after, builds_before) << "the install waited for a build of its own";
    const auto starts = collected<packets::MapSyncStart>(playing);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(static_cast<std::size_t>(starts.front().size), chunk_bytes);

    // A mode that cannot start puts the old world back, and its stream is built anew.
    modes::register_mode("zzbroken", BROKEN_START_MODE);
    const auto failed =
        spawn([](MatchTransitionService& service) { return service.change_mode("zzbroken"); });
    EXPECT_FALSE(outcome(failed).ok);
    EXPECT_TRUE(test::eventually([&] { return std::get<0>(stream_of_world()); }));
    EXPECT_GT(std::get<2>(stream_of_world()), builds_after);
    EXPECT_EQ(live->call([&] { return live->server().world_manager->map_name(); }), "beta");
}

TEST_F(MatchTransitionLive, CarriedPlayersReloadingDoNotCountAsJoinersOfTheirAddress) {
    start([&](ServerConfig& config) {
        config.maps_path = transition_maps().maps();
        config.default_map = "alpha";
        config.transition_grace_seconds = 0.0;
        config.max_joining_per_address = 2;
    });
    TestClient first;
    TestClient second;
    join(first, "Ayla");
    join(second, "Bram");
    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });
    ASSERT_TRUE(answer_reloads({&first, &second}));
    ASSERT_TRUE(outcome(pending).ok);
    // Both are carried and hold no player until they ask to play again: a newcomer of their
    // address is no third joiner.
    live->call([&] {
        for (const auto& connection : live->server().connections)
            EXPECT_EQ(connection->player, nullptr);
    });
    TestClient newcomer;
    ASSERT_TRUE(newcomer.connect(static_cast<std::uint16_t>(live->port())));
    newcomer.send_ticket(TICKET);
    EXPECT_NE(newcomer.wait_for_packet(packets::InitialInfo::id), nullptr);
    // Joiners that never were players still count: two of them are the address's share.
    TestClient third;
    EXPECT_TRUE(third.connect(static_cast<std::uint16_t>(live->port())));
    TestClient fourth;
    fourth.connect(static_cast<std::uint16_t>(live->port()));
    EXPECT_TRUE(fourth.wait_disconnected());
    EXPECT_EQ(fourth.disconnect_reason(),
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_FULL));
}

TEST_F(MatchTransitionLive, ManyCarriedPeersAreReloadedAFewATickAndAPeerThatLeftIsNot) {
    constexpr int PEERS = 19;  // three ticks' worth of reloads
    start([&](ServerConfig& config) {
        config.maps_path = transition_maps().maps();
        config.default_map = "alpha";
        config.transition_grace_seconds = 0.0;
        config.max_connections = PEERS + 4;
        config.max_connections_per_address = PEERS + 4;
        config.max_joining_per_address = PEERS + 4;
    });
    std::vector<std::unique_ptr<TestClient>> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(std::make_unique<TestClient>());
        load_without_joining(*peers.back());
    }
    // The last one leaves as the change starts; its reload comes after the others'.
    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });
    peers.back()->disconnect();
    std::vector<TestClient*> staying;
    for (int i = 0; i + 1 < PEERS; ++i) staying.push_back(peers[static_cast<std::size_t>(i)].get());
    ASSERT_TRUE(answer_reloads(staying));
    const TransitionResult result = outcome(pending);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Session changed to beta (TDM)");
    for (int i = 0; i + 1 < PEERS; ++i) {
        const TestClient& peer = *peers[static_cast<std::size_t>(i)];
        EXPECT_TRUE(peer.connected()) << i;
        EXPECT_EQ(static_cast<std::uint32_t>(test::decode<packets::InitialInfo>(
                                                 peer.packets()[static_cast<std::size_t>(index_of(
                                                     peer.packets(), packets::InitialInfo::id))])
                                                 .checksum),
                  map_crc())
            << i;
    }
    live->call([&] {
        auto& server = live->server();
        EXPECT_TRUE(server.players.empty());
        EXPECT_EQ(server.connections.size(), static_cast<std::size_t>(PEERS - 1));
    });
}

// A carried peer that leaves in the middle of its reload (its disconnect comes right behind its
// map check, inside the pause before its stream) did not time out: no reload is reported timed
// out or retired, where a peer its ENet gave up was logged as an incompatible one that missed a
// deadline. The peer beside it reloads.
TEST_F(MatchTransitionLive, APeerThatLeavesDuringItsReloadIsNotReportedAsTimedOut) {
    start_on("alpha");
    TestClient staying;
    TestClient leaving;
    join(staying, "Ayla");
    join(leaving, "Bram");
    test::LogCapture logs;
    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });
    ASSERT_NE(leaving.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    leaving.send_packet(packets::MapDataValidation{});
    leaving.disconnect();
    ASSERT_TRUE(answer_reloads({&staying}));
    const TransitionResult result = outcome(pending);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.reconnect_required) << "the peer that left counts as failed";
    EXPECT_EQ(logs.count("scene reload timed out"), 0u);
    EXPECT_EQ(logs.count("timed out sending MapDataValidation"), 0u);
    EXPECT_TRUE(staying.connected());
}

TEST_F(MatchTransitionLive, ModeThatFailsToStartRestoresTheOldMatchAndDropsEveryone) {
    modes::register_mode("zzbroken", BROKEN_START_MODE);
    start_on("alpha");
    TestClient playing;
    TestClient choosing;
    join(playing, "Ayla");
    load_without_joining(choosing);
    const auto [old_world, old_mode] = live->call([&] {
        return std::pair<const void*, const void*>(live->server().world_manager.get(),
                                                   live->server().mode.get());
    });

    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_mode("zzbroken"); });

    ASSERT_TRUE(playing.wait_disconnected(test::MAP_TRANSFER_TIMEOUT));
    ASSERT_TRUE(choosing.wait_disconnected(test::MAP_TRANSFER_TIMEOUT));
    EXPECT_EQ(playing.disconnect_reason(), retail::DISCONNECT::ERROR_DATA);
    EXPECT_EQ(choosing.disconnect_reason(), retail::DISCONNECT::ERROR_DATA);
    const TransitionResult result = outcome(pending);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Session change failed safely; reconnect after checking server log");
    EXPECT_TRUE(result.reconnect_required);
    live->call([&] {
        auto& server = live->server();
        EXPECT_EQ(server.config.default_map, "alpha");
        EXPECT_EQ(server.config.default_mode, "tdm");
        EXPECT_EQ(server.world_manager.get(), old_world);
        EXPECT_EQ(server.world_manager->map_name(), "alpha");
        ASSERT_EQ(server.mode.get(), old_mode);
        EXPECT_TRUE(server.mode->started);
        EXPECT_FALSE(server.mode->ended);
        EXPECT_FALSE(server.mode->retiring);
        EXPECT_FALSE(service()._transition_busy());
    });
}

TEST_F(MatchTransitionLive, ARollbackWhoseBotsCannotRejoinSaysSo) {
    modes::register_mode("zzbroken", BROKEN_START_MODE);
    start_watched_with_bots(1);
    ASSERT_EQ(live->call([&] { return live->server().bots->bots.size(); }), 1u);
    live->call([] { test::WatchMode::refuse_bots = true; });
    test::LogCapture logs;

    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_mode("zzbroken"); });

    EXPECT_FALSE(outcome(pending).ok);
    live->call([] { test::WatchMode::reset(); });
    EXPECT_EQ(logs.count("failed to rebind bots after rollback"), 1u);
}

// A map change with bots: the fresh roster joins a few a tick, on later turns of the loop, and
// every carried peer's reload comes after the last of them, so its new scene lists them all.
// Meanwhile a second change is refused and a peer that leaves is not reloaded.
TEST_F(MatchTransitionLive, BotsRejoinAFewATickBeforeAnyReloadAndTheChangeStaysBusyMeanwhile) {
    constexpr int BOTS = 2 * bots::REJOINS_PER_TICK + 3;
    start_watched_with_bots(BOTS, BOTS + 8);
    TestClient playing;
    TestClient choosing;
    TestClient leaving;
    join(playing, "Ayla");
    load_without_joining(choosing);
    load_without_joining(leaving);
    // Written and read on the loop.
    struct Seen {
        std::vector<std::int64_t> join_turns;  // loop count at each new bot's join
        std::optional<TransitionResult> second;
        bool joined_after_a_reload_began = false;
    };
    auto seen = std::make_shared<Seen>();
    std::atomic<bool> rejoining = false;
    live->call([&] {
        test::WatchMode::on_join = [&, seen](KelvarnServer& server, const Player& player) {
            if (!player.is_bot || server.config.default_map != "beta") return;
            seen->join_turns.push_back(server.loop_count);
            // A reload clears its connection's map mark until the new map went out.
            for (const auto& connection : server.connections)
                if (connection->peer() != nullptr && !connection->map_sent)
                    seen->joined_after_a_reload_began = true;
            rejoining = true;
            if (seen->join_turns.size() == bots::REJOINS_PER_TICK + 1)
                seen->second = service().request_map_change("alpha");
        };
    });

    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });
    ASSERT_TRUE(test::eventually([&] { return rejoining.load(); }, test::MAP_TRANSFER_TIMEOUT));
    leaving.disconnect();
    ASSERT_TRUE(answer_reloads({&playing, &choosing}));
    const TransitionResult result = outcome(pending);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Session changed to beta (ZZWATCH)");
    EXPECT_TRUE(result.reconnect_required) << "the peer that left counts as failed";

    live->call([&] {
        test::WatchMode::on_join = nullptr;
        ASSERT_EQ(seen->join_turns.size(), static_cast<std::size_t>(BOTS));
        std::map<std::int64_t, int> per_turn;
        for (const std::int64_t turn : seen->join_turns) ++per_turn[turn];
        EXPECT_GE(per_turn.size(), 3u);
        for (const auto& [turn, joined] : per_turn)
            EXPECT_LE(joined, bots::REJOINS_PER_TICK) << "turn " << turn;
        EXPECT_FALSE(seen->joined_after_a_reload_began);
        ASSERT_TRUE(seen->second);
        EXPECT_FALSE(seen->second->ok);
        EXPECT_EQ(seen->second->message, "Another match transition is already in progress");
        EXPECT_EQ(live->server().config.default_map, "beta");
        EXPECT_EQ(live->server().bots->bots.size(), static_cast<std::size_t>(BOTS));
        EXPECT_EQ(live->server().connections.size(), 2u);
    });
    // Each reloaded scene names every bot of the new roster, after the reload's InitialInfo.
    std::set<int> bot_ids = live->call([&] {
        std::set<int> ids;
        for (const PlayerPtr& bot : live->server().bots->bots) ids.insert(bot->id);
        return ids;
    });
    for (TestClient* peer : {&playing, &choosing}) {
        const auto listed = [&] {
            const auto& got = peer->packets();
            std::set<int> ids;
            const int info = index_of(got, packets::InitialInfo::id,
                                      std::max(index_of(got, packets::MapEnded::id), 0));
            for (int i = std::max(info, 0); info >= 0 && i < static_cast<int>(got.size()); ++i) {
                const auto& packet = got[static_cast<std::size_t>(i)];
                if (packet.id() == packets::CreatePlayer::id)
                    ids.insert(test::decode<packets::CreatePlayer>(packet).player_id);
            }
            return ids;
        };
        EXPECT_TRUE(peer->wait_until([&] { return listed().size() >= bot_ids.size(); }));
        EXPECT_EQ(listed(), bot_ids);
    }
}

// A client that connects while the fresh bot roster joins gets the new map, joins the new match
// and comes to know every bot, whichever of them joined after its own roster went out.
TEST_F(MatchTransitionLive, AClientConnectingWhileTheBotsRejoinLearnsTheWholeNewRoster) {
    constexpr int BOTS = 2 * bots::REJOINS_PER_TICK;
    start_watched_with_bots(BOTS, BOTS + 8);
    TestClient playing;
    join(playing, "Ayla");
    bool joined_beside_newcomer = false;  // on the loop
    live->call([&] {
        test::WatchMode::on_join = [&](KelvarnServer& server, const Player& player) {
            if (!player.is_bot || server.config.default_map != "beta") return;
            if (server.connections.size() > 1) joined_beside_newcomer = true;
        };
        // The first bot of the new roster's second tick waits in its join until the newcomer
        // connected, so the rest join beside it however slowly the test runs.
        test::WatchMode::hold_join = second_tick_of_rejoins();
    });
    const auto pending =
        spawn([](MatchTransitionService& service) { return service.change_map("beta"); });
    ASSERT_TRUE(wait_for_held_join());
    TestClient newcomer;
    start_loading(newcomer);
    live->call([] { test::WatchMode::held_join->cancel(); });
    // Serviced meanwhile, so the newcomer's peer does not go unacknowledged while it waits.
    ASSERT_TRUE(answer_reloads({&playing}, {&newcomer}));
    EXPECT_TRUE(outcome(pending).ok);
    EXPECT_TRUE(live->call([&] {
        test::WatchMode::on_join = nullptr;
        return joined_beside_newcomer;
    })) << "no bot joined after the newcomer connected";

    const auto* info = newcomer.wait_for_packet(packets::InitialInfo::id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(test::decode<packets::InitialInfo>(*info).checksum),
              map_crc());
    newcomer.send_packet(packets::MapDataValidation{});
    ASSERT_NE(newcomer.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    packets::NewPlayerConnection request;
    request.team = 2;
    request.name = "Newt";
    newcomer.send_packet(request);
    const std::set<int> bot_ids = live->call([&] {
        std::set<int> ids;
        for (const PlayerPtr& bot : live->server().bots->bots) ids.insert(bot->id);
        return ids;
    });
    ASSERT_EQ(bot_ids.size(), static_cast<std::size_t>(BOTS));
    const auto known = [&] {
        std::set<int> ids;
        for (const auto& create : collected<packets::CreatePlayer>(newcomer))
            if (bot_ids.contains(create.player_id)) ids.insert(create.player_id);
        return ids;
    };
    EXPECT_TRUE(newcomer.wait_until([&] { return known() == bot_ids; }, test::MAP_TRANSFER_TIMEOUT))
        << known().size() << " of " << bot_ids.size() << " bots known";
    EXPECT_TRUE(newcomer.connected());
}

// A stop while the fresh bot roster joins: the change ends, the old map stays configured and no
// bot is left behind.
TEST_F(MatchTransitionLive, StopEndsARolloverWhileItsBotsRejoin) {
    start_watched_with_bots(2 * bots::REJOINS_PER_TICK, 2 * bots::REJOINS_PER_TICK + 4);
    live->call([&] {
        // The first bot of the new roster's second tick waits in its join: the stop comes
        // during the rejoin, with a tick of the new bots in.
        test::WatchMode::hold_join = second_tick_of_rejoins();
        service().request_map_change("beta");
    });
    ASSERT_TRUE(wait_for_held_join());
    live->stop();
    live->call([&] {
        EXPECT_FALSE(service()._transition_busy());
        EXPECT_EQ(live->server().config.default_map, "alpha");
        EXPECT_TRUE(live->server().players.empty()) << "no bot of the new roster is left";
    });
}

TEST_F(MatchTransitionLive, SecondRequestWhileTheFirstPreparesIsRefused) {
    start_on("alpha");
    const auto [first, second, mode, busy] = live->call([&] {
        auto& svc = service();
        auto a = svc.request_map_change("beta");
        auto b = svc.request_map_change("Beta");
        auto c = svc.request_mode_change("ctf");
        return std::tuple(a, b, c, svc._transition_busy());
    });
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, "Preparing map beta");
    const std::string refused = "Another match transition is already in progress";
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.message, refused);
    EXPECT_EQ(mode.message, refused);
    EXPECT_TRUE(busy);
    // The request's own task is not refused by its own busy mark.
    EXPECT_TRUE(test::eventually(
        [&] {
            return live->call([&] {
                return live->server().config.default_map == "beta" && !service()._transition_busy();
            });
        },
        test::MAP_TRANSFER_TIMEOUT));
}

TEST_F(MatchTransitionLive, MapsThatCannotLoadTouchNothingAndTheRequesterHearsWhy) {
    start_on("alpha");
    TestClient playing;
    const int id = join(playing, "Ayla");
    const void* world = live->call([&] { return (const void*)live->server().world_manager.get(); });

    const auto scheduled = live->call([&] {
        return service().request_map_change("nosuch",
                                            TransitionRequester::for_connection(connection_of(id)));
    });
    EXPECT_TRUE(scheduled.ok);
    EXPECT_EQ(scheduled.message, "Preparing map nosuch");
    ASSERT_TRUE(heard(playing, packets::SERVER_PLAYER_ID, "Map not found: nosuch"));
    for (const auto& line : lines_from(playing, packets::SERVER_PLAYER_ID))
        if (line.value == "Map not found: nosuch") {
            EXPECT_EQ(line.chat_type, packets::CHAT_SYSTEM);
        }

    const TransitionResult escape = outcome(
        spawn([](MatchTransitionService& service) { return service.change_map("escape"); }));
    EXPECT_FALSE(escape.ok);
    EXPECT_EQ(escape.message, "Map path must stay inside the configured maps directory");
    const TransitionResult missing =
        outcome(spawn([](MatchTransitionService& service) { return service.change_map("gone"); }));
    EXPECT_EQ(missing.message, "Map not found: gone");

    const auto got = received(playing, id);
    EXPECT_EQ(index_of(got, packets::InitialInfo::id), -1);
    EXPECT_EQ(index_of(got, packets::PlaySound::id), -1);
    for (const auto& line : collected<packets::ChatMessage>(got)) {
        EXPECT_EQ(line.value.find("Loading"), std::string::npos) << line.value;
    }
    EXPECT_TRUE(playing.connected());
    live->call([&] {
        EXPECT_EQ(live->server().world_manager.get(), world);
        EXPECT_EQ(live->server().config.default_map, "alpha");
        ASSERT_NE(connection_of(id), nullptr);
        EXPECT_TRUE(connection_of(id)->in_game);
    });
}

TEST_F(MatchTransitionLive, RestartKeepsTheSceneAndZeroesTheScores) {
    start_on("alpha");
    TestClient playing;
    const int id = join(playing, "Ayla");
    const void* mode = live->call([&] {
        live->server().teams.at(retail::TEAM1).score = 3;
        return (const void*)live->server().mode.get();
    });

    const TransitionResult result =
        outcome(spawn([](MatchTransitionService& service) { return service.restart_round(); }));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Match restarted");

    const auto got = received(playing, id);
    EXPECT_EQ(index_of(got, packets::InitialInfo::id), -1);
    bool team_zeroed = false;
    for (const auto& score : collected<packets::SetScore>(got))
        if (score.type == packets::SCORE_TEAM && score.value == 0) team_zeroed = true;
    EXPECT_TRUE(team_zeroed);
    EXPECT_TRUE(playing.connected());
    live->call([&] {
        EXPECT_EQ(live->server().mode.get(), mode);
        EXPECT_EQ(live->server().teams.at(retail::TEAM1).score, 0);
        EXPECT_NE(player(id), nullptr);
    });
}

TEST_F(MatchTransitionLive, StopEndsARolloverInItsGraceWait) {
    start_on("alpha", 5.0);
    live->call([&] { service().request_map_change("beta"); });
    ASSERT_TRUE(test::eventually([&] { return live->call([&] { return service().in_progress; }); },
                                 test::MAP_TRANSFER_TIMEOUT));
    live->stop();
    live->call([&] {
        EXPECT_FALSE(service()._transition_busy());
        EXPECT_EQ(live->server().config.default_map, "alpha");
        EXPECT_EQ(live->server().world_manager->map_name(), "alpha");
    });
}

}  // namespace
}  // namespace kelvarn
