/*
 * Queues map cells whose state clients may show wrongly and later sends those clients the server's
 * current state of each cell. The record methods file a cell with a due tick in either the
 * prediction or the collapse queue, never both, and trim the two to a shared bound. tick takes due
 * cells from the front of each queue, collapses first, and sends them to the players in game.
 * Packets are built from the world at sending time, so a queue entry holds no block state. The
 * canonical methods build the same packets for a single cell without touching the queues.
 */
#include "server/world/terrain_repair.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "server/base/logging.h"
#include "server/base/metrics.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/block_state.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.terrain_repair");
    return logger;
}

constexpr std::int64_t MIN_REPAIR_QUEUE_LIMIT = 64;
constexpr int WEAPON_DAMAGE = 6;
// Looser than valid_cell: a cell off the map but within this limit still counts as a neighbour in
// surface_first_order, and record_collapse_cells drops it afterwards.
constexpr int COORDINATE_LIMIT = 1 << 24;

// Keeps a zero or negative setting from causing a modulo by zero in tick, or a huge batch limit
// once cast to size_t.
std::int64_t at_least_one(std::int64_t value) {
    return std::max<std::int64_t>(1, value);
}

bool valid_cell(const RepairCell& cell) {
    return cell[0] >= 0 && cell[0] < world::MAP_X && cell[1] >= 0 && cell[1] < world::MAP_Y &&
           cell[2] >= 0 && cell[2] < world::MAP_Z;
}

world::Cell to_cell(const RepairCell& cell) {
    return {cell[0], cell[1], cell[2]};
}

RepairCell to_repair_cell(const world::Cell& cell) {
    return {cell.x, cell.y, cell.z};
}

}  // namespace

TerrainRepairService::TerrainRepairService(KelvarnServer& server) : server_(server) {}

std::size_t TerrainRepairService::pending_count() const {
    return prediction_.size() + collapse_.size();
}

// Forgets the pending repairs without counting them as dropped.
void TerrainRepairService::reset() {
    prediction_.clear();
    collapse_.clear();
}

// Without a world manager each cell reads as air, so a true result also tells callers that
// world_manager may be dereferenced.
bool TerrainRepairService::solid(const world::Cell& cell) const {
    return server_.world_manager != nullptr &&
           server_.world_manager->get_solid(cell.x, cell.y, cell.z);
}

void TerrainRepairService::enforce_bound() {
    // The floor is applied before the cast, so a setting of 10 or -1 gives 64 and a negative one
    // cannot become a huge unsigned limit.
    const auto limit = static_cast<std::size_t>(
        std::max(MIN_REPAIR_QUEUE_LIMIT, server_.config.terrain_repair_queue_limit));
    while (pending_count() > limit) {
        // A prediction repair is cheaper to lose than a collapse confirmation, and the deepest
        // interior cell of a collapse is the one a client least sees.
        if (!prediction_.empty()) {
            prediction_.erase(prediction_.entries().front().first);
        } else {
            // Cells arrive surface first, so the back is the innermost of the latest collapse.
            // With a limit of 64 and empty queues, a collapse of 100 cells keeps the first 64 and
            // drops the other 36 as each is added.
            collapse_.erase(collapse_.entries().back().first);
        }
        if (server_.metrics != nullptr) ++server_.metrics->dropped_terrain_repairs;
    }
}

void TerrainRepairService::raise_peak() {
    if (server_.metrics == nullptr) return;
    auto& peak = server_.metrics->terrain_repair_queue_peak;
    // Read after enforce_bound has run, so the peak shows what was kept, not what was offered.
    peak = std::max<std::uint64_t>(peak, pending_count());
}

