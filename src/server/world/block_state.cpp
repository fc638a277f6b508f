#include "server/world/block_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/session/roster_catch_up.h"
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

// Little-endian stores into a buffer sized beforehand: a reveal writes thousands of rows.
std::uint8_t* put_short(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    return at + 2;
}

std::uint8_t* put_int(std::uint8_t* at, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<std::uint8_t>(value >> shift);
    return at;
}

std::uint8_t* put_coordinate(std::uint8_t* at, int value, std::string_view field) {
    // The refusal only off the path every row takes.
    if (!std::in_range<std::int16_t>(value)) packets::wire_cast<std::int16_t>(value, field);
    return put_short(at, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
}

std::uint8_t* put_cell(std::uint8_t* at, const world::Cell& cell) {
    at = put_coordinate(at, cell.x, "x");
    at = put_coordinate(at, cell.y, "y");
    return put_coordinate(at, cell.z, "z");
}

std::uint32_t row_count(std::size_t count) {
    return static_cast<std::uint32_t>(
        packets::wire_cast<std::int32_t>(static_cast<std::int64_t>(count), "row count"));
}

// Encodes the rows `batch` at a time and hands each packet to `sink`.
template <class Row, class Sink>
void for_each_chunk(const std::vector<Row>& rows, std::size_t batch,
                    PacketBytes (*encode)(std::span<const Row>), Sink&& sink) {
    for (std::size_t start = 0; start < rows.size(); start += batch) {
        const std::size_t count = std::min(batch, rows.size() - start);
        sink(encode(std::span<const Row>(rows).subspan(start, count)));
    }
}

PacketBytes encode_rows(std::span<const world::UserRow> user_rows,
                        std::span<const world::DamagedRow> damaged_rows) {
    const std::uint32_t damaged_count = row_count(damaged_rows.size());
    const std::uint32_t user_count = row_count(user_rows.size());
    PacketBytes bytes(13 + 10 * damaged_rows.size() + 7 * user_rows.size());
    std::uint8_t* at = bytes.data();
    *at++ = BLOCK_MANAGER_STATE_ID;
    at = put_int(at, damaged_count);
    for (const world::DamagedRow& row : damaged_rows) {
        at = put_cell(at, row.cell);
        *at++ = damaged_quarters(row.remaining);
        *at++ = static_cast<std::uint8_t>(row.color[2] & 0xFF);
        *at++ = static_cast<std::uint8_t>(row.color[1] & 0xFF);
        *at++ = static_cast<std::uint8_t>(row.color[0] & 0xFF);
    }
    at = put_int(at, user_count);
    for (const world::UserRow& row : user_rows) {
        at = put_cell(at, row.cell);
        *at++ = user_quarters(row.health);
    }
    put_int(at, 0);  // no occupied rows
    return bytes;
}

PacketBytes encode_user_chunk(std::span<const world::UserRow> rows) {
    return encode_rows(rows, {});
}

PacketBytes encode_damaged_chunk(std::span<const world::DamagedRow> rows) {
    return encode_rows({}, rows);
}

// A replayed hit by `actor_id`, without its amount and cell.
packets::Damage hit_replay_damage(int actor_id) {
    packets::Damage damage;
    damage.player_id = actor_id;
    damage.causer_id = actor_id;
    damage.type = WEAPON_DAMAGE;
    damage.face = 0;
    // The replayed hits leave the cell standing.
    damage.chunk_check = 0;
    damage.seed = 0;
    return damage;
}

// Where a Damage body holds its amount in quarters and its three float coordinates.
constexpr std::size_t DAMAGE_AMOUNT_OFFSET = 3;
constexpr std::size_t DAMAGE_POSITION_OFFSET = 9;

}  // namespace

PacketBytes encode_block_manager_state(const std::vector<world::UserRow>& user_rows,
                                       const std::vector<world::DamagedRow>& damaged_rows) {
    return encode_rows(user_rows, damaged_rows);
}

void for_each_block_state_packet(const std::vector<world::UserRow>& user_rows,
                                 const std::vector<world::DamagedRow>& damaged_rows,
                                 std::size_t batch, const PacketSink& sink) {
    batch = std::clamp<std::size_t>(batch, 1, BLOCK_STATE_MAX_ROWS);
    // A damaged row darkens against the initial health the client holds when it arrives, so
    // every user row goes first.
    for_each_chunk(user_rows, batch, &encode_user_chunk, sink);
    for_each_chunk(damaged_rows, batch, &encode_damaged_chunk, sink);
}

