// Clients that attack the game port, as real ENet clients on loopback against a real server:
// LZF bombs before and after the ticket, floods that would fill the log, idle peers that would
// hold every slot, one address that would take them all, and one player's failing packets
// that would hide another's. What an attack costs is shown by what the server counts of it and
// by the events it causes, never by how long something took: the durations are loadgen's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "server/base/clock.h"
#include "server/base/metrics.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/movement_handlers.h"
#include "server/session/decode_budget.h"
#include "server/session/lzf.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/world_update_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes HOSTILE_TICKET = {0x21, 0x42, 0x63};

// About 11 KB that decode to just under the framing limit, behind framing byte 49.
const Bytes& bomb_datagram() {
    static const Bytes datagram = [] {
        Bytes out{PACKET_PREFIX_LZF};
        const Bytes stream = test::lzf_pack(Bytes(LZF_MAX_OUTPUT_SIZE - 64, 0));
        out.insert(out.end(), stream.begin(), stream.end());
        return out;
    }();
    return datagram;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends a ClockSync marked `mark` and waits for its answer, sending it again every second while
// none comes (the answer is unreliable): once it is answered, the server has taken everything the
// client sent before it on its channel. False when none came within `timeout`.
bool round_trip(test::TestClient& client, std::int32_t mark,
                milliseconds timeout = milliseconds(20000)) {
    const auto answered = [&] {
        return std::any_of(client.packets().begin(), client.packets().end(),
                           [&](const auto& packet) {
                               return packet.id() == packets::ClockSync::id &&
                                      test::decode<packets::ClockSync>(packet).client_time == mark;
                           });
    };
    const auto until = Clock::now() + timeout;
    while (client.connected() && Clock::now() < until) {
        packets::ClockSync sync;
        sync.client_time = mark;
        client.send_packet(sync);
        if (client.wait_until(answered, milliseconds(1000))) return true;
    }
    return answered();
}

// What bombers before their ticket made of the server: the connections they opened, those the
// server ended and how, and the bombs sent.
struct BombRun {
    int connected = 0;
    int dropped_for_data = 0;
    std::vector<std::string> other_ends;
    int bombs = 0;
};

// `count` clients that never send a ticket, each connecting `rounds` times and sending
// BOMBS_EACH bombs a connection, all of them at once; each round waits for the server to end
// every bomber's connection (bounded).
constexpr int BOMBS_EACH = 16;
BombRun bomb_before_the_ticket(int port, int count, int rounds) {
    BombRun run;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<test::TestClient>> clients;
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<test::TestClient>();
            // A busy server may answer late: the wait is for the event.
            if (!client->connect(static_cast<std::uint16_t>(port), 168, milliseconds(20000))) {
                run.other_ends.push_back("a bomber could not connect");
                continue;
            }
            ++run.connected;
            clients.push_back(std::move(client));
        }
        for (auto& client : clients) {
            for (int b = 0; b < BOMBS_EACH; ++b) client->send_datagram(bomb_datagram());
            run.bombs += BOMBS_EACH;
        }
        const bool ended = test::wait_until_each(
            clients, [](const test::TestClient& client) { return !client.connected(); },
            milliseconds(20000));
        for (const auto& client : clients) {
            const auto reason = client->disconnect_reason();
            if (!client->connected() && reason == std::optional<std::uint32_t>(retail::ERROR_DATA))
                ++run.dropped_for_data;
            else
                run.other_ends.push_back(client->connected()
                                             ? "still connected"
                                             : "ended, reason " +
                                                   std::to_string(reason.value_or(0xFFFFFFFFu)));
        }
        if (!ended) break;
    }
    return run;
}

class HostileClients : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start(
            [this](ServerConfig& config) {
                config.max_connections_per_address = 64;
                config.max_joining_per_address = 64;
                config.ticket_timeout_seconds = ticket_timeout_seconds;
            },
            [] { register_movement_handlers(); });
    }

    double ticket_timeout_seconds = 2.0;

    // Two players in game, so that each observes the other in its WorldUpdates.
    void two_players() {
        steady_id = join(steady, "Steady");
        other_id = join(other, "Other");
        ASSERT_GE(steady_id, 0);
        ASSERT_GE(other_id, 0);
    }

    test::TestClient steady;
    test::TestClient other;
    int steady_id = -1;
    int other_id = -1;
};

