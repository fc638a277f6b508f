#include "server/world/block_state.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/terrain_packets.h"

namespace kelvarn {

namespace {

constexpr std::uint8_t BLOCK_MANAGER_STATE_ID = 38;
constexpr int WEAPON_DAMAGE = 6;
// Keeps a health that is a whole number of quarters from rounding up to the next one.
constexpr double USER_HEALTH_EPSILON = 0.000000001;

std::uint8_t clamp_quarters(double quarters) {
    if (std::isnan(quarters)) return 1;
    return static_cast<std::uint8_t>(std::clamp(quarters, 1.0, 255.0));
}

// Remaining health: nearest quarter, halves up.
std::uint8_t damaged_quarters(double health) {
    return clamp_quarters(std::floor(health * 4.0 + 0.5));
}

// Initial health: rounded up, so that no joiner breaks a cell before the server does.
std::uint8_t user_quarters(double health) {
    return clamp_quarters(std::ceil(health * 4.0 - USER_HEALTH_EPSILON));
}

void write_cell(packets::ByteWriter& writer, const world::Cell& cell) {
    writer.write_short(packets::wire_cast<std::int16_t>(cell.x, "x"));
    writer.write_short(packets::wire_cast<std::int16_t>(cell.y, "y"));
    writer.write_short(packets::wire_cast<std::int16_t>(cell.z, "z"));
}

std::int32_t row_count(std::size_t count) {
    return packets::wire_cast<std::int32_t>(static_cast<std::int64_t>(count), "row count");
}

template <class Row>
std::vector<PacketBytes> chunked(const std::vector<Row>& rows, std::size_t batch,
                                 PacketBytes (*encode)(std::span<const Row>)) {
    std::vector<PacketBytes> packets;
    packets.reserve((rows.size() + batch - 1) / batch);
    for (std::size_t start = 0; start < rows.size(); start += batch) {
        const std::size_t count = std::min(batch, rows.size() - start);
        packets.push_back(encode(std::span<const Row>(rows).subspan(start, count)));
    }
    return packets;
}

PacketBytes encode_rows(std::span<const world::UserRow> user_rows,
                        std::span<const world::DamagedRow> damaged_rows) {
    packets::ByteWriter writer;
    writer.reserve(13 + 10 * damaged_rows.size() + 7 * user_rows.size());
    writer.write_byte(BLOCK_MANAGER_STATE_ID);
    writer.write_int(row_count(damaged_rows.size()));
    for (const world::DamagedRow& row : damaged_rows) {
        write_cell(writer, row.cell);
        writer.write_byte(damaged_quarters(row.remaining));
        writer.write_byte(static_cast<std::uint8_t>(row.color[2] & 0xFF));
        writer.write_byte(static_cast<std::uint8_t>(row.color[1] & 0xFF));
        writer.write_byte(static_cast<std::uint8_t>(row.color[0] & 0xFF));
    }
    writer.write_int(row_count(user_rows.size()));
    for (const world::UserRow& row : user_rows) {
        write_cell(writer, row.cell);
        writer.write_byte(user_quarters(row.health));
    }
    writer.write_int(0);  // no occupied rows
    return writer.take();
}

PacketBytes encode_user_chunk(std::span<const world::UserRow> rows) {
    return encode_rows(rows, {});
}

PacketBytes encode_damaged_chunk(std::span<const world::DamagedRow> rows) {
    return encode_rows({}, rows);
}

}  // namespace

PacketBytes encode_block_manager_state(const std::vector<world::UserRow>& user_rows,
                                       const std::vector<world::DamagedRow>& damaged_rows) {
    return encode_rows(user_rows, damaged_rows);
}

std::vector<PacketBytes> block_state_packets(const std::vector<world::UserRow>& user_rows,
                                             const std::vector<world::DamagedRow>& damaged_rows,
                                             std::size_t batch) {
    batch = std::clamp<std::size_t>(batch, 1, BLOCK_STATE_MAX_ROWS);
    // A damaged row darkens against the initial health the client holds when it arrives, so
    // every user row goes first.
    std::vector<PacketBytes> packets = chunked(user_rows, batch, &encode_user_chunk);
    std::vector<PacketBytes> damaged = chunked(damaged_rows, batch, &encode_damaged_chunk);
    packets.insert(packets.end(), std::make_move_iterator(damaged.begin()),
                   std::make_move_iterator(damaged.end()));
    return packets;
}

std::vector<PacketBytes> block_shade_packets(const std::vector<world::ShadeRow>& shade_rows,
                                             std::int64_t loop_count) {
    std::vector<PacketBytes> packets;
    packets.reserve(shade_rows.size());
    const auto stamp = static_cast<std::int32_t>(std::max<std::int64_t>(0, loop_count));
    for (const world::ShadeRow& row : shade_rows) {
        packets::PaintBlockPacket paint;
        paint.loop_count = stamp;
        paint.x = row.cell.x;
        paint.y = row.cell.y;
        paint.z = row.cell.z;
        paint.color = {row.color[0] & 0xFF, row.color[1] & 0xFF, row.color[2] & 0xFF};
        packets.push_back(paint.generate());
    }
    return packets;
}

std::vector<PacketBytes> block_hit_replay_packets(const std::vector<world::HitReplay>& replays,
                                                  int actor_id) {
    std::vector<PacketBytes> packets;
    for (const world::HitReplay& replay : replays) {
        for (const double amount : replay.amounts) {
            packets::Damage damage;
            damage.player_id = actor_id;
            damage.causer_id = actor_id;
            damage.type = WEAPON_DAMAGE;
            damage.damage = static_cast<float>(amount);
            damage.face = 0;
            // The replayed hits leave the cell standing.
            damage.chunk_check = 0;
            damage.seed = 0;
            damage.position = {static_cast<float>(replay.cell.x), static_cast<float>(replay.cell.y),
                               static_cast<float>(replay.cell.z)};
            packets.push_back(damage.generate());
        }
    }
    return packets;
}

std::size_t reveal_block_state_to(KelvarnServer& server, Connection& connection) {
    if (server.world_manager == nullptr) return 0;
    world::WorldManager& world = *server.world_manager;
    // Cells whose hits are replayed get a user row at their initial health instead of a damaged
    // row, so the replay darkens them hit by hit exactly as the server saw.
    const world::BlockManagerRows rows = world.block_manager_rows(std::nullopt, true);
    const auto batch = static_cast<std::size_t>(
        std::clamp<std::int64_t>(server.config.prefab_health_state_batch, 1,
                                 static_cast<std::int64_t>(BLOCK_STATE_MAX_ROWS)));
    for (const PacketBytes& packet : block_state_packets(rows.user, rows.damaged, batch))
        connection.send(packet, true);
    for (const PacketBytes& packet :
         block_shade_packets(world.block_shade_rows(), server.loop_count))
        connection.send(packet, true);
    const int actor_id = connection.player ? connection.player->id : 0;
    for (const PacketBytes& packet : block_hit_replay_packets(world.block_hit_replays(), actor_id))
        connection.send(packet, true);
    return rows.user.size() + rows.damaged.size();
}

}  // namespace kelvarn