std::vector<PacketBytes> block_state_packets(const std::vector<world::UserRow>& user_rows,
                                             const std::vector<world::DamagedRow>& damaged_rows,
                                             std::size_t batch) {
    std::vector<PacketBytes> packets;
    for_each_block_state_packet(user_rows, damaged_rows, batch,
                                [&](std::span<const std::uint8_t> packet) {
                                    packets.emplace_back(packet.begin(), packet.end());
                                });
    return packets;
}

void for_each_block_shade_packet(const std::vector<world::ShadeRow>& shade_rows,
                                 std::int64_t loop_count, const PacketSink& sink) {
    const auto stamp = static_cast<std::int32_t>(std::max<std::int64_t>(0, loop_count));
    for (const world::ShadeRow& row : shade_rows) {
        packets::PaintBlockPacket paint;
        paint.loop_count = stamp;
        paint.x = row.cell.x;
        paint.y = row.cell.y;
        paint.z = row.cell.z;
        paint.color = {row.color[0] & 0xFF, row.color[1] & 0xFF, row.color[2] & 0xFF};
        sink(paint.generate());
    }
}

std::vector<PacketBytes> block_shade_packets(const std::vector<world::ShadeRow>& shade_rows,
                                             std::int64_t loop_count) {
    std::vector<PacketBytes> packets;
    packets.reserve(shade_rows.size());
    for_each_block_shade_packet(shade_rows, loop_count, [&](std::span<const std::uint8_t> packet) {
        packets.emplace_back(packet.begin(), packet.end());
    });
    return packets;
}

void for_each_block_hit_replay_packet(const std::vector<world::HitReplay>& replays, int actor_id,
                                      const PacketSink& sink) {
    packets::Damage damage = hit_replay_damage(actor_id);
    for (const world::HitReplay& replay : replays) {
        damage.position = {static_cast<float>(replay.cell.x), static_cast<float>(replay.cell.y),
                           static_cast<float>(replay.cell.z)};
        for (const double amount : replay.amounts) {
            damage.damage = static_cast<float>(amount);
            sink(damage.generate());
        }
    }
}

std::vector<PacketBytes> block_hit_replay_packets(const std::vector<world::HitReplay>& replays,
                                                  int actor_id) {
    std::vector<PacketBytes> packets;
    for_each_block_hit_replay_packet(replays, actor_id, [&](std::span<const std::uint8_t> packet) {
        packets.emplace_back(packet.begin(), packet.end());
    });
    return packets;
}

std::size_t for_each_block_reveal_packet(world::WorldManager& world, std::size_t batch,
                                         std::int64_t loop_count, int actor_id,
                                         const PacketSink& sink) {
    // Cells whose hits are replayed get a user row at their initial health instead of a damaged
    // row, so the replay darkens them hit by hit exactly as the server saw. The rows are the
    // ledger's as it stands, built once for all joiners until it changes.
    const std::shared_ptr<const world::BlockReveal> reveal = world.block_reveal();
    const world::BlockManagerRows& rows = reveal->rows;
    for_each_block_state_packet(rows.user, rows.damaged, batch, sink);
    for_each_block_shade_packet(reveal->shade, loop_count, sink);
    // The first replay is made whole, which checks the actor id; every later one differs only
    // in its damage byte and position.
    std::optional<PacketBytes> damage;
    for (const auto& [cell, quarters] : reveal->hits) {
        if (!damage) damage = hit_replay_damage(actor_id).generate();
        PacketBytes& body = *damage;
        std::uint8_t* position = body.data() + DAMAGE_POSITION_OFFSET;
        position = put_int(position, std::bit_cast<std::uint32_t>(static_cast<float>(cell.x)));
        position = put_int(position, std::bit_cast<std::uint32_t>(static_cast<float>(cell.y)));
        put_int(position, std::bit_cast<std::uint32_t>(static_cast<float>(cell.z)));
        for (const char quarter : quarters) {
            body[DAMAGE_AMOUNT_OFFSET] = static_cast<std::uint8_t>(quarter);
            sink(body);
        }
    }
    return rows.user.size() + rows.damaged.size();
}

std::size_t reveal_block_state_to(KelvarnServer& server, Connection& connection) {
    if (server.world_manager == nullptr) return 0;
    const auto batch = static_cast<std::size_t>(
        std::clamp<std::int64_t>(server.config.prefab_health_state_batch, 1,
                                 static_cast<std::int64_t>(BLOCK_STATE_MAX_ROWS)));
    const int actor_id = connection.player ? connection.player->id : 0;
    return for_each_block_reveal_packet(
        *server.world_manager, batch, server.loop_count, actor_id,
        [&](std::span<const std::uint8_t> body) { send_reveal_packet(connection, body); });
}

}  // namespace kelvarn