class DecodeBombs : public HostileClients, public ::testing::WithParamInterface<int> {
  protected:
    // A bomber is to be ended by its bomb, never by the deadline of a server slow to take it.
    DecodeBombs() { ticket_timeout_seconds = 60.0; }
};

// A bomb inflates to a megabyte. Before its ticket a client may have 64 KiB decoded: the decoder
// stops there, the client is dropped at its first bomb and the rest are never decoded. What the
// server decoded, counted by the server, is then at most that budget a bomber's connection; an
// unbounded decoder shows as megabytes of work. (How long the watcher's round trips and updates
// take meanwhile is measured by loadgen's --flood bomb, not here.)
TEST_P(DecodeBombs, BeforeTheTicketCostTheServerNoMoreThanTheirBudgetAndLeaveAPlayerServed) {
    two_players();
    // The other player keeps its link serviced on a thread of its own.
    std::atomic<bool> done{false};
    std::thread keeper([&] {
        while (!done) other.pump(milliseconds(5));
    });
    struct Counts {
        std::uint64_t decoded = 0;
        std::uint64_t budget_drops = 0;
        std::int64_t loop = 0;
    };
    const auto counts = [&] {
        return live->call([&] {
            const RuntimeMetrics& metrics = *live->server().metrics;
            return Counts{metrics.lzf_decoded_bytes, metrics.decode_budget_drops,
                          live->server().loop_count};
        });
    };
    const Counts before = counts();
    // The bombers run beside the watcher, which keeps its link serviced meanwhile.
    std::atomic<bool> attacking{true};
    BombRun run;
    std::thread attack([&] {
        run = bomb_before_the_ticket(live->port(), GetParam(), 3);
        attacking = false;
    });
    while (attacking) steady.pump(milliseconds(5));
    attack.join();
    const Counts after = counts();
    // The loop steps on past the attack and the watcher has its updates: one of a step after it.
    steady.take_packets();
    const bool updated = steady.wait_until(
        [&] {
            for (const auto& packet : steady.packets()) {
                if (packet.id() != packets::WorldUpdate::id) continue;
                const auto view = packets::parse_world_update(packet.body);
                if (view && view->loop_count > after.loop) return true;
            }
            return false;
        },
        milliseconds(20000));
    // And it is answered.
    const bool answered = round_trip(steady, 0x5EED);
    done = true;
    keeper.join();

    const int connections = run.connected;
    EXPECT_EQ(connections, 3 * GetParam()) << ::testing::PrintToString(run.other_ends);
    EXPECT_EQ(run.dropped_for_data, connections) << ::testing::PrintToString(run.other_ends);
    EXPECT_EQ(after.budget_drops - before.budget_drops, static_cast<std::uint64_t>(connections));
    const auto decoded = after.decoded - before.decoded;
    EXPECT_LE(decoded, static_cast<std::uint64_t>(connections) * PRE_TICKET_DECODE_BUDGET)
        << run.bombs << " bombs of " << LZF_MAX_OUTPUT_SIZE - 64 << " bytes each";
    EXPECT_GT(decoded, 0u) << "the bombs were never decoded";
    EXPECT_TRUE(updated) << "no WorldUpdate after the attack";
    EXPECT_TRUE(answered) << "the watcher's clock sync was never answered";
    EXPECT_TRUE(steady.connected());
    EXPECT_TRUE(other.connected());
}

INSTANTIATE_TEST_SUITE_P(Attackers, DecodeBombs, ::testing::Values(1, 4));

TEST_F(HostileClients, AnInGameBomberIsDroppedAndTheOthersStay) {
    two_players();
    for (int i = 0; i < 16; ++i) other.send_datagram(bomb_datagram());
    ASSERT_TRUE(other.wait_disconnected(milliseconds(10000)));
    EXPECT_EQ(other.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_DATA));
    // The one framing-limit body a second that the session budget allows is still taken.
    test::TestClient single;
    join(single, "Single");
    single.send_datagram(bomb_datagram());
    // Answered after the bomb on its channel: the server took the bomb and kept the client.
    EXPECT_TRUE(round_trip(single, 0x5EED));
    EXPECT_TRUE(single.connected());
    EXPECT_TRUE(steady.connected());
}

