/*
 * Drives the server's terrain catch-up by direct calls and checks its sequences, journals and
 * per-connection marks after each step. A connection's snapshot records a watermark, later terrain
 * changes raise a sequence, and replay brings the connection from the one to the other or refuses
 * it when entries it needs are gone. Three fixtures build on each other: the first journals
 * broadcast packets, the second journals changed cells from a world manager's mutation feed, and
 * the third replays cells that were already air at the snapshot. The canonical packet source has
 * to be set before the journal is bound, since that choice decides which journal serves joiners.
 */
#include "server/session/terrain_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/map_stream.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Cell = KelvarnServer::MapCell;

// Holds one server with no network peers. Nothing here runs `io`, so a test sees just what its own
// calls do, and it reads the server's journals and counters directly. A connection counts as
// loading from its snapshot until the test sets `in_game`.
class TerrainJournalTest : public ::testing::Test {
  protected:
    void SetUp() override { make_server(); }

    // The packet journal serves joiners while no cell feed is bound, so these start unbound.
    void make_server(ServerConfig config = {}) {
        // May be called again within a test to swap in a server with another config; the
        // assignment destroys the previous one, and connections made on it must not be used
        // afterwards.
        server = std::make_unique<KelvarnServer>(io.get_executor(), std::move(config));
        server->canonical_packets = nullptr;
        server->_bind_world_mutation_journal();
    }

    // A peerless connection that has not entered the game.
    std::shared_ptr<Connection> add_connection() {
        auto connection = std::make_shared<Connection>(*server, nullptr);
        server->connections.add(connection);
        return connection;
    }

    // Binds an admitted (gated) player to the connection.
    void admit(Connection& connection, int id) {
        // The player points back at its connection while the connection shares ownership of the
        // player. The id given here is the actor id that cell replays pass to the packet source.
        auto player = std::make_shared<Player>(id, "P" + std::to_string(id), retail::TEAM1,
                                               retail::RIFLE_TOOL, &connection);
        connection.player = player;
        server->players.add(player);
    }

    // Sends a two-byte packet: the id decides whether it is journalled, and the tag only lets
    // journal_tags() tell entries apart. Mind the order of the flags: this helper takes record
    // before gameplay, while broadcast() takes gameplay first.
    void terrain(std::uint8_t id, std::uint8_t tag, bool record = true, bool gameplay = true) {
        server->broadcast(Bytes{id, tag}, nullptr, true, gameplay, record);
    }

    // The tags of the packet journal, oldest first.
    std::vector<int> journal_tags() const {
        std::vector<int> tags;
        for (const auto& [sequence, bytes] : server->_map_mutation_journal)
            tags.push_back(bytes[1]);
        return tags;
    }

    // Declared before the server so that it is destroyed after it: the server holds this context's
    // executor.
    asio::io_context io;
    std::unique_ptr<KelvarnServer> server;
};

TEST(JournalledTerrainPackets, AreTheFiveTerrainIds) {
    // Runs through each value an id byte can hold, so an id added to or dropped from the set by
    // mistake shows up; the check after the loop covers a negative id.
    for (int id = 0; id < 256; ++id) {
        const bool terrain = id == 7 || id == 32 || id == 33 || id == 37 || id == 40;
        EXPECT_EQ(is_journalled_terrain_packet(id), terrain) << id;
    }
    EXPECT_FALSE(is_journalled_terrain_packet(-1));
}

TEST_F(TerrainJournalTest, NothingIsJournalledWhileNobodyLoads) {
    auto playing = add_connection();
    playing->in_game = true;
    server->mark_map_snapshot_complete(*playing);  // in the game: not loading
    terrain(33, 1);
    terrain(37, 2);
    // The sequence advances even when nothing is stored. A later snapshot takes its watermark from
    // it, so it has to count terrain changes whether or not somebody loads.
    EXPECT_EQ(server->_map_mutation_sequence, 2);
    EXPECT_TRUE(server->_map_mutation_journal.empty());
}

