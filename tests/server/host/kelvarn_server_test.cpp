#include "server/host/kelvarn_server.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <set>

#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// Records the hooks the server drives, in order.
class RecordingMode : public BaseMode {
  public:
    explicit RecordingMode(KelvarnServer& server) : BaseMode(server) {}

    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr, int) override {
        calls.push_back("death " + victim->name);
        co_return;
    }
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr, int) override {
        calls.push_back("kill " + killer->name);
        co_return;
    }
    asio::awaitable<void> on_player_spawn(PlayerPtr player) override {
        calls.push_back("spawn " + player->name);
        co_return;
    }
    asio::awaitable<void> on_player_leave(PlayerPtr player) override {
        calls.push_back("leave " + player->name);
        if (wait_in_leave) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
            calls.push_back("leave finished " + player->name);
        }
    }

    std::vector<std::string> calls;
    bool wait_in_leave = false;
};

class ServerTest : public ::testing::Test {
  protected:
    ServerTest() : server(io.get_executor(), config()) {}

    static ServerConfig config() {
        ServerConfig c;
        c.max_players = 24;
        return c;
    }

    PlayerPtr add_player(int id, std::string name, int team = TEAM1) {
        auto player = std::make_shared<Player>(id, std::move(name), team, 0, nullptr);
        server.players.add(player);
        server.teams.at(team).add_player(player.get());
        return player;
    }

    RecordingMode& install_mode() {
        auto mode = std::make_unique<RecordingMode>(server);
        auto& ref = *mode;
        server.mode = std::move(mode);
        return ref;
    }

    asio::io_context io;
    KelvarnServer server;
};

TEST_F(ServerTest, NextPlayerIdSkipsUsedAndReservedIds) {
    for (int id = 0; id < 3; ++id) add_player(id, "p" + std::to_string(id));
    server.reserved_player_ids.insert(3);
    EXPECT_EQ(server.get_next_player_id(), 4);
    for (int id = 4; id < 24; ++id) add_player(id, "p" + std::to_string(id));
    EXPECT_EQ(server.get_next_player_id(), -1);
    server.players.remove(7);
    EXPECT_EQ(server.get_next_player_id(), 7);
}

TEST_F(ServerTest, PlayerByNameTakesAnExactNameThenAUniquePrefix) {
    add_player(0, "Abel");
    add_player(1, "Xab");
    add_player(2, "Ab");
    add_player(3, "Carla");
    add_player(4, "Carlos");
    struct Case {
        const char* text;
        const char* found;  // nullptr: nobody
    };
    for (const Case& c : std::vector<Case>{{"ab", "Ab"},
                                           {"ABE", "Abel"},
                                           {"x", "Xab"},
                                           {"carl", nullptr},
                                           {"carlo", "Carlos"},
                                           {"", nullptr},
                                           {"zed", nullptr}}) {
        const auto player = server.get_player_by_name(c.text);
        if (c.found == nullptr) {
            EXPECT_EQ(player, nullptr) << c.text;
        } else {
            ASSERT_NE(player, nullptr) << c.text;
            EXPECT_EQ(player->name, c.found) << c.text;
        }
    }
}

TEST_F(ServerTest, TablesFindEachEntryByItsKeyAsEntriesComeAndGo) {
    for (int id : {5, 2, 9, 0}) add_player(id, "p" + std::to_string(id));
    server.players.remove(2);
    auto replacement = std::make_shared<Player>(9, "again", TEAM1, 0, nullptr);
    server.players.add(replacement);
    EXPECT_EQ(server.players.size(), 3u);
    EXPECT_EQ(server.players.get(9), replacement);
    EXPECT_EQ(server.players.find(9), replacement.get());
    EXPECT_EQ(server.players.get(2), nullptr);
    EXPECT_EQ(server.players.find(2), nullptr);
    EXPECT_EQ(server.players.get(0)->name, "p0");
    EXPECT_EQ(server.players.get(5)->name, "p5");

    std::array<ENetPeer, 3> peers{};
    std::vector<std::shared_ptr<Connection>> made;
    for (ENetPeer& peer : peers) {
        made.push_back(std::make_shared<Connection>(server, &peer));
        server.connections.add(made.back());
    }
    EXPECT_EQ(server.connections.get(&peers[1]), made[1]);
    EXPECT_EQ(server.connections.find(&peers[2]), made[2].get());
    EXPECT_EQ(server.connections.get(nullptr), nullptr);
    // A connection whose peer went is found by no peer; only a null peer removes it.
    made[0]->on_disconnect();
    EXPECT_EQ(server.connections.get(&peers[0]), nullptr);
    EXPECT_EQ(server.connections.find(&peers[0]), nullptr);
    EXPECT_EQ(server.connections.remove(&peers[0]), nullptr);
    EXPECT_EQ(server.connections.remove(nullptr), made[0]);
    EXPECT_EQ(server.connections.remove(&peers[1]), made[1]);
    EXPECT_EQ(server.connections.get(&peers[2]), made[2]);
    EXPECT_EQ(server.connections.size(), 1u);
    server.connections.clear();
}