void TerrainRepairService::record_cells(const std::vector<RepairCell>& cells) {
    if (!server_.config.terrain_repair_enabled) return;
    // The delay is at least one tick, so a cell recorded now is not due before the next loop
    // count.
    const std::int64_t due =
        server_.loop_count + at_least_one(server_.config.terrain_repair_delay_ticks);
    for (const RepairCell& entry : cells) {
        if (!valid_cell(entry)) continue;
        const world::Cell cell = to_cell(entry);
        if (collapse_.contains(cell)) {
            // Still air: the collapse confirmation already brings the client there.
            if (!solid(cell)) continue;
            // Solid again: tick would discard a solid cell from the collapse queue without sending
            // it, so it moves to the prediction queue, which sends solid and air cells alike.
            collapse_.erase(cell);
        }
        // A repeated record restarts the quiet delay and moves the cell to the back.
        prediction_.erase(cell);
        prediction_.set(cell, due);
        enforce_bound();
    }
    raise_peak();
}

void TerrainRepairService::record_collapse_cells(const std::vector<RepairCell>& cells) {
    if (!server_.config.terrain_repair_enabled) return;
    const std::int64_t due =
        server_.loop_count + at_least_one(server_.config.terrain_collapse_repair_delay_ticks);
    // The ordering also removes duplicates, and it decides both which cells are sent first and
    // which are lost when the bound is reached.
    for (const RepairCell& entry : surface_first_order(cells)) {
        if (!valid_cell(entry)) continue;
        const world::Cell cell = to_cell(entry);
        // Taking the cell out of both queues first keeps it in one queue only and puts it at the
        // back with the new due tick.
        prediction_.erase(cell);
        collapse_.erase(cell);
        collapse_.set(cell, due);
        enforce_bound();
    }
    raise_peak();
}

std::size_t TerrainRepairService::tick() {
    if (prediction_.empty() && collapse_.empty()) return 0;
    if (!server_.config.terrain_repair_enabled) {
        reset();
        return 0;
    }
    const std::int64_t now = server_.loop_count;
    // Repairs leave only on multiples of the interval: with an interval of 5, a cell due at 11
    // waits until 15.
    if (now % at_least_one(server_.config.terrain_repair_interval_ticks) != 0) return 0;

    std::vector<std::shared_ptr<Connection>> recipients;
    for (const auto& connection : server_.connections)
        if (connection->in_game && connection->player) recipients.push_back(connection);
    // Joiners still loading get the snapshot and the catch-up instead.
    if (recipients.empty()) {
        reset();
        return 0;
    }

    std::vector<RepairCell> batch;
    const auto collapse_limit =
        static_cast<std::size_t>(at_least_one(server_.config.terrain_collapse_repair_batch_limit));
    std::size_t collapse_taken = 0;
    while (!collapse_.empty() && collapse_taken < collapse_limit) {
        // The entry is copied, not referenced, because cell and due_tick are still used after the
        // erase removes it from the queue.
        const auto [cell, due_tick] = collapse_.entries().front();
        // Entries are added at the back with later due ticks as long as the delay setting stays
        // the same, so the first one not yet due ends the scan.
        if (due_tick > now) break;
        collapse_.erase(cell);
        // Rebuilt since the collapse: its build packet is authoritative.
        if (solid(cell)) continue;
        batch.push_back(to_repair_cell(cell));
        // Rebuilt cells skipped above do not use up the limit, so they cannot crowd out real
        // removals.
        ++collapse_taken;
    }
    // This limit is separate from the collapse one: limits of 20 and 30 allow up to 50 cells in
    // one batch.
    const auto prediction_limit =
        static_cast<std::size_t>(at_least_one(server_.config.terrain_repair_batch_limit));
    std::size_t prediction_taken = 0;
    while (!prediction_.empty() && prediction_taken < prediction_limit) {
        const auto [cell, due_tick] = prediction_.entries().front();
        if (due_tick > now) break;
        prediction_.erase(cell);
        batch.push_back(to_repair_cell(cell));
        ++prediction_taken;
    }
    if (batch.empty()) return 0;

    // Only a cell's first packet names the recipient: the rest of its packets are encoded once
    // for every recipient, not once each.
    struct SharedTail {
        std::vector<PacketBytes> packets;
        std::optional<std::string> failure;
    };
    // Runs parallel to batch: tails[i] belongs to batch[i]. A failure is stored instead of thrown,
    // so one cell that cannot be encoded does not stop the others.
    std::vector<SharedTail> tails(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            tails[i].packets = recipient_free_packets(batch[i]);
        } catch (const std::exception& error) {
            tails[i].failure = error.what();
        }
    }
    const auto failed = [this](const char* what) {
        log().debug("terrain repair send failed: %s", what);
        if (server_.metrics != nullptr) ++server_.metrics->failed_terrain_repair_sends;
    };
    std::uint64_t sent = 0;
    for (const auto& recipient : recipients) {
        const int actor_id = recipient->player->id;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            PacketBytes head;
            try {
                head = canonical_packet(batch[i], actor_id);
            } catch (const std::exception& error) {
                failed(error.what());
                continue;
            }
            // Checked before the head is sent, so a cell whose tail could not be encoded is not
            // sent in part. The failure counts once for each recipient: 8 recipients give 8.
            if (tails[i].failure) {
                failed(tails[i].failure->c_str());
                continue;
            }
            // Exceptions are caught for each packet, so a failed send does not keep later packets,
            // cells or recipients from being tried.
            const auto send = [&](const PacketBytes& packet) {
                try {
                    recipient->send(packet, true);
                    ++sent;
                } catch (const std::exception& error) {
                    failed(error.what());
                }
            };
            send(head);
            for (const PacketBytes& packet : tails[i].packets) send(packet);
        }
    }
    if (server_.metrics != nullptr) {
        // Cells count once however many players receive them, while sends count packets. Two air
        // cells sent to three players add 2 and 6, since an air cell has no tail.
        server_.metrics->terrain_repair_cells += batch.size();
        server_.metrics->terrain_repair_sends += sent;
    }
    return batch.size();
}

