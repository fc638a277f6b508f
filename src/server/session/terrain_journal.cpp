// The terrain catch-up journal of the server object. A joiner's snapshot is bound to the two
// sequences at its capture; changes after it are journalled only while someone is loading, and
// pruning keeps only what the oldest loading joiner still needs, so steady play costs nothing.
// Both journals are bounded; an eviction a joiner still needed refuses that joiner at its
// reveal instead of admitting it with an incomplete world.

#include "server/session/terrain_journal.h"
#include "server/session/map_stream.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/roster_catch_up.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.main");
    return logger;
}

using Mask = std::array<std::uint64_t, 4>;

// Bits of the last mask word that name cells inside the map (z below 240).
constexpr std::uint64_t LAST_WORD_CELLS = (std::uint64_t{1} << (world::MAP_Z - 192)) - 1;

// A joiner the packet journal serves: loading, snapshotted, and not on the cell journal.
bool loading_on_packets(const Connection& connection) {
    return !connection.in_game && connection.map_mutation_watermark &&
           !connection.map_cell_watermark;
}

bool loading_on_cells(const Connection& connection) {
    return !connection.in_game && connection.map_cell_watermark.has_value();
}

// Whether a live pin holds the cell journal (true) or the packet journal (false).
bool pinned(const KelvarnServer& server, bool cells) {
    return std::any_of(server._map_journal_pins.begin(), server._map_journal_pins.end(),
                       [cells](const auto& entry) {
                           return !entry.second.lost &&
                                  entry.second.cell_sequence.has_value() == cells;
                       });
}

// Pins of that journal that needed the evicted entry `removed` are lost.
void lose_pins(KelvarnServer& server, bool cells, std::int64_t removed) {
    for (auto& [id, pin] : server._map_journal_pins) {
        if (pin.cell_sequence.has_value() != cells) continue;
        const std::int64_t mark = cells ? *pin.cell_sequence : pin.packet_sequence;
        if (mark < removed) pin.lost = true;
    }
}

void count_overflow(KelvarnServer& server) {
    if (server.metrics != nullptr) ++server.metrics->map_mutation_overflows;
}

bool any_bit(const Mask& mask) {
    return std::any_of(mask.begin(), mask.end(), [](std::uint64_t word) { return word != 0; });
}

int lowest_bit(const Mask& mask) {
    for (std::size_t word = 0; word < mask.size(); ++word) {
        if (mask[word] != 0) return static_cast<int>(word * 64) + std::countr_zero(mask[word]);
    }
    return -1;
}

void clear_bit(Mask& mask, int bit) {
    mask[static_cast<std::size_t>(bit / 64)] &= ~(std::uint64_t{1} << (bit % 64));
}

int bit_count(const Mask& mask) {
    int count = 0;
    for (const std::uint64_t word : mask) count += std::popcount(word);
    return count;
}

// Whether a journal lacks an entry above `watermark` that the sequence says exists.
template <class Journal>
bool has_gap(const Journal& journal, std::int64_t watermark, std::int64_t sequence) {
    if (sequence <= watermark) return false;
    return journal.empty() || journal.front().first > watermark + 1;
}

struct MapCellHash {
    std::size_t operator()(const KelvarnServer::MapCell& cell) const noexcept {
        std::size_t hash = 0;
        for (const int coordinate : cell)
            hash = hash * 0x9E3779B97F4A7C15ull + static_cast<std::uint32_t>(coordinate);
        return hash ^ (hash >> 29);
    }
};

void send_reliably(Connection& connection, const std::vector<std::vector<std::uint8_t>>& packets) {
    for (const auto& packet : packets) send_reveal_packet(connection, packet);
}

bool feed_bound(const KelvarnServer& server) {
    return server._mutation_feed_token.has_value() && server.world_manager != nullptr &&
           server._mutation_feed_world == server.world_manager.get();
}