// One flood of a kind, for `window`; what the log took of it.
struct Flood {
    const char* name;
    std::function<void(int port, Clock::time_point until)> run;
};

void flood_malformed_pre_join(int port, Clock::time_point until) {
    while (Clock::now() < until) {
        test::TestClient client;
        if (!client.connect(static_cast<std::uint16_t>(port), 168, milliseconds(500))) continue;
        // SetColor without its colour: it does not decode.
        for (int i = 0; i < 2000 && client.connected() && Clock::now() < until; ++i) {
            client.send_body(Bytes{packets::SetColor::id}, {.reliable = false});
            if (i % 50 == 0) client.pump(milliseconds(1));
        }
    }
}

void flood_repeated_tickets(int port, Clock::time_point until) {
    test::TestClient client;
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port)));
    while (Clock::now() < until && client.connected()) {
        // Masked with the ticket so far, as the retail client masks everything after it.
        client.send_ticket(HOSTILE_TICKET);
        client.pump(milliseconds(1));
    }
}

void flood_refused_connects(int port, Clock::time_point until) {
    while (Clock::now() < until) {
        test::TestClient client;
        client.connect(static_cast<std::uint16_t>(port), 167, milliseconds(300));
    }
}

class LogFloods : public HostileClients, public ::testing::WithParamInterface<Flood> {};

TEST_P(LogFloods, WriteFewerThanAHundredLinesASecond) {
    test::LogCapture capture;
    const auto start = Clock::now();
    GetParam().run(live->port(), start + milliseconds(2000));
    const double seconds = std::max(1.0, ms_since(start) / 1000.0);
    const auto lines = capture.lines().size();
    EXPECT_LT(static_cast<double>(lines) / seconds, 100.0) << lines << " lines";
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogFloods,
                         ::testing::Values(Flood{"MalformedPreJoin", flood_malformed_pre_join},
                                           Flood{"RepeatedTickets", flood_repeated_tickets},
                                           Flood{"RefusedConnects", flood_refused_connects}),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HostileClients, RepeatedTicketsStartOneHandshakeAndAreCounted) {
    test::TestClient client;
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
    for (int i = 0; i < 20; ++i) client.send_ticket(HOSTILE_TICKET);
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
    const auto repeated = [&] {
        return live->call([&] {
            std::int64_t total = 0;
            for (const auto& connection : live->server().connections)
                total += connection->repeated_tickets;
            return total;
        });
    };
    // A busy server may take the tickets over several of its turns: every one is counted.
    EXPECT_TRUE(client.wait_until([&] { return repeated() >= 19; }, milliseconds(20000)));
    EXPECT_EQ(repeated(), 19);
    EXPECT_EQ(collected<packets::InitialInfo>(client).size(), 1u);
}

TEST_F(HostileClients, OnePlayersFailingPacketsDoNotHideAnothersError) {
    two_players();
    test::LogCapture capture;
    const Bytes short_data = {packets::ClientData::id, 1, 2, 3};
    for (int i = 0; i < 50; ++i) other.send_body(short_data);
    // The server has taken each one's bad packets once it answers what came after them.
    ASSERT_TRUE(round_trip(other, 0x5EED));
    steady.send_body(short_data);
    ASSERT_TRUE(round_trip(steady, 0x5EED));
    EXPECT_EQ(capture.count("Error handling packet 4 from Other"), 1u);
    EXPECT_EQ(capture.count("Error handling packet 4 from Steady"), 1u);
}

