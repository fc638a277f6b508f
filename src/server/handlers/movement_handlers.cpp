#include "server/handlers/movement_handlers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/handlers/player_side_table.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/conduct.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.movement_handlers");
    return logger;
}

std::atomic<RateLimitClock> rate_clock{nullptr};

// The Map Creator's sound for a brush stroke: the first solid cell along the aim within the
// brush's reach.
void _ugc_brush_paint_cue(KelvarnServer& server, Player& player) {
    if (!server.mode || !server.world_manager) return;
    const auto o = player.orientation();
    const double length = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
    if (!(length > 1e-06)) return;
    try {
        const auto hit =
            server.world_manager->raycast(player.x, player.y, player.z, o[0] / length,
                                          o[1] / length, o[2] / length, retail::PAINTBRUSH_RANGE());
        if (!hit) return;
        server.mode->on_single_paint(player, hit->x, hit->y, hit->z);
    } catch (const std::exception& error) {
        log().debug("Brush paint cue failed for %s: %s", player.name, error.what());
    }
}

double rate_clock_now() {
    const RateLimitClock clock = rate_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : monotonic_seconds();
}

struct RateBucket {
    double tokens = 0.0;
    double wall_at = 0.0;  // monotonic seconds of the last packet
    double sim_at = 0.0;   // simulation seconds of the last packet
};

using RateBuckets = std::array<std::optional<RateBucket>, INPUT_RATE_LIMITS.size()>;

// The refusal counts, in the order of INPUT_RATE_LIMITS.
constexpr std::array<std::string_view, INPUT_RATE_LIMITS.size()> RATE_CHECK_KINDS{
    "rate:client_data", "rate:clock_sync", "rate:position_data"};

// The buckets belong on the player record and would go with it (requested as a Player field);
// until then they live in this bounded table.
RateBuckets* rate_buckets(const PlayerPtr& player) {
    thread_local PlayerSideTable<RateBuckets> table;
    return table.of(player);
}

double simulation_seconds(const KelvarnServer& server) {
    const double rate = server.tick_rate > 0 ? static_cast<double>(server.tick_rate) : 60.0;
    return static_cast<double>(server.loop_count) / rate;
}

std::uint8_t pack_bits(std::initializer_list<bool> bits) {
    std::uint8_t byte = 0;
    int shift = 0;
    for (const bool bit : bits) {
        if (bit) byte = static_cast<std::uint8_t>(byte | (1u << shift));
        ++shift;
    }
    return byte;
}

}  // namespace

void set_rate_limit_clock(RateLimitClock clock) {
    rate_clock.store(clock, std::memory_order_relaxed);
}

bool _rate_allowed(KelvarnServer& server, const PlayerPtr& player, InputRateKind kind,
                   std::optional<double> now) {
    if (!player || player->is_bot) return true;
    const InputRateLimit& limit = INPUT_RATE_LIMITS[static_cast<std::size_t>(kind)];
    if (limit.rate <= 0.0) return true;
    RateBuckets* buckets = rate_buckets(player);
    if (buckets == nullptr) return true;
    std::optional<RateBucket>& bucket = (*buckets)[static_cast<std::size_t>(kind)];

    const double wall = now.value_or(rate_clock_now());
    const double sim = simulation_seconds(server);
    double tokens = limit.burst;
    if (bucket) {
        const double elapsed = std::max({0.0, wall - bucket->wall_at, sim - bucket->sim_at});
        const double capacity =
            std::max(limit.burst, limit.rate * std::min(elapsed, RATE_CATCH_UP_CAP_SECONDS));
        tokens = std::max(bucket->tokens, 0.0);
        // Growth stops at the capacity; tokens a catch-up already granted are kept, so the
        // queued packets of a stall pass in the instant they are drained.
        tokens = std::max(tokens, std::min(tokens + limit.rate * elapsed, capacity));
    }
    const bool admitted = tokens >= 1.0;
    if (admitted) tokens -= 1.0;
    bucket = RateBucket{tokens, wall, sim};
    if (!admitted) {
        report_client_check(
            server, player.get(), RATE_CHECK_KINDS[static_cast<std::size_t>(kind)],
            {{"rate", combat::shortest(limit.rate)}, {"burst", combat::shortest(limit.burst)}});
    }
    return admitted;
}

std::uint8_t _input_flags(const packets::ClientData& p) {
    const auto rebuilt =
        pack_bits({p.up, p.down, p.left, p.right, p.jump, p.crouch, p.sneak, p.sprint});
    return static_cast<std::uint8_t>((p.input_flags | rebuilt) & 0xFF);
}

std::uint8_t _action_flags(const packets::ClientData& p) {
    const auto rebuilt =
        pack_bits({p.primary, p.secondary, p.zoom, p.can_pickup, p.can_display_weapon, p.is_on_fire,
                   p.is_weapon_deployed, p.hover});
    return static_cast<std::uint8_t>((p.action_flags | rebuilt) & 0xFF);
}

