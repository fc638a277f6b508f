/*
 * Converts a server entity into its network record and sends it to one connection. Values are
 * saturated, wrapped or masked to fit the narrower wire fields, so odd server state still yields a
 * defined record. The connection's known-id set is checked before sending and updated after, which
 * is what stops a repeat.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "server/entities/entity_registry.h"
#include "server/session/connection.h"

namespace kelvarn {

namespace {

// Out-of-range doubles saturate to infinity instead of overflowing the float conversion.
float to_wire_real(double value) {
    constexpr double limit = std::numeric_limits<float>::max();
    // NaN fails both range comparisons below, so it is handled on its own.
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (value > limit) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -limit) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// Every id the registry hands out takes a bit of a client's known-entity set.
static_assert(ENTITY_ID_SPACE <= EntityIdSet::SPACE);

// The client reads entity ids as signed 16-bit values: 40000 travels as -25536.
std::int16_t to_wire_entity_id(int entity_id) {
    // The remainder keeps the sign of a negative id, so the space is added and reduced again: -1
    // becomes 65535, which then travels as -1.
    const int unsigned_id = ((entity_id % ENTITY_ID_SPACE) + ENTITY_ID_SPACE) % ENTITY_ID_SPACE;
    // The upper half moves down by 65536: 32767 stays as it is, while 32768 becomes -32768.
    return static_cast<std::int16_t>(unsigned_id - (unsigned_id >= 32768 ? ENTITY_ID_SPACE : 0));
}

}  // namespace

packets::Entity MapEntity::to_wire_entity() const {
    packets::Entity record;
    record.entity_id = to_wire_entity_id(entity_id);
    record.pos_x = to_wire_real(x);
    record.pos_y = to_wire_real(y);
    record.pos_z = to_wire_real(z);
    record.vel_x = to_wire_real(vel[0]);
    record.vel_y = to_wire_real(vel[1]);
    record.vel_z = to_wire_real(vel[2]);
    record.yaw = to_wire_real(yaw);
    record.radius = to_wire_real(radius);
    record.fuse = to_wire_real(fuse);
    if (color) {
        std::array<std::uint8_t, 3> channels{};
        for (std::size_t i = 0; i < channels.size(); ++i) {
            // Clamped before narrowing, because a bare cast would wrap: 300 would become 44
            // instead of 255.
            channels[i] = static_cast<std::uint8_t>(std::clamp((*color)[i], 0, 255));
        }
        record.color = channels;
    }
    record.type = type;
    record.player_id = player_id;
    record.state = state;
    record.face = face;
    record.ugc_mode = ugc_mode & 0xFF;
    record.int_properties.reserve(int_properties.size());
    for (const std::int64_t value : int_properties) {
        // Values outside the signed 32-bit range stick at its nearest end instead of losing their
        // high bits.
        record.int_properties.push_back(static_cast<std::int32_t>(
            std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max())));
    }
    return record;
}

bool send_create_entity_to(Connection& connection, const MapEntity& entity) {
    if (!entity.alive || !entity.wire_visible) {
        return false;
    }
    // The set holds registry ids from 0 to 65535, not the signed form used on the wire.
    if (connection.known_entity_ids.contains(entity.entity_id)) {
        return false;
    }
    packets::CreateEntity packet;
    packet.set_entity(entity.to_wire_entity());
    const packets::Bytes bytes = packet.generate();
    connection.send(bytes, true);
    // Recorded only after the send, so if building or sending the packet throws, the entity stays
    // unknown and can be sent later.
    connection.known_entity_ids.insert(entity.entity_id);
    return true;
}

}  // namespace kelvarn