class SlotHolders : public test::JoinedClientsTest {
  protected:
    // Connects `reader` and takes it through its ticket and the map to its team and class menus.
    void reach_menus(test::TestClient& reader) {
        ASSERT_TRUE(reader.connect(static_cast<std::uint16_t>(live->port())));
        reader.send_ticket(HOSTILE_TICKET);
        ASSERT_NE(reader.wait_for_packet(packets::InitialInfo::id), nullptr);
        reader.send_packet(packets::MapDataValidation{});
        ASSERT_NE(reader.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
    }
};

TEST_F(SlotHolders, IdlePeersAreDroppedAtTheDeadlineAndAPlayerJoins) {
    start([](ServerConfig& config) {
        config.max_connections = 4;
        config.max_connections_per_address = 64;
        config.max_joining_per_address = 64;
        // Long enough that the four idle connects and the refused one fit in it on a slow
        // machine: a slot freed before the refusal would let the fifth in.
        config.ticket_timeout_seconds = 8.0;
    });
    // Idle: connected, never a ticket, never serviced again.
    std::vector<std::unique_ptr<test::TestClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<test::TestClient>());
        ASSERT_TRUE(idle.back()->connect(static_cast<std::uint16_t>(live->port())));
    }
    EXPECT_TRUE(test::eventually(
        [&] { return live->call([&] { return live->server().connections.size(); }) == 4u; }));
    // Every slot is held: nobody else gets in. ENet may take the connect in a slot of the
    // half-open pool; the server then refuses it as full, and says so.
    test::TestClient shut_out;
    if (shut_out.connect(static_cast<std::uint16_t>(live->port())))
        EXPECT_TRUE(shut_out.wait_disconnected());
    EXPECT_EQ(shut_out.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_FULL));
    EXPECT_EQ(live->call([&] { return live->server().connections.size(); }), 4u);
    EXPECT_TRUE(test::eventually(
        [&] { return live->call([&] { return live->server().connections.size(); }) == 0u; },
        milliseconds(20000)));
    test::TestClient player;
    EXPECT_GE(join(player, "Latecomer"), 0);
}

TEST_F(SlotHolders, OneAddressCannotTakeEverySlot) {
    start([](ServerConfig& config) {
        config.max_connections = 8;
        config.max_connections_per_address = 3;
    });
    std::vector<std::unique_ptr<test::TestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test::TestClient>());
        ASSERT_TRUE(clients.back()->connect(static_cast<std::uint16_t>(live->port())));
    }
    test::TestClient fourth;
    fourth.connect(static_cast<std::uint16_t>(live->port()));
    EXPECT_TRUE(fourth.wait_disconnected(milliseconds(5000)));
    EXPECT_EQ(fourth.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_FULL));
    EXPECT_EQ(live->call([&] { return live->server().connections.size(); }), 3u);
    // A slot given back is free for the address again.
    clients.front()->disconnect();
    EXPECT_TRUE(test::eventually(
        [&] { return live->call([&] { return live->server().connections.size(); }) == 2u; }));
    test::TestClient again;
    EXPECT_GE(join(again, "Again"), 0);
}

// The join deadline's clock, moved by hand.
std::atomic<double> join_seconds{1000.0};
double manual_join_clock() {
    return join_seconds.load();
}

// A client that services its connection seldom, as one behind a slow link takes its map: a
// datagram window a service.
void pump_slowly(test::TestClient& client) {
    client.pump(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(100));
}

// The deadline cuts a stalled join, not one whose map still comes in; that one has the
// deadline's length again at most.
TEST_F(SlotHolders, AJoinerWhoseMapStillComesInIsNotCutAtTheJoinDeadline) {
    start([](ServerConfig& config) { config.join_timeout_seconds = 60.0; });
    const double base = monotonic_seconds() + 10.0;
    join_seconds = base;
    live->call([&] { live->server().join_clock = &manual_join_clock; });
    const auto first_chunk = [](test::TestClient& client) {
        client.send_ticket(HOSTILE_TICKET);
        EXPECT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        return client.wait_for_packet(packets::MapSyncChunk::id) != nullptr;
    };
    test::TestClient slow;
    ASSERT_TRUE(slow.connect(static_cast<std::uint16_t>(live->port())));
    ASSERT_TRUE(first_chunk(slow));
    join_seconds = base + 61.0;
    const auto mapped = [](const test::TestClient& client) {
        return std::any_of(client.packets().begin(), client.packets().end(),
                           [](const auto& p) { return p.id() == packets::SkyboxData::id; });
    };
    EXPECT_TRUE(test::eventually(
        [&] {
            pump_slowly(slow);
            return mapped(slow) || !slow.connected();
        },
        test::MAP_TRANSFER_TIMEOUT));
    EXPECT_TRUE(mapped(slow));
    EXPECT_TRUE(slow.connected());
    // Past its deadline and that length again, a map still coming in is cut.
    test::TestClient slower;
    ASSERT_TRUE(slower.connect(static_cast<std::uint16_t>(live->port())));
    ASSERT_TRUE(first_chunk(slower));
    join_seconds = base + 61.0 + 121.0;
    EXPECT_TRUE(test::eventually(
        [&] {
            pump_slowly(slower);
            return mapped(slower) || !slower.connected();
        },
        test::MAP_TRANSFER_TIMEOUT));
    EXPECT_FALSE(slower.connected());
    EXPECT_EQ(slower.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_TIMEOUT));
}