// The canonical replay: every changed cell once, in its state at send time, in the order of
// its first change; repeated until the joiner is current (true) or `packets_left` is spent, each
// cell's packets taken from it.
bool replay_map_cells(KelvarnServer& server, Connection& connection, std::int64_t& packets_left) {
    while (true) {
        if (connection.map_cell_overflow) server._fail_map_catchup(connection);
        if (!connection.map_cell_replay) {
            const std::int64_t watermark = *connection.map_cell_watermark;
            const std::int64_t target = server._map_cell_sequence;
            if (has_gap(server._map_cell_journal, watermark, target)) {
                connection.map_cell_overflow = true;
                count_overflow(server);
                server._fail_map_catchup(connection);
            }
            Connection::MapCellReplayLease lease;
            lease.target_sequence = target;
            // A wave's joiners each walk a journal of thousands of cells: the set keeps its
            // buckets and recycles its nodes from one joiner to the next.
            thread_local std::unordered_set<KelvarnServer::MapCell, MapCellHash> seen;
            seen.clear();
            for (const auto& [sequence, cell] : server._map_cell_journal) {
                if (sequence <= watermark || sequence > target) continue;
                if (seen.insert(cell).second) lease.cells.push_back(cell);
            }
            connection.map_cell_replay = std::move(lease);
        }
        Connection::MapCellReplayLease& lease = *connection.map_cell_replay;
        if (!lease.cells.empty() && !connection.player)
            throw MapCatchupError("canonical terrain catch-up requires an admitted player id");
        while (lease.next_index < lease.cells.size()) {
            if (packets_left <= 0) return false;
            const KelvarnServer::MapCell& cell = lease.cells[lease.next_index];
            if (server.canonical_packets) {
                const auto packets = server.canonical_packets(cell, connection.player->id);
                send_reliably(connection, packets);
                packets_left -= static_cast<std::int64_t>(packets.size());
            }
            ++lease.next_index;
        }
        connection.map_cell_watermark = lease.target_sequence;
        connection.map_mutation_watermark = server._map_mutation_sequence;
        connection.map_cell_replay.reset();
        server._prune_map_mutations();
        if (server._map_cell_sequence <= *connection.map_cell_watermark) return true;
    }
}

// At most the cells the canonical replay still owes the joiner: the rest of its batch and every
// change after the batch (a cell changed twice counts twice).
std::int64_t owed_cells(const KelvarnServer& server, const Connection& connection) {
    std::int64_t from = *connection.map_cell_watermark;
    std::int64_t owed = 0;
    if (const auto& lease = connection.map_cell_replay) {
        from = std::max(from, lease->target_sequence);
        owed = static_cast<std::int64_t>(lease->cells.size() - lease->next_index);
    }
    return owed + std::max<std::int64_t>(0, server._map_cell_sequence - from);
}

}  // namespace

bool is_journalled_terrain_packet(int packet_id) {
    return std::find(JOURNALLED_TERRAIN_PACKET_IDS.begin(), JOURNALLED_TERRAIN_PACKET_IDS.end(),
                     packet_id) != JOURNALLED_TERRAIN_PACKET_IDS.end();
}

std::size_t KelvarnServer::_map_mutation_journal_bound() const {
    return static_cast<std::size_t>(
        std::max(MIN_MAP_MUTATION_JOURNAL, config.max_map_mutation_journal));
}

void KelvarnServer::_bind_world_mutation_journal() {
    // Only the current world manager is known to be alive; a listener left on an older one is
    // silenced by the binding number instead.
    if (_mutation_feed_token && world_manager != nullptr &&
        _mutation_feed_world == world_manager.get())
        world_manager->unsubscribe_mutations(*_mutation_feed_token);
    _mutation_feed_token.reset();
    const std::uint64_t binding = ++_mutation_feed_binding;
    _mutation_feed_world = world_manager.get();
    // Cells journalled without a way to turn them into packets could never be replayed; the
    // packet journal serves joiners until the canonical packets exist.
    if (world_manager != nullptr && canonical_packets) {
        _mutation_feed_token = world_manager->subscribe_mutations(
            [this, binding](int x, int y, int z, bool solid, std::uint32_t color,
                            std::uint64_t topology_version) {
                if (binding != _mutation_feed_binding) return;
                _record_canonical_map_mutation(x, y, z, solid, color, topology_version);
            });
    }
    // The shared stream is pinned in whichever journal this binding feeds.
    if (map_stream) map_stream->world_installed();
}