// Connections on real peer slots whose handled packets are recorded in order, as "name:n" with
// n the packet's two body bytes.
class RoutedQueueTest : public ServerTest {
  protected:
    ~RoutedQueueTest() override {
        for (const auto& connection : server.connections.snapshot()) connection->player.reset();
        server.connections.clear();
    }
    std::shared_ptr<Connection> make(int id, const std::string& name) {
        auto connection =
            std::make_shared<Connection>(server, &peers[static_cast<std::size_t>(id)]);
        connection->route = [this, name](Connection&,
                                         std::vector<std::uint8_t> body) -> asio::awaitable<void> {
            routed.push_back(name + ":" + std::to_string(body[0] | body[1] << 8));
            co_return;
        };
        connection->player = add_player(id, name);
        server.connections.add(connection);
        return connection;
    }
    // Queues packets `from` to `to` - 1 of `connection`, each `size` bytes; how many were kept.
    int queue(const std::shared_ptr<Connection>& connection, int from, int to,
              std::size_t size = 3) {
        int kept = 0;
        for (int n = from; n < to; ++n) {
            std::vector<std::uint8_t> data(size, 0);
            data[0] = PACKET_PREFIX;
            data[1] = static_cast<std::uint8_t>(n);
            data[2] = static_cast<std::uint8_t>(n >> 8);
            kept += server._queue_ingame_packet(connection, std::move(data),
                                                server.connections.revision())
                        ? 1
                        : 0;
        }
        return kept;
    }
    std::vector<std::string> drain() {
        routed.clear();
        asio::co_spawn(io, server._drain_ingame_packets(), asio::detached);
        io.restart();
        io.run();
        return routed;
    }
    static std::vector<std::string> numbered(const std::string& name, int from, int to) {
        std::vector<std::string> out;
        for (int n = from; n < to; ++n) out.push_back(name + ":" + std::to_string(n));
        return out;
    }

    std::array<ENetPeer, 4> peers{};
    std::vector<std::string> routed;
};

TEST_F(RoutedQueueTest, AConnectionPastItsShareIsCarriedToLaterDrainsInOrderUpToItsHold) {
    // A stalled link delivers a burst between two drains: each drain hands the connection its
    // share, the rest waits in order, and only what is past the hold is dropped.
    constexpr int SHARE = static_cast<int>(PER_CONNECTION_PACKET_SHARE);
    constexpr int HOLD = static_cast<int>(PER_CONNECTION_PACKET_HOLD);
    static_assert(HOLD == 4 * SHARE, "the drains below hand out four shares");
    auto burst = make(0, "burst");
    auto other = make(1, "other");
    EXPECT_EQ(queue(burst, 0, HOLD + 76), HOLD);
    EXPECT_EQ(server._dropped_ingame_packets, 76u);
    EXPECT_EQ(server.metrics->dropped_ingame_packets, 76u);
    EXPECT_EQ(queue(other, 0, 1), 1);
    EXPECT_EQ(server._pending_packet_counts().at(burst.get()), PER_CONNECTION_PACKET_SHARE);

    auto first = numbered("burst", 0, SHARE);
    first.push_back("other:0");
    EXPECT_EQ(drain(), first);
    // Arrivals behind a carried backlog wait behind it, though the share has room again.
    EXPECT_EQ(queue(burst, HOLD + 76, HOLD + 77), 1);
    EXPECT_EQ(drain(), numbered("burst", SHARE, 2 * SHARE));
    EXPECT_EQ(drain(), numbered("burst", 2 * SHARE, 3 * SHARE));
    EXPECT_EQ(drain(), numbered("burst", 3 * SHARE, HOLD));
    EXPECT_EQ(drain(), numbered("burst", HOLD + 76, HOLD + 77));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(server._dropped_ingame_packets, 76u);
}