asio::awaitable<void> handle_client_data(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::ClientData& packet) {
    if (!_rate_allowed(server, player, InputRateKind::client_data)) co_return;
    Player& p = *player;
    conduct::observe_input(
        p,
        {packet.up, packet.down, packet.left, packet.right, packet.jump, packet.crouch,
         packet.sneak, packet.sprint},
        {packet.o_x, packet.o_y, packet.o_z},
        std::array<bool, 8>{packet.primary, packet.secondary, packet.zoom, packet.can_pickup,
                            packet.can_display_weapon, packet.is_on_fire, packet.is_weapon_deployed,
                            packet.hover});
    const bool trace =
        server.config.movement_debug_capture && log().is_enabled_for(LogLevel::DEBUG);
    const bool jump_held_before = p.jump_held;

    const MovementFlags movement{packet.up,   packet.down,   packet.left,  packet.right,
                                 packet.jump, packet.crouch, packet.sneak, packet.sprint};
    const ActionFlags actions{packet.primary,
                              packet.secondary,
                              packet.zoom,
                              packet.can_pickup,
                              packet.can_display_weapon,
                              packet.is_on_fire,
                              packet.is_weapon_deployed,
                              packet.hover,
                              packet.palette_enabled};
    // The sender is always the connection's player: the decoded player id and deployment yaw
    // are not used.
    p.record_input_frame(packet.loop_count, movement, {packet.o_x, packet.o_y, packet.o_z}, actions,
                         server.loop_count, std::nullopt, packet.ooo);
    // A reordered or repeated label changes nothing beyond the buffer.
    if (!p.last_input_arrival_fresh) co_return;

    p.set_orientation_vector(packet.o_x, packet.o_y, packet.o_z);
    p.update_input(packet.up, packet.down, packet.left, packet.right, packet.jump, packet.crouch,
                   packet.sneak, packet.sprint);
    p.update_action_input(packet.primary, packet.secondary, packet.zoom, packet.can_pickup,
                          packet.can_display_weapon, packet.is_on_fire, packet.is_weapon_deployed,
                          packet.hover, packet.palette_enabled);

    if (equipped_tool_authorized(p, packet.tool_id)) {
        p.set_tool(packet.tool_id, true);
        // The editor's paintbrush reports only the held buttons: the server strokes for it.
        if (packet.tool_id == retail::PAINTBRUSH_TOOL) {
            p.ugc_paint_secondary_held = packet.secondary;
            if ((packet.primary || packet.secondary) &&
                get_combat_system(server).handle_paintbrush_input(p, packet) && !packet.secondary &&
                server.config.ugc_runtime) {
                _ugc_brush_paint_cue(server, p);
            }
        }
    } else if (p.alive && p.spawned) {
        ++p.rejected_tool_updates;
        report_client_check(
            server, &p, "tool_rejected",
            {{"tool", std::to_string(packet.tool_id)}, {"held", std::to_string(p.tool)}});
        p.ensure_legal_tool();
    }

    if (trace && (packet.jump || p.jump_held != jump_held_before)) {
        // The movement model keeps no pending jump, so it always shows false.
        log().debug("ClientData jump %s loop=%s input=0x%02X action=0x%02X held=%s pending=%s",
                    p.name, packet.loop_count, _input_flags(packet), _action_flags(packet),
                    p.jump_held, false);
    }
}

asio::awaitable<void> handle_clock_sync(KelvarnServer& server, const PlayerPtr& player,
                                        const packets::ClockSync& packet) {
    if (!_rate_allowed(server, player, InputRateKind::clock_sync)) co_return;
    if (player->connection != nullptr)
        player->connection->send_clock_sync_response(packet.client_time);
}

asio::awaitable<void> handle_position_data(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::PositionData& packet) {
    if (!_rate_allowed(server, player, InputRateKind::position_data)) co_return;
    const double x = packet.x;
    const double y = packet.y;
    const double z = packet.z;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        report_client_check(server, player.get(), "position_nonfinite");
        co_return;
    }
    // No body can be there; a kept report could only mislead the drift record and the pin.
    if (!reported_position_in_map(x, y, z)) {
        report_client_check(server, player.get(), "position_out_of_map");
        co_return;
    }
    Player& p = *player;
    ++p.position_reports_received;
    p.last_reported_position = Vec3{x, y, z};
    p.last_position_update = wall_clock_seconds();
    p._record_position_drift();
}

void register_movement_handlers() {
    register_handler<packets::ClockSync>("ClockSync", &handle_clock_sync);
    register_handler<packets::ClientData>("ClientData", &handle_client_data);
    register_handler<packets::PositionData>("PositionData", &handle_position_data);
}

}  // namespace kelvarn