void KelvarnServer::_record_canonical_map_mutation(int x, int y, int z, bool solid,
                                                   std::uint32_t /*color*/,
                                                   std::uint64_t /*topology_version*/) {
    const EntityCell cell{x, y, z};
    if (!solid && entity_registry.has_support_at(cell)) {
        // A behaviour's failure must not cost the joiners this cell.
        try {
            EntityContext context = _build_entity_ctx();
            entity_registry.support_removed(cell, context);
        } catch (const std::exception& error) {
            log().exception(error, "Entity support release failed at %d,%d,%d", x, y, z);
        }
    }
    ++_map_cell_sequence;
    // Nothing below adds or removes a connection, so the table is walked as it stands: a copy
    // per mutated cell cost a blast's removals a vector of every connection each.
    const ConnectionTable& all = connections;
    if (!pinned(*this, true) &&
        std::none_of(all.begin(), all.end(), [](const auto& c) { return loading_on_cells(*c); }))
        return;
    _map_cell_journal.emplace_back(_map_cell_sequence, MapCell{x, y, z});
    const std::size_t bound = _map_mutation_journal_bound();
    while (_map_cell_journal.size() > bound) {
        const std::int64_t removed = _map_cell_journal.front().first;
        _map_cell_journal.pop_front();
        lose_pins(*this, true, removed);
        for (const auto& connection : all) {
            if (!loading_on_cells(*connection) || *connection->map_cell_watermark >= removed)
                continue;
            if (connection->map_cell_overflow) continue;
            connection->map_cell_overflow = true;
            count_overflow(*this);
        }
    }
    if (map_stream) map_stream->journal_advanced();
}

void KelvarnServer::_record_map_mutation(std::span<const std::uint8_t> data) {
    ++_map_mutation_sequence;
    // Walked as it stands, as above: every journalled packet of a blast came here.
    const ConnectionTable& all = connections;
    if (!pinned(*this, false) &&
        std::none_of(all.begin(), all.end(), [](const auto& c) { return loading_on_packets(*c); }))
        return;
    _map_mutation_journal.emplace_back(_map_mutation_sequence,
                                       std::vector<std::uint8_t>(data.begin(), data.end()));
    const std::size_t bound = _map_mutation_journal_bound();
    while (_map_mutation_journal.size() > bound) {
        const std::int64_t removed = _map_mutation_journal.front().first;
        _map_mutation_journal.pop_front();
        lose_pins(*this, false, removed);
        for (const auto& connection : all) {
            if (!loading_on_packets(*connection) || *connection->map_mutation_watermark >= removed)
                continue;
            connection->map_mutation_overflow = true;
            count_overflow(*this);
        }
    }
    if (map_stream) map_stream->journal_advanced();
}

std::int64_t KelvarnServer::mark_map_snapshot_complete(Connection& connection,
                                                       const MapJournalPin* at) {
    connection.map_mutation_watermark =
        at != nullptr ? at->packet_sequence : _map_mutation_sequence;
    connection.map_mutation_overflow = false;
    if (at != nullptr && at->cell_sequence) {
        connection.map_cell_watermark = *at->cell_sequence;
    } else if (at == nullptr && feed_bound(*this)) {
        connection.map_cell_watermark = _map_cell_sequence;
    } else {
        connection.map_cell_watermark.reset();
    }
    connection.map_cell_overflow = false;
    // A batch cut against an earlier snapshot means nothing against this one.
    connection.map_cell_replay.reset();

    Connection::MapAirReplayLease lease;
    if (config.map_air_catchup_enabled && world_manager != nullptr && canonical_packets) {
        int cells = 0;
        for (const world::AirOverride& column : world_manager->snapshot_air_overrides()) {
            Connection::MapAirColumn entry{column.x, column.y, column.mask};
            entry.mask[3] &= LAST_WORD_CELLS;
            if (!any_bit(entry.mask)) continue;  // rebuilt since: nothing made air there
            cells += bit_count(entry.mask);
            lease.columns.push_back(entry);
        }
        if (!lease.columns.empty()) {
            log().info("Join air catch-up armed for %s: %d cells in %d columns",
                       connection.peer() != nullptr ? connection.address() : std::string("?"),
                       cells, lease.columns.size());
        }
    }
    connection.map_air_replay = std::move(lease);
    _prune_map_mutations();
    return *connection.map_mutation_watermark;
}