TEST_F(RoutedQueueTest, CarriedPacketsAreBoundedInBytesAndLeaveWithTheirConnection) {
    auto big = make(0, "big");
    auto leaver = make(1, "leaver");
    const int share = static_cast<int>(PER_CONNECTION_PACKET_SHARE);
    ASSERT_EQ(queue(big, 0, share), share);
    // Packets of a megabyte: the carry takes as many bytes as ENet may hold for a peer.
    constexpr std::size_t MIB = 1024 * 1024;
    const int fit = static_cast<int>(PER_CONNECTION_CARRIED_BYTES / MIB);
    EXPECT_EQ(queue(big, share, share + fit + 1, MIB), fit);
    EXPECT_EQ(queue(big, 1000, 1001), 0) << "nor a small one past them";
    EXPECT_EQ(server._dropped_ingame_packets, 2u);
    // Empty packets carried count no bytes.
    auto empty = make(2, "empty");
    ASSERT_EQ(queue(empty, 0, share), share);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(server._queue_ingame_packet(empty, {}, server.connections.revision()));
    server._on_disconnect_sync(&peers[2]);

    ASSERT_EQ(queue(leaver, 0, share + 10), share + 10);
    ASSERT_EQ(server._carried_ingame_packets.size(), static_cast<std::size_t>(fit) + 10);
    server._on_disconnect_sync(&peers[1]);
    EXPECT_EQ(server._carried_ingame_packets.size(), static_cast<std::size_t>(fit));
    EXPECT_EQ(server._carried_ingame_counts.find(leaver.get()), nullptr);
    EXPECT_EQ(server._pending_ingame_packets.size(), PER_CONNECTION_PACKET_SHARE);
    EXPECT_EQ(drain(), numbered("big", 0, share));
    EXPECT_EQ(server._pending_ingame_packets.size(), static_cast<std::size_t>(fit));
    EXPECT_TRUE(server._carried_ingame_packets.empty());
    EXPECT_TRUE(server._carried_ingame_bytes.empty());
}

TEST_F(ServerTest, InGameQueueIsBoundedAsAWhole) {
    server.config.max_pending_packets = 300;
    std::vector<std::shared_ptr<Connection>> peers;
    int kept = 0;
    for (int c = 0; c < 2; ++c) {
        peers.push_back(std::make_shared<Connection>(server, nullptr));
        for (int i = 0; i < 200; ++i)
            kept += server._queue_ingame_packet(peers.back(), {1}) ? 1 : 0;
    }
    // What the full queue cannot take is carried, not dropped.
    EXPECT_EQ(kept, 400);
    EXPECT_EQ(server._pending_ingame_packets.size(), 300u);
    EXPECT_EQ(server._dropped_ingame_packets, 0u);
    asio::co_spawn(io, server._drain_ingame_packets(), asio::detached);
    io.run();
    EXPECT_EQ(server._pending_ingame_packets.size(), 100u);
    EXPECT_EQ(server._pending_packet_counts().at(peers[1].get()), 100u);
}

TEST_F(ServerTest, DrainTakesItsBudgetInArrivalOrderAndHealsCounts) {
    server.config.packet_drain_budget = 64;
    auto connection = std::make_shared<Connection>(server, nullptr);
    for (int i = 0; i < 100; ++i)
        server._queue_ingame_packet(connection, {static_cast<std::uint8_t>(i)});
    asio::co_spawn(io, server._drain_ingame_packets(), asio::detached);
    io.run();
    ASSERT_EQ(server._pending_ingame_packets.size(), 36u);
    EXPECT_EQ(server._pending_ingame_packets.front().data[0], 64);
    EXPECT_EQ(server._pending_packet_counts().at(connection.get()), 36u);
    // Another owner empties the queue without touching the counts; the next reader heals them.
    server._pending_ingame_packets.clear();
    EXPECT_TRUE(server._pending_packet_counts().empty());
}