// Chooses by the cell's state at the moment of the call: a coloured build if solid, a removal if
// air. Both carry actor_id, which is why tick encodes this packet anew for each recipient.
PacketBytes TerrainRepairService::canonical_packet(const RepairCell& cell, int actor_id) const {
    const world::Cell c = to_cell(cell);
    if (solid(c)) {
        packets::BlockBuildColored build;
        build.loop_count = static_cast<std::int32_t>(server_.loop_count);
        build.player_id = actor_id;
        build.x = c.x;
        build.y = c.y;
        build.z = c.z;
        build.color = server_.world_manager->get_color(c.x, c.y, c.z) & 0xFFFFFFu;
        return build.generate();
    }
    // Exact removal: this one cell, and no collapse work on the client.
    packets::Damage removal;
    removal.player_id = actor_id;
    removal.type = WEAPON_DAMAGE;
    removal.damage = TERRAIN_REMOVAL_DAMAGE;
    removal.face = 0;
    removal.chunk_check = 0;
    removal.seed = 0;
    removal.causer_id = actor_id;
    removal.position = {static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z)};
    return removal.generate();
}

// Gives one recipient the same packets in the same order as tick does: the build or removal first,
// then the paint and health packets, which apply to a block that is already there.
std::vector<PacketBytes> TerrainRepairService::canonical_packets(const RepairCell& cell,
                                                                 int actor_id) const {
    // A catch-up asks this for every changed cell: each part appends to the one vector, with no
    // vector of parts of its own to be moved over.
    std::vector<PacketBytes> packets;
    packets.reserve(3);
    packets.push_back(canonical_packet(cell, actor_id));
    append_recipient_free_packets(cell, packets);
    return packets;
}

std::vector<PacketBytes> TerrainRepairService::recipient_free_packets(
    const RepairCell& cell) const {
    std::vector<PacketBytes> packets;
    append_recipient_free_packets(cell, packets);
    return packets;
}

void TerrainRepairService::append_recipient_free_packets(const RepairCell& cell,
                                                         std::vector<PacketBytes>& packets) const {
    const world::Cell c = to_cell(cell);
    // Air needs nothing beyond its removal packet. This also returns when there is no world
    // manager, before the dereference below.
    if (!solid(c)) return;
    const vrnlib::ServerVXL* map = server_.world_manager->map();
    // The client ignores a build on a solid voxel; the paint corrects a stale colour.
    if (map == nullptr || map->has_explicit_color(c.x, c.y, c.z)) {
        const std::uint32_t color = server_.world_manager->get_color(c.x, c.y, c.z);
        packets::PaintBlockPacket paint;
        paint.loop_count = static_cast<std::int32_t>(server_.loop_count);
        paint.x = c.x;
        paint.y = c.y;
        paint.z = c.z;
        // Splits the packed colour into red, green and blue: 0x336699 becomes 51, 102, 153.
        paint.color = {static_cast<int>((color >> 16) & 0xFF),
                       static_cast<int>((color >> 8) & 0xFF), static_cast<int>(color & 0xFF)};
        packets.push_back(paint.generate());
    }
    append_health_packets(cell, packets);
}