std::uint64_t KelvarnServer::pin_map_journals() {
    MapJournalPin pin;
    pin.packet_sequence = _map_mutation_sequence;
    if (feed_bound(*this)) pin.cell_sequence = _map_cell_sequence;
    const std::uint64_t id = ++_next_map_journal_pin;
    _map_journal_pins[id] = pin;
    return id;
}

void KelvarnServer::unpin_map_journals(std::uint64_t id) {
    if (_map_journal_pins.erase(id) > 0) _prune_map_mutations();
}

const KelvarnServer::MapJournalPin* KelvarnServer::map_journal_pin(std::uint64_t id) const {
    const auto found = _map_journal_pins.find(id);
    return found == _map_journal_pins.end() ? nullptr : &found->second;
}

std::int64_t KelvarnServer::map_journal_pin_gap(const MapJournalPin& pin) const {
    return pin.cell_sequence ? _map_cell_sequence - *pin.cell_sequence
                             : _map_mutation_sequence - pin.packet_sequence;
}

bool KelvarnServer::replay_map_air_overrides(Connection& connection) {
    if (!connection.map_air_replay) return true;
    if (!connection.player)
        throw MapCatchupError("pre-snapshot terrain repair requires an admitted player id");
    const int actor_id = connection.player->id;
    Connection::MapAirReplayLease& lease = *connection.map_air_replay;
    const std::int64_t batch = std::max<std::int64_t>(1, config.map_air_catchup_batch_limit);
    std::int64_t sent = 0;
    while (sent < batch) {
        if (!any_bit(lease.remaining_mask)) {
            if (lease.column_index >= lease.columns.size()) {
                connection.map_air_replay.reset();
                return true;
            }
            const Connection::MapAirColumn& column = lease.columns[lease.column_index++];
            lease.current_x = column.x;
            lease.current_y = column.y;
            lease.remaining_mask = column.mask;
            continue;
        }
        const int z = lowest_bit(lease.remaining_mask);
        // The packets read the map now: a cell rebuilt since the snapshot goes out as it is.
        if (canonical_packets)
            send_reliably(connection, canonical_packets(
                                          MapCell{lease.current_x, lease.current_y, z}, actor_id));
        clear_bit(lease.remaining_mask, z);
        ++sent;
    }
    const bool rest_empty =
        std::none_of(lease.columns.begin() + static_cast<std::ptrdiff_t>(lease.column_index),
                     lease.columns.end(), [](const auto& column) { return any_bit(column.mask); });
    if (!any_bit(lease.remaining_mask) && rest_empty) {
        connection.map_air_replay.reset();
        return true;
    }
    return false;
}

void KelvarnServer::replay_map_mutations(Connection& connection) {
    if (connection.map_cell_watermark) {
        std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
        replay_map_cells(*this, connection, unbounded);
        return;
    }
    if (!connection.map_mutation_watermark) return;
    if (connection.map_mutation_overflow) _fail_map_catchup(connection);
    if (has_gap(_map_mutation_journal, *connection.map_mutation_watermark,
                _map_mutation_sequence)) {
        connection.map_mutation_overflow = true;
        count_overflow(*this);
        _fail_map_catchup(connection);
    }
    for (const auto& [sequence, bytes] : _map_mutation_journal) {
        if (sequence <= *connection.map_mutation_watermark) continue;
        send_reveal_packet(connection, bytes);
        connection.map_mutation_watermark = sequence;
    }
    connection.map_mutation_watermark = _map_mutation_sequence;
    _prune_map_mutations();
}