TEST_F(ServerTest, DrainKeepsTheCountsOfConnectionsItDidNotEmpty) {
    // The first connection's packets all leave in the budget while the others' stay queued:
    // forgetting its count must leave every other count exact, whichever it was stored beside.
    server.config.packet_drain_budget = 6;
    std::vector<std::shared_ptr<Connection>> made;
    for (int c = 0; c < 4; ++c) made.push_back(std::make_shared<Connection>(server, nullptr));
    const int queued[][2] = {{0, 3}, {1, 1}, {2, 2}, {3, 1}, {1, 3}, {2, 1}, {3, 4}};
    for (const auto& [connection, packets] : queued)
        for (int i = 0; i < packets; ++i)
            ASSERT_TRUE(server._queue_ingame_packet(made[connection], {48, 1}));
    // Drained: 3 of connection 0, 1 of 1, 2 of 2; left: 3 of 1, 1 of 2, 5 of 3.
    asio::co_spawn(io, server._drain_ingame_packets(), asio::detached);
    io.run();
    auto& counts = server._pending_packet_counts();
    EXPECT_THROW(counts.at(made[0].get()), std::out_of_range);
    EXPECT_EQ(counts.at(made[1].get()), 3u);
    EXPECT_EQ(counts.at(made[2].get()), 1u);
    EXPECT_EQ(counts.at(made[3].get()), 5u);
    EXPECT_EQ(counts.size(), 3u);
    // The share still holds per connection after the shuffle; the rest is carried.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(server._queue_ingame_packet(made[3], {48, 1}));
    EXPECT_EQ(counts.at(made[3].get()), PER_CONNECTION_PACKET_SHARE);
    EXPECT_EQ(server._carried_ingame_counts.at(made[3].get()),
              300 + 5 - PER_CONNECTION_PACKET_SHARE);
}

TEST(PendingCountsTable, AgreesWithAMapThroughGrowthRemovalsAndClears) {
    // Keys that are only compared, never followed, scattered as heap addresses are: many of
    // them share a probe run once the table is half full, so removals have entries to move up.
    alignas(16) static std::array<unsigned char, 16 * 4096> storage{};
    std::uint64_t state = 12345;
    const auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    std::vector<const Connection*> keys;
    for (std::set<std::uint64_t> used; keys.size() < 300;) {
        const std::uint64_t slot = next(4096);
        if (used.insert(slot).second)
            keys.push_back(reinterpret_cast<const Connection*>(storage.data() + 16 * slot));
    }
    const auto key = [&keys](std::size_t i) { return keys[i]; };
    PendingCounts counts;
    std::map<const Connection*, std::size_t> expected;
    for (int step = 0; step < 20000; ++step) {
        const Connection* const connection = key(next(300));
        switch (step % 5000 == 4999 ? 0 : 1 + next(3)) {
            case 0:
                counts.clear();
                expected.clear();
                break;
            case 1:
            case 2:
                if (std::size_t* found = counts.find(connection)) {
                    ++*found;
                } else {
                    counts.insert_first(connection);
                }
                ++expected[connection];
                break;
            case 3:
                if (next(4) == 0) {
                    counts.erase(connection);
                    expected.erase(connection);
                } else {
                    counts.take(connection);
                    if (const auto it = expected.find(connection);
                        it != expected.end() && --it->second == 0)
                        expected.erase(it);
                }
                break;
        }
        ASSERT_EQ(counts.size(), expected.size()) << step;
        if (step % 97 != 0) continue;
        for (std::size_t i = 0; i < 300; ++i) {
            const auto it = expected.find(key(i));
            const std::size_t* found = counts.find(key(i));
            if (it == expected.end()) {
                ASSERT_EQ(found, nullptr) << step << " " << i;
                ASSERT_THROW(counts.at(key(i)), std::out_of_range);
            } else {
                ASSERT_NE(found, nullptr) << step << " " << i;
                ASSERT_EQ(*found, it->second) << step << " " << i;
            }
        }
    }
}