std::vector<PacketBytes> TerrainRepairService::canonical_health_packets(
    const RepairCell& cell) const {
    std::vector<PacketBytes> packets;
    append_health_packets(cell, packets);
    return packets;
}

void TerrainRepairService::append_health_packets(const RepairCell& cell,
                                                 std::vector<PacketBytes>& packets) const {
    // Needed here because canonical_health_packets arrives without passing through solid.
    if (server_.world_manager == nullptr) return;
    world::WorldManager& world = *server_.world_manager;
    const world::Cell one = to_cell(cell);
    const world::BlockManagerRows rows = world.cell_block_manager_rows({&one, 1});
    const auto append = [&](std::span<const std::uint8_t> packet) {
        // Copies the bytes out of the span, so the stored packet does not depend on the buffer the
        // callback was given.
        packets.emplace_back(packet.begin(), packet.end());
    };
    for_each_block_state_packet(rows.user, rows.damaged, BLOCK_STATE_DEFAULT_ROWS, append);
    if (!rows.damaged.empty())
        for_each_block_shade_packet(world.block_shade_rows(std::vector<world::Cell>{one}),
                                    server_.loop_count, append);
}

// Walks breadth first from the cells with an open face towards the inside, so cells come out in
// layers. A full 5x5x5 cube gives its 98 outer cells, then 26, then the centre. Each distinct cell
// within the coordinate limit appears exactly once, because any connected group of cells has at
// least one on its boundary.
std::vector<RepairCell> TerrainRepairService::surface_first_order(
    const std::vector<RepairCell>& cells) {
    std::unordered_set<world::Cell, world::CellHash> members;
    members.reserve(cells.size());
    std::vector<world::Cell> distinct;
    for (const RepairCell& entry : cells) {
        // Far outside any map; kept out so that neighbour arithmetic cannot overflow.
        if (std::any_of(entry.begin(), entry.end(),
                        [](int v) { return v < -COORDINATE_LIMIT || v > COORDINATE_LIMIT; }))
            continue;
        const world::Cell cell = to_cell(entry);
        if (members.insert(cell).second) distinct.push_back(cell);
    }
    static constexpr std::array<std::array<int, 3>, 6> FACES{
        {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}};
    auto neighbour = [](const world::Cell& cell, const std::array<int, 3>& face) {
        return world::Cell{cell.x + face[0], cell.y + face[1], cell.z + face[2]};
    };
    std::deque<world::Cell> walk;
    for (const world::Cell& cell : distinct) {
        const bool boundary = std::any_of(FACES.begin(), FACES.end(), [&](const auto& face) {
            return !members.contains(neighbour(cell, face));
        });
        if (boundary) walk.push_back(cell);
    }
    // Sorting the starting cells, together with the fixed order of FACES, makes the result depend
    // on the set of cells and not on the order they were passed in.
    std::sort(walk.begin(), walk.end());
    // Starts with the boundary cells marked, so that the walk does not queue them a second time as
    // neighbours of each other.
    std::unordered_set<world::Cell, world::CellHash> seen(walk.begin(), walk.end());
    std::vector<RepairCell> order;
    order.reserve(distinct.size());
    while (!walk.empty()) {
        const world::Cell cell = walk.front();
        walk.pop_front();
        order.push_back(to_repair_cell(cell));
        for (const auto& face : FACES) {
            const world::Cell next = neighbour(cell, face);
            if (members.contains(next) && seen.insert(next).second) walk.push_back(next);
        }
    }
    return order;
}

}  // namespace kelvarn