bool KelvarnServer::pace_map_catchup(Connection& connection) {
    if (_reveal_budget_turn != loop_count) {
        // A turn's worth for every turn since, never more than one turn's worth in hand.
        const std::int64_t turns =
            _reveal_budget_turn < 0
                ? 1
                : std::clamp<std::int64_t>(loop_count - _reveal_budget_turn, 1, 1 << 20);
        _reveal_budget_left = std::min(_reveal_packets_per_turn,
                                       _reveal_budget_left + turns * _reveal_packets_per_turn);
        _reveal_budget_turn = loop_count;
    }
    if (_reveal_budget_left <= 0) return false;
    // The packet journal's entries name their builders, who may be unknown to the client
    // before its roster catch-up: they go out only inside the reveal. A refused joiner is
    // refused by the reveal at once.
    if (!connection.map_cell_watermark || connection.map_cell_overflow) return true;
    if (owed_cells(*this, connection) <= _reveal_budget_left) return true;
    // Ahead of the roster, as the air replay: the cells carry only the joiner's own id. What
    // changes meanwhile is journalled and follows inside the reveal.
    std::int64_t left = _reveal_budget_left;
    const bool current = replay_map_cells(*this, connection, left);
    charge_reveal_budget(_reveal_budget_left - left);
    return current && _reveal_budget_left > 0;
}

void KelvarnServer::charge_reveal_budget(std::int64_t packets) {
    _reveal_budget_left -= std::max<std::int64_t>(0, packets);
}

void KelvarnServer::_fail_map_catchup(Connection& connection) {
    log().warning("Disconnecting %s: map mutation journal overflow during join",
                  connection.peer() != nullptr ? connection.address() : std::string("<unknown>"));
    connection.disconnect(retail::DISCONNECT::ERROR_DATA);
    throw MapCatchupOverflow();
}

void KelvarnServer::_prune_map_mutations() {
    std::optional<std::int64_t> packet_floor;
    std::optional<std::int64_t> cell_floor;
    const auto lower = [](std::optional<std::int64_t>& floor, std::int64_t mark) {
        floor = floor ? std::min(*floor, mark) : mark;
    };
    for (const auto& connection : connections) {
        if (connection->in_game) continue;
        if (const auto& mark = connection->map_mutation_watermark) lower(packet_floor, *mark);
        if (const auto& mark = connection->map_cell_watermark) lower(cell_floor, *mark);
    }
    for (const auto& [id, pin] : _map_journal_pins) {
        if (pin.lost) continue;
        if (pin.cell_sequence) {
            lower(cell_floor, *pin.cell_sequence);
        } else {
            lower(packet_floor, pin.packet_sequence);
        }
    }
    if (!packet_floor) {
        _map_mutation_journal.clear();
    } else {
        while (!_map_mutation_journal.empty() &&
               _map_mutation_journal.front().first <= *packet_floor)
            _map_mutation_journal.pop_front();
    }
    if (!cell_floor) {
        _map_cell_journal.clear();
    } else {
        while (!_map_cell_journal.empty() && _map_cell_journal.front().first <= *cell_floor)
            _map_cell_journal.pop_front();
    }
}

void KelvarnServer::_reset_map_mutation_journals() {
    _map_mutation_journal.clear();
    _map_cell_journal.clear();
    _map_mutation_sequence = 0;
    _map_cell_sequence = 0;
    // A pinned stream belongs to the replaced map.
    for (auto& [id, pin] : _map_journal_pins) pin.lost = true;
    for (const auto& connection : connections) {
        connection->map_mutation_watermark.reset();
        connection->map_mutation_overflow = false;
        connection->map_cell_watermark.reset();
        connection->map_cell_overflow = false;
        connection->map_cell_replay.reset();
    }
}

}  // namespace kelvarn