// The deadline bounds the download; the team and class menus after it are the player's own time.
TEST_F(SlotHolders, JoinersThatNeverLoadAreDroppedAtTheJoinDeadlineAndMenuReadersStay) {
    start([](ServerConfig& config) {
        config.join_timeout_seconds = 60.0;
        config.max_players = 4;
        config.max_joining_per_address = 4;
    });
    // Ahead of the monotonic clock the sweep ran by so far.
    const double base = monotonic_seconds() + 10.0;
    join_seconds = base;
    live->call([&] { live->server().join_clock = &manual_join_clock; });
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    // One sends only its ticket, one takes the map and reads the menus.
    test::TestClient ticket_only;
    ASSERT_TRUE(ticket_only.connect(static_cast<std::uint16_t>(live->port())));
    ticket_only.send_ticket(ticket);
    ASSERT_NE(ticket_only.wait_for_packet(packets::InitialInfo::id), nullptr);
    test::TestClient map_taker;
    reach_menus(map_taker);
    if (HasFatalFailure()) return;
    test::TestClient player;
    ASSERT_GE(join(player, "Player"), 0);
    const std::vector<test::TestClient*> all = {&ticket_only, &map_taker, &player};
    const auto pump_all = [&](milliseconds window) {
        for (int i = 0; i < 10; ++i)
            for (test::TestClient* client : all) client->pump(window / 10);
    };
    // Just short of the deadline nobody goes.
    join_seconds = base + 59.0;
    pump_all(milliseconds(600));
    for (test::TestClient* client : all) EXPECT_TRUE(client->connected());
    join_seconds = base + 61.0;
    EXPECT_TRUE(test::eventually([&] {
        pump_all(milliseconds(20));
        return !ticket_only.connected();
    }));
    EXPECT_EQ(ticket_only.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_TIMEOUT));
    // Well past the deadline (200 s of it), the menu reader is still there, and asks to play.
    join_seconds = base + 200.0;
    pump_all(milliseconds(600));
    EXPECT_TRUE(map_taker.connected());
    EXPECT_TRUE(player.connected());
    packets::NewPlayerConnection request;
    request.team = 2;
    request.name = "Reader";
    map_taker.send_packet(request);
    EXPECT_TRUE(map_taker.wait_until([&] {
        for (const auto& packet : map_taker.packets())
            if (packet.id() == packets::CreatePlayer::id &&
                test::decode<packets::CreatePlayer>(packet).name == "Reader")
                return true;
        return false;
    }));
    // The stalled joiner's slot is free again: two more get in.
    test::TestClient late[2];
    for (int i = 0; i < 2; ++i) EXPECT_GE(join(late[i], "Late" + std::to_string(i)), 0) << i;
}