TEST_F(TerrainJournalTest, BroadcastOffersOnlyRecordedGameplayTerrainPackets) {
    auto joiner = add_connection();
    // The snapshot returns the watermark it set, here 0 because no terrain has been broadcast yet.
    // It also makes the connection a loader, without which the journal would stay empty.
    EXPECT_EQ(server->mark_map_snapshot_complete(*joiner), 0);
    terrain(7, 1);
    terrain(32, 2);
    terrain(33, 3);
    terrain(37, 4);
    terrain(40, 5);
    terrain(37, 6, /*record=*/false);
    terrain(33, 7, true, /*gameplay=*/false);
    terrain(38, 8);
    terrain(4, 9);
    // An empty packet has no id byte to look at, and must pass through without being journalled or
    // counted.
    server->broadcast(Bytes{});
    EXPECT_EQ(journal_tags(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(server->_map_mutation_sequence, 5);
    // A broadcast naming a known player takes the known-player road and is never journalled.
    server->broadcast(Bytes{33, 10}, nullptr, true, true, true, 3);
    EXPECT_EQ(server->_map_mutation_sequence, 5);
}

TEST_F(TerrainJournalTest, PruningKeepsWhatTheOldestLoaderNeeds) {
    auto older = add_connection();
    terrain(33, 1);
    server->mark_map_snapshot_complete(*older);  // watermark 1
    terrain(33, 2);
    terrain(33, 3);
    auto newer = add_connection();
    EXPECT_EQ(server->mark_map_snapshot_complete(*newer), 3);
    terrain(33, 4);
    server->_prune_map_mutations();
    // The older loader stands at 1 and the newer at 3. The lower mark decides, so entry 1 goes and
    // entries 2 to 4 stay, although the newer one needs only entry 4.
    EXPECT_EQ(journal_tags(), (std::vector<int>{2, 3, 4}));

    admit(*newer, 1);
    server->replay_map_mutations(*newer);
    newer->in_game = true;
    server->_prune_map_mutations();
    EXPECT_EQ(newer->map_mutation_watermark, 4);
    // The newer joiner is now at 4 and in the game, but the older one still stands at 1, so
    // nothing more may be dropped.
    EXPECT_EQ(journal_tags(), (std::vector<int>{2, 3, 4}));

    // With the last loader in the game no watermark holds the journal: pruning empties it, and the
    // next broadcast is not stored at all.
    older->in_game = true;
    server->_prune_map_mutations();
    EXPECT_TRUE(server->_map_mutation_journal.empty());
    terrain(33, 5);
    EXPECT_TRUE(server->_map_mutation_journal.empty());
}

TEST_F(TerrainJournalTest, ReplayBringsTheLoaderToTheCurrentSequence) {
    auto joiner = add_connection();
    admit(*joiner, 0);
    server->mark_map_snapshot_complete(*joiner);
    terrain(33, 1);
    terrain(7, 2);
    terrain(99, 3);  // not terrain: counts nowhere
    server->replay_map_mutations(*joiner);
    // Only the two terrain packets were counted, so the joiner ends at 2 and not at 3.
    EXPECT_EQ(joiner->map_mutation_watermark, 2);
    // Still loading until the caller sets it in the game: the entries it has are pruned.
    EXPECT_TRUE(server->_map_mutation_journal.empty());
    // A second replay finds nothing new and keeps the joiner.
    server->replay_map_mutations(*joiner);
    // A replay with watermark and sequence equal is no gap, even though the journal is empty by
    // now; it must not be taken for lost entries.
    EXPECT_FALSE(joiner->disconnect_reason);
}

TEST_F(TerrainJournalTest, EvictionRefusesOnlyTheJoinersThatNeededTheEntry) {
    ServerConfig config;
    config.max_map_mutation_journal = 10;  // the journal never holds fewer than 64
    make_server(std::move(config));
    EXPECT_EQ(server->_map_mutation_journal_bound(), 64u);
    auto early = add_connection();
    admit(*early, 0);
    server->mark_map_snapshot_complete(*early);
    // 66 entries against a bound of 64 push out sequences 1 and 2. The joiner's watermark is 0, so
    // it needed both, which gives the overflow count of 2 below.
    for (int i = 0; i < 66; ++i) terrain(33, static_cast<std::uint8_t>(i));
    EXPECT_EQ(server->_map_mutation_journal.size(), 64u);
    EXPECT_TRUE(early->map_mutation_overflow);
    // Counted once for every evicted entry the joiner needed.
    EXPECT_EQ(server->metrics->map_mutation_overflows, 2u);

    // Snapshotted after the evictions: unaffected.
    auto late = add_connection();
    admit(*late, 1);
    // This watermark is 66. The next broadcast evicts sequence 3, which the late joiner's snapshot
    // already contains, so it is not flagged.
    server->mark_map_snapshot_complete(*late);
    terrain(33, 200);
    EXPECT_FALSE(late->map_mutation_overflow);
    server->replay_map_mutations(*late);
    EXPECT_FALSE(late->disconnect_reason);

    test::LogCapture logs;
    EXPECT_THROW(
        {
            try {
                server->replay_map_mutations(*early);
            } catch (const MapCatchupOverflow& error) {
                EXPECT_STREQ(error.what(),
                             "map mutation journal overflow; reconnect required for a contiguous "
                             "terrain snapshot");
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception and checks
                // its type; the inner catch is only there to compare the message.
                throw;
            }
        },
        MapCatchupOverflow);
    EXPECT_EQ(early->disconnect_reason, retail::DISCONNECT::ERROR_DATA);
    EXPECT_TRUE(
        logs.contains("Disconnecting <unknown>: map mutation journal overflow during join"));
}

TEST_F(TerrainJournalTest, AGapInTheJournalRefusesTheJoiner) {
    auto joiner = add_connection();
    admit(*joiner, 0);
    server->mark_map_snapshot_complete(*joiner);
    terrain(33, 1);
    terrain(33, 2);
    // Entries the joiner needed are gone without an eviction flagging it.
    server->_map_mutation_journal.pop_front();
    // The watermark is 0, so the first entry owed is sequence 1, but the journal now starts at 2.
    // Replay has to notice this itself, and it then sets the flag, counts the overflow and
    // disconnects as an eviction would have led to.
    EXPECT_THROW(server->replay_map_mutations(*joiner), MapCatchupOverflow);
    EXPECT_TRUE(joiner->map_mutation_overflow);
    EXPECT_EQ(server->metrics->map_mutation_overflows, 1u);
    EXPECT_EQ(joiner->disconnect_reason, retail::DISCONNECT::ERROR_DATA);
}

TEST_F(TerrainJournalTest, AMapChangeRestartsTheJournals) {
    auto joiner = add_connection();
    server->mark_map_snapshot_complete(*joiner);
    terrain(33, 1);
    // Set by hand, as is the lease below, so that the reset has something to clear or keep without
    // a real overflow or air replay.
    joiner->map_mutation_overflow = true;
    joiner->map_air_replay = Connection::MapAirReplayLease{};
    server->_reset_map_mutation_journals();
    EXPECT_EQ(server->_map_mutation_sequence, 0);
    EXPECT_EQ(server->_map_cell_sequence, 0);
    EXPECT_TRUE(server->_map_mutation_journal.empty());
    // The numbering starts again at 0, so a mark from the old numbering would mean nothing; the
    // joiner gets a new one with its next snapshot.
    EXPECT_FALSE(joiner->map_mutation_watermark);
    EXPECT_FALSE(joiner->map_mutation_overflow);
    EXPECT_TRUE(joiner->map_air_replay);  // kept by a map change, cleared by a scene reload
}

TEST_F(TerrainJournalTest, SceneReloadForgetsTheCatchUpState) {
    auto joiner = add_connection();
    server->mark_map_snapshot_complete(*joiner);
    // Each piece of catch-up state is filled in by hand, so a field that the reload forgot would
    // still hold its value in the checks below.
    joiner->map_mutation_overflow = true;
    joiner->map_cell_watermark = 3;
    joiner->map_cell_overflow = true;
    joiner->map_cell_replay = Connection::MapCellReplayLease{};
    joiner->map_air_replay = Connection::MapAirReplayLease{};
    joiner->reset_for_scene_reload();
    EXPECT_FALSE(joiner->map_mutation_watermark);
    EXPECT_FALSE(joiner->map_mutation_overflow);
    EXPECT_FALSE(joiner->map_cell_watermark);
    EXPECT_FALSE(joiner->map_cell_overflow);
    EXPECT_FALSE(joiner->map_cell_replay);
    EXPECT_FALSE(joiner->map_air_replay);
}

// --- the cell journal over a real world manager's mutation feed -----------------------------

// One canonical-packet call: the cell and the actor id.
struct RepairCall {
    Cell cell;
    int actor = 0;
    // Compares cell and actor, so a test can check a whole replay, order included, against one
    // expected vector.
    bool operator==(const RepairCall&) const = default;
};

// Puts a borrowed flat world under the server and replaces the packet source with a recorder.
// Every dig or build goes through touch(), which notes the cell's colour so that finish() can
// restore the world. A test that needs another config calls finish() and then start(); TearDown()
// finishes whichever server is current.
class CellJournalTest : public TerrainJournalTest {
  protected:
    void SetUp() override { start(ServerConfig{}); }
    void TearDown() override { finish(); }

    void start(ServerConfig config) {
        make_server(std::move(config));
        test::borrow_flat_world(*server);
        // Stands in for the terrain repair's packets: one marker packet per cell, recorded.
        server->canonical_packets = [this](const Cell& cell, int actor) {
            // The failure hits the call made after `fail_at` successful ones, before it is
            // recorded: with 1, the first cell is recorded and the second throws. Clearing it
            // first lets the retry succeed.
            if (fail_at && calls.size() == *fail_at) {
                fail_at.reset();
                throw std::runtime_error("send failed");
            }
            calls.push_back({cell, actor});
            return std::vector<Bytes>{Bytes{37, static_cast<std::uint8_t>(cell[2])}};
        };
        // Bound a second time, because make_server() bound the journal with no packet source. The
        // source and the borrowed world both have to be in place by now: the feed is a
        // subscription to that world's manager, and is taken only when a source exists.
        server->_bind_world_mutation_journal();
        // These cases are the journal alone: no shared map stream holds a place in it.
        server->map_stream.reset();
        server->_map_journal_pins.clear();
    }

    void finish() {
        // Lets finish() run twice, as it would if a test had finished its server and not started
        // another before TearDown().
        if (!server) return;
        world::WorldManager& world = *server->world_manager;
        // Unsubscribed before the cells are rebuilt, so the restoration is not journalled as new
        // changes and the borrowed world keeps no subscription for a server about to be destroyed.
        if (server->_mutation_feed_token)
            world.unsubscribe_mutations(*server->_mutation_feed_token);
        // Every touched cell was ground: rebuilding it also clears its air bit, so the borrowed
        // world goes back as it came.
        for (const auto& [cell, colour] : touched)
            world.set_block(cell[0], cell[1], cell[2], true, colour);
        touched.clear();
        // The world goes back while the server still exists, since the call needs the server that
        // holds it.
        test::return_flat_world(*server);
        server.reset();
    }

    // Only ground cells (solid from z 62 down) are touched.
    void touch(const Cell& cell) {
        ASSERT_GE(cell[2], 62);
        // Only the first touch records a colour. For a cell that is dug, rebuilt in 0x778899 and
        // dug again, a later reading would give the test's colour and not the ground's.
        for (const auto& entry : touched)
            if (entry.first == cell) return;
        touched.emplace_back(cell, server->world_manager->get_color(cell[0], cell[1], cell[2]));
    }
    void dig(Cell cell) {
        // Must come before the dig, while the cell still has its own colour to read.
        touch(cell);
        server->world_manager->destroy_blocks({{cell[0], cell[1], cell[2]}});
    }
    void build(Cell cell, std::uint32_t colour) {
        touch(cell);
        server->world_manager->set_block(cell[0], cell[1], cell[2], true, colour);
    }

    std::vector<Cell> called_cells() const {
        std::vector<Cell> cells;
        for (const auto& call : calls) cells.push_back(call.cell);
        return cells;
    }

    std::vector<std::pair<Cell, std::uint32_t>> touched;
    std::vector<RepairCall> calls;
    std::optional<std::size_t> fail_at;
};

TEST_F(CellJournalTest, EachChangedCellIsReplayedOnceInOrderOfFirstChange) {
    auto joiner = add_connection();
    admit(*joiner, 5);
    dig({10, 10, 62});  // before the snapshot: the snapshot has it
    server->mark_map_snapshot_complete(*joiner);
    // The early dig took sequence 1, so the six changes that follow are numbered 2 to 7.
    EXPECT_EQ(joiner->map_cell_watermark, 1);
    const Cell base{20, 20, 63};
    const Cell top{20, 20, 62};
    build(base, 0x112233);
    build(top, 0x112233);
    build(base, 0x445566);  // painted again: still one set of packets, in the base's place
    dig({30, 30, 62});
    build({30, 30, 62}, 0x778899);
    dig({30, 30, 62});  // dug, rebuilt and dug again: one exact removal
    EXPECT_EQ(server->_map_cell_journal.size(), 6u);
    EXPECT_TRUE(server->_map_mutation_journal.empty());  // the feed serves this joiner

    server->replay_map_mutations(*joiner);
    // Six journal entries name three cells, hence three calls. The base keeps its first place
    // although it was painted again after the top was built, and the actor is the admitted
    // player's id.
    EXPECT_EQ(calls, (std::vector<RepairCall>{{base, 5}, {top, 5}, {{30, 30, 62}, 5}}));
    EXPECT_EQ(joiner->map_cell_watermark, 7);
    EXPECT_FALSE(joiner->map_cell_replay);
    EXPECT_TRUE(server->_map_cell_journal.empty());
}

TEST_F(CellJournalTest, NoLoaderNoCellJournalButTheSequenceCounts) {
    dig({40, 40, 62});
    dig({41, 40, 62});
    EXPECT_EQ(server->_map_cell_sequence, 2);
    EXPECT_TRUE(server->_map_cell_journal.empty());
}

TEST_F(CellJournalTest, APinKeepsTheJournalFromItsPlaceUntilTheBoundEvictsPastIt) {
    // SetUp() has already started a server with the default config; it is finished here so that
    // one with the small bound can take the world.
    finish();
    ServerConfig config;
    config.max_map_mutation_journal = 10;  // the journal never holds fewer than 64
    start(std::move(config));
    dig({40, 40, 62});  // before the pin: not kept
    const std::uint64_t id = server->pin_map_journals();
    // The earlier dig was sequence 1 and the pin stands there. These take 2 to 65, which fills the
    // bound of 64 exactly: the gap is 64 and nothing the pin needs has been evicted.
    for (int x = 0; x < 64; ++x) dig({x, 50, 62});
    const auto* pin = server->map_journal_pin(id);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(server->_map_cell_journal.size(), 64u);
    EXPECT_EQ(server->map_journal_pin_gap(*pin), 64);
    EXPECT_FALSE(pin->lost);

    // A joiner bound at the pin is caught up from there, and the pin still holds the journal.
    auto joiner = add_connection();
    admit(*joiner, 5);
    // Given a pin, the snapshot takes the pin's mark of 1 and not the current sequence of 65. That
    // is right for a joiner served a map captured when the pin was taken.
    server->mark_map_snapshot_complete(*joiner, pin);
    EXPECT_EQ(joiner->map_cell_watermark, 1);
    server->replay_map_mutations(*joiner);
    EXPECT_EQ(calls.size(), 64u);
    // The joiner has moved on to 65, but the pin still stands at 1 and keeps every entry for
    // whoever is bound to it next.
    EXPECT_EQ(server->_map_cell_journal.size(), 64u);

    dig({0, 51, 62});  // past the bound of 64: the pin's first entry goes, and the pin with it
    EXPECT_TRUE(pin->lost);
    // The joiner stands at 65 and would still hold entry 66 as a loader, so it enters the game
    // before the pin is released; only then does the journal empty.
    joiner->in_game = true;
    server->unpin_map_journals(id);
    EXPECT_TRUE(server->_map_cell_journal.empty());
}

TEST_F(CellJournalTest, RebindingListensOnce) {
    server->_bind_world_mutation_journal();
    server->_bind_world_mutation_journal();
    dig({42, 40, 62});
    // start() bound the feed too, so this is the third binding. One dig counting as one shows that
    // they did not add up to several subscriptions.
    EXPECT_EQ(server->_map_cell_sequence, 1);
}

TEST_F(CellJournalTest, WithoutCanonicalPacketsTheFeedStaysUnbound) {
    // Released by hand to undo what start() bound, so the rebinding below begins with no live
    // subscription and no packet source.
    server->world_manager->unsubscribe_mutations(*server->_mutation_feed_token);
    server->canonical_packets = nullptr;
    server->_bind_world_mutation_journal();
    EXPECT_FALSE(server->_mutation_feed_token);
    auto joiner = add_connection();
    server->mark_map_snapshot_complete(*joiner);
    // Without a feed the joiner is marked in the packet journal only, and the dig further down
    // leaves the cell sequence at 0.
    EXPECT_TRUE(joiner->map_mutation_watermark);
    EXPECT_FALSE(joiner->map_cell_watermark);
    dig({43, 40, 62});
    EXPECT_EQ(server->_map_cell_sequence, 0);
}

TEST_F(CellJournalTest, AFailedSendResumesAtTheSameCell) {
    auto joiner = add_connection();
    admit(*joiner, 2);
    server->mark_map_snapshot_complete(*joiner);
    dig({50, 50, 62});
    dig({51, 50, 62});
    dig({52, 50, 62});
    fail_at = 1;
    EXPECT_THROW(server->replay_map_mutations(*joiner), std::runtime_error);
    ASSERT_TRUE(joiner->map_cell_replay);
    // The first cell went out and the second threw, so the lease points at index 1. The watermark
    // stays at 0 because it moves only when a whole batch is done.
    EXPECT_EQ(joiner->map_cell_replay->next_index, 1u);
    EXPECT_EQ(joiner->map_cell_watermark, 0);
    // A change meanwhile waits for the next batch: the lease keeps its target.
    dig({53, 50, 62});
    // This one call finishes the leased batch with the cells at x 51 and 52, then takes the cell
    // at x 53 as a new batch, which brings the watermark to 4. The cell at x 50 is not sent again.
    server->replay_map_mutations(*joiner);
    EXPECT_EQ(called_cells(),
              (std::vector<Cell>{{50, 50, 62}, {51, 50, 62}, {52, 50, 62}, {53, 50, 62}}));
    EXPECT_EQ(joiner->map_cell_watermark, 4);
}

TEST_F(CellJournalTest, CellsNeedAnAdmittedPlayer) {
    auto joiner = add_connection();
    server->mark_map_snapshot_complete(*joiner);
    dig({54, 50, 62});
    try {
        server->replay_map_mutations(*joiner);
        FAIL() << "replayed without a player";
    } catch (const MapCatchupError& error) {
        EXPECT_STREQ(error.what(), "canonical terrain catch-up requires an admitted player id");
    }
    // Nothing to replay needs no player.
    auto idle = add_connection();
    // Snapshotted after the dig, so its watermark already equals the sequence and the check for a
    // player is not reached.
    server->mark_map_snapshot_complete(*idle);
    joiner->in_game = true;
    EXPECT_NO_THROW(server->replay_map_mutations(*idle));
}

TEST_F(CellJournalTest, OverflowFlagsEachNeedyJoinerOnce) {
    finish();
    ServerConfig config;
    config.max_map_mutation_journal = 10;
    start(std::move(config));
    auto joiner = add_connection();
    admit(*joiner, 0);
    auto other = add_connection();
    admit(*other, 1);
    server->mark_map_snapshot_complete(*joiner);
    server->mark_map_snapshot_complete(*other);
    // Six entries are evicted and both joiners needed them, yet the count below is 2: the cell
    // journal counts each joiner once, where the packet journal counts every evicted entry.
    for (int i = 0; i < 70; ++i) dig({60 + i, 60, 62});
    EXPECT_EQ(server->_map_cell_journal.size(), 64u);
    EXPECT_TRUE(joiner->map_cell_overflow);
    EXPECT_TRUE(other->map_cell_overflow);
    EXPECT_EQ(server->metrics->map_mutation_overflows, 2u);
    EXPECT_THROW(server->replay_map_mutations(*joiner), MapCatchupOverflow);
    EXPECT_EQ(joiner->disconnect_reason, retail::DISCONNECT::ERROR_DATA);
    // The refusal comes before any cell is sent, so a joiner that cannot be caught up gets no
    // partial replay.
    EXPECT_TRUE(calls.empty());
}

// --- the pre-snapshot air replay -------------------------------------------------------------

class AirReplayTest : public CellJournalTest {
  protected:
    // Empty on purpose: each test starts its server through joiner_after(), which sets the batch
    // limit and the switch. The inherited TearDown() still restores the world.
    void SetUp() override {}

    // A joiner snapshotted after `cells` cells of the flat ground were dug, 100 per column.
    std::shared_ptr<Connection> joiner_after(int cells, std::int64_t batch = 256,
                                             bool enabled = true) {
        ServerConfig config;
        config.map_air_catchup_enabled = enabled;
        config.map_air_catchup_batch_limit = batch;
        start(std::move(config));
        std::vector<vrnlib::Cell> dug;
        for (int i = 0; i < cells; ++i) {
            // Fills each column from the bottom up: i = 0 gives (100, 100, 238), i = 99 gives z
            // 139, and i = 100 starts the column at x 101. The replay runs from the smallest z, so
            // its order cannot simply be the order of digging.
            const Cell cell{100 + i / 100, 100, 238 - i % 100};
            touch(cell);
            dug.push_back({cell[0], cell[1], cell[2]});
        }
        // Dug before the snapshot, so these cells belong to the air replay and not to the cell
        // journal, which holds only what changes afterwards.
        server->world_manager->destroy_blocks(dug);
        auto joiner = add_connection();
        admit(*joiner, 4);
        server->mark_map_snapshot_complete(*joiner);
        return joiner;
    }
};

TEST_F(AirReplayTest, SixHundredCellsTakeThreeFramesOfTheDefaultBatch) {
    // Captured before the joiner is made, because the line checked below is logged while its
    // snapshot is marked.
    test::LogCapture logs;
    auto joiner = joiner_after(600);
    EXPECT_TRUE(logs.contains("Join air catch-up armed for ?: 600 cells in 6 columns"));
    // Each call stands for one frame and returns true once nothing is left: 256 cells, 256 more,
    // then the last 88.
    EXPECT_FALSE(server->replay_map_air_overrides(*joiner));
    EXPECT_EQ(calls.size(), 256u);
    EXPECT_FALSE(server->replay_map_air_overrides(*joiner));
    EXPECT_EQ(calls.size(), 512u);
    EXPECT_TRUE(server->replay_map_air_overrides(*joiner));
    EXPECT_EQ(calls.size(), 600u);
    EXPECT_FALSE(joiner->map_air_replay);
    // Column by column in ascending (x, y), and within a column from the smallest z down.
    EXPECT_EQ(calls[0].cell, (Cell{100, 100, 139}));
    EXPECT_EQ(calls[1].cell, (Cell{100, 100, 140}));
    EXPECT_EQ(calls[100].cell, (Cell{101, 100, 139}));
    EXPECT_EQ(calls[0].actor, 4);
    // With the lease gone, a further call reports completion at once and sends nothing.
    EXPECT_TRUE(server->replay_map_air_overrides(*joiner));
}

TEST_F(AirReplayTest, ExactlyOneBatchFinishesInOneFrame) {
    auto joiner = joiner_after(256);
    // A batch that ends exactly at the last cell reports completion in the same call, so the
    // joiner does not wait a frame for an empty batch.
    EXPECT_TRUE(server->replay_map_air_overrides(*joiner));
    EXPECT_EQ(calls.size(), 256u);
}

TEST_F(AirReplayTest, SwitchedOffItFinishesAtOnce) {
    auto joiner = joiner_after(10, 256, /*enabled=*/false);
    // The lease exists even when switched off, but it has no columns, so the ten dug cells are not
    // sent and the first call completes.
    ASSERT_TRUE(joiner->map_air_replay);
    EXPECT_TRUE(joiner->map_air_replay->columns.empty());
    EXPECT_TRUE(server->replay_map_air_overrides(*joiner));
    EXPECT_TRUE(calls.empty());
}

TEST_F(AirReplayTest, NeedsAnAdmittedPlayer) {
    auto joiner = joiner_after(3, 1);
    // Taken away after the snapshot, which leaves an armed lease with cells to send and no actor
    // id to send them under.
    joiner->player.reset();
    try {
        server->replay_map_air_overrides(*joiner);
        FAIL() << "replayed without a player";
    } catch (const MapCatchupError& error) {
        EXPECT_STREQ(error.what(), "pre-snapshot terrain repair requires an admitted player id");
    }
}

TEST_F(AirReplayTest, AFailedSendResendsThatCellOnly) {
    auto joiner = joiner_after(3, 2);
    fail_at = 1;
    EXPECT_THROW(server->replay_map_air_overrides(*joiner), std::runtime_error);
    // The limit is 2 and two cells remain, so this call can finish only if the first cell is not
    // sent again; resending it would use up the batch and return false.
    EXPECT_TRUE(server->replay_map_air_overrides(*joiner));  // cells 2 and 3
    EXPECT_FALSE(joiner->map_air_replay);
    EXPECT_EQ(called_cells(),
              (std::vector<Cell>{{100, 100, 236}, {100, 100, 237}, {100, 100, 238}}));
}

}  // namespace
}  // namespace kelvarn