TEST(PendingQueueOrder, PartialTakesPushesAndDeparturesKeepArrivalOrder) {
    // Against a plain list: whole and partial takes, pushes between them and departures in the
    // middle; each packet names its arrival, so any reordering or loss shows.
    alignas(16) static std::array<unsigned char, 16 * 4> storage{};
    std::vector<std::shared_ptr<Connection>> owners;
    for (std::size_t i = 0; i < 4; ++i)
        owners.emplace_back(std::shared_ptr<Connection>(),
                            reinterpret_cast<Connection*>(storage.data() + 16 * i));
    PendingQueue queue;
    std::deque<std::pair<const Connection*, int>> expected;
    std::vector<PendingPacket> batch;
    int arrival = 0;
    const auto push = [&](std::size_t owner, int count) {
        for (int i = 0; i < count; ++i, ++arrival) {
            queue.push_back(PendingPacket{owners[owner], {static_cast<std::uint8_t>(arrival)}});
            expected.emplace_back(owners[owner].get(), arrival);
        }
    };
    const auto take = [&](std::size_t count) {
        batch.clear();
        queue.take_front(count, batch);
        ASSERT_EQ(batch.size(), std::min(count, expected.size()));
        for (const PendingPacket& entry : batch) {
            ASSERT_EQ(entry.connection.get(), expected.front().first);
            ASSERT_EQ(entry.data, std::vector<std::uint8_t>{
                                      static_cast<std::uint8_t>(expected.front().second)});
            expected.pop_front();
        }
    };
    const auto check = [&] {
        ASSERT_EQ(queue.size(), expected.size());
        ASSERT_EQ(queue.empty(), expected.empty());
        if (!expected.empty()) EXPECT_EQ(queue.front().data[0], expected.front().second);
    };
    push(0, 5);
    push(1, 3);
    take(8);  // the whole queue
    check();
    for (int round = 0; round < 40; ++round) {
        push(static_cast<std::size_t>(round % 4), 1 + round % 7);
        push(static_cast<std::size_t>((round + 1) % 4), 2);
        take(static_cast<std::size_t>(round % 5));
        check();
        if (round % 9 == 4) {
            const Connection* gone = owners[static_cast<std::size_t>(round % 4)].get();
            queue.remove(gone);
            std::erase_if(expected, [gone](const auto& entry) { return entry.first == gone; });
            check();
        }
    }
    take(expected.size() + 3);  // more than it holds
    check();
    EXPECT_TRUE(queue.empty());
}

TEST_F(ServerTest, DrainHandsOnlyPacketsOfConnectionsTheTableStillHolds) {
    // Packets queued while each connection was found under its peer; then the table changes
    // before the drain: a connection leaves, a newcomer takes its peer slot, another is added.
    std::array<ENetPeer, 4> peers{};
    std::vector<std::string> routed;
    const auto make = [&](ENetPeer& peer, int id, const std::string& name) {
        auto connection = std::make_shared<Connection>(server, &peer);
        connection->route =
            [&routed, name](Connection&, std::vector<std::uint8_t> body) -> asio::awaitable<void> {
            routed.push_back(name + ":" + std::to_string(body[0]));
            co_return;
        };
        connection->player = add_player(id, name);
        server.connections.add(connection);
        return connection;
    };
    const auto queue = [&](const std::shared_ptr<Connection>& connection, std::uint8_t id) {
        ASSERT_EQ(server.get_connection(connection->peer()), connection);
        ASSERT_TRUE(server._queue_ingame_packet(connection, {PACKET_PREFIX, id},
                                                server.connections.revision()));
    };
    const auto drain = [&] {
        routed.clear();
        asio::co_spawn(io, server._drain_ingame_packets(), asio::detached);
        io.restart();
        io.run();
        return routed;
    };
    auto leaver = make(peers[0], 0, "leaver");
    auto stayer = make(peers[1], 1, "stayer");
    auto other = make(peers[2], 2, "other");
    queue(leaver, 1);
    queue(stayer, 2);
    queue(other, 3);
    // Removed as the pump removes a departed peer's connection, its packets left in the queue.
    ASSERT_EQ(server.connections.remove(&peers[0]), leaver);
    EXPECT_EQ(drain(), (std::vector<std::string>{"stayer:2", "other:3"}));

    queue(other, 4);
    auto newcomer = make(peers[0], 3, "newcomer");
    queue(newcomer, 5);
    make(peers[3], 4, "late");
    queue(stayer, 6);
    EXPECT_EQ(drain(), (std::vector<std::string>{"other:4", "newcomer:5", "stayer:6"}));
    for (const auto& connection : server.connections.snapshot()) connection->player.reset();
    leaver->player.reset();
    server.connections.clear();
}

TEST_F(ServerTest, ModeEventQueueRefusesTheNewestWhenFull) {
    server.config.mode_event_queue_limit = 64;
    auto player = add_player(0, "a");
    for (int i = 0; i < 70; ++i) server.queue_mode_event(ModeEvent::player_spawn(player));
    EXPECT_EQ(server._mode_events.size(), 64u);
    EXPECT_EQ(server.metrics->dropped_mode_events, 6u);
}