// A ticket sent again from the menus re-sends the map and gives no more time there: a reader
// that resends it sooner than the idle limit is still warned and kicked as an idle player is.
TEST_F(SlotHolders, AMenuReaderIsWarnedAndKickedAsAnIdlePlayerIsThoughItSendsItsTicketAgain) {
    start([](ServerConfig& config) {
        config.conduct.afk_kick_seconds = TICKET_REPEAT_INTERVAL + 2.0;
        config.conduct.afk_warn_seconds = 3.0;
    });
    test::TestClient reader;
    reach_menus(reader);
    if (HasFatalFailure()) return;
    // Again and again, each time a little after the server honours a repeat, as long as it is
    // let stay (bounded: the old clock, zeroed by each repeat, never ran out).
    const auto repeat = milliseconds(static_cast<int>(TICKET_REPEAT_INTERVAL * 1000.0) + 300);
    std::size_t infos = 1;
    std::size_t repeats = 0;
    auto next_ticket = Clock::now() + repeat;
    const auto give_up = Clock::now() + milliseconds(40000);
    while (reader.connected() && Clock::now() < give_up) {
        if (Clock::now() >= next_ticket) {
            reader.send_ticket(HOSTILE_TICKET);
            ++repeats;
            next_ticket += repeat;
        }
        reader.pump(milliseconds(20));
        if (std::count_if(reader.packets().begin(), reader.packets().end(), [](const auto& p) {
                return p.id() == packets::InitialInfo::id;
            }) > static_cast<std::ptrdiff_t>(infos)) {
            ++infos;
            reader.send_packet(packets::MapDataValidation{});
        }
    }
    EXPECT_FALSE(reader.connected()) << repeats << " tickets sent again";
    EXPECT_GE(infos, 2u) << "no repeated ticket restarted the handshake before the kick";
    EXPECT_EQ(reader.disconnect_reason(),
              std::optional<std::uint32_t>(retail::DISCONNECT::ERROR_AFK_TIMEOUT));
    bool warned = false;
    for (const auto& packet : reader.packets())
        if (packet.id() == packets::ChatMessage::id &&
            test::decode<packets::ChatMessage>(packet).value.starts_with(
                "You are AFK. Move or you will be kicked in "))
            warned = true;
    EXPECT_TRUE(warned);
}

// Without idle kicks the menus have no clock: a client there has never played, and the join
// deadline still bounds it.
TEST_F(SlotHolders, WithIdleKicksOffTheJoinDeadlineStillBoundsAMenuReader) {
    start([](ServerConfig& config) {
        config.join_timeout_seconds = 60.0;
        config.conduct.afk_kick_seconds = 0.0;
    });
    const double base = monotonic_seconds() + 10.0;
    join_seconds = base;
    live->call([&] { live->server().join_clock = &manual_join_clock; });
    test::TestClient reader;
    reach_menus(reader);
    if (HasFatalFailure()) return;
    test::TestClient player;
    ASSERT_GE(join(player, "Player"), 0);
    const auto pump_both = [&](milliseconds window) {
        for (int i = 0; i < 10; ++i)
            for (test::TestClient* client : {&reader, &player}) client->pump(window / 10);
    };
    join_seconds = base + 59.0;
    pump_both(milliseconds(600));
    EXPECT_TRUE(reader.connected());
    join_seconds = base + 61.0;
    EXPECT_TRUE(test::eventually([&] {
        pump_both(milliseconds(20));
        return !reader.connected();
    }));
    EXPECT_EQ(reader.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_TIMEOUT));
    EXPECT_TRUE(player.connected());
}

TEST_F(SlotHolders, OneAddressHoldsAFewJoinersAtOnceAndNeverFillsTheServer) {
    start([](ServerConfig& config) {
        config.max_players = 8;  // two joiners an address
        config.max_connections_per_address = 16;
    });
    const auto port = static_cast<std::uint16_t>(live->port());
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    // One bare connect and one that holds a slot with its ticket.
    test::TestClient bare;
    ASSERT_TRUE(bare.connect(port));
    test::TestClient holder;
    ASSERT_TRUE(holder.connect(port));
    holder.send_ticket(ticket);
    ASSERT_NE(holder.wait_for_packet(packets::InitialInfo::id), nullptr);
    const auto refused = [&](test::TestClient& client) {
        client.connect(port, 168, milliseconds(1000));
        return client.wait_disconnected(milliseconds(3000)) &&
               client.disconnect_reason() == std::optional<std::uint32_t>(retail::ERROR_FULL);
    };
    test::TestClient third;
    EXPECT_TRUE(refused(third));
    // A joiner that left makes room; a player in the game no longer counts.
    bare.disconnect();
    EXPECT_TRUE(test::eventually([&] {
        holder.pump(milliseconds(5));
        return live->call([&] { return live->server().connections.size(); }) == 1u;
    }));
    test::TestClient player;
    EXPECT_GE(join(player, "Player"), 0);
    test::TestClient next;
    EXPECT_TRUE(next.connect(port));
    next.pump(milliseconds(300));
    EXPECT_TRUE(next.connected());
    test::TestClient over;
    EXPECT_TRUE(refused(over));
}

}  // namespace
}  // namespace kelvarn
