#pragma once

// A real server on the flat map with one peerless connection that every player a test adds
// shares. The shared flat world is borrowed and given back (one a test changed is dropped, and
// the next test generates its own); a test that digs or breaks terrain loads a private flat map.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/byte_codec.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"

namespace kelvarn::test {

enum class FlatMap { shared, own };

class FlatServerTest : public ::testing::Test {
  protected:
    explicit FlatServerTest(FlatMap map = FlatMap::shared, ServerConfig config = {})
        : server(io.get_executor(), std::move(config)),
          connection(server, nullptr),
          borrowed_(map == FlatMap::shared) {
        if (borrowed_) {
            borrow_flat_world(server);
        } else {
            server.world_manager->load_map("missing");
        }
    }
    ~FlatServerTest() override {
        if (borrowed_) return_flat_world(server);
    }

    // A player of `team` holding the rifle on the shared connection, "p<id>" unless named.
    PlayerPtr add_player(int id, int team, const std::string& name = {}) {
        auto player = std::make_shared<Player>(id, name.empty() ? "p" + std::to_string(id) : name,
                                               team, retail::RIFLE_TOOL, &connection);
        server.players.add(player);
        if (server.teams.contains(team)) server.teams.at(team).add_player(player.get());
        return player;
    }

    // A joiner kept loading on the packet journal, so every journalled broadcast stays readable
    // through `journalled`.
    void keep_journal_joiner() {
        journal_joiner_ = std::make_shared<Connection>(server, nullptr);
        server.connections.add(journal_joiner_);
        server.mark_map_snapshot_complete(*journal_joiner_);
        journal_joiner_->map_cell_watermark.reset();
    }

    // The journalled packets of type P since the previous call.
    template <class P>
    std::vector<P> journalled() {
        std::vector<P> out;
        for (const auto& [sequence, bytes] : server._map_mutation_journal) {
            if (sequence <= journal_seen_ || bytes.empty() || bytes[0] != P::id) continue;
            packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
            P packet;
            packet.read(reader);
            out.push_back(packet);
        }
        if (!server._map_mutation_journal.empty())
            journal_seen_ = server._map_mutation_journal.back().first;
        return out;
    }

    world::WorldManager& world() { return *server.world_manager; }
    bool solid(const std::array<int, 3>& c) const {
        return server.world_manager->get_solid(c[0], c[1], c[2]);
    }
    // The damage the cell's ledger holds, 0 without an entry.
    double damage_of(const std::array<int, 3>& c) const {
        const double* found = server.world_manager->block_damage().find({c[0], c[1], c[2]});
        return found ? *found : 0.0;
    }

    // The queued mode events of one hook, oldest first.
    std::vector<ModeEvent> queued_events(ModeHook hook) const {
        std::vector<ModeEvent> out;
        for (const auto& event : server._mode_events)
            if (event.hook == hook) out.push_back(event);
        return out;
    }

    asio::io_context io;
    KelvarnServer server;
    Connection connection;

  private:
    bool borrowed_;
    std::shared_ptr<Connection> journal_joiner_;
    std::int64_t journal_seen_ = 0;
};

}  // namespace kelvarn::test