TEST_F(ServerTest, LeaverSettlesItsKillsDropsItsRespawnAndKeepsOthersEvents) {
    auto& mode = install_mode();
    auto leaver = add_player(0, "leaver", TEAM1);
    auto enemy = add_player(1, "enemy", TEAM2);
    auto bystander = add_player(2, "bystander", TEAM2);
    server.queue_mode_event(ModeEvent::player_death(enemy, leaver, retail::WEAPON_KILL));
    server.queue_mode_event(ModeEvent::player_kill(leaver, enemy, retail::WEAPON_KILL));
    server.queue_mode_event(ModeEvent::player_spawn(leaver));
    server.queue_mode_event(ModeEvent::player_spawn(bystander));
    server.queue_mode_event(ModeEvent::player_team_change(leaver, TEAM1, TEAM2));
    server._run_player_leave_hooks(leaver);
    io.run();
    EXPECT_EQ(mode.calls, (std::vector<std::string>{"death enemy", "kill leaver", "leave leaver"}));
    ASSERT_EQ(server._mode_events.size(), 1u);
    EXPECT_EQ(server._mode_events.front().first, bystander);
}

TEST_F(ServerTest, LeaveHookRunsToItsFirstWaitAtOnceAndStopCancelsTheRest) {
    auto& mode = install_mode();
    mode.wait_in_leave = true;
    auto leaver = add_player(0, "leaver");
    std::vector<std::string> at_return;
    std::size_t tasks_at_return = 0;
    // The departure runs inside the network pump, on the event-loop thread.
    asio::post(io, [&] {
        server._run_player_leave_hooks(leaver);
        at_return = mode.calls;
        tasks_at_return = server._connection_tasks.size();
        asio::co_spawn(io, server.stop(), asio::detached);
    });
    io.run();
    EXPECT_EQ(at_return, (std::vector<std::string>{"leave leaver"}));
    EXPECT_EQ(tasks_at_return, 1u);
    EXPECT_EQ(mode.calls, (std::vector<std::string>{"leave leaver"}));
    EXPECT_EQ(server._connection_tasks.size(), 0u);
}

TEST_F(ServerTest, LeaveHookRemainderFinishesAsATask) {
    auto& mode = install_mode();
    mode.wait_in_leave = true;
    server._run_player_leave_hooks(add_player(0, "leaver"));
    io.run();
    EXPECT_EQ(mode.calls, (std::vector<std::string>{"leave leaver", "leave finished leaver"}));
}

TEST_F(ServerTest, StopRetiresEverythingOnceAndForbidsARestart) {
    add_player(0, "a");
    server.reserved_player_ids.insert(5);
    server.queue_mode_event(ModeEvent::player_spawn(server.players.get(0)));
    std::exception_ptr restart;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await server.stop();
            co_await server.stop();
            try {
                co_await server.start();
            } catch (...) {
                restart = std::current_exception();
            }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(server._stopped);
    EXPECT_TRUE(server.players.empty());
    EXPECT_TRUE(server.reserved_player_ids.empty());
    EXPECT_TRUE(server._mode_events.empty());
    EXPECT_TRUE(server.teams.at(TEAM1).players.empty());
    EXPECT_EQ(server.host, nullptr);
    ASSERT_TRUE(restart);
    try {
        std::rethrow_exception(restart);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "a stopped KelvarnServer cannot be restarted");
    }
}

TEST_F(ServerTest, RadarCountsNeverGoBelowZero) {
    server._radar_station_added(TEAM1);
    server._radar_station_removed(TEAM1);
    server._radar_station_removed(TEAM1);
    EXPECT_EQ(server._radar_station_counts.at(TEAM1), 0);
}

TEST_F(ServerTest, EntityContextHoldsTheLivingPlayersInRosterOrder) {
    auto a = add_player(0, "a");
    auto b = add_player(1, "b");
    auto c = add_player(2, "c");
    a->alive = a->spawned = true;
    c->alive = c->spawned = true;
    b->alive = true;
    const EntityContext ctx = server._build_entity_ctx();
    EXPECT_EQ(ctx.players, (std::vector<PlayerPtr>{a, c}));
    EXPECT_EQ(ctx.server, &server);
    EXPECT_DOUBLE_EQ(ctx.dt, 1.0 / 60.0);
}

}  // namespace
}  // namespace kelvarn
